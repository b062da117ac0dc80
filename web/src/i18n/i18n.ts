// Every text of the window by dotted key from the English, Spanish or Chinese
// table, English as fallback, with "{name}" parameters and the plural "{s}".
import { useEffect, useReducer } from 'preact/hooks';
import { deviceWord, platform } from '../lib/platform';
import { en } from './en';
import { es } from './es';
import { zh } from './zh';

export type Locale = 'en' | 'es' | 'zh';
export type LocalePreference = 'auto' | Locale;
export type Table = { [key: string]: string | Table };

export const tables: Record<Locale, Table> = { en, es, zh };

export function lookup(table: Table, key: string): string | Table | undefined {
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  const parts = key.split('.');
  for (let t = 1; t < parts.length; t++) {
    const head = parts.slice(0, t).join('.');
    const entry = Object.prototype.hasOwnProperty.call(table, head) ? table[head] : undefined;
    if (entry && typeof entry === 'object') {
      const found = lookup(entry, parts.slice(t).join('.'));
      if (found !== undefined) return found;
    }
  }
  return undefined;
}

export type Params = Record<string, string | number>;

export function format(
  text: string,
  params: Params | undefined,
  words: { device: string; osName: string } = platform,
): string {
  let out = text;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      out = out.split(`{${name}}`).join(String(value));
    }
    if ('count' in params) out = out.split('{s}').join(Number(params.count) === 1 ? '' : 's');
  }
  return out.split('{device}').join(words.device).split('{osName}').join(words.osName);
}

export function translate(locale: Locale, key: string, params?: Params): string {
  let entry = lookup(tables[locale], key);
  if (entry === undefined) entry = lookup(tables.en, key);
  if (typeof entry !== 'string') return key;
  return format(entry, params, { device: deviceWord(platform.device, locale), osName: platform.osName });
}

// The text of `key` in the language (English as fallback), or nothing when
// no table has it.
export function knownText(locale: Locale, key: string): string | undefined {
  const entry = lookup(tables[locale], key) ?? lookup(tables.en, key);
  return typeof entry === 'string' ? entry : undefined;
}

export function readPreference(stored: string | null): LocalePreference {
  return stored === 'en' || stored === 'es' || stored === 'zh' ? stored : 'auto';
}

export function resolveLocale(preference: LocalePreference, browserLanguage: string): Locale {
  if (preference !== 'auto') return preference;
  const lang = browserLanguage.toLowerCase();
  if (lang.startsWith('es')) return 'es';
  if (lang.startsWith('zh')) return 'zh';
  return 'en';
}

// Formatting locales of dates and times.
export function dateLocale(locale: Locale): string {
  return locale === 'es' ? 'es-ES' : locale === 'zh' ? 'zh-CN' : 'en-US';
}

// The clock time of a chat message: hour and minute, two digits each, in the
// language's usual form. A time that does not parse (a damaged stored row)
// reads as nothing rather than breaking the whole transcript.
export function clockTime(ms: number, locale: Locale): string {
  const when = new Date(ms);
  if (Number.isNaN(when.getTime())) return '';
  return new Intl.DateTimeFormat(dateLocale(locale), { hour: '2-digit', minute: '2-digit' }).format(when);
}

const browserLanguage = () => (typeof navigator === 'undefined' ? 'en' : navigator.language || 'en');

function storedPreference(): LocalePreference {
  try {
    return readPreference(localStorage.getItem('zarn-locale'));
  } catch {
    return 'auto';
  }
}

let preference: LocalePreference = storedPreference();
let current: Locale = resolveLocale(preference, browserLanguage());
const listeners = new Set<() => void>();

export function currentLocale(): Locale {
  return current;
}

export function currentPreference(): LocalePreference {
  return preference;
}

export function setLocale(next: LocalePreference) {
  preference = next;
  current = resolveLocale(next, browserLanguage());
  try {
    localStorage.setItem('zarn-locale', next);
  } catch {
    /* storage unavailable: the choice lasts for this page */
  }
  for (const l of [...listeners]) l();
}

export function onLocaleChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function t(key: string, params?: Params): string {
  return translate(current, key, params);
}

export function useTranslation() {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onLocaleChange(() => redraw(0)), []);
  return { locale: current, preference, t, setLocale };
}
