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

// The video as segments: { start, frames, count (messages shown), typing
// (participant id or null), appeared (true on the segment where message
// count - 1 has just appeared) }.
export function videoTimeline(conversation) {
  const me = conversation.participants.find((p) => p.me)?.id;
  const segments = [];
  let start = 0;
  const push = (frames, count, typing, appeared) => {
    segments.push({ start, frames, count, typing, appeared });
    start += frames;
  };
  push(LEAD_FRAMES, 0, null, false);
  conversation.messages.forEach((message, i) => {
    if (message.from !== me) push(TYPING_FRAMES, i, message.from, false);
    push(holdFrames(message), i + 1, null, true);
  });
  const other = conversation.participants.find((p) => !p.me)?.id ?? null;
  push(TAIL_FRAMES, conversation.messages.length, conversation.look?.typing ? other : null, false);
  return { segments, frames: start, seconds: start / FPS };
}
