// The video export: the screen at 1080 × 1920 (the phone's width, a 9:16
// screen), drawn frame by frame after the timeline, encoded to H.264 with
// WebCodecs and put in an MP4 with mediabunny.

import { BufferTarget, EncodedPacket, EncodedVideoPacketSource, Mp4OutputFormat, Output } from 'mediabunny';
import { SCREEN_WIDTH, chromeHeights, layoutTranscript } from './layout.js';
import { paintScreen } from './paint.js';
import { FPS, videoTimeline } from './timeline.js';

export const VIDEO_WIDTH = 1080;
export const VIDEO_HEIGHT = 1920;
const SCALE = VIDEO_WIDTH / SCREEN_WIDTH;
const SCREEN = VIDEO_HEIGHT / SCALE; // CSS pixels of screen height
const KEYFRAME_EVERY = 2 * FPS;
const APPEAR_FRAMES = 8;
const SCROLL_FRAMES = 8;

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

export async function pickConfig() {
  touchMediaStack();
  if (typeof VideoEncoder === 'undefined') throw new Error('Video export needs WebCodecs, which this web view lacks.');
  for (const codec of CODECS) {
    const config = {
      codec, width: VIDEO_WIDTH, height: VIDEO_HEIGHT, framerate: FPS, bitrate: 6_000_000,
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

// Where transcript y=0 sits on the video's screen (newest at the bottom once
// the messages fill it).
function offsetFor(conversation, transcript, chrome) {
  const room = SCREEN - chrome.top - chrome.bottom;
  if (transcript.height <= room) return chrome.top;
  return SCREEN - chrome.bottom - transcript.height;
}

export async function encodeVideo(conversation, { onProgress, signal, pictures, measure, checkAbort, blobToBase64 }) {
  const config = await pickConfig();
  checkAbort(signal);
  const timeline = videoTimeline(conversation);
  const canvas = document.createElement('canvas');
  canvas.width = VIDEO_WIDTH;
  canvas.height = VIDEO_HEIGHT;
  const ctx = canvas.getContext('2d', { alpha: false });

  const output = new Output({ format: new Mp4OutputFormat({ fastStart: 'in-memory' }), target: new BufferTarget() });
  const source = new EncodedVideoPacketSource('avc');
  output.addVideoTrack(source, { frameRate: FPS });
  await output.start();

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

  const heights = chromeHeights(conversation);
  const frameDuration = 1e6 / FPS;
  let frame = 0;
  let previousOffset = null;
  try {
    for (const segment of timeline.segments) {
      const transcript = layoutTranscript(conversation, measure, { count: segment.count, typing: segment.typing });
      const target = offsetFor(conversation, transcript, heights);
      const from = previousOffset ?? target;
      const arrived = segment.appeared || segment.typing;
      const newest = arrived ? transcript.blocks[transcript.blocks.length - 1]?.id : null;
      let drawnStatic = false;
      for (let i = 0; i < segment.frames; i++, frame++) {
        checkAbort(signal);
        if (failure) throw failure;
        const moving = i < Math.max(APPEAR_FRAMES, SCROLL_FRAMES) && (newest || from !== target);
        if (segment.typing || moving || !drawnStatic) {
          const p = ease(Math.min(1, (i + 1) / SCROLL_FRAMES));
          const offset = from + (target - from) * p;
          const appear = newest ? { id: newest, progress: ease(Math.min(1, (i + 1) / APPEAR_FRAMES)) } : null;
          paintScreen(ctx, conversation, transcript, {
            height: SCREEN, offset, scale: SCALE, pictures, time: frame / FPS, appear,
          });
          drawnStatic = !segment.typing && !moving;
        }
        const videoFrame = new VideoFrame(canvas, { timestamp: Math.round(frame * frameDuration), duration: Math.round(frameDuration) });
        encoder.encode(videoFrame, { keyFrame: frame % KEYFRAME_EVERY === 0 });
        videoFrame.close();
        while (encoder.encodeQueueSize > 3) await yieldToLoop();
        if (frame % 5 === 0) {
          onProgress?.(frame / timeline.frames);
          await yieldToLoop();
        }
      }
      previousOffset = target;
    }
    await encoder.flush();
    await muxing;
    if (failure) throw failure;
    checkAbort(signal);
    await output.finalize();
  } catch (error) {
    if (encoder.state !== 'closed') encoder.close();
    if (output.state !== 'finalized' && output.state !== 'canceled') await output.cancel().catch(() => {});
    throw error;
  } finally {
    canvas.width = canvas.height = 0;
  }
  if (encoder.state !== 'closed') encoder.close();
  onProgress?.(1);
  const mp4 = await blobToBase64(new Blob([output.target.buffer], { type: 'video/mp4' }));
  return { mp4, frames: timeline.frames, seconds: timeline.seconds };
}
