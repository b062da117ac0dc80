import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type Handler } from '../lib/fake_bridge';
import { initialSessionState, sessionStore } from '../stores/session';
import type { ApprovalRequest } from '../stores/types';
import { followRunningTurn, type RunningTurn } from './running';

let handlers: Record<string, Handler> = {};

beforeEach(() => {
  handlers = {};
  installFakeBridge(() => handlers, () => {});
  sessionStore.replace(initialSessionState());
});

const question = (id: string): ApprovalRequest => ({
  approval_id: id,
  tool_name: 'shell_run',
  description: 'Runs a shell command.',
  parameters: { command: 'sleep 5', reason: 'Wait.' },
  reason: 'Wait.',
  recovery: 'none',
});

describe('a turn this page did not start', () => {
  it('asks again the question it waits on, keeps it shown, and asks one whose event the page missed', async () => {
    const first = question('q-1');
    let running: RunningTurn | null = { sessionId: 'R', step: null, approval: first };
    handlers.get_running_turn = () => running;
    handlers.get_session_messages = () => [];
    sessionStore.replace({ ...initialSessionState(), sessionId: 'R' });

    await followRunningTurn('R', async () => {}, running);
    expect(sessionStore.get().processingSessionId).toBe('R');
    expect(sessionStore.get().pendingApproval).toBe(first);
    // Asked again by the follow, the shown question is left as it is: drawing
    // it anew would move the focus the user may have moved inside it.
    running = { sessionId: 'R', step: null, approval: { ...first } };
    await new Promise((r) => setTimeout(r, 1200));
    expect(sessionStore.get().pendingApproval).toBe(first);

    const later = question('q-2');
    running = { sessionId: 'R', step: null, approval: later };
    await vi.waitFor(() => expect(sessionStore.get().pendingApproval).toEqual(later), { timeout: 3000 });

    running = null;
    await vi.waitFor(() => expect(sessionStore.get().processingSessionId).toBeNull(), { timeout: 3000 });
  });
});
