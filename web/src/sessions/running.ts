// A turn this window did not start: after the page was loaded again, the
// back end may still run a turn (an approved command, say) whose send was
// made by the page before. Opening its chat shows it running, with the
// step's label and clock and the Stop button, or asks again the question it
// waits on, until it ends; its answer is then read from the journal.
import { t } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { platform } from '../lib/platform';
import { sessionActions, sessionStore } from '../stores/session';
import type { ApprovalRequest } from '../stores/types';
import { messageStore } from '../stores/messages';
import { showApprovalRequest } from './approvals';
import { showRunningStep, statusFor } from './steps';
import { isRunningMark } from './transcript';

export interface RunningTurn {
  sessionId: string;
  step: { tool: string; input: unknown; startedAt: string } | null;
  // The open question the turn waits on, as its event carried it.
  approval?: ApprovalRequest | null;
}

// How often the followed turn is asked about; the step clock ticks as often.
const FOLLOW_MS = 1000;

// The turn of this window's page's own sends is known to it; only a turn it
// did not start is followed, one at a time.
let followed: string | null = null;

export function runningTurn(): Promise<RunningTurn | null> {
  return invoke<RunningTurn | null>('get_running_turn');
}

// The label and clock of the step a running turn is in.
export function stepStatusOf(step: NonNullable<RunningTurn['step']>, now = Date.now()) {
  const text = statusFor({ event_type: 'tool_call', detail: { name: step.tool, input: step.input } }, t, platform.isWindows);
  const since = Date.parse(step.startedAt);
  return { text: text ?? t('chat.working'), since: Number.isNaN(since) ? now : since };
}

// Called whenever a chat is shown. When the back end runs a turn of it that
// no send of this window waits for, the chat shows it running until it ends,
// and then shows the answer with the transcript read again through `reload`
// (which answers false when the chat is no longer shown).
export async function followRunningTurn(sessionId: string, reload: (id: string) => Promise<unknown>, known?: RunningTurn | null) {
  if (followed === sessionId || sessionStore.get().processingSessionId !== null) return;
  const turn = known !== undefined ? known : await runningTurn().catch(() => null);
  if (!turn || turn.sessionId !== sessionId) {
    // The transcript was read while a step of it ran, and its turn has ended
    // before this question was answered: the step reads as it ended.
    const now = sessionStore.get();
    if (now.sessionId === sessionId && now.processingSessionId === null && messageStore.get().messages.some(isRunningMark)) void reload(sessionId);
    return;
  }
  const now = sessionStore.get();
  if (now.sessionId !== sessionId || now.processingSessionId !== null || followed === sessionId) return;
  followed = sessionId;
  sessionActions.setProcessingSession(sessionId);
  if (turn.step) showRunningStep(stepStatusOf(turn.step));
  if (turn.approval) {
    // The step asked about is labelled as its own question would have left
    // it, so that once approved it shows with its clock.
    if (!turn.step) showRunningStep(stepStatusOf({ tool: turn.approval.tool_name, input: turn.approval.parameters, startedAt: new Date().toISOString() }));
    showApprovalRequest(turn.approval);
  }
  const timer = setInterval(() => {
    runningTurn().then(
      (latest) => {
        if (latest && latest.sessionId === sessionId) {
          // A question asked while this page was loading, its event missed.
          if (latest.approval) showApprovalRequest(latest.approval);
          return;
        }
        clearInterval(timer);
        followed = null;
        if (sessionStore.get().processingSessionId === sessionId) sessionActions.setProcessingSession(null);
        if (sessionStore.get().sessionId === sessionId) void reload(sessionId);
      },
      () => {},
    );
  }, FOLLOW_MS);
}
