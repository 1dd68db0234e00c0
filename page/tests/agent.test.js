import { afterEach, beforeEach, expect, test } from 'vitest';
import { agentMethods } from '../src/agent.js';
import { Library } from '../src/library.js';
import { MemoryStorage } from '../src/store/storage.js';

// A stand-in for the shell's bridge that notes every call.
function fakeShell({ reply = 'See you there', models = { gemma: { bytes: 1, state: 'unsupported' }, apple: 'off', choice: 'apple' } } = {}) {
  const calls = [];
  const note = (name, value) => (...a) => { calls.push([name, ...a]); return Promise.resolve(typeof value === 'function' ? value(...a) : value); };
  return {
    calls,
    imessage: {
      access: note('imessage.access', 'granted'),
      chats: note('imessage.chats', [{ id: 'chat-ada', name: 'Ada', handles: ['+1555'], group: false, service: 'iMessage', count: 1 }]),
      chat: note('imessage.chat', (id) => (id === 'chat-ada'
        ? { id, name: 'Ada', handles: ['+1555'], group: false, service: 'iMessage', count: 2, rev: '2:2:0:0' } : null)),
      messages: note('imessage.messages', (chat, since) => ({
        complete: true,
        messages: since === undefined
          ? [{ guid: 'g1', fromMe: false, text: 'Dinner?', at: 1000 }, { guid: 'g2', fromMe: true, text: 'Yes', at: 2000 }]
          : [{ guid: 'g3', fromMe: false, text: 'Great', at: 3000 }],
      })),
    },
    ai: {
      availability: note('ai.availability', 'available'),
      models: note('ai.models', models),
      generate: note('ai.generate', reply),
    },
  };
}

let shell, library, call;
beforeEach(async () => {
  shell = fakeShell();
  globalThis.window = { quorvelNative: shell };
  library = new Library(new MemoryStorage());
  const methods = agentMethods(library);
  call = (name, params = []) => methods[name].run(params);
});
afterEach(() => { delete globalThis.window; });

test('new, add, list and open make and show a conversation', async () => {
  const made = await call('new', ['Dinner plans']);
  expect(made).toEqual({ id: expect.stringMatching(/^c_[\w-]{22}$/), title: 'Dinner plans' });
  await call('add', [made.id, { side: 'them', text: 'Dinner?', time: 1000 }]);
  const added = await call('add', [made.id, { side: 'me', text: 'Yes', time: '2024-03-09T16:00:00Z' }]);
  expect(added.count).toBe(2);
  const untitled = await call('new');
  expect(untitled.title).toBe('New Conversation');
  const list = await call('list');
  expect(list.map((r) => r.id).sort()).toEqual([made.id, untitled.id].sort());
  expect(list.find((r) => r.id === made.id)).toEqual({ id: made.id, title: 'Dinner plans', count: 2, updatedAt: expect.any(Number) });
  const opened = await call('open', [made.id]);
  expect(library.currentId).toBe(made.id);
  expect(opened.messages.map((m) => [m.side, m.text, m.time])).toEqual([
    ['them', 'Dinner?', 1000], ['me', 'Yes', Date.parse('2024-03-09T16:00:00Z')],
  ]);
  expect(await library.storage.get(made.id)).not.toBe(null);  // written before the answer
});

test.each([
  ['open', ['c_nonesuch'], /No conversation \u201cc_nonesuch\u201d/],
  ['add', ['c_nonesuch', { side: 'me', text: 'x' }], /No conversation/],
  ['render', ['c_nonesuch'], /No conversation/],
  ['generate', ['c_nonesuch', 'me'], /No conversation/],
  ['open', [], /open takes/],
  ['open', [7], /open takes/],
  ['new', [''], /new takes/],
  ['new', [{}], /new takes/],
  ['add', ['ID'], /add takes/],
  ['add', ['ID', { side: 'both', text: 'x' }], /add takes/],
  ['add', ['ID', { side: 'me', text: 5 }], /add takes/],
  ['add', ['ID', { side: 'me', text: 'x', time: 'soon' }], /add takes/],
  ['generate', ['ID', 'us'], /generate takes/],
  ['render', ['ID', { scale: 9 }], /render takes/],
  ['render', ['ID', { scale: 'big' }], /render takes/],
  ['look', ['ID'], /look takes/],
  ['look', ['ID', { carrier: 5 }], /look takes/],
  ['look', ['ID', { wallpaper: 'x' }], /look takes/],
  ['look', ['ID', { style: 'fax' }], /Unknown look/],
  ['look', ['c_nonesuch', {}], /No conversation/],
  ['video', ['ID', { speed: 4 }], /video takes/],
  ['video', ['ID', { sound: 'yes' }], /video takes/],
  ['video', ['ID', { framing: 'round' }], /video takes/],
  ['import', [], /import takes/],
  ['import', ['chat-ada', 'many'], /import takes/],
  ['sync', ['chat-ada'], /sync takes/],
])('%s %j is refused: %s', async (name, params, message) => {
  const known = await call('new', ['Known']);
  const fixed = params.map((p) => (p === 'ID' ? known.id : p));
  await expect(call(name, fixed)).rejects.toThrow(message);
});

test('only chats, import and sync read Messages', async () => {
  const { id } = await call('new', ['X']);
  await call('add', [id, { side: 'them', text: 'hi' }]);
  for (const [name, params] of [['status'], ['help'], ['list'], ['open', [id]], ['generate', [id, 'me']], ['models']]) {
    await call(name, params ?? []);
  }
  expect(shell.calls.filter(([n]) => n.startsWith('imessage'))).toEqual([]);
  await call('chats');
  expect(shell.calls.filter(([n]) => n.startsWith('imessage')).map(([n]) => n)).toEqual(['imessage.chats']);
});

test('generate asks the model with the conversation as turns and adds its reply', async () => {
  const { id } = await call('new', ['X']);
  await call('add', [id, { side: 'me', text: 'Dinner at 8?' }]);
  const written = await call('generate', [id, 'them']);
  expect(written).toMatchObject({ side: 'them', text: 'See you there' });
  const [, instructions, turns, options] = shell.calls.find(([n]) => n === 'ai.generate');
  expect(typeof instructions).toBe('string');
  expect(turns).toEqual([{ role: 'user', text: 'Dinner at 8?' }]);
  expect(options).toBeUndefined();
  const opened = await call('open', [id]);
  expect(opened.messages.map((m) => [m.side, m.text])).toEqual([['me', 'Dinner at 8?'], ['them', 'See you there']]);
});

test('a shell without reply models answers generate with a sentence and adds nothing', async () => {
  shell.ai.generate = () => Promise.reject(new Error('Unknown message'));
  const { id } = await call('new', ['X']);
  await call('add', [id, { side: 'them', text: 'hi' }]);
  await expect(call('generate', [id, 'me'])).rejects.toThrow('This Quorvel has no reply models yet.');
  expect((await call('open', [id])).messages).toHaveLength(1);
});

test('reply passes the request through as given', async () => {
  await call('reply', ['Be brief.', [{ role: 'user', text: 'hi' }], 'apple']);
  await call('reply', ['Be brief.', []]);
  const asked = shell.calls.filter(([n]) => n === 'ai.generate').map(([, ...a]) => a);
  expect(asked).toEqual([
    ['Be brief.', [{ role: 'user', text: 'hi' }], { only: 'apple' }],
    ['Be brief.', [], undefined],
  ]);
  expect(await call('models')).toMatchObject({ choice: 'apple' });
});

test('import answers the page and keeps it as a conversation; sync folds newer messages into it', async () => {
  const page = await call('import', ['chat-ada', 50]);
  expect(page.messages.map((m) => m.guid)).toEqual(['g1', 'g2']);
  expect(page.complete).toBe(true);
  expect(shell.calls.find(([n]) => n === 'imessage.messages')).toEqual(['imessage.messages', 'chat-ada', undefined, 50]);
  const opened = await call('open', [page.conversation]);
  expect(opened).toMatchObject({ title: 'Ada', count: 2 });
  expect(opened.messages.map((m) => [m.side, m.text])).toEqual([['them', 'Dinner?'], ['me', 'Yes']]);

  const synced = await call('sync', ['chat-ada', 2000]);
  expect(synced.conversation).toBe(page.conversation);
  expect((await call('open', [page.conversation])).messages.map((m) => m.text)).toEqual(['Dinner?', 'Yes', 'Great']);
  await expect(call('import', ['chat-none'])).rejects.toThrow(/no chat/);
});

test('without the app the native methods say so', async () => {
  delete globalThis.window;
  await expect(call('chats')).rejects.toThrow('This needs the Quorvel app.');
  await expect(call('models')).rejects.toThrow('This needs the Quorvel app.');
  expect((await call('help')).map((m) => m.name)).toEqual([
    'status', 'help', 'list', 'open', 'new', 'add', 'generate', 'render', 'look', 'video', 'chats', 'import', 'sync', 'models', 'useModelFile',
    'chooseModelFile', 'useServer', 'serverModels', 'installModel', 'reply',
  ]);
});

test('messages read refused by the shell give the sentence with the word', async () => {
  shell.imessage.chats = () => Promise.reject(new Error('noAccess'));
  await expect(call('chats')).rejects.toThrow(/^noAccess: Quorvel can\u2019t read/);
});

test('the local model is set up through the agent methods, with progress for a download', async () => {
  const calls = [];
  const downloads = [
    { state: 'installing', progress: 0.25, rate: 2e6, remaining: 30, name: 'Tiny' },
    { state: 'installing', progress: 0.25, name: 'Tiny' },
    { state: 'installing', progress: 0.75, name: 'Tiny' },
    { state: 'installed', progress: 1, name: 'Tiny' },
  ];
  let plan = { enough: true, name: 'Tiny', bytes: 5e9, needed: 5e9, free: 9e9 };
  // The shell tells the page when the download moved on.
  globalThis.window = Object.assign(new EventTarget(), { quorvelNative: shell });
  const ai = shell.ai;
  ai.system = () => {
    calls.push(['system']);
    setTimeout(() => globalThis.window?.dispatchEvent?.(new Event('quorvel:models')), 0);
    return Promise.resolve({ way: 'download', download: downloads.shift() ?? { state: 'installed' } });
  };
  ai.installPlan = (id) => { calls.push(['installPlan', id]); return Promise.resolve(plan); };
  ai.installSystem = (id) => { calls.push(['installSystem', id]); return Promise.resolve({}); };
  ai.useServer = (...a) => { calls.push(['useServer', ...a]); return Promise.resolve({ way: 'server' }); };
  ai.useModelFile = (path) => { calls.push(['useModelFile', path]); return Promise.resolve({ way: 'file' }); };

  const lines = [];
  const methods = agentMethods(library);
  const done = await methods.installModel.run(['tiny'], { progress: (line) => lines.push(line) });
  expect(done.way).toBe('download');
  expect(lines).toEqual(['Tiny: 25%, 2.0 MB/s, 30 s left', 'Tiny: 75%', 'Tiny: downloaded and verified.']);
  expect(calls.filter((c) => c[0] !== 'system')).toEqual([['installPlan', 'tiny'], ['installSystem', 'tiny']]);

  // Too little space: refused before the download starts.
  calls.length = 0;
  plan = { enough: false, name: 'Tiny', bytes: 5e9, needed: 5e9, free: 1e9 };
  await expect(methods.installModel.run([])).rejects.toThrow('There isn\u2019t enough free space for Tiny: it needs 5.0 GB and the disk has 1.0 GB free.');
  expect(calls).toEqual([['installPlan', undefined]]);
  await expect(methods.installModel.run([3])).rejects.toThrow('installModel takes');

  // A failed download ends the call with its sentence.
  plan = { enough: true, name: 'Tiny', bytes: 1, needed: 1, free: 9 };
  downloads.push({ state: 'failed', error: 'No connection to the model host.' });
  await expect(methods.installModel.run([])).rejects.toThrow('No connection to the model host.');

  for (const bad of [[], ['x'], [{ baseURL: 'http://127.0.0.1:1/v1' }], [{ baseURL: 'u', model: 'm', apiKey: 5 }]]) {
    await expect(methods.useServer.run(bad)).rejects.toThrow('useServer takes');
  }
  await expect(methods.useModelFile.run([])).rejects.toThrow('useModelFile takes');
  calls.length = 0;
  await methods.useServer.run([{ baseURL: 'http://127.0.0.1:1/v1', model: 'm', apiKey: 'k' }]);
  await methods.useServer.run([{ baseURL: 'http://127.0.0.1:1/v1', model: 'm' }]);
  await methods.useModelFile.run(['/models/a.gguf']);
  expect(calls).toEqual([
    ['useServer', 'http://127.0.0.1:1/v1', 'm', 'k'],
    ['useServer', 'http://127.0.0.1:1/v1', 'm', undefined],
    ['useModelFile', '/models/a.gguf'],
  ]);

  const models = await methods.models.run([]);
  expect(models.system.way).toBe('download');
  expect(models.choice).toBe('apple');
});
