// The People, Look and Reply Models tabs of the editor.

import { addParticipant, removeParticipant, setMe, updateLook, updateParticipant } from '../model/ops.js';
import { FileButton } from './MessageDetails.jsx';
import { AVAILABILITY_TEXT } from './models.js';
import { initials, pictureFromFile, errorText } from './util.js';

export function PeoplePanel({ conversation, edit, say }) {
  const avatar = async (id, file) => {
    try {
      const picture = await pictureFromFile(file, 256);
      edit((c) => updateParticipant(c, id, { avatar: picture.src }));
    } catch (error) { say(errorText(error)); }
  };
  return (
    <div class="panel">
      <h2 class="panel-title">People</h2>
      <p class="panel-note">The person marked “Me” is the own side: right-hand bubbles in the phone’s colour.</p>
      {conversation.source?.cut && (
        <p class="panel-note">Shortened on import: the chat’s name or a handle was longer than Quorvel brings in.</p>
      )}
      <ul class="people">
        {conversation.participants.map((p) => (
          <li key={p.id} class="person">
            <div class="person-face" style={{ background: p.avatar ? undefined : p.color }}>
              {p.avatar ? <img src={p.avatar} alt="" /> : initials(p.name)}
            </div>
            <div class="person-fields">
              <input value={p.name} aria-label="Name" placeholder="Name"
                onInput={(e) => edit((c) => updateParticipant(c, p.id, { name: e.currentTarget.value }), `name:${p.id}`)} />
              <div class="person-row">
                <label class="color">
                  <input type="color" value={/^#[0-9a-f]{6}$/i.test(p.color) ? p.color : '#8e8e93'} aria-label={`Colour of ${p.name}`}
                    onInput={(e) => edit((c) => updateParticipant(c, p.id, { color: e.currentTarget.value }), `color:${p.id}`)} />
                  <span>Colour</span>
                </label>
                <FileButton label={p.avatar ? 'Change Picture…' : 'Picture…'} onFiles={(f) => avatar(p.id, f[0])} />
                {p.avatar && <button type="button" class="small" onClick={() => edit((c) => updateParticipant(c, p.id, { avatar: undefined }))}>No Picture</button>}
                <label class="check">
                  <input type="radio" name={`me-${conversation.id}`} checked={p.me} onChange={() => edit((c) => setMe(c, p.id))} /> Me
                </label>
                {p.handle && <span class="handle-text" title="Imported from this handle">{p.handle}</span>}
                <span class="spacer" />
                {!p.me && (
                  <button type="button" class="small danger" onClick={() => edit((c) => removeParticipant(c, p.id))}
                    aria-label={`Remove ${p.name}`}>Remove</button>
                )}
              </div>
            </div>
          </li>
        ))}
      </ul>
      <button type="button" class="add-person" onClick={() => edit((c) => addParticipant(c, { name: 'New Person' }))}>Add Person</button>
    </div>
  );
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
      <h2 class="panel-title">Look</h2>
      <div class="field">
        <span class="label">Messages</span>
        <Segmented label="Bubble style" value={look.style} onChange={(style) => set({ style })}
          options={[['imessage', 'iMessage'], ['sms', 'SMS'], ['rcs', 'RCS']]} />
      </div>
      <div class="field">
        <span class="label">Appearance</span>
        <Segmented label="Appearance" value={look.theme} onChange={(theme) => set({ theme })}
          options={[['light', 'Light'], ['dark', 'Dark']]} />
      </div>
      <h3 class="panel-sub">Status bar</h3>
      <div class="field">
        <label for="look-time">Time</label>
        <input id="look-time" value={look.statusTime} maxLength={8} onInput={(e) => set({ statusTime: e.currentTarget.value }, 'look.time')} />
      </div>
      <div class="field">
        <label for="look-carrier">Carrier</label>
        <input id="look-carrier" value={look.carrier} placeholder="None" maxLength={24} onInput={(e) => set({ carrier: e.currentTarget.value }, 'look.carrier')} />
      </div>
      <div class="field">
        <label for="look-battery">Battery</label>
        <input id="look-battery" type="range" min="0" max="100" value={look.battery}
          onInput={(e) => set({ battery: e.currentTarget.value }, 'look.battery')} />
        <span class="value">{look.battery}%</span>
      </div>
      <h3 class="panel-sub">Header</h3>
      <div class="field">
        <label for="look-header">Name</label>
        <input id="look-header" value={look.header ?? ''} placeholder={conversation.title}
          onInput={(e) => set({ header: e.currentTarget.value }, 'look.header')} />
      </div>
      <div class="field">
        <label for="look-avatar">Picture</label>
        <select id="look-avatar" value={look.headerAvatar ?? ''} onChange={(e) => set({ headerAvatar: e.currentTarget.value })}>
          <option value="">Automatic</option>
          {conversation.participants.filter((p) => !p.me).map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
      </div>
      <h3 class="panel-sub">Extras</h3>
      <label class="check row"><input type="checkbox" checked={look.keyboard} onChange={(e) => set({ keyboard: e.currentTarget.checked })} /> Show the keyboard</label>
      <label class="check row"><input type="checkbox" checked={look.typing} onChange={(e) => set({ typing: e.currentTarget.checked })} /> Show the typing indicator</label>
    </div>
  );
}

const GEMMA_STATES = {
  paused: 'Paused', waiting: 'Waiting to download', downloading: 'Downloading', failed: 'Failed',
  unsupported: 'Not supported on this computer', absent: 'Not downloaded', installing: 'Installing', ready: 'Ready',
};

function gigabytes(bytes) {
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

export function ModelsPanel({ models }) {
  const { word, models: m, error, act } = models;
  const gemma = m?.gemma;
  const fraction = typeof gemma?.progress === 'number' ? Math.max(0, Math.min(1, gemma.progress)) : null;
  return (
    <div class="panel models">
      <h2 class="panel-title">Reply Models</h2>
      <p class="panel-note">“Write the next message” asks a model on this computer. Nothing leaves it.</p>
      <div class="field">
        <span class="label">Now</span>
        <span class={`availability ${word ?? ''}`}><span class="dot" aria-hidden="true" /> {word ? AVAILABILITY_TEXT[word] : 'Checking…'}</span>
      </div>
      {error && <p class="problem" role="alert">{error}</p>}
      {m && (
        <>
          <div class="model-card">
            <div class="model-head">
              <label class="check"><input type="radio" name="model" checked={m.choice === 'gemma'} onChange={() => act('choose', 'gemma')} /> Gemma</label>
              <span class="muted">{gemma ? gigabytes(gemma.bytes) : ''}</span>
            </div>
            <p class="model-state">{GEMMA_STATES[gemma?.state] ?? gemma?.state ?? ''}
              {gemma?.state === 'downloading' && typeof gemma.rate === 'number' ? ` \u2014 ${(gemma.rate / 1e6).toFixed(1)} MB/s` : ''}</p>
            {fraction !== null && (
              <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow={Math.round(fraction * 100)}>
                <div class="progress-fill" style={{ width: `${fraction * 100}%` }} />
              </div>
            )}
            {gemma?.error && <p class="problem">{gemma.error}</p>}
            <div class="model-actions">
              {['absent', 'paused', 'failed'].includes(gemma?.state) && <button type="button" class="small" onClick={() => act('download')}>Download</button>}
              {['waiting', 'downloading'].includes(gemma?.state) && <button type="button" class="small" onClick={() => act('pause')}>Pause</button>}
              {['ready', 'paused', 'failed'].includes(gemma?.state) && <button type="button" class="small danger" onClick={() => act('remove')}>Remove</button>}
            </div>
          </div>
          <div class="model-card">
            <div class="model-head">
              <label class="check"><input type="radio" name="model" checked={m.choice === 'apple'} onChange={() => act('choose', 'apple')} /> System model</label>
            </div>
            <p class="model-state">{AVAILABILITY_TEXT[m.apple] ?? m.apple}</p>
          </div>
        </>
      )}
    </div>
  );
}
