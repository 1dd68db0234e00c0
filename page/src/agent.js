// The functions agents call through window.quorvel.call(method, params)
// (the `quorvel` command and the shell's socket). Params are a JSON array.
// Only "chats", "import" and "sync" read Messages: the shell asks the person
// before those three, and nothing else here touches Messages data.

import { exportPng, exportVideo } from './render/index.js';
import { generationRequest } from './model/turns.js';
import { insertMessage, makeMessage, newConversation, sideOf, summary } from './model/ops.js';
import { ai, imessage, native } from './native.js';
import { IMPORT_LIMIT, importChat, importedFrom } from './import/importer.js';
import { mergePage } from './import/mapping.js';
import { benchMethods } from './bench.js';

// What "status" reports; the page's event handlers count into it, and
// `notice` is the last message the page showed the person, once there is one.
export const pageState = {
  shell: globalThis.document?.documentElement?.dataset?.shell ?? null,
  loadedAt: Date.now(),
  lastCommand: null,
  commands: 0,
  active: 0,
  models: 0,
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

function detail(conversation) {
  return {
    ...plain(conversation),
    participants: conversation.participants.map(({ id, name, me }) => ({ id, name, me })),
    messages: conversation.messages.map((m) => {
      const out = { id: m.id, side: sideOf(conversation, m), from: m.from, text: m.text };
      if (m.at !== undefined) out.time = m.at;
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

// The first param: a conversation's or a chat's id.
function firstId(params, text) {
  const id = params[0];
  if (typeof id !== 'string' || id === '') throw usage(text);
  return id;
}

export function agentMethods(library) {
  const methods = {
    status: {
      about: 'The page\u2019s state: shell, load time, last command, event counts.',
      run: () => ({ ...pageState, conversations: library.summaries.size, unsaved: library.pending.size }),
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
        const id = firstId(params, RENDER_USAGE);
        const options = params[1] ?? {};
        if (typeof options !== 'object' || Array.isArray(options)) throw usage(RENDER_USAGE);
        const scale = optionalNumber(options.scale);
        if (Number.isNaN(scale) || (scale !== undefined && !(scale >= 1 && scale <= 4))) throw usage(RENDER_USAGE);
        const { png, width, height } = await exportPng(await library.get(id), scale === undefined ? { signal } : { scale, signal });
        return { png, width, height };
      },
    },
    video: {
      about: 'The conversation as an MP4, message by message: ["ID"] \u2192 {"mp4": base64, "frames", "seconds"}.',
      async run(params, { signal } = {}) {
        const id = firstId(params, 'video takes ["ID"].');
        const { mp4, frames, seconds } = await exportVideo(await library.get(id), { signal });
        return { mp4, frames, seconds };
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
        await library.apply(into, (c) => mergePage(c, page, { group: chat?.group ?? false }).conversation);
        await library.flush();
        return { ...page, conversation: into };
      },
    },
    models: {
      about: 'The reply models: {"gemma", "apple", "choice"}.',
      async run() {
        try { return await ai.models(); } catch (error) { throw modelError(error); }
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
    ...benchMethods(library),
  };
  return methods;
}

export function installAgent(library) {
  const methods = agentMethods(library);
  // The calls still running that the shell named, so that it can call them
  // off when their client hangs up.
  const running = new Map();
  const quorvel = {
    async call(method, params, call) {
      if (typeof method !== 'string' || !Object.hasOwn(methods, method)) {
        throw new Error(`Unknown method \u201c${method}\u201d. Try \u201chelp\u201d.`);
      }
      const controller = new AbortController();
      if (call !== undefined) running.set(String(call), controller);
      pageState.calls += 1;
      try {
        return await methods[method].run(args(params, method, 'see \u201chelp\u201d.'), { signal: controller.signal });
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
