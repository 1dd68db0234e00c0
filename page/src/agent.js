// The functions agents call through window.quorvel.call(method, params)
// (the `quorvel` command and the shell's socket). Params are a JSON array.
// Only "chats", "import" and "sync" read Messages: the shell asks the person
// before those three, and nothing else here touches Messages data.

import { exportPng, exportVideo } from './render/index.js';
import { decodeMusic } from './render/sound.js';
import { generationRequest } from './model/turns.js';
import { insertMessage, makeMessage, newConversation, sideOf, summary, updateLook } from './model/ops.js';
import { ai, imessage, native } from './native.js';
import { IMPORT_LIMIT, importChat, importedFrom, mergeFromMessages } from './import/importer.js';
import { PLACEHOLDER_IMAGE } from './import/mapping.js';
import { locale } from './i18n/index.js';

// What "status" reports; the page's event handlers count into it, and
// `notice` is the last message the page showed the person, once there is one.
export const pageState = {
  shell: globalThis.document?.documentElement?.dataset?.shell ?? null,
  loadedAt: Date.now(),
  lastCommand: null,
  commands: 0,
  active: 0,
  models: 0,
  // Set while a conversation is open: `tab`, the editor's tab, and
  // `repliesOff`, why the Write buttons are off, as shown beside them.
  calls: 0,     // agent calls running, this one included
  canceled: 0,  // agent calls called off because their client hung up
};

function usage(text) { return new Error(text); }

function args(params, name, text) {
  if (params === undefined || params === null) return [];
  if (!Array.isArray(params)) throw usage(`${name} takes a JSON array: ${text}`);
  return params;
}

function optionalNumber(value) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'number' || !Number.isFinite(value)) return NaN;
  return value;
}

function timeOf(value, text) {
  if (value === undefined || value === null) return undefined;
  const ms = typeof value === 'number' ? value : typeof value === 'string' ? Date.parse(value) : NaN;
  if (!Number.isFinite(ms)) throw usage(text);
  return ms;
}

// A reply-model error from a shell without the "ai" service.
function modelError(error) {
  const message = String(error?.message ?? error);
  if (message === 'Unknown message') return new Error('This Quorvel has no reply models yet.');
  return error instanceof Error ? error : new Error(message);
}

// Where the window's parts are, in CSS pixels: the band buttons' right edge,
// the room kept for the shell's window controls, and whether anything is
// wider than the window.
function windowLayout() {
  const doc = globalThis.document;
  if (!doc?.documentElement || typeof globalThis.innerWidth !== 'number') return null;
  const buttons = [...doc.querySelectorAll('.band-actions button')].map((b) => b.getBoundingClientRect());
  const controls = parseFloat(getComputedStyle(doc.documentElement).getPropertyValue('--shell-controls')) || null;
  const panes = doc.querySelector('.panes')?.getBoundingClientRect();
  return {
    width: globalThis.innerWidth, height: globalThis.innerHeight, scrollWidth: doc.documentElement.scrollWidth,
    bandRight: buttons.length ? Math.max(...buttons.map((r) => r.right)) : null, controls,
    bandButtons: [...doc.querySelectorAll('.band-actions button')].map((b, i) => ({
      text: b.textContent.trim(), x: buttons[i].x, y: buttons[i].y, w: buttons[i].width, h: buttons[i].height,
    })),
    panesRight: panes ? panes.right : null,
    // The buttons on view, by their label or text, and whether their text
    // spills out of them.
    buttons: [...doc.querySelectorAll('button')].map((b) => ({ b, r: b.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < globalThis.innerHeight)
      .map(({ b, r }) => ({
        label: b.getAttribute('aria-label') || b.getAttribute('title') || b.textContent.trim(), text: b.textContent.trim(),
        x: r.x, y: r.y, w: r.width, h: r.height, spills: b.scrollWidth > b.clientWidth + 1,
      })),
    // What has the keyboard, and the open dialogs by their labels.
    focus: doc.activeElement?.getAttribute?.('aria-label') ?? doc.activeElement?.tagName?.toLowerCase() ?? null,
    dialogs: [...doc.querySelectorAll('[role=dialog], [role=alertdialog]')].map((d) => {
      const label = d.getAttribute('aria-labelledby');
      return (label && doc.getElementById(label)?.textContent?.trim()) || d.getAttribute('role');
    }),
  };
}

// What has the keyboard in the page, by the name a screen reader gives it
// (its id where it has one); null while the keyboard is outside the page.
function focusName() {
  const doc = globalThis.document;
  if (!doc?.hasFocus?.()) return null;
  const el = doc.activeElement;
  if (!el || el === doc.body) return '';
  return el.id || el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent.trim().slice(0, 40);
}

function detail(conversation) {
  return {
    ...plain(conversation),
    participants: conversation.participants.map(({ id, name, me }) => ({ id, name, me })),
    messages: conversation.messages.map((m) => {
      const out = { id: m.id, side: sideOf(conversation, m), from: m.from, text: m.text };
      if (m.at !== undefined) out.time = m.at;
      if (m.images?.length) {
        out.images = m.images.map((im) => ({ width: im.width, height: im.height, ...(im.src === PLACEHOLDER_IMAGE ? { placeholder: true } : {}) }));
      }
      if (m.status) out.status = m.status;
      if (m.readAt !== undefined) out.readAt = m.readAt;
      if (m.importNote) out.note = m.importNote;
      return out;
    }),
  };
}

function plain(conversation) {
  const { id, title, count, updatedAt } = summary(conversation);
  return { id, title, count, updatedAt };
}

const IMPORT_USAGE = 'import takes ["CHAT_ID", LIMIT?]: a chat id from \u201cchats\u201d and at most 2000 messages.';
const SYNC_USAGE = 'sync takes ["CHAT_ID", SINCE_MS, LIMIT?]: a chat id and a time in milliseconds since 1970.';
const ADD_USAGE = 'add takes ["ID", {"side": "me" or "them", "text": "\u2026", "time": MS_OR_DATE?}].';
const GENERATE_USAGE = 'generate takes ["ID", "me" or "them"].';
const RENDER_USAGE = 'render takes ["ID", {"scale": 1 to 4}?].';
const LOOK_USAGE = 'look takes ["ID", {"style", "theme", "statusTime", "carrier", "battery", "header", "keyboard", "typing"}] with their JSON types.';
const VIDEO_USAGE = 'video takes ["ID", {"speed": 0.5 to 3, "sound": true or false, "framing": "portrait", "square" or "landscape", ' +
  '"music": base64 of an audio file, "musicVolume": 0 to 1}?].';

// The bytes of a base64 string as an ArrayBuffer.
function bytesOf(base64) {
  let binary;
  try { binary = atob(base64); } catch { throw usage(VIDEO_USAGE); }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

const USE_FILE_USAGE = 'useModelFile takes ["PATH"]: the full path of a GGUF model file.';
const USE_SERVER_USAGE = 'useServer takes [{"baseURL": "http://127.0.0.1:8080/v1", "model": "NAME", "apiKey": "KEY"?}].';
const INSTALL_USAGE = 'installModel takes ["ID"?]: a built-in model’s id.';

async function systemSetup() {
  try { return await ai.system(); } catch { return null; }
}

// The next models event, or a little while: whichever comes first.
function modelsChanged(ms) {
  return new Promise((resolve) => {
    const done = () => { clearTimeout(timer); window.removeEventListener('quorvel:models', done); resolve(); };
    const timer = setTimeout(done, ms);
    window.addEventListener('quorvel:models', done);
  });
}

// Waits until the local model's download ends, telling progress on the way.
async function waitForInstall(progress) {
  let told = -1;
  for (;;) {
    const setup = await ai.system();
    const d = setup.download ?? {};
    if (d.state !== 'installing') {
      if (d.state === 'installed') {
        progress?.(`${d.name ?? d.model}: downloaded and verified.`);
        return setup;
      }
      throw new Error(d.error ?? 'The download stopped.');
    }
    const percent = Math.floor((d.progress ?? 0) * 100);
    if (percent !== told) {
      told = percent;
      const rate = typeof d.rate === 'number' ? `, ${(d.rate / 1e6).toFixed(1)} MB/s` : '';
      const left = typeof d.remaining === 'number' ? `, ${Math.round(d.remaining)} s left` : '';
      progress?.(`${d.name ?? d.model}: ${percent}%${rate}${left}`);
    }
    await modelsChanged(1000);
  }
}

// The first param: a conversation's or a chat's id.
function firstId(params, text) {
  const id = params[0];
  if (typeof id !== 'string' || id === '') throw usage(text);
  return id;
}

// The first param's id and the second's options object ({} when there is none).
function idAndOptions(params, text) {
  const id = firstId(params, text);
  const options = params[1] ?? {};
  if (typeof options !== 'object' || Array.isArray(options)) throw usage(text);
  return [id, options];
}

// An optional number from `lowest` to `highest`, both included.
function numberWithin(value, lowest, highest, text) {
  const number = optionalNumber(value);
  if (Number.isNaN(number) || (number !== undefined && !(number >= lowest && number <= highest))) throw usage(text);
  return number;
}

export function agentMethods(library) {
  const methods = {
    status: {
      about: 'The page\u2019s state: shell, load time, last command, event counts, language and direction, the window\u2019s layout.',
      run: () => ({
        ...pageState, conversations: library.summaries.size, unsaved: library.pending.size,
        language: locale(), direction: globalThis.document?.documentElement?.dir || 'ltr',
        focus: focusName(), layout: windowLayout(),
      }),
    },
    help: {
      about: 'The methods this page answers, with one line each.',
      run: () => Object.entries(methods).map(([name, m]) => ({ name, about: m.about })),
    },
    list: {
      about: 'The conversations, newest edit first: [{"id", "title", "count", "updatedAt"}].',
      run: () => library.list().map(({ id, title, count, updatedAt }) => ({ id, title, count, updatedAt })),
    },
    open: {
      about: 'Shows a conversation in the editor and answers it: ["ID"].',
      async run(params) {
        const id = firstId(params, 'open takes ["ID"]: an id from \u201clist\u201d.');
        const conversation = await library.get(id);
        library.open(id);
        return detail(conversation);
      },
    },
    new: {
      about: 'A new empty conversation: ["TITLE"?] \u2192 {"id", "title"}.',
      async run(params) {
        const title = params[0];
        if (title !== undefined && (typeof title !== 'string' || !title.trim())) {
          throw usage('new takes ["TITLE"?]: a title that is not empty.');
        }
        const conversation = newConversation(title ? { title: title.trim() } : {});
        await library.add(conversation);
        await library.flush();
        return { id: conversation.id, title: conversation.title };
      },
    },
    add: {
      about: 'Adds a message: ["ID", {"side": "me" or "them", "text", "time"?}].',
      async run(params) {
        const id = firstId(params, ADD_USAGE);
        const fields = params[1];
        if (typeof fields !== 'object' || fields === null || Array.isArray(fields)) throw usage(ADD_USAGE);
        if (fields.side !== 'me' && fields.side !== 'them') throw usage(ADD_USAGE);
        if (typeof fields.text !== 'string') throw usage(ADD_USAGE);
        const at = timeOf(fields.time, ADD_USAGE);
        let message;
        const conversation = await library.apply(id, (c) => {
          message = makeMessage(c, { side: fields.side, text: fields.text, at });
          return insertMessage(c, message);
        });
        await library.flush();
        return { id: message.id, count: conversation.messages.length };
      },
    },
    generate: {
      about: 'Has the reply model write the next message of a side and adds it: ["ID", "me" or "them"].',
      async run(params) {
        const id = firstId(params, GENERATE_USAGE);
        const side = params[1];
        if (side !== 'me' && side !== 'them') throw usage(GENERATE_USAGE);
        const { instructions, turns, speaker } = generationRequest(await library.get(id), side);
        let text;
        try { text = await ai.generate(instructions, turns); } catch (error) { throw modelError(error); }
        if (typeof text !== 'string' || !text.trim()) throw new Error('The reply model wrote nothing.');
        let message;
        await library.apply(id, (c) => {
          message = makeMessage(c, { from: speaker.id, text: text.trim(), at: Date.now() });
          return insertMessage(c, message);
        });
        await library.flush();
        return { id: message.id, side, text: message.text };
      },
    },
    render: {
      about: 'The conversation as a PNG: ["ID", {"scale"?}] \u2192 {"png": base64, "width", "height"}.',
      async run(params, { signal } = {}) {
        const [id, options] = idAndOptions(params, RENDER_USAGE);
        const scale = numberWithin(options.scale, 1, 4, RENDER_USAGE);
        const { png, width, height } = await exportPng(await library.get(id), scale === undefined ? { signal } : { scale, signal });
        return { png, width, height };
      },
    },
    look: {
      about: 'Changes how a conversation looks: ["ID", {"style", "theme", "statusTime", "carrier", "battery", ' +
        '"header", "keyboard", "typing"}] \u2192 the look.',
      async run(params) {
        const id = firstId(params, LOOK_USAGE);
        const fields = params[1];
        if (typeof fields !== 'object' || fields === null || Array.isArray(fields)) throw usage(LOOK_USAGE);
        const types = { style: 'string', theme: 'string', statusTime: 'string', carrier: 'string', battery: 'number', header: 'string', keyboard: 'boolean', typing: 'boolean' };
        for (const [key, value] of Object.entries(fields)) {
          if (!Object.hasOwn(types, key) || typeof value !== types[key]) throw usage(LOOK_USAGE);
        }
        const conversation = await library.apply(id, (c) => updateLook(c, fields));
        await library.flush();
        return conversation.look;
      },
    },
    video: {
      about: 'The conversation as an MP4, message by message: ["ID", {"speed" 0.5\u20133?, "sound" true/false?, ' +
        '"framing" "portrait"/"square"/"landscape"?, "music" base64 audio file?, "musicVolume" 0\u20131?}] \u2192 {"mp4": base64, "frames", "seconds", "width", "height", "sound", "events"}.',
      async run(params, { signal } = {}) {
        const [id, options] = idAndOptions(params, VIDEO_USAGE);
        const speed = numberWithin(options.speed, 0.5, 3, VIDEO_USAGE);
        if (options.sound !== undefined && typeof options.sound !== 'boolean') throw usage(VIDEO_USAGE);
        if (options.framing !== undefined && !['portrait', 'square', 'landscape'].includes(options.framing)) throw usage(VIDEO_USAGE);
        if (options.music !== undefined && typeof options.music !== 'string') throw usage(VIDEO_USAGE);
        const musicVolume = numberWithin(options.musicVolume, 0, 1, VIDEO_USAGE);
        const conversation = await library.get(id);
        const music = options.music ? await decodeMusic(bytesOf(options.music)) : null;
        const { mp4, frames, seconds, width, height, sound, events } = await exportVideo(conversation, {
          speed, sound: options.sound, framing: options.framing, music, musicVolume, signal,
        });
        return { mp4, frames, seconds, width, height, sound, events };
      },
    },
    chats: {
      about: 'The Messages chat list, newest first, with contact names.',
      run: () => imessage.chats(),
    },
    import: {
      about: 'The newest messages of a chat, kept as a new conversation: ["CHAT_ID", LIMIT?] ' +
        '(LIMIT 1\u20132000, default 200) \u2192 the page, with "conversation": its id.',
      async run(params) {
        const id = firstId(params, IMPORT_USAGE);
        const limit = optionalNumber(params[1]);
        if (Number.isNaN(limit)) throw usage(IMPORT_USAGE);
        const { page, conversation } = await importChat(library, id, { limit: limit ?? 200 });
        await library.flush();
        return { ...page, conversation: conversation.id };
      },
    },
    sync: {
      about: 'The messages of a chat from a time on: ["CHAT_ID", SINCE_MS, LIMIT?]; they are folded into ' +
        'the conversation imported from it, if any ("conversation").',
      async run(params) {
        const id = firstId(params, SYNC_USAGE);
        const since = optionalNumber(params[1]);
        const limit = optionalNumber(params[2]);
        if (since === undefined || Number.isNaN(since) || Number.isNaN(limit)) throw usage(SYNC_USAGE);
        const page = await imessage.page(id, since, limit ?? IMPORT_LIMIT);
        const into = importedFrom(library, id);
        if (into === null) return page;
        const chat = await imessage.chat(id);
        await mergeFromMessages(library, into, page, { group: chat?.group ?? false });
        await library.flush();
        return { ...page, conversation: into };
      },
    },
    models: {
      about: 'The reply models: {"gemma", "apple", "choice", "system"?}; "system" says which way the local ' +
        'model uses ("way": "file", "download" or "server") and why replies are off ("reason").',
      async run() {
        let models;
        try { models = await ai.models(); } catch (error) { throw modelError(error); }
        const system = await systemSetup();
        return system ? { ...models, system } : models;
      },
    },
    useModelFile: {
      about: 'Has the local model use a GGUF file, once it loads: ["PATH"] → the setup.',
      async run(params) {
        const path = params[0];
        if (typeof path !== 'string' || !path) throw usage(USE_FILE_USAGE);
        try { return await ai.useModelFile(path); } catch (error) { throw modelError(error); }
      },
    },
    chooseModelFile: {
      about: 'Shows the window’s chooser for a GGUF file and uses the file chosen → the setup.',
      async run() {
        try { return await ai.chooseModelFile(); } catch (error) { throw modelError(error); }
      },
    },
    useServer: {
      about: 'Has the local model be a model server you run: [{"baseURL", "model", "apiKey"?}] → the setup. ' +
        'Plain http only to this computer; the key goes to the keyring.',
      async run(params) {
        const server = params[0];
        if (typeof server !== 'object' || server === null || Array.isArray(server)) throw usage(USE_SERVER_USAGE);
        const { baseURL, model, apiKey } = server;
        if (typeof baseURL !== 'string' || typeof model !== 'string') throw usage(USE_SERVER_USAGE);
        if (apiKey !== undefined && typeof apiKey !== 'string') throw usage(USE_SERVER_USAGE);
        try { return await ai.useServer(baseURL, model, apiKey); } catch (error) { throw modelError(error); }
      },
    },
    serverModels: {
      about: 'The models a server lists: [{"baseURL", "apiKey"?}] → ["ID", …].',
      async run(params) {
        const server = params[0];
        if (typeof server !== 'object' || server === null || typeof server.baseURL !== 'string') {
          throw usage('serverModels takes [{"baseURL": "http://127.0.0.1:8080/v1", "apiKey"?}].');
        }
        const key = typeof server.apiKey === 'string' ? server.apiKey : undefined;
        try { return await ai.serverModels(server.baseURL, key); } catch (error) { throw modelError(error); }
      },
    },
    installModel: {
      about: 'Downloads a built-in model into the shared store and uses it: ["ID"?] (the one recommended ' +
        'for this computer when none) → the setup once it is there; progress lines while it runs.',
      async run(params, { progress } = {}) {
        const id = params[0];
        if (id !== undefined && id !== null && typeof id !== 'string') throw usage(INSTALL_USAGE);
        const model = typeof id === 'string' ? id : undefined;
        let plan;
        try { plan = await ai.installPlan(model); } catch (error) { throw modelError(error); }
        if (!plan.enough) {
          throw new Error(`There isn’t enough free space for ${plan.name}: it needs ${(plan.needed / 1e9).toFixed(1)} GB ` +
            `and the disk has ${(plan.free / 1e9).toFixed(1)} GB free.`);
        }
        try { await ai.installSystem(model); } catch (error) { throw modelError(error); }
        return waitForInstall(progress);
      },
    },
    reply: {
      about: 'Asks the reply model directly: ["INSTRUCTIONS", [{"role", "text"}, \u2026], "ONLY"?] \u2192 its text.',
      async run(params) {
        const [instructions, turns] = params;
        if (!native()?.ai) throw new Error('This needs the Quorvel app.');
        // Passed as given: the shell judges the request itself.
        const only = params.length > 2 ? { only: params[2] } : undefined;
        try { return await native().ai.generate(instructions, turns, only); } catch (error) { throw modelError(error); }
      },
    },
  };
  return methods;
}

// `unlisted`: methods callable like the others that "help" does not show
// (the timings tests and benchmarks take, from bench.js).
export function installAgent(library, { unlisted = {} } = {}) {
  const listed = agentMethods(library);
  const methodOf = (name) => (Object.hasOwn(listed, name) ? listed[name] : Object.hasOwn(unlisted, name) ? unlisted[name] : null);
  // The calls still running that the shell named, so that it can call them
  // off when their client hangs up.
  const running = new Map();
  const quorvel = {
    // `call` numbers the agent's call (so it can be called off); `progress`,
    // where the caller takes progress lines, tells them.
    async call(method, params, call, progress) {
      const found = typeof method === 'string' ? methodOf(method) : null;
      if (!found) throw new Error(`Unknown method \u201c${method}\u201d. Try \u201chelp\u201d.`);
      const controller = new AbortController();
      if (call !== undefined) running.set(String(call), controller);
      pageState.calls += 1;
      try {
        return await found.run(args(params, method, 'see \u201chelp\u201d.'), {
          signal: controller.signal, progress: typeof progress === 'function' ? progress : undefined,
        });
      } finally {
        pageState.calls -= 1;
        if (call !== undefined) running.delete(String(call));
      }
    },
    cancel(call) {
      const controller = running.get(String(call));
      if (!controller) return;
      pageState.canceled += 1;
      controller.abort(new DOMException('The caller went away.', 'AbortError'));
    },
    // Stores every edit not stored yet (the shell calls it before quitting).
    save: () => library.flush(),
  };
  window.quorvel = quorvel;
  return quorvel;
}
