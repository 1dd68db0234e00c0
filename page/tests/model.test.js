import { describe, expect, test } from 'vitest';
import {
  keepTimesInOrder, timesOutOfOrder,
  addParticipant, duplicate, insertMessage, makeMessage, moveMessage, newConversation, removeMessage,
  removeParticipant, setMe, setStatus, them, toggleReaction, updateLook, updateMessage, updateParticipant, matches,
} from '../src/model/ops.js';

function withMessages(texts) {
  let c = newConversation({ now: 1000 });
  for (const [side, text] of texts) c = insertMessage(c, makeMessage(c, { side, text }));
  return c;
}
const texts = (c) => c.messages.map((m) => m.text);

describe('messages', () => {
  test.each([
    // [from index, to index, resulting order]
    [0, 2, ['b', 'c', 'a', 'd']],
    [3, 0, ['d', 'a', 'b', 'c']],
    [1, 1, ['a', 'b', 'c', 'd']],
    [2, 99, ['a', 'b', 'd', 'c']],
    [1, -5, ['b', 'a', 'c', 'd']],
  ])('moving message %i to %i', (from, to, order) => {
    const c = withMessages([['me', 'a'], ['them', 'b'], ['me', 'c'], ['them', 'd']]);
    expect(texts(moveMessage(c, c.messages[from].id, to))).toEqual(order);
    expect(texts(c)).toEqual(['a', 'b', 'c', 'd']);  // the original is untouched
  });

  test('an edit shares every other message and leaves the original as it was', () => {
    const c = withMessages([['me', 'a'], ['them', 'b'], ['me', 'c']]);
    const next = updateMessage(c, c.messages[1].id, { text: 'B' });
    expect(next.messages[0]).toBe(c.messages[0]);
    expect(next.messages[2]).toBe(c.messages[2]);
    expect(next.messages[1].text).toBe('B');
    expect(c.messages[1].text).toBe('b');
    expect(next.updatedAt).toBeGreaterThanOrEqual(c.updatedAt);
  });

  test('undefined removes a field; read time goes with the read state', () => {
    const c = withMessages([['me', 'a']]);
    const id = c.messages[0].id;
    const read = setStatus(c, id, 'read', 5000);
    expect(read.messages[0]).toMatchObject({ status: 'read', readAt: 5000 });
    const delivered = setStatus(read, id, 'delivered');
    expect(delivered.messages[0].status).toBe('delivered');
    expect('readAt' in delivered.messages[0]).toBe(false);
    const none = setStatus(delivered, id, undefined);
    expect('status' in none.messages[0]).toBe(false);
    expect(() => setStatus(c, id, 'seen')).toThrow(/delivery state/);
    expect(() => updateMessage(c, 'm_nonesuch', { text: 'x' })).toThrow(/No message/);
  });

  test('removing a message unlinks the replies in its thread', () => {
    let c = withMessages([['them', 'root'], ['me', 'reply'], ['them', 'other']]);
    c = updateMessage(c, c.messages[1].id, { replyTo: c.messages[0].id });
    const next = removeMessage(c, c.messages[0].id);
    expect(texts(next)).toEqual(['reply', 'other']);
    expect('replyTo' in next.messages[0]).toBe(false);
  });

  test('a message of "them" goes to whoever of the other side spoke last', () => {
    let c = addParticipant(newConversation({ them: 'Ada' }), { name: 'Bob' });
    const bob = c.participants[2];
    expect(them(c).name).toBe('Ada');
    c = insertMessage(c, makeMessage(c, { from: bob.id, text: 'hi' }));
    expect(makeMessage(c, { side: 'them', text: 'x' }).from).toBe(bob.id);
  });
});

describe('tapbacks', () => {
  const c = withMessages([['them', 'a']]);
  const id = c.messages[0].id;
  const [me, ada] = c.participants;
  test.each([
    ['a first tapback is added', [[me.id, 'love']], [[me.id, 'love']]],
    ['the same tapback again takes it back', [[me.id, 'love'], [me.id, 'love']], []],
    ['another kind replaces it', [[me.id, 'love'], [me.id, 'laugh']], [[me.id, 'laugh']]],
    ['each person has their own', [[me.id, 'love'], [ada.id, 'like']], [[me.id, 'love'], [ada.id, 'like']]],
    ['an emoji differs from another emoji', [[me.id, 'emoji', '🎉'], [me.id, 'emoji', '🔥']], [[me.id, 'emoji', '🔥']]],
  ])('%s', (_, steps, expected) => {
    let next = c;
    for (const [from, kind, emoji] of steps) next = toggleReaction(next, id, { from, kind, emoji });
    const got = (next.messages[0].reactions ?? []).map((r) => [r.from, r.kind, ...(r.emoji ? [r.emoji] : [])]);
    expect(got).toEqual(expected);
    if (expected.length === 0) expect('reactions' in next.messages[0]).toBe(false);
  });
  test('an unknown kind is refused', () => {
    expect(() => toggleReaction(c, id, { from: me.id, kind: 'wow' })).toThrow(/Unknown tapback/);
  });
});

describe('participants and look', () => {
  test('exactly one participant is the own side', () => {
    const c = addParticipant(newConversation(), { name: 'Bob' });
    const next = setMe(c, c.participants[2].id);
    expect(next.participants.map((p) => p.me)).toEqual([false, false, true]);
    // The flag cannot be set through an ordinary update.
    const renamed = updateParticipant(next, next.participants[0].id, { name: 'X', me: true });
    expect(renamed.participants.filter((p) => p.me)).toHaveLength(1);
  });

  test('removing participants keeps every message attributed and one other side', () => {
    let c = addParticipant(newConversation(), { name: 'Bob' });
    const [own, ada, bob] = c.participants;
    expect(() => removeParticipant(c, own.id)).toThrow(/own side/);
    c = insertMessage(c, makeMessage(c, { from: ada.id, text: 'hi' }));
    expect(() => removeParticipant(c, ada.id)).toThrow(/messages/);
    c = updateLook(c, { headerAvatar: bob.id });
    const without = removeParticipant(c, bob.id);
    expect(without.participants).toHaveLength(2);
    expect('headerAvatar' in without.look).toBe(false);
    expect(() => removeParticipant(removeMessage(without, without.messages[0].id), ada.id)).toThrow(/other side/);
  });

  test('look values are checked and cleared fields go away', () => {
    const c = newConversation();
    expect(updateLook(c, { battery: 140 }).look.battery).toBe(100);
    expect(updateLook(c, { battery: -3 }).look.battery).toBe(0);
    expect(() => updateLook(c, { style: 'whatsapp' })).toThrow(/Unknown look/);
    expect(() => updateLook(c, { theme: 'sepia' })).toThrow(/Unknown theme/);
    const named = updateLook(c, { header: 'Ada' });
    expect(named.look.header).toBe('Ada');
    expect('header' in updateLook(named, { header: '' }).look).toBe(false);
  });
});

test('a duplicate is a deep copy with its own id and no import source', () => {
  let c = withMessages([['me', 'a']]);
  c = { ...c, source: { kind: 'messages', chatId: 'chat-1' } };
  const copy = duplicate(c);
  expect(copy.id).not.toBe(c.id);
  expect(copy.title).toBe(`${c.title} copy`);
  expect('source' in copy).toBe(false);
  copy.messages[0].text = 'changed';
  expect(c.messages[0].text).toBe('a');
});

test.each([
  ['', true], ['dinner', true], ['DINNER', true], ['alex', true], ['new conv', true], ['breakfast', false],
])('search for "%s" matches: %s', (query, expected) => {
  const c = withMessages([['them', 'See you at dinner']]);
  expect(matches(c, query)).toBe(expected);
});

describe('times after moving a message', () => {
  const base = (times) => ({
    id: 'c', title: 'T', createdAt: 0, updatedAt: 0, look: {},
    participants: [{ id: 'me', name: 'Me', me: true }, { id: 'a', name: 'A', me: false }],
    messages: times.map((at, i) => ({ id: `m${i}`, from: i % 2 ? 'me' : 'a', text: String(i), ...(at === null ? {} : { at }) })),
  });
  test.each([
    ['in order', [1000, 2000, 3000], 'm1', false, undefined],
    ['earlier than the one before: halfway between the neighbours', [1000, 5000, 500, 9000], 'm2', true, 5000 + 2000],
    ['later than the one after', [1000, 9000, 3000], 'm1', true, 2000],
    ['moved to the end: a minute after the one before', [5000, 9000, 1000], 'm2', true, 69000],
    ['moved to the start: a minute before the one after', [9000, 5000, 7000], 'm0', true, 5000 - 60000],
    ['undated neighbours are skipped', [1000, null, 500, null, 3000], 'm2', true, 2000],
    ['a message without a time is never out of order', [1000, null, 500], 'm1', false, undefined],
  ])('%s', (_, times, id, out, fixed) => {
    const c = base(times);
    expect(timesOutOfOrder(c, id)).toBe(out);
    const kept = keepTimesInOrder(c, id);
    if (!out) { expect(kept).toBe(c); return; }
    expect(kept.messages.find((m) => m.id === id).at).toBe(fixed);
    expect(timesOutOfOrder(kept, id)).toBe(false);
  });
});
