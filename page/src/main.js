// The first page: a title band and the shell's state, and the functions agents
// call through window.quorvel. Small on purpose; the editor replaces it.

import { ImportView } from './import.js';
import { installAgent, pageState as state } from './agent.js';
import { Library } from './library.js';

const library = await Library.open();
await library.load();
installAgent(library);

function element(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const fields = {};
const importView = new ImportView();
function row(list, label, key) {
  fields[key] = element('dd');
  list.append(element('dt', {}, label), fields[key]);
}

function render() {
  const root = document.getElementById('root');
  const band = element('header', { class: 'band' },
    element('h1', {}, 'Quorvel'),
    element('button', { class: 'primary', onclick: () => note('new') }, 'New Conversation'),
    element('button', { onclick: () => note('import') }, 'Import'),
    element('div', { class: 'spacer' }),
  );

  const status = element('dl');
  row(status, 'Shell', 'shell');
  row(status, 'Loaded', 'loadedAt');
  row(status, 'Last command', 'lastCommand');
  row(status, 'Commands', 'commands');
  row(status, 'Activations', 'active');
  row(status, 'Model changes', 'models');

  const preview = element('div', { class: 'bubbles' },
    element('div', { class: 'bubble in' }, 'Are we still on for tonight?'),
    element('div', { class: 'bubble out' }, 'Yes! 7:30 at the usual place.'),
    element('div', { class: 'bubble in' }, 'Perfect, see you there.'),
  );

  root.replaceChildren(band, element('main', {},
    element('section', { class: 'card' }, element('h2', {}, 'Status'), status),
    element('section', { class: 'card' }, element('h2', {}, 'Conversation'), preview,
      element('p', { class: 'note' }, 'The editor arrives here. Menu keys such as Ctrl+N and Ctrl+S reach this page.')),
    element('section', { class: 'card' }, element('h2', {}, 'Find'),
      element('input', { class: 'search', id: 'find', placeholder: 'Search conversations' })),
    importView.node,
  ));
  update();
  importView.refresh();
}

function update() {
  fields.shell.textContent = state.shell ?? 'browser';
  fields.loadedAt.textContent = new Date(state.loadedAt).toLocaleTimeString();
  fields.lastCommand.textContent = state.lastCommand ?? '\u2014';
  fields.commands.textContent = String(state.commands);
  fields.active.textContent = String(state.active);
  fields.models.textContent = String(state.models);
}

function note(word) {
  state.lastCommand = word;
  state.commands += 1;
  if (word === 'find') document.getElementById('find')?.focus();
  if (word === 'import') importView.refresh({ focus: true });
  update();
}

window.addEventListener('quorvel:command', (event) => note(String(event.detail)));
window.addEventListener('quorvel:active', () => { state.active += 1; update(); });
window.addEventListener('quorvel:models', () => { state.models += 1; update(); });
window.addEventListener('pointermove', (event) => {
  state.over = event.clientY < 52 && event.target instanceof Element &&
    event.target.closest('button, input') !== null;
}, { passive: true });

render();
