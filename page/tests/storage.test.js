import { expect, test, vi } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import { Storage } from '../src/store/storage.js';
import { Library } from '../src/library.js';
import { insertMessage, makeMessage, newConversation, updateMessage } from '../src/model/ops.js';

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
