// The system model in the Reply Models tab: what it uses now, why replies are
// off, and the three ways to turn them on: a model file the person has, a
// built-in model downloaded after they agreed to its size, or a model server
// they already run.

import { useState } from 'preact/hooks';
import { AVAILABILITY_TEXT } from './models.js';

export function gigabytes(bytes) {
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

function timeLeft(seconds) {
  if (!(seconds > 0)) return '';
  if (seconds < 90) return `about ${Math.max(1, Math.round(seconds))} s left`;
  if (seconds < 5400) return `about ${Math.round(seconds / 60)} min left`;
  return `about ${(seconds / 3600).toFixed(1)} h left`;
}

const WAY_TEXT = {
  server: 'a model server',
  file: 'a model file',
  download: 'a downloaded model',
};

function InUse({ system }) {
  if (!system?.way) return null;
  let what = WAY_TEXT[system.way];
  if (system.way === 'server' && system.server) what += ` (${system.server.model} at ${system.server.baseURL})`;
  if (system.way === 'file' && system.file) what += ` (${system.file})`;
  if (system.way === 'download' && system.download?.name) what += ` (${system.download.name})`;
  return <p class="model-state" data-way={system.way}>Using {what}.</p>;
}

function FileWay({ system, setUp }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState(null);
  const choose = async () => {
    setBusy(true);
    setProblem(null);
    const answer = await setUp('chooseModelFile');
    if (answer?.error) setProblem(answer.error);
    setBusy(false);
  };
  return (
    <section class="way" id="way-file" aria-labelledby="way-file-title">
      <h4 id="way-file-title">Use a model file I have</h4>
      <p class="muted">{system.program
        ? 'A GGUF file on this computer, run by llama-server.'
        : 'Not possible here: no llama-server program was found to run a file.'}</p>
      {problem && <p class="problem" role="alert" style={{ whiteSpace: 'pre-wrap' }}>{problem}</p>}
      <div class="model-actions">
        <button type="button" class="small" disabled={!system.program || busy} onClick={choose}>
          {busy ? 'Checking\u2026' : 'Choose Model File\u2026'}
        </button>
      </div>
    </section>
  );
}

function DownloadWay({ system, setUp }) {
  const d = system.download ?? {};
  const [plan, setPlan] = useState(null);
  const [problem, setProblem] = useState(null);
  const run = async (action) => {
    setProblem(null);
    const answer = await setUp(action);
    if (answer?.error) setProblem(answer.error);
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
      <h4 id="way-download-title">Download a built-in model</h4>
      <p class="muted">{d.name ? `${d.name}, ${gigabytes(d.bytes ?? 0)}` : ''}
        {system.program ? '' : ' \u2014 needs a llama-server program to run it.'}</p>
      {plan && (
        <div class="confirm" role="group" aria-label="Download confirmation">
          {plan.enough
            ? <p>Download {plan.name}? It is {gigabytes(plan.bytes)}
              {plan.have > 0 ? ` (${gigabytes(plan.needed)} still to fetch)` : ''}; the model store’s disk has {typeof plan.free === 'number' ? gigabytes(plan.free) : 'an unknown amount'} free.</p>
            : <p class="problem">There isn’t enough free space for {plan.name}: it needs {gigabytes(plan.needed)} and the model store’s disk has {gigabytes(plan.free)} free.</p>}
          <div class="model-actions">
            {plan.enough && <button type="button" class="small primary" onClick={start}>Download</button>}
            <button type="button" class="small" onClick={() => setPlan(null)}>Cancel</button>
          </div>
        </div>
      )}
      {d.state === 'installing' && (
        <>
          <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow={Math.round(fraction * 100)}>
            <div class="progress-fill" style={{ width: `${fraction * 100}%` }} />
          </div>
          <p class="muted">{Math.round(fraction * 100)}%
            {typeof d.rate === 'number' ? ` \u2014 ${(d.rate / 1e6).toFixed(1)} MB/s, ${timeLeft(d.remaining)}` : ''}</p>
        </>
      )}
      {d.state !== 'installing' && partial && (
        <p class="muted">{gigabytes(d.have)} of {gigabytes(d.bytes)} downloaded{d.state === 'paused' ? ', paused' : ''}.</p>
      )}
      {d.error && <p class="problem" role="alert">{d.error}</p>}
      {problem && <p class="problem" role="alert">{problem}</p>}
      <div class="model-actions">
        {d.state === 'installing' && <button type="button" class="small" onClick={() => run('pauseSystem')}>Pause</button>}
        {d.state === 'installing' && <button type="button" class="small" onClick={() => run('cancelSystem')}>Cancel</button>}
        {d.state !== 'installing' && d.state !== 'installed' && !plan && (
          <button type="button" class="small" disabled={!system.program} onClick={ask}>
            {partial ? 'Resume\u2026' : 'Download\u2026'}
          </button>
        )}
        {d.state !== 'installing' && partial && <button type="button" class="small danger" onClick={() => run('discardSystem')}>Discard</button>}
        {d.state === 'installed' && <span class="muted">Downloaded.</span>}
        {d.state === 'installed' && system.way !== 'download' && (
          <button type="button" class="small" onClick={() => run('installSystem')}>Use It</button>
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
      if (answer.length === 0) setProblem('The server lists no models.');
    } else {
      setList(null);
      setProblem(answer?.error ?? 'The server’s models couldn’t be listed.');
    }
    setBusy(false);
  };
  const use = async () => {
    setBusy(true);
    setProblem(null);
    const answer = await setUp('useServer', baseURL.trim(), model, key);
    if (answer?.error) setProblem(answer.error);
    else setApiKey('');
    setBusy(false);
  };
  return (
    <section class="way" id="way-server" aria-labelledby="way-server-title">
      <h4 id="way-server-title">Use a model server I already run</h4>
      <p class="muted">An OpenAI-compatible server: plain http only on this computer, https for another machine. The key is kept in the keyring.</p>
      <div class="field">
        <label for="server-url">Address</label>
        <input id="server-url" value={baseURL} placeholder="http://127.0.0.1:11434/v1"
          onInput={(e) => { setBaseURL(e.currentTarget.value); setList(null); }} />
      </div>
      <div class="field">
        <label for="server-key">Key</label>
        <input id="server-key" type="password" autocomplete="off" value={apiKey}
          placeholder={system.server ? 'Kept in the keyring' : 'Optional'}
          onInput={(e) => setApiKey(e.currentTarget.value)} />
      </div>
      {list && list.length > 0 && (
        <div class="field">
          <label for="server-model">Model</label>
          <select id="server-model" value={model} onChange={(e) => setModel(e.currentTarget.value)}>
            {list.map((id) => <option key={id} value={id}>{id}</option>)}
          </select>
        </div>
      )}
      {problem && <p class="problem" role="alert">{problem}</p>}
      <div class="model-actions">
        <button type="button" class="small" disabled={busy || !baseURL.trim()} onClick={show}>Show Models</button>
        <button type="button" class="small primary" disabled={busy || !baseURL.trim() || !model} onClick={use}>Use This Server</button>
      </div>
    </section>
  );
}

export function SystemModelCard({ models }) {
  const { models: m, system, act, setUp } = models;
  return (
    <div class="model-card" id="system-model">
      <div class="model-head">
        <label class="check"><input type="radio" name="model" checked={m.choice === 'apple'} onChange={() => act('choose', 'apple')} /> Local model</label>
      </div>
      <p class="model-state">{AVAILABILITY_TEXT[m.apple] ?? m.apple}</p>
      <InUse system={system} />
      {system?.reason && <p class="problem" role="status" id="replies-off-reason">{system.reason}</p>}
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
