import { describe, expect, it } from 'vitest';
import { errorWaitText, findLoginCode, mentionsSessionReplaced, rateLimitWait, signInErrorText, validityWaitText } from '../stores/signin';
import { applyZoom, readZoom, zoomActionForKey, zoomForKey, zoomStore } from './zoom';

describe('signInErrorText', () => {
  it.each([
    ['code_incorrect:0', 'That code is not right. No attempts are left; ask for a new code.'],
    ['code_incorrect', 'That code is not right.'],
    ['code_incorrect:2', 'That code is not right. 2 attempts left.'],
    ['code_incorrect:1', 'That code is not right. 1 attempt left.'],
    ['resend_cooldown:42', 'Please wait 42 seconds before asking for another code.'],
    ['rate_limited:90', 'Too many attempts. Try again in 2 minutes.'],
    ['too_many_codes', 'Too many codes were requested. Try again in a moment.'],
    ['Agent error: origin_not_allowed', 'The sign-in request was refused. Update Zarn or try again later.'],
    ['refresh_token_reused', 'Your sign-in ended. Sign in again to continue.'],
    ['Command subscription_login_start not found', 'Sign-in did not complete. Please retry.'],
    ['xnetwork', 'Sign-in did not complete. Please retry.'],
  ])('%s', (error, want) => expect(signInErrorText(error, null).text).toBe(want));

  it('shows the maintenance text for network and service failures only', () => {
    expect(signInErrorText('network', 'serviced')).toEqual({ text: 'serviced', maintenance: true });
    expect(signInErrorText('code_expired', 'serviced').maintenance).toBe(false);
  });

  it('takes the detail of the first code found', () => {
    expect(findLoginCode('resend_cooldown:42')).toEqual({ code: 'resend_cooldown', key: 'resend_cooldown', detail: 42 });
  });
});

describe('wait texts', () => {
  it.each([
    [undefined, 'a moment'],
    [0, 'a moment'],
    [59, '59 seconds'],
    [61, '2 minutes'],
    [3601, '2 hours'],
  ])('error wait %s', (s, want) => expect(errorWaitText(s)).toBe(want));
  it.each([
    [0, '1 second'],
    [600, '10 minutes'],
    [7199, '1 hour'],
  ])('validity %s', (s, want) => expect(validityWaitText(s)).toBe(want));
});

describe('account read failures', () => {
  it.each([
    ['rate_limited:900', 600],
    ['rate_limited', 30],
    ['rate_limited:0', 30],
    ['rate_limited:12', 12],
  ])('%s pauses polling for %s s', (text, want) => expect(rateLimitWait(text)).toBe(want));
  it.each([
    ['Agent error: session_replaced', true],
    ['code: session_replaced', true],
    ['session_replacedx', false],
    ['x_session_replaced', false],
    ['SESSION_REPLACED', false],
  ])('%s replaced: %s', (text, want) => expect(mentionsSessionReplaced(text)).toBe(want));
});

describe('content zoom', () => {
  it.each([
    [null, 1],
    ['abc', 1],
    ['3', 2],
    ['0.2', 0.5],
    ['1.3', 1.3],
  ])('stored %s starts at %s', (stored, want) => expect(readZoom(stored)).toBe(want));
  it('stops at the bounds and resets', () => {
    let z = 1;
    for (let i = 0; i < 11; i++) z = zoomForKey(z, '=')!;
    expect(z).toBe(2);
    expect(zoomForKey(z, '0')).toBe(1);
    expect(zoomForKey(0.55, '-')).toBe(0.5);
    expect(zoomForKey(1, 'a')).toBeNull();
  });
  it('steps alike from the keys and from the View menu, each step from the last one', () => {
    expect(['=', '+', '-', '0', 'a'].map(zoomActionForKey)).toEqual(['in', 'in', 'out', 'reset', null]);
    zoomStore.set({ zoom: 1 });
    for (let i = 0; i < 10; i++) applyZoom('in');
    expect(zoomStore.get().zoom).toBe(2);
    applyZoom('out');
    expect(zoomStore.get().zoom).toBeCloseTo(1.9);
    applyZoom('reset');
    expect(zoomStore.get().zoom).toBe(1);
  });
});
