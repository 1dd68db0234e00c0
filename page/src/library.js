// The page's conversations: what is stored, what is open, and the undo
// history of each. The editor and the agent methods both change
// conversations only through here, so an agent's "add" shows in the open
// editor at once and a person's edit is what the next "render" draws.

import { History } from './model/history.js';
import { summary } from './model/ops.js';
import { MemoryStorage, Storage } from './store/storage.js';

const SAVE_DELAY = 300;

export class Library {
  // IndexedDB where it opens; otherwise this visit only, and `persistent`
  // says so.
  static async open(options) {
    try {
      return new Library(await Storage.open(options), true);
    } catch {
      return new Library(new MemoryStorage(), false);
    }
  }

  constructor(storage, persistent = true) {
    this.storage = storage;
    this.persistent = persistent;
    this.summaries = new Map();
    this.conversations = new Map();
    this.histories = new Map();
    this.pending = new Map();
    this.timer = null;
    this.saving = Promise.resolve();
    this.currentId = null;
    this.listeners = new Set();
    this.saveError = null;
  }

  async load() {
    for (const row of await this.storage.list()) this.summaries.set(row.id, row);
    this.emit('list');
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(what, id) {
    for (const listener of this.listeners) listener(what, id);
  }

  // Newest edit first.
  list() {
    return [...this.summaries.values()].sort((a, b) => b.updatedAt - a.updatedAt || a.id.localeCompare(b.id));
  }

  has(id) { return this.summaries.has(id); }

  async get(id) {
    if (typeof id !== 'string' || !this.summaries.has(id)) {
      throw new Error(`No conversation \u201c${id}\u201d. \u201clist\u201d names them.`);
    }
    let conversation = this.conversations.get(id);
    if (!conversation) {
      conversation = await this.storage.get(id);
      if (!conversation) throw new Error(`No conversation \u201c${id}\u201d. \u201clist\u201d names them.`);
      if (!this.conversations.has(id)) this.conversations.set(id, conversation);
      conversation = this.conversations.get(id);
    }
    return conversation;
  }

  // The conversation as loaded, without waiting; null when not loaded yet.
  peek(id) { return this.conversations.get(id) ?? null; }

  history(id) {
    let history = this.histories.get(id);
    if (!history) {
      history = new History(this.conversations.get(id));
      this.histories.set(id, history);
    }
    return history;
  }

  async add(conversation) {
    this.conversations.set(conversation.id, conversation);
    this.summaries.set(conversation.id, summary(conversation));
    this.schedule(conversation);
    this.emit('list');
    return conversation;
  }

  // Applies `change` (conversation → conversation) as one undoable step.
  async apply(id, change, { coalesce } = {}) {
    const before = await this.get(id);
    const next = change(before);
    if (next === before) return before;
    this.history(id).push(next, { coalesce });
    this.commit(next);
    return next;
  }

  // The same for a conversation already loaded (the editor's keystrokes):
  // synchronous, so typing never waits on a promise.
  applyNow(id, change, options) {
    const before = this.conversations.get(id);
    if (!before) throw new Error(`No conversation \u201c${id}\u201d.`);
    const next = change(before);
    if (next === before) return before;
    this.history(id).push(next, options);
    this.commit(next);
    return next;
  }

  undo(id) { return this.travel(id, 'undo'); }
  redo(id) { return this.travel(id, 'redo'); }

  travel(id, way) {
    if (!this.conversations.has(id)) return null;
    const next = this.history(id)[way]();
    if (next) this.commit({ ...next, updatedAt: Date.now() }, false);
    return next;
  }

  commit(conversation, intoHistory = true) {
    if (!intoHistory) this.history(conversation.id).present = conversation;
    this.conversations.set(conversation.id, conversation);
    const row = summary(conversation);
    const old = this.summaries.get(conversation.id);
    this.summaries.set(conversation.id, row);
    this.schedule(conversation);
    this.emit('conversation', conversation.id);
    if (!old || old.title !== row.title || old.count !== row.count || old.updatedAt !== row.updatedAt) this.emit('list');
  }

  // Deletes a conversation; returns it so the person can take it back.
  async remove(id) {
    const conversation = await this.get(id);
    this.pending.delete(id);
    this.summaries.delete(id);
    this.conversations.delete(id);
    this.histories.delete(id);
    if (this.currentId === id) this.currentId = null;
    this.saving = this.saving.then(() => this.storage.delete(id)).catch((e) => this.failed(e));
    this.emit('list');
    await this.saving;
    return conversation;
  }

  open(id) {
    if (id !== null && !this.summaries.has(id)) throw new Error(`No conversation \u201c${id}\u201d.`);
    this.currentId = id;
    this.emit('open', id);
  }

  schedule(conversation) {
    this.pending.set(conversation.id, conversation);
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), SAVE_DELAY);
  }

  // Writes every change not yet stored; resolves once it is.
  flush() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const batch = [...this.pending.values()];
    this.pending.clear();
    for (const conversation of batch) {
      this.saving = this.saving.then(() => this.storage.put(conversation)).catch((e) => this.failed(e));
    }
    return this.saving;
  }

  failed(error) {
    this.saveError = error;
    this.emit('error', String(error?.message ?? error));
  }
}
