// Conversations in IndexedDB, in three object stores written together:
// "conversations" holds each conversation's small header (everything but its
// messages), "messages" each message on its own under the key
// [conversationId, order], and "summaries" the {id, title, count, updatedAt}
// rows the list shows, so listing never reads a message.
//
// Saving writes only what changed since the conversation was last read or
// saved: the header and summary, the messages that are new or no longer the
// same object, and deletions. The model's operations never change a message
// in place (ops.js), so a message object that is still there is still stored
// as it is. Orders are numbers: an added message takes one past its
// neighbour, one put between two takes a number between theirs, and only when
// no number is left between two neighbours are the conversation's messages
// numbered afresh.
//
// Version 1 kept each conversation whole in "conversations"; opening such a
// database moves every conversation's messages into "messages" once, inside
// the upgrade, so either all of it moves or nothing does.

import { summary } from '../model/ops.js';

const VERSION = 2;

function done(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function finished(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = tx.onerror = () => reject(tx.error ?? new Error('The conversation couldn’t be saved.'));
  });
}

// Every message key of one conversation.
function rangeOf(id) {
  return IDBKeyRange.bound([id], [id, []]);
}

function headerOf(conversation) {
  const { messages, ...header } = conversation;
  return header;
}

// Moves the messages of whole version-1 records into their own store.
function moveMessages(conversations, messages) {
  conversations.openCursor().onsuccess = (event) => {
    const cursor = event.target.result;
    if (!cursor) return;
    const record = cursor.value;
    if (Array.isArray(record.messages)) {
      record.messages.forEach((m, i) => messages.put(m, [record.id, i]));
      cursor.update(headerOf(record));
    }
    cursor.continue();
  };
}

// The longest run of entries whose orders rise, as a set of their indexes
// (patience sorting): the messages that can keep their keys.
function risingRun(orders) {
  const tails = [];  // index of the smallest last order of a run of each length
  const before = new Array(orders.length);
  for (let i = 0; i < orders.length; i++) {
    if (orders[i] === undefined) continue;
    let lo = 0, hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (orders[tails[mid]] < orders[i]) lo = mid + 1; else hi = mid;
    }
    before[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const kept = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) kept.add(i);
  return kept;
}

// What to write to go from the stored messages to `after`: {orders, puts
// (indexes into after), deletes (orders)}, or null when the orders ran out
// and everything is to be written afresh.
export function planWrites(stored, after) {
  const before = stored.messages;
  const orders = stored.orders;
  const n = before.length, m = after.length;
  // Unchanged ends, by identity: an add, an edit or a delete touches only
  // the middle.
  let head = 0;
  while (head < n && head < m && before[head] === after[head]) head++;
  let tail = 0;
  while (tail < n - head && tail < m - head && before[n - 1 - tail] === after[m - 1 - tail]) tail++;
  const next = new Array(m);
  for (let i = 0; i < head; i++) next[i] = orders[i];
  for (let i = 0; i < tail; i++) next[m - 1 - i] = orders[n - 1 - i];
  const deletes = [];
  const puts = [];
  // The middle: match messages by id (the first unused stored one).
  const unused = new Map();
  for (let i = head; i < n - tail; i++) {
    const list = unused.get(before[i].id);
    if (list) list.push(i); else unused.set(before[i].id, [i]);
  }
  const matched = new Array(m - head - tail);
  const matchedOrders = new Array(m - head - tail);
  for (let j = 0; j < matched.length; j++) {
    const list = unused.get(after[head + j].id);
    if (list?.length) {
      matched[j] = list.shift();
      matchedOrders[j] = orders[matched[j]];
    }
  }
  for (const list of unused.values()) for (const i of list) deletes.push(orders[i]);
  const kept = risingRun(matchedOrders);
  for (let j = 0; j < matched.length; j++) {
    const i = head + j;
    if (kept.has(j)) {
      next[i] = matchedOrders[j];
      if (before[matched[j]] !== after[i]) puts.push(i);
    } else {
      if (matched[j] !== undefined) deletes.push(matchedOrders[j]);
      puts.push(i);
    }
  }
  // New orders between the kept neighbours of each run of unplaced ones.
  for (let i = head; i < m - tail;) {
    if (next[i] !== undefined) { i++; continue; }
    let end = i;
    while (end < m && next[end] === undefined) end++;
    const low = i > 0 ? next[i - 1] : undefined;
    const high = end < m ? next[end] : undefined;
    const count = end - i;
    for (let k = 0; k < count; k++) {
      let order;
      if (low === undefined && high === undefined) order = k;
      else if (high === undefined) order = low + k + 1;
      else if (low === undefined) order = high - count + k;
      else order = low + ((high - low) * (k + 1)) / (count + 1);
      next[i + k] = order;
    }
    const first = low ?? -Infinity, last = high ?? Infinity;
    for (let k = i; k < end; k++) {
      if (!(next[k] > (k > i ? next[k - 1] : first)) || !(next[k] < last)) return null;
    }
    i = end;
  }
  return { orders: next, puts, deletes };
}

export class Storage {
  static async open({ name = 'quorvel', factory = globalThis.indexedDB } = {}) {
    if (!factory) throw new Error('This browser keeps no conversations (no IndexedDB).');
    const request = factory.open(name, VERSION);
    request.onupgradeneeded = (event) => {
      const db = request.result;
      if (!db.objectStoreNames.contains('conversations')) db.createObjectStore('conversations', { keyPath: 'id' });
      if (!db.objectStoreNames.contains('summaries')) db.createObjectStore('summaries', { keyPath: 'id' });
      if (!db.objectStoreNames.contains('messages')) {
        const messages = db.createObjectStore('messages');
        if (event.oldVersion >= 1) moveMessages(request.transaction.objectStore('conversations'), messages);
      }
    };
    return new Storage(await done(request));
  }

  constructor(db) {
    this.db = db;
    // Per conversation, what its stored messages are: {messages, orders}.
    this.stored = new Map();
    this.queue = Promise.resolve();
  }

  // Newest edit first.
  async list() {
    const tx = this.db.transaction('summaries', 'readonly');
    const rows = await done(tx.objectStore('summaries').getAll());
    return rows.sort((a, b) => b.updatedAt - a.updatedAt || a.id.localeCompare(b.id));
  }

  async get(id) {
    await this.queue;
    const tx = this.db.transaction(['conversations', 'messages'], 'readonly');
    const header = done(tx.objectStore('conversations').get(id));
    const messages = done(tx.objectStore('messages').getAll(rangeOf(id)));
    const keys = done(tx.objectStore('messages').getAllKeys(rangeOf(id)));
    const [h, list, keyList] = await Promise.all([header, messages, keys]);
    if (!h) return null;
    this.stored.set(id, { messages: list, orders: keyList.map((k) => k[1]) });
    return { ...h, messages: list };
  }

  // Saves are written one after another: each is planned against what the
  // one before left.
  put(conversation) {
    const write = this.queue.then(() => this.write(conversation));
    this.queue = write.catch(() => {});
    return write;
  }

  async write(conversation) {
    const { id, messages } = conversation;
    const tx = this.db.transaction(['conversations', 'summaries', 'messages'], 'readwrite');
    const store = tx.objectStore('messages');
    const stored = this.stored.get(id);
    let plan = stored ? planWrites(stored, messages) : null;
    if (plan) {
      for (const order of plan.deletes) store.delete([id, order]);
      for (const i of plan.puts) store.put(messages[i], [id, plan.orders[i]]);
    } else {
      plan = { orders: messages.map((_, i) => i) };
      store.delete(rangeOf(id));
      messages.forEach((m, i) => store.put(m, [id, i]));
    }
    tx.objectStore('conversations').put(headerOf(conversation));
    tx.objectStore('summaries').put(summary(conversation));
    // Until this write is known to have landed, nothing is assumed stored.
    this.stored.delete(id);
    await finished(tx);
    this.stored.set(id, { messages, orders: plan.orders });
  }

  delete(id) {
    const write = this.queue.then(async () => {
      this.stored.delete(id);
      const tx = this.db.transaction(['conversations', 'summaries', 'messages'], 'readwrite');
      tx.objectStore('conversations').delete(id);
      tx.objectStore('summaries').delete(id);
      tx.objectStore('messages').delete(rangeOf(id));
      await finished(tx);
    });
    this.queue = write.catch(() => {});
    return write;
  }

  close() { this.db.close(); }
}

// Storage for a page without IndexedDB (or where opening it failed): the
// same interface, kept for this visit only.
export class MemoryStorage {
  constructor() { this.rows = new Map(); }
  async list() {
    return [...this.rows.values()].map(summary).sort((a, b) => b.updatedAt - a.updatedAt || a.id.localeCompare(b.id));
  }
  async get(id) { const c = this.rows.get(id); return c ? structuredClone(c) : null; }
  async put(conversation) { this.rows.set(conversation.id, structuredClone(conversation)); }
  async delete(id) { this.rows.delete(id); }
  close() {}
}
