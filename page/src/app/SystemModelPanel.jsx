// The system model in the Reply Models tab: what it uses now, why replies are
// off, and the three ways to turn them on: a model file the person has, a
// built-in model downloaded after they agreed to its size, or a model server
// they already run.

import { useState } from 'preact/hooks';
import { AVAILABILITY_TEXT } from './models.js';
import { errorText } from './util.js';
import { formatNumber, locale, t } from '../i18n/index.js';

export function gigabytes(bytes) {
  return t('{size} GB', { size: formatNumber(bytes / 1e9, locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }) });
}

function timeLeft(seconds) {
  if (!(seconds > 0)) return '';
  if (seconds < 90) return t('about {count} s left', { count: Math.max(1, Math.round(seconds)) });
  if (seconds < 5400) return t('about {count} min left', { count: Math.round(seconds / 60) });
  return t('about {count} h left', { count: Math.round(seconds / 360) / 10 });
}

function inUseText(system) {
  if (system.way === 'server') {
    return system.server
      ? t('Using a model server ({model} at {address}).', { model: system.server.model, address: system.server.baseURL })
      : t('Using a model server.');
  }
  if (system.way === 'file') return system.file ? t('Using a model file ({file}).', { file: system.file }) : t('Using a model file.');
  if (system.way === 'download') {
    return system.download?.name ? t('Using a downloaded model ({name}).', { name: system.download.name }) : t('Using a downloaded model.');
  }
  return null;
}

function InUse({ system }) {
  if (!system?.way) return null;
  return <p class="model-state" data-way={system.way}>{inUseText(system)}</p>;
}

function FileWay({ system, setUp }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState(null);
  const choose = async () => {
    setBusy(true);
    setProblem(null);
    const answer = await setUp('chooseModelFile');
    if (answer?.error) setProblem(errorText(answer.error));
    setBusy(false);
  };
  return (
    <section class="way" id="way-file" aria-labelledby="way-file-title">
      <h4 id="way-file-title">{t('Use a model file I have')}</h4>
      <p class="muted">{system.program
        ? t('A GGUF file on this computer, run by llama-server.')
        : t('Not possible here: no llama-server program was found to run a file.')}</p>
      {problem && <p class="problem" role="alert" style={{ whiteSpace: 'pre-wrap' }}>{problem}</p>}
      <div class="model-actions">
        <button type="button" class="small" disabled={!system.program || busy} onClick={choose}>
          {busy ? t('Checking…') : t('Choose Model File…')}
        </button>
      </div>
    </section>
  );
}

function offerText(plan) {
  const values = {
    name: plan.name, size: gigabytes(plan.bytes), needed: gigabytes(plan.needed),
    free: typeof plan.free === 'number' ? gigabytes(plan.free) : t('an unknown amount'),
  };
  return plan.have > 0
    ? t('Download {name}? It is {size} ({needed} still to fetch); the model store’s disk has {free} free.', values)
    : t('Download {name}? It is {size}; the model store’s disk has {free} free.', values);
}

function DownloadWay({ system, setUp }) {
  const d = system.download ?? {};
  const [plan, setPlan] = useState(null);
  const [problem, setProblem] = useState(null);
  const run = async (action) => {
    setProblem(null);
    const answer = await setUp(action);
    if (answer?.error) setProblem(errorText(answer.error));
    return answer;
  };
  const ask = async () => {
    const answer = await run('installPlan');
    if (!answer?.error) setPlan(answer);
  };
  const start = async () => { setPlan(null); await run('installSystem'); };
  const fraction = typeof d.progress === 'number' ? Math.max(0, Math.min(1, d.progress)) : 0;
  const partial = typeof d.have === 'number' && d.have > 0;
  return (
    <section class="way" id="way-download" aria-labelledby="way-download-title">
      <h4 id="way-download-title">{t('Download a built-in model')}</h4>
      <p class="muted">{d.name ? `${d.name}, ${gigabytes(d.bytes ?? 0)}` : ''}
        {system.program ? '' : ` \u2014 ${t('needs a llama-server program to run it.')}`}</p>
      {plan && (
        <div class="confirm" role="group" aria-label={t('Download confirmation')}>
          {plan.enough
            ? <p>{offerText(plan)}</p>
            : <p class="problem">{t('There isn’t enough free space for {name}: it needs {needed} and the model store’s disk has {free} free.', { name: plan.name, needed: gigabytes(plan.needed), free: gigabytes(plan.free) })}</p>}
          <div class="model-actions">
            {plan.enough && <button type="button" class="small primary" onClick={start}>{t('Download')}</button>}
            <button type="button" class="small" onClick={() => setPlan(null)}>{t('Cancel')}</button>
          </div>
        </div>
      )}
      {d.state === 'installing' && (
        <>
          <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow={Math.round(fraction * 100)}>
            <div class="progress-fill" style={{ width: `${fraction * 100}%` }} />
          </div>
          <p class="muted">{Math.round(fraction * 100)}%
            {typeof d.rate === 'number' ? ` \u2014 ${t('{rate} MB/s', { rate: formatNumber(d.rate / 1e6, locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }) })}, ${timeLeft(d.remaining)}` : ''}</p>
        </>
      )}
      {d.state !== 'installing' && partial && (
        <p class="muted">{d.state === 'paused'
          ? t('{have} of {size} downloaded, paused.', { have: gigabytes(d.have), size: gigabytes(d.bytes) })
          : t('{have} of {size} downloaded.', { have: gigabytes(d.have), size: gigabytes(d.bytes) })}</p>
      )}
      {d.error && <p class="problem" role="alert">{errorText(d.error)}</p>}
      {problem && <p class="problem" role="alert">{problem}</p>}
      <div class="model-actions">
        {d.state === 'installing' && <button type="button" class="small" onClick={() => run('pauseSystem')}>{t('Pause')}</button>}
        {d.state === 'installing' && <button type="button" class="small" onClick={() => run('cancelSystem')}>{t('Cancel')}</button>}
        {d.state !== 'installing' && d.state !== 'installed' && !plan && (
          <button type="button" class="small" disabled={!system.program} onClick={ask}>
            {partial ? t('Resume…') : t('Download…')}
          </button>
        )}
        {d.state !== 'installing' && partial && <button type="button" class="small danger" onClick={() => run('discardSystem')}>{t('Discard')}</button>}
        {d.state === 'installed' && <span class="muted">{t('Downloaded.')}</span>}
        {d.state === 'installed' && system.way !== 'download' && (
          <button type="button" class="small" onClick={() => run('installSystem')}>{t('Use It')}</button>
        )}
      </div>
    </section>
  );
}

function ServerWay({ system, setUp }) {
  const [baseURL, setBaseURL] = useState(system.server?.baseURL ?? '');
  const [apiKey, setApiKey] = useState('');
  const [list, setList] = useState(null);
  const [model, setModel] = useState(system.server?.model ?? '');
  const [problem, setProblem] = useState(null);
  const [busy, setBusy] = useState(false);
  const key = apiKey === '' ? undefined : apiKey;
  const show = async () => {
    setBusy(true);
    setProblem(null);
    const answer = await setUp('serverModels', baseURL.trim(), key);
    if (Array.isArray(answer)) {
      setList(answer);
      if (!answer.includes(model)) setModel(answer[0] ?? '');
      if (answer.length === 0) setProblem(t('The server lists no models.'));
    } else {
      setList(null);
      setProblem(answer?.error ? errorText(answer.error) : t('The server’s models couldn’t be listed.'));
    }
    setBusy(false);
  };
  const use = async () => {
    setBusy(true);
    setProblem(null);
    const answer = await setUp('useServer', baseURL.trim(), model, key);
    if (answer?.error) setProblem(errorText(answer.error));
    else setApiKey('');
    setBusy(false);
  };
  return (
    <section class="way" id="way-server" aria-labelledby="way-server-title">
      <h4 id="way-server-title">{t('Use a model server I already run')}</h4>
      <p class="muted">{t('An OpenAI-compatible server: plain http only on this computer, https for another machine. The key is kept in the keyring.')}</p>
      <div class="field">
        <label for="server-url">{t('Address')}</label>
        <input id="server-url" value={baseURL} placeholder="http://127.0.0.1:11434/v1"
          onInput={(e) => { setBaseURL(e.currentTarget.value); setList(null); }} />
      </div>
      <div class="field">
        <label for="server-key">{t('Key')}</label>
        <input id="server-key" type="password" autocomplete="off" value={apiKey}
          placeholder={system.server ? t('Kept in the keyring') : t('Optional')}
          onInput={(e) => setApiKey(e.currentTarget.value)} />
      </div>
      {list && list.length > 0 && (
        <div class="field">
          <label for="server-model">{t('Model')}</label>
          <select id="server-model" value={model} onChange={(e) => setModel(e.currentTarget.value)}>
            {list.map((id) => <option key={id} value={id}>{id}</option>)}
          </select>
        </div>
      )}
      {problem && <p class="problem" role="alert">{problem}</p>}
      <div class="model-actions">
        <button type="button" class="small" disabled={busy || !baseURL.trim()} onClick={show}>{t('Show Models')}</button>
        <button type="button" class="small primary" disabled={busy || !baseURL.trim() || !model} onClick={use}>{t('Use This Server')}</button>
      </div>
    </section>
  );
}

export function SystemModelCard({ models }) {
  const { models: m, system, act, setUp } = models;
  return (
    <div class="model-card" id="system-model">
      <div class="model-head">
        <label class="check"><input type="radio" name="model" checked={m.choice === 'apple'} onChange={() => act('choose', 'apple')} /> {t('Local model')}</label>
      </div>
      <p class="model-state">{AVAILABILITY_TEXT[m.apple]?.() ?? m.apple}</p>
      <InUse system={system} />
      {system?.reason && <p class="problem" role="status" id="replies-off-reason">{errorText(system.reason)}</p>}
      {system && (
        <>
          <FileWay system={system} setUp={setUp} />
          <DownloadWay system={system} setUp={setUp} />
          <ServerWay system={system} setUp={setUp} />
        </>
      )}
    </div>
  );
}
