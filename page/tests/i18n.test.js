import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { CATALOGS, catalogFor, isRtl, locale, setLocale, tIn } from '../src/i18n/index.js';
import { errorText } from '../src/app/util.js';
import { graphemes, layoutTranscript, paragraphRtl, separatorLabel, statusLabel } from '../src/render/layout.js';
import { statusClock } from '../src/render/paint.js';
import { newConversation, updateLook } from '../src/model/ops.js';
import { PICTURE_PROBLEMS } from '../src/import/mapping.js';

const SRC = join(import.meta.dirname, '..', 'src');

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(js|jsx)$/.test(name) ? [path] : [];
  });
}

// Every key the code asks for: t('…'), tr('…') and tIn(lang, '…').
function usedKeys() {
  const keys = new Map();
  const call = /\b(?:t|tr)\(\s*'((?:[^'\\]|\\.)*)'|\btIn\(\s*[\w.]+,\s*'((?:[^'\\]|\\.)*)'/g;
  for (const file of sources(SRC)) {
    for (const match of readFileSync(file, 'utf8').matchAll(call)) keys.set(match[1] ?? match[2], file);
  }
  return keys;
}

const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const forms = (entry) => (typeof entry === 'string' ? [entry] : Object.values(entry));

describe('catalogs', () => {
  const en = CATALOGS.en;

  it('has every key the code uses in the English catalog', () => {
    const keys = usedKeys();
    expect(keys.size).toBeGreaterThan(150);
    const missing = [...keys].filter(([key]) => !(key in en)).map(([key, file]) => `${key}  (${file})`);
    expect(missing).toEqual([]);
  });

  it('catches a key that is missing', () => {
    // The scan sees calls in all three shapes.
    const sample = "t('Alpha'); tr('Beta', { n: 1 }); tIn(ctx.lang, 'Gamma')";
    const call = /\b(?:t|tr)\(\s*'((?:[^'\\]|\\.)*)'|\btIn\(\s*[\w.]+,\s*'((?:[^'\\]|\\.)*)'/g;
    expect([...sample.matchAll(call)].map((m) => m[1] ?? m[2])).toEqual(['Alpha', 'Beta', 'Gamma']);
  });

  for (const lang of ['de', 'ar']) {
    it(`translates every English text into ${lang}, keeping the placeholders`, () => {
      const catalog = CATALOGS[lang];
      expect(Object.keys(catalog).sort()).toEqual(Object.keys(en).sort());
      for (const [key, entry] of Object.entries(catalog)) {
        const wanted = placeholders(key).filter((p) => p !== 'count' || typeof en[key] === 'string');
        for (const form of forms(entry)) {
          expect(form.trim(), key).not.toBe('');
          for (const p of wanted) expect(placeholders(form), `${lang}: ${key}`).toContain(p);
        }
      }
    });

    it(`gives ${lang} plural entries every category of the language`, () => {
      const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
      for (const [key, entry] of Object.entries(CATALOGS[lang])) {
        if (typeof en[key] === 'string') continue;
        expect(typeof entry, key).toBe('object');
        for (const c of categories) expect(entry[c], `${lang} ${key} ${c}`).toBeTruthy();
      }
    });
  }
});

describe('t', () => {
  it('picks plural forms and writes numbers as the locale does', () => {
    const cases = [
      ['en-US', 1, '1 message'], ['en-US', 1200, '1,200 messages'],
      ['de-DE', 1, '1 Nachricht'], ['de-DE', 1200, '1.200 Nachrichten'],
      ['ar-EG', 0, 'لا رسائل'], ['ar-EG', 1, 'رسالة واحدة'], ['ar-EG', 2, 'رسالتان'],
      ['ar-EG', 3, '٣ رسائل'], ['ar-EG', 11, '١١ رسالة'], ['ar-EG', 100, '١٠٠ رسالة'],
    ];
    for (const [lang, count, text] of cases) expect(tIn(lang, '{count} messages', { count })).toBe(text);
  });

  it('falls back to the English text, and to the key itself', () => {
    expect(tIn('fr-FR', 'Today')).toBe('Today');
    expect(tIn('de-AT', 'Today')).toBe('Heute');
    expect(tIn('de', 'Not a key {x}', { x: 'y' })).toBe('Not a key y');
    expect(catalogFor('ar-EG')).toBe('ar');
    expect(catalogFor('zz')).toBe('en');
    expect(isRtl('ar-EG')).toBe(true);
    expect(isRtl('he')).toBe(true);
    expect(isRtl('de-DE')).toBe(false);
  });
});

describe('errors the shell answers with', () => {
  it('has every note on an imported picture in the catalog', () => {
    for (const sentence of Object.values(PICTURE_PROBLEMS)) expect(CATALOGS.en[sentence], sentence).toBe(sentence);
  });

  it('are shown in the person’s language and stay as sent otherwise', () => {
    const was = locale();
    try {
      setLocale('de-DE');
      expect(errorText(new Error('The image couldn’t be saved.'))).toBe('Das Bild konnte nicht gespeichert werden.');
      expect(errorText(new Error('No conversation “c_1”.'))).toBe('No conversation “c_1”.');
      expect(errorText(undefined)).toBe('Etwas ist schiefgelaufen.');
      setLocale('ar-EG');
      expect(errorText('No reply model is ready.')).toBe('لا يوجد نموذج ردود جاهز.');
    } finally {
      setLocale(was);
    }
  });
});

describe('the phone in its language', () => {
  const at = Date.UTC(2026, 2, 11, 21, 41);
  const now = at + 3600000;

  it('writes dates, the clock and labels in the phone language', () => {
    const text = (runs) => runs.map((r) => r.text).join('');
    expect(text(separatorLabel(at, now, 'UTC', 'en-US'))).toBe('Today 9:41 PM');
    expect(text(separatorLabel(at, now, 'UTC', 'de-DE'))).toBe('Heute 21:41');
    const read = { status: 'read', readAt: at };
    expect(text(statusLabel(read, 'imessage', now, 'UTC', 'de-DE'))).toBe('Gelesen 21:41');
    expect(text(statusLabel({ status: 'delivered' }, 'imessage', now, 'UTC', 'ar-EG'))).toBe('تم التسليم');
    // Older dates: German day-month order and a 24-hour clock.
    const older = text(separatorLabel(at - 30 * 86400000, now, 'UTC', 'de-DE'));
    expect(older).toMatch(/^[A-Za-zä]+\.?, 9\. Feb\.? um 21:41$/);
  });

  it('follows the Look setting, and the app’s language without one', () => {
    const measure = (text) => text.length * 8;
    const c = newConversation({ title: 'x', now: at });
    c.messages = [{ id: 'm_1', from: c.participants[1].id, text: 'Hallo', at }];
    const separator = (conversation) => layoutTranscript(conversation, measure, { now, timeZone: 'UTC' })
      .blocks[0].parts.find((p) => p.type === 'label').runs.map((r) => r.text).join('');
    const german = updateLook(c, { language: 'de-DE' });
    expect(german.look.language).toBe('de-DE');
    expect(separator(german)).toBe('Heute 21:41');
    const arabic = updateLook(c, { language: 'ar-EG' });
    expect(separator(arabic)).toBe('اليوم ٩:٤١ م');
    // Back to the default: the key goes, and the app's language (here English) speaks.
    const plain = updateLook(german, { language: '' });
    expect('language' in plain.look).toBe(false);
    expect(separator(plain)).toBe('Today 9:41 PM');
  });

  it('marks a failed message’s label as failed in every phone language', () => {
    const measure = (text) => text.length * 8;
    const c = newConversation({ title: 'x', now: at });
    c.messages = [{ id: 'm_1', from: c.participants.find((p) => p.me).id, text: 'Hi', at, status: 'failed' }];
    for (const language of ['en-US', 'de-DE', 'ar-EG']) {
      const labels = layoutTranscript(updateLook(c, { language }), measure, { now, timeZone: 'UTC' })
        .blocks.flatMap((b) => b.parts).filter((p) => p.type === 'label');
      const failed = labels.find((p) => p.runs.map((r) => r.text).join('') === tIn(language, 'Not Delivered'));
      expect(failed?.color, language).toBe('failed');
    }
  });

  it('draws the status-bar time in the phone language', () => {
    const cases = [
      ['9:41', 'en-US', '9:41'], ['9:41 PM', 'en-US', '9:41'], ['9:41', 'de-DE', '09:41'],
      ['9:41 PM', 'de-DE', '21:41'], ['21:41', 'en-US', '9:41'], ['Sunday', 'de-DE', 'Sunday'], ['25:00', 'de-DE', '25:00'],
    ];
    for (const [typed, lang, drawn] of cases) expect(statusClock(typed, lang), `${typed} ${lang}`).toBe(drawn);
  });
});

describe('paragraph direction', () => {
  const measure = (text, font) => graphemes(text).length * Number(/(\d+(?:\.\d+)?)px/.exec(font)[1]) * 0.5;

  it('follows the first strong character', () => {
    const cases = [
      ['مرحبا بالعالم', true], ['שלום עולם', true], ['Hello مرحبا', false], ['123 مرحبا', true],
      ['«שלום» hello', true], ['你好', false], ['  ', false], ['!?', false],
    ];
    for (const [text, rtl] of cases) expect(paragraphRtl(text), text).toBe(rtl);
  });

  it('ends right-to-left lines at the bubble’s right padding, per paragraph', () => {
    const conversation = {
      id: 'c_rtl', title: 't', look: { style: 'imessage', theme: 'light' },
      participants: [{ id: 'p_me', name: 'Me', color: '#000', me: true }, { id: 'p_o', name: 'O', color: '#111', me: false }],
      messages: [{ id: 'm_1', from: 'p_o', text: 'مرحبا يا صديقي\nhello there' }],
    };
    const layout = layoutTranscript(conversation, measure, { now: 0, timeZone: 'UTC' });
    const bubble = layout.blocks.flatMap((b) => b.parts).find((p) => p.type === 'bubble');
    const [rtl, ltr] = bubble.lines;
    expect(rtl.rtl).toBe(true);
    expect(rtl.x).toBe(bubble.x + bubble.w - metrics().padX);
    expect(ltr.rtl).toBe(false);
    expect(ltr.x).toBe(bubble.x + metrics().padX);
  });
});

function metrics() {
  return { padX: 12 };
}
