// The notice store: the service's notice feed, the notice to show now, the
// dismissed ids, and the maintenance window that other views mention.
import { currentLocale, dateLocale, t, type Locale } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { createStore } from '../lib/store';
import { timing } from '../lib/timing';

export interface Notice {
  id: string;
  severity: 'info' | 'warning' | 'critical' | string;
  showFrom: string;
  showUntil: string;
  maintenance?: { startsAt: string; endsAt: string } | null;
  dismissible: boolean;
  channels: string[];
  platforms: string[];
  minVersion?: string | null;
  maxVersion?: string | null;
  audience: string;
  text: Record<string, string>;
  link?: string | null;
}

export interface NoticeFeed {
  channel: string;
  platform: string;
  appVersion: string;
  notices: Notice[];
}

const DISMISSED_KEY = 'zarn-dismissed-notices';

export function readDismissed(raw: string | null): Set<string> {
  try {
    const value = JSON.parse(raw ?? '');
    if (Array.isArray(value)) return new Set(value.filter((v): v is string => typeof v === 'string'));
  } catch {
    /* unreadable: nothing dismissed */
  }
  return new Set();
}

function storedDismissed(): Set<string> {
  try {
    return readDismissed(localStorage.getItem(DISMISSED_KEY));
  } catch {
    return new Set();
  }
}

export const noticeStore = createStore<{ feed: NoticeFeed | null; dismissed: Set<string> }>({
  feed: null,
  dismissed: storedDismissed(),
});

export async function refreshNotices() {
  try {
    const feed = await invoke<NoticeFeed>('fetch_notices');
    noticeStore.set({ feed });
  } catch {
    /* keep the last feed */
  }
}

export function dismissNotice(id: string) {
  const dismissed = new Set(noticeStore.get().dismissed);
  dismissed.add(id);
  noticeStore.set({ dismissed });
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify([...dismissed]));
  } catch {
    /* storage unavailable */
  }
}

let noticeChecksStarted = false;

export function startNoticeChecks(interval = timing.noticeFetch) {
  if (noticeChecksStarted) return;
  noticeChecksStarted = true;
  let last = Date.now();
  const refresh = () => {
    last = Date.now();
    void refreshNotices();
  };
  refresh();
  setInterval(refresh, interval);
  const onBack = () => {
    if (!document.hidden && Date.now() - last >= interval) refresh();
  };
  window.addEventListener('focus', onBack);
  document.addEventListener('visibilitychange', onBack);
}

export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map((p) => Number(p) || 0);
  const pb = b.split('.').map((p) => Number(p) || 0);
  for (let i = 0; i < 3; i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export function noticeAppliesHere(notice: Notice, feed: NoticeFeed): boolean {
  if (!Array.isArray(notice.channels) || !notice.channels.includes(feed.channel)) return false;
  if (!Array.isArray(notice.platforms) || !notice.platforms.includes(feed.platform)) return false;
  if (notice.minVersion && compareVersions(feed.appVersion, notice.minVersion) < 0) return false;
  if (notice.maxVersion && compareVersions(feed.appVersion, notice.maxVersion) > 0) return false;
  return true;
}

const severityRank: Record<string, number> = { info: 0, warning: 1, critical: 2 };

export function noticeClosable(notice: Notice): boolean {
  return notice.dismissible === true && notice.severity !== 'critical';
}

export function pickNotice(
  feed: NoticeFeed | null,
  now: number,
  signedIn: boolean,
  dismissed: Set<string>,
): Notice | null {
  if (!feed || !Array.isArray(feed.notices)) return null;
  const candidates = feed.notices.filter((n) => {
    if (!noticeAppliesHere(n, feed)) return false;
    if (!(Date.parse(n.showFrom) <= now && now < Date.parse(n.showUntil))) return false;
    const audienceFits = n.audience === 'all' || (n.audience === 'signedIn' ? signedIn : !signedIn);
    if (!audienceFits) return false;
    return !(noticeClosable(n) && dismissed.has(n.id));
  });
  candidates.sort(
    (a, b) =>
      (severityRank[b.severity] ?? 0) - (severityRank[a.severity] ?? 0) ||
      Date.parse(a.showFrom) - Date.parse(b.showFrom),
  );
  return candidates[0] ?? null;
}

export function maintenanceEnd(feed: NoticeFeed | null, now: number): number | null {
  if (!feed || !Array.isArray(feed.notices)) return null;
  let end: number | null = null;
  for (const n of feed.notices) {
    if (!n.maintenance || !noticeAppliesHere(n, feed)) continue;
    const start = Date.parse(n.maintenance.startsAt);
    const stop = Date.parse(n.maintenance.endsAt);
    if (start <= now && now < stop && (end === null || stop > end)) end = stop;
  }
  return end;
}

const mediumDateShortTime = (locale: string, when: number) =>
  new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(when);

export function maintenanceText(now = Date.now(), feed = noticeStore.get().feed): string | null {
  const end = maintenanceEnd(feed, now);
  if (end === null) return null;
  return t('maintenance.now', { end: mediumDateShortTime(dateLocale(currentLocale()), end) });
}

const noticeDateLocale = (locale: Locale) => (locale === 'zh' ? 'zh-CN' : locale === 'es' ? 'es' : 'en');

export function noticeText(notice: Notice, locale: Locale): string {
  const own = notice.text?.[locale];
  const useOwn = typeof own === 'string' && own !== '';
  let text = useOwn ? own : (notice.text?.en ?? '');
  const fmtLocale = noticeDateLocale(useOwn ? locale : 'en');
  if (notice.maintenance) {
    const start = Date.parse(notice.maintenance.startsAt);
    const end = Date.parse(notice.maintenance.endsAt);
    const sameDay = new Date(start).toDateString() === new Date(end).toDateString();
    const endText = sameDay
      ? new Intl.DateTimeFormat(fmtLocale, { timeStyle: 'short' }).format(end)
      : mediumDateShortTime(fmtLocale, end);
    text = text.split('{start}').join(mediumDateShortTime(fmtLocale, start)).split('{end}').join(endText);
  }
  return text;
}
