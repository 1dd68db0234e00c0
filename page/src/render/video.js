// The video export: the screen at 1080 × 1920 (the phone's width, a 9:16
// screen), or that screen centred in a 1080 × 1080 or 1920 × 1080 frame,
// drawn frame by frame after the timeline, encoded to H.264 with WebCodecs,
// with its sound track in AAC (or Opus), and put in an MP4 with mediabunny.

import {
  BufferTarget, EncodedAudioPacketSource, EncodedPacket, EncodedVideoPacketSource, Mp4OutputFormat, Output,
} from 'mediabunny';
import { SCREEN_WIDTH, chromeHeights, layoutTranscript } from './layout.js';
import { paintScreen } from './paint.js';
import { encodeSound, pickAudioConfig, soundTrack } from './sound.js';
import { FPS, videoTimeline } from './timeline.js';

export const VIDEO_WIDTH = 1080;
export const VIDEO_HEIGHT = 1920;
// The frames a video can have: the phone's screen fills the 9:16 one and is
// centred, 1080 pixels tall, in the others.
export const FRAMINGS = {
  portrait: { width: VIDEO_WIDTH, height: VIDEO_HEIGHT },
  square: { width: 1080, height: 1080 },
  landscape: { width: 1920, height: 1080 },
};

// Where the screen sits in the frame: its size in device pixels (even), the
// scale from CSS pixels, its height in CSS pixels and its left edge.
export function framingOf(name) {
  const frame = FRAMINGS[name] ?? FRAMINGS.portrait;
  const screenH = frame.height;
  const screenW = Math.min(frame.width, Math.round((screenH * VIDEO_WIDTH) / VIDEO_HEIGHT / 2) * 2);
  const scale = screenW / SCREEN_WIDTH;
  return { ...frame, name: FRAMINGS[name] ? name : 'portrait', screenW, screenH, scale, screen: screenH / scale, ox: (frame.width - screenW) / 2 };
}
const PORTRAIT = framingOf('portrait');
const KEYFRAME_EVERY = 2 * FPS;
const APPEAR_FRAMES = 8;
const SCROLL_FRAMES = 8;
// Frames handed to the encoder ahead of it, so drawing overlaps encoding.
const QUEUE = 8;

// High, Main, then Constrained Baseline, all at level 4.0 (1080 × 1920 at
// 30 fps needs 4.0). Only H.264: other codecs crash this WebKit's encoder.
const CODECS = ['avc1.640028', 'avc1.4d0028', 'avc1.42e028'];

// WebKitGTK crashes on the first WebCodecs call unless the media stack has
// been started; asking the video element what it plays starts it.
let mediaTouched = false;
export function touchMediaStack() {
  if (mediaTouched || typeof document === 'undefined') return;
  document.createElement('video').canPlayType('video/mp4');
  mediaTouched = true;
}

export async function pickConfig(width = VIDEO_WIDTH, height = VIDEO_HEIGHT) {
  touchMediaStack();
  if (typeof VideoEncoder === 'undefined') throw new Error('Video export needs WebCodecs, which this web view lacks.');
  for (const codec of CODECS) {
    const config = {
      codec, width, height, framerate: FPS, bitrate: 6_000_000,
      avc: { format: 'avc' }, latencyMode: 'quality',
    };
    try {
      const { supported } = await VideoEncoder.isConfigSupported(config);
      if (supported) return config;
    } catch { /* try the next profile */ }
  }
  throw new Error('This system has no H.264 encoder (install gstreamer1.0-plugins-bad).');
}

// Gives the event loop a turn; a message port answers sooner than a timer.
const channel = typeof MessageChannel !== 'undefined' ? new MessageChannel() : null;
const waiting = [];
if (channel) channel.port1.onmessage = () => waiting.shift()?.();
export function yieldToLoop() {
  if (!channel) return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });
}

const ease = (p) => 1 - (1 - p) ** 3;

// The screen as I420 (BT.709, limited range), kept between frames: the
// encoder takes it as it is, where a frame made from the canvas would be
// read back and converted again for every frame, changed or not. Only the
// rectangle that changed is converted (x, y, w, h even).
const COLOR_SPACE = { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false };
export function rgbaToI420(rgba, rw, x, y, w, h, out, width, height) {
  // One read per pixel: little-endian RGBA words hold R in the low byte.
  const px = new Uint32Array(rgba.buffer, rgba.byteOffset, rgba.byteLength >> 2);
  const ySize = width * height;
  const cw = width >> 1;
  const uBase = ySize;
  const vBase = ySize + (ySize >> 2);
  for (let j = 0; j < h; j += 2) {
    const r0 = j * rw;
    const r1 = r0 + rw;
    const yRow0 = (y + j) * width + x;
    const yRow1 = yRow0 + width;
    const cRow = uBase + ((y + j) >> 1) * cw + (x >> 1);
    const vRow = cRow - uBase + vBase;
    for (let i = 0; i < w; i += 2) {
      const a = px[r0 + i];
      const b = px[r0 + i + 1];
      const c = px[r1 + i];
      const d = px[r1 + i + 1];
      const ar = a & 255, ag = (a >>> 8) & 255, ab = (a >>> 16) & 255;
      const br = b & 255, bg = (b >>> 8) & 255, bb = (b >>> 16) & 255;
      const cr = c & 255, cg = (c >>> 8) & 255, cb = (c >>> 16) & 255;
      const dr = d & 255, dg = (d >>> 8) & 255, db = (d >>> 16) & 255;
      out[yRow0 + i] = ((11966 * ar + 40254 * ag + 4064 * ab + 32768) >> 16) + 16;
      out[yRow0 + i + 1] = ((11966 * br + 40254 * bg + 4064 * bb + 32768) >> 16) + 16;
      out[yRow1 + i] = ((11966 * cr + 40254 * cg + 4064 * cb + 32768) >> 16) + 16;
      out[yRow1 + i + 1] = ((11966 * dr + 40254 * dg + 4064 * db + 32768) >> 16) + 16;
      // Chroma from the 2 × 2 average (the sums are four times the colour).
      const sr = ar + br + cr + dr;
      const sg = ag + bg + cg + dg;
      const sb = ab + bb + cb + db;
      out[cRow + (i >> 1)] = ((-6598 * sr - 22187 * sg + 28784 * sb + 131072) >> 18) + 128;
      out[vRow + (i >> 1)] = ((28784 * sr - 26148 * sg - 2637 * sb + 131072) >> 18) + 128;
    }
  }
}

// Where transcript y=0 sits on the video's screen (newest at the bottom once
// the messages fill it).
function offsetFor(conversation, transcript, chrome, g = PORTRAIT) {
  const room = g.screen - chrome.top - chrome.bottom;
  if (transcript.height <= room) return chrome.top;
  return g.screen - chrome.bottom - transcript.height;
}

// The typing bubble's rectangle on the video, in even device pixels.
function typingRect(transcript, offset, g = PORTRAIT) {
  const block = transcript.blocks.find((b) => b.id === 'typing');
  const part = block?.parts.find((p) => p.type === 'typing');
  if (!part) return null;
  const even = (v) => Math.max(0, Math.floor(v / 2) * 2);
  const x = even((part.x - 4) * g.scale);
  const y = even((block.y + offset + part.y - 4) * g.scale);
  const w = Math.min(g.screenW - x, even((part.w + 8) * g.scale + 2));
  const h = Math.min(g.screenH - y, even((part.h + 8) * g.scale + 2));
  return w > 0 && h > 0 ? { x: x + g.ox, y, w, h } : null;
}

// The rows between the header and the input bar, in even device pixels.
function messagesRect(chrome, g = PORTRAIT) {
  const y = Math.floor((chrome.top * g.scale) / 2) * 2;
  const bottom = Math.ceil(((g.screen - chrome.bottom) * g.scale) / 2) * 2;
  return { x: g.ox, y, w: g.screenW, h: Math.min(g.screenH, bottom) - y };
}

// The input bar and what lies below it.
function barRect(chrome, g = PORTRAIT) {
  const y = Math.floor(((g.screen - chrome.bottom) * g.scale) / 2) * 2;
  return { x: g.ox, y, w: g.screenW, h: g.screenH - y };
}

// The conversation with one message's tapbacks not there yet.
function withoutTapbacks(conversation, index) {
  const messages = conversation.messages.slice();
  const { reactions, ...rest } = messages[index];
  messages[index] = rest;
  return { ...conversation, messages };
}

// The page's sounds and the music as an encoded audio track; null without sound.
async function soundFor(timeline, { sound, music, musicVolume }) {
  if (!sound) return null;
  const { config, track } = await pickAudioConfig();
  const samples = soundTrack(timeline.events, timeline.frames, FPS, { music, musicVolume });
  return { track, chunks: await encodeSound(samples, { config }) };
}

// Options, each defaulting to the conversation's video settings
// (conversation.video): speed (0.5 to 3), sound (true), framing ('portrait',
// 'square', 'landscape'), music (decoded audio, not stored) and musicVolume.
export async function encodeVideo(conversation, {
  onProgress, signal, pictures, measure, checkAbort, blobToBase64,
  speed, sound, framing, music = null, musicVolume,
}) {
  const settings = conversation.video ?? {};
  const g = framingOf(framing ?? settings.framing);
  const VIDEO_WIDTH = g.width;
  const VIDEO_HEIGHT = g.height;
  const SCALE = g.scale;
  const SCREEN = g.screen;
  const FULL = { x: 0, y: 0, w: VIDEO_WIDTH, h: VIDEO_HEIGHT };
  const config = await pickConfig(VIDEO_WIDTH, VIDEO_HEIGHT);
  checkAbort(signal);
  const timeline = videoTimeline(conversation, { speed: speed ?? settings.speed });
  const audio = await soundFor(timeline, {
    sound: sound ?? settings.sound ?? true, music, musicVolume: musicVolume ?? settings.musicVolume ?? 0.5,
  });
  checkAbort(signal);
  const canvas = document.createElement('canvas');
  canvas.width = VIDEO_WIDTH;
  canvas.height = VIDEO_HEIGHT;
  const ctx = canvas.getContext('2d', { alpha: false, willReadFrequently: true });

  const output = new Output({ format: new Mp4OutputFormat({ fastStart: 'in-memory' }), target: new BufferTarget() });
  const source = new EncodedVideoPacketSource('avc');
  output.addVideoTrack(source, { frameRate: FPS });
  const audioSource = audio ? new EncodedAudioPacketSource(audio.track) : null;
  if (audioSource) output.addAudioTrack(audioSource);
  await output.start();
  if (audioSource) {
    for (const { chunk, meta } of audio.chunks) await audioSource.add(EncodedPacket.fromEncodedChunk(chunk), meta);
    audioSource.close();
  }
  const backdrop = conversation.look?.theme === 'dark' ? '#1C1C1E' : '#D9DADF';

  let muxing = Promise.resolve();
  let failure = null;
  const encoder = new VideoEncoder({
    output: (chunk, meta) => {
      const packet = EncodedPacket.fromEncodedChunk(chunk);
      muxing = muxing.then(() => source.add(packet, meta)).catch((e) => { failure ??= e; });
    },
    error: (e) => { failure ??= e; },
  });
  encoder.configure(config);
  // Waits for the encoder to take a frame, without spinning where it says so.
  const drained = 'ondequeue' in encoder
    ? () => new Promise((resolve) => encoder.addEventListener('dequeue', resolve, { once: true }))
    : yieldToLoop;

  const heights = chromeHeights(conversation);
  const frameDuration = 1e6 / FPS;
  const yuv = new Uint8Array(VIDEO_WIDTH * VIDEO_HEIGHT * 1.5);
  let frame = 0;
  let previousOffset = null;
  let still = null;
  let drawnAny = false;
  let shownDraft = null;
  try {
    for (const segment of timeline.segments) {
      const shown = segment.bare >= 0 ? withoutTapbacks(conversation, segment.bare) : conversation;
      const transcript = layoutTranscript(shown, measure, { count: segment.count, typing: segment.typing });
      const target = offsetFor(conversation, transcript, heights, g);
      const from = previousOffset ?? target;
      const arrived = segment.appeared || segment.typing;
      const newest = arrived ? transcript.blocks[transcript.blocks.length - 1]?.id : null;
      let drawnStatic = false;
      for (let i = 0; i < segment.frames; i++, frame++) {
        checkAbort(signal);
        if (failure) throw failure;
        const moving = i < Math.max(APPEAR_FRAMES, SCROLL_FRAMES) && (newest || from !== target);
        let draft = null;
        if (segment.draft) {
          let typed = 0;
          while (typed < segment.draft.at.length && segment.draft.at[typed] <= i) typed++;
          draft = typed ? segment.draft.chars.slice(0, typed).join('') : null;
        }
        const barChanged = draft !== shownDraft;
        if (segment.typing || moving || !drawnStatic || barChanged) {
          const p = ease(Math.min(1, (i + 1) / SCROLL_FRAMES));
          const offset = from + (target - from) * p;
          const appear = newest ? { id: newest, progress: ease(Math.min(1, (i + 1) / APPEAR_FRAMES)) } : null;
          // Once the typing bubble has settled only its dots move: redraw and
          // convert just that rectangle.
          const dots = segment.typing && !moving && drawnStatic && !barChanged ? typingRect(transcript, offset, g) : null;
          // Otherwise the messages' area changes; the status bar, header and
          // input bar (opaque, drawn over the messages) do not, unless a
          // draft is being typed into the bar.
          const onlyBar = barChanged && drawnStatic && !moving && !segment.typing;
          const r = !drawnAny ? FULL : onlyBar ? barRect(heights, g)
            : barChanged ? { ...messagesRect(heights, g), h: g.screenH - messagesRect(heights, g).y } : dots ?? messagesRect(heights, g);
          drawnAny = true;
          ctx.save();
          if (r !== FULL) {
            ctx.beginPath();
            ctx.rect(r.x, r.y, r.w, r.h);
            ctx.clip();
          } else if (g.ox) {
            ctx.setTransform(1, 0, 0, 1, 0, 0);
            ctx.fillStyle = backdrop;
            ctx.fillRect(0, 0, VIDEO_WIDTH, VIDEO_HEIGHT);
            ctx.beginPath();
            ctx.rect(g.ox, 0, g.screenW, g.screenH);
            ctx.clip();
          }
          paintScreen(ctx, conversation, transcript, {
            height: SCREEN, offset, scale: SCALE, pictures, time: frame / FPS, appear, draft, originX: g.ox,
          });
          ctx.restore();
          shownDraft = draft;
          const pixels = ctx.getImageData(r.x, r.y, r.w, r.h).data;
          rgbaToI420(pixels, r.w, r.x, r.y, r.w, r.h, yuv, VIDEO_WIDTH, VIDEO_HEIGHT);
          drawnStatic = !moving;
          still?.close();
          still = null;
        }
        const timing = { timestamp: Math.round(frame * frameDuration), duration: Math.round(frameDuration) };
        // An unchanged screen is the same frame again, without a copy.
        still ??= new VideoFrame(yuv, {
          format: 'I420', codedWidth: VIDEO_WIDTH, codedHeight: VIDEO_HEIGHT, colorSpace: COLOR_SPACE, ...timing,
        });
        const videoFrame = new VideoFrame(still, timing);
        encoder.encode(videoFrame, { keyFrame: frame % KEYFRAME_EVERY === 0 });
        videoFrame.close();
        while (encoder.encodeQueueSize > QUEUE) await drained();
        if (frame % 5 === 0) {
          onProgress?.(frame / timeline.frames);
          await yieldToLoop();
        }
      }
      previousOffset = target;
    }
    still?.close();
    still = null;
    await encoder.flush();
    await muxing;
    if (failure) throw failure;
    checkAbort(signal);
    await output.finalize();
  } catch (error) {
    still?.close();
    if (encoder.state !== 'closed') encoder.close();
    if (output.state !== 'finalized' && output.state !== 'canceled') await output.cancel().catch(() => {});
    throw error;
  } finally {
    canvas.width = canvas.height = 0;
  }
  if (encoder.state !== 'closed') encoder.close();
  onProgress?.(1);
  const mp4 = await blobToBase64(new Blob([output.target.buffer], { type: 'video/mp4' }));
  return {
    mp4, frames: timeline.frames, seconds: timeline.seconds, width: VIDEO_WIDTH, height: VIDEO_HEIGHT,
    sound: audio?.track ?? null, events: timeline.events,
  };
}
