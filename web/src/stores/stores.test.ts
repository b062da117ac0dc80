import { beforeEach, describe, expect, it } from 'vitest';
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
