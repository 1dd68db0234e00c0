// Small helpers of the editor's views: times, pictures from files, downloads.

import { known, locale, t } from '../i18n/index.js';

export function clockTime(ms) {
  if (typeof ms !== 'number') return '';
  return new Date(ms).toLocaleTimeString(locale(), { timeStyle: 'short' });
}

// "9:41", "Yesterday", "Mon", or a date, as a list shows when.
export function shortWhen(ms, now = Date.now()) {
  if (typeof ms !== 'number') return '';
  const date = new Date(ms);
  const today = new Date(now);
  if (date.toDateString() === today.toDateString()) return clockTime(ms);
  const yesterday = new Date(now - 86400000);
  if (date.toDateString() === yesterday.toDateString()) return t('Yesterday');
  if (now - ms < 6 * 86400000 && ms < now) return date.toLocaleDateString(locale(), { weekday: 'short' });
  return date.toLocaleDateString(locale(), { day: 'numeric', month: 'short', year: date.getFullYear() === today.getFullYear() ? undefined : 'numeric' });
}

export function longWhen(ms) {
  if (typeof ms !== 'number') return '';
  return new Date(ms).toLocaleString(locale(), { dateStyle: 'medium', timeStyle: 'short' });
}

// The value of an <input type="datetime-local"> for a time, in local time.
export function localInputValue(ms) {
  if (typeof ms !== 'number') return '';
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(value) {
  if (!value) return undefined;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? ms : undefined;
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  const letters = words.length > 1 ? [words[0], words[words.length - 1]] : words;
  return letters.map((w) => [...w][0] ?? '').join('').toLocaleUpperCase() || '?';
}

function readAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error ?? new Error(t('The file couldn’t be read.')));
    reader.readAsDataURL(file);
  });
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(t('That file is not a picture this page can read.')));
    img.src = src;
  });
}

// A picture file as a data: URI at most `largest` pixels on its longer side:
// PNG when it may have transparency and stays small, JPEG otherwise.
export async function pictureFromFile(file, largest = 1600) {
  if (!file.type.startsWith('image/')) throw new Error(t('Choose a picture file.'));
  const original = await readAsDataURL(file);
  const img = await loadImage(original);
  const factor = Math.min(1, largest / Math.max(img.naturalWidth, img.naturalHeight));
  const width = Math.max(1, Math.round(img.naturalWidth * factor));
  const height = Math.max(1, Math.round(img.naturalHeight * factor));
  const keep = factor === 1 && (file.type === 'image/png' || file.type === 'image/jpeg') && file.size < 600000;
  if (keep) return { src: original, width, height, name: file.name };
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').drawImage(img, 0, 0, width, height);
  let src = canvas.toDataURL(file.type === 'image/png' ? 'image/png' : 'image/jpeg', 0.86);
  if (src.length > 900000) src = canvas.toDataURL('image/jpeg', 0.8);
  return { src, width, height, name: file.name };
}

// A plain browser has no save panel of the shell: the file downloads.
export function download(base64, name, type) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return 'downloaded';
}

// The shell answers in English sentences that callers compare; the person
// reads them in their language where the catalog knows them.
export function errorText(error) {
  const text = String(error?.message ?? error ?? t('Something went wrong.'));
  return known(text) ? t(text) : text;
}
