import { expect, test } from 'vitest';
import { History } from '../src/model/history.js';
import { Library } from '../src/library.js';
import { MemoryStorage } from '../src/store/storage.js';
import { insertMessage, makeMessage, newConversation, updateMessage } from '../src/model/ops.js';

function clock() {
  let t = 0;
  const now = () => t;
  now.advance = (ms) => { t += ms; };
  return now;
}

test('undo and redo walk the steps, and a new edit drops the redo side', () => {
  const h = new History('a');
  h.push('b');
  h.push('c');
  expect(h.undo()).toBe('b');
  expect(h.undo()).toBe('a');
  expect(h.undo()).toBe(null);
  expect(h.redo()).toBe('b');
  h.push('x');
  expect(h.canRedo).toBe(false);
  expect(h.redo()).toBe(null);
  expect(h.undo()).toBe('b');
});

test('typing in one field within the window is one step; a pause, another field or a seal starts a new one', () => {
  const now = clock();
  const h = new History('', { window: 1000, now });
  for (const text of ['h', 'he', 'hel']) { now.advance(100); h.push(text, { coalesce: 'm1.text' }); }
  now.advance(2000);
  h.push('hell', { coalesce: 'm1.text' });  // after a pause
  now.advance(10);
  h.push('hell!', { coalesce: 'm2.text' });  // another field
  h.seal();
  now.advance(10);
  h.push('hell!?', { coalesce: 'm2.text' });
  const seen = [];
  for (let s = h.undo(); s !== null; s = h.undo()) seen.push(s);
  expect(seen).toEqual(['hell!', 'hell', 'hel', '']);
});

test('the oldest steps go beyond the limit', () => {
  const h = new History(0, { limit: 3 });
  for (let i = 1; i <= 5; i++) h.push(i);
  const seen = [];
  for (let s = h.undo(); s !== null; s = h.undo()) seen.push(s);
  expect(seen).toEqual([4, 3, 2]);
});

test('every edit through the library undoes and redoes, and what is stored follows', async () => {
  const storage = new MemoryStorage();
  const library = new Library(storage);
  const c = newConversation({ title: 'T' });
  await library.add(c);
  const m = makeMessage(c, { side: 'me', text: 'one' });
  library.applyNow(c.id, (x) => insertMessage(x, m));
  library.applyNow(c.id, (x) => updateMessage(x, m.id, { text: 'two' }));
  expect(library.undo(c.id).messages[0].text).toBe('one');
  expect(library.undo(c.id).messages).toHaveLength(0);
  expect(library.undo(c.id)).toBe(null);
  await library.flush();
  expect((await storage.get(c.id)).messages).toHaveLength(0);
  expect(library.list()[0].count).toBe(0);
  library.redo(c.id);
  expect(library.redo(c.id).messages[0].text).toBe('two');
  await library.flush();
  expect((await storage.get(c.id)).messages[0].text).toBe('two');
});
