import { describe, expect, it } from 'vitest';
import {
  SCREEN_HEIGHT, chromeHeights, emojiOnlyCount, fullHeight, graphemes, layoutTranscript, metricsFor,
  layoutWork, needsSeparator, pictureSize, separatorLabel, typingParticipant, withLinks, wrapText,
} from '../src/render/layout.js';
import { videoTimeline } from '../src/render/timeline.js';
import { previewLayout, transcriptOffset } from '../src/render/index.js';

// A fake font: every user-perceived character is half the font size wide.
// It remembers what it was asked, so tests can see what was re-measured.
function fakeMeasurer() {
  const asked = [];
  const measure = (text, font) => {
    asked.push(text);
    const size = Number(/(\d+(?:\.\d+)?)px/.exec(font)[1]);
    return graphemes(text).length * size * 0.5;
  };
  measure.asked = asked;
  return measure;
}

const F10 = '400 10px Inter'; // 5 px per character

let ids = 0;
function conversation(messages, { participants, look } = {}) {
  ids += 1;
  return {
    id: `c_test${ids}`,
    title: 'Ada',
    createdAt: 0,
    updatedAt: 0,
    participants: participants ?? [
      { id: 'me', name: 'Me', color: '#888', me: true },
      { id: 'ada', name: 'Ada Lovelace', color: '#e74', me: false },
    ],
    messages: messages.map((m, i) => ({ id: `m${i}`, text: '', ...m })),
    look: { style: 'imessage', theme: 'light', statusTime: '9:41', carrier: '', battery: 80, keyboard: false, typing: false, ...look },
  };
}

const parts = (block, type) => block.parts.filter((p) => p.type === type);
const bubble = (block) => parts(block, 'bubble')[0];
const labels = (block) => parts(block, 'label').map((l) => l.runs.map((r) => r.text).join(''));

describe('web addresses in text', () => {
  const pieces = (texts, whole) => withLinks(texts.map((text) => ({ text })), F10, fakeMeasurer(), whole)
    .map((l) => (l.pieces ?? []).map((p) => [p.text, p.link, p.dx, p.w]));
  it.each([
    ['plain text has no pieces', ['no address here, www or http'], undefined, [[]]],
    ['an address keeps its path and loses the trailing comma', ['See https://example.com/menu, ok'], undefined, [[
      ['See ', false, 0, 20], ['https://example.com/menu', true, 20, 120], [', ok', false, 140, 20]]]],
    ['www addresses count, and two on a line', ['www.a.org or http://b.io'], undefined, [[
      ['www.a.org', true, 0, 45], [' or ', false, 45, 20], ['http://b.io', true, 65, 55]]]],
    ['an address broken over lines goes on at the next line', ['go https://exa', 'mple.com/x. Then'], 'go https://example.com/x. Then', [
      [['go ', false, 0, 15], ['https://exa', true, 15, 55]],
      [['mple.com/x', true, 0, 50], ['. Then', false, 50, 30]]]],
    ['a line after a finished address is plain', ['https://a.io', 'next'], 'https://a.io next', [[['https://a.io', true, 0, 60]], []]],
  ])('%s', (_, texts, whole, expected) => {
    expect(pieces(texts, whole)).toEqual(expected);
  });

  it('reach the bubble\'s lines', () => {
    const c = conversation([{ from: 'ada', text: 'menu at https://example.com/m' }, { from: 'me', text: 'thanks' }]);
    const t = layoutTranscript(c, fakeMeasurer(), { now: 0, timeZone: 'UTC' });
    expect(bubble(t.blocks[0]).lines.flatMap((l) => l.pieces ?? []).filter((p) => p.link).map((p) => p.text).join(''))
      .toBe('https://example.com/m');
    expect(bubble(t.blocks[1]).lines[0].pieces).toBeUndefined();
  });
});

describe('wrapping', () => {
  it.each([
    ['fits on one line', 'hello world', 100, ['hello world']],
    ['breaks between words', 'aaaa bbbb cccc', 50, ['aaaa bbbb', 'cccc']],
    ['keeps explicit line breaks', 'one\ntwo three', 200, ['one', 'two three']],
    ['breaks a word longer than a line', 'abcdefghijkl', 30, ['abcdef', 'ghijkl']],
    ['finishes a line before a long word', 'hi abcdefghijkl', 30, ['hi', 'abcdef', 'ghijkl']],
    ['drops the spaces at a break', 'aaaa     bbbb', 40, ['aaaa', 'bbbb']],
  ])('%s', (_, text, width, expected) => {
    const lines = wrapText(text, width, F10, fakeMeasurer());
    expect(lines.map((l) => l.text)).toEqual(expected);
    for (const line of lines) expect(line.width).toBeLessThanOrEqual(width);
  });

  it('never splits a user-perceived character of a long word', () => {
    const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
    const accented = 'e\u0301';
    const word = `${family}${accented}`.repeat(9);
    const lines = wrapText(word, 20, F10, fakeMeasurer()); // four characters a line
    expect(lines.map((l) => l.text).join('')).toBe(word);
    expect(lines.length).toBe(Math.ceil(18 / 4));
    for (const line of lines) {
      for (const g of graphemes(line.text)) expect([family, accented]).toContain(g);
    }
  });
});

describe('emoji-only messages', () => {
  it.each([
    ['\u{1F602}', 1], ['\u{1F44D}\u{1F3FD}', 1], ['\u2764\uFE0F', 1], ['\u{1F1EB}\u{1F1F7}\u{1F1E9}\u{1F1EA}', 2],
    ['\u{1F602} \u{1F602}\u{1F602}', 3], ['\u{1F602}\u{1F602}\u{1F602}\u{1F602}', 0], ['hi \u{1F602}', 0],
    ['1', 0], ['#', 0], ['', 0], ['   ', 0], ['1\uFE0F\u20E3', 1],
  ])('%j counts %i', (text, count) => {
    expect(emojiOnlyCount(text)).toBe(count);
  });

  it('are drawn large and without a bubble; longer ones in a bubble', () => {
    const t = layoutTranscript(conversation([{ from: 'ada', text: '\u{1F602}' }, { from: 'ada', text: '\u{1F602} ok' }]), fakeMeasurer());
    const big = parts(t.blocks[0], 'emoji');
    expect(big).toHaveLength(1);
    expect(bubble(t.blocks[0])).toBeUndefined();
    expect(big[0].font).toMatch(/48px/);
    expect(bubble(t.blocks[1])).toBeDefined();
  });
});

describe('bubbles', () => {
  it('are as wide as their longest line plus padding, at most the bubble width', () => {
    const m = metricsFor('imessage');
    const t = layoutTranscript(conversation([
      { from: 'me', text: 'short' },
      { from: 'ada', text: 'word '.repeat(40).trim() },
    ]), fakeMeasurer());
    const short = bubble(t.blocks[0]);
    expect(short.w).toBe(Math.ceil(5 * 8.5 + 2 * m.padX));
    expect(short.x + short.w).toBe(390 - m.margin); // own bubbles on the right
    const long = bubble(t.blocks[1]);
    expect(long.x).toBe(m.margin);
    expect(long.w).toBeLessThanOrEqual(m.maxBubble);
    expect(long.h).toBe(long.lines.length * m.lineHeight + 2 * m.padY);
    expect(long.lines.length).toBeGreaterThan(1);
  });

  it('span about three quarters of the screen at most, as a phone\'s do', () => {
    for (const style of ['imessage', 'sms', 'rcs']) {
      const t = layoutTranscript(conversation([{ from: 'ada', text: 'a '.repeat(200).trim() }], { look: { style } }), fakeMeasurer());
      const w = bubble(t.blocks[0]).w / 390;
      expect(w).toBeGreaterThan(0.72);
      expect(w).toBeLessThanOrEqual(0.76);
    }
  });

  it('keep a group sender\'s name clear of the tapback badges over a narrow bubble', () => {
    const people = [
      { id: 'me', name: 'Me', color: '#888', me: true },
      { id: 'ada', name: 'Ada Lovelace-Byron', color: '#e74', me: false },
      { id: 'bob', name: 'Bob', color: '#47e', me: false },
    ];
    const t = layoutTranscript(conversation([
      { from: 'ada', text: 'ok', reactions: [{ from: 'bob', kind: 'laugh' }, { from: 'me', kind: 'love' }] },
    ], { participants: people }), fakeMeasurer());
    const block = t.blocks[0];
    const name = parts(block, 'label').find((l) => l.runs[0].text === 'Ada Lovelace-Byron');
    expect(name).toBeDefined();
    const nameRight = name.x + name.runs[0].text.length * 6.5;
    for (const badge of parts(block, 'tapback')) {
      const top = badge.cy - badge.d / 2;
      const overlapsAcross = badge.cx + badge.d / 2 > name.x && badge.cx - badge.d / 2 < nameRight;
      // Below the name's descenders wherever the two share columns.
      if (overlapsAcross) expect(top).toBeGreaterThanOrEqual(name.y + 4);
    }
  });

  it('group into runs: tails on the last of a run, names on the first, avatars on the last', () => {
    const people = [
      { id: 'me', name: 'Me', color: '#888', me: true },
      { id: 'ada', name: 'Ada Lovelace', color: '#e74', me: false },
      { id: 'bob', name: 'Bob', color: '#38e', me: false },
    ];
    const c = conversation([
      { from: 'ada', text: 'one' }, { from: 'ada', text: 'two' }, { from: 'ada', text: 'three' },
      { from: 'bob', text: 'four' }, { from: 'me', text: 'five' }, { from: 'me', text: 'six' },
      { from: 'ada', text: 'gone', unsent: true }, { from: 'ada', text: 'seven' },
    ], { participants: people });
    const t = layoutTranscript(c, fakeMeasurer());
    const b = t.blocks;
    expect(b.map((x) => bubble(x)?.tail ?? null)).toEqual([false, false, true, true, false, true, null, true]);
    expect(b.map((x) => parts(x, 'avatar').length)).toEqual([0, 0, 1, 1, 0, 0, 0, 1]);
    expect(labels(b[0])).toEqual(['Ada Lovelace']);
    expect(labels(b[1])).toEqual([]);
    expect(labels(b[3])).toEqual(['Bob']);
    expect(labels(b[4])).toEqual([]);
    expect(labels(b[6])).toEqual(['Ada unsent a message']);
    expect(labels(b[7])).toEqual(['Ada Lovelace']); // an unsent line breaks the run
    // Closer within a run than between runs; nothing overlaps.
    const m = metricsFor('imessage');
    expect(b[1].y - (b[0].y + b[0].h)).toBe(m.runGap);
    expect(b[3].y - (b[2].y + b[2].h)).toBe(m.gap);
    for (let i = 1; i < b.length; i++) expect(b[i].y).toBeGreaterThanOrEqual(b[i - 1].y + b[i - 1].h);
  });

  it('have no names or avatars in a one-to-one chat', () => {
    const t = layoutTranscript(conversation([{ from: 'ada', text: 'a' }, { from: 'ada', text: 'b' }]), fakeMeasurer());
    for (const block of t.blocks) {
      expect(labels(block)).toEqual([]);
      expect(parts(block, 'avatar')).toHaveLength(0);
    }
  });

  it('show delivery status under the last own message only', () => {
    const now = Date.UTC(2026, 2, 11, 12, 0);
    const c = conversation([
      { from: 'me', text: 'a', status: 'read', readAt: now - 60000 },
      { from: 'me', text: 'b', status: 'delivered' },
      { from: 'ada', text: 'c' },
    ]);
    let t = layoutTranscript(c, fakeMeasurer(), { now, timeZone: 'UTC' });
    expect(labels(t.blocks[0])).toEqual([]);
    expect(labels(t.blocks[1])).toEqual(['Delivered']);
    c.messages[1] = { ...c.messages[1], status: 'read', readAt: now - 60000 };
    t = layoutTranscript(c, fakeMeasurer(), { now, timeZone: 'UTC' });
    expect(labels(t.blocks[1])).toEqual(['Read 11:59 AM']);
  });

  it('mark a message that was not delivered wherever it is, in red', () => {
    const now = Date.UTC(2026, 2, 11, 12, 0);
    const c = conversation([
      { from: 'me', text: 'a', status: 'failed' },
      { from: 'me', text: 'b', status: 'delivered' },
      { from: 'me', text: 'c', status: 'read', readAt: now - 120000 },
    ]);
    const t = layoutTranscript(c, fakeMeasurer(), { now, timeZone: 'UTC' });
    expect(t.blocks.map(labels)).toEqual([['Not Delivered'], [], ['Read 11:58 AM']]);
    expect(parts(t.blocks[0], 'label')[0].color).toBe('failed');
    expect(parts(t.blocks[2], 'label')[0].color).toBe('label');
  });

  it('carry tapbacks, Edited, quotes, images and link previews', () => {
    const c = conversation([
      { from: 'ada', text: 'Dinner at eight?' },
      { from: 'me', text: 'Yes', replyTo: 'm0', edited: true, reactions: [{ from: 'ada', kind: 'love' }] },
      { from: 'me', text: '', images: [{ src: 'data:,', width: 1000, height: 2000 }, { src: 'data:,', width: 300, height: 100 }] },
      { from: 'ada', text: 'https://example.com/a', link: { url: 'https://example.com/a', title: 'A page' } },
    ]);
    const t = layoutTranscript(c, fakeMeasurer());
    const reply = t.blocks[1];
    expect(parts(reply, 'quote')[0].lines.map((l) => l.text)).toEqual(['Dinner at eight?']);
    expect(parts(reply, 'tapback')).toMatchObject([{ kind: 'love', mine: false }]);
    expect(labels(reply)).toEqual(['Edited']);
    // Tapbacks get room above the bubble so they never cover the message before.
    expect(reply.parts.find((p) => p.type === 'tapback').cy - 15).toBeGreaterThanOrEqual(0);
    const images = parts(t.blocks[2], 'image');
    expect(images.map((p) => [p.w, p.h])).toEqual([[150, 300], [240, 80]]); // fitted into 240 × 300
    expect(bubble(t.blocks[2])).toBeUndefined();
    const link = parts(t.blocks[3], 'link')[0];
    expect(link.title.map((l) => l.text)).toEqual(['A page']);
    expect(link.site.text).toBe('example.com');
    expect(bubble(t.blocks[3])).toBeUndefined(); // the bare URL is not repeated as text
  });
});

describe('date separators', () => {
  const now = Date.UTC(2026, 2, 11, 15, 0); // Wednesday 11 March 2026
  it.each([
    [Date.UTC(2026, 2, 11, 9, 41), 'Today 9:41 AM'],
    [Date.UTC(2026, 2, 10, 21, 5), 'Yesterday 9:05 PM'],
    [Date.UTC(2026, 2, 8, 9, 41), 'Sunday 9:41 AM'],
    [Date.UTC(2026, 1, 2, 9, 41), 'Mon, Feb 2 at 9:41 AM'],
    [Date.UTC(2025, 11, 24, 18, 0), 'Dec 24, 2025 at 6:00 PM'],
  ])('%s reads %j', (at, text) => {
    const label = separatorLabel(at, now, 'UTC');
    expect(label.map((p) => p.text).join('')).toBe(text);
    expect(label[0].bold).toBe(true);
  });

  const H = 3600000;
  it.each([
    ['the first dated message', 10 * H, undefined, true],
    ['59 minutes later', 10 * H + 59 * 60000, 10 * H, false],
    ['an hour later', 11 * H, 10 * H, true],
    ['ten minutes across midnight', 24 * H + 5 * 60000, 24 * H - 5 * 60000, true],
    ['no time known', undefined, 10 * H, false],
  ])('%s', (_, at, previous, expected) => {
    expect(needsSeparator(at, previous, 'UTC')).toBe(expected);
  });

  it('go above the first message and after gaps, and break runs', () => {
    const t0 = Date.UTC(2026, 2, 11, 9, 0);
    const c = conversation([
      { from: 'ada', text: 'a', at: t0 }, { from: 'ada', text: 'b', at: t0 + 60000 },
      { from: 'ada', text: 'c' }, { from: 'ada', text: 'd', at: t0 + 3 * H },
    ]);
    const t = layoutTranscript(c, fakeMeasurer(), { now, timeZone: 'UTC' });
    expect(t.blocks.map(labels)).toEqual([['Today 9:00 AM'], [], [], ['Today 12:00 PM']]);
    expect(bubble(t.blocks[2]).tail).toBe(true);
  });
});

describe('picture size', () => {
  it('is three times the screen, growing with the content and the keyboard', () => {
    const measure = fakeMeasurer();
    const small = conversation([{ from: 'ada', text: 'hi' }]);
    const t = layoutTranscript(small, measure);
    expect(pictureSize(small, t, 3)).toEqual({ width: 1170, height: SCREEN_HEIGHT * 3 });

    const many = conversation(Array.from({ length: 60 }, (_, i) => ({ from: i % 2 ? 'me' : 'ada', text: `message ${i}` })));
    const tall = layoutTranscript(many, measure);
    const { top, bottom } = chromeHeights(many);
    const height = fullHeight(many, tall);
    expect(height).toBe(Math.ceil(top + tall.height + bottom));
    expect(height).toBeGreaterThan(SCREEN_HEIGHT);
    expect(pictureSize(many, tall, 3)).toEqual({ width: 1170, height: Math.round(height * 3) });
    expect(pictureSize(many, tall, 2).height).toBe(Math.round(height * 2));

    const keyboard = { ...many, look: { ...many.look, keyboard: true } };
    expect(fullHeight(keyboard, layoutTranscript(keyboard, measure))).toBe(height + metricsFor('imessage').keyboard);
  });
});

describe('the preview screen', () => {
  it('starts short conversations under the header and keeps the newest message at the bottom', () => {
    const measure = fakeMeasurer();
    const { top, bottom } = chromeHeights(conversation([]));
    const short = conversation([{ from: 'ada', text: 'hi' }]);
    expect(transcriptOffset(short, layoutTranscript(short, measure), SCREEN_HEIGHT, 500)).toEqual({ offset: top, maxScroll: 0 });

    const long = conversation(Array.from({ length: 80 }, (_, i) => ({ from: i % 2 ? 'me' : 'ada', text: `message ${i}` })));
    const t = layoutTranscript(long, measure);
    const room = SCREEN_HEIGHT - top - bottom;
    const newest = transcriptOffset(long, t, SCREEN_HEIGHT, 0);
    expect(newest.maxScroll).toBe(t.height - room);
    const lastBlock = t.blocks.at(-1);
    expect(newest.offset + lastBlock.y + lastBlock.h).toBeLessThanOrEqual(SCREEN_HEIGHT - bottom);
    expect(newest.offset + t.height).toBe(SCREEN_HEIGHT - bottom);
    // Scrolling back as far as it goes shows the first message under the header.
    expect(transcriptOffset(long, t, SCREEN_HEIGHT, 1e9).offset).toBe(top);
    expect(transcriptOffset(long, t, SCREEN_HEIGHT, -50).offset).toBe(newest.offset);
  });
});

describe('the layout cache', () => {
  const texts = (n) => Array.from({ length: n }, (_, i) => ({ from: i % 3 ? 'ada' : 'me', text: `message number ${i}` }));

  it('measures nothing again when nothing changed', () => {
    const measure = fakeMeasurer();
    const c = conversation(texts(200));
    const first = layoutTranscript(c, measure);
    const before = measure.asked.length;
    expect(before).toBeGreaterThan(0);
    const second = layoutTranscript(c, measure);
    expect(measure.asked.length).toBe(before);
    expect(second.blocks.map((b) => b.parts)).toEqual(first.blocks.map((b) => b.parts));
  });

  it('re-lays only the edited message, whether replaced or changed in place', () => {
    const measure = fakeMeasurer();
    const c = conversation(texts(200));
    const first = layoutTranscript(c, measure);
    measure.asked.length = 0;
    const edit = 'an edit that is longer than before';
    c.messages[100] = { ...c.messages[100], text: edit };
    let t = layoutTranscript(c, measure);
    expect(measure.asked.length).toBeGreaterThan(0);
    for (const text of measure.asked) expect(edit).toContain(text); // nothing of another message
    t.blocks.forEach((b, i) => { if (i !== 100) expect(b.parts).toBe(first.blocks[i].parts); });
    expect(bubble(t.blocks[100]).lines.map((l) => l.text).join(' ')).toBe('an edit that is longer than before');
    expect(t.blocks[101].y).toBe(first.blocks[101].y + (t.blocks[100].h - first.blocks[100].h));

    c.messages[50].text = 'changed in place';
    t = layoutTranscript(c, measure);
    expect(bubble(t.blocks[50]).lines.map((l) => l.text)).toEqual(['changed in place']);
  });

  it('re-lays a neighbour whose tail or status a new message moves', () => {
    const measure = fakeMeasurer();
    const c = conversation([{ from: 'me', text: 'a' }, { from: 'me', text: 'b', status: 'delivered' }]);
    const before = layoutTranscript(c, measure);
    expect(bubble(before.blocks[1]).tail).toBe(true);
    expect(labels(before.blocks[1])).toEqual(['Delivered']);
    c.messages.push({ id: 'm2', from: 'me', text: 'c', status: 'sent' });
    const after = layoutTranscript(c, measure);
    expect(after.blocks[0].parts).toBe(before.blocks[0].parts);
    expect(bubble(after.blocks[1]).tail).toBe(false);
    expect(labels(after.blocks[1])).toEqual([]);
    expect(bubble(after.blocks[2]).tail).toBe(true);
  });

  it('keeps conversations apart', () => {
    const measure = fakeMeasurer();
    const a = conversation([{ from: 'me', text: 'same id, first conversation' }]);
    const b = conversation([{ from: 'me', text: 'same id, second' }]);
    expect(bubble(layoutTranscript(a, measure).blocks[0]).lines[0].text).toBe('same id, first conversation');
    expect(bubble(layoutTranscript(b, measure).blocks[0]).lines[0].text).toBe('same id, second');
  });
});

describe('the video timeline', () => {
  it.each([
    ['nothing', [], 15 + 30],
    ['one own message, typed first', [{ from: 'me', text: 'hello' }], 15 + (5 * 4 + 6) + 35 + 30],
    ['one of theirs', [{ from: 'ada', text: 'hello' }], 15 + 30 + 35 + 30],
    ['a long message, capped and typed in 3 s', [{ from: 'me', text: 'x'.repeat(500) }], 15 + (90 + 6) + 90 + 30],
    ['pictures and links', [{ from: 'me', text: '', images: [{ src: 'data:,', width: 1, height: 1 }, { src: 'data:,', width: 1, height: 1 }] },
      { from: 'me', text: 'ab', link: { url: 'https://a.b' } }], 15 + 60 + (8 + 6) + 47 + 30],
    ['characters, not code units', [{ from: 'me', text: '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}' }], 15 + (4 + 6) + 31 + 30],
    ['six messages', [{ from: 'ada', text: 'Hi!' }, { from: 'me', text: 'Hello there' }, { from: 'ada', text: 'How are you?' },
      { from: 'me', text: 'Great, thanks' }, { from: 'ada', text: 'Lunch?' }, { from: 'me', text: 'Sure' }],
    15 + (30 + 33) + (50 + 41) + (30 + 42) + (58 + 43) + (30 + 36) + (22 + 34) + 30],
  ])('%s', (_, messages, frames) => {
    const t = videoTimeline(conversation(messages));
    expect(t.frames).toBe(frames);
    expect(t.seconds).toBeCloseTo(frames / 30, 10);
    // Back to back, each message after its sender's typing indicator.
    let next = 0;
    for (const s of t.segments) { expect(s.start).toBe(next); next += s.frames; }
    const shown = t.segments.filter((s) => s.appeared).map((s) => s.count);
    expect(shown).toEqual(messages.map((_, i) => i + 1));
    t.segments.forEach((s, i) => {
      if (s.typing) expect(t.segments[i + 1].count).toBe(s.count + 1);
    });
  });

  it('types each own message into the input bar, a key event per character, then sends it', () => {
    const t = videoTimeline(conversation([{ from: 'ada', text: 'Hi' }, { from: 'me', text: 'Yes!' }]));
    const draft = t.segments.find((s) => s.draft);
    expect(draft).toMatchObject({ count: 1, frames: 4 * 4 + 6 });
    expect(draft.draft.chars).toEqual(['Y', 'e', 's', '!']);
    expect(draft.draft.at).toEqual([0, 4, 8, 12]);
    const keys = t.events.filter((e) => e.kind === 'key').map((e) => e.frame);
    expect(keys).toEqual([0, 4, 8, 12].map((k) => draft.start + k));
    const sent = t.events.find((e) => e.kind === 'send');
    expect(sent.frame).toBe(draft.start + draft.frames);
    expect(t.segments.find((s) => s.appeared && s.count === 2).start).toBe(sent.frame);
    const received = t.events.find((e) => e.kind === 'receive');
    expect(received.frame).toBe(t.segments.find((s) => s.appeared && s.count === 1).start);
  });

  it('brings tapbacks a beat after their message', () => {
    const t = videoTimeline(conversation([{ from: 'ada', text: 'Lunch?', reactions: [{ from: 'me', kind: 'love' }] }]));
    const bare = t.segments.find((s) => s.bare === 0);
    expect(bare).toMatchObject({ appeared: true, count: 1, frames: 18 });
    const next = t.segments[t.segments.indexOf(bare) + 1];
    expect(next).toMatchObject({ bare: -1, count: 1, appeared: false, frames: 36 - 18 });
    expect(t.events.find((e) => e.kind === 'tapback').frame).toBe(next.start);
  });

  it('takes a message\'s own hold over the rule, and speeds the whole video up or down', () => {
    const messages = [{ from: 'ada', text: 'Hi', hold: 2.5 }, { from: 'me', text: 'Hello there, how are you?' },
      { from: 'ada', text: 'ok', reactions: [{ from: 'me', kind: 'like' }] }];
    const one = videoTimeline(conversation(messages));
    expect(one.segments.find((s) => s.appeared && s.count === 1).frames).toBe(75);
    for (const speed of [0.5, 1.5, 2, 3]) {
      const t = videoTimeline(conversation(messages), { speed });
      expect(Math.abs(t.frames - one.frames / speed)).toBeLessThanOrEqual(0.5);
      let next = 0;
      for (const s of t.segments) { expect(s.start).toBe(next); next += s.frames; }
      expect(next).toBe(t.frames);
      for (const e of t.events) expect(Math.abs(e.frame - one.events[t.events.indexOf(e)].frame / speed)).toBeLessThanOrEqual(0.5);
    }
    // The conversation's own speed, clamped to 0.5 to 3.
    expect(videoTimeline({ ...conversation(messages), video: { speed: 2 } }).frames).toBe(Math.round(one.frames / 2));
    expect(videoTimeline(conversation(messages), { speed: 10 }).speed).toBe(3);
    expect(videoTimeline(conversation(messages), { speed: 0.1 }).speed).toBe(0.5);
  });

  it('ends on the typing indicator when the look shows one', () => {
    const t = videoTimeline(conversation([{ from: 'me', text: 'hi' }], { look: { typing: true } }));
    expect(t.segments.at(-1)).toMatchObject({ typing: 'ada', frames: 30, count: 1 });
  });
});

describe('the preview layout', () => {
  const long = (n) => Array.from({ length: n }, (_, i) => ({
    from: i % 3 ? 'ada' : 'me', text: `message number ${i}`, at: Date.UTC(2024, 0, 1) + i * 20 * 60 * 1000,
  }));
  const now = Date.UTC(2024, 0, 30);
  const options = { now, timeZone: 'UTC' };
  const edit = (c, i, changes) => ({ ...c, messages: c.messages.map((m, j) => (j === i ? { ...m, ...changes } : m)) });

  // The preview must place exactly what the full layout places in view.
  function expectSameAsFull(c, measure, scroll = 0) {
    const preview = previewLayout(c, measure, SCREEN_HEIGHT, scroll, options);
    const full = layoutTranscript(c, fakeMeasurer(), { ...options, typing: typingParticipant(c) });
    expect(preview.transcript.height).toBe(full.height);
    expect(preview).toMatchObject(transcriptOffset(c, full, SCREEN_HEIGHT, scroll));
    expect(preview.transcript.blocks.length).toBeGreaterThan(0);
    const start = full.blocks.findIndex((b) => b.id === preview.transcript.blocks[0].id);
    expect(start).toBeGreaterThanOrEqual(0);
    preview.transcript.blocks.forEach((b, k) => expect(b).toEqual(full.blocks[start + k]));
    return preview;
  }

  it('looks up only about a screenful of messages for one keystroke in a long conversation', () => {
    const measure = fakeMeasurer();
    let c = conversation(long(2000));
    previewLayout(c, measure, SCREEN_HEIGHT, 0, options);
    for (const [i, text] of [[1999, 'typing at the end'], [1000, 'an edit far above the screen'], [0, 'the very first']]) {
      c = edit(c, i, { text });
      layoutWork.blocks = 0;
      const { transcript } = previewLayout(c, measure, SCREEN_HEIGHT, 0, options);
      expect(layoutWork.blocks).toBeLessThanOrEqual(8);
      expect(transcript.blocks.length).toBeLessThanOrEqual(30);
      expectSameAsFull(c, measure);
    }
    c = { ...c, messages: [...c.messages, { id: 'new', from: 'me', text: 'a new one', at: now - 1000 }] };
    layoutWork.blocks = 0;
    previewLayout(c, measure, SCREEN_HEIGHT, 0, options);
    expect(layoutWork.blocks).toBeLessThanOrEqual(8);
    expectSameAsFull(c, measure);
  });

  it('matches the full layout through edits that reach other blocks', () => {
    const measure = fakeMeasurer();
    let c = conversation(long(60), { look: { typing: true } });
    c.messages = c.messages.map((m) => (m.from === 'me' ? { ...m, status: 'delivered' } : m));
    c.messages[55] = { ...c.messages[55], replyTo: 'm50' };
    expectSameAsFull(c, measure);
    const steps = [
      (x) => edit(x, 50, { text: 'the quoted message, changed' }), // its quoter changes too
      (x) => edit(x, 57, { from: 'ada' }), // runs move, the status line goes to 54
      (x) => edit(x, 58, { from: 'me' }),
      (x) => edit(x, 59, { from: 'ada', unsent: true }),
      (x) => edit(x, 53, { at: undefined }), // separators look further back
      (x) => edit(x, 52, { at: Date.UTC(2023, 5, 1) }), // 54's separator looks past 53 to it
      (x) => ({ ...x, messages: x.messages.filter((m) => m.id !== 'm59') }),
      (x) => ({ ...x, messages: x.messages.slice(1) }),
      (x) => ({ ...x, messages: [...x.messages.slice(0, 54), { id: 'mid', from: 'me', text: 'inserted', status: 'read' }, ...x.messages.slice(54)] }),
      (x) => ({ ...x, look: { ...x.look, typing: false } }),
    ];
    for (const step of steps) {
      c = step(c);
      expectSameAsFull(c, measure);
      expectSameAsFull(c, measure, 700);
    }
  });
});
