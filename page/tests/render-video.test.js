import { describe, expect, it } from 'vitest';
import { rgbaToI420 } from '../src/render/video.js';
import { soundTrack } from '../src/render/sound.js';

// BT.709, limited range, in floating point: what the integer code approximates.
function reference([r, g, b]) {
  const y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return [16 + (219 * y) / 255, 128 + (224 * (b - y)) / (1.8556 * 255), 128 + (224 * (r - y)) / (1.5748 * 255)];
}

function solid(width, height, rgb) {
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) rgba.set([...rgb, 255], i * 4);
  return rgba;
}

describe('the video frames\u2019 colour conversion', () => {
  it.each([
    ['white', [255, 255, 255]], ['black', [0, 0, 0]], ['own bubble blue', [11, 132, 254]],
    ['SMS green', [52, 199, 89]], ['received grey', [233, 233, 235]], ['red', [255, 59, 48]],
  ])('turns %s into BT.709 limited-range YUV', (_, rgb) => {
    const w = 8;
    const h = 4;
    const out = new Uint8Array(w * h * 1.5);
    rgbaToI420(solid(w, h, rgb), w, 0, 0, w, h, out, w, h);
    const [y, u, v] = reference(rgb);
    for (let i = 0; i < w * h; i++) expect(Math.abs(out[i] - y)).toBeLessThanOrEqual(1);
    for (let i = 0; i < (w * h) / 4; i++) {
      expect(Math.abs(out[w * h + i] - u)).toBeLessThanOrEqual(1);
      expect(Math.abs(out[w * h * 1.25 + i] - v)).toBeLessThanOrEqual(1);
    }
  });

  it('writes only the rectangle it is given, chroma from 2 \u00d7 2 averages', () => {
    const width = 16;
    const height = 8;
    const out = new Uint8Array(width * height * 1.5).fill(7);
    // A 4 × 2 rectangle at (6, 2): left column pair white, right pair black.
    const rgba = new Uint8Array(4 * 2 * 4);
    for (let y = 0; y < 2; y++) {
      for (let x = 0; x < 4; x++) rgba.set(x < 2 ? [255, 255, 255, 255] : [0, 0, 0, 255], (y * 4 + x) * 4);
    }
    rgbaToI420(rgba, 4, 6, 2, 4, 2, out, width, height);
    const lumaChanged = [];
    for (let i = 0; i < width * height; i++) if (out[i] !== 7) lumaChanged.push([i % width, Math.floor(i / width), out[i]]);
    expect(lumaChanged).toEqual([
      [6, 2, 235], [7, 2, 235], [8, 2, 16], [9, 2, 16],
      [6, 3, 235], [7, 3, 235], [8, 3, 16], [9, 3, 16],
    ]);
    const u = out.subarray(width * height, width * height * 1.25);
    const changed = [...u].map((value, i) => [i, value]).filter(([, value]) => value !== 7);
    expect(changed).toEqual([[8 + 3, 128], [8 + 4, 128]]); // chroma row 1, columns 3 and 4
  });
});

describe('the video\u2019s sound track', () => {
  const peakNear = (channel, at, span) => {
    let peak = 0;
    for (let i = Math.max(0, at); i < Math.min(channel.length, at + span); i++) peak = Math.max(peak, Math.abs(channel[i]));
    return peak;
  };
  it('is exactly as long as the video and sounds each event where it falls, keys softly', () => {
    const events = [{ frame: 10, kind: 'receive' }, { frame: 40, kind: 'key' }, { frame: 60, kind: 'send' }, { frame: 80, kind: 'tapback' }];
    const [left, right] = soundTrack(events, 100, 30);
    expect(left.length).toBe(100 * 1600);
    expect(right.length).toBe(left.length);
    const frame = (f) => f * 1600;
    expect(peakNear(left, frame(10), 1600)).toBeGreaterThan(0.3);
    expect(peakNear(right, frame(60), 1600)).toBeGreaterThan(0.3);
    const key = peakNear(left, frame(40), 1600);
    expect(key).toBeGreaterThan(0.005);
    expect(key).toBeLessThan(0.1);
    expect(peakNear(left, frame(80), 1600)).toBeLessThan(0.2);
    // Silence before the first sound and between them.
    expect(peakNear(left, 0, frame(10))).toBe(0);
    expect(peakNear(left, frame(30), frame(9))).toBeLessThan(1e-3);
  });

  it('mixes music under the sounds at its volume, looped and faded out at the end', () => {
    const tone = new Float32Array(4800).map((_, i) => Math.sin(i / 5));
    const music = { sampleRate: 48000, channels: [tone, tone] };
    const [loud] = soundTrack([], 90, 30, { music, musicVolume: 1 });
    const [soft] = soundTrack([], 90, 30, { music, musicVolume: 0.25 });
    const [none] = soundTrack([], 90, 30, { music, musicVolume: 0 });
    const middle = 45 * 1600;
    expect(peakNear(loud, middle, 4800)).toBeCloseTo(0.4, 2);
    expect(peakNear(soft, middle, 4800)).toBeCloseTo(0.1, 2);
    expect(peakNear(none, middle, 4800)).toBe(0);
    expect(peakNear(loud, loud.length - 200, 200)).toBeLessThan(0.01);
  });
});
