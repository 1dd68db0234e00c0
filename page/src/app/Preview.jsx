// The phone beside the editor, drawn by the renderer on a canvas. Edits come
// faster than frames, so drawing waits for the next animation frame and then
// draws only the newest conversation. The wheel over the phone scrolls it.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { renderPreview } from '../render/index.js';
import { errorText } from './util.js';
import { nextFrame, previewClock } from './previewClock.js';
import { t } from '../i18n/index.js';

const PHONE_WIDTH = 390;
const PHONE_HEIGHT = 844;

export function Preview({ conversation }) {
  const canvas = useRef(null);
  const pane = useRef(null);
  const frame = useRef(0);
  const latest = useRef(conversation);
  const [scroll, setScroll] = useState(0);
  const [scale, setScale] = useState(0.8);
  const [problem, setProblem] = useState(null);
  const scrolled = useRef(0);
  const most = useRef(Infinity);
  const scaled = useRef(scale);
  latest.current = conversation;
  scaled.current = scale;
  scrolled.current = scroll;

  useLayoutEffect(() => {
    const node = pane.current;
    const fit = () => {
      const s = Math.min(1, (node.clientHeight - 32) / PHONE_HEIGHT, (node.clientWidth - 32) / PHONE_WIDTH);
      setScale(Math.max(0.3, s));
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  // A newly opened conversation starts at its newest messages.
  useEffect(() => { setScroll(0); most.current = Infinity; }, [conversation?.id]);

  // A layout effect, so the frame asked for is the one about to come, not the
  // one after it.
  const last = useRef({ conversation: undefined, scroll: 0 });
  useLayoutEffect(() => {
    if (frame.current) return;
    if (last.current.conversation === conversation && last.current.scroll === scroll &&
        last.current.scale === scale) return;
    previewClock.askedAt = performance.now();
    frame.current = nextFrame(() => {
      frame.current = 0;
      const c = latest.current;
      last.current = { conversation: c, scroll: scrolled.current, scale: scaled.current };
      const start = performance.now();
      if (!c || !canvas.current) { previewClock.mark(c, start, start); return; }
      try {
        const drawn = renderPreview(canvas.current, c, { scrollFromBottom: scrolled.current });
        if (typeof drawn?.maxScroll === 'number') most.current = drawn.maxScroll;
        setProblem(null);
      } catch (error) {
        setProblem(errorText(error));
      }
      previewClock.mark(c, performance.now(), start);
    });
  });

  useEffect(() => () => frame.current && frame.current.cancel(), []);

  const onWheel = (event) => {
    if (!conversation) return;
    event.preventDefault();
    setScroll((s) => Math.max(0, Math.min(most.current, s - event.deltaY)));
  };

  // The canvas has as many pixels as it shows, so the phone is sharp at any
  // size; the renderer scales its drawing to the canvas's width.
  const ratio = globalThis.devicePixelRatio || 1;
  const width = Math.round(PHONE_WIDTH * scale);
  const height = Math.round(PHONE_HEIGHT * scale);

  return (
    <aside class="preview-pane" ref={pane} aria-label={t('Phone preview')}>
      {conversation ? (
        <div class="phone" style={{ width: `${width}px`, height: `${height}px` }}>
          <canvas ref={canvas} class="phone-canvas" width={Math.round(width * ratio)} height={Math.round(height * ratio)}
            style={{ width: `${width}px`, height: `${height}px` }} onWheel={onWheel}
            role="img" aria-label={t('{title} as a phone shows it', { title: conversation.title })} />
          {problem && <p class="preview-problem">{problem}</p>}
        </div>
      ) : (
        <div class="phone placeholder" style={{ width: `${width}px`, height: `${height}px` }}>
          <p>{t('The phone shows the open conversation here.')}</p>
        </div>
      )}
    </aside>
  );
}
