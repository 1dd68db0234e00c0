// Opening the last conversation at start, and what happens when it cannot
// be drawn: the list instead, a sentence saying why, and no second hang.
import { describe, expect, it } from 'vitest';
import { LAST_OPEN, RESTORING, restoreLastOpen } from '../src/app/restore.js';

function memoryStorage(items = {}) {
  const map = new Map(Object.entries(items));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

function fakeLibrary(ids) {
  return {
    currentId: null,
    has: (id) => ids.includes(id),
    list: () => ids.map((id) => ({ id, title: `Title of ${id}` })),
    open(id) { this.currentId = id; },
  };
}

// Timers the test fires by hand.
function manualTimers() {
  const pending = new Map();
  let next = 0;
  return {
    setTimeout: (fn) => { pending.set(++next, fn); return next; },
    clearTimeout: (t) => pending.delete(t),
    fire() { for (const [t, fn] of [...pending]) { pending.delete(t); fn(); } },
    get count() { return pending.size; },
  };
}

function setup({ items, ids = ['c_a'], drawn = true }) {
  const storage = memoryStorage(items);
  const library = fakeLibrary(ids);
  const said = [];
  const timers = manualTimers();
  let draw;
  const whenDrawn = () => (drawn ? Promise.resolve() : new Promise((resolve) => { draw = resolve; }));
  const run = restoreLastOpen({
    library, storage, say: (t) => said.push(t), timers, whenDrawn,
    open: async (id) => library.open(id),
  });
  return { storage, library, said, timers, run, draw: () => draw?.() };
}

describe('restoring the last conversation', () => {
  it('opens it and keeps no mark once it drew', async () => {
    const { run, library, storage, said, timers } = setup({ items: { [LAST_OPEN]: 'c_a' } });
    expect(await run).toBe('opened');
    expect(library.currentId).toBe('c_a');
    expect(storage.getItem(RESTORING)).toBeNull();
    expect(said).toEqual([]);
    expect(timers.count).toBe(0);
  });

  it('shows the list and says why when it does not draw in time', async () => {
    const { run, library, storage, said, timers, draw } = setup({ items: { [LAST_OPEN]: 'c_a' }, drawn: false });
    await Promise.resolve();
    expect(storage.getItem(RESTORING)).toBe('c_a'); // marked while it draws
    timers.fire();
    expect(await run).toBe('gave up');
    expect(library.currentId).toBeNull();
    expect(said[0]).toMatch(/^“Title of c_a” took too long to draw/);
    expect(storage.getItem(RESTORING)).toBeNull();
    expect(storage.getItem(LAST_OPEN)).toBeNull();
    draw(); // drawing late changes nothing
    await Promise.resolve();
    expect(library.currentId).toBeNull();
  });

  it('does not open one whose opening never finished, and says so', async () => {
    const { run, library, storage, said } = setup({ items: { [LAST_OPEN]: 'c_a', [RESTORING]: 'c_a' } });
    expect(await run).toBe('skipped');
    expect(library.currentId).toBeNull();
    expect(said[0]).toMatch(/^“Title of c_a” wasn’t opened again/);
    expect(storage.map.size).toBe(0); // and the start after that opens nothing either
    const again = setup({ items: Object.fromEntries(storage.map) });
    expect(await again.run).toBe('none');
  });

  it.each([
    ['nothing was open', {}],
    ['the conversation is gone', { [LAST_OPEN]: 'c_gone' }],
  ])('opens nothing when %s', async (_, items) => {
    const { run, library, said } = setup({ items });
    expect(await run).toBe('none');
    expect(library.currentId).toBeNull();
    expect(said).toEqual([]);
  });
});
