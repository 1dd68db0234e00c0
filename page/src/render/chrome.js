// The phone's chrome over the transcript: the status bar, the header with
// the other person, the input bar with the keyboard, and the home indicator.

import { locale, tIn } from '../i18n/index.js';
import { SCREEN_WIDTH, fitText as fitTextTo, font, isGroup } from './layout.js';
import { drawAvatar, roundRect } from './shapes.js';

const W = SCREEN_WIDTH;

export function statusBar(ctx, look, c, m, rcs) {
  ctx.fillStyle = c.statusText;
  ctx.strokeStyle = c.statusText;
  const carrier = (look.carrier ?? '').trim();
  const battery = Math.max(0, Math.min(100, Number(look.battery ?? 100)));
  if (rcs) {
    const y = 24;
    ctx.font = font(500, 14);
    ctx.fillText(statusClock(look.statusTime, look.language ?? locale()), 22, y);
    let x = W - 22;
    // Battery, upright as Android draws it.
    const bw = 8, bh = 14;
    x -= bw;
    ctx.lineWidth = 1.2;
    roundRect(ctx, x, y - 12, bw, bh, 1.5);
    ctx.stroke();
    ctx.fillRect(x + 3, y - 13.5, 2, 1.5);
    const fill = (bh - 3) * battery / 100;
    ctx.fillStyle = battery <= 15 ? '#D93025' : c.statusText;
    ctx.fillRect(x + 1.5, y - 12 + 1.5 + (bh - 3 - fill), bw - 3, fill);
    ctx.fillStyle = c.statusText;
    x -= 22;
    // Signal triangle.
    ctx.beginPath(); ctx.moveTo(x + 14, y - 13); ctx.lineTo(x + 14, y + 1); ctx.lineTo(x, y + 1); ctx.closePath(); ctx.fill();
    x -= 22;
    wifi(ctx, x + 8, y + 1, 9);
    if (carrier) {
      ctx.font = font(500, 13);
      const w = ctx.measureText(carrier).width;
      ctx.fillText(carrier, x - 8 - w, y);
    }
    return;
  }
  const y = 33;
  ctx.font = font(600, 17);
  ctx.textAlign = 'center';
  ctx.fillText(statusClock(look.statusTime, look.language ?? locale()), 58, y);
  ctx.textAlign = 'left';
  // Battery.
  const bx = W - 26 - 27, by = y - 12.5, bw = 25, bh = 12;
  ctx.globalAlpha = 0.4;
  ctx.lineWidth = 1;
  roundRect(ctx, bx + 0.5, by + 0.5, bw - 1, bh - 1, 3.8);
  ctx.stroke();
  roundRect(ctx, bx + bw + 1.5, by + 4, 1.5, 4, { tl: 0, tr: 1, br: 1, bl: 0 });
  ctx.fill();
  ctx.globalAlpha = 1;
  ctx.fillStyle = battery <= 20 ? '#FF3B30' : c.statusText;
  roundRect(ctx, bx + 2, by + 2, Math.max(1.5, (bw - 4) * battery / 100), bh - 4, 2.2);
  ctx.fill();
  ctx.fillStyle = c.statusText;
  // Wi-Fi and signal bars, with the carrier's name (when set) before them.
  wifi(ctx, bx - 14, y - 1.5, 11);
  const sx = bx - 25 - 20;
  for (let i = 0; i < 4; i++) {
    const h = 4 + i * 2.6;
    roundRect(ctx, sx + i * 4.8, y - 1.5 - h, 3, h, 0.9);
    ctx.fill();
  }
  if (carrier) {
    ctx.font = font(600, 15);
    ctx.textAlign = 'right';
    ctx.fillText(fitText(ctx, carrier, sx - 6 - 96), sx - 6, y - 0.5);
    ctx.textAlign = 'left';
  }
}

function wifi(ctx, cx, bottom, r) {
  ctx.save();
  ctx.lineWidth = r * 0.22;
  ctx.lineCap = 'round';
  for (let i = 0; i < 3; i++) {
    const radius = r * (0.28 + i * 0.36);
    ctx.beginPath();
    if (i === 0) {
      ctx.moveTo(cx, bottom);
      ctx.arc(cx, bottom, radius + 1, -Math.PI * 0.75, -Math.PI * 0.25);
      ctx.closePath();
      ctx.fill();
    } else {
      ctx.arc(cx, bottom, radius, -Math.PI * 0.75, -Math.PI * 0.25);
      ctx.stroke();
    }
  }
  ctx.restore();
}

function chevron(ctx, x, y, w, h, color, lineWidth, dir = -1) {
  ctx.strokeStyle = color;
  ctx.lineWidth = lineWidth;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.beginPath();
  if (dir < 0) { ctx.moveTo(x + w, y); ctx.lineTo(x, y + h / 2); ctx.lineTo(x + w, y + h); }
  else { ctx.moveTo(x, y); ctx.lineTo(x + w, y + h / 2); ctx.lineTo(x, y + h); }
  ctx.stroke();
}

function headerPerson(conversation) {
  const id = conversation.look?.headerAvatar;
  const people = conversation.participants;
  return people.find((p) => p.id === id) ?? people.find((p) => !p.me) ?? people[0];
}

// The header's name: the one set in the look; else, with one other person,
// that person's name, as a phone shows the contact; else the title.
export function headerName(conversation) {
  const look = conversation.look ?? {};
  if (look.header) return look.header;
  const others = conversation.participants.filter((p) => !p.me);
  if (others.length === 1 && others[0].name?.trim()) return others[0].name;
  return conversation.title || headerPerson(conversation)?.name || '';
}

export function header(ctx, conversation, c, m, pictures, rcs) {
  const look = conversation.look ?? {};
  const name = headerName(conversation);
  const top = 0;
  const bottom = m.status + m.header;
  ctx.fillStyle = c.header;
  ctx.fillRect(0, top, W, bottom);
  // A group without a chosen picture shows its first members side by side.
  const members = isGroup(conversation) && !look.headerAvatar
    ? conversation.participants.filter((p) => !p.me).slice(0, 2) : null;
  const person = headerPerson(conversation);
  if (rcs) {
    const cy = m.status + m.header / 2;
    ctx.strokeStyle = c.text;
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    ctx.beginPath();
    ctx.moveTo(30, cy); ctx.lineTo(14, cy); ctx.moveTo(21, cy - 7); ctx.lineTo(14, cy); ctx.lineTo(21, cy + 7);
    ctx.stroke();
    if (members) {
      drawAvatar(ctx, members[1], 58, cy - 16, 28, pictures);
      ringed(ctx, c, () => drawAvatar(ctx, members[0], 44, cy - 12, 28, pictures), 58, cy + 2, 14);
    } else {
      drawAvatar(ctx, person, 46, cy - 18, 36, pictures);
    }
    ctx.fillStyle = c.text;
    ctx.font = font(400, 19);
    ctx.fillText(fitText(ctx, name, W - 96 - 96), 94, cy + 7);
    // Call, video and menu icons.
    ctx.strokeStyle = c.text;
    ctx.lineWidth = 1.8;
    roundRect(ctx, W - 112, cy - 7, 14, 14, 3); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(W - 98, cy - 2); ctx.lineTo(W - 92, cy - 6); ctx.lineTo(W - 92, cy + 6); ctx.lineTo(W - 98, cy + 2); ctx.stroke();
    ctx.fillStyle = c.text;
    for (let i = -1; i <= 1; i++) { ctx.beginPath(); ctx.arc(W - 24, cy + i * 6, 2, 0, Math.PI * 2); ctx.fill(); }
    ctx.beginPath(); ctx.arc(W - 64, cy, 8, 0, Math.PI * 2); ctx.stroke();
    ctx.font = font(700, 11); ctx.textAlign = 'center'; ctx.fillText('i', W - 64, cy + 4); ctx.textAlign = 'left';
    return;
  }
  const d = 50;
  const ay = m.status + 4;
  if (members) {
    const s = 36;
    drawAvatar(ctx, members[1], W / 2 - 4, ay + 2, s, pictures);
    ringed(ctx, c, () => drawAvatar(ctx, members[0], W / 2 - s + 4, ay + d - s - 2, s, pictures), W / 2 - s / 2 + 4, ay + d - s / 2 - 2, s / 2);
  } else {
    drawAvatar(ctx, person, (W - d) / 2, ay, d, pictures);
  }
  ctx.font = font(400, 11);
  ctx.fillStyle = c.text;
  const shown = fitText(ctx, name, 220);
  const w = ctx.measureText(shown).width;
  ctx.fillText(shown, (W - w) / 2 - 4, ay + d + 15);
  chevron(ctx, (W + w) / 2, ay + d + 7, 3.5, 7, c.label, 1.3, 1);
  chevron(ctx, 10, m.status + 21, 11, 20, c.accent, 3);
  // The video call button.
  ctx.strokeStyle = c.accent;
  ctx.lineWidth = 1.8;
  ctx.lineJoin = 'round';
  roundRect(ctx, W - 52, m.status + 24, 20, 15, 4);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(W - 30, m.status + 29); ctx.lineTo(W - 22, m.status + 25); ctx.lineTo(W - 22, m.status + 38); ctx.lineTo(W - 30, m.status + 34);
  ctx.closePath();
  ctx.stroke();
  ctx.fillStyle = c.hairline;
  ctx.fillRect(0, bottom - 0.5, W, 0.5);
}

// Draws a disc with a ring of the header's colour around it, so that it
// stands apart from the disc it overlaps.
function ringed(ctx, c, draw, cx, cy, r) {
  ctx.fillStyle = c.background;
  ctx.beginPath();
  ctx.arc(cx, cy, r + 1.5, 0, Math.PI * 2);
  ctx.fill();
  draw();
}

// The status bar's clock as the phone's language writes it: "9:41" stays
// "9:41" in English, "09:41" in German, and "9:41 PM" becomes "21:41" there.
// A status bar shows no AM/PM. Text that is not a time is drawn as typed.
const clocks = new Map();
export function statusClock(text, lang) {
  const typed = String(text ?? '');
  const match = /^\s*(\d{1,2})[:.](\d{2})\s*([ap]\.?m\.?)?\s*$/i.exec(typed);
  if (!match) return typed;
  let hour = Number(match[1]);
  const minute = Number(match[2]);
  if (hour > 23 || minute > 59) return typed;
  if (match[3]) hour = (hour % 12) + (/^p/i.test(match[3]) ? 12 : 0);
  let f = clocks.get(lang);
  if (!f) {
    try { f = new Intl.DateTimeFormat(lang, { timeStyle: 'short', timeZone: 'UTC' }); } catch { f = null; }
    clocks.set(lang, f);
  }
  if (!f) return typed;
  return f.formatToParts(new Date(Date.UTC(2000, 0, 1, hour, minute)))
    .filter((part) => part.type !== 'dayPeriod').map((part) => part.value).join('').trim();
}

function fitText(ctx, text, width) {
  return fitTextTo(text, width, (t) => ctx.measureText(t).width);
}

function placeholderOf(style, lang) {
  if (style === 'sms') return tIn(lang, 'Text Message');
  if (style === 'rcs') return tIn(lang, 'RCS message');
  return 'iMessage';
}

const ROWS = ['qwertyuiop', 'asdfghjkl', 'zxcvbnm'];

function keyboard(ctx, c, y, h, rcs) {
  ctx.fillStyle = c.keyboard;
  ctx.fillRect(0, y, W, h);
  // Suggestions strip.
  ctx.fillStyle = c.hairline;
  ctx.fillRect(W / 3, y + 12, 0.5, 22);
  ctx.fillRect((2 * W) / 3, y + 12, 0.5, 22);
  ctx.fillStyle = c.keyText;
  ctx.font = font(400, 16);
  ctx.textAlign = 'center';
  ['I', 'The', 'I\u2019m'].forEach((s, i) => ctx.fillText(s, (W / 6) * (2 * i + 1), y + 28));
  const keyW = (W - 6 - 9 * 6) / 10;
  const keyH = 42;
  const top = y + 44 + 8;
  const key = (x, ky, w, special, label, size = 22) => {
    ctx.fillStyle = c.keyShadow;
    roundRect(ctx, x, ky + 1, w, keyH, 5);
    ctx.fill();
    ctx.fillStyle = special ? c.keySpecial : c.key;
    roundRect(ctx, x, ky, w, keyH, 5);
    ctx.fill();
    if (label) {
      ctx.fillStyle = c.keyText;
      ctx.font = font(400, size);
      ctx.fillText(label, x + w / 2, ky + keyH / 2 + size * 0.36);
    }
  };
  ROWS.forEach((row, r) => {
    const ky = top + r * (keyH + 12);
    const n = row.length;
    const rowW = n * keyW + (n - 1) * 6;
    const x0 = (W - rowW) / 2;
    for (let i = 0; i < n; i++) key(x0 + i * (keyW + 6), ky, keyW, false, rcs ? row[i] : row[i]);
    if (r === 2) {
      const sw = keyW * 1.3;
      key(3, ky, sw, true, '\u21E7', 20);
      key(W - 3 - sw, ky, sw, true, '\u232B', 18);
    }
  });
  const ky = top + 3 * (keyH + 12);
  const small = keyW * 2.6;
  key(3, ky, small, true, '123', 16);
  key(W - 3 - small, ky, small, true, rcs ? '\u21B5' : 'return', 16);
  key(3 + small + 6, ky, W - 2 * (3 + small + 6), false, rcs ? '' : 'space', 16);
  ctx.textAlign = 'left';
}

// What is being typed, its end kept in view as a phone's field scrolls.
function draftText(ctx, text, x, cy, width, color, size) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, cy - 16, width, 32);
  ctx.clip();
  ctx.fillStyle = color;
  ctx.font = font(400, size);
  const w = ctx.measureText(text).width;
  ctx.fillText(text, w > width ? x + width - w : x, cy + 6);
  ctx.restore();
}

function sendButton(ctx, cx, cy, r, fill, arrow) {
  ctx.fillStyle = fill;
  ctx.beginPath(); ctx.arc(cx, cy, r, 0, Math.PI * 2); ctx.fill();
  ctx.strokeStyle = arrow;
  ctx.lineWidth = 2.2;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.beginPath();
  ctx.moveTo(cx, cy + r * 0.5); ctx.lineTo(cx, cy - r * 0.5);
  ctx.moveTo(cx - r * 0.42, cy - r * 0.1); ctx.lineTo(cx, cy - r * 0.52); ctx.lineTo(cx + r * 0.42, cy - r * 0.1);
  ctx.stroke();
}

export function bottomBar(ctx, conversation, c, m, y, height, rcs, draft = null) {
  const look = conversation.look ?? {};
  ctx.fillStyle = look.keyboard ? c.keyboard : c.background;
  if (!rcs && !look.keyboard) ctx.fillStyle = c.background;
  ctx.fillRect(0, y, W, height - y);
  if (look.keyboard && !rcs) {
    ctx.fillStyle = c.header;
    ctx.fillRect(0, y, W, m.inputBar);
  }
  const cy = y + m.inputBar / 2;
  if (rcs) {
    ctx.fillStyle = c.field;
    roundRect(ctx, 54, cy - 22, W - 54 - 64, 44, 22);
    ctx.fill();
    if (draft) draftText(ctx, draft, 72, cy, W - 72 - 72, c.text, 16);
    else {
      ctx.fillStyle = c.placeholder;
      ctx.font = font(400, 16);
      ctx.fillText(placeholderOf('rcs', look.language ?? locale()), 72, cy + 6);
    }
    ctx.strokeStyle = c.plusGlyph;
    ctx.lineWidth = 2;
    ctx.beginPath(); ctx.arc(27, cy, 11, 0, Math.PI * 2); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(21, cy); ctx.lineTo(33, cy); ctx.moveTo(27, cy - 6); ctx.lineTo(27, cy + 6); ctx.stroke();
    if (draft) sendButton(ctx, W - 34, cy, 22, c.outgoing, c.outgoingText);
    else {
      ctx.fillStyle = c.outgoing;
      ctx.beginPath(); ctx.arc(W - 34, cy, 22, 0, Math.PI * 2); ctx.fill();
      mic(ctx, W - 34, cy, c.outgoingText);
    }
  } else {
    ctx.fillStyle = c.plus;
    ctx.beginPath(); ctx.arc(28, cy, 17, 0, Math.PI * 2); ctx.fill();
    ctx.strokeStyle = c.plusGlyph;
    ctx.lineWidth = 2.2;
    ctx.lineCap = 'round';
    ctx.beginPath(); ctx.moveTo(20, cy); ctx.lineTo(36, cy); ctx.moveTo(28, cy - 8); ctx.lineTo(28, cy + 8); ctx.stroke();
    ctx.strokeStyle = c.fieldBorder;
    ctx.lineWidth = 1;
    roundRect(ctx, 54.5, cy - 17.5, W - 54 - 12 - 1, 35, 17.5);
    ctx.stroke();
    if (draft) {
      draftText(ctx, draft, 68, cy, W - 68 - 48, c.text, 17);
      sendButton(ctx, W - 32, cy, 14, c.outgoing, c.outgoingText);
    } else {
      ctx.fillStyle = c.placeholder;
      ctx.font = font(400, 17);
      ctx.fillText(placeholderOf(look.style, look.language ?? locale()), 68, cy + 6);
      mic(ctx, W - 32, cy, c.placeholder);
    }
  }
  if (look.keyboard) keyboard(ctx, c, y + m.inputBar, m.keyboard, rcs);
  // Home indicator.
  ctx.fillStyle = c.homeBar;
  roundRect(ctx, (W - 134) / 2, height - 8 - 5, 134, 5, 2.5);
  ctx.fill();
}

function mic(ctx, cx, cy, color) {
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = 1.6;
  ctx.lineCap = 'round';
  roundRect(ctx, cx - 3.5, cy - 9, 7, 12, 3.5);
  ctx.fill();
  ctx.beginPath();
  ctx.arc(cx, cy - 1, 6.5, 0.1 * Math.PI, 0.9 * Math.PI);
  ctx.moveTo(cx, cy + 5.5); ctx.lineTo(cx, cy + 9);
  ctx.stroke();
}

