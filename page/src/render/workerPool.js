// Workers that are made when an export first needs them and ended once they
// have been idle a while, so a window left open holds no idle threads and
// their memory; the next export makes them again.

// How long the workers stay after the last export that used them.
export const EXPORT_WORKERS_IDLE_MS = 30000;

export class IdleWorkerPool {
  // make() -> the workers (an array); when it throws, the pool stays empty
  // and callers take the path without workers.
  constructor(make, { idleMs = EXPORT_WORKERS_IDLE_MS } = {}) {
    this.make = make;
    this.idleMs = idleMs;
    this.workers = null;  // null: none made now; []: none to be had
    this.users = 0;
    this.timer = null;
  }

  // The workers, made if there are none now; give them back with release().
  take() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.workers === null) {
      try { this.workers = this.make(); } catch { this.workers = []; }
    }
    this.users += 1;
    return this.workers;
  }

  release() {
    this.users = Math.max(0, this.users - 1);
    if (this.users > 0 || !this.workers?.length) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.end(), this.idleMs);
  }

  // Ends the workers for good: they failed, and exports go without them.
  disable() {
    this.end();
    this.workers = [];
  }

  end() {
    clearTimeout(this.timer);
    this.timer = null;
    this.workers?.forEach((w) => w.terminate());
    this.workers = null;
  }
}
