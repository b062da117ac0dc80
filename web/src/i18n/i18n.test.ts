import { describe, expect, it } from 'vitest';
import { clockTime, format, lookup, readPreference, resolveLocale, tables, translate, type Table } from './i18n';

function keys(table: Table, prefix = ''): string[] {
  return Object.entries(table).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)));
}

describe('message tables', () => {
  it('hold the same keys in the three languages, every one a non-empty text', () => {
    const en = keys(tables.en).sort();
    expect(keys(tables.es).sort()).toEqual(en);
    expect(keys(tables.zh).sort()).toEqual(en);
    for (const lang of ['en', 'es', 'zh'] as const) {
      for (const k of en) expect(translate(lang, k), `${lang} ${k}`).not.toBe('');
    }
    // The families' keys plus subscription.topbar.product, which the header
    // uses, the names of the session list and the knowledge search, the
    // composer's held-back note, the QR code's name, the knowledge pills and
    // the shipped playbooks' titles and descriptions, and their steps.
    expect(en.length).toBe(661);
  });

  it('keep every placeholder of the English text in the translations', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).filter((n) => n !== 's').sort();
    for (const k of keys(tables.en)) {
      const want = names(translate('en', k));
      for (const lang of ['es', 'zh'] as const) expect(names(translate(lang, k)), `${lang} ${k}`).toEqual(want);
    }
  });
});

describe('lookup', () => {
  const table: Table = { 'a.b': 'flat', a: { b: 'nested', c: 'deep' }, x: { 'y.z': 'mixed' } };
  it.each([
    ['a.b', 'flat'],
    ['a.c', 'deep'],
    ['x.y.z', 'mixed'],
    ['a.d', undefined],
    ['nothing', undefined],
  ])('%s', (key, want) => expect(lookup(table, key)).toBe(want));
});

describe('translate', () => {
  it('falls back to English, then to the key itself', () => {
    const saved = tables.es.onlyEnglish;
    (tables.en as Record<string, unknown>).onlyEnglish = 'English only';
    expect(translate('es', 'onlyEnglish')).toBe('English only');
    delete (tables.en as Record<string, unknown>).onlyEnglish;
    expect(saved).toBeUndefined();
    expect(translate('es', 'no.such.key')).toBe('no.such.key');
  });

  it('fills parameters, the plural marker and the platform words', () => {
    expect(translate('en', 'chat.actionsTaken', { count: 1 })).toBe('1 action taken');
    expect(translate('en', 'chat.actionsTaken', { count: 3 })).toBe('3 actions taken');
    const words = { device: 'Mac', osName: 'macOS' };
    // The general device word follows the page's language.
    expect(translate('en', 'welcome.directive.line1')).toBe('What is going on with your computer?');
    expect(translate('es', 'welcome.directive.line1')).toBe('¿Qué le pasa a tu ordenador?');
    expect(translate('zh', 'welcome.directive.line1')).toBe('你的电脑怎么了？');
    expect(format('{device} {osName} {x} {y}', { x: '$1 {y}' }, words)).toBe('Mac macOS $1 {y} {y}');
  });
});

describe('language preference', () => {
  it.each([
    ['auto', 'es-MX', 'es'],
    ['auto', 'zh-TW', 'zh'],
    ['auto', 'pt-BR', 'en'],
    ['en', 'es-ES', 'en'],
  ] as const)('%s with %s is %s', (pref, browser, want) => expect(resolveLocale(pref, browser)).toBe(want));
  it('reads unknown stored values as auto', () => {
    expect(readPreference('fr')).toBe('auto');
    expect(readPreference(null)).toBe('auto');
    expect(readPreference('zh')).toBe('zh');
  });
});

describe('clock times', () => {
  it('show hour and minute, and nothing for a time that does not parse', () => {
    const nine = new Date(2026, 0, 2, 9, 5).getTime();
    expect(clockTime(nine, 'en')).toMatch(/^09:05\s?AM$/);
    expect(clockTime(nine, 'es')).toBe('09:05');
    expect(clockTime(Date.parse('yesterday-ish'), 'en')).toBe('');
    expect(clockTime(9e15, 'zh')).toBe('');
  });
});
