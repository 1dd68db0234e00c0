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
// message.js lays a block out; the phone's geometry is in metrics.js and the
// text helpers in text.js.

import { locale, tIn } from '../i18n/index.js';
import { SCREEN_HEIGHT, SCREEN_WIDTH, metricsFor } from './metrics.js';
import { layoutMessage, layoutTyping } from './message.js';

// The screen, its geometry and the text helpers, for the renderer and the
// editor, which take them from here.
export { SCREEN_HEIGHT, SCREEN_WIDTH, TEXT_FONT, font, metricsFor } from './metrics.js';
export {
  DRAWN_TEXT, drawnText, emojiOnlyCount, fitText, graphemes, leadingGraphemes, paragraphRtl, withLinks, wrapText,
} from './text.js';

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

// Parts of a block's cache key.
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
