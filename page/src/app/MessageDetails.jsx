// Everything about one message beyond its text: who sent it and when, the
// delivery state, tapbacks, the thread it answers, marks, the link preview
// and its pictures.

import { useState } from 'preact/hooks';
import { participant, toggleReaction } from '../model/ops.js';
import { FPS, holdFrames } from '../render/timeline.js';
import { fromLocalInput, localInputValue, pictureFromFile, errorText } from './util.js';
import { t, t as tr } from '../i18n/index.js';
import { Icon } from './Icon.jsx';
import { PICTURE_PROBLEMS } from '../import/mapping.js';

// The note stays in English in the conversation (the agent reads it too);
// each sentence of it is shown in the person's language.
function importNoteText(note) {
  return Object.values(PICTURE_PROBLEMS).reduce((text, sentence) => text.split(sentence).join(tr(sentence)), note);
}

export const TAPBACK_GLYPHS = {
  love: '\u2764\ufe0f', like: '\u{1F44D}', dislike: '\u{1F44E}', laugh: 'HAHA', emphasize: '\u203c\ufe0f', question: '\u2753',
};
const TAPBACK_NAMES = { love: () => t('Heart'), like: () => t('Thumbs up'), dislike: () => t('Thumbs down'), laugh: () => t('Ha ha'), emphasize: () => t('Emphasis'), question: () => t('Question') };

function preview(text, n = 48) {
  const t = text.replace(/\s+/g, ' ').trim();
  return t.length > n ? `${t.slice(0, n - 1)}\u2026` : t || tr('(no text)');
}

export function MessageDetails({ conversation, message, index, actions }) {
  const id = message.id;
  const author = participant(conversation, message.from);
  const others = conversation.participants.filter((p) => p.id !== message.from);
  const [reactor, setReactor] = useState((others[0] ?? author)?.id);
  const [emoji, setEmoji] = useState('');
  const [problem, setProblem] = useState(null);
  const change = (changes, key) => actions.change(id, changes, key);
  const who = conversation.participants.find((p) => p.id === reactor) ? reactor : (others[0] ?? author)?.id;

  const react = (kind, custom) => {
    actions.edit((c) => toggleReaction(c, id, { from: who, kind, emoji: custom }));
  };
  const reacted = (kind, custom) => (message.reactions ?? []).some((r) => r.from === who && r.kind === kind && (kind !== 'emoji' || r.emoji === custom));

  const addPictures = async (files) => {
    setProblem(null);
    try {
      const pictures = [];
      for (const file of files) pictures.push(await pictureFromFile(file));
      change({ images: [...(message.images ?? []), ...pictures] });
    } catch (error) { setProblem(errorText(error)); }
  };
  const linkPicture = async (file, field) => {
    setProblem(null);
    try {
      const picture = await pictureFromFile(file, field === 'icon' ? 128 : 800);
      change({ link: { ...message.link, [field]: picture.src } });
    } catch (error) { setProblem(errorText(error)); }
  };
  const linkField = (field, value) => {
    const link = { ...message.link };
    if (value) link[field] = value;
    else if (field !== 'url') delete link[field];
    else link.url = '';
    change({ link }, `link.${field}:${id}`);
  };

  const earlier = conversation.messages.slice(Math.max(0, index - 60), index).reverse();
  return (
    <div class="details">
      <div class="field">
        <label for={`from-${id}`}>{tr('From')}</label>
        <select id={`from-${id}`} value={message.from} onChange={(e) => change({ from: e.currentTarget.value })}>
          {conversation.participants.map((p) => <option key={p.id} value={p.id}>{p.me && p.name !== tr('Me') ? tr('{name} (me)', { name: p.name }) : p.name}</option>)}
        </select>
      </div>
      <div class="field">
        <label for={`at-${id}`}>{tr('Sent')}</label>
        <input id={`at-${id}`} type="datetime-local" value={localInputValue(message.at)}
          onChange={(e) => change({ at: fromLocalInput(e.currentTarget.value) })} />
        {message.at !== undefined && <button type="button" class="small" onClick={() => change({ at: undefined })}>{tr('No Time')}</button>}
      </div>
      <div class="field">
        <label for={`hold-${id}`}>{tr('Video hold')}</label>
        <input id={`hold-${id}`} type="number" min="0.1" max="20" step="0.1" placeholder={(holdFrames(message) / FPS).toFixed(1)}
          value={message.hold ?? ''} aria-describedby={`hold-note-${id}`}
          onInput={(e) => {
            const value = Number(e.currentTarget.value);
            change({ hold: e.currentTarget.value && value > 0 ? Math.min(20, value) : undefined }, `hold:${id}`);
          }} />
        <span class="value" id={`hold-note-${id}`}>{message.hold ? tr('s') : tr('s (automatic)')}</span>
      </div>
      {author?.me && (
        <div class="field">
          <label for={`status-${id}`}>{tr('Delivery')}</label>
          <select id={`status-${id}`} value={message.status ?? ''}
            onChange={(e) => {
              const status = e.currentTarget.value || undefined;
              change({ status, readAt: status === 'read' ? (message.readAt ?? message.at ?? Date.now()) : undefined });
            }}>
            <option value="">{tr('Not shown')}</option>
            <option value="sent">{tr('Sent')}</option>
            <option value="delivered">{tr('Delivered')}</option>
            <option value="read">{tr('Read')}</option>
            <option value="failed">{tr('Not Delivered')}</option>
          </select>
          {message.status === 'read' && (
            <input type="datetime-local" aria-label={tr('Read at')} value={localInputValue(message.readAt)}
              onChange={(e) => change({ readAt: fromLocalInput(e.currentTarget.value) })} />
          )}
        </div>
      )}
      {message.importNote && <p class="note import-note" role="note">{importNoteText(message.importNote)}</p>}
      <div class="field tapback-field">
        <label for={`reactor-${id}`}>{tr('Tapback')}</label>
        <select id={`reactor-${id}`} value={who} onChange={(e) => setReactor(e.currentTarget.value)} aria-label={tr('Tapback from')}>
          {conversation.participants.map((p) => <option key={p.id} value={p.id}>{p.me && p.name !== tr('Me') ? tr('{name} (me)', { name: p.name }) : p.name}</option>)}
        </select>
        <div class="tapbacks-row" role="group" aria-label={tr('Tapbacks')}>
          {Object.entries(TAPBACK_GLYPHS).map(([kind, glyph]) => (
            <button type="button" key={kind} class={`tapback${glyph.length > 2 && /^[A-Z]+$/.test(glyph) ? ' word' : ''}${reacted(kind) ? ' on' : ''}`} aria-pressed={reacted(kind) ? 'true' : 'false'}
              title={TAPBACK_NAMES[kind]()} aria-label={TAPBACK_NAMES[kind]()} onClick={() => react(kind)}>{glyph}</button>
          ))}
          <input class="emoji-input" value={emoji} placeholder="🙂" aria-label={tr('Other emoji')} maxLength={8}
            onInput={(e) => setEmoji(e.currentTarget.value)}
            onKeyDown={(e) => { if (e.key === 'Enter' && emoji.trim()) { e.preventDefault(); react('emoji', emoji.trim()); setEmoji(''); } }} />
          <button type="button" class="small" disabled={!emoji.trim()} onClick={() => { react('emoji', emoji.trim()); setEmoji(''); }}>{tr('Add')}</button>
        </div>
      </div>
      {message.reactions?.length > 0 && (
        <ul class="reaction-list">
          {message.reactions.map((r, i) => (
            <li key={i}>
              <span>{r.kind === 'emoji' ? r.emoji : TAPBACK_GLYPHS[r.kind]}</span>
              <span>{participant(conversation, r.from)?.name ?? tr('Someone')}</span>
              <button type="button" class="icon" aria-label={tr('Remove tapback')}
                onClick={() => actions.edit((c) => toggleReaction(c, id, r))}><Icon name="close" /></button>
            </li>
          ))}
        </ul>
      )}
      <div class="field">
        <label for={`reply-${id}`}>{tr('Reply to')}</label>
        <select id={`reply-${id}`} value={message.replyTo ?? ''} onChange={(e) => change({ replyTo: e.currentTarget.value || undefined })}>
          <option value="">{tr('Not in a thread')}</option>
          {message.replyTo && !earlier.some((m) => m.id === message.replyTo) && (
            <option value={message.replyTo}>{preview(conversation.messages.find((m) => m.id === message.replyTo)?.text ?? tr('An earlier message'))}</option>
          )}
          {earlier.map((m) => <option key={m.id} value={m.id}>{`${participant(conversation, m.from)?.name ?? ''}: ${preview(m.text)}`}</option>)}
        </select>
      </div>
      <div class="field checks">
        <span class="label">{tr('Marks')}</span>
        <label class="check"><input type="checkbox" checked={!!message.edited} onChange={(e) => change({ edited: e.currentTarget.checked || undefined })} /> {tr('Edited')}</label>
        <label class="check"><input type="checkbox" checked={!!message.unsent} onChange={(e) => change({ unsent: e.currentTarget.checked || undefined })} /> {tr('Unsent')}</label>
      </div>
      <div class="field link-field">
        <span class="label">{tr('Link')}</span>
        {message.link ? (
          <div class="link-grid">
            <input value={message.link.url} placeholder="https://…" aria-label={tr('Link address')} onInput={(e) => linkField('url', e.currentTarget.value)} />
            <input value={message.link.title ?? ''} placeholder={tr('Title')} aria-label={tr('Link title')} onInput={(e) => linkField('title', e.currentTarget.value)} />
            <input value={message.link.site ?? ''} placeholder={tr('Site')} aria-label={tr('Link site')} onInput={(e) => linkField('site', e.currentTarget.value)} />
            <input value={message.link.summary ?? ''} placeholder={tr('Summary')} aria-label={tr('Link summary')} onInput={(e) => linkField('summary', e.currentTarget.value)} />
            <div class="link-pictures">
              <FileButton label={message.link.image ? tr('Change Picture…') : tr('Picture…')} onFiles={(f) => linkPicture(f[0], 'image')} />
              {message.link.image && <button type="button" class="small" onClick={() => linkField('image', '')}>{tr('No Picture')}</button>}
              <FileButton label={message.link.icon ? tr('Change Icon…') : tr('Icon…')} onFiles={(f) => linkPicture(f[0], 'icon')} />
              <button type="button" class="small danger" onClick={() => change({ link: undefined })}>{tr('Remove Link')}</button>
            </div>
          </div>
        ) : (
          <button type="button" class="small" onClick={() => {
            const url = message.text.match(/https?:\/\/\S+/)?.[0] ?? 'https://';
            change({ link: { url } });
          }}>{tr('Add Link Preview')}</button>
        )}
      </div>
      <div class="field pictures-field">
        <span class="label">{tr('Photos')}</span>
        <div class="pictures">
          {(message.images ?? []).map((img, i) => (
            <figure key={i} class="picture">
              <img src={img.src} alt={img.name ?? tr('Photo {index}', { index: i + 1 })} />
              <button type="button" class="icon remove" aria-label={tr('Remove photo {index}', { index: i + 1 })}
                onClick={() => {
                  const images = message.images.filter((_, j) => j !== i);
                  change({ images: images.length ? images : undefined });
                }}><Icon name="close" /></button>
            </figure>
          ))}
          <FileButton label={tr('Add Photo…')} multiple onFiles={addPictures} />
        </div>
      </div>
      {message.cut && (
        <p class="hint">Shortened on import: Messages held more of this message (its text, sender or
          tapbacks) than Quorvel brings in.</p>
      )}
      {problem && <p class="problem" role="alert">{problem}</p>}
      <div class="details-actions">
        <button type="button" class="small" onClick={() => actions.move(id, -1)} disabled={index === 0}>{tr('Move Up')}</button>
        <button type="button" class="small" onClick={() => actions.move(id, 1)} disabled={index === conversation.messages.length - 1}>{tr('Move Down')}</button>
        <span class="spacer" />
        <button type="button" class="small danger" onClick={() => actions.remove(id)}>{tr('Delete Message')}</button>
      </div>
    </div>
  );
}

// A button that opens the file chooser for pictures.
export function FileButton({ label, onFiles, multiple = false }) {
  return (
    <label class="file-button">
      <input type="file" accept="image/png,image/jpeg,image/gif,image/webp,image/heic" multiple={multiple}
        onChange={(e) => {
          const files = [...e.currentTarget.files];
          e.currentTarget.value = '';
          if (files.length) onFiles(files);
        }} />
      <span>{label}</span>
    </label>
  );
}
