// Opening the conversation that was open last, at start, so that one
// conversation cannot hold every start hostage: a conversation that does
// not draw within RESTORE_LIMIT ms is closed again (the list shows), and one
// whose opening never finished at all (the page hung, or Quorvel was ended
// meanwhile) is not opened at the next start. Either way the person is told.

export const LAST_OPEN = 'quorvel.lastOpen';
export const RESTORING = 'quorvel.restoring';
export const RESTORE_LIMIT = 5000;

function titleOf(library, id) {
  const title = library.list().find((row) => row.id === id)?.title ?? 'The last conversation';
  return title.length > 80 ? `${title.slice(0, 79)}\u2026` : title;
}

// storage: localStorage's getItem/setItem/removeItem. open(id) -> Promise;
// whenDrawn(id) -> Promise that resolves once the preview drew it.
// Resolves with what happened: "none", "opened", "skipped" or "gave up".
export async function restoreLastOpen({
  library, storage, open, whenDrawn, say, limit = RESTORE_LIMIT, timers = globalThis,
}) {
  let id = null;
  let stuck = null;
  try {
    id = storage.getItem(LAST_OPEN);
    stuck = storage.getItem(RESTORING);
  } catch { return 'none'; }
  const forget = () => {
    try { storage.removeItem(RESTORING); } catch { /* storage refused */ }
  };
  if (stuck) {
    forget();
    try { storage.removeItem(LAST_OPEN); } catch { /* storage refused */ }
    if (library.has(stuck)) {
      say(`\u201c${titleOf(library, stuck)}\u201d wasn\u2019t opened again: it didn\u2019t finish opening last time. Choose it in the list to try again.`);
    }
    return 'skipped';
  }
  if (!id || !library.has(id) || library.currentId !== null) return 'none';
  try { storage.setItem(RESTORING, id); } catch { /* then no guard across starts */ }
  let settled = false;
  return new Promise((resolve) => {
    const timer = timers.setTimeout(() => {
      if (settled) return;
      settled = true;
      forget();
      try { storage.removeItem(LAST_OPEN); } catch { /* storage refused */ }
      if (library.currentId === id) library.open(null);
      say(`\u201c${titleOf(library, id)}\u201d took too long to draw, so Quorvel shows the list instead. Choose it to try again.`);
      resolve('gave up');
    }, limit);
    Promise.resolve(open(id)).then(() => whenDrawn(id)).then(() => {
      if (settled) return;
      settled = true;
      timers.clearTimeout(timer);
      forget();
      resolve('opened');
    }, () => {
      if (settled) return;
      settled = true;
      timers.clearTimeout(timer);
      forget();
      resolve('none');
    });
  });
}
