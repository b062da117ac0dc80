// Texts of the session list: date labels and export file names.
import { translate, type Locale } from '../i18n/i18n';

const sidebarLocale = (locale: Locale) => (locale === 'zh' ? 'zh-CN' : locale === 'es' ? 'es' : 'en-US');

function dayNumber(d: Date): number {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
}

export function sessionDateLabel(createdAt: string, locale: Locale, now = new Date()): string {
  const when = new Date(createdAt);
  if (Number.isNaN(when.getTime())) return '';
  const fmt = sidebarLocale(locale);
  const time = new Intl.DateTimeFormat(fmt, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(when);
  const days = dayNumber(now) - dayNumber(when);
  if (days === 0) return translate(locale, 'sidebar.today', { time });
  if (days === 1) return translate(locale, 'sidebar.yesterday', { time });
  if (days > 1 && days < 7) {
    return `${new Intl.DateTimeFormat(fmt, { weekday: 'short' }).format(when)}, ${time}`;
  }
  return new Intl.DateTimeFormat(fmt, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(when);
}

export function exportFileName(title: string | null): string {
  const base = title && title !== '' ? title : 'session';
  return (
    base
      .replace(/[^A-Za-z0-9 ]/g, '')
      .replace(/\s+/g, '-')
      .toLowerCase() + '.md'
  );
}
