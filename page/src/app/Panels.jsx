// The People, Look and Reply Models tabs of the editor.

import { setVideoMusic, useVideoMusic } from './videoMusic.js';
import { headerName } from '../render/paint.js';
import { addParticipant, removeParticipant, setMe, updateLook, updateParticipant } from '../model/ops.js';
import { FileButton } from './MessageDetails.jsx';
import { AVAILABILITY_TEXT } from './models.js';
import { SystemModelCard } from './SystemModelPanel.jsx';
import { initials, pictureFromFile, errorText } from './util.js';
import { formatNumber, locale, t } from '../i18n/index.js';

export function PeoplePanel({ conversation, edit, say }) {
  const avatar = async (id, file) => {
    try {
      const picture = await pictureFromFile(file, 256);
      edit((c) => updateParticipant(c, id, { avatar: picture.src }));
    } catch (error) { say(errorText(error)); }
  };
  return (
    <div class="panel">
      <h2 class="panel-title">{t('People')}</h2>
      <p class="panel-note">{t('The person marked “Me” is the own side: right-hand bubbles in the phone’s colour.')}</p>
      {conversation.source?.cut && (
        <p class="panel-note">{t('Shortened on import: the chat’s name or a handle was longer than Quorvel brings in.')}</p>
      )}
      <ul class="people">
        {conversation.participants.map((p) => (
          <li key={p.id} class="person">
            <div class="person-face" style={{ background: p.avatar ? undefined : p.color }}>
              {p.avatar ? <img src={p.avatar} alt="" /> : initials(p.name)}
            </div>
            <div class="person-fields">
              <input value={p.name} dir="auto" aria-label={t('Name')} placeholder={t('Name')}
                onInput={(e) => edit((c) => updateParticipant(c, p.id, { name: e.currentTarget.value }), `name:${p.id}`)} />
              <div class="person-row">
                <label class="color">
                  <input type="color" value={/^#[0-9a-f]{6}$/i.test(p.color) ? p.color : '#8e8e93'} aria-label={t('Colour of {name}', { name: p.name })}
                    onInput={(e) => edit((c) => updateParticipant(c, p.id, { color: e.currentTarget.value }), `color:${p.id}`)} />
                  <span>{t('Colour')}</span>
                </label>
                <FileButton label={p.avatar ? t('Change Picture…') : t('Picture…')} onFiles={(f) => avatar(p.id, f[0])} />
                {p.avatar && <button type="button" class="small" onClick={() => edit((c) => updateParticipant(c, p.id, { avatar: undefined }))}>{t('No Picture')}</button>}
                <label class="check">
                  <input type="radio" name={`me-${conversation.id}`} checked={p.me} onChange={() => edit((c) => setMe(c, p.id))} /> {t('Me')}
                </label>
                {p.handle && <span class="handle-text" title={t('Imported from this handle')}>{p.handle}</span>}
                <span class="spacer" />
                {!p.me && (
                  <button type="button" class="small danger" onClick={() => edit((c) => removeParticipant(c, p.id))}
                    aria-label={t('Remove {name}', { name: p.name })}>{t('Remove')}</button>
                )}
              </div>
            </div>
          </li>
        ))}
      </ul>
      <button type="button" class="add-person" onClick={() => edit((c) => addParticipant(c, { name: t('New Person') }))}>{t('Add Person')}</button>
    </div>
  );
}

// Languages a phone in a picture can speak: their dates, clock and labels.
const PHONE_LANGUAGES = ['en-US', 'en-GB', 'de-DE', 'fr-FR', 'es-ES', 'it-IT', 'pt-BR', 'ru-RU', 'ar-EG', 'he-IL',
  'hi-IN', 'bn-BD', 'th-TH', 'zh-CN', 'ja-JP', 'ko-KR'];

function languageName(tag) {
  try {
    return new Intl.DisplayNames([locale()], { type: 'language' }).of(tag) ?? tag;
  } catch {
    return tag;
  }
}

function Segmented({ label, value, options, onChange }) {
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      {options.map(([v, text]) => (
        <button type="button" key={v} role="radio" aria-checked={value === v ? 'true' : 'false'}
          class={value === v ? 'seg on' : 'seg'} onClick={() => onChange(v)}>{text}</button>
      ))}
    </div>
  );
}

export function LookPanel({ conversation, edit }) {
  const look = conversation.look;
  const set = (changes, key) => edit((c) => updateLook(c, changes), key);
  return (
    <div class="panel look">
      <h2 class="panel-title">{t('Look')}</h2>
      <div class="field">
        <span class="label">{t('Messages')}</span>
        <Segmented label={t('Bubble style')} value={look.style} onChange={(style) => set({ style })}
          options={[['imessage', 'iMessage'], ['sms', 'SMS'], ['rcs', 'RCS']]} />
      </div>
      <div class="field">
        <span class="label">{t('Appearance')}</span>
        <Segmented label={t('Appearance')} value={look.theme} onChange={(theme) => set({ theme })}
          options={[['light', t('Light')], ['dark', t('Dark')]]} />
      </div>
      <div class="field">
        <label for="look-language">{t('Phone language')}</label>
        <select id="look-language" value={look.language ?? ''} onChange={(e) => set({ language: e.currentTarget.value || undefined })}>
          <option value="">{t('Same as Quorvel ({language})', { language: languageName(locale()) })}</option>
          {PHONE_LANGUAGES.map((tag) => <option key={tag} value={tag}>{languageName(tag)}</option>)}
        </select>
      </div>
      <h3 class="panel-sub">{t('Status bar')}</h3>
      <div class="field">
        <label for="look-time">{t('Time')}</label>
        <input id="look-time" value={look.statusTime} maxLength={8} onInput={(e) => set({ statusTime: e.currentTarget.value }, 'look.time')} />
      </div>
      <div class="field">
        <label for="look-carrier">{t('Carrier')}</label>
        <input id="look-carrier" value={look.carrier} placeholder={t('None')} maxLength={24} onInput={(e) => set({ carrier: e.currentTarget.value }, 'look.carrier')} />
      </div>
      <div class="field">
        <label for="look-battery">{t('Battery')}</label>
        <input id="look-battery" type="range" min="0" max="100" value={look.battery}
          onInput={(e) => set({ battery: e.currentTarget.value }, 'look.battery')} />
        <span class="value">{formatNumber(look.battery / 100, locale(), { style: 'percent' })}</span>
      </div>
      <h3 class="panel-sub">{t('Header')}</h3>
      <div class="field">
        <label for="look-header">{t('Name')}</label>
        <input id="look-header" value={look.header ?? ''} placeholder={headerName({ ...conversation, look: { ...look, header: '' } })}
          onInput={(e) => set({ header: e.currentTarget.value }, 'look.header')} />
      </div>
      <div class="field">
        <label for="look-avatar">{t('Picture')}</label>
        <select id="look-avatar" value={look.headerAvatar ?? ''} onChange={(e) => set({ headerAvatar: e.currentTarget.value })}>
          <option value="">{t('Automatic')}</option>
          {conversation.participants.filter((p) => !p.me).map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
      </div>
      <h3 class="panel-sub">{t('Extras')}</h3>
      <label class="check row"><input type="checkbox" checked={look.keyboard} onChange={(e) => set({ keyboard: e.currentTarget.checked })} /> {t('Show the keyboard')}</label>
      <label class="check row"><input type="checkbox" checked={look.typing} onChange={(e) => set({ typing: e.currentTarget.checked })} /> {t('Show the typing indicator')}</label>
      <VideoSettings conversation={conversation} edit={edit} />
    </div>
  );
}

const SPEED_STEPS = [0.5, 0.75, 1, 1.25, 1.5, 2, 2.5, 3];

// How the video paces, sounds and frames this conversation.
function VideoSettings({ conversation, edit }) {
  const video = conversation.video ?? {};
  const set = (changes, key) => edit((c) => ({ ...c, video: { ...(c.video ?? {}), ...changes } }), key);
  const music = useVideoMusic(conversation.id);
  const speed = video.speed ?? 1;
  const volume = Math.round((video.musicVolume ?? 0.5) * 100);
  return (
    <>
      <h3 class="panel-sub">{t('Video')}</h3>
      <div class="field">
        <label for="video-speed">{t('Speed')}</label>
        <select id="video-speed" value={String(speed)} onChange={(e) => set({ speed: Number(e.currentTarget.value) })}>
          {SPEED_STEPS.map((s) => <option key={s} value={String(s)}>{t('{speed}×', { speed: s })}</option>)}
        </select>
      </div>
      <div class="field">
        <span class="label">{t('Frame')}</span>
        <Segmented label={t('Video frame')} value={video.framing ?? 'portrait'} onChange={(framing) => set({ framing })}
          options={[['portrait', '9:16'], ['square', '1:1'], ['landscape', '16:9']]} />
      </div>
      <label class="check row"><input type="checkbox" checked={video.sound ?? true} onChange={(e) => set({ sound: e.currentTarget.checked })} /> {t('Sound')}</label>
      <div class="field">
        <label for="video-music">{t('Music')}</label>
        <input id="video-music" type="file" accept="audio/*" disabled={video.sound === false}
          onChange={async (e) => {
            const file = e.currentTarget.files?.[0];
            if (file) setVideoMusic(conversation.id, { name: file.name, bytes: await file.arrayBuffer() });
            e.currentTarget.value = '';
          }} />
        {music && (
          <>
            <span class="value" title={music.name}>{music.name}</span>
            <button type="button" class="small" onClick={() => setVideoMusic(conversation.id, null)}>{t('Remove')}</button>
          </>
        )}
      </div>
      {music && (
        <div class="field">
          <label for="video-volume">{t('Music volume')}</label>
          <input id="video-volume" type="range" min="0" max="100" value={volume}
            onInput={(e) => set({ musicVolume: Number(e.currentTarget.value) / 100 }, 'video.volume')} />
          <span class="value">{formatNumber(volume / 100, locale(), { style: 'percent' })}</span>
        </div>
      )}
    </>
  );
}

const GEMMA_STATES = {
  paused: () => t('Paused'), waiting: () => t('Waiting to download'), downloading: () => t('Downloading'), failed: () => t('Failed'),
  unsupported: () => t('Not supported on this computer'), absent: () => t('Not downloaded'), installing: () => t('Installing'), ready: () => t('Ready'),
};

function gigabytes(bytes) {
  return t('{size} GB', { size: formatNumber(bytes / 1e9, locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }) });
}

export function ModelsPanel({ models }) {
  const { word, models: m, error, act } = models;
  const gemma = m?.gemma;
  const fraction = typeof gemma?.progress === 'number' ? Math.max(0, Math.min(1, gemma.progress)) : null;
  return (
    <div class="panel models">
      <h2 class="panel-title">{t('Reply Models')}</h2>
      <p class="panel-note">{t('“Write the next message” asks a model on this computer, or a model server you choose.')}</p>
      <div class="field">
        <span class="label">{t('Now')}</span>
        <span class={`availability ${word ?? ''}`}><span class="dot" aria-hidden="true" /> {word ? AVAILABILITY_TEXT[word]?.() : t('Checking…')}</span>
      </div>
      {error && <p class="problem" role="alert">{error}</p>}
      {m && (
        <>
          <div class="model-card">
            <div class="model-head">
              <label class="check"><input type="radio" name="model" checked={m.choice === 'gemma'} onChange={() => act('choose', 'gemma')} /> Gemma</label>
              <span class="muted">{gemma ? gigabytes(gemma.bytes) : ''}</span>
            </div>
            <p class="model-state">{GEMMA_STATES[gemma?.state]?.() ?? gemma?.state ?? ''}
              {gemma?.state === 'downloading' && typeof gemma.rate === 'number' ? ` \u2014 ${t('{rate} MB/s', { rate: formatNumber(gemma.rate / 1e6, locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }) })}` : ''}</p>
            {fraction !== null && (
              <div class="progress" role="progressbar" aria-label={t('Downloading')} aria-valuemin="0" aria-valuemax="100" aria-valuenow={Math.round(fraction * 100)}>
                <div class="progress-fill" style={{ width: `${fraction * 100}%` }} />
              </div>
            )}
            {gemma?.error && <p class="problem">{gemma.error}</p>}
            <div class="model-actions">
              {['absent', 'paused', 'failed'].includes(gemma?.state) && <button type="button" class="small" onClick={() => act('download')}>{t('Download')}</button>}
              {['waiting', 'downloading'].includes(gemma?.state) && <button type="button" class="small" onClick={() => act('pause')}>{t('Pause')}</button>}
              {['ready', 'paused', 'failed'].includes(gemma?.state) && <button type="button" class="small danger" onClick={() => act('remove')}>{t('Remove')}</button>}
            </div>
          </div>
          <SystemModelCard models={models} />
        </>
      )}
    </div>
  );
}
