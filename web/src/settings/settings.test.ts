import { describe, expect, it } from 'vitest';
import { exportFileName, sessionDateLabel } from '../sidebar/sidebar';
import { acceptContextWindow, parseContextInput } from './contextWindow';
import { deleteFailure } from './DeleteAccountDialog';
import { licenceText } from './LicencesDialog';
import { readTheme } from './theme';

describe('context window', () => {
  const answer = { totalLimitTokens: 131072, minTokens: 65536, maxTokens: 1000000, outputReserveTokens: 4096 };
  it('accepts only the known bounds', () => {
    expect(acceptContextWindow(answer)).toEqual(answer);
    expect(acceptContextWindow({ ...answer, maxTokens: 1048576 })).toBeNull();
    expect(acceptContextWindow({ ...answer, totalLimitTokens: 1.5 })).toBeNull();
  });
  it.each([
    ['65536', 65536],
    ['65535', null],
    ['1000001', null],
    ['1e6', null],
    ['100000.5', null],
  ])('input %s', (text, want) => expect(parseContextInput(text)).toBe(want));
});

describe('sidebar texts', () => {
  it.each([
    ['Wi-Fi drops (fixed)', 'wifi-drops-fixed.md'],
    [null, 'session.md'],
    ['日本', '.md'],
  ])('export name of %s', (title, want) => expect(exportFileName(title)).toBe(want));

  it('labels today, yesterday and older dates', () => {
    const now = new Date(2026, 5, 10, 12, 0);
    expect(sessionDateLabel(new Date(2026, 5, 9, 9, 5).toISOString(), 'en', now)).toBe('Yesterday, 09:05');
    expect(sessionDateLabel(new Date(2026, 5, 10, 8, 0).toISOString(), 'en', now)).toBe('Today, 08:00');
    expect(sessionDateLabel(new Date(2026, 5, 2, 9, 5).toISOString(), 'en', now)).toMatch(/^Jun 2/);
  });
});

describe('settings', () => {
  it('reads unknown themes as system', () => {
    expect(readTheme('blue')).toBe('system');
    expect(readTheme('dark')).toBe('dark');
  });
  it('tells the ends of a failed deletion apart', () => {
    expect(deleteFailure('account_deleted')).toBe('alreadyDeleted');
    expect(deleteFailure('Agent error: login_required')).toBe('signInRequired');
    expect(deleteFailure('deletion_unavailable')).toBe('deleteAccount.error.deletion_unavailable');
    expect(deleteFailure('boom')).toBe('deleteAccount.error.generic');
  });
  it('joins the licence texts that exist', () => {
    expect(licenceText({ notice: null, thirdParty: 'T' })).toBe('T');
    expect(licenceText({ notice: 'N', thirdParty: 'T' })).toBe('N\n\nT');
    expect(licenceText({ notice: null, thirdParty: null })).toBeNull();
  });
});
