import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type Handler } from '../lib/fake_bridge';
import { clockTime } from '../i18n/i18n';
import { errorDetailsLine } from '../chat/status';
import { composerOf, composerStore, OPENING, setComposerLag, updateComposer } from '../stores/drafts';
import { messageStore } from '../stores/messages';
import { initialSessionState, sessionActions, sessionStore } from '../stores/session';
import type { SessionRecord } from '../stores/types';
import { deleteSession, isSessionGone, navigation, refreshSessionList, startHandoff, startNewProblem, switchToProblem, transcriptOf, watchSessionRecord } from './sessions';

// The bridge answers each command from a table; a handler may hold its answer.
let handlers: Record<string, Handler> = {};
const calls: string[] = [];

beforeEach(() => {
  handlers = { set_locale: () => null, get_changes: () => [], end_session: () => null };
  calls.length = 0;
  installFakeBridge(() => handlers, (cmd, args) => calls.push(cmd === 'end_session' ? `end_session ${String(args.sessionId)}` : cmd));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  sessionStore.replace(initialSessionState());
  messageStore.replace({ messages: [] });
  navigation.replace({ gone: [], opening: false, deleting: [] });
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

  // A turn of another chat holds the agent, which takes the locale only
  // after it: the chat clicked still shows at once.
  it('shows the chat clicked while the locale waits for a running turn', async () => {
    handlers.set_locale = () => new Promise(() => {});
    handlers.get_session_messages = () => stored('transcript of B');
    expect(await switchToProblem('B')).toBe(true);
    expect(sessionStore.get().sessionId).toBe('B');
    expect(messageStore.get().messages.map((m) => m.content)).toEqual(['transcript of B']);
    expect(calls).toContain('set_locale');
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

// Every ordered pair of clicks that change the open conversation, answered in
// either order: the window ends on what the second click opens, and the
// conversation it shows is never ended behind it.
describe('the latest click wins', () => {
  type Kind = 'switch' | 'new' | 'handoff' | 'delete';
  const kinds: Kind[] = ['switch', 'new', 'handoff', 'delete'];
  const HANDOFF = 'help after the fix';
  const held = new Map<string, () => void>();

  function holdEveryAnswer() {
    let created = 0;
    let continued = 0;
    const later = (key: string, value: unknown) => new Promise((r) => held.set(key, () => r(value)));
    handlers.create_session = () => later(`create ${++created}`, { id: `N${created}`, created_at: '2026-01-01T10:00:00Z' });
    handlers.get_session_messages = (a) =>
      String(a.sessionId).startsWith('H') ? stored(`transcript of ${String(a.sessionId)}`) : later(`messages ${String(a.sessionId)}`, stored(`transcript of ${String(a.sessionId)}`));
    handlers.continue_session = () => later(`continue ${++continued}`, { id: `H${continued}`, created_at: '2026-01-01T10:00:00Z', message_count: 1 });
    handlers.delete_session = (a) => later(`delete ${String(a.sessionId)}`, null);
  }

  // Starts one click and answers the key of the answer it waits for.
  async function click(kind: Kind, target: string): Promise<{ key: string; done: Promise<unknown> }> {
    const before = new Set(held.keys());
    const done =
      kind === 'switch' ? switchToProblem(target)
      : kind === 'new' ? startNewProblem('default')
      : kind === 'handoff' ? startHandoff('A', { brief: false, message: HANDOFF })
      : deleteSession(target);
    let key = '';
    await vi.waitFor(() => {
      key = [...held.keys()].find((k) => !before.has(k)) ?? '';
      expect(key).not.toBe('');
    });
    return { key, done };
  }

  // What the window shows once both clicks are answered.
  function expected(first: Kind, second: Kind): { id: string; transcript: string[]; pending?: string } {
    const shown = (k: Kind, n: number) =>
      k === 'switch' ? { id: 'C', transcript: ['transcript of C'] }
      : k === 'new' ? { id: `N${n}`, transcript: [] }
      : { id: `H${n}`, transcript: [`transcript of H${n}`], pending: HANDOFF };
    if (second !== 'delete') return shown(second, first === second ? 2 : 1);
    // Deleting the conversation the first click was opening drops that open.
    if (first === 'switch') return { id: 'A', transcript: ['transcript of A'] };
    return shown(first, 1);
  }

  const pairs = kinds.flatMap((first) => kinds.filter((second) => !(first === 'delete' && second === 'delete')).map((second) => [first, second] as const));
  for (const [first, second] of pairs) {
    for (const order of ['in order', 'second answered first'] as const) {
      it(`${first} then ${second}, ${order}`, async () => {
        sessionActions.setSession('A');
        messageStore.replace({ messages: [{ id: 'a1', role: 'assistant', content: 'transcript of A', timestamp: 0 }] });
        holdEveryAnswer();
        // The second click targets what the first one opens (or deletes).
        const a = await click(first, first === 'switch' ? 'B' : 'A');
        const b = await click(second, second === 'switch' ? 'C' : first === 'switch' ? 'B' : 'A');
        for (const { key } of order === 'in order' ? [a, b] : [b, a]) {
          held.get(key)!();
          held.delete(key);
          await new Promise((r) => setTimeout(r, 0));
        }
        await Promise.all([a.done, b.done]);
        const want = expected(first, second);
        const s = sessionStore.get();
        expect(s.sessionId).toBe(want.id);
        expect(messageStore.get().messages.map((m) => m.content)).toEqual(want.transcript);
        expect(s.pendingUserMessage?.text).toBe(want.pending);
        // The conversation on screen was not ended behind the user's back.
        expect(calls.filter((c) => c === `end_session ${want.id}`)).toEqual([]);
        if (first === 'delete' || second === 'delete') expect(isSessionGone(first === 'switch' ? 'B' : 'A')).toBe(true);
      });
    }
  }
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

describe('new chat and a turn this window did not start', () => {
  it('carries the text typed into an unsent chat into the new one, and only from an unsent chat', async () => {
    handlers.create_session = () => ({ id: 'A', created_at: '2026-01-01T10:00:00Z' });
    await startNewProblem('default');
    updateComposer(null, 'A', { text: 'my printer jams' });
    handlers.create_session = () => ({ id: 'N1', created_at: '2026-01-01T10:00:00Z' });
    await startNewProblem('default');
    expect(sessionStore.get().sessionId).toBe('N1');
    expect(composerOf(null, 'N1').text).toBe('my printer jams');
    expect(Object.keys(composerStore.get().composers).filter((k) => k.includes('"A"'))).toEqual([]);
    // A chat with messages keeps its own draft: it is listed and can be opened.
    handlers.create_session = () => ({ id: 'N2', created_at: '2026-01-01T10:00:00Z' });
    messageStore.replace({ messages: [{ id: 'u', role: 'user', content: 'hi', timestamp: 0 }] });
    updateComposer(null, 'N1', { text: 'a second thought' });
    await startNewProblem('default');
    expect(composerOf(null, 'N2').text).toBe('');
    expect(composerOf(null, 'N1').text).toBe('a second thought');
  });
  it('lists a new chat only once the journal does, so the rows below never move', async () => {
    const rec = (id: string, count = 2): SessionRecord => ({ id, created_at: '2026-01-01T09:00:00Z', ended_at: null, title: id, message_count: count, change_count: 0, resolved: null });
    handlers.list_sessions = () => [rec('K'), rec('A')];
    handlers.get_session_messages = () => stored('hello');
    const rows = () => sessionStore.get().pastSessions.map((p) => p.id);
    await switchToProblem('K');
    await refreshSessionList();
    handlers.create_session = () => ({ id: 'N1', created_at: '2026-01-01T10:00:00Z' });
    await startNewProblem('default');
    expect(sessionStore.get().sessionId).toBe('N1');
    expect(rows()).toEqual(['K', 'A']);
    handlers.create_session = () => ({ id: 'N2', created_at: '2026-01-01T10:01:00Z' });
    await startNewProblem('default');
    await refreshSessionList();
    expect(rows()).toEqual(['K', 'A']);
    // Its first message stored, the journal lists it.
    handlers.list_sessions = () => [rec('N2', 1), rec('K'), rec('A')];
    await refreshSessionList();
    expect(rows()).toEqual(['N2', 'K', 'A']);
  });

  it('shows a chat whose turn runs in the back end as running until it ends, then reads its answer', async () => {
    let running: unknown = { sessionId: 'R', step: { tool: 'shell_run', input: {}, startedAt: new Date(Date.now() - 5000).toISOString() } };
    handlers.get_running_turn = () => running;
    let answered = false;
    handlers.get_session_messages = () => (answered ? [...stored('asked'), ...stored('the answer', '2026-01-01T10:01:00Z')] : stored('asked'));
    expect(await switchToProblem('R')).toBe(true);
    await vi.waitFor(() => expect(sessionStore.get().processingSessionId).toBe('R'));
    answered = true;
    running = null;
    await vi.waitFor(() => expect(sessionStore.get().processingSessionId).toBeNull(), { timeout: 3000 });
    await vi.waitFor(() => expect(messageStore.get().messages.map((m) => m.content)).toEqual(['asked', 'the answer']));
  });

  // The transcript is read while the step runs; the turn ends (Stop) before
  // the window asks which turn runs, so there is none to follow.
  it('reads a step again that was read running when its turn ended before the running turn was asked', async () => {
    const asked = { id: 'u', role: 'user', content: 'Run it', timestamp: '2026-01-01T10:00:00Z' };
    const mark = (id: string, what: string) => ({ id, role: 'system', content: `Approved: Wait.\n\n${what}: \`sleep 61\``, timestamp: '2026-01-01T10:00:01Z' });
    let ended = false;
    handlers.get_session_messages = () => (ended ? [asked, mark('x', 'Stopped'), stored('[INFO] Stopped by user.', '2026-01-01T10:00:09Z')[0]] : [asked, mark('step-x', 'Running')]);
    handlers.get_running_turn = () => {
      ended = true;
      return null;
    };
    expect(await switchToProblem('R')).toBe(true);
    await vi.waitFor(() => expect(messageStore.get().messages.map((m) => m.content.split('\n\n').at(-1))).toEqual(['Run it', 'Stopped: `sleep 61`']));
    expect(sessionStore.get().processingSessionId).toBeNull();
  });

  it('leaves a chat alone whose turn is not the one running, or that this window sends to', async () => {
    handlers.get_running_turn = () => ({ sessionId: 'other', step: null });
    handlers.get_session_messages = () => stored('asked');
    expect(await switchToProblem('R')).toBe(true);
    await vi.waitFor(() => expect(calls).toContain('get_running_turn'));
    expect(sessionStore.get().processingSessionId).toBeNull();
  });
});

describe('the draft of a chat left unsent, and the keys typed after New chat', () => {
  const pic = (id: string) => ({ id, mime: 'image/png', width: 1, height: 1, byteSize: 10, origin: 'new' as const });
  const created = (id: string) => () => ({ id, created_at: '2026-01-01T10:00:00Z' });
  // create_session answered when the test says so.
  function heldCreate(id: string) {
    let release: (() => void) | null = null;
    handlers.create_session = () => new Promise((r) => (release = () => r(created(id)())));
    const asked = () => vi.waitFor(() => expect(release).not.toBeNull());
    return Object.assign(
      async () => {
        await asked();
        release!();
      },
      { asked },
    );
  }

  it('goes with the user into the next new chat, text and pictures, after another chat was opened meanwhile', async () => {
    handlers.create_session = created('F1');
    await startNewProblem('default');
    updateComposer(null, 'F1', { text: 'draft X carried', attachments: [pic('p1')] });
    handlers.get_session_messages = () => stored('an older chat');
    expect(await switchToProblem('E1')).toBe(true);
    updateComposer(null, 'E1', { text: 'kept for E1' });
    handlers.create_session = created('F2');
    await startNewProblem('default');
    expect(composerOf(null, 'F2')).toEqual({ text: 'draft X carried', attachments: [pic('p1')] });
    expect(composerOf(null, 'E1').text).toBe('kept for E1');
    expect(calls.filter((c) => c === 'discard_image_attachment')).toEqual([]);
  });

  it('loses no key typed while the new chat is on its way, however late the store takes it', async () => {
    handlers.create_session = created('F3');
    await startNewProblem('default');
    updateComposer(null, 'F3', { text: 'draf' });
    const release = heldCreate('F4');
    const opening = startNewProblem('default');
    expect(navigation.get().opening).toBe(true);
    // The box shows the chat on its way, which holds the carried text.
    expect(composerOf(null, OPENING).text).toBe('draf');
    updateComposer(null, OPENING, { text: 'draft' });
    // A key whose write lands only after the chat exists.
    setComposerLag(50);
    try {
      updateComposer(null, OPENING, { text: 'draft X' });
      await release();
      await opening;
      expect(sessionStore.get().sessionId).toBe('F4');
      await vi.waitFor(() => expect(composerOf(null, 'F4').text).toBe('draft X'));
      // Typed into the new chat before the store caught up with the old key.
      updateComposer(null, 'F3', { text: 'draft X c' });
      await vi.waitFor(() => expect(composerOf(null, 'F4').text).toBe('draft X c'));
    } finally {
      setComposerLag(0);
    }
    expect(composerOf(null, OPENING).text).toBe('draft X c');
    updateComposer(null, 'F4', { text: 'draft X carried' });
    expect(composerOf(null, 'F4').text).toBe('draft X carried');
    // The next chat on its way starts afresh from the carried draft only.
    handlers.create_session = created('F5');
    await startNewProblem('default');
    expect(composerOf(null, 'F5').text).toBe('draft X carried');
  });

  it('gives the text back when the new chat fails or is given up for another chat, and carries it next time', async () => {
    handlers.create_session = created('G1');
    await startNewProblem('default');
    updateComposer(null, 'G1', { text: 'kept through a failure' });
    handlers.create_session = () => Promise.reject(new Error('offline'));
    await startNewProblem('default');
    expect(sessionStore.get().sessionId).toBe('G1');
    expect(composerOf(null, 'G1').text).toBe('kept through a failure');

    const release = heldCreate('G2');
    const opening = startNewProblem('default');
    updateComposer(null, OPENING, { text: 'kept through a failure, and more' });
    await release.asked();
    handlers.get_session_messages = () => stored('another chat');
    expect(await switchToProblem('E2')).toBe(true);
    await release();
    await opening;
    expect(sessionStore.get().sessionId).toBe('E2');
    expect(composerOf(null, 'E2').text).toBe('');
    handlers.create_session = created('G3');
    await startNewProblem('default');
    expect(composerOf(null, 'G3').text).toBe('kept through a failure, and more');
  });
});

describe('the session list read again', () => {
  const rec = (id: string, title: string | null = id): SessionRecord => ({ id, created_at: '2026-01-01T09:00:00Z', ended_at: null, title, message_count: 2, change_count: 0, resolved: null });

  it('changes nothing when the list is the same, and keeps the records of unchanged rows', async () => {
    handlers.list_sessions = () => [rec('K'), rec('A')];
    await refreshSessionList();
    const first = sessionStore.get().pastSessions;
    let notified = 0;
    const off = sessionStore.subscribe(() => notified++);
    await refreshSessionList();
    expect(notified).toBe(0);
    expect(sessionStore.get().pastSessions).toBe(first);
    handlers.list_sessions = () => [rec('N', 'My printer jams'), rec('K'), rec('A')];
    await refreshSessionList();
    off();
    const next = sessionStore.get().pastSessions;
    expect(next.map((p) => p.title)).toEqual(['My printer jams', 'K', 'A']);
    expect(next[1]).toBe(first[0]);
    expect(next[2]).toBe(first[1]);
  });
});
