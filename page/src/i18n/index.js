// The page's words in the person's language. Every text the page shows goes
// through t(key, params): the key is the English text, the catalogs map it to
// other languages. An entry with plural forms is an object keyed by
// Intl.PluralRules categories ("one", "other", and for Arabic "zero", "two",
// "few", "many"), chosen by params.count. {name} in a text is replaced by
// params.name; numbers are written in the locale's digits and separators.
//
// The catalogs are plain JSON: en.json is the source of every other one (its
// keys and texts are the same), de.json is German, and ar.json Arabic with
// its six plural categories (zero, one, two, few, many, other).

import en from './en.json';
import de from './de.json';
import ar from './ar.json';

export const CATALOGS = { en, de, ar };
const RTL = new Set(['ar', 'he', 'fa', 'ur', 'ps', 'yi', 'dv', 'ckb', 'sd', 'ug']);

// The closest catalog for a BCP 47 tag: "de-AT" -> "de", unknown -> "en".
export function catalogFor(tag) {
  const base = String(tag ?? '').toLowerCase().split(/[-_]/)[0];
  return CATALOGS[base] ? base : 'en';
}

export function isRtl(tag) {
  return RTL.has(String(tag ?? '').toLowerCase().split(/[-_]/)[0]);
}

// The shell passes the process's locale as the web view's preferred language;
// ?lang= overrides it (for a plain browser and for tests).
function initialLocale() {
  try {
    const asked = new URLSearchParams(globalThis.location?.search ?? '').get('lang');
    if (asked) return Intl.getCanonicalLocales(asked)[0];
  } catch { /* a malformed tag: fall through */ }
  return globalThis.navigator?.language || 'en-US';
}

let current = initialLocale();

export function locale() { return current; }

export function setLocale(tag) {
  current = tag;
  applyToDocument();
}

// <html lang dir>: the editor mirrors for right-to-left languages.
export function applyToDocument() {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  root.lang = current;
  root.dir = isRtl(catalogFor(current)) ? 'rtl' : 'ltr';
}

const pluralRules = new Map();
function pluralRule(tag) {
  let rule = pluralRules.get(tag);
  if (!rule) pluralRules.set(tag, (rule = new Intl.PluralRules(tag)));
  return rule;
}
const numberFormats = new Map();
export function formatNumber(n, tag = current, options) {
  const key = `${tag}|${JSON.stringify(options ?? {})}`;
  let f = numberFormats.get(key);
  if (!f) numberFormats.set(key, (f = new Intl.NumberFormat(tag, options)));
  return f.format(n);
}

function fill(text, params, tag) {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    if (!(name in params)) return whole;
    const value = params[name];
    return typeof value === 'number' ? formatNumber(value, tag) : String(value);
  });
}

function pick(entry, params, tag) {
  if (typeof entry === 'string') return entry;
  const count = typeof params?.count === 'number' ? params.count : 0;
  // An explicit 0 form where the language has none as a category ("No messages").
  if (count === 0 && entry['=0']) return entry['=0'];
  return entry[pluralRule(tag).select(count)] ?? entry.other;
}

// The text of `key` in the language `tag`.
export function tIn(tag, key, params) {
  const lang = catalogFor(tag);
  const entry = CATALOGS[lang][key] ?? en[key] ?? key;
  const used = CATALOGS[lang][key] !== undefined ? tag : 'en';
  return fill(pick(entry, params, used), params, tag);
}

export function t(key, params) {
  return tIn(current, key, params);
}

// Whether a text (a shell's error sentence, say) has a translation.
export function known(key) {
  return Object.prototype.hasOwnProperty.call(en, key);
}
