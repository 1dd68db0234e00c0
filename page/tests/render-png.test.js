import { inflateSync, crc32 as zlibCrc32 } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { adler32, adler32Combine, assemblePng, crc32, deflateStrip } from '../src/render/png.js';

// A picture like a screenshot: flat areas, a gradient, noise, repeated rows
// and runs of every length around the deflate match limit.
function picture(width, height, seed = 1) {
  const rgba = new Uint8Array(width * height * 4);
  let s = seed;
  const random = () => { s = (s * 1103515245 + 12345) >>> 0; return s >>> 24; };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      let r = 255, g = 255, b = 255;
      if (y % 40 < 10) { r = 10; g = 132; b = 254; } // a bubble band
      else if (y % 40 < 14) { r = (x * 7) & 255; g = (y * 3) & 255; b = x & 255; } // gradient rows
      else if (y % 40 === 20) { r = random(); g = random(); b = random(); } // noise
      else if (y % 40 === 25 && x < (y % 259) + 3) { r = 0; g = 0; b = 0; } // runs of 3 … 261
      rgba[o] = r; rgba[o + 1] = g; rgba[o + 2] = b; rgba[o + 3] = 255;
    }
  }
  return rgba;
}

// The chunks of a PNG file, each checked against zlib's CRC.
function chunks(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  for (let p = 8; p < bytes.length;) {
    const length = view.getUint32(p);
    const type = String.fromCharCode(...bytes.subarray(p + 4, p + 8));
    const data = bytes.subarray(p + 8, p + 8 + length);
    expect(view.getUint32(p + 8 + length)).toBe(zlibCrc32(bytes.subarray(p + 4, p + 8 + length)));
    out.push({ type, data });
    p += 12 + length;
  }
  return out;
}

// Decodes what the encoder writes (RGB, Sub and Up filters) back to RGBA.
function decode(bytes) {
  const list = chunks(bytes);
  const header = new DataView(list[0].data.buffer, list[0].data.byteOffset);
  const width = header.getUint32(0);
  const height = header.getUint32(4);
  expect([list[0].type, list[0].data[8], list[0].data[9], list.at(-1).type]).toEqual(['IHDR', 8, 2, 'IEND']);
  const raw = inflateSync(Buffer.concat(list.filter((c) => c.type === 'IDAT').map((c) => c.data))); // checks Adler-32 too
  expect(raw.length).toBe(height * (width * 3 + 1));
  const rgba = new Uint8Array(width * height * 4);
  const line = new Uint8Array(width * 3);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (width * 3 + 1)];
    const row = raw.subarray(y * (width * 3 + 1) + 1, (y + 1) * (width * 3 + 1));
    for (let i = 0; i < row.length; i++) {
      if (filter === 1) line[i] = (row[i] + (i >= 3 ? line[i - 3] : 0)) & 255;
      else if (filter === 2) line[i] = (row[i] + line[i]) & 255;
      else throw new Error(`unexpected filter ${filter}`);
    }
    for (let x = 0; x < width; x++) {
      rgba.set([line[x * 3], line[x * 3 + 1], line[x * 3 + 2], 255], (y * width + x) * 4);
    }
  }
  return { width, height, rgba };
}

async function encode(rgba, width, height, stripRows) {
  const pieces = [];
  for (let row = 0; row < height; row += stripRows) {
    const rows = Math.min(stripRows, height - row);
    const strip = rgba.slice(row * width * 4, (row + rows) * width * 4);
    const previous = row > 0 ? rgba.slice((row - 1) * width * 4, row * width * 4) : null;
    pieces.push(deflateStrip(strip, width, rows, previous));
  }
  return new Uint8Array(await assemblePng(width, height, pieces).arrayBuffer());
}

describe('the strip PNG encoder', () => {
  it.each([
    ['one strip', 300, 120, 1000],
    ['strips of uneven rows', 300, 121, 17],
    ['one-row strips', 40, 41, 1],
    ['a narrow picture', 1, 80, 9],
  ])('round-trips %s through zlib', async (_, width, height, stripRows) => {
    const rgba = picture(width, height);
    const decoded = decode(await encode(rgba, width, height, stripRows));
    expect([decoded.width, decoded.height]).toEqual([width, height]);
    expect(Buffer.from(decoded.rgba).equals(Buffer.from(rgba))).toBe(true);
  });

  it('compresses flat screenshots well', async () => {
    const width = 1170;
    const height = 600;
    const rgba = picture(width, height);
    for (let y = 0; y < height; y++) {
      if (y % 40 === 20 || (y % 40 >= 10 && y % 40 < 14)) rgba.fill(255, y * width * 4, (y + 1) * width * 4); // no noise, no gradient
    }
    const bytes = await encode(rgba, width, height, 256);
    expect(bytes.length).toBeLessThan((width * height * 3) / 50);
  });

  it('computes the checksums zlib computes', () => {
    const a = Uint8Array.from({ length: 100000 }, (_, i) => (i * 31 + (i >> 7)) & 255);
    const b = Uint8Array.from({ length: 70001 }, (_, i) => 255 - (i & 255));
    expect(crc32(a)).toBe(zlibCrc32(a));
    const both = new Uint8Array(a.length + b.length);
    both.set(a);
    both.set(b, a.length);
    expect(adler32Combine(adler32(a), adler32(b), b.length)).toBe(adler32(both));
    expect(adler32(new Uint8Array(0))).toBe(1);
  });
});
