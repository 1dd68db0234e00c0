// The editor page: opens the stored conversations, answers agents through
// window.quorvel (the timing methods of bench.js too, though "help" does not
// list them), and renders the editor into #root.

import { render } from 'preact';
import { installAgent, pageState } from './agent.js';
import { benchMethods } from './bench.js';
import { Library } from './library.js';
import { App } from './app/App.jsx';
import { applyToDocument } from './i18n/index.js';
import './style.css';

// A failure no view caught is kept for "status", where agents and tests see it.
window.addEventListener('error', (event) => { pageState.error = String(event.error?.stack ?? event.message); });
window.addEventListener('unhandledrejection', (event) => { pageState.error = String(event.reason?.stack ?? event.reason); });

// The document's language and direction before anything is drawn.
applyToDocument();

const library = await Library.open();
await library.load();
installAgent(library, { unlisted: benchMethods(library) });
try {
  render(<App library={library} />, document.getElementById('root'));
} catch (error) {
  pageState.error = String(error?.stack ?? error);
  throw error;
}
