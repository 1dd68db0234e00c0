// Import from Messages: access, the chat list with contact names and last
// messages, and a chosen chat's newest page kept as a new conversation.
// The keyboard starts in the search field (or, without access, on the button
// that opens the Messages folder); Enter there takes the first chat shown.
// Chats imported before are marked, and choosing one again asks first.

import { useEffect, useRef, useState } from 'preact/hooks';
import { imessage } from '../native.js';
import { importChat, importedFrom } from '../import/importer.js';
import { errorText, shortWhen } from './util.js';
import { t } from '../i18n/index.js';
import { Icon } from './Icon.jsx';

export function ImportDialog({ library, focus, onClose, onImported }) {
  const [state, setState] = useState({ phase: 'looking' });
  const [query, setQuery] = useState('');
  const [busy, setBusy] = useState(null);
  const [again, setAgain] = useState(null); // { chat, id } of a chat imported before
  const box = useRef(null);
  const returnTo = useRef(document.activeElement);

  const load = async () => {
    setState({ phase: 'looking' });
    try {
      const access = await imessage.access();
      if (access !== 'granted') { setState({ phase: 'denied' }); return; }
      setState({ phase: 'chats', chats: await imessage.chats() });
    } catch (error) {
      setState({ phase: 'failed', error: errorText(error) });
    }
  };
  useEffect(() => { load(); }, []);

  useEffect(() => () => {
    if (returnTo.current instanceof HTMLElement && returnTo.current.isConnected) returnTo.current.focus();
  }, []);

  // Once the list or the access button is there, the keyboard goes to it.
  useEffect(() => {
    if (!focus || !box.current) return;
    const target = box.current.querySelector(state.phase === 'chats' ? '.dialog-search' : state.phase === 'denied' ? '.primary' : '.close');
    target?.focus();
  }, [state.phase]);
  useEffect(() => { if (again) box.current?.querySelector('.again .primary')?.focus(); }, [again]);

  const choose = async (chat, { anew = false } = {}) => {
    if (busy) return;
    const before = importedFrom(library, chat.id);
    if (before && !anew) { setAgain({ chat, id: before }); return; }
    setAgain(null);
    setBusy(chat.id);
    try {
      const { conversation } = await importChat(library, chat.id);
      onImported(conversation.id);
    } catch (error) {
      setState((s) => ({ ...s, error: errorText(error) }));
      setBusy(null);
    }
  };

  const onKey = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      if (again) setAgain(null);
      else onClose();
      return;
    }
    if (event.key === 'Tab') {
      // The keyboard stays in the dialog while it is open.
      const items = [...box.current.querySelectorAll('button:not([disabled]), input')];
      const i = items.indexOf(document.activeElement);
      if (event.shiftKey && i <= 0) { event.preventDefault(); items[items.length - 1]?.focus(); }
      else if (!event.shiftKey && i === items.length - 1) { event.preventDefault(); items[0]?.focus(); }
    }
  };

  const onRowKey = (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const rows = [...box.current.querySelectorAll('.chat-row')];
    const i = rows.indexOf(event.currentTarget);
    rows[Math.max(0, Math.min(rows.length - 1, i + (event.key === 'ArrowDown' ? 1 : -1)))]?.focus();
  };

  const onSearchKey = (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      if (chats.length) choose(chats[0]);
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      box.current.querySelector('.chat-row')?.focus();
    }
  };

  const needle = query.trim().toLocaleLowerCase();
  const chats = state.phase === 'chats'
    ? state.chats.filter((c) => !needle || c.name.toLocaleLowerCase().includes(needle) ||
        c.handles.some((h) => h.toLocaleLowerCase().includes(needle)) || (c.last?.text ?? '').toLocaleLowerCase().includes(needle))
    : [];

  return (
    <div class="overlay" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class="dialog import-dialog" role="dialog" aria-modal="true" aria-labelledby="import-title" ref={box} onKeyDown={onKey}>
        <div class="dialog-head">
          <h2 id="import-title">{t('Import from Messages')}</h2>
          <button type="button" class="icon close" aria-label={t('Close')} onClick={onClose}><Icon name="close" /></button>
        </div>
        {state.phase === 'looking' && <p class="dialog-note">{t('Looking for Messages…')}</p>}
        {state.phase === 'denied' && (
          <div class="dialog-body">
            <p class="dialog-note">{t('Quorvel can’t read Messages yet. Put a copy of your Mac’s Messages folder, Attachments included, in ~/Library/Messages.')}</p>
            <div class="dialog-actions">
              <button type="button" class="primary" onClick={() => imessage.openSettings().catch(() => {})}>{t('Open Messages Folder')}</button>
              <button type="button" onClick={load}>{t('Try Again')}</button>
            </div>
          </div>
        )}
        {state.phase === 'failed' && (
          <div class="dialog-body">
            <p class="problem">{state.error}</p>
            <div class="dialog-actions"><button type="button" onClick={load}>{t('Try Again')}</button></div>
          </div>
        )}
        {state.phase === 'chats' && (
          <div class="dialog-body">
            <input type="search" class="dialog-search" data-own-undo placeholder={t('Search chats')} aria-label={t('Search chats')} value={query}
              onInput={(e) => setQuery(e.currentTarget.value)} onKeyDown={onSearchKey} />
            {state.error && <p class="problem" role="alert">{state.error}</p>}
            {again && (
              <div class="again" role="alertdialog" aria-labelledby="again-text">
                <p id="again-text">{t('You imported “{name}” before. Open that conversation, or import the chat again as a new one?',
                  { name: again.chat.name || again.chat.handles.join(', ') })}</p>
                <div class="dialog-actions">
                  <button type="button" class="primary" onClick={() => { const { id } = again; setAgain(null); onImported(id); }}>{t('Open It')}</button>
                  <button type="button" onClick={() => choose(again.chat, { anew: true })}>{t('Import Again')}</button>
                  <button type="button" onClick={() => setAgain(null)}>{t('Cancel')}</button>
                </div>
              </div>
            )}
            {state.chats.length === 0 && <p class="dialog-note">{t('No conversations in Messages.')}</p>}
            <ul class="chat-list">
              {chats.map((chat) => (
                <li key={chat.id}>
                  <button type="button" class="chat-row" onClick={() => choose(chat)} onKeyDown={onRowKey} disabled={busy !== null && busy !== chat.id}>
                    <span class="chat-name">{chat.name || chat.handles.join(', ') || t('Untitled')}</span>
                    <span class="chat-when">{busy === chat.id ? t('Importing…') : shortWhen(chat.last?.at)}</span>
                    <span class="chat-last">
                      {chat.last ? (chat.last.fromMe ? t('You: {text}', { text: chat.last.text || t('Attachment') }) : chat.last.text || t('Attachment')) : t('No messages')}
                    </span>
                    <span class="chat-count">{chat.service} · {t('{count} messages', { count: chat.count })}
                      {importedFrom(library, chat.id) && <span class="imported-mark"> · {t('Imported')}</span>}</span>
                  </button>
                </li>
              ))}
            </ul>
            <p class="dialog-note small">{t('The newest {count} messages of a chat become a conversation you can edit. “Sync from Messages” brings in later ones.', { count: 2000 })}</p>
          </div>
        )}
      </div>
    </div>
  );
}
