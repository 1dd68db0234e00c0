import { expect, test } from 'vitest';
import { generationRequest } from '../src/model/turns.js';
import { addParticipant, insertMessage, makeMessage, newConversation, updateMessage } from '../src/model/ops.js';

function build(steps, { group = false } = {}) {
  let c = newConversation({ them: 'Ada' });
  if (group) c = addParticipant(c, { name: 'Bob' });
  for (const [who, text, extra] of steps) {
    const from = who === 'me' ? c.participants[0].id : who === 'bob' ? c.participants[2].id : c.participants[1].id;
    const m = makeMessage(c, { from, text });
    c = insertMessage(c, m);
    if (extra) c = updateMessage(c, m.id, extra);
  }
  return c;
}

test.each([
  ['me', [['user', 'hi'], ['assistant', 'hello'], ['user', 'dinner?']]],
  ['them', [['assistant', 'hi'], ['user', 'hello']]],
])('writing for %s, the other side is the user and the last turn is theirs', (side, expected) => {
  const c = build([['ada', 'hi'], ['me', 'hello'], ['ada', 'dinner?']]);
  const { turns, speaker } = generationRequest(c, side);
  expect(turns.map((t) => [t.role, t.text])).toEqual(expected);
  expect(speaker.name).toBe(side === 'me' ? 'Me' : 'Ada');
  if (side === 'them') expect(generationRequest(c, side).instructions).toContain('\u201cdinner?\u201d');
});

test('unsent and empty messages are left out, photos and links are said in words', () => {
  const c = build([
    ['ada', 'look', { images: [{ src: 'data:image/png;base64,AA', width: 1, height: 1 }] }],
    ['ada', 'gone', { unsent: true }],
    ['ada', '   '],
    ['ada', '', { link: { url: 'https://example.com' } }],
  ]);
  expect(generationRequest(c, 'me').turns).toEqual([
    { role: 'user', text: 'look [a photo]' },
    { role: 'user', text: 'https://example.com' },
  ]);
});

test('in a group everybody else is the user side', () => {
  const c = build([['ada', 'a'], ['bob', 'b'], ['me', 'c'], ['bob', 'd']], { group: true });
  expect(generationRequest(c, 'me').turns.map((t) => t.role)).toEqual(['user', 'user', 'assistant', 'user']);
  expect(generationRequest(c, 'them').speaker.name).toBe('Bob');
});

test('with nothing to answer there is no request', () => {
  expect(() => generationRequest(build([]), 'me')).toThrow(/nothing to answer/);
  expect(() => generationRequest(build([['me', 'anyone?']]), 'me')).toThrow(/nothing to answer/);
  expect(() => generationRequest(build([['me', 'x']]), 'both')).toThrow(/side/);
});
