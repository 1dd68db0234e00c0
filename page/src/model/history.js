// Undo and redo over whole conversation snapshots. The operations in ops.js
// share unchanged parts between snapshots, so a step costs about one array of
// message references, even in a long conversation.
//
// Typing in one field is one step: edits that carry the same `coalesce` key
// within `window` ms of each other replace the newest step instead of adding
// one.

export class History {
  constructor(present, { limit = 200, window = 1000, now = () => Date.now() } = {}) {
    this.present = present;
    this.past = [];
    this.future = [];
    this.limit = limit;
    this.window = window;
    this.now = now;
    this.lastKey = null;
    this.lastAt = 0;
  }

  get canUndo() { return this.past.length > 0; }
  get canRedo() { return this.future.length > 0; }

  // Records `next` as the present. Returns it.
  push(next, { coalesce } = {}) {
    if (next === this.present) return next;
    const at = this.now();
    const merge = coalesce !== undefined && coalesce === this.lastKey && at - this.lastAt <= this.window &&
      this.past.length > 0;
    if (!merge) {
      this.past.push(this.present);
      if (this.past.length > this.limit) this.past.shift();
    }
    this.present = next;
    this.future = [];
    this.lastKey = coalesce ?? null;
    this.lastAt = at;
    return next;
  }

  undo() { return this.#step(this.past, this.future); }
  redo() { return this.#step(this.future, this.past); }

  // One step back or forward: the newest snapshot of `from` becomes the
  // present, the present goes onto `onto`. Null when `from` is empty.
  #step(from, onto) {
    if (!from.length) return null;
    onto.push(this.present);
    this.present = from.pop();
    this.lastKey = null;
    return this.present;
  }

  // Ends the current typing run, so the next edit is a step of its own.
  seal() { this.lastKey = null; }
}
