// The renderer's public face: the live preview and the two exports draw from
// one layout of a Conversation (see ../model/schema.js).
//
// renderPreview(canvas, conversation, { scrollFromBottom = 0 }) -> { maxScroll }
//   Draws the phone screen (390 × 844 CSS pixels) at the canvas's device
//   pixel ratio (canvas.width / 390), newest messages at the bottom. Cheap
//   to call on every keystroke: only the messages that changed since the
//   last call are looked up again, found by identity (edits replace the
//   message object, as the model's operations do), and only the visible
//   ones are placed and drawn. maxScroll is the largest useful
//   scrollFromBottom.
// layoutSize(conversation, { scale = 3 }) -> { width, height }
//   The pixel size exportPng will produce (exact once the fonts have loaded,
//   which exportPng waits for).
// exportPng(conversation, { scale = 3, signal }) -> Promise<{ png: base64, width, height }>
//   The whole conversation as one tall screenshot.
// exportVideo(conversation, { onProgress(fraction), signal, speed, sound,
//   framing, music, musicVolume }) -> Promise<{ mp4: base64, frames, seconds,
//   width, height, sound (track codec or null), events }>
//   1080 × 1920 (or the phone centred in 1080 × 1080 or 1920 × 1080) at 30
//   fps, H.264 with an AAC or Opus sound track, messages appearing one by
//   one; the timing is in timeline.js, the sounds in sound.js.

import {
  SCREEN_HEIGHT, SCREEN_WIDTH, chromeHeights, fullHeight, layoutPreview, layoutTranscript, pictureSize, typingParticipant,
} from './layout.js';
import { Pictures, paintScreen, picturesOf } from './paint.js';
import { fontsFor, fontsReady, measurer, onFontsChanged } from './fonts.js';
import { encodeVideo } from './video.js';
import { assemblePng } from './png.js';
import { IdleWorkerPool } from './workerPool.js';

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

// The preview's transcript: only the blocks a screen `height` tall shows
// (with the painter's margin), placed where the whole transcript has them.
export function previewLayout(conversation, measure, height, scrollFromBottom = 0, options = {}) {
  let place;
  const transcript = layoutPreview(conversation, measure, { typing: typingParticipant(conversation), ...options }, (total) => {
    place = transcriptOffset(conversation, { height: total }, height, scrollFromBottom);
    const { top, bottom } = chromeHeights(conversation);
    return [top - place.offset - 40, height - bottom - place.offset + 40];
  });
  return { transcript, ...place };
}

export function renderPreview(canvas, conversation, { scrollFromBottom = 0 } = {}) {
  lastPreview = [canvas, conversation, { scrollFromBottom }];
  if (!canvas.width || !canvas.height) return { maxScroll: 0 }; // not laid out yet
  const scale = canvas.width / SCREEN_WIDTH;
  const height = canvas.height / scale || SCREEN_HEIGHT;
  const { offset, maxScroll, transcript } = previewLayout(conversation, measurer(), height, scrollFromBottom);
  const ctx = canvas.getContext('2d');
  paintScreen(ctx, conversation, transcript, { height, offset, scale, pictures });
  return { maxScroll };
}


export function layoutSize(conversation, { scale = 3 } = {}) {
  const transcript = layoutTranscript(conversation, measurer(), { typing: typingParticipant(conversation) });
  return pictureSize(conversation, transcript, scale);
}

// The largest exports: a tall screenshot up to 65,536 pixels (about 26
// phone screens, some 500 short messages at 3×; image tools commonly stop
// there) and 64 MiB, a video up to 64 MiB. Past them an export is refused
// with a sentence rather than left to run for minutes into a file that
// nothing opens or sends.
export const EXPORT_LIMITS = { height: 65536, bytes: 64 * 1024 * 1024 };

const count = (n) => n.toLocaleString('en-US');

function tooTall(height) {
  return new Error(`The picture would be ${count(height)} pixels tall; Quorvel saves pictures up to ` +
    `${count(EXPORT_LIMITS.height)} pixels. Save fewer or shorter messages, or at a smaller scale.`);
}

function tooLarge(what) {
  return Object.assign(new Error(`The ${what} would be larger than ${EXPORT_LIMITS.bytes / (1024 * 1024)} MB, the most ` +
    `Quorvel saves at once. Save fewer or shorter messages${what === 'picture' ? ', or at a smaller scale' : ''}.`),
  { tooLarge: true });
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

// Strips of the picture are drawn here and compressed by workers in
// parallel (see png.js); the canvas's encoder is the fallback.
const STRIP_ROWS = 1024;
const pngWorkers = new IdleWorkerPool(() => {
  const n = Math.max(2, Math.min(6, (navigator.hardwareConcurrency || 4) - 1));
  return Array.from({ length: n }, () => new Worker(new URL('./pngWorker.js', import.meta.url), { type: 'module' }));
});

function compressStrip(worker, message) {
  return new Promise((resolve, reject) => {
    const done = ({ data }) => {
      if (data.id !== message.id) return;
      worker.removeEventListener('message', done);
      worker.removeEventListener('error', failed);
      resolve(data);
    };
    const failed = (event) => {
      worker.removeEventListener('message', done);
      worker.removeEventListener('error', failed);
      reject(new Error(event.message || 'The picture couldn\u2019t be compressed.'));
    };
    worker.addEventListener('message', done);
    worker.addEventListener('error', failed);
    worker.postMessage(message, [message.rgba, ...(message.previous ? [message.previous] : [])]);
  });
}

let stripIds = 0;
async function stripPng(conversation, transcript, options) {
  const pool = pngWorkers.take();
  try {
    return pool.length ? await stripPngWith(pool, conversation, transcript, options) : null;
  } finally {
    pngWorkers.release();
  }
}

async function stripPngWith(pool, conversation, transcript, { size, scale, height, top, signal }) {
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = Math.min(STRIP_ROWS, size.height);
  const ctx = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
  const pieces = [];
  let previous = null;
  let bytes = 0;
  const counted = (piece) => { bytes += piece.data.byteLength; return piece; };
  try {
    for (let row = 0, k = 0; row < size.height; row += STRIP_ROWS, k++) {
      checkAbort(signal);
      const rows = Math.min(STRIP_ROWS, size.height - row);
      paintScreen(ctx, conversation, transcript, {
        height, offset: top, scale, pictures, viewTop: row / scale, viewHeight: rows / scale,
      });
      const rgba = ctx.getImageData(0, 0, size.width, rows).data;
      const last = rgba.slice((rows - 1) * size.width * 4, rows * size.width * 4).buffer;
      pieces.push(compressStrip(pool[k % pool.length], {
        id: ++stripIds, rgba: rgba.buffer, width: size.width, rows, previous,
      }).then(counted));
      previous = last;
      // Let the workers and the window run while the next strip is drawn.
      if (k % pool.length === pool.length - 1) await pieces[pieces.length - 1];
      if (bytes > EXPORT_LIMITS.bytes) throw tooLarge('picture');
    }
    const done = await Promise.all(pieces);
    if (bytes > EXPORT_LIMITS.bytes) throw tooLarge('picture');
    return assemblePng(size.width, size.height, done);
  } finally {
    canvas.width = canvas.height = 0;
  }
}

export async function exportPng(conversation, { scale = 3, signal } = {}) {
  checkAbort(signal);
  await prepare(conversation, signal);
  const transcript = layoutTranscript(conversation, measurer(), { typing: typingParticipant(conversation) });
  const height = fullHeight(conversation, transcript);
  const { top } = chromeHeights(conversation);
  const size = pictureSize(conversation, transcript, scale);
  if (size.height > EXPORT_LIMITS.height) throw tooTall(size.height);
  let strips = null;
  try {
    strips = await stripPng(conversation, transcript, { size, scale, height, top, signal });
  } catch (error) {
    if (error?.name === 'AbortError' || signal?.aborted || error?.tooLarge) throw error;
    // The workers failed: the canvas's own encoder, slower but complete.
    pngWorkers.disable();
  }
  if (strips) {
    checkAbort(signal);
    return { png: await blobToBase64(strips), ...size };
  }
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The picture is too large to draw.');
  paintScreen(ctx, conversation, transcript, { height, offset: top, scale, pictures });
  checkAbort(signal);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('The picture is too large to save.');
  if (blob.size > EXPORT_LIMITS.bytes) throw tooLarge('picture');
  checkAbort(signal);
  const png = await blobToBase64(blob);
  canvas.width = canvas.height = 0;
  return { png, ...size };
}

export async function exportVideo(conversation, { onProgress, signal, ...video } = {}) {
  checkAbort(signal);
  await prepare(conversation, signal);
  const result = await encodeVideo(conversation, { onProgress, signal, pictures, measure: measurer(), checkAbort, blobToBase64, ...video });
  if ((result.mp4.length * 3) / 4 > EXPORT_LIMITS.bytes) throw tooLarge('video');
  return result;
}
