// The renderer's public face: the live preview and the two exports draw from
// one layout of a Conversation (see ../model/schema.js).
//
// renderPreview(canvas, conversation, { scrollFromBottom = 0 }) -> { maxScroll }
//   Draws the phone screen (390 × 844 CSS pixels) at the canvas's device
//   pixel ratio (canvas.width / 390), newest messages at the bottom. Cheap
//   to call on every keystroke: layout is cached per message and only the
//   visible messages are drawn. maxScroll is the largest useful
//   scrollFromBottom.
// layoutSize(conversation, { scale = 3 }) -> { width, height }
//   The pixel size exportPng will produce (exact once the fonts have loaded,
//   which exportPng waits for).
// exportPng(conversation, { scale = 3, signal }) -> Promise<{ png: base64, width, height }>
//   The whole conversation as one tall screenshot.
// exportVideo(conversation, { onProgress(fraction), signal }) ->
//   Promise<{ mp4: base64, frames, seconds }>
//   1080 × 1920 at 30 fps, H.264, messages appearing one by one; the timing
//   is in timeline.js.

import {
  SCREEN_HEIGHT, SCREEN_WIDTH, chromeHeights, fullHeight, layoutTranscript, pictureSize, typingParticipant,
} from './layout.js';
import { Pictures, paintScreen, picturesOf } from './paint.js';
import { fontsFor, fontsReady, measurer, onFontsChanged } from './fonts.js';
import { encodeVideo } from './video.js';

export { videoTimeline } from './timeline.js';

let lastPreview = null;
let redrawQueued = false;
function redrawPreview() {
  if (!lastPreview || redrawQueued) return;
  redrawQueued = true;
  requestAnimationFrame(() => {
    redrawQueued = false;
    if (lastPreview) renderPreview(...lastPreview);
  });
}
const pictures = new Pictures(redrawPreview);
onFontsChanged(redrawPreview);
fontsReady().then(redrawPreview);

// Where transcript y=0 goes on a screen `height` tall: the top of the content
// area while everything fits, otherwise so the newest message sits at the
// bottom, moved down by scrollFromBottom.
export function transcriptOffset(conversation, transcript, height, scrollFromBottom = 0) {
  const { top, bottom } = chromeHeights(conversation);
  const room = height - top - bottom;
  if (transcript.height <= room) return { offset: top, maxScroll: 0 };
  const maxScroll = transcript.height - room;
  const scroll = Math.max(0, Math.min(maxScroll, scrollFromBottom));
  return { offset: height - bottom - transcript.height + scroll, maxScroll };
}

export function renderPreview(canvas, conversation, { scrollFromBottom = 0 } = {}) {
  lastPreview = [canvas, conversation, { scrollFromBottom }];
  const scale = canvas.width / SCREEN_WIDTH;
  const height = canvas.height / scale || SCREEN_HEIGHT;
  const transcript = layoutTranscript(conversation, measurer(), { typing: typingParticipant(conversation) });
  const { offset, maxScroll } = transcriptOffset(conversation, transcript, height, scrollFromBottom);
  const ctx = canvas.getContext('2d');
  paintScreen(ctx, conversation, transcript, { height, offset, scale, pictures });
  return { maxScroll };
}


export function layoutSize(conversation, { scale = 3 } = {}) {
  const transcript = layoutTranscript(conversation, measurer(), { typing: typingParticipant(conversation) });
  return pictureSize(conversation, transcript, scale);
}

function checkAbort(signal) {
  if (signal?.aborted) throw signal.reason ?? new DOMException('The export was canceled.', 'AbortError');
}

function allText(conversation) {
  const parts = [conversation.look?.header ?? '', conversation.title ?? ''];
  for (const p of conversation.participants) parts.push(p.name ?? '');
  for (const m of conversation.messages) parts.push(m.text ?? '', m.link?.title ?? '', m.link?.site ?? '');
  return parts.join(' ');
}

export async function blobToBase64(blob) {
  const url = await new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
  return url.slice(url.indexOf(',') + 1);
}

// Everything drawing needs: fonts for the text, decoded pictures.
export async function prepare(conversation, signal) {
  await fontsFor(allText(conversation));
  checkAbort(signal);
  await pictures.ready(picturesOf(conversation));
  checkAbort(signal);
}

export async function exportPng(conversation, { scale = 3, signal } = {}) {
  checkAbort(signal);
  await prepare(conversation, signal);
  const transcript = layoutTranscript(conversation, measurer(), { typing: typingParticipant(conversation) });
  const height = fullHeight(conversation, transcript);
  const { top } = chromeHeights(conversation);
  const size = pictureSize(conversation, transcript, scale);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture is too large to draw.');
  paintScreen(ctx, conversation, transcript, { height, offset: top, scale, pictures });
  checkAbort(signal);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('The picture is too large to save.');
  checkAbort(signal);
  const png = await blobToBase64(blob);
  canvas.width = canvas.height = 0;
  return { png, ...size };
}

export async function exportVideo(conversation, { onProgress, signal } = {}) {
  checkAbort(signal);
  await prepare(conversation, signal);
  return encodeVideo(conversation, { onProgress, signal, pictures, measure: measurer(), checkAbort, blobToBase64 });
}
