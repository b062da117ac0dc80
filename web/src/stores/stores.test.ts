import { beforeEach, describe, expect, it, vi } from 'vitest';
import { composerOf, composerStore, dropComposer, endSending, epochToken, invalidateAllDrafts, markSending, moveComposer, putDraft, restoreShelved, updateComposer } from './drafts';
import { chatDebug, messageActions, messageStore, newMessageId } from './messages';
import { initialSessionState, sessionActions, sessionStore } from './session';
import { transcriptOf } from '../sessions/sessions';
import { isValidSnapshot, statusOf } from '../sessions/context';

beforeEach(() => {
  sessionStore.replace(initialSessionState());
  messageStore.replace({ messages: [] });
});

const record = (id: string, title: string | null = null) => ({
  id, created_at: '2026-01-01T00:00:00Z', ended_at: null, title, message_count: 0, change_count: 0, resolved: null,
});

describe('session store', () => {
  it('setSession for the open id still resets its state and unread mark', () => {
    sessionActions.setSession('a');
    sessionActions.setSessionMode('learn');
    sessionActions.setChanges([{ id: 'c' } as never]);
    sessionStore.set({ unreadSessionIds: ['a', 'b'] });
    sessionActions.setSession('a');
    expect(sessionStore.get()).toMatchObject({ sessionId: 'a', isActive: true, sessionMode: 'default', changes: [], unreadSessionIds: ['b'] });
  });

  it('marks other conversations unread once', () => {
    sessionActions.setSession('a');
    sessionActions.markSessionUnread('a');
    sessionActions.markSessionUnread('b');
    sessionActions.markSessionUnread('b');
    expect(sessionStore.get().unreadSessionIds).toEqual(['b']);
  });

  it('prepends a listed session with its new values', () => {
    sessionActions.setPastSessions([record('x'), record('y')]);
    sessionActions.prependSession(record('y', 'new'));
    expect(sessionStore.get().pastSessions.map((s) => [s.id, s.title])).toEqual([['y', 'new'], ['x', null]]);
  });
});

describe('message store', () => {
  it('gives two messages of one millisecond different ids', () => {
    const a = newMessageId(5);
    const b = newMessageId(5);
    expect(a).not.toBe(b);
    expect(a.startsWith('msg_5_')).toBe(true);
  });

  it('reports what changed since a snapshot', () => {
    const id = messageActions.addMessage({ role: 'assistant', content: 'hi' });
    const before = chatDebug.snapshot();
    messageActions.updateMessage(id, { assistantUi: { kind: 'info', summary: 's' } });
    const added = messageActions.addMessage({ role: 'user', content: 'x' });
    const diff = chatDebug.diff(before) as Record<string, { change: string }>;
    expect(diff[id].change).toBe('assistantUi');
    expect(diff[added].change).toBe('added');
  });
});

describe('stored conversations', () => {
  it('show the unsaved note when there is no message', () => {
    expect(transcriptOf([], [], 1)).toEqual([{ id: 'no-messages', role: 'system', content: expect.any(String), timestamp: 1 }]);
  });

  it('turn the hand-off seed into a note and give the last answer the changes', () => {
    const t = transcriptOf(
      [
        { id: '1', role: 'user', content: 'seed', timestamp: '2026-01-01T00:00:00Z', context_handoff: true },
        { id: '2', role: 'assistant', content: 'a', timestamp: '2026-01-01T00:00:01Z', action_taken: true },
        { id: '3', role: 'user', content: 'b', timestamp: '2026-01-01T00:00:02Z' },
      ],
      [{ id: 'c1' }, { id: 'c2' }] as never,
    );
    expect(t[0]).toMatchObject({ role: 'system', contextHandoff: true });
    expect(t[1]).toMatchObject({ changeIds: ['c1', 'c2'], actionTaken: true, timestamp: Date.parse('2026-01-01T00:00:01Z') });
    expect(t[2].changeIds).toBeUndefined();
  });
});

describe('context snapshots', () => {
  const good = {
    policyVersion: 'zarn-context-v1', level: 'warning', countingMethod: 'deepseek-v4.1-estimate',
    inputTokens: 10, inputLimit: 100, outputReserve: 4, totalLimit: 104, reservationMicrousd: 0,
  };
  it('accepts only the known policy, method and levels', () => {
    expect(isValidSnapshot(good)).toBe(true);
    expect(isValidSnapshot({ ...good, countingMethod: 'other' })).toBe(false);
    expect(isValidSnapshot({ ...good, inputLimit: 0 })).toBe(false);
    expect(isValidSnapshot({ ...good, level: 'high' })).toBe(false);
    expect(statusOf(null).state).toBe('unmeasured');
    expect(statusOf({}).state).toBe('unavailable');
  });
});

describe('composer drafts', () => {
  const invoke = vi.fn((..._args: unknown[]) => Promise.resolve(null));
  const discarded = () => invoke.mock.calls.filter((c) => c[0] === 'discard_image_attachment').map((c) => (c[1] as { id: string }).id);
  const pic = (id: string, origin: 'new' | 'history' = 'new') => ({ id, mime: 'image/png', width: 1, height: 1, byteSize: 10, origin });
  beforeEach(() => {
    (globalThis as { __ZARN_INTERNALS__?: unknown }).__ZARN_INTERNALS__ = { invoke, listen: () => () => {}, channel: () => ({ id: 0, close() {} }) };
    invalidateAllDrafts();
    invoke.mockClear();
  });

  it('keeps one composer per account and chat, and none once it is empty', () => {
    updateComposer('u', 'a', { text: 'first' });
    updateComposer('u', 'a', { attachments: [pic('p')] });
    updateComposer('u', 'b', { text: 'second' });
    updateComposer('v', 'a', { text: 'other account' });
    expect(composerOf('u', 'a')).toEqual({ text: 'first', attachments: [pic('p')] });
    expect(composerOf('u', 'b').text).toBe('second');
    expect(composerOf('v', 'a').text).toBe('other account');
    updateComposer('u', 'b', { text: '' });
    expect(Object.keys(composerStore.get().composers)).not.toContain(JSON.stringify(['u', 'b']));
  });

  it('discards the new pictures of a dropped composer, not reused ones nor those being sent', () => {
    updateComposer('u', 'a', { text: 'x', attachments: [pic('n1'), pic('h1', 'history'), pic('n2')] });
    updateComposer('u', 'b', { attachments: [pic('n3')] });
    markSending(['n2']);
    dropComposer('u', 'a');
    expect(discarded()).toEqual(['n1']);
    expect(composerOf('u', 'a').text).toBe('');
    expect(composerOf('u', 'b').attachments).toHaveLength(1);
    endSending(['n2']);
    invalidateAllDrafts();
    expect(discarded()).toEqual(['n1', 'n3']);
  });

  it('takes a shelved draft into the composer without overwriting what is there', () => {
    const limits = { maxImages: 3, maxTotalBytes: 1000 };
    const shelve = (sessionId: string, text: string) =>
      putDraft({ accountId: 'u', sessionId, text, attachments: [pic('s1')], unsentImageIds: ['s1'] }, epochToken('u'), limits);
    shelve('a', 'failed message');
    restoreShelved('u', 'a');
    expect(composerOf('u', 'a')).toEqual({ text: 'failed message', attachments: [pic('s1')] });
    updateComposer('u', 'b', { text: 'typed since', attachments: [pic('mine')] });
    shelve('b', 'failed message');
    restoreShelved('u', 'b');
    expect(composerOf('u', 'b')).toEqual({ text: 'typed since', attachments: [pic('mine')] });
    expect(discarded()).toEqual(['s1']);
  });

  it('hands a whole composer on, after what the target holds, and sends later writes after it', () => {
    updateComposer('u', 'a', { text: 'left here', attachments: [pic('n1')] });
    updateComposer('u', 'b', { text: 'typed there', attachments: [pic('n2')] });
    moveComposer('u', 'a', 'b');
    expect(composerOf('u', 'b')).toEqual({ text: 'typed there\nleft here', attachments: [pic('n2'), pic('n1')] });
    expect(Object.keys(composerStore.get().composers)).toEqual([JSON.stringify(['u', 'b'])]);
    // A key on its way to the old place lands in the new one.
    updateComposer('u', 'a', { text: 'typed there\nleft here!' });
    expect(composerOf('u', 'b').text).toBe('typed there\nleft here!');
    // Handed back: the old place is its own again, with no loop between the two.
    moveComposer('u', 'b', 'a');
    updateComposer('u', 'a', { text: 'back home' });
    updateComposer('u', 'b', { text: 'back home, late' });
    expect(composerOf('u', 'a').text).toBe('back home, late');
    expect(Object.keys(composerStore.get().composers)).toEqual([JSON.stringify(['u', 'a'])]);
    expect(discarded()).toEqual([]);
  });
});
