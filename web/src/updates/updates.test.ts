import { describe, expect, it } from 'vitest';
import { createStore } from '../lib/store';
import { compareVersions, maintenanceEnd, noticeText, pickNotice, readDismissed, type Notice, type NoticeFeed } from './notices';
import { createUpdater, initialUpdaterState, updateErrorCode } from './updater';

const base: Notice = {
  id: 'n', severity: 'info', showFrom: '2026-01-01T00:00:00Z', showUntil: '2027-01-01T00:00:00Z',
  maintenance: null, dismissible: true, channels: ['stable'], platforms: ['macos'],
  minVersion: null, maxVersion: null, audience: 'all', text: { en: 'Hello' }, link: null,
};
const feed = (notices: Notice[]): NoticeFeed => ({ channel: 'stable', platform: 'macos', appVersion: '2.5.42', notices });
const now = Date.parse('2026-06-01T10:30:00Z');

describe('notices', () => {
  it('compares versions as numbers', () => {
    expect(compareVersions('2.5.42', '2.5.9')).toBe(1);
    expect(compareVersions('2.5', '2.5.0')).toBe(0);
    expect(compareVersions('2.5.41', '2.5.42')).toBe(-1);
  });

  it('picks the most severe notice, earliest first, and hides dismissed ones', () => {
    const warning = { ...base, id: 'w', severity: 'warning' };
    const critical = { ...base, id: 'c', severity: 'critical' };
    expect(pickNotice(feed([base, warning, critical]), now, true, new Set(['c']))?.id).toBe('c');
    const early = { ...base, id: 'early', showFrom: '2025-01-01T00:00:00Z' };
    expect(pickNotice(feed([base, early]), now, true, new Set())?.id).toBe('early');
    expect(pickNotice(feed([base]), now, true, new Set(['n']))).toBeNull();
  });

  it('matches audience, version range and show window', () => {
    const signedIn = { ...base, audience: 'signedIn' };
    const signedOut = { ...base, audience: 'signedOut' };
    expect(pickNotice(feed([signedIn]), now, false, new Set())).toBeNull();
    expect(pickNotice(feed([signedOut]), now, true, new Set())).toBeNull();
    expect(pickNotice(feed([signedOut]), now, false, new Set())?.id).toBe('n');
    expect(pickNotice(feed([{ ...base, minVersion: '2.5.9' }]), now, true, new Set())?.id).toBe('n');
    expect(pickNotice(feed([{ ...base, maxVersion: '2.5.41' }]), now, true, new Set())).toBeNull();
    expect(pickNotice(feed([{ ...base, showUntil: '2026-01-02T00:00:00Z' }]), now, true, new Set())).toBeNull();
  });

  it('finds a running maintenance window whatever its show window', () => {
    const m = { ...base, showUntil: '2026-01-02T00:00:00Z', maintenance: { startsAt: '2026-06-01T10:00:00Z', endsAt: '2026-06-01T12:00:00Z' } };
    expect(maintenanceEnd(feed([m]), now)).toBe(Date.parse('2026-06-01T12:00:00Z'));
    expect(maintenanceEnd(feed([m]), Date.parse('2026-06-01T12:00:00Z'))).toBeNull();
  });

  it('writes a same-day end as a time only', () => {
    const m = { ...base, text: { en: 'Down {start} until {end}' }, maintenance: { startsAt: '2026-06-01T10:00:00Z', endsAt: '2026-06-01T12:00:00Z' } };
    const text = noticeText(m, 'es');
    expect(text).toMatch(/^Down .*2026.* until \d{1,2}:00\s?(AM|PM)$/);
  });

  it('reads a stored dismissed set that is not an array as empty', () => {
    expect([...readDismissed('{"a":1}')]).toEqual([]);
    expect([...readDismissed('["a", 2]')]).toEqual(['a']);
    expect([...readDismissed(null)]).toEqual([]);
  });
});

describe('updater', () => {
  function fake(answers: Record<string, () => Promise<unknown>>) {
    const calls: string[] = [];
    const call = ((cmd: string) => {
      calls.push(cmd);
      return answers[cmd]();
    }) as never;
    const store = createStore(initialUpdaterState());
    return { store, calls, updater: createUpdater(store, call) };
  }

  it('joins concurrent checks and treats an answer without checkId as up to date', async () => {
    const { store, calls, updater } = fake({
      get_update_settings: async () => ({ revision: 3 }),
      check_app_update: async () => ({ status: 'available', sourceRevision: 3, version: '9.0.0' }),
    });
    await Promise.all([updater.checkForUpdate(), updater.checkForUpdate()]);
    expect(calls.filter((c) => c === 'check_app_update')).toHaveLength(1);
    expect(store.get().checkStatus).toBe('upToDate');
  });

  it('drops an answer for another source revision', async () => {
    const { store, updater } = fake({
      get_update_settings: async () => ({ revision: 3 }),
      check_app_update: async () => ({ status: 'available', sourceRevision: 2, checkId: 'c', version: '9.0.0' }),
    });
    expect(await updater.checkForUpdate()).toBeUndefined();
    expect(store.get().checkStatus).toBe('checking');
  });

  it('records a failed check with its code', async () => {
    const { store, updater } = fake({
      get_update_settings: async () => ({ revision: 0 }),
      check_app_update: async () => Promise.reject('Command check_app_update not found'),
    });
    await expect(updater.checkForUpdate()).rejects.toBeDefined();
    expect(store.get()).toMatchObject({ checkStatus: 'error', checkError: 'unknown' });
    expect(updateErrorCode('stale_check')).toBe('stale_check');
  });
});
