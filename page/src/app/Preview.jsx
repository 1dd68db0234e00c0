// The phone beside the editor, drawn by the renderer on a canvas. Edits come
// faster than frames, so drawing waits for the next animation frame and then
// draws only the newest conversation. The wheel over the phone scrolls it.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { layoutSize, renderPreview } from '../render/index.js';
import { errorText } from './util.js';
import { previewClock } from './previewClock.js';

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
  latest.current = conversation;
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
  useEffect(() => { setScroll(0); }, [conversation?.id]);

  // A layout effect, so the frame asked for is the one about to come, not the
  // one after it.
  const last = useRef({ conversation: undefined, scroll: 0 });
  useLayoutEffect(() => {
    if (frame.current) return;
    if (last.current.conversation === conversation && last.current.scroll === scroll) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const c = latest.current;
      last.current = { conversation: c, scroll: scrolled.current };
      if (!c || !canvas.current) { previewClock.mark(c, performance.now()); return; }
      try {
        renderPreview(canvas.current, c, { scrollFromBottom: scrolled.current });
        setProblem(null);
      } catch (error) {
        setProblem(errorText(error));
      }
      previewClock.mark(c, performance.now());
    });
  });

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const onWheel = (event) => {
    if (!conversation) return;
    event.preventDefault();
    let most = Infinity;
    try { most = Math.max(0, layoutSize(conversation, { scale: 1 }).height - PHONE_HEIGHT); } catch { /* no layout yet */ }
    setScroll((s) => Math.max(0, Math.min(most, s - event.deltaY)));
  };

  return (
    <aside class="preview-pane" ref={pane} aria-label="Phone preview">
      {conversation ? (
        <div class="phone" style={{ width: `${PHONE_WIDTH * scale}px`, height: `${PHONE_HEIGHT * scale}px` }}>
          <div class="phone-screen" style={{ transform: `scale(${scale})` }}>
            <canvas ref={canvas} class="phone-canvas" width={PHONE_WIDTH} height={PHONE_HEIGHT}
              style={{ width: `${PHONE_WIDTH}px`, height: `${PHONE_HEIGHT}px` }} onWheel={onWheel}
              role="img" aria-label={`${conversation.title} as a phone shows it`} />
          </div>
          {problem && <p class="preview-problem">{problem}</p>}
        </div>
      ) : (
        <div class="phone placeholder" style={{ width: `${PHONE_WIDTH * scale}px`, height: `${PHONE_HEIGHT * scale}px` }}>
          <p>The phone shows the open conversation here.</p>
        </div>
      )}
    </aside>
  );
}
