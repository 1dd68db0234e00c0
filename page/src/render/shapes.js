// Drawing shapes both the transcript and the phone's chrome use: rounded
// rectangles, pictures cropped to fill a box, and the avatar disc.

import { font, graphemes } from './layout.js';

export function roundRect(ctx, x, y, w, h, c) {
  const r = typeof c === 'number' ? { tl: c, tr: c, br: c, bl: c } : c;
  ctx.beginPath();
  ctx.moveTo(x + r.tl, y);
  ctx.lineTo(x + w - r.tr, y);
  ctx.arcTo(x + w, y, x + w, y + r.tr, r.tr);
  ctx.lineTo(x + w, y + h - r.br);
  ctx.arcTo(x + w, y + h, x + w - r.br, y + h, r.br);
  ctx.lineTo(x + r.bl, y + h);
  ctx.arcTo(x, y + h, x, y + h - r.bl, r.bl);
  ctx.lineTo(x, y + r.tl);
  ctx.arcTo(x, y, x + r.tl, y, r.tl);
  ctx.closePath();
}

export function drawCover(ctx, image, x, y, w, h) {
  const s = Math.max(w / image.naturalWidth, h / image.naturalHeight);
  const sw = w / s;
  const sh = h / s;
  ctx.drawImage(image, (image.naturalWidth - sw) / 2, (image.naturalHeight - sh) / 2, sw, sh, x, y, w, h);
}

// Initials from the first letters of the first two words; none for a name
// without letters (a phone number, an address), which gets the silhouette.
function initialsOf(name) {
  const words = (name ?? '').trim().split(/\s+/).filter((w) => /^\p{L}/u.test(w));
  const letters = words.slice(0, 2).map((w) => graphemes(w)[0] ?? '').join('');
  return letters.toUpperCase();
}

export function drawAvatar(ctx, person, x, y, d, pictures) {
  const image = person?.avatar ? pictures.get(person.avatar) : null;
  ctx.save();
  ctx.beginPath();
  ctx.arc(x + d / 2, y + d / 2, d / 2, 0, Math.PI * 2);
  ctx.clip();
  if (image) {
    drawCover(ctx, image, x, y, d, d);
  } else {
    const gradient = ctx.createLinearGradient(0, y, 0, y + d);
    const base = person?.color || '#A5ABB8';
    gradient.addColorStop(0, base);
    gradient.addColorStop(1, base);
    ctx.fillStyle = gradient;
    ctx.fillRect(x, y, d, d);
    // A soft top light as the phone's discs have.
    const shine = ctx.createLinearGradient(0, y, 0, y + d);
    shine.addColorStop(0, 'rgba(255,255,255,0.18)');
    shine.addColorStop(1, 'rgba(0,0,0,0.06)');
    ctx.fillStyle = shine;
    ctx.fillRect(x, y, d, d);
    const initials = initialsOf(person?.name);
    ctx.fillStyle = '#FFFFFF';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    if (initials) {
      ctx.font = font(600, Math.round(d * 0.4));
      ctx.fillText(initials, x + d / 2, y + d / 2 + d * 0.02);
    } else {
      // No name: the silhouette.
      ctx.beginPath();
      ctx.arc(x + d / 2, y + d * 0.4, d * 0.18, 0, Math.PI * 2);
      ctx.fill();
      ctx.beginPath();
      ctx.ellipse(x + d / 2, y + d * 0.95, d * 0.34, d * 0.3, 0, Math.PI, 0);
      ctx.fill();
    }
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
  }
  ctx.restore();
}

