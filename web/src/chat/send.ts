// Sending a message of the open conversation and turning a failed turn into
// its transcript note.
import { gate } from '../stores/gate';
import { currentLocale, t } from '../i18n/i18n';
import { errorText, invoke, stripAgentPrefix } from '../lib/ipc';
import { messageActions, messageStore } from '../stores/messages';
import { epochToken, putDraft, restoreShelved, updateComposer } from '../stores/drafts';
import { sessionActions, sessionStore } from '../stores/session';
import type { AssistantUiPayload, ImageAttachment, JournalEntry } from '../stores/types';
import { isSessionGone, isSessionLeaving, markSessionGone, navigation, settleAfterTurn, startInPlaceOfGone } from '../sessions/sessions';
import { isShownAsAction } from '../sessions/transcript';
import { maintenanceText } from '../updates/notices';
import { retryPair } from './status';

export interface Envelope {
  code: string;
  step?: string;
  detail?: string;
  retry?: true;
}

export function readEnvelope(error: unknown): Envelope {
  if (error && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') {
    const e = error as { code: string; retry?: unknown };
    return e.retry === true ? { code: e.code, retry: true } : { code: e.code };
  }
  const text =
    typeof error === 'string' ? stripAgentPrefix(error) : error instanceof Error ? stripAgentPrefix(error.message) : errorText(error);
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.code === 'string') {
      const out: Envelope = { code: parsed.code };
      if (typeof parsed.step === 'string' && parsed.step !== '') out.step = parsed.step;
      if (typeof parsed.detail === 'string' && parsed.detail !== '') out.detail = parsed.detail;
      if (parsed.retry === true) out.retry = true;
      return out;
    }
  } catch {
    /* not an envelope */
  }
  return { code: text };
}

export const imageErrorKeys: Record<string, string> = {
  // Each refusal of a picture names its own reason, with the largest
  // accepted where size is the reason.
  source_too_large: 'fileTooLarge',
  source_dimensions_exceeded: 'sourceDimensions',
  image_memory_exceeded: 'tooMuchMemory',
  image_decoder_crashed: 'readerStopped',
  image_encode_failed: 'encodeFailed',
  attachment_limit_exceeded: 'requestLimit',
  attachment_session_quota: 'sessionQuota',
  attachment_account_quota: 'accountQuota',
  corrupt_image: 'corruptImage',
  image_too_complex: 'tooComplex',
  unsupported_image: 'unsupportedImage',
  prepared_too_large_crop_required: 'cropRequired',
  attachment_rate_limited: 'rateLimited',
  image_policy_limit_exceeded: 'unavailable',
  images_unavailable: 'unavailable',
  images_disabled: 'unavailable',
  attachment_not_found: 'unavailable',
  attachment_account_changed: 'unavailable',
  attachment_invalid: 'importFailed',
  unsupported_content: 'importFailed',
  length_required: 'importFailed',
  attachment_storage_failed: 'importFailed',
};

export function errorKind(code: string): string {
  if (code in imageErrorKeys) return code;
  if (/^rate_limited(:\d+)?$/.test(code)) return 'rate_limited';
  if (code.includes('session_replaced')) return 'session_replaced';
  return code;
}

const KEEPS_DRAFT = ['cancelled_before_admission', 'session_busy', 'context_limit_reached', 'context_estimate_unavailable', 'session_replaced'];

export function keepsDraft(kind: string): boolean {
  return KEEPS_DRAFT.includes(kind) || kind in imageErrorKeys;
}

export function kindText(kind: string, code: string, maintenance: string | null): string {
  switch (kind) {
    case 'cancelled_before_admission':
      return t('chat.stoppedBeforeSending');
    case 'session_busy':
      return t('chat.sessionBusy');
    case 'context_limit_reached':
      return t('chat.context.limitReached');
    case 'context_estimate_unavailable':
      return t('chat.context.estimateUnavailable');
    case 'session_replaced':
      return t('subscription.login.error.session_replaced');
    case 'rate_limited': {
      const n = Number(/^rate_limited:(\d+)$/.exec(code)?.[1] ?? 0);
      return n > 0 ? t('chat.context.rateLimited', { seconds: n }) : t('chat.context.rateLimitedShort');
    }
  }
  if (kind in imageErrorKeys) return t(`chat.images.errors.${imageErrorKeys[kind]}`, { count: 3 });
  if ((kind === 'service_unavailable' || kind.startsWith('network_')) && maintenance) return maintenance;
  switch (kind) {
    case 'network_offline':
      return t('chat.sendError.offline');
    case 'network_tls':
    case 'network_proxy':
    case 'network_reset':
      return t('chat.sendError.blocked');
    case 'network_timeout':
      return t('chat.sendError.timeout');
    case 'network_other':
      return t('chat.sendError.networkOther');
    case 'not_signed_in':
      return t('chat.sendError.notSignedIn');
    case 'service_unavailable':
      return t('chat.context.serviceUnavailable');
    default:
      return t('chat.sendError.local');
  }
}

// Whether an information card's code is a technical failure of the service
// or the network (its text and details line then come from the chat's kinds).
export function isTechnicalInfoCode(code: string | undefined): code is string {
  return code !== undefined && (code === 'service_unavailable' || code.startsWith('network_'));
}

// The text of an information card: its code chooses it, else its summary.
// A service or network failure reads as the maintenance text while a
// maintenance window is in progress, as a failed send does.
export function infoCardText(summary: string, code: string | undefined, maintenance: string | null): string {
  if (code === 'model_protocol_text') return t('chat.context.protocolText');
  if (code?.includes('session_replaced')) return t('subscription.login.error.session_replaced');
  if (isTechnicalInfoCode(code)) return kindText(code, code, maintenance);
  return summary;
}

// A final "<zarn-note>…</zarn-note>" block of a user message is for the agent only.
export function visibleUserText(text: string): string {
  return text.replace(/\n\n<zarn-note>[\s\S]*<\/zarn-note>\s*$/, '').replace(/\s+$/, '');
}

// The events and the log line of every failed turn; the envelope and its kind.
function reportFailure(e: unknown): { kind: string; envelope: Envelope } {
  const envelope = readEnvelope(e);
  const kind = errorKind(envelope.code);
  window.dispatchEvent(new Event('zarn:refresh-context-status'));
  if (kind === 'session_replaced' || errorText(e).includes('account_deleted')) window.dispatchEvent(new Event('zarn:refresh-account'));
  if (kind !== 'cancelled_before_admission') console.error('Send failed:', kind, envelope.step ?? '', envelope.detail ?? '');
  return { kind, envelope };
}

function addFailureNote(kind: string, envelope: Envelope, withDetails: boolean) {
  messageActions.addMessage({
    role: 'system',
    content: kindText(kind, envelope.code, maintenanceText()),
    ...(withDetails
      ? {
          sendError: {
            code: kind,
            ...(envelope.step ? { step: envelope.step } : {}),
            ...(envelope.detail ? { detail: envelope.detail } : {}),
            ...(envelope.retry ? { retry: true as const } : {}),
            at: Date.now(),
          },
        }
      : {}),
  });
}

// The four kinds after which a confirmation or an answer is taken back.
const TAKEN_BACK = ['cancelled_before_admission', 'session_busy', 'context_limit_reached', 'context_estimate_unavailable'];

type Answer = { text: string; assistant_ui?: AssistantUiPayload };

// Whether the transcript on screen is conversation S's. S stays the open
// conversation after a click on "New chat" until the new one exists, but the
// transcript was emptied for the new one at the click: an answer of S must
// not land there.
function showsConversation(S: string): boolean {
  return sessionStore.get().sessionId === S && !navigation.get().opening;
}

// The answer of a turn of conversation S. A conversation the user deleted
// meanwhile had its turn stopped by the deletion, not by the user: its
// answer (a "stopped" note, or whatever was said as the stop came) only
// says that the conversation was deleted.
function addAnswer(S: string, answer: Answer) {
  if (isSessionLeaving(S)) {
    messageActions.addMessage({ role: 'system', content: t('chat.deletedWhileRunning') });
    return;
  }
  messageActions.addMessage({ role: 'assistant', content: answer.text, ...(answer.assistant_ui ? { assistantUi: answer.assistant_ui } : {}) });
}

async function readChangesAfterTurn(S: string, known: Set<string>) {
  try {
    const changes = await invoke<JournalEntry[]>('get_changes', { sessionId: S });
    if (!showsConversation(S)) return;
    sessionActions.setChanges(changes);
    const fresh = changes.filter((c) => !known.has(c.id) && isShownAsAction(c)).map((c) => c.id);
    const last = messageStore.get().messages.at(-1);
    if (fresh.length && last?.role === 'assistant') messageActions.updateMessage(last.id, { changeIds: fresh });
  } catch {
    /* the changes are read again later */
  }
}

// Whether a failed call says its conversation no longer exists: the turn's
// envelope carries the back end's "Session not found: {id}" as its detail,
// a plain command failure as its text.
export function sessionNotFound(envelope: Envelope): boolean {
  return /^Session not found\b/.test(envelope.detail ?? envelope.code);
}

// The conversation a message typed into the open one goes to: the open one,
// or, when that was deleted, a new one started for it (the composer stays
// locked meanwhile, as during a turn).
async function conversationFor(open: string): Promise<string | null> {
  if (!isSessionGone(open)) return open;
  sessionActions.setProcessingSession(open);
  try {
    return await startInPlaceOfGone(sessionStore.get().sessionMode);
  } finally {
    if (sessionStore.get().processingSessionId === open) sessionActions.setProcessingSession(null);
  }
}

const signedIn = () => gate.store.get().account?.userId ?? null;

// Answers nothing when the message was not sent at all: it did not start, or
// it never reached the back end.
export function sendMessage(
  text: string,
  attachments: ImageAttachment[] = [],
): Promise<{ ok: boolean; sessionId: string; code?: string } | undefined> {
  return sendMessageOnce(text, attachments, false);
}

async function sendMessageOnce(
  text: string,
  attachments: ImageAttachment[],
  redirected: boolean,
): Promise<{ ok: boolean; sessionId: string; code?: string } | undefined> {
  const message = text.trim();
  const open = sessionStore.get().sessionId;
  if ((message === '' && attachments.length === 0) || !open || navigation.get().opening) return undefined;
  const account = signedIn();
  const S = await conversationFor(open);
  // No conversation could be made for it, or another account signed in
  // meanwhile (a message and its images never go out under another
  // account): nothing was sent, and the composer gets the message back.
  if (!S || signedIn() !== account) return undefined;
  const isOpen = () => showsConversation(S);
  const knownChanges = new Set(sessionStore.get().changes.map((c) => c.id));
  // A new conversation made for a deleted one may have lost the view to a
  // later click meanwhile: it still gets the message, unseen, and is marked
  // unread when the answer comes.
  const userId = isOpen()
    ? messageActions.addMessage({
        role: 'user',
        content: message,
        ...(attachments.length ? { imageAttachments: attachments } : {}),
      })
    : '';
  sessionActions.setProcessingSession(S);
  try {
    await invoke('set_locale', { sessionId: S, locale: currentLocale() }).catch(() => {});
    const args: Record<string, unknown> = { sessionId: S, message };
    if (attachments.length) args.imageAttachmentIds = attachments.map((a) => a.id);
    const answer = await invoke<Answer>('send_message_v2', args);
    if (isOpen()) {
      addAnswer(S, answer);
      await readChangesAfterTurn(S, knownChanges);
      await settleAfterTurn(S, answer.text);
    } else {
      sessionActions.markSessionUnread(S);
    }
    return { ok: true, sessionId: S };
  } catch (e) {
    const { kind, envelope } = reportFailure(e);
    // Deleted while the message waited for its turn: it goes to a new
    // conversation instead, as if it had been typed after the delete.
    if (sessionNotFound(envelope) && !redirected) {
      markSessionGone(S);
      messageActions.removeMessage(userId);
      if (sessionStore.get().sessionId === S) {
        sessionActions.setProcessingSession(null);
        return await sendMessageOnce(message, attachments, true);
      }
      return { ok: false, sessionId: S, code: kind };
    }
    const draft = keepsDraft(kind);
    if (draft) messageActions.removeMessage(userId);
    else if (envelope.retry) messageActions.updateMessage(userId, { sendFailed: true });
    if (isOpen()) addFailureNote(kind, envelope, !draft);
    else sessionActions.markSessionUnread(S);
    return { ok: false, sessionId: S, code: kind };
  } finally {
    if (sessionStore.get().processingSessionId === S) sessionActions.setProcessingSession(null);
  }
}

// What the composer's send needs of the composer it was typed into.
export interface Composer {
  // The conversation the composer shows now (the send starts in it).
  sessionId: string;
  account: () => string | null;
  maxImages: number;
  maxTotalBytes: number;
  markSending: (ids: string[]) => void;
  // Answers the ids the user removed from the composer meanwhile.
  finishSending: (ids: string[], outcome: { failedWithUnshelvedDraft: boolean }) => unknown;
  // The sent pictures leave the composer of the conversation they were sent
  // from, whichever view or conversation the window shows by now.
  clearAfterSend: (ids: string[]) => void;
  // Puts the text back into the composer of that account and conversation
  // when its text is empty.
  giveBackText: (text: string, accountId: string | null, sessionId: string) => void;
  // Takes the draft shelved for the conversation the window shows now.
  takeShelved: (accountId: string | null, sessionId: string) => void;
}

// A composer's callbacks kept in the drafts store: the composer of
// `sessionId` under `accountId`, which the send reaches wherever the user is.
export function storedComposer(accountId: string | null, sessionId: string): Pick<Composer, 'clearAfterSend' | 'giveBackText' | 'takeShelved'> {
  return {
    clearAfterSend: (ids) => updateComposer(accountId, sessionId, (d) => ({ attachments: d.attachments.filter((a) => !ids.includes(a.id)) })),
    giveBackText: (text, a, s) => updateComposer(a, s, (d) => (d.text === '' ? { text } : {})),
    takeShelved: (a, s) => restoreShelved(a, s),
  };
}

// The composer's send of text T (trimmed, not empty unless images come)
// with attachments A: a message that was not sent, or whose failure keeps
// the draft, comes back into the composer of the conversation it was typed
// into (kept there while the user looks elsewhere), unless another account
// signed in meanwhile; one that went to a new conversation in place of a
// deleted one is shelved for that one.
export async function sendFromComposer(
  T: string,
  A: Array<ImageAttachment & { origin?: string; screenshotAt?: number }>,
  c: Composer,
): Promise<void> {
  const S = c.sessionId;
  const acct = c.account();
  const token = epochToken(acct);
  const limits = { maxImages: c.maxImages, maxTotalBytes: c.maxTotalBytes };
  const ids = A.map((a) => a.id);
  const unsent = A.filter((a) => a.origin === 'new').map((a) => a.id);
  c.markSending(ids);
  const plain = A.map(({ origin: _o, screenshotAt: _s, ...rest }) => rest as ImageAttachment);
  const r = await sendMessage(T, plain);
  // A message typed into a deleted conversation went to a new one.
  const target = r?.sessionId ?? S;
  const sameScope = sessionStore.get().sessionId === target && c.account() === acct;
  const draftMade = r === undefined || (!r.ok && !!r.code && keepsDraft(r.code));
  // The new conversation has no composer of its own yet: the draft goes
  // there the way a shelved draft comes back, images and all.
  const viaShelf = target !== S;
  // No sign-out and no other account since the send began.
  const accountStayed = epochToken(acct) === token;
  let shelved = false;
  if (draftMade && viaShelf) {
    shelved = putDraft({ accountId: acct, sessionId: target, text: T, attachments: plain, unsentImageIds: unsent }, token, limits);
  }
  if (draftMade && !shelved && (viaShelf || !accountStayed)) {
    for (const id of unsent) invoke('discard_image_attachment', { id }).catch(() => {});
  }
  c.finishSending(ids, { failedWithUnshelvedDraft: draftMade && !shelved });
  if (r?.ok) {
    c.clearAfterSend(ids);
    return;
  }
  if (!draftMade) return;
  if (shelved) {
    if (sameScope) c.takeShelved(acct, target);
  } else if (!viaShelf && accountStayed) {
    c.giveBackText(T, acct, S);
  }
}

// A card's action button: confirms through a turn of its own.
export async function sendConfirmation(messageId: string, label: string, _actionType?: string): Promise<void> {
  const S = sessionStore.get().sessionId;
  // The cards of a deleted conversation answer nothing any more.
  if (!S || isSessionGone(S)) return;
  const isOpen = () => showsConversation(S);
  const wasTaken = messageStore.get().messages.find((m) => m.id === messageId)?.actionTaken === true;
  messageActions.markActionTaken(messageId);
  const knownChanges = new Set(sessionStore.get().changes.map((c) => c.id));
  const text = label === '' ? t('chat.continue') : label;
  const userId = messageActions.addMessage({ role: 'user', content: text });
  sessionActions.setProcessingSession(S);
  try {
    await invoke('set_locale', { sessionId: S, locale: currentLocale() }).catch(() => {});
    const answer = await invoke<Answer>('send_message_v2', { sessionId: S, message: text, isConfirmation: true });
    if (isOpen()) {
      addAnswer(S, answer);
      await readChangesAfterTurn(S, knownChanges);
      await settleAfterTurn(S, answer.text);
    } else {
      sessionActions.markSessionUnread(S);
    }
  } catch (e) {
    const { kind, envelope } = reportFailure(e);
    if (sessionNotFound(envelope)) {
      // Deleted meanwhile: the click is taken back, and the card is then
      // locked as every card of a deleted conversation is.
      markSessionGone(S);
      messageActions.removeMessage(userId);
      messageActions.updateMessage(messageId, { actionTaken: wasTaken });
    } else if (isOpen()) {
      if (TAKEN_BACK.includes(kind)) {
        messageActions.removeMessage(userId);
        messageActions.updateMessage(messageId, { actionTaken: wasTaken });
      } else if (envelope.retry) {
        messageActions.updateMessage(messageId, { actionTaken: wasTaken });
      }
      addFailureNote(kind, envelope, !keepsDraft(kind));
    } else {
      sessionActions.markSessionUnread(S);
    }
  } finally {
    if (sessionStore.get().processingSessionId === S) sessionActions.setProcessingSession(null);
  }
}

// The answer text of a question event, as the transcript shows it.
export function answerOf(payload: string): string {
  try {
    const p = JSON.parse(payload) as { answer?: unknown; answers?: unknown };
    if (typeof p.answer === 'string') return p.answer;
    if (p.answer !== undefined && p.answer !== null) return JSON.stringify(p.answer);
    if (p.answers !== undefined && p.answers !== null) return typeof p.answers === 'string' ? p.answers : JSON.stringify(p.answers);
  } catch {
    /* no answer to show */
  }
  return '';
}

// A card event: the only one the window sends is the answer to a question.
// The question card `cardId` counts as answered from the start; a failed send
// gives it back as a failed confirmation does, so that a secret is never left
// with the composer (and so the model) as the only way to answer.
export async function sendEvent(eventType: string, payload: string, cardId?: string): Promise<void> {
  const S = sessionStore.get().sessionId;
  if (!S || isSessionGone(S)) return;
  const isOpen = () => showsConversation(S);
  const wasTaken = cardId !== undefined && messageStore.get().messages.find((m) => m.id === cardId)?.actionTaken === true;
  if (cardId !== undefined) messageActions.markActionTaken(cardId);
  let userId: string | null = null;
  if (eventType === 'USER_ANSWER_QUESTION' && payload) {
    const answer = answerOf(payload);
    if (answer !== '') userId = messageActions.addMessage({ role: 'user', content: answer });
  }
  sessionActions.setProcessingSession(S);
  try {
    await invoke('set_locale', { sessionId: S, locale: currentLocale() }).catch(() => {});
    const answer = await invoke<Answer>('send_user_event', { sessionId: S, eventType, payload });
    if (isOpen()) {
      addAnswer(S, answer);
      await settleAfterTurn(S, answer.text);
    } else {
      sessionActions.markSessionUnread(S);
    }
  } catch (e) {
    const { kind, envelope } = reportFailure(e);
    if (sessionNotFound(envelope)) {
      markSessionGone(S);
      if (userId) messageActions.removeMessage(userId);
      if (cardId !== undefined) messageActions.updateMessage(cardId, { actionTaken: wasTaken });
    } else if (isOpen()) {
      const takenBack = TAKEN_BACK.includes(kind);
      if (userId && takenBack) messageActions.removeMessage(userId);
      if (cardId !== undefined && (takenBack || envelope.retry)) messageActions.updateMessage(cardId, { actionTaken: wasTaken });
      addFailureNote(kind, envelope, !keepsDraft(kind));
    } else {
      sessionActions.markSessionUnread(S);
    }
  } finally {
    if (sessionStore.get().processingSessionId === S) sessionActions.setProcessingSession(null);
  }
}

// Sends a failed message again, once no turn runs in this window.
export function retryFailedMessage(
  messageId: string,
  sender?: (text: string, attachments: ImageAttachment[]) => unknown,
): void {
  if (sessionStore.get().processingSessionId !== null) return;
  const pair = retryPair(messageStore.get().messages, messageId);
  if (!pair) return;
  messageActions.removeMessage(pair.user.id);
  if (pair.note) messageActions.removeMessage(pair.note.id);
  const images = pair.user.imageAttachments ?? [];
  if (sender) sender(pair.user.content, images);
  else void sendMessage(pair.user.content, images);
}
