// The page's own fonts: Inter from the bundle for text, the system's Noto
// Color Emoji for emoji (every font string lists it after Inter), so a
// picture looks the same on every machine. Drawing waits for them.

import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import '@fontsource/inter/800.css';

const WEIGHTS = [400, 500, 600, 800];
const SAMPLE = 'Aa\u00e9\u0101';

let base = null;
// Resolves once the weights the renderer draws with are loaded.
export function fontsReady() {
  if (!base) {
    base = typeof document === 'undefined' || !document.fonts
      ? Promise.resolve()
      : Promise.all([
        ...WEIGHTS.map((w) => document.fonts.load(`${w} 17px Inter`, SAMPLE)),
        document.fonts.load('17px "Noto Color Emoji"', '\u{1F600}'),
      ]).then(() => undefined, () => undefined);
  }
  return base;
}

// Loads the parts of Inter (it is split by script) that this text needs.
export async function fontsFor(text) {
  await fontsReady();
  if (typeof document === 'undefined' || !document.fonts || !text) return;
  const sample = text.length > 20000 ? text.slice(0, 20000) : text;
  await Promise.all(WEIGHTS.map((w) => document.fonts.load(`${w} 17px Inter`, sample))).catch(() => {});
}

// A text measurer over a canvas context, remembering every width. A new one
// is made whenever fonts finish loading, since widths measured with a
// fallback font are wrong once the real one arrives (and the layout cache
// belongs to the measurer).
let current = null;
const listeners = new Set();

function makeMeasurer() {
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d');
  const widths = new Map();
  let lastFont = '';
  return function measure(text, font) {
    const key = `${font}\u0000${text}`;
    let w = widths.get(key);
    if (w === undefined) {
      if (font !== lastFont) { ctx.font = font; lastFont = font; }
      w = ctx.measureText(text).width;
      if (widths.size > 200000) widths.clear();
      widths.set(key, w);
    }
    return w;
  };
}

export function measurer() {
  if (!current) {
    current = makeMeasurer();
    if (typeof document !== 'undefined' && document.fonts) {
      document.fonts.addEventListener('loadingdone', () => {
        current = makeMeasurer();
        for (const f of listeners) f();
      });
    }
  }
  return current;
}

export function onFontsChanged(listener) {
  listeners.add(listener);
}
