// Conversations in IndexedDB. Two object stores written in one transaction:
// "conversations" holds each whole conversation, "summaries" the small
// {id, title, count, updatedAt} rows the list shows, so listing never reads
// every message of every conversation.

import { summary } from '../model/ops.js';

const VERSION = 1;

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

export class Storage {
  static async open({ name = 'quorvel', factory = globalThis.indexedDB } = {}) {
    if (!factory) throw new Error('This browser keeps no conversations (no IndexedDB).');
    const request = factory.open(name, VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains('conversations')) db.createObjectStore('conversations', { keyPath: 'id' });
      if (!db.objectStoreNames.contains('summaries')) db.createObjectStore('summaries', { keyPath: 'id' });
    };
    return new Storage(await done(request));
  }

  constructor(db) { this.db = db; }

  // Newest edit first.
  async list() {
    const tx = this.db.transaction('summaries', 'readonly');
    const rows = await done(tx.objectStore('summaries').getAll());
    return rows.sort((a, b) => b.updatedAt - a.updatedAt || a.id.localeCompare(b.id));
  }

  async get(id) {
    const tx = this.db.transaction('conversations', 'readonly');
    return (await done(tx.objectStore('conversations').get(id))) ?? null;
  }

  async put(conversation) {
    const tx = this.db.transaction(['conversations', 'summaries'], 'readwrite');
    tx.objectStore('conversations').put(conversation);
    tx.objectStore('summaries').put(summary(conversation));
    await finished(tx);
  }

  async delete(id) {
    const tx = this.db.transaction(['conversations', 'summaries'], 'readwrite');
    tx.objectStore('conversations').delete(id);
    tx.objectStore('summaries').delete(id);
    await finished(tx);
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
