// Fitting and wrapping text: the same lines and cuts as the plain
// grapheme-by-grapheme way, with work that follows what is shown, so a
// hostile name or message cannot hold the page. Work is counted in measure
// calls and measured characters, never in time.
import { describe, expect, it } from 'vitest';
import { fitText, graphemes, wrapText } from '../src/render/layout.js';

// An additive fake font with uneven widths per code point, zero-width
// characters and combining marks included.
function widthOf(g) {
  if (g === '\u200b' || g === '\u200d' || /\p{M}/u.test(g)) return 0;
  if (g === ' ') return 3;
  if (g === '\u2026') return 9;
  if (/\p{Extended_Pictographic}/u.test(g)) return 14;
  return 4 + (g.codePointAt(0) % 5);
}

// A measurer that counts its calls and the characters it was given, and
// gives up past a budget so that a quadratic walk fails fast instead of hanging.
function counting(budget = Infinity) {
  const m = (text) => {
    m.calls += 1;
    m.chars += text.length;
    if (m.chars > budget) throw new Error(`measured more than ${budget} characters`);
    let w = 0;
    for (const c of text) w += widthOf(c);
    return w;
  };
  m.calls = 0;
  m.chars = 0;
  m.texts = [];
  return m;
}

// The plain ways, for comparison on small inputs.
function plainFit(text, width, measure) {
  if (measure(text) <= width) return text;
  const parts = graphemes(text);
  let n = parts.length;
  while (n > 0 && measure(`${parts.slice(0, n).join('')}\u2026`) > width) n--;
  return `${parts.slice(0, n).join('').trimEnd()}\u2026`;
}

function plainWrap(text, maxWidth, measure) {
  const lines = [];
  for (const paragraph of text.split('\n')) {
    const words = paragraph.match(/\S+\s*|\s+/g) ?? [''];
    let line = '';
    let width = 0;
    const flush = () => { lines.push({ text: line.trimEnd(), width: measure(line.trimEnd()) }); line = ''; width = 0; };
    for (const word of words) {
      const bareWidth = measure(word.trimEnd());
      if (line && width + bareWidth > maxWidth) flush();
      if (bareWidth > maxWidth) {
        for (const g of graphemes(word)) {
          if (line.trim() && measure(line + g) > maxWidth && g.trim()) flush();
          line += g;
          width = measure(line);
        }
        continue;
      }
      line += word;
      width = measure(line);
    }
    flush();
  }
  return lines;
}

// A small deterministic source of texts.
function randomText(seed, length) {
  const alphabet = ['a', 'b', 'm', 'w', 'Q', ' ', ' ', '\n', '\u200b', '\u00e9', 'e\u0301', '\u{1F600}',
    '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}', 'longword', '\u05e9'];
  let x = seed;
  let out = '';
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out += alphabet[x % alphabet.length];
  }
  return out;
}

const MEGA = 1048576;

describe('fitText', () => {
  it.each([
    ['a short name fits as it is', 'Ada Lovelace', 200],
    ['a long name ends in an ellipsis', 'Ada Augusta King, Countess of Lovelace', 60],
    ['nothing but the ellipsis fits', 'Ada', 2],
    ['an emoji family stays whole', '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}\u{1F468}\u200d\u{1F469}\u200d\u{1F467}abc', 20],
    ['spaces before the cut go', 'Ada            Lovelace', 40],
    ['the empty name', '', 10],
  ])('%s, as the plain way cuts it', (_, text, width) => {
    expect(fitText(text, width, counting())).toBe(plainFit(text, width, counting()));
  });

  it('cuts random texts where the plain way does', () => {
    for (let seed = 1; seed <= 200; seed++) {
      const text = randomText(seed, 1 + (seed % 60));
      for (const width of [0, 9, 25, 80, 400]) {
        expect(fitText(text, width, counting())).toBe(plainFit(text, width, counting()));
      }
    }
  });

  it('fits a name of a million characters with a few short measurements', () => {
    const name = 'A'.repeat(MEGA);
    const m = counting(20000);
    const shown = fitText(name, 220, m);
    expect(shown.endsWith('\u2026')).toBe(true);
    expect(counting()(shown)).toBeLessThanOrEqual(220);
    expect(counting()(`${shown.slice(0, -1)}A\u2026`)).toBeGreaterThan(220);
    expect(m.calls).toBeLessThanOrEqual(40);
    // The same for a name of zero-width characters, where everything "fits".
    const hidden = fitText('\u200b'.repeat(MEGA), 220, counting(8 * MEGA));
    expect(hidden.length).toBe(MEGA);
  });
});

describe('wrapText', () => {
  const F = '400 17px Inter';

  it('breaks random texts into the lines the plain way gives', () => {
    for (let seed = 1; seed <= 300; seed++) {
      const text = randomText(seed, 1 + (seed % 120));
      for (const width of [12, 40, 97, 240]) {
        const measure = counting();
        const ours = wrapText(text, width, F, (t) => measure(t));
        const plain = plainWrap(text, width, counting());
        expect(ours.map((l) => l.text), `seed ${seed}, width ${width}`).toEqual(plain.map((l) => l.text));
        expect(ours.map((l) => l.width)).toEqual(plain.map((l) => l.width));
      }
    }
  });

  it('measures a long word once and breaks it by search, in linear work', () => {
    const word = 'abcdefghij'.repeat(10000); // 100,000 characters, no space
    const m = counting(12 * word.length);
    const lines = wrapText(word, 240, F, (t) => m(t));
    expect(lines.map((l) => l.text).join('')).toBe(word);
    for (const line of lines) expect(line.width).toBeLessThanOrEqual(240);
    // About three dozen characters a line: a search per line, not a
    // measurement per character.
    expect(lines.length).toBeGreaterThan(2000);
    expect(m.calls).toBeLessThanOrEqual(16 * lines.length);
  });

  it('breaks a long word full of zero-width characters in linear work', () => {
    // Forty thousand characters a line: measuring each prefix of a line is quadratic.
    const word = `${'\u200b'.repeat(1000)}a`.repeat(200);
    const m = counting(40 * word.length);
    const lines = wrapText(word, 240, F, (t) => m(t));
    expect(lines.map((l) => l.text).join('')).toBe(word);
    expect(lines.length).toBeGreaterThan(2);
  });

  it('stops after the lines a clamped text shows', () => {
    const title = 'word '.repeat(200000);
    const m = counting(10000);
    expect(wrapText(title, 240, F, (t) => m(t), 2)).toHaveLength(3);
  });
});

describe('graphemes', () => {
  it('splits long texts where one segmentation of the whole text does', () => {
    const whole = (text) => [...new Intl.Segmenter('en', { granularity: 'grapheme' }).segment(text)].map((s) => s.segment);
    const pieces = ['a', ' ', '\u{1F1EB}\u{1F1F7}', '\u{1F1E9}', '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}', 'e\u0301\u0302',
      '\r\n', '\u0915\u094d\u0937', '\u{1F44D}\u{1F3FD}', '\u200b', '\u05e9\u05b8'];
    for (let seed = 1; seed <= 40; seed++) {
      let x = seed;
      let text = '';
      while (text.length < 3000) {
        x = (x * 1103515245 + 12345) % 2147483648;
        text += pieces[x % pieces.length];
      }
      expect(graphemes(text)).toEqual(whole(text));
    }
    // One character longer than the window the segmenter is given.
    const long = `e${'\u0301'.repeat(5000)}x`;
    expect(graphemes(long)).toEqual(whole(long));
  });
});

describe('drawnText', () => {
  it('lays out a megabyte only as far as a message is ever drawn, between graphemes', async () => {
    const { DRAWN_TEXT, drawnText } = await import('../src/render/layout.js');
    expect(drawnText('short')).toBe('short');
    expect(drawnText('x'.repeat(DRAWN_TEXT))).toHaveLength(DRAWN_TEXT);
    const family = '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}'; // 8 UTF-16 units
    const text = `${'a'.repeat(DRAWN_TEXT - 3)}${family}${'b'.repeat(1048576)}`;
    expect(drawnText(text)).toBe(`${'a'.repeat(DRAWN_TEXT - 3)}\u2026`);
  });
});
