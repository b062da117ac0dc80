import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type Handler } from '../lib/fake_bridge';
import { messageActions, messageStore } from '../stores/messages';
import { initialSessionState, sessionActions, sessionStore } from '../stores/session';
import { deleteSession, markSessionGone, navigation, startNewProblem } from '../sessions/sessions';
import { gate } from '../stores/gate';
import { t } from '../i18n/i18n';
import { composerOf, dropComposer, invalidateAccountDrafts, invalidateAllDrafts, restoreShelved, updateComposer } from '../stores/drafts';
import type { ImageAttachment } from '../stores/types';
import { infoCardText, retryFailedMessage, sendConfirmation, sendEvent, sendFromComposer, sendMessage, storedComposer, type Composer } from './send';

// The bridge answers each command from a table; a function decides per call.
let handlers: Record<string, Handler> = {};
const calls: Array<[string, Record<string, unknown>]> = [];

beforeEach(() => {
  handlers = { set_locale: () => null, get_changes: () => [] };
  calls.length = 0;
  (globalThis as { window?: unknown }).window = new EventTarget();
  installFakeBridge(() => handlers, (cmd, args) => calls.push([cmd, args]));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  sessionStore.replace(initialSessionState());
  messageStore.replace({ messages: [] });
  navigation.replace({ gone: [], opening: false, deleting: [] });
  sessionActions.setSession('A');
});

const envelope = (code: string, retry = false) => `Agent error: ${JSON.stringify({ code, step: 'send', detail: 'd', ...(retry ? { retry } : {}) })}`;
const roles = () => messageStore.get().messages.map((m) => m.role);

describe('sending a message', () => {
  it('takes the message back for a kind that keeps the draft', async () => {
    handlers.send_message_v2 = () => Promise.reject(envelope('session_busy'));
    expect(await sendMessage('  hello  ')).toEqual({ ok: false, sessionId: 'A', code: 'session_busy' });
    const [note] = messageStore.get().messages;
    expect(roles()).toEqual(['system']);
    expect(note.sendError).toBeUndefined();
    expect(sessionStore.get().processingSessionId).toBeNull();
  });

  it('keeps a retryable failure faded with its details', async () => {
    handlers.send_message_v2 = () => Promise.reject(envelope('network_offline', true));
    await sendMessage('hello');
    const [user, note] = messageStore.get().messages;
    expect(user).toMatchObject({ role: 'user', content: 'hello', sendFailed: true });
    expect(note.sendError).toMatchObject({ code: 'network_offline', step: 'send', detail: 'd', retry: true });
  });

  // Its step was shown running (the chat was opened again while it ran);
  // Stop ends the turn, and the chat shows the step and the answer as the
  // record has them.
  it('shows the record of a stopped step once the turn is stopped', async () => {
    messageStore.replace({ messages: [{ id: 'step-x', role: 'system', content: 'Approved: Wait.\n\nRunning: `sleep 61`', timestamp: 1 }] });
    handlers.send_message_v2 = () => ({ text: 'Let me check that.\n[INFO] Stopped by user.' });
    handlers.get_session_messages = () => [
      { id: 'u', role: 'user', content: 'Run it', timestamp: '2026-01-01T10:00:00Z' },
      { id: 'x', role: 'system', content: 'Approved: Wait.\n\nStopped: `sleep 61`', timestamp: '2026-01-01T10:00:01Z' },
      { id: 'a', role: 'assistant', content: 'Let me check that.\n[INFO] Stopped by user.', timestamp: '2026-01-01T10:00:09Z' },
    ];
    await sendMessage('Run it');
    expect(messageStore.get().messages.map((m) => m.content)).toEqual(['Run it', 'Approved: Wait.\n\nStopped: `sleep 61`', 'Let me check that.']);
  });

  it('marks a conversation unread when its answer arrives after the user moved on', async () => {
    let answer!: (v: unknown) => void;
    handlers.send_message_v2 = () => new Promise((r) => (answer = r));
    const sent = sendMessage('hello');
    await vi.waitFor(() => expect(answer).toBeDefined());
    sessionActions.setSession('B');
    messageStore.replace({ messages: [] });
    sessionActions.setProcessingSession('B');
    answer({ text: 'late' });
    await sent;
    expect(messageStore.get().messages).toEqual([]);
    expect(sessionStore.get().unreadSessionIds).toEqual(['A']);
    expect(sessionStore.get().processingSessionId).toBe('B');
  });

  it('links the changes made during the turn to the answer', async () => {
    sessionActions.setChanges([{ id: 'old' } as never]);
    handlers.send_message_v2 = () => ({ text: 'done' });
    handlers.get_changes = () => [{ id: 'old' }, { id: 'new' }];
    await sendMessage('fix it');
    expect(messageStore.get().messages.at(-1)).toMatchObject({ role: 'assistant', changeIds: ['new'] });
  });
});

// The open conversation was deleted (from the sidebar, or while the message
// waited for its turn): a message typed into it starts a new conversation
// and is answered there, never ending in an internal error.
describe('sending into a deleted conversation', () => {
  const notFound = { code: 'internal', step: 'agent', detail: 'Session not found: A' };
  // Every form in which the back end's answer can reach the page.
  const forms: Array<[string, unknown]> = [
    ['prefixed envelope text', `Agent error: ${JSON.stringify(notFound)}`],
    ['envelope text', JSON.stringify(notFound)],
    ['error with the envelope', new Error(JSON.stringify(notFound))],
    ['plain command text', 'Session not found: A'],
  ];
  const sentTo = () => calls.filter((c) => c[0] === 'send_message_v2').map((c) => c[1].sessionId);

  beforeEach(() => {
    handlers.create_session = () => ({ id: 'N', created_at: '2026-01-01T10:00:00Z' });
    handlers.send_message_v2 = (a) => (a.sessionId === 'N' ? { text: 'answered in N' } : Promise.reject(new Error('not expected')));
    messageActions.addMessage({ role: 'assistant', content: 'old transcript' });
  });

  it('starts a new conversation for a message typed after the delete', async () => {
    markSessionGone('A');
    expect(await sendMessage('my wifi is down')).toEqual({ ok: true, sessionId: 'N' });
    expect(sentTo()).toEqual(['N']);
    expect(sessionStore.get().sessionId).toBe('N');
    expect(messageStore.get().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'my wifi is down'],
      ['assistant', 'answered in N'],
    ]);
    expect(calls.map((c) => c[0])).not.toContain('end_session');
  });

  it('keeps the learn mode of the deleted conversation', async () => {
    handlers.set_session_mode = () => null;
    sessionActions.setSessionMode('learn');
    markSessionGone('A');
    await sendMessage('teach this');
    expect(calls.find((c) => c[0] === 'set_session_mode')?.[1]).toEqual({ sessionId: 'N', mode: 'learn' });
    expect(sessionStore.get().sessionMode).toBe('learn');
  });

  for (const [form, error] of forms) {
    it(`sends it again in a new conversation when the back end says it is gone (${form})`, async () => {
      handlers.send_message_v2 = (a) => (a.sessionId === 'N' ? { text: 'answered in N' } : Promise.reject(error));
      expect(await sendMessage('my wifi is down')).toEqual({ ok: true, sessionId: 'N' });
      expect(sentTo()).toEqual(['A', 'N']);
      expect(messageStore.get().messages.map((m) => m.role)).toEqual(['user', 'assistant']);
      expect(messageStore.get().messages.some((m) => m.sendError)).toBe(false);
      expect(sessionStore.get().processingSessionId).toBeNull();
    });
  }

  it('tries a new conversation only once', async () => {
    handlers.send_message_v2 = (a) => Promise.reject(JSON.stringify({ ...notFound, detail: `Session not found: ${String(a.sessionId)}` }));
    expect(await sendMessage('hello')).toMatchObject({ ok: false, sessionId: 'N' });
    expect(sentTo()).toEqual(['A', 'N']);
  });

  it('locks the cards of a deleted conversation, and takes back a click the back end refused as gone', async () => {
    const spa = messageActions.addMessage({ role: 'assistant', content: 'x', assistantUi: { kind: 'spa' } });
    handlers.send_message_v2 = () => Promise.reject(JSON.stringify(notFound));
    await sendConfirmation(spa, 'RUN_STEP');
    expect(messageStore.get().messages.map((m) => m.role)).toEqual(['assistant', 'assistant']);
    expect(messageStore.get().messages.find((m) => m.id === spa)?.actionTaken).toBe(false);
    calls.length = 0;
    await sendConfirmation(spa, 'RUN_STEP');
    await sendEvent('USER_ANSWER_QUESTION', JSON.stringify({ answer: 'yes' }), spa);
    expect(calls).toEqual([]);
  });
});

// Deleting a conversation stops its running turn first, which answers as a
// stop the user never asked for: the window says the conversation was
// deleted, from the click on, whichever kind of turn was running.
describe('deleting a conversation while its turn runs', () => {
  const stopped = { text: '[INFO] Stopped by user.', assistant_ui: { kind: 'info', summary: 'Stopped by user.' } };
  const turns: Array<[string, () => Promise<unknown>]> = [
    ['a message', () => sendMessage('my wifi is down')],
    ['a confirmation', () => sendConfirmation(messageActions.addMessage({ role: 'assistant', content: 'x', assistantUi: { kind: 'spa' } }), 'RUN_STEP')],
    ['an answer', () => sendEvent('USER_ANSWER_QUESTION', JSON.stringify({ answer: 'yes' }))],
  ];
  for (const [name, turn] of turns) {
    it(`says so at once and after ${name}`, async () => {
      let endTurn: (v: unknown) => void = () => {};
      let endDelete: (v: unknown) => void = () => {};
      handlers.send_message_v2 = () => new Promise((r) => (endTurn = r));
      handlers.send_user_event = handlers.send_message_v2;
      handlers.delete_session = () => new Promise((r) => (endDelete = r));
      const running = turn();
      await vi.waitFor(() => expect(calls.some((c) => c[0] === 'send_message_v2' || c[0] === 'send_user_event')).toBe(true));
      const deleting = deleteSession('A');
      expect(navigation.get().deleting).toEqual(['A']);
      endTurn(stopped);
      await running;
      endDelete(null);
      await deleting;
      const last = messageStore.get().messages.at(-1);
      expect([last?.role, last?.content]).toEqual(['system', t('chat.deletedWhileRunning')]);
      expect(navigation.get()).toMatchObject({ deleting: [], gone: ['A'] });
    });
  }

  // The user deleted the running chat and clicked "New chat" at once: the
  // new chat is on its way when the stopped turn answers.
  for (const [name, turn] of turns) {
    it(`keeps the answer of ${name} out of the new chat opened meanwhile`, async () => {
      let endTurn: (v: unknown) => void = () => {};
      let created: (v: unknown) => void = () => {};
      handlers.send_message_v2 = () => new Promise((r) => (endTurn = r));
      handlers.send_user_event = handlers.send_message_v2;
      handlers.delete_session = () => null;
      handlers.cancel_processing = () => null;
      handlers.end_session = () => null;
      handlers.create_session = () => new Promise((r) => (created = r));
      const running = turn();
      await vi.waitFor(() => expect(calls.some((c) => c[0] === 'send_message_v2' || c[0] === 'send_user_event')).toBe(true));
      await deleteSession('A');
      const starting = startNewProblem('default');
      await vi.waitFor(() => expect(calls.some((c) => c[0] === 'create_session')).toBe(true));
      endTurn(stopped);
      await running;
      expect(messageStore.get().messages).toEqual([]);
      created({ id: 'N', created_at: '2026-01-01T10:00:00Z' });
      await starting;
      expect(sessionStore.get().sessionId).toBe('N');
      expect(messageStore.get().messages).toEqual([]);
    });
  }

  it('ends the mark when the deletion fails, and a later stop reads as the stop it is', async () => {
    handlers.delete_session = () => Promise.reject(new Error('attachment_storage_failed'));
    await expect(deleteSession('A')).rejects.toThrow();
    expect(navigation.get()).toMatchObject({ deleting: [], gone: [] });
    handlers.send_message_v2 = () => stopped;
    await sendMessage('again');
    expect(messageStore.get().messages.at(-1)?.content).toBe('[INFO] Stopped by user.');
  });
});

describe('sending while a new conversation is on its way', () => {
  it('sends nothing to the conversation it replaces, then sends to the new one', async () => {
    let created!: (v: unknown) => void;
    handlers.create_session = () => new Promise((r) => (created = r));
    handlers.end_session = () => null;
    handlers.send_message_v2 = (a) => ({ text: `answered in ${String(a.sessionId)}` });
    const starting = startNewProblem('default');
    await vi.waitFor(() => expect(created).toBeDefined());
    // The transcript is already empty: a message now must not reach A.
    expect(await sendMessage('too early')).toBeUndefined();
    created({ id: 'N', created_at: '2026-01-01T10:00:00Z' });
    await starting;
    expect(await sendMessage('now')).toEqual({ ok: true, sessionId: 'N' });
    expect(calls.filter((c) => c[0] === 'send_message_v2').map((c) => c[1].sessionId)).toEqual(['N']);
  });
});

describe('card confirmations and answers', () => {
  const card = () => messageActions.addMessage({ role: 'assistant', content: 'x', assistantUi: { kind: 'spa' } });

  it('gives the card its button back when the turn was never admitted', async () => {
    const id = card();
    handlers.send_message_v2 = () => Promise.reject(envelope('cancelled_before_admission'));
    await sendConfirmation(id, '');
    expect(calls.find((c) => c[0] === 'send_message_v2')?.[1]).toMatchObject({ isConfirmation: true, message: 'Continue' });
    expect(messageStore.get().messages.find((m) => m.id === id)?.actionTaken).toBe(false);
    expect(roles()).toEqual(['assistant', 'system']);
  });

  it('keeps the card taken after a failure that cannot be retried', async () => {
    const id = card();
    handlers.send_message_v2 = () => Promise.reject(envelope('internal'));
    await sendConfirmation(id, 'OPEN_SETTINGS');
    expect(messageStore.get().messages.find((m) => m.id === id)?.actionTaken).toBe(true);
    expect(roles()).toEqual(['assistant', 'user', 'system']);
    expect(messageStore.get().messages[1].content).toBe('OPEN_SETTINGS');
  });

  it('gives a question card back, answer and all, when its answer could not be sent', async () => {
    const question = () => messageActions.addMessage({ role: 'assistant', content: 'q', assistantUi: { kind: 'user_question' } });
    const payload = JSON.stringify({ answer: '[SECRET:wifi_password] stored securely' });
    const cases: Array<[string, boolean, boolean, string[]]> = [
      // kind, retry, card given back, roles left
      ['session_busy', false, true, ['assistant', 'system']],
      ['network_offline', true, true, ['assistant', 'user', 'system']],
      ['internal', false, false, ['assistant', 'user', 'system']],
    ];
    for (const [kind, retry, givenBack, left] of cases) {
      messageStore.replace({ messages: [] });
      const id = question();
      let seenTaken: boolean | undefined;
      handlers.send_user_event = () => {
        seenTaken = messageStore.get().messages.find((m) => m.id === id)?.actionTaken;
        return Promise.reject(envelope(kind, retry));
      };
      await sendEvent('USER_ANSWER_QUESTION', payload, id);
      expect(seenTaken, kind).toBe(true);
      expect(messageStore.get().messages.find((m) => m.id === id)?.actionTaken === true, kind).toBe(!givenBack);
      expect(roles(), kind).toEqual(left);
    }
  });

  it('shows the answer of a question and sends the payload unchanged', async () => {
    handlers.send_user_event = () => ({ text: 'thanks' });
    const payload = JSON.stringify({ answer: 'Home network' });
    await sendEvent('USER_ANSWER_QUESTION', payload);
    expect(calls.find((c) => c[0] === 'send_user_event')?.[1]).toEqual({ sessionId: 'A', eventType: 'USER_ANSWER_QUESTION', payload });
    expect(messageStore.get().messages.map((m) => m.content)).toEqual(['Home network', 'thanks']);
  });
});

describe('retrying', () => {
  it('sends the failed text again without its old note, and never while a turn runs', async () => {
    handlers.send_message_v2 = () => Promise.reject(envelope('network_timeout', true));
    await sendMessage('again please');
    handlers.send_message_v2 = () => ({ text: 'ok' });
    sessionActions.setProcessingSession('B');
    const failed = messageStore.get().messages[0].id;
    retryFailedMessage(failed);
    expect(roles()).toEqual(['user', 'system']);
    sessionActions.setProcessingSession(null);
    const sender = vi.fn();
    retryFailedMessage(failed, sender);
    expect(sender).toHaveBeenCalledWith('again please', []);
    expect(roles()).toEqual([]);
  });
});

describe('information cards', () => {
  it('say the maintenance text for a service or network failure during maintenance', () => {
    const during = 'Zarn is being serviced right now.';
    expect(infoCardText('raw', 'service_unavailable', during)).toBe(during);
    expect(infoCardText('raw', 'network_timeout', during)).toBe(during);
    expect(infoCardText('raw', 'network_timeout', null)).toBe("Zarn's service didn't answer in time. Please try again.");
    expect(infoCardText('The printer is back.', undefined, during)).toBe('The printer is back.');
    expect(infoCardText('raw', 'model_protocol_text', during)).toMatch(/^Zarn could not put an answer together/);
  });
});

// A composer as the chat view keeps it: the drafts store's entry of the
// account and conversation shown. A change of either refills the new one
// from the shelf and drops the composers of deleted conversations, as the
// image hook does.
function composerIn(sessionId: string, chips: Array<ImageAttachment & { origin?: string }>) {
  const account = () => gate.store.get().account?.userId ?? null;
  updateComposer(account(), sessionId, { attachments: chips.map((a) => ({ ...a, origin: a.origin === 'history' ? 'history' : 'new' })) });
  let scope = JSON.stringify([account(), sessionId]);
  const rescope = () => {
    const [a, s] = [account(), sessionStore.get().sessionId];
    if (JSON.stringify([a, s]) === scope || s === null) return;
    scope = JSON.stringify([a, s]);
    for (const id of navigation.get().gone) if (id !== s) dropComposer(a, id);
    restoreShelved(a, s);
  };
  const off = [sessionStore.subscribe(rescope), gate.store.subscribe(rescope)];
  const composer: Composer = {
    sessionId,
    account,
    maxImages: 3,
    maxTotalBytes: 10_000_000,
    markSending: () => {},
    finishSending: () => {},
    ...storedComposer(account(), sessionId),
  };
  const shown = () => composerOf(account(), sessionStore.get().sessionId);
  const state = {
    get text() {
      return shown().text;
    },
    get images() {
      return shown().attachments.map((a) => a.id);
    },
  };
  return { composer, state, close: () => off.forEach((f) => f()) };
}

// A message that left the composer and then failed before any turn took it
// (no conversation to send it to, or a turn refused in the conversation made
// for it) comes back into the composer, text and images; it never ends in an
// internal error, and it never goes out under an account signed in since.
describe('a message typed into a deleted conversation that was not sent', () => {
  const notFound = JSON.stringify({ code: 'internal', step: 'agent', detail: 'Session not found: A' });
  const chip = { id: 'img-1', mime: 'image/png', width: 10, height: 10, byteSize: 100, origin: 'new' };
  const created = { id: 'N', created_at: '2026-01-01T10:00:00Z' };
  const switchAccount = () => {
    gate.store.set({ account: { userId: 'u-2' } });
    invalidateAccountDrafts('u-1');
  };
  // name, how the delete is learnt, create_session, the answer in N, where
  // the composer ends, whether the text and image come back there
  const rows: Array<[string, 'known' | 'answered', Handler, Handler, string, boolean]> = [
    ['no new conversation could be made', 'known', () => Promise.reject(new Error('database is locked')), () => ({ text: 'x' }), 'A', true],
    ['the re-send gets no new conversation', 'answered', () => Promise.reject('Agent error: disk full'), () => ({ text: 'x' }), 'A', true],
    ['the new conversation is busy', 'known', () => created, () => Promise.reject(envelope('session_busy')), 'N', true],
    ['the re-send is stopped before admission', 'answered', () => created, () => Promise.reject(envelope('cancelled_before_admission')), 'N', true],
    ['the re-send hits the context limit', 'answered', () => created, () => Promise.reject(envelope('context_limit_reached')), 'N', true],
    ['the re-send image is refused', 'answered', () => created, () => Promise.reject(envelope('attachment_rate_limited')), 'N', true],
    [
      'another account signed in while the conversation was made',
      'known',
      () => {
        switchAccount();
        return created;
      },
      () => ({ text: 'x' }),
      'N',
      false,
    ],
    [
      'another account signed in and no conversation could be made',
      'answered',
      () => {
        switchAccount();
        return Promise.reject(new Error('not_signed_in'));
      },
      () => ({ text: 'x' }),
      'A',
      false,
    ],
  ];

  beforeEach(() => {
    invalidateAllDrafts();
    gate.store.set({ account: { userId: 'u-1' } });
    handlers.end_session = () => null;
    handlers.discard_image_attachment = () => null;
    messageActions.addMessage({ role: 'assistant', content: 'old transcript' });
  });

  for (const [name, learnt, create, inNew, endsIn, back] of rows) {
    it(name, async () => {
      if (learnt === 'known') markSessionGone('A');
      handlers.create_session = create;
      handlers.send_message_v2 = (a) => (a.sessionId === 'A' ? Promise.reject(notFound) : inNew(a));
      const { composer, state, close } = composerIn('A', [chip]);
      await sendFromComposer('my wifi is down', [chip], composer);
      close();
      expect(sessionStore.get().sessionId).toBe(endsIn);
      expect(state.text).toBe(back ? 'my wifi is down' : '');
      expect(state.images).toEqual(back ? ['img-1'] : []);
      const notes = messageStore.get().messages;
      expect(notes.some((m) => m.sendError || m.content === t('chat.sendError.local'))).toBe(false);
      expect(notes.some((m) => m.role === 'user')).toBe(false);
      expect(sessionStore.get().processingSessionId).toBeNull();
      // Nothing typed under one account goes out under another.
      if (!back) {
        expect(calls.filter((c) => c[0] === 'send_message_v2' && c[1].sessionId !== 'A')).toEqual([]);
        expect(calls).toContainEqual(['discard_image_attachment', { id: 'img-1' }]);
      }
    });
  }
});
