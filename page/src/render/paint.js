// Draws a laid-out conversation on a canvas 2D context, in CSS pixels (the
// caller's scale goes into the transform): the transcript's visible blocks,
// then the status bar, header, input bar, keyboard and home indicator over it.
// The chrome itself is drawn by chrome.js, with the shapes of shapes.js.

import { SCREEN_WIDTH, chromeHeights, firstVisible, font } from './layout.js';
import { colorsFor } from './theme.js';
import { drawAvatar, drawCover, roundRect } from './shapes.js';
import { bottomBar, header, statusBar } from './chrome.js';

// The editor's Look panel and the tests take these from here.
export { headerName, statusClock } from './chrome.js';

const W = SCREEN_WIDTH;

// ---- pictures ----------------------------------------------------------

// Decoded pictures by source; a picture still loading draws as a placeholder
// and calls onLoad once it can be drawn.
export class Pictures {
  constructor(onLoad) {
    this.entries = new Map();
    this.onLoad = onLoad;
  }
  get(src) {
    if (!src) return null;
    let entry = this.entries.get(src);
    if (!entry) {
      entry = { image: null, failed: false };
      this.entries.set(src, entry);
      entry.promise = this.#decode(src, entry);
    }
    return entry.image;
  }
  async #decode(src, entry) {
    try {
      const image = new Image();
      image.src = src;
      await image.decode();
      entry.image = image;
      this.onLoad?.();
    } catch {
      entry.failed = true;
    }
  }
  // Resolves once every source has loaded (or failed).
  async ready(sources) {
    for (const src of sources) this.get(src);
    await Promise.all(sources.map((src) => this.entries.get(src)?.promise));
  }
}

export function picturesOf(conversation) {
  const sources = new Set();
  for (const p of conversation.participants) if (p.avatar) sources.add(p.avatar);
  for (const m of conversation.messages) {
    for (const im of m.images ?? []) if (im.src) sources.add(im.src);
    if (m.link?.image) sources.add(m.link.image);
    if (m.link?.icon) sources.add(m.link.icon);
  }
  return [...sources];
}

// ---- the transcript's parts ---------------------------------------------

// A bubble with the curled tail at its bottom corner on the sender's side.
function tailBubble(ctx, x, y, w, h, r, side) {
  // Drawn for the right side; the left side mirrors it about the bubble.
  const X = side === 'me' ? (v) => x + v : (v) => x + w - v;
  const b = y + h;
  const rr = Math.min(r, h / 2);
  ctx.beginPath();
  ctx.moveTo(X(rr), y);
  ctx.lineTo(X(w - rr), y);
  ctx.quadraticCurveTo(X(w), y, X(w), y + rr);
  ctx.lineTo(X(w), b - 11);
  ctx.bezierCurveTo(X(w), b - 4, X(w + 2), b - 1, X(w + 6), b);
  ctx.bezierCurveTo(X(w + 1.5), b + 0.6, X(w - 3), b - 0.4, X(w - 6), b - 2.6);
  ctx.bezierCurveTo(X(w - 9), b - 0.6, X(w - 13), b, X(w - rr), b);
  ctx.lineTo(X(rr), b);
  ctx.quadraticCurveTo(X(0), b, X(0), b - rr);
  ctx.lineTo(X(0), y + rr);
  ctx.quadraticCurveTo(X(0), y, X(rr), y);
  ctx.closePath();
}

function heart(ctx, cx, cy, s) {
  ctx.beginPath();
  ctx.moveTo(cx, cy + s * 0.35);
  ctx.bezierCurveTo(cx - s * 0.9, cy - s * 0.25, cx - s * 0.45, cy - s * 0.85, cx, cy - s * 0.38);
  ctx.bezierCurveTo(cx + s * 0.45, cy - s * 0.85, cx + s * 0.9, cy - s * 0.25, cx, cy + s * 0.35);
  ctx.closePath();
  ctx.fill();
}

// Thumbs drawn from the emoji font, recoloured to one flat colour.
const tinted = new Map();
function tintedGlyph(glyph, color, px) {
  const key = `${glyph}|${color}|${px}`;
  let canvas = tinted.get(key);
  if (!canvas) {
    canvas = document.createElement('canvas');
    canvas.width = canvas.height = px;
    const c = canvas.getContext('2d');
    c.font = `${Math.round(px * 0.8)}px "Noto Color Emoji"`;
    c.textAlign = 'center';
    c.textBaseline = 'middle';
    c.fillText(glyph, px / 2, px / 2 + px * 0.04);
    c.globalCompositeOperation = 'source-in';
    c.fillStyle = color;
    c.fillRect(0, 0, px, px);
    tinted.set(key, canvas);
  }
  return canvas;
}

function drawTapback(ctx, part, colors, scale) {
  const { cx, cy, d } = part;
  const bg = part.mine ? colors.tapbackMine : colors.tapbackOther;
  const glyph = part.mine ? '#FFFFFF' : colors.tapbackGlyph;
  const outline = colors.background;
  // The small trailing dots hang below the tapback on the outer side, clear
  // of the message's text.
  const dir = part.side === 'me' ? 1 : -1;
  const dots = [[cx - dir * 10, cy + 12, 4.5], [cx - dir * 15, cy + 17, 2.2]];
  ctx.fillStyle = outline;
  for (const [x, y, r] of dots) { ctx.beginPath(); ctx.arc(x, y, r + 1.5, 0, Math.PI * 2); ctx.fill(); }
  ctx.beginPath(); ctx.arc(cx, cy, d / 2 + 1.5, 0, Math.PI * 2); ctx.fill();
  ctx.fillStyle = bg;
  for (const [x, y, r] of dots) { ctx.beginPath(); ctx.arc(x, y, r, 0, Math.PI * 2); ctx.fill(); }
  ctx.beginPath(); ctx.arc(cx, cy, d / 2, 0, Math.PI * 2); ctx.fill();
  ctx.fillStyle = glyph;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  switch (part.kind) {
    case 'love': heart(ctx, cx, cy + 1, 13); break;
    case 'like':
    case 'dislike': {
      const px = Math.ceil(18 * scale);
      const g = tintedGlyph(part.kind === 'like' ? '\u{1F44D}' : '\u{1F44E}', glyph, px);
      ctx.drawImage(g, cx - 9, cy - 9, 18, 18);
      break;
    }
    case 'laugh':
      ctx.font = font(800, 8.5);
      ctx.fillText('HA', cx - 2.5, cy - 4.5);
      ctx.fillText('HA', cx + 2.5, cy + 4.5);
      break;
    case 'emphasize':
      ctx.font = font(800, 16);
      ctx.fillText('!!', cx, cy + 1);
      break;
    case 'question':
      ctx.font = font(800, 18);
      ctx.fillText('?', cx, cy + 1);
      break;
    default:
      ctx.font = font(400, 17);
      ctx.fillText(part.emoji || '\u2753', cx, cy + 1);
  }
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
}

function typingDots(ctx, part, colors, time) {
  const { x, y, w, h } = part;
  ctx.fillStyle = colors.incoming;
  ctx.beginPath(); ctx.arc(x + 3, y + h - 2, 6, 0, Math.PI * 2); ctx.fill();
  ctx.beginPath(); ctx.arc(x - 3, y + h + 4, 3, 0, Math.PI * 2); ctx.fill();
  roundRect(ctx, x, y, w, h, h / 2);
  ctx.fill();
  for (let i = 0; i < 3; i++) {
    const phase = ((time / 1.2) - i * 0.18) % 1;
    const lift = phase < 0.4 ? Math.sin((phase / 0.4) * Math.PI) : 0;
    ctx.globalAlpha = 0.45 + 0.55 * lift;
    ctx.fillStyle = colors.typingDot;
    ctx.beginPath();
    ctx.arc(x + w / 2 + (i - 1) * 13, y + h / 2, 4.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

function drawRuns(ctx, part, colors) {
  ctx.fillStyle = part.color === 'edited' ? colors.edited : part.color === 'failed' ? '#FF3B30' : colors.label;
  for (const run of part.runs) {
    ctx.font = run.font;
    ctx.fillText(run.text, part.x + run.x, part.y);
  }
}

// A line with web addresses: the plain pieces in the bubble's text colour,
// the addresses underlined in the link colour.
function drawLinkedLine(ctx, line, linkColor, textColor) {
  for (const piece of line.pieces) {
    ctx.fillStyle = piece.link ? linkColor : textColor;
    ctx.fillText(piece.text, line.x + piece.dx, line.y);
    if (piece.link) ctx.fillRect(line.x + piece.dx, line.y + 2, piece.w, 1);
  }
}

function drawPart(ctx, part, c, env) {
  switch (part.type) {
    case 'label': drawRuns(ctx, part, c); break;
    case 'bubble': {
      const mine = part.side === 'me';
      ctx.fillStyle = mine ? c.outgoing : c.incoming;
      if (part.tail) tailBubble(ctx, part.x, part.y, part.w, part.h, env.metrics.radius, part.side);
      else roundRect(ctx, part.x, part.y, part.w, part.h, part.corners);
      ctx.fill();
      ctx.fillStyle = mine ? c.outgoingText : c.incomingText;
      ctx.font = part.font;
      for (const line of part.lines) {
        // The paragraph's direction orders mixed runs (bidi) and anchors the
        // line at its right end; links are marked in left-to-right lines.
        if (line.pieces && !line.rtl) drawLinkedLine(ctx, line, mine ? c.outgoingText : c.link ?? c.accent, mine ? c.outgoingText : c.incomingText);
        else {
          if (line.rtl) { ctx.direction = 'rtl'; ctx.textAlign = 'right'; }
          ctx.fillText(line.text, line.x, line.y);
          if (line.rtl) { ctx.direction = 'ltr'; ctx.textAlign = 'left'; }
        }
      }
      break;
    }
    case 'emoji':
      ctx.font = part.font;
      ctx.fillStyle = c.text;
      ctx.fillText(part.text, part.x, part.baseline);
      break;
    case 'image': {
      const image = env.pictures.get(part.src);
      ctx.save();
      roundRect(ctx, part.x, part.y, part.w, part.h, 18);
      ctx.clip();
      if (image) drawCover(ctx, image, part.x, part.y, part.w, part.h);
      else { ctx.fillStyle = c.incoming; ctx.fillRect(part.x, part.y, part.w, part.h); }
      ctx.restore();
      break;
    }
    case 'link': {
      ctx.save();
      roundRect(ctx, part.x, part.y, part.w, part.h, part.corners ?? 18);
      ctx.clip();
      ctx.fillStyle = c.linkFooter;
      ctx.fillRect(part.x, part.y, part.w, part.h);
      if (part.imageH) {
        const image = env.pictures.get(part.image);
        if (image) drawCover(ctx, image, part.x, part.y, part.w, part.imageH);
        else { ctx.fillStyle = c.hairline; ctx.fillRect(part.x, part.y, part.w, part.imageH); }
      }
      if (part.icon) {
        const icon = env.pictures.get(part.icon);
        if (icon) {
          const s = 36;
          const iy = part.y + (part.h - s) / 2;
          ctx.save();
          roundRect(ctx, part.x + part.w - s - 12, iy, s, s, 6);
          ctx.clip();
          drawCover(ctx, icon, part.x + part.w - s - 12, iy, s, s);
          ctx.restore();
        }
      }
      ctx.fillStyle = c.incomingText;
      ctx.font = part.titleFont;
      for (const line of part.title) ctx.fillText(line.text, line.x, line.y);
      ctx.fillStyle = c.label;
      ctx.font = part.siteFont;
      ctx.fillText(part.site.text, part.site.x, part.site.y);
      ctx.restore();
      break;
    }
    case 'quote': {
      ctx.strokeStyle = c.quoteBorder;
      ctx.lineWidth = 1;
      roundRect(ctx, part.x + 0.5, part.y + 0.5, part.w - 1, part.h - 1, Math.min(16, part.h / 2));
      ctx.stroke();
      ctx.fillStyle = c.label;
      ctx.font = part.font;
      for (const line of part.lines) ctx.fillText(line.text, line.x, line.y);
      break;
    }
    case 'thread': {
      ctx.strokeStyle = c.thread;
      ctx.lineWidth = 1.5;
      // Down from the quoted message, then a bend into the reply's side.
      const r = Math.min(10, Math.abs(part.x2 - part.x1), Math.max(0, part.y2 - part.y1));
      const dir = part.x2 > part.x1 ? 1 : -1;
      ctx.beginPath();
      ctx.moveTo(part.x1, part.y1);
      ctx.lineTo(part.x1, part.y2 - r);
      ctx.quadraticCurveTo(part.x1, part.y2, part.x1 + dir * r, part.y2);
      ctx.lineTo(part.x2, part.y2);
      ctx.stroke();
      break;
    }
    case 'avatar': drawAvatar(ctx, env.people.get(part.pid), part.x, part.y, part.d, env.pictures); break;
    case 'tapback': drawTapback(ctx, part, c, env.scale); break;
    case 'typing': typingDots(ctx, part, c, env.time); break;
    default: break;
  }
}

function drawBlock(ctx, block, c, env) {
  ctx.save();
  ctx.translate(0, block.y);
  // Tapbacks sit over neighbouring bubbles: draw them last.
  for (const part of block.parts) if (part.type !== 'tapback') drawPart(ctx, part, c, env);
  for (const part of block.parts) if (part.type === 'tapback') drawPart(ctx, part, c, env);
  ctx.restore();
}

// ---- the screen ------------------------------------------------------------

// Draws one screen `height` CSS pixels tall. `offset` is where transcript y=0
// lands on the screen. env: { pictures, scale, time }.
// appear: { id, progress } fades and lifts in the block that just arrived.
// viewTop, viewHeight: the part of the screen this canvas holds (a strip of
// a tall screenshot); the whole screen by default.
export function paintScreen(ctx, conversation, transcript, {
  height, offset, scale, pictures, time = 0, appear = null, viewTop = 0, viewHeight = height,
  draft = null, originX = 0,
}) {
  const look = conversation.look ?? {};
  const c = colorsFor(look);
  const { top, bottom, metrics } = chromeHeights(conversation);
  const rcs = look.style === 'rcs';
  const env = {
    pictures, scale, time, metrics,
    people: new Map(conversation.participants.map((p) => [p.id, p])),
  };
  ctx.setTransform(scale, 0, 0, scale, originX, -viewTop * scale);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  // The phone lays out left to right whatever the editor's language; only a
  // right-to-left paragraph turns itself.
  ctx.direction = 'ltr';
  ctx.fillStyle = c.background;
  ctx.fillRect(0, viewTop, W, viewHeight);

  const visibleTop = Math.max(top, viewTop) - offset - 40;
  const visibleBottom = Math.min(height - bottom, viewTop + viewHeight) - offset + 40;
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, W, height - bottom);
  ctx.clip();
  ctx.translate(0, offset);
  const blocks = transcript.blocks;
  for (let i = firstVisible(blocks, visibleTop); i < blocks.length; i++) {
    if (blocks[i].y > visibleBottom) break;
    if (appear && blocks[i].id === appear.id && appear.progress < 1) {
      ctx.save();
      ctx.globalAlpha = appear.progress;
      ctx.translate(0, (1 - appear.progress) * 12);
      drawBlock(ctx, blocks[i], c, env);
      ctx.restore();
    } else {
      drawBlock(ctx, blocks[i], c, env);
    }
  }
  ctx.restore();

  if (viewTop < top) {
    header(ctx, conversation, c, metrics, pictures, rcs);
    statusBar(ctx, look, c, metrics, rcs);
  }
  if (viewTop + viewHeight > height - bottom) bottomBar(ctx, conversation, c, metrics, height - bottom, height, rcs, draft);
}
