// Layout of a conversation as a phone shows it, in CSS pixels of a 390-wide
// screen. Pure: no DOM. Text is measured through an injected function
// measure(text, font) -> width, so the same layout serves the canvas (real
// font metrics) and tests (a fake).
//
// The transcript is a list of blocks stacked top to bottom; each block is one
// message with everything that belongs to it (date separator above it, sender
// name, quoted original, images, bubble, link preview, tapbacks, "Edited",
// delivery status) in coordinates relative to the block's top. A block depends
// only on its message and a small context (neighbours' senders, the
// separator's text, the status text), so it is cached under a key built from
// exactly those inputs, and an edit re-lays only the blocks whose key changed.

import { locale, tIn } from '../i18n/index.js';

export const SCREEN_WIDTH = 390;
export const SCREEN_HEIGHT = 844;

// After the bundled Inter and the emoji font, the system's Noto fonts for the
// other scripts (fontconfig finds them; the setup installs them), so text of
// any script measures and draws with a real font rather than boxes.
const FAMILY = 'Inter, "Noto Color Emoji", "Noto Sans", "Noto Sans Arabic", "Noto Sans Hebrew", '
  + '"Noto Sans Devanagari", "Noto Sans Bengali", "Noto Sans Thai", "Noto Sans CJK SC", "Noto Sans CJK JP", '
  + '"Noto Sans CJK KR", sans-serif';
export const font = (weight, size) => `${weight} ${size}px ${FAMILY}`;

// Geometry per look. The iPhone looks share one set; RCS is the Android app.
const IOS = {
  status: 47, header: 78, inputBar: 52, home: 34, keyboard: 291,
  margin: 16, groupIndent: 46, avatar: 28,
  // A phone's longest bubbles span about three quarters of the screen.
  maxBubble: 292, padX: 12, padY: 7, textSize: 17, lineHeight: 22, radius: 18,
  runGap: 2, gap: 8, tails: true,
  contentTop: 10, contentBottom: 10,
};
const RCS = {
  ...IOS,
  status: 36, header: 64, inputBar: 60, home: 24, keyboard: 283,
  margin: 12, groupIndent: 52, avatar: 32,
  maxBubble: 292, padX: 14, padY: 9, textSize: 16, lineHeight: 21, radius: 20,
  runGap: 2, gap: 10, tails: false,
};
export function metricsFor(style) {
  return style === 'rcs' ? RCS : IOS;
}

export const TEXT_FONT = (m) => font(400, m.textSize);
const NAME_FONT = font(400, 12);
const LABEL_FONT = font(400, 12);
const LABEL_BOLD = font(600, 12);
const STATUS_FONT = font(400, 11);
const STATUS_BOLD = font(600, 11);
const QUOTE_FONT = font(400, 15);
const LINK_TITLE_FONT = font(600, 15);
const LINK_SITE_FONT = font(400, 13);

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
const EMOJI_SIZES = [48, 40, 32];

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
function clampLines(text, maxWidth, maxLines, fontSpec, measure) {
  const lines = wrapText(text, maxWidth, fontSpec, measure, maxLines);
  if (lines.length <= maxLines) return lines;
  const kept = lines.slice(0, maxLines);
  const last = kept[maxLines - 1];
  const full = `${last.text}\u2026`;
  const candidate = measure(full, fontSpec) <= maxWidth ? full : fitText(full, maxWidth, (t) => measure(t, fontSpec));
  kept[maxLines - 1] = { text: candidate, width: measure(candidate, fontSpec) };
  return kept;
}

// ---- dates -------------------------------------------------------------

const SEPARATOR_GAP = 60 * 60 * 1000;

// Intl formatters are costly to make and every layout asks for dates of
// every message: formatters are kept, and answers too.
const formatters = new Map();
function formatter(timeZone, options, lang = 'en-US') {
  const key = `${lang}|${timeZone ?? ''}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(lang, { timeZone, ...options })));
  return f;
}
const remembered = new Map();
function remember(key, make) {
  let value = remembered.get(key);
  if (value === undefined) {
    if (remembered.size > 100000) remembered.clear();
    value = make();
    remembered.set(key, value);
  }
  return value;
}

// Days since 1970 of a time in the zone, by the minute (numbers as keys).
const days = new Map();
function dayNumber(ms, timeZone) {
  let zone = days.get(timeZone);
  if (!zone) days.set(timeZone, (zone = new Map()));
  const minute = Math.floor(ms / 60000);
  let day = zone.get(minute);
  if (day === undefined) {
    if (zone.size > 200000) zone.clear();
    const parts = formatter(timeZone, { year: 'numeric', month: 'numeric', day: 'numeric' }).formatToParts(new Date(minute * 60000));
    const get = (type) => Number(parts.find((p) => p.type === type).value);
    day = Date.UTC(get('year'), get('month') - 1, get('day')) / 86400000;
    zone.set(minute, day);
  }
  return day;
}

function clock(ms, timeZone, lang) {
  return formatter(timeZone, { timeStyle: 'short' }, lang).format(new Date(ms));
}

// "Today 9:41 AM", "Yesterday 9:41 AM", "Monday 9:41 AM",
// "Mon, Mar 11 at 9:41 AM", "Mar 11, 2023 at 9:41 AM": the day part bold.
export function separatorLabel(at, now, timeZone, lang = 'en-US') {
  const days = dayNumber(now, timeZone) - dayNumber(at, timeZone);
  return remember(`s|${lang}|${timeZone ?? ''}|${at}|${days}`, () => {
    const time = clock(at, timeZone, lang);
    const fmt = (options) => formatter(timeZone, options, lang).format(new Date(at));
    if (days === 0) return [{ text: tIn(lang, 'Today'), bold: true }, { text: ` ${time}` }];
    if (days === 1) return [{ text: tIn(lang, 'Yesterday'), bold: true }, { text: ` ${time}` }];
    if (days > 1 && days < 7) return [{ text: fmt({ weekday: 'long' }), bold: true }, { text: ` ${time}` }];
    const sameYear = fmt({ year: 'numeric' }) === formatter(timeZone, { year: 'numeric' }, lang).format(new Date(now));
    const day = sameYear
      ? fmt({ weekday: 'short', month: 'short', day: 'numeric' })
      : fmt({ month: 'short', day: 'numeric', year: 'numeric' });
    return [{ text: day, bold: true }, { text: ` ${tIn(lang, 'at {time}', { time })}` }];
  });
}

// Whether a date separator goes above a message at `at`, given the previous
// dated message's time: the first dated message, an hour's gap, a new day.
export function needsSeparator(at, previousAt, timeZone) {
  if (at === undefined) return false;
  if (previousAt === undefined) return true;
  return at - previousAt >= SEPARATOR_GAP || dayNumber(at, timeZone) !== dayNumber(previousAt, timeZone);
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

function readLabel(readAt, now, timeZone, lang) {
  if (readAt === undefined) return [{ text: tIn(lang, 'Read'), bold: true }];
  const days = dayNumber(now, timeZone) - dayNumber(readAt, timeZone);
  let when;
  if (days === 0) when = clock(readAt, timeZone, lang);
  else if (days === 1) when = tIn(lang, 'Yesterday');
  else if (days > 1 && days < 7) when = formatter(timeZone, { weekday: 'long' }, lang).format(new Date(readAt));
  else when = formatter(timeZone, { year: '2-digit', month: 'numeric', day: 'numeric' }, lang).format(new Date(readAt));
  return [{ text: tIn(lang, 'Read'), bold: true }, { text: ` ${when}` }];
}

export function statusLabel(message, style, now, timeZone, lang = 'en-US') {
  switch (message.status) {
    case 'delivered': return [{ text: tIn(lang, 'Delivered'), bold: true }];
    case 'read': return readLabel(message.readAt, now, timeZone, lang);
    case 'sent': return style === 'sms' ? [{ text: tIn(lang, 'Sent as Text Message'), bold: true }] : null;
    case 'failed': return [{ text: tIn(lang, 'Not Delivered'), bold: true }];
    default: return null;
  }
}

// ---- blocks --------------------------------------------------------------

function firstName(name, lang) {
  return (name ?? '').trim().split(/\s+/)[0] || tIn(lang, 'Someone');
}

function fitImage(image, maxW, maxH) {
  const w = image.width > 0 ? image.width : 4;
  const h = image.height > 0 ? image.height : 3;
  const s = Math.min(maxW / w, maxH / h);
  return { w: Math.max(40, Math.round(w * s)), h: Math.max(40, Math.round(h * s)) };
}

function labelRuns(parts, fontRegular, fontBold, measure) {
  let x = 0;
  const runs = parts.map((p) => {
    const f = p.bold ? fontBold : fontRegular;
    const run = { text: p.text, font: f, x, bold: !!p.bold };
    x += measure(p.text, f);
    return run;
  });
  return { runs, width: x };
}

function reactionKey(reactions, meId) {
  if (!reactions?.length) return '';
  return reactions.map((r) => `${r.kind}:${r.emoji ?? ''}:${r.from === meId ? 1 : 0}`).join(',');
}

function linkKey(link) {
  if (!link) return '';
  return [link.url, link.title ?? '', link.site ?? '', link.image ? 'i' : '', link.icon ? 'c' : ''].join('\u0001');
}

function imagesKey(images) {
  if (!images?.length) return '';
  return images.map((im) => `${im.width}x${im.height}`).join(',');
}

// The host name a link shows when it names no site.
function siteOf(link) {
  if (link.site) return link.site;
  try { return new URL(link.url).hostname.replace(/^www\./, ''); } catch { return link.url; }
}

function bubbleCorners(side, m, first, last) {
  // RCS: joined corners of a run get a small radius; iPhone looks round all.
  const r = m.radius;
  if (m.tails) return { tl: r, tr: r, br: r, bl: r };
  const small = 6;
  if (side === 'me') return { tl: first ? r : small, tr: first ? r : small, br: last ? r : small, bl: r };
  return { tl: first ? r : small, tr: r, br: r, bl: last ? r : small };
}

// Lays one message out. ctx: { side, first, last, gap, separator, name,
// avatar, status, quote, group }.
function layoutMessage(message, ctx, m, measure) {
  const parts = [];
  let y = 0;
  const W = SCREEN_WIDTH;
  const side = ctx.side;
  const left = side === 'me' ? null : (ctx.group || m === RCS ? m.groupIndent : m.margin);
  const right = W - m.margin;
  const place = (w) => (side === 'me' ? right - w : left);

  if (ctx.separator) {
    y += 12;
    const label = labelRuns(ctx.separator, LABEL_FONT, LABEL_BOLD, measure);
    parts.push({ type: 'label', x: (W - label.width) / 2, y: y + 12, runs: label.runs, color: 'label' });
    y += 16 + 10;
  }

  if (message.unsent) {
    const text = side === 'me' ? tIn(ctx.lang, 'You unsent a message')
      : tIn(ctx.lang, '{name} unsent a message', { name: fitText(firstName(ctx.name, ctx.lang), W / 2, (t) => measure(t, LABEL_FONT)) });
    const w = measure(text, LABEL_FONT);
    y += 6;
    parts.push({ type: 'label', x: (W - w) / 2, y: y + 12, runs: [{ text, font: LABEL_FONT, x: 0 }], color: 'label' });
    y += 16 + 6;
    return { parts, h: y, gap: ctx.gap };
  }

  if (ctx.name) {
    const name = fitText(ctx.name, W - left - m.padX - m.margin, (t) => measure(t, NAME_FONT));
    parts.push({ type: 'label', x: left + m.padX, y: y + 12, runs: [{ text: name, font: NAME_FONT, x: 0 }], color: 'label' });
    y += 16;
  }

  if (ctx.quote) {
    const quoteLines = clampLines(ctx.quote.text || (ctx.quote.images ? tIn(ctx.lang, 'Photo') : ' '), 200, 2, QUOTE_FONT, measure);
    const w = Math.max(...quoteLines.map((l) => l.width)) + 2 * 11;
    const h = quoteLines.length * 19 + 12;
    const x = ctx.quote.side === 'me' ? right - w : (left ?? m.margin);
    parts.push({
      type: 'quote', x, y, w, h, side: ctx.quote.side,
      lines: quoteLines.map((l, i) => ({ text: l.text, x: x + 11, y: y + 6 + 15 + i * 19 })),
      font: QUOTE_FONT,
    });
    parts.push({ type: 'thread', x1: ctx.quote.side === 'me' ? x + w - 18 : x + 18, y1: y + h });
    y += h + 6;
  }

  const hasReactions = message.reactions?.length > 0;
  // The badges rise 24 points above the bubble; under a sender's name they
  // need the room the name does not leave.
  if (hasReactions) y += ctx.name && !ctx.quote ? 26 : 16;
  let firstBubbleY = null;
  let lastBubble = null;

  for (const image of message.images ?? []) {
    const { w, h } = fitImage(image, 240, 300);
    const part = { type: 'image', x: place(w), y, w, h, src: image.src };
    parts.push(part);
    if (firstBubbleY === null) firstBubbleY = y;
    lastBubble = part;
    y += h + m.runGap;
  }

  const text = drawnText(message.text ?? '');
  const linkOnly = message.link && (text.trim() === '' || text.trim() === message.link.url);
  if (text.trim() !== '' && !linkOnly) {
    const emoji = emojiOnlyCount(text);
    if (emoji) {
      const size = EMOJI_SIZES[emoji - 1];
      const f = font(400, size);
      const t = text.replace(/\s+/g, '');
      const w = measure(t, f);
      const h = Math.round(size * 1.25);
      const part = { type: 'emoji', x: place(w), y, w, h, text: t, font: f, baseline: y + Math.round(size * 1.02) };
      parts.push(part);
      if (firstBubbleY === null) firstBubbleY = y;
      lastBubble = part;
      y += h + m.runGap;
    } else {
      const f = TEXT_FONT(m);
      const lines = wrapText(text, m.maxBubble - 2 * m.padX, f, measure);
      let textW = 0;  // a loop: spreading every line into Math.max overflows for long texts
      for (const l of lines) textW = Math.max(textW, l.width);
      const w = Math.ceil(textW + 2 * m.padX);
      const h = lines.length * m.lineHeight + 2 * m.padY;
      const x = place(Math.max(w, 2 * m.radius - 2));
      const part = {
        type: 'bubble', x, y, w: Math.max(w, 2 * m.radius - 2), h, side, font: f,
        // A right-to-left paragraph's lines end at the bubble's right padding.
        lines: withLinks(lines.map((l, i) => ({
          text: l.text, rtl: l.rtl, x: l.rtl ? x + Math.max(w, 2 * m.radius - 2) - m.padX : x + m.padX,
          y: y + m.padY + i * m.lineHeight + Math.round(m.lineHeight * 0.75),
        })), f, measure, text),
      };
      parts.push(part);
      if (firstBubbleY === null) firstBubbleY = y;
      lastBubble = part;
      y += h + m.runGap;
    }
  }

  if (message.link) {
    const link = message.link;
    const w = m.maxBubble;
    const imageH = link.image ? 138 : 0;
    const titleLines = clampLines(link.title || siteOf(link), w - 24 - (link.icon && !link.image ? 48 : 0), 2, LINK_TITLE_FONT, measure);
    const footerH = 10 + titleLines.length * 19 + 17 + 10;
    const h = imageH + footerH;
    const x = place(w);
    const part = {
      type: 'link', x, y, w, h, side, imageH, image: link.image, icon: link.image ? undefined : link.icon,
      title: titleLines.map((l, i) => ({ text: l.text, x: x + 12, y: y + imageH + 10 + 15 + i * 19 })),
      site: { text: siteOf(link), x: x + 12, y: y + imageH + 10 + titleLines.length * 19 + 13 },
      titleFont: LINK_TITLE_FONT, siteFont: LINK_SITE_FONT,
    };
    parts.push(part);
    if (firstBubbleY === null) firstBubbleY = y;
    lastBubble = part;
    y += h + m.runGap;
  }

  if (!lastBubble) {
    // An empty message still shows as a small bubble, as the editor shows it.
    const w = 2 * m.radius;
    const h = m.lineHeight + 2 * m.padY;
    const part = { type: 'bubble', x: place(w), y, w, h, side, font: TEXT_FONT(m), lines: [] };
    parts.push(part);
    firstBubbleY = y;
    lastBubble = part;
    y += h + m.runGap;
  }
  y -= m.runGap;

  // Bubble corners and the tail on the last bubble of a run.
  const bubbles = parts.filter((p) => p.type === 'bubble' || p.type === 'link');
  for (const b of bubbles) {
    const isFirst = ctx.first && b === bubbles[0];
    const isLast = ctx.last && b === lastBubble;
    b.corners = bubbleCorners(side, m, isFirst, isLast);
    b.tail = m.tails && isLast && b.type === 'bubble';
  }

  const thread = parts.find((p) => p.type === 'thread');
  if (thread) {
    const target = parts.find((p) => p.type === 'bubble' || p.type === 'image' || p.type === 'link' || p.type === 'emoji');
    thread.y2 = target.y + Math.min(18, target.h / 2);
    const leftEdge = target.x - 3;
    const rightEdge = target.x + target.w + 3;
    thread.x2 = Math.abs(thread.x1 - leftEdge) < Math.abs(thread.x1 - rightEdge) ? leftEdge : rightEdge;
    if (thread.x2 > target.x && thread.x2 < target.x + target.w) thread.x2 = leftEdge;
  }

  if (ctx.avatar && side !== 'me') {
    parts.push({ type: 'avatar', x: (left - m.avatar) / 2 - 1, y: y - m.avatar, d: m.avatar, pid: message.from });
  }

  if (hasReactions) {
    const target = parts.find((p) => p.type === 'bubble' || p.type === 'image' || p.type === 'link' || p.type === 'emoji');
    const n = message.reactions.length;
    const shown = message.reactions.slice(-3);
    shown.forEach((r, i) => {
      const d = 30;
      const offset = (shown.length - 1 - i) * 18;
      const cx = side === 'me' ? target.x + 1 + offset : target.x + target.w - 1 - offset;
      parts.push({
        type: 'tapback', cx, cy: firstBubbleY - 9, d, kind: r.kind, emoji: r.emoji,
        mine: r.from === ctx.meId, side, count: n,
      });
    });
  }

  if (message.edited) {
    const f = font(500, 11);
    const edited = tIn(ctx.lang, 'Edited');
    const w = measure(edited, f);
    y += 3;
    parts.push({ type: 'label', x: side === 'me' ? right - w - 4 : left + 4, y: y + 11, runs: [{ text: edited, font: f, x: 0 }], color: 'edited' });
    y += 14;
  }

  if (ctx.status) {
    const label = labelRuns(ctx.status, STATUS_FONT, STATUS_BOLD, measure);
    y += 3;
    parts.push({ type: 'label', x: right - label.width - 4, y: y + 11, runs: label.runs, color: ctx.status[0]?.text === tIn(ctx.lang, 'Not Delivered') ? 'failed' : 'label' });
    y += 14;
  }

  return { parts, h: y, gap: ctx.gap };
}

function layoutTyping(pid, ctx, m) {
  const left = ctx.group || m === RCS ? m.groupIndent : m.margin;
  const w = 62;
  const h = 36;
  const parts = [{ type: 'typing', x: left, y: 0, w, h }];
  if (ctx.group || m === RCS) {
    parts.push({ type: 'avatar', x: (left - m.avatar) / 2 - 1, y: h - m.avatar, d: m.avatar, pid });
  }
  return { parts, h: h + 4, gap: ctx.gap };
}

// ---- the whole transcript -----------------------------------------------

const caches = new WeakMap(); // measure -> Map(conversation id -> Map(message id -> entry))

function cacheFor(measure, conversationId) {
  let byConversation = caches.get(measure);
  if (!byConversation) caches.set(measure, (byConversation = new Map()));
  let cache = byConversation.get(conversationId);
  if (!cache) byConversation.set(conversationId, (cache = new Map()));
  return cache;
}

export function isGroup(conversation) {
  return conversation.participants.filter((p) => !p.me).length > 1;
}

// What every block of one layout shares.
function layoutEnv(conversation, measure, options, messages) {
  const meId = conversation.participants.find((p) => p.me)?.id;
  let lastOwn = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].from === meId && !messages[i].unsent) { lastOwn = i; break; }
  }
  return {
    m: metricsFor(conversation.look?.style),
    style: conversation.look?.style ?? 'imessage',
    now: options.now ?? Date.now(),
    timeZone: options.timeZone,
    // The phone's language: its dates, clock and labels.
    lang: options.lang ?? conversation.look?.language ?? locale(),
    typing: options.typing,
    people: new Map(conversation.participants.map((p) => [p.id, p])),
    meId,
    group: isGroup(conversation),
    cache: cacheFor(measure, conversation.id),
    measure,
    lastOwn,
    byId: null, // Map of message id -> message, set by the caller
    separator: null, // (i) -> the time a separator above message i shows, or undefined
  };
}

// How many message blocks were looked up (key built, laid out if it changed);
// the preview keeps this proportional to what it shows.
export const layoutWork = { blocks: 0 };

// The block of messages[i], from the cache when its inputs are unchanged.
function blockAt(env, messages, i) {
  layoutWork.blocks += 1;
  const { m, style, now, timeZone, meId, group, lang } = env;
  const sideOf = (msg) => (msg.from === meId ? 'me' : 'them');
  const joins = (a, b) => a && b && !a.unsent && !b.unsent && a.from === b.from;
  const msg = messages[i];
  const prev = messages[i - 1];
  const next = messages[i + 1];
  const separatorAt = env.separator(i);
  const separator = separatorAt !== undefined ? separatorLabel(separatorAt, now, timeZone, lang) : null;
  const first = !(joins(prev, msg) && !separator);
  const nextSeparated = next && env.separator(i + 1) !== undefined;
  const typingAfter = i === messages.length - 1 && env.typing && env.typing === msg.from;
  const last = !(joins(msg, next) && !nextSeparated) && !typingAfter;
  const side = sideOf(msg);
  const sender = env.people.get(msg.from);
  const showName = group && side !== 'me' && first && !msg.unsent ? (sender?.name ?? '') : '';
  const avatar = (group || style === 'rcs') && side !== 'me' && last && !msg.unsent;
  // A phone marks a message that failed wherever it is, the rest only under the newest.
  const status = i === env.lastOwn || (msg.status === 'failed' && side === 'me') ? statusLabel(msg, style, now, timeZone, lang) : null;
  const original = msg.replyTo ? env.byId.get(msg.replyTo) : undefined;
  const quote = original ? { text: original.unsent ? '' : original.text, images: !!original.images?.length, side: sideOf(original) } : null;
  const gap = i === 0 ? 0 : (first ? m.gap : m.runGap);
  const ctx = {
    side, first, last, gap, separator, name: showName || (msg.unsent ? sender?.name : ''), avatar, status, quote, group, meId, lang,
  };
  // The cache key: everything the block is made from, compared field by
  // field (cheaper on every keystroke than one joined string).
  const key = {
    style, lang, flags: (side === 'me' ? 1 : 0) | (first ? 2 : 0) | (last ? 4 : 0) | (avatar ? 8 : 0) | (group ? 16 : 0) | (gap << 5),
    separator: separator ? separator.map((s) => s.text).join('') : '',
    name: ctx.name ?? '', status: status ? status.map((s) => s.text).join('') : '',
    quote: quote ? `${quote.side}${quote.images ? 1 : 0}${quote.text}` : '',
    from: msg.from, unsent: !!msg.unsent, edited: !!msg.edited, text: msg.text ?? '',
    reactions: reactionKey(msg.reactions, meId), link: linkKey(msg.link), images: imagesKey(msg.images),
  };
  let entry = env.cache.get(msg.id);
  if (!entry || !sameKey(entry.key, key)) {
    entry = { key, block: layoutMessage(msg, ctx, m, env.measure) };
    env.cache.set(msg.id, entry);
  }
  return entry.block;
}

function typingBlock(env, messages) {
  const lastMsg = messages[messages.length - 1];
  const joined = lastMsg && lastMsg.from === env.typing && !lastMsg.unsent;
  return layoutTyping(env.typing, { group: env.group, gap: messages.length ? (joined ? env.m.runGap : env.m.gap) : 0 }, env.m);
}

function placed(block, y, msg) {
  // Image and picture sources are drawn, not laid out: refresh them.
  if (msg.images?.length || msg.link) refreshSources(block, msg);
  return { y, h: block.h, parts: block.parts, id: msg.id };
}

function trimCache(cache, byId, count) {
  if (cache.size > 2 * count + 16) {
    for (const id of cache.keys()) if (!byId.has(id)) cache.delete(id);
  }
}

// Lays out the transcript: { blocks: [{ y, h, parts, id }], height }.
// options: { now, timeZone, count (only the first count messages),
// typing (a participant id whose typing indicator ends the transcript) }.
export function layoutTranscript(conversation, measure, options = {}) {
  const messages = options.count === undefined ? conversation.messages : conversation.messages.slice(0, options.count);
  const env = layoutEnv(conversation, measure, options, messages);
  env.byId = new Map(conversation.messages.map((msg) => [msg.id, msg]));

  // Date separators first: they look at the previous dated message.
  const separators = new Array(messages.length);
  let previousAt;
  for (let i = 0; i < messages.length; i++) {
    const at = messages[i].at;
    separators[i] = needsSeparator(at, previousAt, env.timeZone) ? at : undefined;
    if (at !== undefined) previousAt = at;
  }
  env.separator = (i) => separators[i];

  const blocks = [];
  let y = env.m.contentTop;
  for (let i = 0; i < messages.length; i++) {
    const block = blockAt(env, messages, i);
    y += block.gap;
    blocks.push(placed(block, y, messages[i]));
    y += block.h;
  }
  if (options.typing) {
    const block = typingBlock(env, messages);
    y += block.gap;
    blocks.push({ y, h: block.h, parts: block.parts, id: 'typing' });
    y += block.h;
  }
  trimCache(env.cache, env.byId, conversation.messages.length);
  return { blocks, height: y + env.m.contentBottom, metrics: env.m };
}

// ---- the live preview ------------------------------------------------------
//
// The preview shows a screenful, but scrolling needs the whole height. It
// keeps, per conversation and measurer, each message's block and the running
// sum of heights; a new version of the conversation is compared with the last
// one by message identity (edits replace the message object), and only the
// changed messages and their neighbours are looked up again. Then only the
// blocks in view are placed.

const previews = new WeakMap(); // measure -> Map(conversation id -> state)

// The time a separator above messages[i] shows, walking back over messages
// without a time.
function separatorOf(messages, i, timeZone) {
  const at = messages[i]?.at;
  if (at === undefined) return undefined;
  let j = i - 1;
  while (j >= 0 && messages[j].at === undefined) j--;
  return needsSeparator(at, j >= 0 ? messages[j].at : undefined, timeZone) ? at : undefined;
}

function fullPreviewState(env, messages, stamp) {
  const n = messages.length;
  const state = {
    stamp, messages: messages.slice(), blocks: new Array(n), sums: new Float64Array(n + 1),
    byId: env.byId, quoted: new Set(), lastOwn: env.lastOwn,
  };
  state.sums[0] = env.m.contentTop;
  for (let i = 0; i < n; i++) {
    const block = blockAt(env, messages, i);
    state.blocks[i] = block;
    state.sums[i + 1] = state.sums[i] + block.gap + block.h;
    if (messages[i].replyTo) state.quoted.add(messages[i].replyTo);
  }
  return state;
}

// Brings state up to date with messages; false when only a full layout will do.
function updatePreviewState(env, state, messages) {
  const old = state.messages;
  const n = messages.length;
  const o = old.length;
  let p = 0;
  while (p < n && p < o && messages[p] === old[p]) p++;
  let s = 0;
  while (s < n - p && s < o - p && messages[n - 1 - s] === old[o - 1 - s]) s++;
  if (p === n && p === o && env.lastOwn === state.lastOwn) return true;

  // A quoted message that changed or went away changes its quoters' blocks.
  for (let i = p; i < o - s; i++) if (state.quoted.has(old[i].id)) return false;
  for (let i = p; i < o - s; i++) state.byId.delete(old[i].id);
  for (let i = p; i < n - s; i++) {
    state.byId.set(messages[i].id, messages[i]);
    if (messages[i].replyTo) state.quoted.add(messages[i].replyTo);
  }

  // Blocks to look up again: the changed ones, their neighbours, the ones
  // whose date separator looks back across the change, and the ones that
  // gain or lose the status line or the typing indicator's join.
  const shift = n - o;
  const blocks = new Array(n);
  for (let i = 0; i < p; i++) blocks[i] = state.blocks[i];
  for (let i = n - s; i < n; i++) blocks[i] = state.blocks[i - shift];
  const lo = Math.max(0, p - 1);
  let hi = Math.min(n - 1, n - s);
  while (hi + 1 < n && messages[hi].at === undefined) hi++;
  const redo = [];
  for (let i = lo; i <= hi; i++) redo.push(i);
  const oldOwn = state.lastOwn < p ? state.lastOwn : state.lastOwn >= o - s ? state.lastOwn + shift : -1;
  for (const i of [oldOwn, env.lastOwn, n - 1]) if (i >= 0 && i < n && (i < lo || i > hi)) redo.push(i);
  redo.sort((a, b) => a - b);
  for (const i of redo) blocks[i] = blockAt(env, messages, i);

  let sums = state.sums;
  if (shift !== 0) {
    sums = new Float64Array(n + 1);
    sums.set(state.sums.subarray(0, p + 1));
  }
  const from = redo.length ? Math.min(redo[0], p) : p;
  for (let i = from; i < n; i++) sums[i + 1] = sums[i] + blocks[i].gap + blocks[i].h;
  state.sums = sums;
  state.blocks = blocks;
  state.messages = messages.slice();
  state.lastOwn = env.lastOwn;
  return true;
}

// The preview's layout: the whole height, but only the blocks that meet
// [viewTop, viewBottom] in transcript coordinates (all of them without a
// view). viewFor(height) -> [viewTop, viewBottom] is asked once the height is known.
export function layoutPreview(conversation, measure, options = {}, viewFor = null) {
  const messages = conversation.messages;
  const env = layoutEnv(conversation, measure, options, messages);
  let byConversation = previews.get(measure);
  if (!byConversation) previews.set(measure, (byConversation = new Map()));
  let state = byConversation.get(conversation.id);
  const stamp = [
    env.style, env.meId, env.group, conversation.participants, env.timeZone, env.typing, env.lang,
    dayNumber(env.now, env.timeZone),
  ];
  const sameStamp = state && state.stamp.length === stamp.length && state.stamp.every((v, i) => v === stamp[i]);
  env.separator = (i) => separatorOf(messages, i, env.timeZone);
  if (sameStamp) {
    env.byId = state.byId;
    if (!updatePreviewState(env, state, messages)) state = null;
  } else {
    state = null;
  }
  if (!state) {
    env.byId = new Map(messages.map((msg) => [msg.id, msg]));
    state = fullPreviewState(env, messages, stamp);
    byConversation.set(conversation.id, state);
    trimCache(env.cache, env.byId, messages.length);
  }

  const n = messages.length;
  let height = state.sums[n];
  let typing = null;
  if (options.typing) {
    typing = typingBlock(env, messages);
    typing = { y: height + typing.gap, h: typing.h, parts: typing.parts, id: 'typing' };
    height = typing.y + typing.h;
  }
  height += env.m.contentBottom;
  const [viewTop, viewBottom] = viewFor ? viewFor(height) : [-Infinity, Infinity];
  // The first block whose bottom reaches viewTop.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (state.sums[mid + 1] < viewTop) lo = mid + 1;
    else hi = mid;
  }
  const blocks = [];
  for (let i = lo; i < n && state.sums[i] <= viewBottom; i++) {
    const block = state.blocks[i];
    blocks.push(placed(block, state.sums[i] + block.gap, messages[i]));
  }
  if (typing && typing.y <= viewBottom) blocks.push(typing);
  return { blocks, height, metrics: env.m };
}

function sameKey(a, b) {
  return a.text === b.text && a.flags === b.flags && a.from === b.from && a.style === b.style &&
    a.unsent === b.unsent && a.edited === b.edited && a.separator === b.separator && a.name === b.name &&
    a.status === b.status && a.quote === b.quote && a.reactions === b.reactions && a.link === b.link &&
    a.images === b.images && a.lang === b.lang;
}

function refreshSources(block, msg) {
  let i = 0;
  for (const part of block.parts) {
    if (part.type === 'image') part.src = msg.images[i++]?.src;
    if (part.type === 'link') {
      part.image = msg.link.image;
      part.icon = msg.link.image ? undefined : msg.link.icon;
    }
  }
}

// The whole screen: status bar and header on top, the transcript, then the
// input bar (and keyboard) and the home indicator at the bottom.
export function chromeHeights(conversation) {
  const m = metricsFor(conversation.look?.style);
  const top = m.status + m.header;
  const bottom = m.inputBar + (conversation.look?.keyboard ? m.keyboard : 0) + m.home;
  return { top, bottom, metrics: m };
}

// The height of the tall screenshot in CSS pixels: everything, at least one screen.
export function fullHeight(conversation, transcript) {
  const { top, bottom } = chromeHeights(conversation);
  return Math.max(SCREEN_HEIGHT, Math.ceil(top + transcript.height + bottom));
}

// The pixel size of the tall screenshot at `scale`.
export function pictureSize(conversation, transcript, scale) {
  return {
    width: Math.round(SCREEN_WIDTH * scale),
    height: Math.round(fullHeight(conversation, transcript) * scale),
  };
}

// The participant whose typing indicator ends the transcript when the look
// asks for one.
export function typingParticipant(conversation) {
  if (!conversation.look?.typing) return null;
  return conversation.participants.find((p) => !p.me)?.id ?? null;
}

// First block index whose bottom reaches y (binary search over sorted blocks).
export function firstVisible(blocks, y) {
  let lo = 0;
  let hi = blocks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (blocks[mid].y + blocks[mid].h < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
