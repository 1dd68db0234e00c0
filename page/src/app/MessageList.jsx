// The conversation's messages, edited in place. Only the rows in view are in
// the document (a 2,000-message conversation would otherwise be tens of
// thousands of elements): every row is ROW pixels tall except the selected
// one, which opens to show all of its details and is measured.
//
// Keyboard: on a row's handle, Up/Down go to the neighbouring message,
// Alt+Up/Down move the message, Enter edits its text, Delete removes it.
// In a message's text, Alt+Up/Down move it and Escape goes back to the handle.

import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { keepTimesInOrder, moveMessage, removeMessage, timesOutOfOrder, updateMessage } from '../model/ops.js';
import { MessageDetails, TAPBACK_GLYPHS } from './MessageDetails.jsx';
import { clockTime, initials, longWhen } from './util.js';
import { t } from '../i18n/index.js';
import { Icon } from './Icon.jsx';
import { DRAWN_TEXT, drawnText } from '../render/layout.js';

const ROW = 72;
const STATUS_TEXT = { sent: () => t('Sent'), delivered: () => t('Delivered'), read: () => t('Read') };
const OVERSCAN = 6;

export function MessageList({ conversation, edit, selected, setSelected, follow, say }) {
  const scroller = useRef(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [expanded, setExpanded] = useState(ROW * 4);
  const [drag, setDrag] = useState(null);  // { id, at: insertion index }
  const focusNext = useRef(null);          // { id, part: 'handle' | 'text' }
  const messages = conversation.messages;
  const sel = selected ? messages.findIndex((m) => m.id === selected) : -1;
  const extra = sel >= 0 ? Math.max(0, expanded - ROW) : 0;
  const top = (i) => i * ROW + (sel >= 0 && i > sel ? extra : 0);
  const total = messages.length * ROW + extra;

  const indexAt = (y) => {
    if (sel < 0 || y < top(sel)) return Math.floor(y / ROW);
    if (y < top(sel) + ROW + extra) return sel;
    return sel + 1 + Math.floor((y - top(sel) - ROW - extra) / ROW);
  };

  useEffect(() => {
    const node = scroller.current;
    const observer = new ResizeObserver(() => setHeight(node.clientHeight));
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  // Newest at the bottom, as in a chat: opening and adding show the end.
  useLayoutEffect(() => {
    const node = scroller.current;
    node.scrollTop = node.scrollHeight;
    setScrollTop(node.scrollTop);
  }, [follow, conversation.id]);

  const reveal = (index) => {
    const node = scroller.current;
    const y = top(index);
    if (y < node.scrollTop) node.scrollTop = y;
    else if (y + ROW > node.scrollTop + node.clientHeight) node.scrollTop = y + ROW - node.clientHeight;
    setScrollTop(node.scrollTop);
  };

  const focusMessage = (index, part = 'handle') => {
    const m = messages[index];
    if (!m) return;
    focusNext.current = { id: m.id, part };
    reveal(index);
    // Rendered already: focus now; otherwise the row does it when it mounts.
    const node = scroller.current.querySelector(`[data-id="${m.id}"] .${part === 'text' ? 'msg-text' : 'handle'}`);
    if (node) { node.focus(); focusNext.current = null; }
  };

  const move = (id, delta) => {
    const index = messages.findIndex((m) => m.id === id);
    const to = index + delta;
    if (to < 0 || to >= messages.length) return;
    edit((c) => moveMessage(c, id, to));
    offerTimes(id, to);
    requestAnimationFrame(() => reveal(to));
  };

  // A moved message keeps its time, which may now run backwards: offer to
  // give it one that fits where it went.
  const offerTimes = (id, to) => {
    if (!timesOutOfOrder(moveMessage(conversation, id, to), id)) return;
    say?.(t('The moved message’s time is now out of order.'), {
      label: t('Keep Times in Order'), run: () => edit((c) => keepTimesInOrder(c, id)),
    });
  };

  // Rows get one unchanging actions object, so a row whose message did not
  // change skips rendering; it calls the newest of these functions.
  const live = useRef(null);
  const actions = useMemo(() => new Proxy({}, { get: (_, name) => (...a) => live.current[name](...a) }), []);
  live.current = {
    edit: (change) => edit(change),
    select: (id) => setSelected(id === selected ? null : id),
    text: (id, text) => edit((c) => updateMessage(c, id, { text }), `text:${id}`),
    change: (id, changes, key) => edit((c) => updateMessage(c, id, changes), key),
    remove: (id) => {
      const index = messages.findIndex((m) => m.id === id);
      edit((c) => removeMessage(c, id));
      if (selected === id) setSelected(null);
      requestAnimationFrame(() => focusMessage(Math.min(index, messages.length - 2)));
    },
    move,
    keyOnHandle: (event, index, id) => {
      if (event.altKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
        event.preventDefault();
        move(id, event.key === 'ArrowUp' ? -1 : 1);
        focusNext.current = { id, part: 'handle' };
      } else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
        event.preventDefault();
        focusMessage(index + (event.key === 'ArrowUp' ? -1 : 1));
      } else if (event.key === 'Home' || event.key === 'End') {
        event.preventDefault();
        focusMessage(event.key === 'Home' ? 0 : messages.length - 1);
      } else if (event.key === 'Enter' || event.key === 'F2') {
        event.preventDefault();
        focusMessage(index, 'text');
      } else if (event.key === 'Delete') {
        event.preventDefault();
        live.current.remove(id);
      } else if (event.key === 'Escape' && selected === id) {
        setSelected(null);
      }
    },
    keyOnText: (event, index, id) => {
      if (event.altKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
        event.preventDefault();
        move(id, event.key === 'ArrowUp' ? -1 : 1);
        focusNext.current = { id, part: 'text' };
      } else if (event.key === 'Escape') {
        event.preventDefault();
        focusMessage(index, 'handle');
      }
    },
    dragStart: (event, id) => {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', id);
      setDrag({ id, at: null });
    },
    dragEnd: () => setDrag(null),
    focusDone: () => { focusNext.current = null; },
  };

  const onDragOver = (event) => {
    if (!drag) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    const node = scroller.current;
    const rect = node.getBoundingClientRect();
    const y = event.clientY - rect.top + node.scrollTop;
    const i = Math.min(messages.length - 1, Math.max(0, indexAt(y)));
    const middle = top(i) + (i === sel ? ROW + extra : ROW) / 2;
    const at = y < middle ? i : i + 1;
    if (at !== drag.at) setDrag({ ...drag, at });
    // Near an edge, the list scrolls along.
    if (event.clientY - rect.top < 40) node.scrollTop -= 16;
    else if (rect.bottom - event.clientY < 40) node.scrollTop += 16;
  };

  const onDrop = (event) => {
    if (!drag || drag.at === null) return;
    event.preventDefault();
    const from = messages.findIndex((m) => m.id === drag.id);
    const to = drag.at > from ? drag.at - 1 : drag.at;
    if (from >= 0 && to !== from) {
      edit((c) => moveMessage(c, drag.id, to));
      offerTimes(drag.id, to);
    }
    setDrag(null);
  };

  const first = Math.max(0, indexAt(scrollTop) - OVERSCAN);
  const last = Math.min(messages.length - 1, indexAt(scrollTop + height) + OVERSCAN);
  const shown = [];
  for (let i = first; i <= last; i++) shown.push(i);
  // The selected and the dragged message stay in the document while out of view,
  // so their focus and their drag go on.
  const dragIndex = drag ? messages.findIndex((m) => m.id === drag.id) : -1;
  for (const i of [sel, dragIndex]) if (i >= 0 && (i < first || i > last) && !shown.includes(i)) shown.push(i);

  return (
    <div class="messages" ref={scroller} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onDragOver={onDragOver} onDrop={onDrop}>
      {messages.length === 0 && (
        <div class="messages-empty">
          <p>{t('No messages yet. Write the first one below.')}</p>
        </div>
      )}
      <div class="messages-track" style={{ height: `${total}px` }}>
        {shown.map((i) => {
          const m = messages[i];
          return (
            <Row key={m.id} message={m} index={i} count={messages.length} top={top(i)}
              participants={conversation.participants} selected={i === sel}
              conversation={i === sel ? conversation : null} actions={actions} dragging={drag?.id === m.id}
              focusNext={focusNext} onMeasure={i === sel ? setExpanded : null} />
          );
        })}
        {drag && drag.at !== null && <div class="drop-line" style={{ top: `${Math.max(0, top(drag.at) - 2)}px` }} />}
      </div>
    </div>
  );
}

const Row = memo(function Row({
  message, index, count, top, participants, selected, conversation, actions, dragging, focusNext, onMeasure,
}) {
  const ref = useRef(null);
  const author = participants.find((p) => p.id === message.from);
  const own = author?.me === true;

  useLayoutEffect(() => {
    const wanted = focusNext.current;
    if (wanted?.id !== message.id) return;
    ref.current?.querySelector(wanted.part === 'text' ? '.msg-text' : '.handle')?.focus();
    actions.focusDone();
  });

  useEffect(() => {
    if (!onMeasure) return undefined;
    const node = ref.current;
    const observer = new ResizeObserver(() => onMeasure(node.offsetHeight));
    observer.observe(node);
    return () => observer.disconnect();
  }, [onMeasure]);

  const cycleAuthor = () => {
    const i = participants.findIndex((p) => p.id === message.from);
    const next = participants[(i + 1) % participants.length];
    actions.change(message.id, { from: next.id });
  };

  // A text control holding a megabyte takes the page a second per render:
  // past what the phone draws, the field shows that part and keeps the rest.
  const long = message.text.length > DRAWN_TEXT;
  const shown = long ? drawnText(message.text).slice(0, -1) : message.text;
  const rest = long ? message.text.slice(shown.length) : '';

  const badges = [];
  if (long) {
    badges.push(<span key="long" class="badge warn" title="The rest is kept, but not shown or drawn">
      {`First ${shown.length.toLocaleString('en-US')} of ${message.text.length.toLocaleString('en-US')} characters`}</span>);
  }
  if (message.at !== undefined) badges.push(<span key="t" title={longWhen(message.at)}>{clockTime(message.at)}</span>);
  if (message.status) badges.push(<span key="s" class="badge">{message.status === 'read' && message.readAt ? t('Read {time}', { time: clockTime(message.readAt) }) : STATUS_TEXT[message.status]?.() ?? message.status}</span>);
  if (message.reactions?.length) badges.push(<span key="r" class="badge tapbacks">{message.reactions.map((r) => (r.kind === 'emoji' ? r.emoji : TAPBACK_GLYPHS[r.kind])).join(' ')}</span>);
  if (message.replyTo) badges.push(<span key="re" class="badge">{t('Reply')}</span>);
  if (message.cut) badges.push(<span key="c" class="badge warn" title={t('Shortened on import; its details say more')}>{t('Shortened')}</span>);
  if (message.edited) badges.push(<span key="e" class="badge">{t('Edited')}</span>);
  if (message.unsent) badges.push(<span key="u" class="badge warn">{t('Unsent')}</span>);
  if (message.link) badges.push(<span key="l" class="badge">{t('Link')}</span>);
  if (message.images?.length) badges.push(<span key="i" class="badge">{t('{count} photos', { count: message.images.length })}</span>);

  return (
    <div ref={ref} data-id={message.id} class={`msg ${own ? 'own' : 'other'}${selected ? ' selected' : ''}${dragging ? ' dragging' : ''}`}
      style={{ top: `${top}px` }}>
      <div class="msg-line">
        <button type="button" class="handle" draggable
          aria-label={author ? t('Message {index} of {count} from {name}. Drag, or Alt+Up and Alt+Down, to move it.', { index: index + 1, count, name: author.name }) : t('Message {index} of {count}. Drag, or Alt+Up and Alt+Down, to move it.', { index: index + 1, count })}
          onDragStart={(e) => actions.dragStart(e, message.id)} onDragEnd={actions.dragEnd}
          onKeyDown={(e) => actions.keyOnHandle(e, index, message.id)} onClick={() => actions.select(message.id)}>
          <Icon name="grip" />
        </button>
        <button type="button" class="who" style={{ background: author?.avatar ? undefined : author?.color }}
          title={t('{name}: click to give the message to the next person', { name: author?.name ?? t('Nobody') })} onClick={cycleAuthor}
          aria-label={t('From {name}; change', { name: author?.name ?? t('Nobody') })}>
          {author?.avatar ? <img src={author.avatar} alt="" /> : initials(author?.name)}
        </button>
        <div class="msg-body">
          <textarea class="msg-text" dir="auto" rows={2} value={shown} aria-label={t('Text of message {index}', { index: index + 1 })}
            placeholder={message.unsent ? t('Unsent') : message.images?.length ? t('Photo only') : t('Empty message')}
            onInput={(e) => actions.text(message.id, e.currentTarget.value + rest)}
            onKeyDown={(e) => actions.keyOnText(e, index, message.id)} />
          <div class="msg-badges">
            <span class="msg-author">{author?.name}</span>
            {badges}
          </div>
        </div>
        <button type="button" class="more" aria-expanded={selected ? 'true' : 'false'}
          aria-label={selected ? t('Hide details') : t('Show details')} title={t('Details')} onClick={() => actions.select(message.id)}>
          <Icon name={selected ? 'less' : 'more'} />
        </button>
      </div>
      {selected && conversation && <MessageDetails conversation={conversation} message={message} index={index} actions={actions} />}
    </div>
  );
});
