import { describe, expect, it } from 'vitest';
import { isTabKey } from './Backdrop';
import { errorText } from './ipc';
import { safeExternalUrl } from './links';
import { readTiming, timingSpecs } from './timing';
import { createStore } from './store';

describe('safeExternalUrl', () => {
  it.each([
    ['http://example.com', null],
    ['https://user@example.com/', null],
    ['https://a:b@example.com/', null],
    ['javascript:alert(1)', null],
    ['mailto:', null],
    ['https://exa mple.com', null],
    ['  ', null],
    [undefined, null],
    ['https://example.com/path?q=1', 'https://example.com/path?q=1'],
    ['mailto:help@example.com', 'mailto:help@example.com'],
    ['file:///etc/passwd', null],
  ])('%s', (url, want) => expect(safeExternalUrl(url)).toBe(want));
});

describe('errorText', () => {
  it.each([
    ['Agent error:   session_busy', 'session_busy'],
    [{ code: 'login_required' }, 'login_required'],
    [new Error('agent ERROR: x'), 'x'],
  ])('%j', (e, want) => expect(errorText(e)).toBe(want));
});

describe('build-time timing settings', () => {
  it('takes defaults, accepts bounded numbers and refuses the rest', () => {
    expect(readTiming(timingSpecs.accountPoll, '')).toBe(15000);
    expect(readTiming(timingSpecs.accountPoll, ' 2.5 ')).toBe(2500);
    expect(() => readTiming(timingSpecs.accountPoll, '0')).toThrow(
      'ZARN_UI_ACCOUNT_POLL_SECONDS must be a number between 1 and 600 (got "0")',
    );
    expect(() => readTiming(timingSpecs.noticeTick, 'soon')).toThrow('(got "soon")');
  });
});

describe('store', () => {
  it('replaces state instead of mutating it and notifies subscribers', () => {
    const store = createStore({ list: [1] });
    const before = store.get();
    let calls = 0;
    store.subscribe(() => calls++);
    store.set((s) => ({ list: [...s.list, 2] }));
    expect(before.list).toEqual([1]);
    expect(store.get().list).toEqual([1, 2]);
    expect(calls).toBe(1);
  });
});

describe('the Tab key', () => {
  it.each([
    [{ key: 'Tab', code: 'Tab' }, true],
    // Shift+Tab as this engine reports it.
    [{ key: 'Unidentified', code: 'Tab' }, true],
    [{ key: 'Unidentified', code: 'KeyA' }, false],
    [{ key: 'Enter', code: 'Enter' }, false],
  ])('%o is Tab: %s', (e, want) => expect(isTabKey(e)).toBe(want));
});
