// The conversation list: search, and each conversation with its menu of
// rename, duplicate and delete. Arrow keys move between rows, Enter opens,
// F2 renames, Delete deletes (with Undo in the message that follows).

import { useEffect, useRef } from 'preact/hooks';
import { shortWhen } from './util.js';
import { t } from '../i18n/index.js';
import { Icon } from './Icon.jsx';

export function Sidebar({
  rows, currentId, query, setQuery, searchRef, onOpen, onNew, onDelete, onDuplicate,
  renaming, setRenaming, onRename, persistent,
}) {
  const listRef = useRef(null);

  const onKey = (event, row) => {
    const items = [...listRef.current.querySelectorAll('.conv-open')];
    const i = items.indexOf(event.currentTarget);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      items[Math.max(0, Math.min(items.length - 1, i + (event.key === 'ArrowDown' ? 1 : -1)))]?.focus();
    } else if (event.key === 'F2') {
      event.preventDefault();
      setRenaming(row.id);
    } else if (event.key === 'Delete' || (event.key === 'Backspace' && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      onDelete(row.id);
    }
  };

  return (
    <nav class="sidebar" aria-label={t('Conversations')}>
      <div class="search">
        <input
          ref={searchRef} type="search" id="find" data-own-undo placeholder={t('Search')} value={query} aria-label={t('Search conversations')}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') { setQuery(''); e.currentTarget.blur(); }
            if (e.key === 'ArrowDown' || e.key === 'Enter') {
              const first = listRef.current?.querySelector('.conv-open');
              if (first) { e.preventDefault(); if (e.key === 'Enter') first.click(); else first.focus(); }
            }
          }}
        />
      </div>
      <ul class="conv-list" ref={listRef}>
        {rows.map((row) => (
          <li key={row.id} class={row.id === currentId ? 'conv current' : 'conv'}>
            {renaming === row.id
              ? <RenameField title={row.title} onDone={(title) => onRename(row.id, title)} onCancel={() => setRenaming(null)} />
              : (
                <button type="button" class="conv-open" onClick={() => onOpen(row.id)} onKeyDown={(e) => onKey(e, row)}
                  onDblClick={() => setRenaming(row.id)} aria-current={row.id === currentId ? 'true' : undefined}>
                  <span class="conv-title" dir="auto">{row.title || t('Untitled')}</span>
                  <span class="conv-meta">
                    <span>{t('{count} messages', { count: row.count })}</span>
                    <span>{shortWhen(row.updatedAt)}</span>
                  </span>
                </button>
              )}
            {renaming !== row.id && (
              <div class="conv-tools">
                <button type="button" class="icon" title={t('Rename (F2)')} aria-label={t('Rename {title}', { title: row.title })} onClick={() => setRenaming(row.id)}><Icon name="rename" /></button>
                <button type="button" class="icon" title={t('Duplicate')} aria-label={t('Duplicate {title}', { title: row.title })} onClick={() => onDuplicate(row.id)}><Icon name="duplicate" /></button>
                <button type="button" class="icon danger" title={t('Delete (Delete)')} aria-label={t('Delete {title}', { title: row.title })} onClick={() => onDelete(row.id)}><Icon name="delete" /></button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {rows.length === 0 && (
        <div class="sidebar-empty">
          {query ? <p>{t('No conversation matches “{query}”.', { query })}</p> : <p>{t('No conversations yet.')}</p>}
          {!query && <button type="button" class="link" onClick={onNew}>{t('New Conversation')}</button>}
        </div>
      )}
      {!persistent && <p class="sidebar-note">{t('This browser keeps nothing: conversations last until the page closes.')}</p>}
    </nav>
  );
}

function RenameField({ title, onDone, onCancel }) {
  const ref = useRef(null);
  useEffect(() => { ref.current?.focus(); ref.current?.select(); }, []);
  return (
    <input
      ref={ref} class="rename" data-own-undo defaultValue={title} aria-label={t('Conversation name')}
      onKeyDown={(e) => {
        if (e.key === 'Enter') { e.preventDefault(); onDone(e.currentTarget.value); }
        if (e.key === 'Escape') { e.preventDefault(); onCancel(); }
      }}
      onBlur={(e) => onDone(e.currentTarget.value)}
    />
  );
}
