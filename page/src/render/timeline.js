// When each message appears in the video. At 30 frames a second:
//   - 15 frames (0.5 s) of the empty conversation first;
//   - before each message of another participant, 30 frames (1 s) of their
//     typing indicator;
//   - each message then stays as the newest one for
//     min(90, 30 + its text's user-perceived characters
//         + 15 for each image and for a link preview) frames;
//   - 30 frames (1 s) at the end (with the typing indicator when the look
//     asks for one).
// frames = 15 + sum(typing + hold) + 30; seconds = frames / 30.
// Before each of the person's own messages the draft is typed into the input
// bar, a message may carry its own hold (`hold`, seconds), its tapbacks come a
// beat after it, and the conversation's speed (`video.speed`, 0.5 to 3)
// shortens or stretches it all.

import { graphemes } from './layout.js';

export const FPS = 30;
export const LEAD_FRAMES = 15;
export const TYPING_FRAMES = 30;
export const TAIL_FRAMES = 30;
const MIN_HOLD = 30;
const MAX_HOLD = 90;

export function holdFrames(message) {
  const extras = (message.images?.length ?? 0) + (message.link ? 1 : 0);
  return Math.min(MAX_HOLD, MIN_HOLD + graphemes(message.text ?? '').length + 15 * extras);
}

// Typing in the input bar before each of the person's own messages: a
// character every 4 frames (7.5 a second, a quick thumb), the whole draft in
// at most 3 s, then a short pause with it complete before the send.
export const KEY_FRAMES = 4;
const MAX_DRAFT_FRAMES = 90;
const SEND_PAUSE = 6;
// Tapbacks arrive this long after their message.
export const TAPBACK_BEAT = 18;
export const SPEEDS = [0.5, 3];
const MAX_HOLD_SECONDS = 20;

export function videoSpeed(conversation, speed) {
  const s = Number(speed ?? conversation.video?.speed ?? 1);
  return Number.isFinite(s) ? Math.min(SPEEDS[1], Math.max(SPEEDS[0], s)) : 1;
}

// The message's own hold when the person set one (seconds in its details),
// else the timing rule.
export function messageHold(message) {
  const seconds = message.hold;
  if (typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0) {
    return Math.max(1, Math.round(Math.min(MAX_HOLD_SECONDS, seconds) * FPS));
  }
  return holdFrames(message);
}

// The draft's characters and the frame (from the segment's start) at which
// each one appears.
function draftOf(message) {
  const chars = graphemes(message.text ?? '');
  const step = chars.length ? Math.min(KEY_FRAMES, MAX_DRAFT_FRAMES / chars.length) : 0;
  return { chars, at: chars.map((_, k) => Math.round(k * step)), frames: Math.round(chars.length * step) + SEND_PAUSE };
}

// The video as segments: { start, frames, count (messages shown), typing
// (participant id or null), appeared (true on the segment where message
// count - 1 has just appeared), draft ({ chars, at } of the person's message
// being typed, else null), bare (index of a message shown without its
// tapbacks yet, else -1) }, and `events`: { frame, kind } for the sounds
// ('receive', 'send', 'key', 'tapback'). With `speed`, every moment of the
// 1x timeline comes that many times sooner (the video is 1/speed as long).
export function videoTimeline(conversation, { speed } = {}) {
  const me = conversation.participants.find((p) => p.me)?.id;
  const rate = videoSpeed(conversation, speed);
  const at = (base) => Math.round(base / rate);
  const segments = [];
  const events = [];
  let base = 0;
  const push = (frames, count, typing, appeared, extra = {}) => {
    const start = at(base);
    base += frames;
    const length = at(base) - start;
    // At 3x a one-frame moment can round to nothing; holds never do.
    if (length > 0) segments.push({ start, frames: length, count, typing, appeared, draft: null, bare: -1, ...extra });
    return start;
  };
  push(LEAD_FRAMES, 0, null, false);
  conversation.messages.forEach((message, i) => {
    const mine = message.from === me;
    if (!mine) push(TYPING_FRAMES, i, message.from, false);
    else if (!message.unsent && (message.text ?? '').trim()) {
      const draft = draftOf(message);
      const from = base;
      for (const k of draft.at) events.push({ frame: at(from + k), kind: 'key' });
      push(draft.frames, i, null, false, { draft: { chars: draft.chars, at: draft.at.map((k) => at(from + k) - at(from)) } });
    }
    events.push({ frame: at(base), kind: mine ? 'send' : 'receive' });
    const hold = messageHold(message);
    if (message.reactions?.length && hold > TAPBACK_BEAT) {
      push(TAPBACK_BEAT, i + 1, null, true, { bare: i });
      events.push({ frame: at(base), kind: 'tapback' });
      push(hold - TAPBACK_BEAT, i + 1, null, false);
    } else {
      push(hold, i + 1, null, true);
    }
  });
  const other = conversation.participants.find((p) => !p.me)?.id ?? null;
  push(TAIL_FRAMES, conversation.messages.length, conversation.look?.typing ? other : null, false);
  const frames = at(base);
  return { segments, frames, seconds: frames / FPS, events, speed: rate };
}
