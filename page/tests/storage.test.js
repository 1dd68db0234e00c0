import { expect, test, vi } from 'vitest';
import 'fake-indexeddb/auto';  // IDBKeyRange, as a browser has it
import { IDBFactory, IDBObjectStore } from 'fake-indexeddb';
import { planWrites, Storage } from '../src/store/storage.js';
import { Library } from '../src/library.js';
import {
  insertMessage, makeMessage, moveMessage, newConversation, removeMessage, updateMessage,
} from '../src/model/ops.js';

function conversation(title, updatedAt, count = 0) {
  let c = { ...newConversation({ title, now: updatedAt }) };
  for (let i = 0; i < count; i++) c = insertMessage(c, makeMessage(c, { side: i % 2 ? 'me' : 'them', text: `m${i}` }));
  return { ...c, updatedAt };
}

test('conversations are kept whole, listed newest first, and deleted', async () => {
  const factory = new IDBFactory();
  const storage = await Storage.open({ factory });
  const old = conversation('Old', 1000, 2);
  const recent = conversation('Recent', 5000, 1);
  await storage.put(old);
  await storage.put(recent);
  expect(await storage.list()).toEqual([
    { id: recent.id, title: 'Recent', count: 1, updatedAt: 5000 },
    { id: old.id, title: 'Old', count: 2, updatedAt: 1000 },
  ]);
  expect(await storage.get(old.id)).toEqual(old);
  await storage.delete(old.id);
  expect(await storage.get(old.id)).toBe(null);
  expect((await storage.list()).map((r) => r.id)).toEqual([recent.id]);
  storage.close();
});

test('what the library saved is there when the page opens it again', async () => {
  const factory = new IDBFactory();
  const first = await Library.open({ factory });
  await first.load();
  const c = conversation('Kept', 2000);
  await first.add(c);
  first.applyNow(c.id, (x) => insertMessage(x, makeMessage(x, { side: 'me', text: 'still here' })));
  const gone = conversation('Gone', 3000);
  await first.add(gone);
  await first.flush();
  await first.remove(gone.id);
  first.storage.close();

  const second = await Library.open({ factory });
  expect(second.persistent).toBe(true);
  await second.load();
  expect(second.list().map((r) => [r.title, r.count])).toEqual([['Kept', 1]]);
  expect((await second.get(c.id)).messages[0].text).toBe('still here');
  await expect(second.get(gone.id)).rejects.toThrow(/No conversation/);
});

test('a deleted conversation put back is whole again', async () => {
  const library = await Library.open({ factory: new IDBFactory() });
  await library.load();
  const c = conversation('Back', 1000, 3);
  await library.add(c);
  await library.flush();
  const removed = await library.remove(c.id);
  expect(library.has(c.id)).toBe(false);
  await library.add(removed);
  await library.flush();
  expect((await library.storage.get(c.id)).messages.map((m) => m.text)).toEqual(['m0', 'm1', 'm2']);
});

test('without IndexedDB the library keeps conversations for the visit and says so', async () => {
  const library = await Library.open({ factory: null });
  expect(library.persistent).toBe(false);
  await library.add(conversation('Visit', 1));
  await library.flush();
  expect(library.list()).toHaveLength(1);
});

test('edits are written once editing pauses, and during endless typing at the latest every few seconds', async () => {
  vi.useFakeTimers();
  try {
    const writes = [];
    const storage = { put: async (c) => { writes.push([Date.now(), c.messages[0].text]); }, list: async () => [] };
    const library = new Library(storage);
    let c = conversation('Typing', 0, 1);
    await library.add(c);
    await vi.advanceTimersByTimeAsync(1000);
    writes.length = 0;
    const start = Date.now();
    // A key every 100 ms for 7 s: no pause long enough for the idle write.
    for (let i = 0; i < 70; i++) {
      library.applyNow(c.id, (x) => updateMessage(x, x.messages[0].id, { text: `t${i}` }));
      await vi.advanceTimersByTimeAsync(100);
    }
    const during = writes.map(([at]) => at - start);
    expect(during.length).toBeGreaterThanOrEqual(2);
    expect(during[0]).toBeLessThanOrEqual(3100);
    expect(during.length).toBeLessThan(10);  // not one write per key
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes[writes.length - 1][1]).toBe('t69');  // the pause writes the last state
  } finally {
    vi.useRealTimers();
  }
});

// The calls made on each object store while `work` runs, as "store.method".
async function countingWrites(work) {
  const counts = {};
  const spies = ['put', 'delete'].map((method) => {
    const original = IDBObjectStore.prototype[method];
    return vi.spyOn(IDBObjectStore.prototype, method).mockImplementation(function (...args) {
      const key = `${this.name}.${method}`;
      counts[key] = (counts[key] ?? 0) + 1;
      return original.apply(this, args);
    });
  });
  try {
    await work();
  } finally {
    for (const spy of spies) spy.mockRestore();
  }
  return counts;
}

test('adding, editing or deleting one message of a long conversation writes that message and the header', async () => {
  const factory = new IDBFactory();
  const storage = await Storage.open({ factory });
  let c = conversation('Long', 1000, 2000);
  await storage.put(c);
  const header = { 'conversations.put': 1, 'summaries.put': 1 };

  c = insertMessage(c, makeMessage(c, { side: 'me', text: 'one more' }));
  expect(await countingWrites(() => storage.put(c))).toEqual({ ...header, 'messages.put': 1 });
  c = updateMessage(c, c.messages[700].id, { text: 'changed' });
  expect(await countingWrites(() => storage.put(c))).toEqual({ ...header, 'messages.put': 1 });
  c = insertMessage(c, makeMessage(c, { side: 'them', text: 'in between' }), 5);
  expect(await countingWrites(() => storage.put(c))).toEqual({ ...header, 'messages.put': 1 });
  c = removeMessage(c, c.messages[9].id);
  expect(await countingWrites(() => storage.put(c))).toEqual({ ...header, 'messages.delete': 1 });
  // A message dragged from the end to the front moves alone.
  c = moveMessage(c, c.messages[c.messages.length - 1].id, 0);
  expect(await countingWrites(() => storage.put(c))).toEqual({ ...header, 'messages.put': 1, 'messages.delete': 1 });
  c = { ...c, title: 'Renamed' };
  expect(await countingWrites(() => storage.put(c))).toEqual(header);
  storage.close();

  const again = await Storage.open({ factory });
  expect(await again.get(c.id)).toEqual(c);
  expect((await again.list())[0]).toMatchObject({ title: 'Renamed', count: 2001 });
  again.close();
});

// A random walk of edits, undo included (an older snapshot saved again),
// each save read back by a second connection as a page opened later would.
test('whatever the edits, what is read back is the conversation saved', async () => {
  const factory = new IDBFactory();
  const storage = await Storage.open({ factory });
  let seed = 7;
  const random = (n) => {  // mulberry32
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return Math.floor((((t ^ (t >>> 14)) >>> 0) / 4294967296) * n);
  };
  let c = conversation('Walk', 1000, 30);
  const snapshots = [c];
  await storage.put(c);
  for (let step = 0; step < 150; step++) {
    const n = c.messages.length;
    const pick = () => c.messages[random(n)].id;
    switch (n === 0 ? 0 : random(6)) {
      case 0: c = insertMessage(c, makeMessage(c, { side: 'me', text: `new ${step}` }), random(n + 1)); break;
      case 1: c = updateMessage(c, pick(), { text: `edit ${step}` }); break;
      case 2: c = removeMessage(c, pick()); break;
      case 3: c = moveMessage(c, pick(), random(n)); break;
      case 4: c = snapshots[random(snapshots.length)]; break;  // undo, several steps at once
      default: c = insertMessage(c, makeMessage(c, { side: 'them', text: `end ${step}` })); break;
    }
    snapshots.push(c);
    await storage.put(c);
    if (step % 10 === 9) {
      const reader = await Storage.open({ factory });
      expect(await reader.get(c.id)).toEqual(c);
      reader.close();
    }
  }
  expect(await storage.get(c.id)).toEqual(c);
  storage.close();
});

test('messages put again and again between the same two get numbered afresh, in order', async () => {
  // Halving the gap above order 1 runs out after about fifty steps.
  let c = conversation('Squeezed', 1000, 3);
  let stored = { messages: c.messages, orders: [0, 1, 2] };
  let plan;
  let steps = 0;
  for (; steps < 200; steps++) {
    const next = insertMessage(c, makeMessage(c, { side: 'me', text: `s${steps}` }), 2);
    plan = planWrites(stored, next.messages);
    if (!plan) break;
    expect(plan.puts).toEqual([2]);
    c = next;
    stored = { messages: c.messages, orders: plan.orders };
  }
  expect(plan).toBe(null);
  expect(steps).toBeGreaterThan(40);

  // Through the storage the same squeeze rewrites the conversation once and goes on.
  const factory = new IDBFactory();
  const storage = await Storage.open({ factory });
  let d = conversation('Squeezed too', 1000, 3);
  await storage.put(d);
  for (let i = 0; i < 80; i++) {
    d = insertMessage(d, makeMessage(d, { side: 'me', text: `t${i}` }), 2);
    await storage.put(d);
  }
  const reader = await Storage.open({ factory });
  expect(await reader.get(d.id)).toEqual(d);
  reader.close();
  storage.close();
});

// The records version 1 wrote: whole conversations in "conversations".
async function writeVersion1(factory, conversations) {
  const request = factory.open('quorvel', 1);
  request.onupgradeneeded = () => {
    request.result.createObjectStore('conversations', { keyPath: 'id' });
    request.result.createObjectStore('summaries', { keyPath: 'id' });
  };
  const db = await new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const tx = db.transaction(['conversations', 'summaries'], 'readwrite');
  for (const c of conversations) {
    tx.objectStore('conversations').put(c);
    tx.objectStore('summaries').put({ id: c.id, title: c.title, count: c.messages.length, updatedAt: c.updatedAt });
  }
  await new Promise((resolve) => { tx.oncomplete = resolve; });
  db.close();
}

test('conversations stored by the earlier version are all there after the upgrade, and edit as any other', async () => {
  const factory = new IDBFactory();
  const kept = [conversation('Long', 3000, 500), conversation('Empty', 2000, 0), conversation('Short', 1000, 3)];
  kept[2] = {
    ...updateMessage(kept[2], kept[2].messages[1].id, { reactions: [{ from: kept[2].participants[0].id, kind: 'love' }] }),
    updatedAt: 1000,
  };
  await writeVersion1(factory, kept);

  const library = await Library.open({ factory });
  expect(library.persistent).toBe(true);
  await library.load();
  expect(library.list().map((r) => [r.title, r.count])).toEqual([['Long', 500], ['Empty', 0], ['Short', 3]]);
  for (const c of kept) expect(await library.get(c.id)).toEqual(c);
  // The headers no longer carry the messages.
  const headers = await new Promise((resolve) => {
    const req = library.storage.db.transaction('conversations').objectStore('conversations').getAll();
    req.onsuccess = () => resolve(req.result);
  });
  expect(headers.every((h) => !('messages' in h))).toBe(true);

  const added = await library.apply(kept[0].id, (c) => insertMessage(c, makeMessage(c, { side: 'me', text: 'after the upgrade' })));
  await library.flush();
  library.storage.close();

  const later = await Library.open({ factory });
  await later.load();
  expect(await later.get(kept[0].id)).toEqual(added);
  expect(await later.get(kept[2].id)).toEqual(kept[2]);
  later.storage.close();
});
