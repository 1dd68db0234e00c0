// The music a person picked for a conversation's video: kept for this run of
// the app only, never stored with the conversation (a song is megabytes).

import { useEffect, useState } from 'preact/hooks';

const picked = new Map(); // conversation id -> { name, bytes: ArrayBuffer }
const listeners = new Set();

export function videoMusic(id) { return picked.get(id) ?? null; }

export function setVideoMusic(id, music) {
  if (music) picked.set(id, music);
  else picked.delete(id);
  for (const listener of listeners) listener();
}

export function useVideoMusic(id) {
  const [, redraw] = useState(0);
  useEffect(() => {
    const listener = () => redraw((n) => n + 1);
    listeners.add(listener);
    return () => listeners.delete(listener);
  }, []);
  return videoMusic(id);
}
