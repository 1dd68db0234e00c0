// One conversation's editor: the tabs for its messages, people, look and the
// reply models, and the composer under the messages.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { pageState } from '../agent.js';
import { insertMessage, makeMessage, me, participant, them } from '../model/ops.js';
import { generationRequest } from '../model/turns.js';
import { ai } from '../native.js';
import { MessageList } from './MessageList.jsx';
import { LookPanel, ModelsPanel, PeoplePanel } from './Panels.jsx';
import { AVAILABILITY_TEXT } from './models.js';
import { errorText } from './util.js';
import { t } from '../i18n/index.js';

const TABS = [['messages', () => t('Messages')], ['people', () => t('People')], ['look', () => t('Look')], ['models', () => t('Reply Models')]];

export function Editor({ library, conversation, tab, setTab, models, say, onSync }) {
  useEffect(() => {
    pageState.tab = tab;
    return () => { delete pageState.tab; };
  }, [tab]);
  const [selected, setSelected] = useState(null);
  const [follow, setFollow] = useState(0);  // bumped to scroll the list to its end
  const edit = useCallback((change, coalesce) => {
    try {
      return library.applyNow(conversation.id, change, coalesce ? { coalesce } : undefined);
    } catch (error) {
      say(errorText(error));
      return null;
    }
  }, [library, conversation.id, say]);

  const onTabKey = (event) => {
    const i = TABS.findIndex(([id]) => id === tab);
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      const next = TABS[(i + (event.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length][0];
      setTab(next);
      document.getElementById(`tab-${next}`)?.focus();
    }
  };

  const imported = conversation.source?.kind === 'messages';
  return (
    <div class="editor">
      <div class="editor-head">
        <div class="tabs" role="tablist" aria-label={t('Edit')}>
          {TABS.map(([id, label]) => (
            <button type="button" role="tab" id={`tab-${id}`} key={id} aria-selected={tab === id ? 'true' : 'false'}
              tabIndex={tab === id ? 0 : -1} class={tab === id ? 'tab on' : 'tab'} onClick={() => setTab(id)} onKeyDown={onTabKey}>
              {label()}
            </button>
          ))}
        </div>
        {imported && (
          <button type="button" class="small" onClick={onSync} title={t('Bring in newer messages from Messages')}>
            {t('Sync from Messages')}
          </button>
        )}
      </div>
      {tab === 'messages' && (
        <>
          <MessageList conversation={conversation} edit={edit} selected={selected} setSelected={setSelected}
            follow={follow} say={say} />
          <Composer conversation={conversation} edit={edit} models={models} say={say} setTab={setTab}
            onAdded={(id) => { setSelected(null); setFollow((f) => f + 1); return id; }} library={library} />
        </>
      )}
      {tab === 'people' && <PeoplePanel conversation={conversation} edit={edit} say={say} />}
      {tab === 'look' && <LookPanel conversation={conversation} edit={edit} />}
      {tab === 'models' && <ModelsPanel models={models} />}
    </div>
  );
}

function nextTime(conversation) {
  const last = conversation.messages[conversation.messages.length - 1];
  return typeof last?.at === 'number' ? last.at + 60000 : Date.now();
}

function Composer({ conversation, edit, models, say, onAdded, library, setTab }) {
  const [from, setFrom] = useState(() => me(conversation).id);
  const [text, setText] = useState('');
  const [writing, setWriting] = useState(null);
  const textRef = useRef(null);
  const who = participant(conversation, from) ?? me(conversation);

  const add = () => {
    if (!text.trim()) return;
    const next = edit((c) => insertMessage(c, makeMessage(c, { from: who.id, text, at: nextTime(c) })));
    if (next) { setText(''); onAdded(); }
    // Ready for the other side's answer.
    const other = who.me ? them(conversation) : me(conversation);
    if (other) setFrom(other.id);
    textRef.current?.focus();
  };

  const write = async (side) => {
    setWriting(side);
    const id = conversation.id;
    try {
      const { instructions, turns, speaker } = generationRequest(library.peek(id), side);
      const reply = await ai.generate(instructions, turns);
      if (typeof reply !== 'string' || !reply.trim()) throw new Error(t('The reply model wrote nothing.'));
      library.applyNow(id, (c) => insertMessage(c, makeMessage(c, { from: speaker.id, text: reply.trim(), at: nextTime(c) })));
      onAdded();
    } catch (error) {
      const text = errorText(error);
      say(text === t('Unknown message') ? t('This Quorvel has no reply models yet.') : text);
    } finally {
      setWriting(null);
    }
  };

  const ready = models.word === 'available';
  const word = models.word === null ? t('Checking…') : AVAILABILITY_TEXT[models.word]?.();
  // Why the buttons are off, and the tab where replies are turned on.
  const why = !ready && models.word !== null
    ? (models.system?.reason ? errorText(models.system.reason) : models.error ?? t('No reply model is ready.'))
    : null;
  useEffect(() => {
    if (why) pageState.repliesOff = why;
    return () => { delete pageState.repliesOff; };
  }, [why]);
  return (
    <div class="composer">
      <div class="composer-row">
        <label class="visually-hidden" for="composer-from">{t('From')}</label>
        <select id="composer-from" class="from" value={who.id} onChange={(e) => setFrom(e.currentTarget.value)}>
          {conversation.participants.map((p) => <option key={p.id} value={p.id}>{p.me && p.name !== t('Me') ? t('{name} (me)', { name: p.name }) : p.name}</option>)}
        </select>
        <textarea
          id="composer-text" dir="auto" data-own-undo="while-text" ref={textRef} rows={1} value={text} placeholder={t('Message as {name}', { name: who.name })}
          aria-label={t('New message')} onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); add(); }
            if (e.key === 'Tab' && e.altKey) { e.preventDefault(); }
          }}
        />
        <button type="button" class="primary" onClick={add} disabled={!text.trim()}>{t('Add')}</button>
      </div>
      <div class="composer-ai">
        <span class={`availability ${models.word ?? ''}`} title={t('Reply model availability')}>
          <span class="dot" aria-hidden="true" /> {t('Reply model: {word}', { word })}
        </span>
        <button type="button" class="small" disabled={!ready || writing !== null} onClick={() => write('them')}
          aria-describedby={why ? 'replies-off' : undefined}
          title={why ?? t('Have the reply model write the next message of the other side')}>
          {writing === 'them' ? t('Writing…') : them(conversation) ? t('Write for {name}', { name: them(conversation).name }) : t('Write for them')}
        </button>
        <button type="button" class="small" disabled={!ready || writing !== null} onClick={() => write('me')}
          aria-describedby={why ? 'replies-off' : undefined}
          title={why ?? t('Have the reply model write your next message')}>
          {writing === 'me' ? t('Writing…') : t('Write for me')}
        </button>
      </div>
      {why && (
        <p class="replies-off" id="replies-off" role="status">
          {why}{' '}
          {setTab && <button type="button" class="link" onClick={() => setTab('models')}>{t('Turn replies on…')}</button>}
        </p>
      )}
    </div>
  );
}
