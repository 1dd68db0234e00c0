// Timing methods for tests and benchmarks (bench/page), an entry of their own
// beside the agent methods: window.quorvel.call answers them, "help" does not
// list them. They measure inside the page, on the page's own clock, what a
// person waits for:
//
// "frame" [MS_LIMIT?]            waits until the preview shows the open
//                                conversation and a frame has passed.
// "bench" ["import", CHAT_ID]    imports the chat's newest 2,000 messages
//                                and opens them: ms from the call to the
//                                preview drawn.
// "bench" ["bridge", CHAT_ID]    the same page read through the bridge alone,
//                                nothing done with it (the anchor).
// "bench" ["keys", "start"]      puts the keyboard in the open
//                                conversation's last message and records, for
//                                each keystroke there, the ms from the input
//                                event to the preview drawn (ours) and to the
//                                start of the next frame (the anchor).
// "bench" ["keys", "stop"]       stops and answers {"ours": [ms], "frame": [ms],
//                                "render": [ms], "draw": [ms]}: the main
//                                thread's own time per keystroke, handling
//                                and re-rendering the editor until the preview
//                                is asked to draw, and drawing it.
// "bench" ["band", false]        tells the shell the pointer is not over a
//                                band control, as a stale report after the
//                                pointer arrived without moving would.
//
// The window must be shown and focused: a hidden web view draws no frames.

import { imessage } from './native.js';
import { importChat } from './import/importer.js';
import { previewClock } from './app/previewClock.js';

const BENCH_USAGE = 'bench takes ["import" or "bridge", "CHAT_ID"] or ["keys", "start" or "stop"].';

function keyRecorder(library) {
  const records = [];
  let pending = [];
  const onInput = (event) => {
    if (!(event.target instanceof HTMLTextAreaElement) || !event.target.classList.contains('msg-text')) return;
    const record = { at: event.timeStamp, handled: performance.now(), frame: null, drawn: null, render: 0, draw: 0 };
    records.push(record);
    pending.push(record);
    requestAnimationFrame((now) => { record.frame = now; });
  };
  const onDrawn = (conversation, at, start) => {
    if (!conversation || conversation.id !== library.currentId) return;
    for (const record of pending) {
      record.drawn = at;
      record.render = Math.max(0, previewClock.askedAt - record.handled);
      record.draw = at - start;
    }
    pending = [];
  };
  return {
    start() {
      document.addEventListener('input', onInput, true);
      previewClock.listeners.add(onDrawn);
    },
    stop() {
      document.removeEventListener('input', onInput, true);
      previewClock.listeners.delete(onDrawn);
      const done = records.filter((r) => r.drawn !== null && r.frame !== null);
      return {
        ours: done.map((r) => r.drawn - r.at),
        frame: done.map((r) => r.frame - r.at),
        render: done.map((r) => r.render),
        draw: done.map((r) => r.draw),
        keys: records.length,
      };
    },
  };
}

export function benchMethods(library) {
  let recorder = null;
  let ticks = 0;
  return {
    frame: {
      async run(params) {
        const limit = typeof params[0] === 'number' && params[0] > 0 ? params[0] : 10000;
        const id = library.currentId;
        const wanted = id ? library.peek(id) : null;
        await previewClock.when((drawn) => drawn === wanted || (drawn && wanted && drawn.id === wanted.id && drawn.updatedAt >= wanted.updatedAt), limit);
        // What was drawn while the window was in the background reaches the
        // screen with the next frames painted: paint a few (a pixel that
        // changes invisibly), then answer.
        for (let i = 0; i < 12; i++) {
          ticks += 1;
          document.documentElement.style.setProperty('--frame-tick', String(ticks % 2 ? 0.011 : 0.012));
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        return { id };
      },
    },
    bench: {
      async run(params) {
        const [what, arg] = params;
        if (what === 'bridge' || what === 'import') {
          if (typeof arg !== 'string' || !arg) throw new Error(BENCH_USAGE);
          const start = performance.now();
          if (what === 'bridge') {
            const page = await imessage.page(arg, undefined, 2000);
            return { ms: performance.now() - start, messages: page.messages.length };
          }
          const { conversation } = await importChat(library, arg, { limit: 2000 });
          library.open(conversation.id);
          const drawnAt = await previewClock.when((drawn) => drawn?.id === conversation.id);
          return { ms: drawnAt - start, messages: conversation.messages.length, id: conversation.id };
        }
        if (what === 'band' && typeof arg === 'boolean') {
          await globalThis.window?.webkit?.messageHandlers?.quorvel?.postMessage({ type: 'titlebar', over: arg });
          return { over: arg };
        }
        if (what === 'keys' && arg === 'start') {
          const c = library.currentId ? library.peek(library.currentId) : null;
          const last = c?.messages[c.messages.length - 1];
          if (!last) throw new Error('Open a conversation with messages first.');
          const field = document.querySelector(`[data-id="${last.id}"] .msg-text`);
          if (!field) throw new Error('The last message is not in view.');
          field.focus();
          field.setSelectionRange(field.value.length, field.value.length);
          recorder?.stop();
          recorder = keyRecorder(library);
          recorder.start();
          return { id: c.id, message: last.id };
        }
        if (what === 'keys' && arg === 'stop') {
          if (!recorder) throw new Error('Nothing is being recorded.');
          const result = recorder.stop();
          recorder = null;
          return result;
        }
        throw new Error(BENCH_USAGE);
      },
    },
  };
}
