// The video's sound, made here sample by sample: a bell when a message
// arrives, a soft rising whoosh when the person sends one, a quiet click per
// key while typing and a small pop for a tapback, with an optional music file
// of the person's mixed under them. Then AAC (Opus where the encoder has no
// AAC) through WebCodecs, ready for the MP4.

export const SAMPLE_RATE = 48000;
export const CHANNELS = 2;

const TAU = Math.PI * 2;

// Each sound as mono samples, made once.
function receiveSound() {
  const n = Math.round(0.45 * SAMPLE_RATE);
  const out = new Float32Array(n);
  // Two bell strikes a fifth apart, 80 ms between them.
  const strike = (start, f, gain) => {
    for (let i = start; i < n; i++) {
      const t = (i - start) / SAMPLE_RATE;
      const env = Math.exp(-t / 0.11) * Math.min(1, t / 0.002);
      out[i] += gain * env * (Math.sin(TAU * f * t) + 0.35 * Math.sin(TAU * 2.76 * f * t) * Math.exp(-t / 0.04));
    }
  };
  strike(0, 1046.5, 0.34);
  strike(Math.round(0.08 * SAMPLE_RATE), 1568, 0.3);
  return out;
}

function sendSound() {
  const n = Math.round(0.16 * SAMPLE_RATE);
  const out = new Float32Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / SAMPLE_RATE;
    const f = 520 + 1100 * (t / 0.16);
    phase += (TAU * f) / SAMPLE_RATE;
    const env = Math.min(1, t / 0.004) * Math.exp(-t / 0.05);
    out[i] = 0.46 * env * Math.sin(phase);
  }
  return out;
}

// Noise through a simple high-pass, a few milliseconds long; seeded, so the
// same video makes the same sound.
function keySound() {
  const n = Math.round(0.012 * SAMPLE_RATE);
  const out = new Float32Array(n);
  let seed = 12345;
  let last = 0;
  for (let i = 0; i < n; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const noise = seed / 2147483648 - 1;
    const t = i / SAMPLE_RATE;
    out[i] = 0.04 * Math.exp(-t / 0.0018) * (noise - last);
    last = noise;
  }
  return out;
}

function tapbackSound() {
  const n = Math.round(0.09 * SAMPLE_RATE);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const t = i / SAMPLE_RATE;
    out[i] = 0.16 * Math.min(1, t / 0.002) * Math.exp(-t / 0.022) * Math.sin(TAU * 1380 * t);
  }
  return out;
}

let sounds = null;
function soundOf(kind) {
  sounds ??= { receive: receiveSound(), send: sendSound(), key: keySound(), tapback: tapbackSound() };
  return sounds[kind];
}

// A decoded music file (an AudioBuffer, or { sampleRate, channels: [Float32Array] })
// at the track's rate; decoded by the web view's own decoders.
export async function decodeMusic(bytes) {
  if (typeof OfflineAudioContext === 'undefined') throw new Error('This web view can\u2019t read music files.');
  const context = new OfflineAudioContext(CHANNELS, 1, SAMPLE_RATE);
  try {
    return await context.decodeAudioData(bytes.slice(0));
  } catch {
    throw new Error('That music file couldn\u2019t be read.');
  }
}

function musicChannels(music) {
  if (!music) return null;
  if (Array.isArray(music.channels)) return music.channels;
  return Array.from({ length: music.numberOfChannels }, (_, i) => music.getChannelData(i));
}

// The whole track for a video of `frames` frames at `fps`: stereo planar
// samples. `events`: { frame, kind } from the timeline. The music (looped,
// faded in and out) sits at `musicVolume` (0 to 1) under the sounds.
export function soundTrack(events, frames, fps, { music = null, musicVolume = 0.5 } = {}) {
  const length = Math.round((frames * SAMPLE_RATE) / fps);
  const left = new Float32Array(length);
  const right = new Float32Array(length);
  const source = musicChannels(music);
  if (source?.length && source[0].length) {
    const gain = Math.max(0, Math.min(1, musicVolume)) * 0.4;
    const l = source[0];
    const r = source[1] ?? source[0];
    const fadeIn = Math.round(0.3 * SAMPLE_RATE);
    const fadeOut = Math.min(length, Math.round(1.5 * SAMPLE_RATE));
    for (let i = 0; i < length; i++) {
      const k = i % l.length;
      const env = Math.min(1, i / fadeIn, (length - i) / fadeOut);
      left[i] = l[k] * gain * env;
      right[i] = r[k] * gain * env;
    }
  }
  for (const { frame, kind } of events) {
    const sound = soundOf(kind);
    if (!sound) continue;
    const at = Math.round((frame * SAMPLE_RATE) / fps);
    // Sends lean a little right and arrivals a little left, as the bubbles do.
    const pan = kind === 'send' ? 0.15 : kind === 'receive' ? -0.15 : 0;
    const gl = 1 - Math.max(0, pan);
    const gr = 1 + Math.min(0, pan);
    for (let i = 0; i < sound.length && at + i < length; i++) {
      if (at + i < 0) continue;
      left[at + i] += sound[i] * gl;
      right[at + i] += sound[i] * gr;
    }
  }
  for (let i = 0; i < length; i++) {
    left[i] = Math.max(-1, Math.min(1, left[i]));
    right[i] = Math.max(-1, Math.min(1, right[i]));
  }
  return [left, right];
}

// AAC-LC first; Opus in MP4 where this machine's encoder has no AAC.
const AUDIO_CODECS = [
  { codec: 'mp4a.40.2', track: 'aac' },
  { codec: 'opus', track: 'opus' },
];

export async function pickAudioConfig() {
  if (typeof AudioEncoder === 'undefined') throw new Error('Video sound needs WebCodecs audio, which this web view lacks.');
  for (const { codec, track } of AUDIO_CODECS) {
    const config = { codec, sampleRate: SAMPLE_RATE, numberOfChannels: CHANNELS, bitrate: 128_000 };
    try {
      const { supported } = await AudioEncoder.isConfigSupported(config);
      if (supported) return { config, track };
    } catch { /* try the next codec */ }
  }
  throw new Error('This system has no AAC or Opus encoder (install gstreamer1.0-plugins-bad).');
}

// Encodes the planar track; resolves with the chunks in order, each with the
// encoder's metadata, for the muxer.
export async function encodeSound([left, right], { config }) {
  const chunks = [];
  let failure = null;
  const encoder = new AudioEncoder({
    output: (chunk, meta) => chunks.push({ chunk, meta }),
    error: (e) => { failure ??= e; },
  });
  encoder.configure(config);
  const block = 4800; // 100 ms
  const buffer = new Float32Array(block * CHANNELS);
  for (let at = 0; at < left.length; at += block) {
    const n = Math.min(block, left.length - at);
    const data = n === block ? buffer : new Float32Array(n * CHANNELS);
    data.set(left.subarray(at, at + n), 0);
    data.set(right.subarray(at, at + n), n);
    const audio = new AudioData({
      format: 'f32-planar', sampleRate: SAMPLE_RATE, numberOfFrames: n, numberOfChannels: CHANNELS,
      timestamp: Math.round((at * 1e6) / SAMPLE_RATE), data,
    });
    encoder.encode(audio);
    audio.close();
    if (failure) break;
  }
  if (!failure) await encoder.flush();
  if (encoder.state !== 'closed') encoder.close();
  if (failure) throw failure;
  return chunks;
}
