// Text as a phone lays it out: graphemes, fitting with an ellipsis, emoji
// shown large, paragraph direction, wrapping into lines, and the web
// addresses in wrapped lines. Pure: widths come from an injected
// measure(text, font) -> width.

const segmenter = typeof Intl !== 'undefined' && Intl.Segmenter
  ? new Intl.Segmenter('en', { granularity: 'grapheme' }) : null;

// The user-perceived characters of text, in order. The segmenter is given a
// window of the text at a time: walking one segmentation of a long text
// slows down with its length in some engines, so a long message would
// take minutes. A window's last segment may be cut short by its end and is
// looked at again in the next one; boundaries before it depend only on the
// whole code points around them, so they stand.
const WINDOW = 512;
function* segmentsOf(text) {
  if (!segmenter) { yield* text; return; }
  let pos = 0;
  let size = WINDOW;
  while (pos < text.length) {
    if (pos + size >= text.length) {
      for (const s of segmenter.segment(pos ? text.slice(pos) : text)) yield s.segment;
      return;
    }
    let end = pos + size;
    const unit = text.charCodeAt(end - 1);
    if (unit >= 0xd800 && unit <= 0xdbff) end += 1; // never half a code point
    const found = [];
    for (const s of segmenter.segment(text.slice(pos, end))) found.push(s.segment);
    if (found.length < 2) { size *= 2; continue; } // one character fills the window
    found.pop();
    for (const g of found) { yield g; pos += g.length; }
    size = WINDOW;
  }
}

export function graphemes(text) {
  return [...segmentsOf(text)];
}

// The first `count` graphemes of text (fewer when it has fewer), without
// segmenting the rest: a long text costs only what is looked at.
export function leadingGraphemes(text, count) {
  const out = [];
  if (count <= 0) return out;
  for (const g of segmentsOf(text)) { out.push(g); if (out.length >= count) break; }
  return out;
}

// The largest n in [lo, hi] with fits(n), given fits(lo) and that fits only
// turns false as n grows. Probes lo+1, lo+2, lo+4, ... first, so that the
// work follows the answer rather than hi: log(answer) calls either way.
function largestFitting(lo, hi, fits) {
  let step = 1;
  let top = hi;
  while (lo + step <= hi) {
    if (!fits(lo + step)) { top = lo + step - 1; break; }
    lo += step;
    step *= 2;
  }
  top = Math.min(top, lo + step - 1, hi);
  while (lo < top) {
    const mid = lo + Math.ceil((top - lo) / 2);
    if (fits(mid)) lo = mid;
    else top = mid - 1;
  }
  return lo;
}

// Text no wider than width: itself when it fits, else its longest leading
// graphemes that fit with an ellipsis after them. measure(text) -> width.
// Logarithmically many measurements of at most twice the shown length, so
// a name a million characters long costs what its shown part costs.
export function fitText(text, width, measure) {
  const ellipsis = (parts, n) => `${parts.slice(0, n).join('').trimEnd()}\u2026`;
  // Grow the graphemes looked at until a prefix alone is too wide.
  let parts = [];
  for (let count = 16; ; count *= 2) {
    parts = leadingGraphemes(text, count + 1);
    if (parts.length <= count) {
      if (measure(text) <= width) return text;
      break;
    }
    if (measure(parts.slice(0, count).join('')) > width) break;
  }
  const n = largestFitting(0, parts.length - 1, (k) => k === 0 || measure(ellipsis(parts, k)) <= width);
  return ellipsis(parts, n);
}

const PICTOGRAPH = /\p{Extended_Pictographic}|\p{Regional_Indicator}|\u20e3/u;
const EMOJI_PARTS = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}|\p{Emoji_Modifier}|[\u200d\ufe0f\u20e3#*0-9\u{E0020}-\u{E007F}])+$/u;

// One to three emoji and nothing else: shown large, without a bubble.
export function emojiOnlyCount(text) {
  const trimmed = text.replace(/\s+/g, '');
  if (!trimmed) return 0;
  const parts = leadingGraphemes(trimmed, 4);
  if (parts.length > 3) return 0;
  for (const g of parts) if (!EMOJI_PARTS.test(g) || !PICTOGRAPH.test(g)) return 0;
  return parts.length;
}
export const EMOJI_SIZES = [48, 40, 32];

// Wraps text into lines no wider than maxWidth: greedy by words, explicit
// line breaks kept, a word wider than a line broken between graphemes.
const STRONG = /\p{L}/u;
const RTL_SCRIPT = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Adlam}]/u;

// A paragraph's direction, from its first strong (letter) character: right to
// left for Hebrew, Arabic and their kin, left to right otherwise.
export function paragraphRtl(paragraph) {
  for (const ch of paragraph) {
    if (STRONG.test(ch)) return RTL_SCRIPT.test(ch);
  }
  return false;
}

// Each word is measured once and a line's width is the sum of its words';
// a long word is broken by searching its graphemes, never by measuring it
// again one grapheme at a time. With maxLines, stops once there are more.
export function wrapText(text, maxWidth, fontSpec, measure, maxLines = Infinity) {
  const lines = [];
  for (const paragraph of text.split('\n')) {
    const rtl = paragraphRtl(paragraph);
    const words = paragraph.match(/\S+\s*|\s+/g) ?? [''];
    let line = '';
    let width = 0;
    const flush = () => {
      lines.push({ text: line.trimEnd(), width: measure(line.trimEnd(), fontSpec), rtl });
      line = '';
      width = 0;
    };
    for (const word of words) {
      if (lines.length > maxLines) return lines;
      const bare = word.trimEnd();
      const bareWidth = measure(bare, fontSpec);
      if (line && width + bareWidth > maxWidth) flush();
      if (bareWidth > maxWidth) {
        // A line of its own at a time; the last piece stays open for the next word.
        const parts = graphemes(word);
        const piece = (from, n) => parts.slice(from, from + n).join('');
        let i = 0;
        while (i < parts.length && lines.length <= maxLines) {
          let n = largestFitting(1, parts.length - i, (k) => measure(piece(i, k).trimEnd(), fontSpec) <= maxWidth);
          while (i + n < parts.length && !parts[i + n].trim()) n++;  // spaces never start a line
          line = piece(i, n);
          i += n;
          if (i < parts.length) flush();
        }
        width = measure(line, fontSpec);
        continue;
      }
      line += word;
      width += measure(word, fontSpec);
    }
    flush();
    if (lines.length > maxLines) return lines;
  }
  return lines;
}

// The part of a message's text that is laid out: all of it up to
// DRAWN_TEXT characters (what an import keeps), else that much and an
// ellipsis. A longer bubble would be taller than any picture Quorvel saves,
// and laying out a megabyte typed or pasted in would hold the page.
export const DRAWN_TEXT = 65536;
let lastDrawn = { text: null, drawn: null }; // every layout asks again for the same text
export function drawnText(text) {
  if (text.length <= DRAWN_TEXT) return text;
  if (lastDrawn.text === text) return lastDrawn.drawn;
  let end = 0;
  for (const g of segmentsOf(text.slice(0, DRAWN_TEXT + 64))) {
    if (end + g.length > DRAWN_TEXT) break;
    end += g.length;
  }
  lastDrawn = { text, drawn: `${text.slice(0, end)}\u2026` };
  return lastDrawn.drawn;
}

// Text cut to at most maxLines lines, the last one ending in an ellipsis when
// something was left out.
export function clampLines(text, maxWidth, maxLines, fontSpec, measure) {
  const lines = wrapText(text, maxWidth, fontSpec, measure, maxLines);
  if (lines.length <= maxLines) return lines;
  const kept = lines.slice(0, maxLines);
  const last = kept[maxLines - 1];
  const full = `${last.text}\u2026`;
  const candidate = measure(full, fontSpec) <= maxWidth ? full : fitText(full, maxWidth, (t) => measure(t, fontSpec));
  kept[maxLines - 1] = { text: candidate, width: measure(candidate, fontSpec) };
  return kept;
}

const URL_START = /(?:\bhttps?:\/\/|\bwww\.)\S+/gi;
const URL_TRAIL = /[.,!?;:'"\u2019\u201d)\]]+$/;

// Web addresses in a bubble's wrapped lines (`text` is what was wrapped):
// a line with (a part of) an address gets `pieces`, [{ text, dx, w, link }]
// covering the line left to right (dx and w in points).
export function withLinks(lines, font, measure, text = lines.map((l) => l.text).join(' ')) {
  const spans = [];
  URL_START.lastIndex = 0;
  for (let match; (match = URL_START.exec(text));) {
    spans.push([match.index, match.index + match[0].replace(URL_TRAIL, '').length]);
  }
  if (!spans.length) return lines;
  let cursor = 0;
  for (const line of lines) {
    const from = text.indexOf(line.text, cursor);
    if (from < 0) continue;  // wrapping changed the text; leave the line plain
    cursor = from + line.text.length;
    const to = cursor;
    const inLine = spans.filter(([s, e]) => s < to && e > from).map(([s, e]) => [Math.max(s, from) - from, Math.min(e, to) - from]);
    if (!inLine.length) continue;
    const pieces = [];
    let at = 0;
    const add = (start, end, link) => {
      if (end <= start) return;
      pieces.push({ text: line.text.slice(start, end), dx: measure(line.text.slice(0, start), font), w: measure(line.text.slice(start, end), font), link });
    };
    for (const [start, end] of inLine) { add(at, start, false); add(start, end, true); at = end; }
    add(at, line.text.length, false);
    line.pieces = pieces;
  }
  return lines;
}

