import { describe, expect, test } from 'vitest';
import { conversationFromChat, mergePage, PLACEHOLDER_IMAGE, PICTURE_PROBLEMS, reactionOf } from '../src/import/mapping.js';
import { fillFromMessages, importChat, PICTURE_SIZE } from '../src/import/importer.js';

// Records as the "chat" and "messages" actions answer them.
const adaChat = {
  id: 'chat-ada', name: 'Ada Lovelace', handles: ['+15551234567'], group: false, service: 'iMessage',
  count: 7, names: { '+15551234567': 'Ada Lovelace' }, rev: '7:70:0:0',
  last: { text: 'ok', at: 1710000420000, fromMe: true },
};
const adaPage = {
  complete: true,
  messages: [
    { guid: 'g1', fromMe: false, text: 'Dinner?', at: 1710000000000,
      reactions: [{ fromMe: true, emoji: '\u2764\ufe0f' }, { fromMe: false, emoji: '\u{1F973}' }] },
    { guid: 'g2', fromMe: true, text: 'Sure, where', at: 1710000060000, edited: 1710000065000 },
    { guid: 'g3', fromMe: true, text: '', at: 1710000120000, unsent: true },
    { guid: 'g4', fromMe: false, text: 'The usual', at: 1710000180000, replyTo: 'g2' },
    { guid: 'g5', fromMe: false, text: 'Look', at: 1710000240000,
      link: { url: 'https://example.com/menu', title: 'Menu', site: 'Example', image: 'data:image/jpeg;base64,AAAA', imageTint: '#112233' } },
    { guid: 'g6', fromMe: true, text: '\ufffc', at: 1710000300000, attachments: 2, kind: 'media' },
    { guid: 'g7', fromMe: false, text: '', at: 1710000360000, attachments: 1, kind: 'audio' },
    { guid: 'g8', fromMe: false, text: 'Where did it go', at: 1710000420000, replyTo: 'not-on-this-page' },
  ],
};

describe('a one-to-one chat', () => {
  const c = conversationFromChat(adaChat, adaPage, 42);
  const [own, ada] = c.participants;
  const byGuid = Object.fromEntries(c.messages.map((m) => [m.guid, m]));

  test('the person and the contact, named from the address book, with the chat look', () => {
    expect(c.participants).toHaveLength(2);
    expect(own.me).toBe(true);
    expect(ada).toMatchObject({ name: 'Ada Lovelace', handle: '+15551234567', me: false });
    expect(c.title).toBe('Ada Lovelace');
    expect(c.look.style).toBe('imessage');
    expect(c.look.headerAvatar).toBe(ada.id);
    expect(c.source).toEqual({ kind: 'messages', chatId: 'chat-ada', service: 'iMessage', rev: '7:70:0:0', newestAt: 1710000420000 });
    expect(c.messages.map((m) => m.from)).toEqual([ada.id, own.id, own.id, ada.id, ada.id, own.id, ada.id, ada.id]);
  });

  test('tapbacks, edits, unsent marks and thread replies carry over', () => {
    expect(byGuid.g1.reactions).toEqual([{ from: own.id, kind: 'love' }, { from: ada.id, kind: 'emoji', emoji: '\u{1F973}' }]);
    expect(byGuid.g2.edited).toBe(true);
    expect(byGuid.g3).toMatchObject({ unsent: true, text: '' });
    expect('edited' in byGuid.g3).toBe(false);
    expect(byGuid.g4.replyTo).toBe(byGuid.g2.id);
    expect('replyTo' in byGuid.g8).toBe(false);  // the thread's start is not in the page
    expect(byGuid.g1.at).toBe(1710000000000);
  });

  test('link previews keep their texts and pictures; attachments become images or a note', () => {
    expect(byGuid.g5.link).toEqual({ url: 'https://example.com/menu', title: 'Menu', site: 'Example', image: 'data:image/jpeg;base64,AAAA' });
    expect(byGuid.g6.text).toBe('');
    expect(byGuid.g6.images).toHaveLength(2);
    expect(byGuid.g6.images[0]).toMatchObject({ src: PLACEHOLDER_IMAGE, width: 640, height: 480 });
    expect(byGuid.g7.text).toBe('Audio Message');
    expect('images' in byGuid.g7).toBe(false);
  });
});

test('a group chat gives each handle a participant and senders the right one', () => {
  const chat = {
    id: 'chat-group', name: 'Ada, Bob, +447700900123', handles: ['+15551234567', 'bob@example.com', '+447700900123'],
    group: true, service: 'SMS', count: 3, names: { '+15551234567': 'Ada Lovelace', 'bob@example.com': 'Bob Builder' },
  };
  const page = {
    complete: false,
    messages: [
      { guid: 'a', fromMe: false, sender: 'bob@example.com', text: "I'll bring the cake", at: 1,
        reactions: [{ fromMe: false, sender: '+447700900123', emoji: 'HAHA' }] },
      { guid: 'b', fromMe: false, sender: '+19995550000', text: 'who is this', at: 2 },
      { guid: 'c', fromMe: false, text: 'no sender known', at: 3 },
    ],
  };
  const c = conversationFromChat(chat, page);
  const name = (id) => c.participants.find((p) => p.id === id).name;
  expect(c.participants.map((p) => p.name)).toEqual(['Me', 'Ada Lovelace', 'Bob Builder', '+447700900123', '+19995550000']);
  expect(c.messages.map((m) => name(m.from))).toEqual(['Bob Builder', '+19995550000', 'Ada Lovelace']);
  expect(name(c.messages[0].reactions[0].from)).toBe('+447700900123');
  expect(c.messages[0].reactions[0].kind).toBe('laugh');
  expect(c.look.style).toBe('sms');
  expect('headerAvatar' in c.look).toBe(false);
});

test.each([
  ['\u2764\ufe0f', 'love'], ['\u{1F44D}', 'like'], ['\u{1F44E}', 'dislike'], ['HAHA', 'laugh'],
  ['\u203c\ufe0f', 'emphasize'], ['\u2753', 'question'],
])('the tapback %s is %s', (emoji, kind) => {
  expect(reactionOf(emoji)).toEqual({ kind });
});

test('a later page updates the messages it shares and appends the new ones', () => {
  const c = conversationFromChat(adaChat, { complete: true, messages: adaPage.messages.slice(0, 2) });
  const keptIds = c.messages.map((m) => m.id);
  const later = {
    complete: true,
    messages: [
      { guid: 'g2', fromMe: true, text: 'Sure, where?', at: 1710000060000, edited: 1710000070000,
        reactions: [{ fromMe: false, emoji: '\u{1F44D}' }] },
      { guid: 'g9', fromMe: false, text: 'Pizza', at: 1710000500000, replyTo: 'g2' },
    ],
  };
  const { conversation, added } = mergePage(c, later, { rev: '9:99:0:0' });
  expect(added).toBe(1);
  expect(conversation.messages.map((m) => m.text)).toEqual(['Dinner?', 'Sure, where?', 'Pizza']);
  expect(conversation.messages.slice(0, 2).map((m) => m.id)).toEqual(keptIds);
  expect(conversation.messages[1].reactions).toEqual([{ from: c.participants[1].id, kind: 'like' }]);
  expect(conversation.messages[2].replyTo).toBe(keptIds[1]);
  expect(conversation.source).toMatchObject({ rev: '9:99:0:0', newestAt: 1710000500000 });
  expect(conversation.participants).toBe(c.participants);
});

describe('filling an import from Messages', () => {
  const chat = { ...adaChat };
  const page = {
    complete: true,
    messages: [
      { guid: 'p1', fromMe: true, text: '\ufffc', at: 1000, attachments: 2, kind: 'media' },
      { guid: 'p2', fromMe: false, text: '', at: 2000, attachments: 1, kind: 'sticker' },
      { guid: 't1', fromMe: true, text: 'sent', at: 3000 },
      { guid: 't2', fromMe: true, text: 'last', at: 4000 },
      { guid: 't3', fromMe: false, text: 'theirs', at: 5000 },
    ],
  };
  const asked = [];
  const answers = {
    'p1:0': { image: 'data:image/jpeg;base64,AAA', width: 1200, height: 1600, mime: 'image/heic' },
    'p1:1': { problem: 'missing' },
    'p2:0': { image: 'data:image/png;base64,BBB', width: 300, height: 280, sticker: true },
  };
  function shell() {
    return {
      imessage: {
        chat: async () => chat,
        messages: async () => page,
        attachment: async (guid, index, size) => { asked.push([guid, index, size]); return answers[`${guid}:${index}`]; },
        receipts: async (guids) => {
          asked.push(['receipts', guids]);
          return [{ guid: 't1', delivered: true, failed: true }, { guid: 't2', delivered: true, read: 4500 }, { guid: 'p1', delivered: true }];
        },
      },
    };
  }

  test('pictures replace their placeholders, a missing file keeps it with a note, receipts set the status', async () => {
    globalThis.window = { quorvelNative: shell() };
    try {
      const added = [];
      const { conversation } = await importChat({ add: async (c) => added.push(c) }, 'chat-ada');
      expect(added).toHaveLength(1);
      const byGuid = Object.fromEntries(conversation.messages.map((m) => [m.guid, m]));
      expect(byGuid.p1.images).toEqual([
        { src: 'data:image/jpeg;base64,AAA', width: 1200, height: 1600, name: 'media 1' },
        { src: PLACEHOLDER_IMAGE, width: 640, height: 480, name: 'media 2' },
      ]);
      expect(byGuid.p1.importNote).toBe(PICTURE_PROBLEMS.missing);
      expect(byGuid.p2.images).toEqual([{ src: 'data:image/png;base64,BBB', width: 300, height: 280, name: 'sticker 1' }]);
      expect(byGuid.p2.importNote).toBeUndefined();
      expect([byGuid.t1.status, byGuid.t2.status, byGuid.t2.readAt, byGuid.p1.status]).toEqual(['failed', 'read', 4500, 'delivered']);
      expect(byGuid.t3.status).toBeUndefined();
      expect(asked.filter((a) => a[0] !== 'receipts').sort()).toEqual([['p1', 0, PICTURE_SIZE], ['p1', 1, PICTURE_SIZE], ['p2', 0, PICTURE_SIZE]]);
      // Only the person's own messages are asked about.
      expect(asked.find((a) => a[0] === 'receipts')[1]).toEqual(['p1', 't1', 't2']);
    } finally { delete globalThis.window; }
  });

  test('a shell error on one picture keeps the placeholder; a missing permission stops the import', async () => {
    const messages = conversationFromChat(chat, page, 1).messages;
    globalThis.window = { quorvelNative: { imessage: {
      attachment: async () => { throw new Error('Messages couldn\u2019t be read.'); },
      receipts: async () => [],
    } } };
    try {
      const out = await fillFromMessages(messages, { own: 'nobody' });
      expect(out[0].images.every((im) => im.src === PLACEHOLDER_IMAGE && im.attachment === undefined)).toBe(true);
      expect(out[0].importNote).toBe(PICTURE_PROBLEMS.unreadable);
      globalThis.window.quorvelNative.imessage.attachment = async () => { throw new Error('noAccess'); };
      await expect(fillFromMessages(messages, { own: 'nobody' })).rejects.toThrow(/^noAccess/);
    } finally { delete globalThis.window; }
  });
});

test('what the shell marks as cut stays marked, and a later whole copy clears it', () => {
  const chat = { ...adaChat, cut: true };
  const page = { complete: true, messages: [{ guid: 'g1', fromMe: false, text: 'x'.repeat(10), at: 1, cut: true }, adaPage.messages[1]] };
  const c = conversationFromChat(chat, page);
  expect(c.source.cut).toBe(true);
  expect(c.messages.map((m) => m.cut)).toEqual([true, undefined]);
  expect(conversationFromChat(adaChat, adaPage).source.cut).toBeUndefined();
  const { conversation } = mergePage(c, { complete: true, messages: [{ guid: 'g1', fromMe: false, text: 'whole', at: 1 }] });
  expect(conversation.messages[0]).not.toHaveProperty('cut');
});
