import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { composerOf, invalidateAllDrafts, updateComposer } from './drafts';
import { messageStore } from './messages';
import { sessionStore } from './session';
import { createGate } from './gate';

type Answer = () => Promise<unknown>;

function fakeGate(answers: Record<string, Answer>) {
  let clock = 1_000_000;
  const calls: string[] = [];
  const call = ((cmd: string) => {
    calls.push(cmd);
    return (answers[cmd] ?? (() => Promise.reject(`Command ${cmd} not found`)))();
  }) as never;
  const gate = createGate(call, () => clock);
  return { gate, calls, advance: (ms: number) => (clock += ms), answers };
}

const account = { email: 'ada@example.com', userId: 'u1' };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('sign-in gate', () => {
  it('shows the service as unavailable when the account cannot be read', async () => {
    const { gate } = fakeGate({});
    await gate.readAccount();
    expect(gate.store.get()).toMatchObject({ account: null, error: 'service_unavailable', loading: false });
  });

  it('keeps a known account through a rate-limited read and pauses polling', async () => {
    const f = fakeGate({ subscription_account: async () => account });
    const stop = f.gate.startPolling(1000);
    await vi.advanceTimersByTimeAsync(0);
    f.answers.subscription_account = () => Promise.reject('Agent error: rate_limited:900');
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.gate.store.get().account).toEqual(account);
    const before = f.calls.length;
    f.advance(599_000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.calls.length).toBe(before);
    f.advance(2000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.calls.length).toBe(before + 1);
    stop();
  });

  it('signs the window out with the replaced-session text and resets the stores', async () => {
    const f = fakeGate({ subscription_account: async () => account });
    await f.gate.readAccount();
    sessionStore.set({ sessionId: 's' });
    messageStore.set({ messages: [{ id: 'm', role: 'user', content: 'x', timestamp: 0 }] });
    f.answers.subscription_account = () => Promise.reject({ code: 'session_replaced' });
    await f.gate.readAccount();
    expect(f.gate.store.get().account).toBeNull();
    expect(f.gate.store.get().error).toBe('');
    expect(f.gate.store.get().notice.text).toMatch(/signed in on another computer/);
    expect(sessionStore.get().sessionId).toBeNull();
    expect(messageStore.get().messages).toEqual([]);
  });

  it('reads a session_replaced glued to other letters as a service failure', async () => {
    const f = fakeGate({ subscription_account: () => Promise.reject('session_replacedx') });
    await f.gate.readAccount();
    expect(f.gate.store.get().error).toBe('service_unavailable');
  });

  it('ignores an answer that arrives after a sign-out', async () => {
    let release: (v: unknown) => void = () => {};
    const f = fakeGate({
      subscription_account: () => new Promise((r) => (release = r)),
      subscription_logout: () => Promise.reject('network'),
    });
    const read = f.gate.readAccount();
    await f.gate.signOut();
    release(account);
    await read;
    expect(f.gate.store.get().account).toBeNull();
    expect(f.gate.store.get().notice.text).toBe('Local session closed');
  });

  it('clears a transient notice after the short-notice time', async () => {
    const f = fakeGate({ subscription_refresh_login: async () => account, subscription_account: async () => account });
    await f.gate.refreshSignIn();
    expect(f.gate.store.get().notice).toEqual({ text: 'Sign-in session refreshed', kind: 'transient' });
    await vi.advanceTimersByTimeAsync(4000);
    expect(f.gate.store.get().notice.text).toBe('');
  });

  // The composers wait through a spell without an account (the service
  // unreachable, a sign-in asked for again) and go when someone else signs in.
  it('keeps the composers while the same account comes back, and drops them for another account', async () => {
    invalidateAllDrafts();
    const f = fakeGate({ subscription_account: async () => account });
    await f.gate.readAccount();
    updateComposer('u1', 's', { text: 'half a sentence' });
    for (const away of ['network_offline', 'login_required']) {
      f.answers.subscription_account = () => Promise.reject(`Agent error: ${away}`);
      await f.gate.readAccount();
      expect(f.gate.store.get().account).toBeNull();
      f.answers.subscription_account = async () => account;
      await f.gate.readAccount();
      expect(composerOf('u1', 's').text, away).toBe('half a sentence');
    }
    f.answers.subscription_account = () => Promise.reject('Agent error: login_required');
    await f.gate.readAccount();
    f.answers.subscription_account = async () => ({ email: 'bo@example.com', userId: 'u2' });
    await f.gate.readAccount();
    expect(composerOf('u1', 's').text).toBe('');
  });
});
