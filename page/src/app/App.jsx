// The editor window: title band, conversation list, the conversation's
// editor, the phone preview, and the dialogs over them. All conversation
// state lives in the Library; this component re-renders when it changes.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { duplicate, matches, newConversation, rename } from '../model/ops.js';
import { hasShell, saveImage, saveVideo } from '../native.js';
import { exportPng, exportVideo } from '../render/index.js';
import { decodeMusic } from '../render/sound.js';
import { videoMusic } from './videoMusic.js';
import { leadingGraphemes } from '../render/layout.js';
import { pageState } from '../agent.js';
import { syncConversation } from '../import/importer.js';
import { Sidebar } from './Sidebar.jsx';
import { Editor } from './Editor.jsx';
import { Preview } from './Preview.jsx';
import { ImportDialog } from './ImportDialog.jsx';
import { ExportOverlay } from './ExportOverlay.jsx';
import { download, errorText } from './util.js';
import { useReplyModels } from './models.js';
import { t } from '../i18n/index.js';
import { LAST_OPEN, restoreLastOpen } from './restore.js';
import { previewClock } from './previewClock.js';
import { commandNamed, keepsOwnUndo, keyCommand, menuCommand } from './commands.js';
import { listen } from './listen.js';

// Resolves once the preview has drawn the conversation `id`.
function whenDrawn(id) {
  if (previewClock.drawn?.id === id) return Promise.resolve();
  return new Promise((resolve) => {
    const listener = (drawn) => {
      if (drawn?.id !== id) return;
      previewClock.listeners.delete(listener);
      resolve();
    };
    previewClock.listeners.add(listener);
  });
}

function useLibrary(library) {
  const [, setTick] = useState(0);
  useEffect(() => library.subscribe((what, id) => {
    if (what === 'conversation' && id !== library.currentId) return;
    setTick((t) => t + 1);
  }), [library]);
}

// A toast's button: Undo, or the label of an offered action ({ label, run }).
function toastLabel(undo) { return typeof undo === 'function' ? t('Undo') : undo.label; }

export function App({ library }) {
  useLibrary(library);
  const [query, setQuery] = useState('');
  const [importing, setImporting] = useState(null);  // {focus: boolean} while the dialog is open
  const [exporting, setExporting] = useState(null);  // {kind, progress, controller}
  const [toast, setToast] = useState(null);          // {text, undo?}
  const [renaming, setRenaming] = useState(null);
  const [tab, setTab] = useState('messages');
  const [loadedAll, setLoadedAll] = useState(false);
  const searchRef = useRef(null);
  const toastTimer = useRef(null);
  const models = useReplyModels();

  const current = library.currentId ? library.peek(library.currentId) : null;

  const say = useCallback((text, undo) => {
    pageState.notice = text;
    clearTimeout(toastTimer.current);
    setToast({ text, undo });
    toastTimer.current = setTimeout(() => setToast(null), undo ? 8000 : 4000);
  }, []);

  // The window's name follows the open conversation.
  useEffect(() => {
    // The window list needs no more than a line of a very long title.
    const title = current ? leadingGraphemes(current.title, 201) : [];
    const shown = title.length > 200 ? `${title.slice(0, 200).join('')}\u2026` : title.join('');
    document.title = current ? `Quorvel \u2014 ${shown}` : 'Quorvel';
  }, [current?.title, current?.id]);

  const open = useCallback(async (id) => {
    try {
      await library.get(id);
      library.open(id);
    } catch (error) {
      say(errorText(error));
    }
  }, [library, say]);

  // Remember what is open, however it was opened (agents open too)...
  useEffect(() => {
    try {
      if (library.currentId) localStorage.setItem(LAST_OPEN, library.currentId);
    } catch { /* storage refused */ }
  }, [library.currentId]);

  // ...and open it again next time, unless it cannot be drawn.
  useEffect(() => {
    let storage = null;
    try { storage = localStorage; } catch { /* private mode */ }
    if (!storage) return;
    restoreLastOpen({ library, storage, open, whenDrawn, say });
  }, []);

  // Searching message texts needs every conversation loaded once.
  useEffect(() => {
    if (!query.trim() || loadedAll) return;
    Promise.all(library.list().map((row) => library.get(row.id).catch(() => null))).then(() => setLoadedAll(true));
  }, [query, loadedAll]);

  const needle = query.trim().toLocaleLowerCase();
  const rows = library.list().filter((row) => {
    if (!needle) return true;
    const c = library.peek(row.id);
    return c ? matches(c, query) : row.title.toLocaleLowerCase().includes(needle);
  });

  const create = useCallback(async () => {
    const c = newConversation({ title: t('New Conversation') });
    c.participants[0].name = t('Me');
    // A new conversation's phone starts in the desktop's appearance.
    if (globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches) c.look = { ...c.look, theme: 'dark' };
    await library.add(c);
    await open(c.id);
    setTab('messages');
    requestAnimationFrame(() => document.getElementById('composer-text')?.focus());
  }, [library, open]);

  const remove = useCallback(async (id) => {
    const index = rows.findIndex((r) => r.id === id);
    const removed = await library.remove(id);
    const next = rows[index + 1] ?? rows[index - 1];
    if (next && next.id !== id && library.currentId === null) open(next.id);
    say(t('Deleted “{title}”.', { title: removed.title }), async () => {
      await library.add(removed);
      await open(removed.id);
      say(t('“{title}” is back.', { title: removed.title }));
    });
  }, [library, rows, open, say]);

  const copy = useCallback(async (id) => {
    const c = duplicate(await library.get(id));
    await library.add(c);
    await open(c.id);
  }, [library, open]);

  const doRename = useCallback((id, title) => {
    setRenaming(null);
    const text = title.trim();
    if (!text) return;
    library.apply(id, (c) => (c.title === text ? c : rename(c, text)));
  }, [library]);

  const step = useCallback((delta) => {
    if (!rows.length) return;
    const i = rows.findIndex((r) => r.id === library.currentId);
    const next = rows[(i + delta + rows.length) % rows.length] ?? rows[0];
    open(next.id);
  }, [rows, open]);

  const runExport = useCallback(async (kind) => {
    const c = current;
    if (!c) { say(t('Open a conversation first.')); return; }
    if (exporting) return;
    if (kind === 'video' && c.messages.length === 0) { say(t('Add a message first.')); return; }
    const controller = new AbortController();
    setExporting({ kind, progress: null, controller });
    try {
      let result;
      if (kind === 'image') {
        const { png } = await exportPng(c, { scale: 3, signal: controller.signal });
        if (controller.signal.aborted) throw new DOMException('Canceled', 'AbortError');
        setExporting((e) => e && { ...e, progress: 1, saving: true });
        result = hasShell() ? await saveImage(png, `${c.title}.png`) : download(png, `${c.title}.png`, 'image/png');
      } else {
        const picked = videoMusic(c.id);
        const music = picked && c.video?.sound !== false ? await decodeMusic(picked.bytes) : null;
        const { mp4 } = await exportVideo(c, {
          signal: controller.signal, music,
          onProgress: (fraction) => setExporting((e) => e && { ...e, progress: fraction }),
        });
        if (controller.signal.aborted) throw new DOMException('Canceled', 'AbortError');
        setExporting((e) => e && { ...e, progress: 1, saving: true });
        result = hasShell() ? await saveVideo(mp4, `${c.title}.mp4`) : download(mp4, `${c.title}.mp4`, 'video/mp4');
      }
      const saved = kind === 'image' ? t('Image saved.') : t('Video saved.');
      say(result === 'downloaded' ? saved : result === 'canceled' ? t('Save canceled.') : String(result));
    } catch (error) {
      const text = errorText(error);
      say(error?.name === 'AbortError' || controller.signal.aborted ? t('Export canceled.')
        : text === t('Unknown message') ? t('This Quorvel can’t save files yet.') : text);
    } finally {
      setExporting(null);
    }
  }, [current, exporting, say]);

  const sync = useCallback(async () => {
    if (!current) return;
    try {
      const { added, unchanged } = await syncConversation(library, current.id);
      say(unchanged || added === 0 ? t('Up to date.') : t('{count} new messages.', { count: added }));
    } catch (error) {
      say(errorText(error));
    }
  }, [current, library, say]);

  const find = useCallback(() => {
    searchRef.current?.focus();
    searchRef.current?.select();
  }, []);

  // What the commands run (commands.js), renewed with every render for the
  // listeners below, which stay for the window's life.
  const actions = useRef(null);
  actions.current = {
    create,
    startImport: () => setImporting({ focus: true }),
    runExport,
    find,
    step,
    undo: () => {
      // Every edit is in the conversation's history, text fields' too; a
      // toast's own undo goes first.
      if (typeof toast?.undo === 'function') { const undo = toast.undo; setToast(null); undo(); return; }
      if (library.currentId && !library.undo(library.currentId)) say(t('Nothing to undo.'));
    },
    redo: () => {
      if (library.currentId && !library.redo(library.currentId)) say(t('Nothing to redo.'));
    },
  };

  // The shell's menu sends commands by name; every one is counted.
  useEffect(() => listen(window, {
    'quorvel:command': (event) => {
      const word = String(event.detail);
      pageState.lastCommand = word;
      pageState.commands += 1;
      menuCommand(word)?.run(actions.current);
    },
    'quorvel:active': () => { pageState.active += 1; },
  }), []);

  // The commands' keys: inside the app the menu takes most of them.
  useEffect(() => listen(window, {
    keydown: (event) => {
      const command = keyCommand(event, { inApp: hasShell() });
      if (!command || (command.fieldUndo && keepsOwnUndo(event.target))) return;
      event.preventDefault();
      command.run(actions.current);
    },
  }), []);

  useEffect(() => {
    const flush = () => { library.flush(); };
    const unlistenWindow = listen(window, { pagehide: flush });
    const unlistenDocument = listen(document, { visibilitychange: flush });
    return () => { unlistenWindow(); unlistenDocument(); };
  }, [library]);

  const shell = hasShell();
  const state = { shell, current, exporting };
  // A toolbar button's click and whether it can be pressed, from its command.
  const button = (name) => ({
    onClick: () => commandNamed(name).run(actions.current), disabled: !commandNamed(name).enabled(state),
  });
  return (
    <div class="app">
      <header class="band" aria-label={t('Toolbar')}>
        <div class="band-title">
          <span class="app-name">Quorvel</span>
          {current && <span class="band-conversation">{current.title}</span>}
        </div>
        <div class="band-actions">
          <button type="button" class="tool" {...button('new')} title={t('New Conversation (Ctrl+N)')}>
            <span aria-hidden="true" class="glyph">+</span> {t('New')}
          </button>
          <button type="button" class="tool" {...button('import')}
            title={shell ? t('Import from Messages (Ctrl+Shift+I)') : t('Import needs the Quorvel app.')}>{t('Import')}</button>
          <span class="band-gap" />
          <button type="button" class="tool" {...button('save')}
            title={t('Save Image (Ctrl+S)')}>{t('Save Image')}</button>
          <button type="button" class="tool" {...button('video')}
            title={t('Save Video (Ctrl+Shift+S)')}>{t('Save Video')}</button>
        </div>
      </header>
      <div class="panes">
        <Sidebar
          rows={rows} currentId={library.currentId} query={query} setQuery={setQuery} searchRef={searchRef}
          onOpen={open} onNew={create} onDelete={remove} onDuplicate={copy}
          renaming={renaming} setRenaming={setRenaming} onRename={doRename} persistent={library.persistent}
        />
        <main class="editor-pane">
          {current
            ? <Editor key={current.id} library={library} conversation={current} tab={tab} setTab={setTab}
                models={models} say={say} onSync={sync} />
            : <Empty onNew={create} onImport={() => setImporting({ focus: true })} shell={shell}
                canImport={commandNamed('import').enabled(state)} count={rows.length} />}
        </main>
        <Preview conversation={current} />
      </div>
      {importing && (
        <ImportDialog library={library} focus={importing.focus} onClose={() => setImporting(null)}
          onImported={(id) => { setImporting(null); open(id); }} say={say} />
      )}
      {exporting && <ExportOverlay state={exporting} onCancel={() => exporting.controller.abort()} />}
      {toast && (
        <div class="toast" role="status">
          <span>{toast.text}</span>
          {toast.undo && (
            <button type="button" onClick={() => { const u = toast.undo; setToast(null); (u.run ?? u)(); }}>{toastLabel(toast.undo)}</button>
          )}
        </div>
      )}
    </div>
  );
}

function Empty({ onNew, onImport, shell, canImport, count }) {
  return (
    <div class="empty">
      <div class="empty-card">
        <h2>{count ? t('Choose a conversation') : t('Make your first conversation')}</h2>
        <p>{t('Write one from nothing, or bring one in from Messages and make it yours.')}</p>
        <div class="empty-actions">
          <button type="button" class="primary" onClick={onNew}>{t('New Conversation')}</button>
          <button type="button" onClick={onImport} disabled={!canImport}>{t('Import from Messages…')}</button>
        </div>
        {!shell && <p class="hint">{t('Import, saving and reply models need the Quorvel app.')}</p>}
      </div>
    </div>
  );
}
