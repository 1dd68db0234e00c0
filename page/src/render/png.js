// A PNG encoder for tall screenshots that compresses horizontal strips in
// parallel. The canvas's own encoder is one thread over the whole picture
// (seconds for a long conversation at 3×); screenshots are mostly flat
// colour, so a deflate of runs alone compresses them well and fast.
//
// Each strip becomes one IDAT chunk holding a piece of a single zlib stream:
// fixed-Huffman blocks that are never final, closed by an empty stored block
// so the piece ends on a byte boundary and pieces simply follow each other.
// The last chunk ends the stream and carries the Adler-32 of all of it,
// combined from the strips' own.

const BPP = 3; // RGB: screenshots are opaque

// ---- checksums -----------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes, crc = 0) {
  let c = ~crc >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

const BASE = 65521;
export function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length;) {
    const end = Math.min(bytes.length, i + 3800); // sums stay below 2^31
    for (; i < end; i++) { a += bytes[i]; b += a; }
    a %= BASE;
    b %= BASE;
  }
  return ((b << 16) | a) >>> 0;
}

// The Adler-32 of two pieces one after the other, from theirs and the second's length.
export function adler32Combine(first, second, secondLength) {
  const rem = secondLength % BASE;
  let a = first & 0xffff;
  let b = (rem * a) % BASE;
  a += (second & 0xffff) + BASE - 1;
  b += ((first >>> 16) & 0xffff) + ((second >>> 16) & 0xffff) + BASE - rem;
  if (a >= BASE) a -= BASE;
  if (a >= BASE) a -= BASE;
  if (b >= BASE << 1) b -= BASE << 1;
  if (b >= BASE) b -= BASE;
  return ((b << 16) | a) >>> 0;
}

// ---- deflate of runs -----------------------------------------------------

// Fixed Huffman codes, bit-reversed for the LSB-first stream.
function reverse(code, length) {
  let r = 0;
  for (let i = 0; i < length; i++) { r = (r << 1) | (code & 1); code >>= 1; }
  return r;
}
const LIT_CODE = new Uint16Array(288);
const LIT_LEN = new Uint8Array(288);
for (let s = 0; s < 288; s++) {
  let code;
  let len;
  if (s < 144) { code = 0x30 + s; len = 8; } else if (s < 256) { code = 0x190 + s - 144; len = 9; } else if (s < 280) { code = s - 256; len = 7; } else { code = 0xc0 + s - 280; len = 8; }
  LIT_CODE[s] = reverse(code, len);
  LIT_LEN[s] = len;
}
const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
// For each match length: the bits of its symbol and extra bits, and how many.
const MATCH_BITS = new Uint32Array(259);
const MATCH_LEN = new Uint8Array(259);
for (let i = 0; i < LENGTH_BASE.length; i++) {
  const top = i + 1 < LENGTH_BASE.length ? LENGTH_BASE[i + 1] : 259;
  for (let l = LENGTH_BASE[i]; l < top && l <= 258; l++) {
    const s = 257 + i;
    const extra = l - LENGTH_BASE[i];
    // Symbol, its extra bits, then distance code 0 (distance 1): five zero bits.
    MATCH_BITS[l] = LIT_CODE[s] | (extra << LIT_LEN[s]);
    MATCH_LEN[l] = LIT_LEN[s] + LENGTH_EXTRA[i] + 5;
  }
}

class BitWriter {
  constructor(capacity) {
    this.out = new Uint8Array(Math.max(1024, capacity));
    this.pos = 0;
    this.bits = 0;
    this.count = 0;
  }
  write(value, length) {
    this.bits |= value << this.count;
    this.count += length;
    while (this.count >= 8) {
      if (this.pos === this.out.length) this.#grow();
      this.out[this.pos++] = this.bits & 0xff;
      this.bits >>>= 8;
      this.count -= 8;
    }
  }
  align() {
    if (this.count > 0) this.write(0, 8 - this.count);
  }
  bytes(list) {
    for (const b of list) this.write(b, 8);
  }
  #grow() {
    const bigger = new Uint8Array(this.out.length * 2);
    bigger.set(this.out);
    this.out = bigger;
  }
  result() {
    return this.out.subarray(0, this.pos);
  }
}

// Filters the strip's rows (RGBA in, RGB out) and deflates them. Rows equal
// to the one above use the Up filter (all zeros), others Sub; both turn flat
// colour into runs of one byte, which become distance-1 matches.
// previous: the RGBA row above the strip, or null for the picture's top.
// Returns { data (the piece of the zlib stream), adler, length (filtered bytes) }.
export function deflateStrip(rgba, width, rows, previous) {
  const rowBytes = width * BPP;
  const filtered = new Uint8Array(rows * (rowBytes + 1));
  const stride = width * 4;
  let o = 0;
  for (let y = 0; y < rows; y++) {
    const row = y * stride;
    const above = y > 0 ? row - stride : -1;
    let same = y > 0 || previous !== null;
    if (same) {
      const src = y > 0 ? rgba : previous;
      const base = y > 0 ? above : 0;
      for (let x = 0; x < stride; x += 4) {
        if (rgba[row + x] !== src[base + x] || rgba[row + x + 1] !== src[base + x + 1] || rgba[row + x + 2] !== src[base + x + 2]) { same = false; break; }
      }
    }
    if (same) {
      filtered[o++] = 2; // Up: every byte zero
      o += rowBytes;
      continue;
    }
    filtered[o++] = 1; // Sub
    let pr = 0;
    let pg = 0;
    let pb = 0;
    for (let x = 0; x < stride; x += 4) {
      const r = rgba[row + x];
      const g = rgba[row + x + 1];
      const b = rgba[row + x + 2];
      filtered[o++] = (r - pr) & 0xff;
      filtered[o++] = (g - pg) & 0xff;
      filtered[o++] = (b - pb) & 0xff;
      pr = r;
      pg = g;
      pb = b;
    }
  }

  const w = new BitWriter(filtered.length >> 3);
  w.write(0b010, 3); // not final, fixed Huffman
  const n = filtered.length;
  let i = 0;
  while (i < n) {
    const v = filtered[i];
    w.write(LIT_CODE[v], LIT_LEN[v]);
    i++;
    let run = 0;
    while (i + run < n && filtered[i + run] === v) run++;
    while (run >= 3) {
      const l = run > 258 ? 258 : run;
      // A remainder of one or two bytes would need literals; shorten instead.
      const take = run - l > 0 && run - l < 3 ? l - 3 : l;
      w.write(MATCH_BITS[take], MATCH_LEN[take]);
      i += take;
      run -= take;
    }
  }
  w.write(LIT_CODE[256], LIT_LEN[256]); // end of block
  w.write(0b000, 3); // an empty stored block: ends on a byte boundary
  w.align();
  w.bytes([0, 0, 0xff, 0xff]);
  return { data: w.result(), adler: adler32(filtered), length: filtered.length };
}

// ---- the file ----------------------------------------------------------------

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
  return out;
}

// The PNG file from the strips' deflated pieces, top to bottom.
export function assemblePng(width, height, pieces) {
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  let adler = 1;
  for (const piece of pieces) adler = adler32Combine(adler, piece.adler, piece.length);
  const end = new Uint8Array([0x03, 0x00, adler >>> 24, (adler >>> 16) & 0xff, (adler >>> 8) & 0xff, adler & 0xff]);
  const parts = [
    new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', new Uint8Array([0x78, 0x01])), // zlib header: deflate, 32 KiB window
    ...pieces.map((p) => chunk('IDAT', p.data)),
    chunk('IDAT', end), // a final empty block, then the checksum
    chunk('IEND', new Uint8Array(0)),
  ];
  return new Blob(parts, { type: 'image/png' });
}
