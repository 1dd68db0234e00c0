// When the phone preview last finished drawing, and of what. The agent's
// "frame" method and the benchmarks wait here for the preview to show a
// conversation; nothing in the editor depends on it.

// Runs `draw` in the next animation frame, or after FALLBACK ms when no frame
// comes (a window the system stopped giving frames still gets its canvas
// drawn, and shows it with the next frame it gets). Returns a handle with
// cancel().
const FALLBACK = 120;
export function nextFrame(draw) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(raf);
    clearTimeout(timer);
    draw();
  };
  const raf = requestAnimationFrame(run);
  const timer = setTimeout(run, FALLBACK);
  return { cancel() { done = true; cancelAnimationFrame(raf); clearTimeout(timer); } };
}

export const previewClock = {
  drawn: null,     // the conversation object drawn last (null: none open)
  drawnAt: 0,      // performance.now() when that draw finished
  askedAt: 0,      // when an edit last asked for a draw (the end of its render)
  settled: false,  // a frame has passed since, so it is on screen
  waiters: new Set(),
  listeners: new Set(),

  // `at` is when the draw finished, `start` when it began.
  mark(conversation, at, start = at) {
    this.drawn = conversation;
    this.drawnAt = at;
    this.settled = false;
    for (const listener of this.listeners) listener(conversation, at, start);
    // A real frame, not the fallback: then the drawing is on its way to the screen.
    requestAnimationFrame(() => {
      if (this.drawn !== conversation) return;
      this.settled = true;
      for (const waiter of [...this.waiters]) {
        if (waiter.test(conversation)) { this.waiters.delete(waiter); waiter.resolve(at); }
      }
    });
  },

  // Resolves with the draw's finishing time once the preview shows a
  // conversation for which `test` holds and a frame has passed.
  when(test, limit = 10000) {
    if (this.settled && test(this.drawn)) return Promise.resolve(this.drawnAt);
    return new Promise((resolve, reject) => {
      const waiter = { test, resolve };
      this.waiters.add(waiter);
      setTimeout(() => {
        if (this.waiters.delete(waiter)) reject(new Error('The preview did not draw (is the window hidden?).'));
      }, limit);
    });
  },
};
