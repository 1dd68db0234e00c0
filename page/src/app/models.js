// The reply models as the editor shows them: the availability word and the
// models object, asked again whenever the shell says they changed
// (quorvel:models) and when the app becomes active.

import { useCallback, useEffect, useState } from 'preact/hooks';
import { pageState } from '../agent.js';
import { ai, availability, hasShell } from '../native.js';
import { errorText } from './util.js';
import { listen } from './listen.js';
import { t } from '../i18n/index.js';

// Functions, so the text is in the language of the moment it is shown.
export const AVAILABILITY_TEXT = {
  available: () => t('Ready'),
  downloading: () => t('Downloading'),
  downloadable: () => t('Can be downloaded'),
  off: () => t('Turned off'),
  unavailable: () => t('Unavailable'),
};

// The system model's setup (the ways to turn it on), or null where the shell
// has none.
async function systemSetup() {
  try { return await ai.system(); } catch { return null; }
}

export function useReplyModels() {
  const [word, setWord] = useState(hasShell() ? null : 'unavailable');
  const [models, setModels] = useState(null);
  const [system, setSystem] = useState(null);
  const [error, setError] = useState(hasShell() ? null : t('Reply models need the Quorvel app.'));

  const refresh = useCallback(async () => {
    if (!hasShell()) return;
    setWord(await availability());
    setSystem(await systemSetup());
    try {
      setModels(await ai.models());
      setError(null);
    } catch (e) {
      setModels(null);
      const text = errorText(e);
      setError(text === t('Unknown message') ? t('This Quorvel has no reply models yet.') : text);
    }
  }, []);

  useEffect(() => {
    refresh();
    return listen(window, {
      'quorvel:models': () => { pageState.models += 1; refresh(); },
      'quorvel:active': refresh,
    });
  }, [refresh]);

  // Runs one of the models actions; its answer is the new models object.
  const act = useCallback(async (action, ...args) => {
    try {
      const answer = await ai[action](...args);
      setModels(answer && typeof answer === 'object' ? answer : await ai.models());
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    setWord(await availability());
  }, []);

  // Runs one of the system model's setup actions. Its answer (or its error
  // text as {error}) goes back to the caller; the models are asked again.
  const setUp = useCallback(async (action, ...args) => {
    let answer;
    try {
      answer = await ai[action](...args);
    } catch (e) {
      answer = { error: errorText(e) };
    }
    await refresh();
    return answer;
  }, [refresh]);

  return { word, models, system, error, refresh, act, setUp };
}
