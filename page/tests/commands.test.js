import { expect, test } from 'vitest';
import { keyCommand, menuCommand } from '../src/app/commands.js';

const press = (key, { ctrl = true, meta = false, shift = false, alt = false } = {}) => ({
  key: shift ? key.toUpperCase() : key, ctrlKey: ctrl, metaKey: meta, shiftKey: shift, altKey: alt,
});
const named = (event, inApp) => keyCommand(event, { inApp })?.name ?? null;

test('a plain browser binds the menu commands’ keys, undo and redo', () => {
  const cases = [
    [press('n'), 'new'], [press('n', { shift: true }), 'new'], [press('n', { ctrl: false, meta: true }), 'new'],
    [press('i', { shift: true }), 'import'], [press('i'), null],
    [press('s'), 'save'], [press('s', { shift: true }), 'video'],
    [press('f'), 'find'], [press('f', { shift: true }), 'find'],
    [press('z'), 'undo'], [press('z', { shift: true }), 'redo'], [press('y'), 'redo'], [press('y', { shift: true }), 'redo'],
    [press('Tab'), null], [press('n', { alt: true }), null], [press('n', { ctrl: false }), null], [press('q'), null],
  ];
  for (const [event, name] of cases) expect(named(event, false), JSON.stringify(event)).toBe(name);
});

test('inside the app only undo and redo keys are the page’s', () => {
  expect(named(press('n'), true)).toBe(null);
  expect(named(press('s', { shift: true }), true)).toBe(null);
  expect(named(press('z'), true)).toBe('undo');
  expect(named(press('y'), true)).toBe('redo');
});

test('the menu reaches its commands by name, and not undo or redo', () => {
  for (const name of ['new', 'import', 'save', 'video', 'find', 'next', 'previous']) expect(menuCommand(name)?.name).toBe(name);
  for (const name of ['undo', 'redo', 'constructor', 'nothing']) expect(menuCommand(name)).toBe(null);
});

test('each command runs its action of the window', () => {
  const ran = [];
  const app = new Proxy({}, { get: (_, action) => (...args) => ran.push([action, ...args]) });
  for (const name of ['new', 'import', 'save', 'video', 'find', 'next', 'previous']) menuCommand(name).run(app);
  keyCommand(press('z'), { inApp: true }).run(app);
  keyCommand(press('y'), { inApp: true }).run(app);
  expect(ran).toEqual([
    ['create'], ['startImport'], ['runExport', 'image'], ['runExport', 'video'], ['find'], ['step', 1], ['step', -1],
    ['undo'], ['redo'],
  ]);
});
