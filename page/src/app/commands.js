// The editor window's commands. The shell's menu sends a command's name in a
// quorvel:command event and binds its own keys to it; in a plain browser,
// with no menu, the page binds the commands' keys itself. Each command has
//   name     the word the menu sends (and "status" reports as lastCommand)
//   run      what it does, given the window's actions (App.jsx)
//   keys     the keys the page binds, "Ctrl" standing for Ctrl or Cmd (never
//            with Alt)
//   enabled  from the window's state ({shell, current, exporting}): whether
//            its toolbar button can be pressed. The menu and the keys run it
//            even so, and it tells the person why it cannot (no conversation
//            open, say).
// Undo and redo are the page's alone: the menu sends neither, their keys
// work inside the app too, and a field that keeps its own text undo (search,
// names being typed in) takes their keys first.

const always = () => true;
const canExport = ({ current, exporting }) => !!current && !exporting;

export const COMMANDS = [
  { name: 'new', keys: ['Ctrl+N', 'Ctrl+Shift+N'], enabled: always, run: (app) => app.create() },
  { name: 'import', keys: ['Ctrl+Shift+I'], enabled: ({ shell }) => shell, run: (app) => app.startImport() },
  { name: 'save', keys: ['Ctrl+S'], enabled: canExport, run: (app) => app.runExport('image') },
  { name: 'video', keys: ['Ctrl+Shift+S'], enabled: canExport, run: (app) => app.runExport('video') },
  { name: 'find', keys: ['Ctrl+F', 'Ctrl+Shift+F'], enabled: always, run: (app) => app.find() },
  // The menu's Ctrl+Tab and Ctrl+Shift+Tab; a browser keeps those for its tabs.
  { name: 'next', keys: [], enabled: always, run: (app) => app.step(1) },
  { name: 'previous', keys: [], enabled: always, run: (app) => app.step(-1) },
  { name: 'undo', menu: false, keysInApp: true, fieldUndo: true, keys: ['Ctrl+Z'], enabled: always, run: (app) => app.undo() },
  {
    name: 'redo', menu: false, keysInApp: true, fieldUndo: true, keys: ['Ctrl+Shift+Z', 'Ctrl+Y', 'Ctrl+Shift+Y'],
    enabled: always, run: (app) => app.redo(),
  },
];

// "Ctrl+Shift+S" as what a keydown event carries: the lower-case key and
// whether Shift is down.
function parseKey(shortcut) {
  const parts = shortcut.split('+');
  return { key: parts[parts.length - 1].toLowerCase(), shift: parts.includes('Shift') };
}

const BOUND = COMMANDS.flatMap((command) => command.keys.map((shortcut) => ({ ...parseKey(shortcut), command })));

// The command the menu sends by `name`, if there is one.
export function menuCommand(name) {
  return COMMANDS.find((command) => command.name === name && command.menu !== false) ?? null;
}

// The command a key press runs, if any; inside the app (`inApp`) only those
// whose keys the menu does not bind.
export function keyCommand(event, { inApp }) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  const bound = BOUND.find((b) => b.key === key && b.shift === event.shiftKey);
  if (!bound || (inApp && !bound.command.keysInApp)) return null;
  return bound.command;
}

// The command called `name`; the names are this file's own, so one missing
// is a mistake in the caller.
export function commandNamed(name) {
  const command = COMMANDS.find((c) => c.name === name);
  if (!command) throw new Error(`No command ${name}`);
  return command;
}

// Whether the element a key press went to keeps its own text undo: fields
// marked data-own-undo, or data-own-undo="while-text" while they hold text.
export function keepsOwnUndo(target) {
  const own = target instanceof Element && target.closest('[data-own-undo]');
  return !!own && (own.dataset.ownUndo !== 'while-text' || own.value !== '');
}
