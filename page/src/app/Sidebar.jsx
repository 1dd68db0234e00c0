// The conversation list: search, and each conversation with its menu of
// rename, duplicate and delete. Arrow keys move between rows, Enter opens,
// F2 renames, Delete deletes (with Undo in the message that follows).

import { useEffect, useRef } from 'preact/hooks';
import { shortWhen } from './util.js';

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
    <nav class="sidebar" aria-label="Conversations">
      <div class="search">
        <input
          ref={searchRef} type="search" id="find" data-own-undo placeholder="Search" value={query} aria-label="Search conversations"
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
                  <span class="conv-title">{row.title || 'Untitled'}</span>
                  <span class="conv-meta">
                    <span>{row.count} message{row.count === 1 ? '' : 's'}</span>
                    <span>{shortWhen(row.updatedAt)}</span>
                  </span>
                </button>
              )}
            {renaming !== row.id && (
              <div class="conv-tools">
                <button type="button" class="icon" title="Rename (F2)" aria-label={`Rename ${row.title}`} onClick={() => setRenaming(row.id)}>✎</button>
                <button type="button" class="icon" title="Duplicate" aria-label={`Duplicate ${row.title}`} onClick={() => onDuplicate(row.id)}>
                  {/* Drawn, not a character: no bundled font has the two-squares glyph. */}
                  <svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5">
                    <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
                    <path d="M10.5 3.5v-.5a1.5 1.5 0 0 0-1.5-1.5H4A1.5 1.5 0 0 0 2.5 3v5A1.5 1.5 0 0 0 4 9.5h.5" />
                  </svg>
                </button>
                <button type="button" class="icon danger" title="Delete (Delete)" aria-label={`Delete ${row.title}`} onClick={() => onDelete(row.id)}>🗑</button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {rows.length === 0 && (
        <div class="sidebar-empty">
          {query ? <p>No conversation matches “{query}”.</p> : <p>No conversations yet.</p>}
          {!query && <button type="button" class="link" onClick={onNew}>New Conversation</button>}
        </div>
      )}
      {!persistent && <p class="sidebar-note">This browser keeps nothing: conversations last until the page closes.</p>}
    </nav>
  );
}

function RenameField({ title, onDone, onCancel }) {
  const ref = useRef(null);
  useEffect(() => { ref.current?.focus(); ref.current?.select(); }, []);
  return (
    <input
      ref={ref} class="rename" data-own-undo defaultValue={title} aria-label="Conversation name"
      onKeyDown={(e) => {
        if (e.key === 'Enter') { e.preventDefault(); onDone(e.currentTarget.value); }
        if (e.key === 'Escape') { e.preventDefault(); onCancel(); }
      }}
      onBlur={(e) => onDone(e.currentTarget.value)}
    />
  );
}
