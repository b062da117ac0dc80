// Opening, switching and continuing conversations, shared by the frame, the
// sidebar, the change log and the chat.
import { currentLocale, t } from '../i18n/i18n';
import { errorMessage, invoke } from '../lib/ipc';
import { createStore } from '../lib/store';
import { gate } from '../stores/gate';
import { followRunningTurn, runningTurn, type RunningTurn } from './running';
import { endsStopped, isRunningMark, placeChanges, settleStoppedLines } from './transcript';
import { beginOpeningComposer, dropComposer, moveComposer, OPENING } from '../stores/drafts';
import { messageActions, messageStore } from '../stores/messages';
import { sessionActions, sessionStore } from '../stores/session';
import type { ChatMessage, ImageAttachment, JournalEntry, SessionRecord } from '../stores/types';

export const HANDOFF_FIRST_MESSAGE =
  'Something broke after the fix from my earlier session. Help me find which change caused it and roll it back.';

interface StoredMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: string;
  action_taken?: boolean;
  action_confirmation?: string | null;
  imageAttachments?: ImageAttachment[];
  context_handoff?: boolean;
}

export function setSessionLocale(sessionId: string) {
  return invoke('set_locale', { sessionId, locale: currentLocale() }).catch(() => {});
}

// The transcript of a stored conversation.
export function transcriptOf(stored: StoredMessage[], changes: JournalEntry[], now = Date.now()): ChatMessage[] {
  if (stored.length === 0) {
    return [{ id: 'no-messages', role: 'system', content: t('session.unsaved'), timestamp: now }];
  }
  const messages: ChatMessage[] = stored.map((m) => {
    const out: ChatMessage = m.context_handoff
      ? { id: m.id, role: 'system', content: t('chat.context.handoffReady'), timestamp: Date.parse(m.timestamp), contextHandoff: true }
      : { id: m.id, role: m.role, content: m.content, timestamp: Date.parse(m.timestamp) };
    if (m.action_taken === true) out.actionTaken = true;
    if (m.action_confirmation) out.actionConfirmation = m.action_confirmation;
    if (m.imageAttachments) out.imageAttachments = m.imageAttachments;
    return out;
  });
  const placed = placeChanges(
    stored.map((m) => ({ role: m.context_handoff ? 'system' : m.role, stored: m.timestamp })),
    changes,
  );
  for (const [i, ids] of placed) messages[i] = { ...messages[i], changeIds: ids };
  return settleStoppedLines(messages);
}

let starting = false;

// Every click that changes the open conversation (a new chat, a switch, a
// hand-off) takes the next number, and each step after an awaited answer
// goes on only while its number is still the latest: whatever answers last,
// the view ends on the conversation clicked last. `navTarget` is the
// conversation the latest click opens, once known, so that deleting it drops
// the open that is still on its way.
let navSeq = 0;
let navTarget: string | null = null;

// What the chat view needs to know of the navigation: `gone`, the
// conversations deleted in this window (the chat keeps showing a deleted
// conversation it had open, but nothing may be sent to it any more), and
// `opening`, true from a click on a new conversation until it is there: the
// transcript is already empty then, and a message must not go to the
// conversation it replaces. `deleting`: the conversations whose deletion was
// asked for and has not answered yet (their running turn is being stopped
// first, which can take a while): shown as such at once, and locked.
export const navigation = createStore<{ gone: string[]; opening: boolean; deleting: string[] }>({ gone: [], opening: false, deleting: [] });

const accountNow = () => gate.store.get().account?.userId ?? null;

// Nothing was sent in the open chat (its transcript holds at most notes).
const openChatUnsent = () => !messageStore.get().messages.some((m) => m.role !== 'system');

// The last chat left with nothing sent in it: it is not listed and cannot be
// opened again, so what was typed and added there goes with the user into the
// next new chat, whatever was opened in between. Only a chat this window
// created can be such a chat: a stored one is listed, and its draft waits for
// it there. `carrySource` is the chat whose composer the chat on its way took.
let freshChat: string | null = null;
let carrySource: string | null = null;
const createdHere = new Set<string>();

function beginNavigation(target: string | null, opening = false): number {
  // While a chat is on its way the transcript is already empty: the chat
  // still open was judged when that began.
  const open = navigation.get().opening ? null : sessionStore.get().sessionId;
  if (open !== null && createdHere.has(open)) {
    if (openChatUnsent()) freshChat = open;
    else {
      createdHere.delete(open);
      if (freshChat === open) freshChat = null;
    }
  }
  // The chat on its way was given up for another one: what was typed for it
  // goes back to the chat it came from, for the next new chat to take.
  if (!opening && navigation.get().opening && carrySource !== null) {
    moveComposer(accountNow(), OPENING, carrySource);
    freshChat = carrySource;
    carrySource = null;
  }
  if (opening) beginOpeningComposer(accountNow());
  navTarget = target;
  navigation.set({ opening });
  return ++navSeq;
}

const isLatest = (seq: number) => seq === navSeq;

function endNavigation(seq: number) {
  if (isLatest(seq)) navigation.set({ opening: false });
}

export function markSessionGone(id: string) {
  navigation.set((s) => (s.gone.includes(id) ? {} : { gone: [...s.gone, id] }));
}

export const isSessionGone = (id: string) => navigation.get().gone.includes(id);

// Deleted or on its way out: an answer of its turn now only says so.
export const isSessionLeaving = (id: string) => isSessionGone(id) || navigation.get().deleting.includes(id);

function endQuietly(sessionId: string) {
  invoke('end_session', { sessionId }).catch((e) => console.error('Failed to end session:', e));
}

// Starts conversation of mode M as navigation `seq`; answers its id, or null
// when it could not be created or a later click took the view (it is then
// ended unless `keep`: a conversation that is about to receive a message
// stays, the message is sent to it and it is marked unread).
async function startConversation(mode: 'default' | 'learn', seq: number, keep = false): Promise<string | null> {
  messageActions.clearMessages();
  try {
    const info = await invoke<{ id: string; created_at: string }>('create_session');
    endNavigation(seq);
    if (!isLatest(seq)) {
      if (!keep) {
        endQuietly(info.id);
        return null;
      }
      if (mode === 'learn') await invoke('set_session_mode', { sessionId: info.id, mode: 'learn' });
      return info.id;
    }
    // Not listed until its first message is stored (the journal lists it
    // then): a row shown now would go again at the next read of the list and
    // move every row below it, under a click on its way.
    // What was typed while it was on its way is its first draft; the same
    // step makes it the open chat, so no key falls between the two.
    moveComposer(accountNow(), OPENING, info.id);
    carrySource = null;
    createdHere.add(info.id);
    sessionActions.setSession(info.id);
    void setSessionLocale(info.id);
    if (mode === 'learn') {
      await invoke('set_session_mode', { sessionId: info.id, mode: 'learn' });
      if (sessionStore.get().sessionId === info.id) sessionActions.setSessionMode('learn');
    }
    return info.id;
  } catch (e) {
    console.error('Failed to create session:', e);
    endNavigation(seq);
    // The chat still open takes back what was typed for the one that failed.
    const open = sessionStore.get().sessionId;
    if (isLatest(seq) && open !== null) {
      moveComposer(accountNow(), OPENING, open);
      carrySource = null;
    }
    if (isLatest(seq)) messageActions.addMessage({ role: 'system', content: t('session.startFailed', { error: errorMessage(e) }) });
    return null;
  }
}

function endOpenConversation() {
  const { sessionId } = sessionStore.get();
  if (!sessionId) return;
  sessionActions.endSession();
  endQuietly(sessionId);
}

async function cancelRunningTurn() {
  if (sessionStore.get().processingSessionId) {
    await invoke('cancel_processing').catch(() => {});
    sessionActions.setProcessingSession(null);
  }
}

export async function startNewProblem(mode: 'default' | 'learn' = 'default') {
  const seq = beginNavigation(null, true);
  // The chat on its way takes the composer of the chat left unsent (the open
  // one, or the last one left before it) at once: the box shows that text
  // and every key typed from now on goes there.
  const source = freshChat;
  if (source !== null) {
    moveComposer(accountNow(), source, OPENING);
    carrySource = source;
    freshChat = null;
  }
  await cancelRunningTurn();
  if (!isLatest(seq)) return;
  endOpenConversation();
  await startConversation(mode, seq);
}

// The session list read again. A list equal to the one shown changes
// nothing: the sidebar reads it every few seconds, and an idle window must
// not draw it again each time. A row whose record is unchanged keeps its
// record, so that it alone is not drawn.
export async function refreshSessionList() {
  try {
    const listed = await invoke<SessionRecord[]>('list_sessions');
    const shown = new Map(sessionStore.get().pastSessions.map((p) => [p.id, p]));
    const next = listed.map((r) => {
      const before = shown.get(r.id);
      return before && JSON.stringify(before) === JSON.stringify(r) ? before : r;
    });
    const now = sessionStore.get().pastSessions;
    if (next.length === now.length && next.every((r, i) => r === now[i])) return;
    sessionActions.setPastSessions(next);
  } catch (e) {
    console.error('Failed to load session history:', e);
  }
}

// A new conversation in place of the open one, which was deleted, for a
// message typed into it: no turn is cancelled (a running one belongs to
// another conversation) and the deleted one is not ended again. Answers the
// id the message goes to, or null when none could be created.
export function startInPlaceOfGone(mode: 'default' | 'learn'): Promise<string | null> {
  return startConversation(mode, beginNavigation(null, true), true);
}

// The first conversation when the shell is shown; one start at a time. A
// turn that still runs (the page was loaded again while it ran) has its chat
// opened instead, showing the turn running.
export async function startFirstConversation() {
  if (starting || sessionStore.get().sessionId) return;
  starting = true;
  try {
    const turn = await runningTurn().catch(() => null);
    if (turn && !sessionStore.get().sessionId) {
      const seq = beginNavigation(turn.sessionId);
      if ((await switchTo(turn.sessionId, seq, turn)) !== 'failed') return;
    }
    if (sessionStore.get().sessionId) return;
    await startConversation('default', beginNavigation(null, true));
  } finally {
    starting = false;
  }
}

// The shown chat's transcript read again, once a turn this window did not
// start has ended, or once a turn ended whose step the transcript shows
// other than the record now says.
async function reloadShown(id: string): Promise<void> {
  const [stored, changes] = await Promise.all([
    invoke<StoredMessage[]>('get_session_messages', { sessionId: id }),
    invoke<JournalEntry[]>('get_changes', { sessionId: id }),
  ]).catch(() => [null, null] as const);
  // A new chat on its way has emptied the view for itself.
  if (!stored || sessionStore.get().sessionId !== id || navigation.get().opening) return;
  messageActions.setMessages(transcriptOf(stored, changes ?? []));
  sessionActions.setChanges(changes ?? []);
}

// After a turn of the shown chat `id` ended with answer `text`: a step it
// stopped, or a step the transcript still shows running (it was read from
// the record while the step ran), is shown as the record now has it, and
// the stopped answer as the record reads back.
export async function settleAfterTurn(id: string, text: string): Promise<void> {
  if (isSessionLeaving(id) || sessionStore.get().sessionId !== id || navigation.get().opening) return;
  if (endsStopped(text) || messageStore.get().messages.some(isRunningMark)) await reloadShown(id);
}

type SwitchOutcome = 'shown' | 'failed' | 'superseded';

async function switchTo(id: string, seq = beginNavigation(id), turn?: RunningTurn | null): Promise<SwitchOutcome> {
  navTarget = id;
  try {
    const [stored, changes] = await Promise.all([
      invoke<StoredMessage[]>('get_session_messages', { sessionId: id }),
      invoke<JournalEntry[]>('get_changes', { sessionId: id }),
    ]);
    if (!isLatest(seq)) return 'superseded';
    // Not awaited: the back end takes the locale only once a running turn
    // has ended, and the chat must show at once meanwhile. A message sent to
    // it sets the locale again before it goes.
    void setSessionLocale(id);
    messageActions.setMessages(transcriptOf(stored, changes));
    sessionActions.setSession(id);
    sessionActions.setChanges(changes);
    void followRunningTurn(id, reloadShown, turn);
    return 'shown';
  } catch (e) {
    if (!isLatest(seq)) return 'superseded';
    console.error('Failed to switch session:', e);
    return 'failed';
  }
}

// False when the conversation could not be read, or when another switch or
// a new conversation began meanwhile (that one is shown instead).
export async function switchToProblem(id: string): Promise<boolean> {
  return (await switchTo(id)) === 'shown';
}

export async function startHandoff(id: string, opts: { brief: boolean; message: string }): Promise<boolean> {
  const seq = beginNavigation(null);
  try {
    let brief: string | undefined;
    if (opts.brief) brief = await invoke<string>('build_recovery_brief', { sessionId: id });
    if (!isLatest(seq)) return false;
    const args: Record<string, unknown> = { sessionId: id };
    if (brief) args.recoveryBrief = brief;
    const info = await invoke<{ id: string; created_at: string; message_count: number }>('continue_session', args);
    const record: SessionRecord = {
      id: info.id,
      created_at: info.created_at,
      ended_at: null,
      title: null,
      message_count: info.message_count,
      change_count: 0,
      resolved: null,
    };
    // The user opened something else meanwhile: the new conversation stays
    // listed, and nothing of the one now open is cancelled or ended.
    if (!isLatest(seq)) {
      sessionActions.prependSession(record);
      return false;
    }
    await cancelRunningTurn();
    if (!isLatest(seq)) {
      sessionActions.prependSession(record);
      return false;
    }
    const { sessionId, isActive } = sessionStore.get();
    if (sessionId && isActive && sessionId !== info.id) endQuietly(sessionId);
    sessionActions.prependSession(record);
    const outcome = await switchTo(info.id, seq);
    if (outcome === 'superseded') return false;
    if (outcome === 'failed') throw new Error('session_unavailable');
    sessionActions.setActiveView('chat');
    sessionActions.setPendingUserMessage({ sessionId: info.id, text: opts.message });
    return true;
  } catch (e) {
    console.error('Failed to start handoff session:', e);
    // A note for a hand-off that was overtaken would land in another conversation.
    if (isLatest(seq)) messageActions.addMessage({ role: 'system', content: t('session.startFailed', { error: errorMessage(e) }) });
    return false;
  }
}

// Deletes a stored conversation. A click that opens it and is still on its
// way is dropped (the delete is the later click); the open conversation, if
// it is this one, stays on screen but is marked gone, so that the next
// message starts a new conversation instead of failing.
export async function deleteSession(id: string): Promise<void> {
  if (navTarget === id) beginNavigation(null);
  navigation.set((s) => ({ deleting: [...s.deleting.filter((d) => d !== id), id] }));
  try {
    await invoke('delete_session', { sessionId: id });
  } finally {
    navigation.set((s) => ({ deleting: s.deleting.filter((d) => d !== id) }));
  }
  markSessionGone(id);
  sessionActions.setPastSessions(sessionStore.get().pastSessions.filter((p) => p.id !== id));
  if (sessionStore.get().sessionId !== id) dropComposer(gate.store.get().account?.userId ?? null, id);
}

// Whenever the open conversation changes, its changes are read.
let lastSessionId: string | null = null;
sessionStore.subscribe(() => {
  const { sessionId } = sessionStore.get();
  if (sessionId === lastSessionId) return;
  lastSessionId = sessionId;
  if (!sessionId) return;
  invoke<JournalEntry[]>('get_changes', { sessionId })
    .then((changes) => {
      if (sessionStore.get().sessionId === sessionId) sessionActions.setChanges(changes);
    })
    .catch(() => {});
});

// The listed record of conversation `sessionId`, for the latest result card.
// It is read at once and again only when something that changes it happened:
// the conversation's changes changed (a turn made one), or the session list
// shows another resolved flag or change count for it (the sidebar marked it,
// or refreshed after a turn). A list refresh that changes nothing for this
// conversation reads nothing. Answers for another open conversation are
// dropped. Returns the unsubscribe.
export function watchSessionRecord(sessionId: string, onRecord: (record: SessionRecord | null) => void): () => void {
  let live = true;
  let reads = 0;
  const keyOf = () => {
    const s = sessionStore.get();
    const listed = s.pastSessions.find((p) => p.id === sessionId);
    return JSON.stringify([s.changes.length, listed?.resolved ?? null, listed?.change_count ?? null]);
  };
  const read = () => {
    const n = ++reads;
    invoke<SessionRecord[]>('list_sessions').then(
      (list) => {
        if (live && n === reads && sessionStore.get().sessionId === sessionId) {
          onRecord(list.find((r) => r.id === sessionId) ?? null);
        }
      },
      () => {},
    );
  };
  let key = keyOf();
  read();
  const off = sessionStore.subscribe(() => {
    const next = keyOf();
    if (next === key) return;
    key = next;
    read();
  });
  return () => {
    live = false;
    off();
  };
}
