// One message's block as a phone lays it out, top to bottom: the date
// separator, the sender's name, the quoted original, the message's pictures,
// text and link preview (each a piece of the bubble run), its avatar and
// tapbacks, and the "Edited" and delivery notes under it. Coordinates are
// relative to the block's top; pure, with widths from measure(text, font).

import { tIn } from '../i18n/index.js';
import { SCREEN_WIDTH, TEXT_FONT, font, otherSideLeft, showsAvatars } from './metrics.js';
import { EMOJI_SIZES, clampLines, drawnText, emojiOnlyCount, fitText, withLinks, wrapText } from './text.js';

const NAME_FONT = font(400, 12);
const LABEL_FONT = font(400, 12);
const LABEL_BOLD = font(600, 12);
const STATUS_FONT = font(400, 11);
const STATUS_BOLD = font(600, 11);
const EDITED_FONT = font(500, 11);
const QUOTE_FONT = font(400, 15);
const LINK_TITLE_FONT = font(600, 15);
const LINK_SITE_FONT = font(400, 13);

// A 12-point label line (separator, sender's name, unsent note): its height
// and its baseline below its top.
const LABEL_LINE = 16;
const LABEL_BASELINE = 12;
// Room above and below a date separator.
const SEPARATOR_ABOVE = 12;
const SEPARATOR_BELOW = 10;
// Room above and below the note that stands for an unsent message, and how
// wide the sender's name in it may be.
const UNSENT_SPACE = 6;
const UNSENT_NAME_WIDTH = SCREEN_WIDTH / 2;

// The quoted original: at most two lines of 15-point text in a box that
// wide, its padding, its line height and first baseline, the room under it,
// and how far in from the box's side the thread to the reply starts.
const QUOTE_TEXT_WIDTH = 200;
const QUOTE_LINES = 2;
const QUOTE_PAD_X = 11;
const QUOTE_PAD_Y = 6;
const QUOTE_LINE_HEIGHT = 19;
const QUOTE_BASELINE = 15;
const QUOTE_BELOW = 6;
const THREAD_INSET = 18;
// The thread meets the reply's first piece this far from its side, at most
// this far down its top.
const THREAD_GAP = 3;
const THREAD_DEPTH = 18;

// Tapback badges: their diameter, the step between overlapping ones, how
// many show, how far their centre sits above the bubble's top and in from
// its corner, and the room they need above the bubble (they rise 24 points
// over it; under a sender's name, the room the name does not leave).
const TAPBACK_DIAMETER = 30;
const TAPBACK_STEP = 18;
const TAPBACKS_SHOWN = 3;
const TAPBACK_RISE = 9;
const TAPBACK_INSET = 1;
const TAPBACK_ROOM = 16;
const TAPBACK_ROOM_UNDER_NAME = 26;

// Pictures fit in this box, at least this long on each side; one of
// unknown size is drawn 4:3.
const IMAGE_MAX_WIDTH = 240;
const IMAGE_MAX_HEIGHT = 300;
const IMAGE_MIN_SIDE = 40;
const UNKNOWN_IMAGE = { width: 4, height: 3 };

// Large emoji: the line and the baseline, as fractions of the emoji's size.
const EMOJI_LINE = 1.25;
const EMOJI_BASELINE = 1.02;
// A text line's baseline, as a fraction of the line height.
const TEXT_BASELINE = 0.75;

// The link preview: its picture's height, padding, the room an icon takes
// beside the title, at most two title lines, the title's line height and
// first baseline, the site line's height and baseline under the title.
const LINK_IMAGE_HEIGHT = 138;
const LINK_PAD_X = 12;
const LINK_PAD_Y = 10;
const LINK_ICON_ROOM = 48;
const LINK_TITLE_LINES = 2;
const LINK_TITLE_LINE_HEIGHT = 19;
const LINK_TITLE_BASELINE = 15;
const LINK_SITE_LINE = 17;
const LINK_SITE_BASELINE = 13;

// Android rounds the joined corners of a run less.
const JOINED_CORNER_RADIUS = 6;

// The notes under a message ("Edited", delivery): room above, baseline,
// line height, and how far in from the bubble's side.
const NOTE_ABOVE = 3;
const NOTE_BASELINE = 11;
const NOTE_LINE = 14;
const NOTE_INSET = 4;

// An avatar stands this much left of its column's centre.
const AVATAR_NUDGE = 1;

// The typing indicator's bubble and the room under it.
const TYPING_WIDTH = 62;
const TYPING_HEIGHT = 36;
const TYPING_BELOW = 4;

function firstName(name, lang) {
  return (name ?? '').trim().split(/\s+/)[0] || tIn(lang, 'Someone');
}

function fitImage(image, maxW, maxH) {
  const w = image.width > 0 ? image.width : UNKNOWN_IMAGE.width;
  const h = image.height > 0 ? image.height : UNKNOWN_IMAGE.height;
  const s = Math.min(maxW / w, maxH / h);
  return { w: Math.max(IMAGE_MIN_SIDE, Math.round(w * s)), h: Math.max(IMAGE_MIN_SIDE, Math.round(h * s)) };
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

// The host name a link shows when it names no site.
function siteOf(link) {
  if (link.site) return link.site;
  try { return new URL(link.url).hostname.replace(/^www\./, ''); } catch { return link.url; }
}

function bubbleCorners(side, m, first, last) {
  // RCS: joined corners of a run get a small radius; iPhone looks round all.
  const r = m.radius;
  if (m.tails) return { tl: r, tr: r, br: r, bl: r };
  const small = JOINED_CORNER_RADIUS;
  if (side === 'me') return { tl: first ? r : small, tr: first ? r : small, br: last ? r : small, bl: r };
  return { tl: first ? r : small, tr: r, br: r, bl: last ? r : small };
}

function avatarPart(left, bottom, m, pid) {
  return { type: 'avatar', x: (left - m.avatar) / 2 - AVATAR_NUDGE, y: bottom - m.avatar, d: m.avatar, pid };
}

// A block being laid out: its parts so far and the height they take.
// `left` is null on the own side; place(w) is the x of a piece w wide.
function newBlock(ctx, m) {
  const side = ctx.side;
  const left = side === 'me' ? null : otherSideLeft(m, ctx.group);
  const right = SCREEN_WIDTH - m.margin;
  return { parts: [], y: 0, side, left, right, place: (w) => (side === 'me' ? right - w : left) };
}

function addSeparator(block, runs, measure) {
  block.y += SEPARATOR_ABOVE;
  const label = labelRuns(runs, LABEL_FONT, LABEL_BOLD, measure);
  block.parts.push({ type: 'label', x: (SCREEN_WIDTH - label.width) / 2, y: block.y + LABEL_BASELINE, runs: label.runs, color: 'label' });
  block.y += LABEL_LINE + SEPARATOR_BELOW;
}

// "You unsent a message", or "Ada unsent a message": all an unsent one shows.
function addUnsentNote(block, ctx, measure) {
  const text = block.side === 'me' ? tIn(ctx.lang, 'You unsent a message')
    : tIn(ctx.lang, '{name} unsent a message', {
      name: fitText(firstName(ctx.name, ctx.lang), UNSENT_NAME_WIDTH, (t) => measure(t, LABEL_FONT)),
    });
  const w = measure(text, LABEL_FONT);
  block.y += UNSENT_SPACE;
  block.parts.push({ type: 'label', x: (SCREEN_WIDTH - w) / 2, y: block.y + LABEL_BASELINE, runs: [{ text, font: LABEL_FONT, x: 0 }], color: 'label' });
  block.y += LABEL_LINE + UNSENT_SPACE;
}

function addSenderName(block, senderName, m, measure) {
  const { left } = block;
  const name = fitText(senderName, SCREEN_WIDTH - left - m.padX - m.margin, (t) => measure(t, NAME_FONT));
  block.parts.push({ type: 'label', x: left + m.padX, y: block.y + LABEL_BASELINE, runs: [{ text: name, font: NAME_FONT, x: 0 }], color: 'label' });
  block.y += LABEL_LINE;
}

// The quoted original in its box, and the start of the thread down to the
// reply (its end is set once the reply's first piece is placed).
function addQuote(block, quote, ctx, m, measure) {
  const { y } = block;
  const text = quote.text || (quote.images ? tIn(ctx.lang, 'Photo') : ' ');
  const quoteLines = clampLines(text, QUOTE_TEXT_WIDTH, QUOTE_LINES, QUOTE_FONT, measure);
  const w = Math.max(...quoteLines.map((l) => l.width)) + 2 * QUOTE_PAD_X;
  const h = quoteLines.length * QUOTE_LINE_HEIGHT + 2 * QUOTE_PAD_Y;
  const x = quote.side === 'me' ? block.right - w : (block.left ?? m.margin);
  block.parts.push({
    type: 'quote', x, y, w, h, side: quote.side,
    lines: quoteLines.map((l, i) => ({ text: l.text, x: x + QUOTE_PAD_X, y: y + QUOTE_PAD_Y + QUOTE_BASELINE + i * QUOTE_LINE_HEIGHT })),
    font: QUOTE_FONT,
  });
  block.parts.push({ type: 'thread', x1: quote.side === 'me' ? x + w - THREAD_INSET : x + THREAD_INSET, y1: y + h });
  block.y += h + QUOTE_BELOW;
}

function imagePiece(image, block, y) {
  const { w, h } = fitImage(image, IMAGE_MAX_WIDTH, IMAGE_MAX_HEIGHT);
  return { type: 'image', x: block.place(w), y, w, h, src: image.src };
}

// One to three emoji alone, large and without a bubble.
function emojiPiece(text, count, block, y, measure) {
  const size = EMOJI_SIZES[count - 1];
  const f = font(400, size);
  const t = text.replace(/\s+/g, '');
  const w = measure(t, f);
  const h = Math.round(size * EMOJI_LINE);
  return { type: 'emoji', x: block.place(w), y, w, h, text: t, font: f, baseline: y + Math.round(size * EMOJI_BASELINE) };
}

function textBubble(text, block, y, m, measure) {
  const f = TEXT_FONT(m);
  const lines = wrapText(text, m.maxBubble - 2 * m.padX, f, measure);
  let textW = 0;  // a loop: spreading every line into Math.max overflows for long texts
  for (const l of lines) textW = Math.max(textW, l.width);
  // A bubble is never narrower than its rounded ends.
  const w = Math.max(Math.ceil(textW + 2 * m.padX), 2 * m.radius - 2);
  const h = lines.length * m.lineHeight + 2 * m.padY;
  const x = block.place(w);
  return {
    type: 'bubble', x, y, w, h, side: block.side, font: f,
    // A right-to-left paragraph's lines end at the bubble's right padding.
    lines: withLinks(lines.map((l, i) => ({
      text: l.text, rtl: l.rtl, x: l.rtl ? x + w - m.padX : x + m.padX,
      y: y + m.padY + i * m.lineHeight + Math.round(m.lineHeight * TEXT_BASELINE),
    })), f, measure, text),
  };
}

function linkPiece(link, block, y, m, measure) {
  const w = m.maxBubble;
  const imageH = link.image ? LINK_IMAGE_HEIGHT : 0;
  const titleWidth = w - 2 * LINK_PAD_X - (link.icon && !link.image ? LINK_ICON_ROOM : 0);
  const titleLines = clampLines(link.title || siteOf(link), titleWidth, LINK_TITLE_LINES, LINK_TITLE_FONT, measure);
  const footerH = LINK_PAD_Y + titleLines.length * LINK_TITLE_LINE_HEIGHT + LINK_SITE_LINE + LINK_PAD_Y;
  const h = imageH + footerH;
  const x = block.place(w);
  const footerTop = y + imageH + LINK_PAD_Y;
  return {
    type: 'link', x, y, w, h, side: block.side, imageH, image: link.image, icon: link.image ? undefined : link.icon,
    title: titleLines.map((l, i) => ({ text: l.text, x: x + LINK_PAD_X, y: footerTop + LINK_TITLE_BASELINE + i * LINK_TITLE_LINE_HEIGHT })),
    site: { text: siteOf(link), x: x + LINK_PAD_X, y: footerTop + titleLines.length * LINK_TITLE_LINE_HEIGHT + LINK_SITE_BASELINE },
    titleFont: LINK_TITLE_FONT, siteFont: LINK_SITE_FONT,
  };
}

// An empty message still shows as a small bubble, as the editor shows it.
function emptyBubble(block, y, m) {
  return { type: 'bubble', x: block.place(2 * m.radius), y, w: 2 * m.radius, h: m.lineHeight + 2 * m.padY, side: block.side, font: TEXT_FONT(m), lines: [] };
}

// The message's pieces, stacked runGap apart: its pictures, its text (large
// emoji or a bubble), its link preview, or an empty bubble when it has none.
function addPieces(block, message, m, measure) {
  const pieces = [];
  const add = (piece) => {
    block.parts.push(piece);
    pieces.push(piece);
    block.y += piece.h + m.runGap;
  };
  for (const image of message.images ?? []) add(imagePiece(image, block, block.y));
  const text = drawnText(message.text ?? '');
  const linkOnly = message.link && (text.trim() === '' || text.trim() === message.link.url);
  if (text.trim() !== '' && !linkOnly) {
    const emoji = emojiOnlyCount(text);
    add(emoji ? emojiPiece(text, emoji, block, block.y, measure) : textBubble(text, block, block.y, m, measure));
  }
  if (message.link) add(linkPiece(message.link, block, block.y, m, measure));
  if (!pieces.length) add(emptyBubble(block, block.y, m));
  block.y -= m.runGap;
  return pieces;
}

// Bubble corners, and the tail on the last bubble of a run.
function shapeBubbles(pieces, ctx, m) {
  const bubbles = pieces.filter((p) => p.type === 'bubble' || p.type === 'link');
  const last = pieces[pieces.length - 1];
  for (const b of bubbles) {
    const isFirst = ctx.first && b === bubbles[0];
    const isLast = ctx.last && b === last;
    b.corners = bubbleCorners(ctx.side, m, isFirst, isLast);
    b.tail = m.tails && isLast && b.type === 'bubble';
  }
}

// The thread from the quote ends at the nearer side of the first piece.
function endThread(thread, target) {
  thread.y2 = target.y + Math.min(THREAD_DEPTH, target.h / 2);
  const leftEdge = target.x - THREAD_GAP;
  const rightEdge = target.x + target.w + THREAD_GAP;
  thread.x2 = Math.abs(thread.x1 - leftEdge) < Math.abs(thread.x1 - rightEdge) ? leftEdge : rightEdge;
  if (thread.x2 > target.x && thread.x2 < target.x + target.w) thread.x2 = leftEdge;
}

// The newest tapbacks overlap on the first piece's top corner, away from
// the side the message is on.
function addTapbacks(block, reactions, target, ctx) {
  const shown = reactions.slice(-TAPBACKS_SHOWN);
  shown.forEach((r, i) => {
    const offset = (shown.length - 1 - i) * TAPBACK_STEP;
    const cx = block.side === 'me' ? target.x + TAPBACK_INSET + offset : target.x + target.w - TAPBACK_INSET - offset;
    block.parts.push({
      type: 'tapback', cx, cy: target.y - TAPBACK_RISE, d: TAPBACK_DIAMETER, kind: r.kind, emoji: r.emoji,
      mine: r.from === ctx.meId, side: block.side, count: reactions.length,
    });
  });
}

// A note line under the message, given its x from its width.
function addNote(block, runs, width, xFor, color) {
  block.y += NOTE_ABOVE;
  block.parts.push({ type: 'label', x: xFor(width), y: block.y + NOTE_BASELINE, runs, color });
  block.y += NOTE_LINE;
}

function addEditedNote(block, ctx, measure) {
  const edited = tIn(ctx.lang, 'Edited');
  const xFor = (w) => (block.side === 'me' ? block.right - w - NOTE_INSET : block.left + NOTE_INSET);
  addNote(block, [{ text: edited, font: EDITED_FONT, x: 0 }], measure(edited, EDITED_FONT), xFor, 'edited');
}

function addStatusNote(block, ctx, measure) {
  const label = labelRuns(ctx.status, STATUS_FONT, STATUS_BOLD, measure);
  const failed = ctx.status[0]?.text === tIn(ctx.lang, 'Not Delivered');
  addNote(block, label.runs, label.width, (w) => block.right - w - NOTE_INSET, failed ? 'failed' : 'label');
}

// Lays one message out. ctx: { side, first, last, gap, separator, name,
// avatar, status, quote, group, meId, lang }.
export function layoutMessage(message, ctx, m, measure) {
  const block = newBlock(ctx, m);
  if (ctx.separator) addSeparator(block, ctx.separator, measure);
  if (message.unsent) {
    addUnsentNote(block, ctx, measure);
    return { parts: block.parts, h: block.y, gap: ctx.gap };
  }
  if (ctx.name) addSenderName(block, ctx.name, m, measure);
  if (ctx.quote) addQuote(block, ctx.quote, ctx, m, measure);
  const hasReactions = message.reactions?.length > 0;
  if (hasReactions) block.y += ctx.name && !ctx.quote ? TAPBACK_ROOM_UNDER_NAME : TAPBACK_ROOM;

  const pieces = addPieces(block, message, m, measure);
  shapeBubbles(pieces, ctx, m);
  const thread = block.parts.find((p) => p.type === 'thread');
  if (thread) endThread(thread, pieces[0]);
  if (ctx.avatar && block.side !== 'me') block.parts.push(avatarPart(block.left, block.y, m, message.from));
  if (hasReactions) addTapbacks(block, message.reactions, pieces[0], ctx);
  if (message.edited) addEditedNote(block, ctx, measure);
  if (ctx.status) addStatusNote(block, ctx, measure);
  return { parts: block.parts, h: block.y, gap: ctx.gap };
}

// The typing indicator's block, with the avatar where the look shows one.
export function layoutTyping(pid, ctx, m) {
  const left = otherSideLeft(m, ctx.group);
  const parts = [{ type: 'typing', x: left, y: 0, w: TYPING_WIDTH, h: TYPING_HEIGHT }];
  if (showsAvatars(m, ctx.group)) parts.push(avatarPart(left, TYPING_HEIGHT, m, pid));
  return { parts, h: TYPING_HEIGHT + TYPING_BELOW, gap: ctx.gap };
}
