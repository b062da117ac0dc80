import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type Handler } from '../lib/fake_bridge';
import { clockTime } from '../i18n/i18n';
import { errorDetailsLine } from '../chat/status';
import { messageStore } from '../stores/messages';
import { initialSessionState, sessionActions, sessionStore } from '../stores/session';
import type { SessionRecord } from '../stores/types';
import { startNewProblem, switchToProblem, transcriptOf, watchSessionRecord } from './sessions';

// The bridge answers each command from a table; a handler may hold its answer.
let handlers: Record<string, Handler> = {};
const calls: string[] = [];

beforeEach(() => {
  handlers = { set_locale: () => null, get_changes: () => [], end_session: () => null };
  calls.length = 0;
  installFakeBridge(() => handlers, (cmd) => calls.push(cmd));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  sessionStore.replace(initialSessionState());
  messageStore.replace({ messages: [] });
});

const stored = (text: string, timestamp = '2026-01-01T10:00:00Z') => [{ id: text, role: 'assistant', content: text, timestamp }];

// Messages of each conversation, answered when the test says so.
function heldMessages() {
  const pending = new Map<string, (v: unknown) => void>();
  handlers.get_session_messages = (args) => new Promise((r) => pending.set(String(args.sessionId), r));
  return async (id: string) => {
    await vi.waitFor(() => expect(pending.has(id)).toBe(true));
    pending.get(id)!(stored(`transcript of ${id}`));
  };
}

describe('switching conversations', () => {
  it('ends on the conversation clicked last, whatever answers last', async () => {
    const answer = heldMessages();
    const first = switchToProblem('A');
    const second = switchToProblem('B');
    await answer('B');
    expect(await second).toBe(true);
    await answer('A');
    expect(await first).toBe(false);
    expect(sessionStore.get().sessionId).toBe('B');
    expect(messageStore.get().messages.map((m) => m.content)).toEqual(['transcript of B']);
  });

  it('drops a switch that answers after a new conversation was started', async () => {
    const answer = heldMessages();
    handlers.create_session = () => ({ id: 'N', created_at: '2026-01-01T10:00:00Z' });
    const switching = switchToProblem('A');
    await startNewProblem('default');
    await answer('A');
    expect(await switching).toBe(false);
    expect(sessionStore.get().sessionId).toBe('N');
    expect(messageStore.get().messages).toEqual([]);
  });

  it('shows a stored message whose time does not parse, without a time', async () => {
    handlers.get_session_messages = () => stored('kept', 'not a time');
    expect(await switchToProblem('A')).toBe(true);
    const [m] = messageStore.get().messages;
    expect(m.content).toBe('kept');
    expect(clockTime(m.timestamp, 'en')).toBe('');
    expect(errorDetailsLine({ code: 'network_other', at: m.timestamp }, 'Zarn 1')).toBe('network_other · Zarn 1');
  });
});

describe('the record behind the latest result card', () => {
  const record = (id: string, patch: Partial<SessionRecord> = {}): SessionRecord => ({
    id, created_at: '2026-01-01T00:00:00Z', ended_at: null, title: null, message_count: 2, change_count: 1, resolved: null, ...patch,
  });

  it('is read at once and again only when something changed for it', async () => {
    sessionActions.setSession('A');
    let listed = [record('A'), record('B')];
    handlers.list_sessions = () => listed;
    sessionActions.setPastSessions(listed);
    const seen: Array<SessionRecord | null> = [];
    const off = watchSessionRecord('A', (r) => seen.push(r));
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    const reads = () => calls.filter((c) => c === 'list_sessions').length;

    // The sidebar's periodic refreshes bring the same list again: no read.
    for (let i = 0; i < 3; i++) sessionActions.setPastSessions(listed.map((r) => ({ ...r })));
    sessionActions.setPastSessions([...listed, record('C')]);
    expect(reads()).toBe(1);

    // Marked resolved from the sidebar: read again.
    listed = [record('A', { resolved: true }), record('B')];
    sessionActions.setPastSessions(listed);
    await vi.waitFor(() => expect(seen.at(-1)?.resolved).toBe(true));
    // A turn made a change: read again.
    sessionActions.setChanges([{ id: 'c1' } as never, { id: 'c2' } as never]);
    await vi.waitFor(() => expect(reads()).toBe(3));
    off();
    sessionActions.setChanges([]);
    expect(reads()).toBe(3);
  });
});
