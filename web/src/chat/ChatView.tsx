// The chat view: the transcript of the open conversation with its cards, the
// thinking status while a turn runs, and the composer with its stop button.
import type { RefObject } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ActionsTakenBox } from '../changes/ActionsTakenBox';
import { gate } from '../stores/gate';
import { clockTime, useTranslation } from '../i18n/i18n';
import { invoke, listen } from '../lib/ipc';
import { ProductMark } from '../lib/icons';
import { platform } from '../lib/platform';
import { readStored, removeStored } from '../lib/storage';
import { useStore } from '../lib/store';
import { useContextTracker } from '../sessions/context';
import { nextStatus, setStepStatus, stepStatus, type DebugEvent } from '../sessions/steps';
import { navigation } from '../sessions/sessions';
import { composerKey, composerOf, composerStore, OPENING, resolveKey, updateComposer } from '../stores/drafts';
import { messageStore } from '../stores/messages';
import { sessionActions, sessionStore } from '../stores/session';
import type { ChatMessage, ImageAttachment } from '../stores/types';
import { asksForSecret, AssistantCard } from './Cards';
import { ErrorDetails } from './ErrorDetails';
import { AddImageButton, ImageChips, PermissionDialog, SentImages } from './ImageParts';
import { Markdown } from './Markdown';
import { useImages, type Images } from './useImages';
import { cardKindOf } from './reply';
import { retryFailedMessage, sendConfirmation, sendEvent, sendFromComposer, sendMessage, storedComposer, visibleUserText } from './send';
import { isEmptyTranscript, readPendingSeed } from './status';
import './chat.css';

const PENDING_SEED = 'zarn.pendingSeed';

const accountId = () => gate.store.get().account?.userId ?? null;

interface RowProps {
  message: ChatMessage;
  busy: boolean;
  // The conversation was deleted: its cards can no longer answer it.
  locked: boolean;
  latest: boolean;
  latestDone: boolean;
  sessionId: string | null;
  onTypeBelow: () => void;
  onRetry: (id: string) => void;
  canSendAgain: boolean;
  onSendAgain: (a: ImageAttachment) => void;
}

// A row draws again only when its own message or state changed: the rows'
// callbacks are stable, so a key typed in the composer or a new message
// leaves the rows already shown alone.
const MessageRow = memo(function MessageRow({ message, busy, locked, latest, latestDone, sessionId, onTypeBelow, onRetry, canSendAgain, onSendAgain }: RowProps) {
  const { t, locale } = useTranslation();
  if (message.role === 'user') {
    const text = visibleUserText(message.content);
    return (
      <div class={`msg msg-user${message.sendFailed ? ' msg-failed' : ''}`}>
        {text !== '' && <div class="bubble-user">{text}</div>}
        {message.imageAttachments?.length ? <SentImages items={message.imageAttachments} canSendAgain={canSendAgain} onSendAgain={onSendAgain} /> : null}
        {message.sendFailed && (
          <div class="failed-row small">
            <span class="error-text">{t('chat.sendError.notSent')}</span>
            <button type="button" class="btn-link small" disabled={busy} onClick={() => onRetry(message.id)}>
              {t('chat.sendError.retry')}
            </button>
          </div>
        )}
        <span class="msg-time hover-time">{clockTime(message.timestamp, locale)}</span>
      </div>
    );
  }
  if (message.role === 'system') {
    if (message.sendError) {
      return (
        <div class="msg msg-system msg-error" role="status">
          <div>
            {message.content}
            {message.sendError.code !== 'service_unavailable' && <> {t('chat.sendError.suffix')}</>}
          </div>
          <ErrorDetails error={message.sendError} />
          <span class="msg-time">{clockTime(message.timestamp, locale)}</span>
        </div>
      );
    }
    return (
      <div class="msg msg-system" role="status">
        <Markdown text={message.content} />
        <span class="msg-time">{clockTime(message.timestamp, locale)}</span>
      </div>
    );
  }
  const plain = (content: string) => (
    <div class="msg msg-assistant">
      <Markdown text={content} />
      <span class="msg-time hover-time">{clockTime(message.timestamp, locale)}</span>
    </div>
  );
  return (
    <>
      <AssistantCard
        message={message}
        busy={busy || locked}
        latest={latest}
        latestDone={latestDone}
        sessionId={sessionId}
        onConfirm={(id, label, type) => void sendConfirmation(id, label, type)}
        onAnswer={(type, payload) => void sendEvent(type, payload, message.id)}
        onTypeBelow={onTypeBelow}
        plain={plain}
      />
      {message.changeIds && message.changeIds.length > 0 && <ActionsTakenBox ids={message.changeIds} />}
    </>
  );
});

function Thinking({ deleting }: { deleting: boolean }) {
  const { t } = useTranslation();
  const waiting = useStore(sessionStore, (s) => s.pendingApproval !== null);
  const [status, setStatus] = useState(stepStatus);
  const [, tick] = useState(0);
  useEffect(
    () =>
      listen<DebugEvent>('debug-log', (e) => {
        const next = nextStatus(stepStatus(), e, t, platform.isWindows, Date.now());
        if (next !== stepStatus()) {
          setStepStatus(next);
          setStatus(next);
        }
      }),
    [],
  );
  useEffect(() => {
    if (!status) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [status]);
  const seconds = status ? Math.floor((Date.now() - status.since) / 1000) : 0;
  return (
    <div class="thinking" role="status">
      <span class="thinking-dot" />
      <span class="thinking-dot" />
      <span class="thinking-dot" />
      <span class="muted small thinking-text">
        {deleting ? t('sidebar.deleting') : waiting ? t('chat.waitingForAnswer') : `${status ? status.text : t('chat.thinking')}${seconds > 0 ? ` ${seconds}s` : ''}`}
      </span>
    </div>
  );
}

// Keeps listening to progress events even while no turn runs, so the first
// event of a turn is never missed.
function useStatusListener() {
  const { t } = useTranslation();
  useEffect(
    () =>
      listen<DebugEvent>('debug-log', (e) => {
        setStepStatus(nextStatus(stepStatus(), e, t, platform.isWindows, Date.now()));
      }),
    [],
  );
}

interface TranscriptProps {
  messages: ChatMessage[];
  busy: boolean;
  locked: boolean;
  leaving: boolean;
  sessionId: string | null;
  empty: boolean;
  mode: 'default' | 'learn';
  listRef: RefObject<HTMLDivElement>;
  onTypeBelow: () => void;
  onRetry: (id: string) => void;
  canSendAgain: boolean;
  onSendAgain: (a: ImageAttachment) => void;
}

// The conversation: the welcome while it is empty, its messages and the
// thinking status. It knows nothing of the composer, so typing never draws it.
const Transcript = memo(function Transcript({ messages, busy, locked, leaving, sessionId, empty, mode, listRef, ...rowProps }: TranscriptProps) {
  const { t } = useTranslation();
  let latestDone: string | null = null;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (cardKindOf(messages[i]) === 'done') {
      latestDone = messages[i].id;
      break;
    }
  }
  const latest = messages.at(-1)?.id;
  return (
    <div class="transcript" ref={listRef}>
      {empty && (
        <div class="welcome">
          <ProductMark size={48} />
          <h1 class="title-text">{mode === 'learn' ? t('welcome.learnGreeting') : t('welcome.directive.line1')}</h1>
          <p class="muted">{mode === 'learn' ? t('welcome.learnSubtitle') : t('welcome.directive.line2')}</p>
        </div>
      )}
      {messages.map((m) => (
        <MessageRow key={m.id} message={m} busy={busy} locked={locked} latest={m.id === latest} latestDone={m.id === latestDone} sessionId={sessionId} {...rowProps} />
      ))}
      {busy && !empty && <Thinking deleting={leaving} />}
    </div>
  );
});

// What the transcript's rows ask of the composer.
interface ComposerApi {
  send: (text: string, given?: ImageAttachment[]) => void;
  typeBelow: () => void;
}

interface ComposerProps {
  sessionId: string | null;
  account: string | null;
  mode: 'default' | 'learn';
  busy: boolean;
  opening: boolean;
  leaving: boolean;
  secretOpen: boolean;
  empty: boolean;
  issues: Array<{ title: string }>;
  images: Images;
  api: RefObject<ComposerApi | null>;
}

// The composer: one text area for the life of the chat view, in the empty
// chat's welcome and at the foot of a conversation alike, so that the focus
// and every key typed stay with it when the first message moves it down.
// Its text is drawn here alone: a key redraws the composer, nothing else.
function Composer({ sessionId, account, mode, busy, opening, leaving, secretOpen, empty, issues, images, api }: ComposerProps) {
  const { t } = useTranslation();
  // The composer's text is this chat's draft in the store: it outlasts the
  // view, and a send that fails after the user moved on finds it there. While
  // a new chat is on its way (or before the first one exists) the box is the
  // composer of that chat to be: it stays open to the keyboard, and what is
  // typed there becomes the new chat's draft.
  const shownId = opening || sessionId === null ? OPENING : sessionId;
  const draft = useStore(composerStore, () => composerOf(account, shownId).text);
  const setDraft = (text: string) => updateComposer(account, shownId, { text });
  // The text area is the only writer of its own text: the store follows it
  // and is never written back into it. `echoes` are the texts it gave the
  // store that the store has not shown back yet; a store text among them is
  // the store catching up (however late), never a reason to touch the box.
  // Only a write from elsewhere (a failed send's text coming back, a shelved
  // draft) or another chat's composer is put into the box.
  const echoes = useRef<string[]>([]);
  const boxOwner = useRef<{ key: string | null; el: HTMLTextAreaElement | null }>({ key: null, el: null });
  // A text the store already holds, with nothing of the box's on its way,
  // changes nothing there and so is never shown back.
  const giveStore = (text: string) => {
    if (echoes.current.length > 0 || composerOf(account, shownId).text !== text) echoes.current.push(text);
    setDraft(text);
  };
  const writeBox = (text: string) => {
    const el = input.current;
    if (el) el.value = text;
    giveStore(text);
  };
  const boxText = () => input.current?.value ?? draft;
  const [stopping, setStopping] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  // Enter was pressed while Zarn was still answering: the text stays in the
  // box and this says why it was not sent.
  const [heldBack, setHeldBack] = useState(false);
  // A question waits for a secret: the message box is not its place, and a
  // message typed there goes out only once the user says it is a message.
  const [guard, setGuard] = useState(false);
  useEffect(() => setGuard(false), [secretOpen, sessionId]);
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    if (!busy) {
      setStopping(false);
      setHeldBack(false);
    }
  }, [busy]);
  // New chat clicked: the keys typed next are for the chat on its way.
  useEffect(() => {
    if (opening || (sessionId && !busy && empty)) input.current?.focus();
  }, [sessionId, busy, empty, opening]);
  // A key typed while no control has the focus (after a click on the
  // transcript, or once a control that had it went away) is the user
  // writing: it goes into the composer. Another control keeps its keys, and
  // an open dialog keeps the keyboard to itself.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.isComposing || [...e.key].length !== 1) return;
      const el = input.current;
      const at = document.activeElement;
      if (!el || el.disabled || (at !== null && at !== document.body && at !== document.documentElement)) return;
      if (el.closest('[inert]')) return;
      el.focus({ preventScroll: true });
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  // The box shows the store's text only when that text did not come from
  // the box itself (see `echoes`).
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    // A composer handed on (to the chat on its way, then to the new chat) is
    // the same box going on: its keys still on their way follow it there.
    const owner = composerKey(account, shownId);
    if (owner !== (boxOwner.current.key === null ? null : resolveKey(boxOwner.current.key)) || boxOwner.current.el !== el) {
      boxOwner.current = { key: owner, el };
      echoes.current = [];
      el.value = draft;
      return;
    }
    boxOwner.current.key = owner;
    let at = echoes.current.indexOf(draft);
    if (at >= 0) {
      // The same text given twice in a row changes the store only once.
      while (echoes.current[at + 1] === draft) at++;
      echoes.current.splice(0, at + 1);
      return;
    }
    // The box's own newer text is still on its way to the store and will
    // replace whatever was written there meanwhile.
    if (echoes.current.length > 0 || el.value === draft) return;
    el.value = draft;
  }, [draft, shownId, account]);

  // The text area grows with its text (its placeholder counts while empty).
  // Its height is measured on a hidden twin, and set only when it changes:
  // a box whose height came and went on every key would lay the whole
  // conversation above it out again, twice a key.
  const measure = useRef<HTMLTextAreaElement>(null);
  const fitBox = () => {
    const el = input.current;
    const twin = measure.current;
    if (!el || !twin) return;
    twin.style.width = `${el.clientWidth}px`;
    twin.value = el.value === '' ? el.placeholder : el.value;
    const height = `${Math.min(300, Math.max(44, twin.scrollHeight))}px`;
    if (el.style.height !== height) el.style.height = height;
  };
  useLayoutEffect(fitBox, [draft, empty, mode]);

  // The composer's send: a message that was not sent, or whose failure
  // keeps the draft, comes back, or is shelved when the user has moved on.
  const send = (text: string, given?: ImageAttachment[]) => {
    const T = text.trim();
    const A = given ?? images.attachments;
    if ((T === '' && A.length === 0) || busy || opening || leaving || !sessionId) return;
    writeBox('');
    const stored = storedComposer(account, sessionId);
    void sendFromComposer(T, A, {
      sessionId,
      account: accountId,
      maxImages: images.maxImages,
      maxTotalBytes: images.capabilities?.images.maxTotalBytes ?? 0,
      markSending: images.markSending,
      finishSending: images.finishSending,
      ...stored,
      clearAfterSend: (ids) => {
        stored.clearAfterSend(ids);
        images.closeNotice();
      },
    });
  };
  const composerSend = (asMessage = false) => {
    const text = boxText();
    if (busy) {
      // Never dropped: the text waits in the box until the answer is in.
      if (text.trim() !== '' || images.attachments.length > 0) setHeldBack(true);
      return;
    }
    if (secretOpen && !asMessage && (text.trim() !== '' || images.attachments.length > 0)) {
      setGuard(true);
      return;
    }
    setGuard(false);
    send(text);
  };
  const stop = () => {
    if (stopping) return;
    setStopping(true);
    const timer = setTimeout(() => setStopping(false), 3000);
    invoke('cancel_processing').catch((e) => {
      console.error('Failed to cancel:', e instanceof Error ? e.message : String(e));
      clearTimeout(timer);
      setStopping(false);
    });
  };
  api.current = {
    send,
    typeBelow: () => {
      writeBox('');
      input.current?.focus();
    },
  };

  const onPaste = (e: ClipboardEvent) => {
    if (!images.canAttach || images.isImporting || busy) return;
    const items = [...(e.clipboardData?.items ?? [])];
    let files = items.filter((i) => i.kind === 'file' && i.type.startsWith('image/')).map((i) => i.getAsFile()).filter((f): f is File => f !== null);
    if (files.length === 0) files = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith('image/'));
    if (files.length === 0) return;
    e.preventDefault();
    void images.importFiles(files);
  };
  const dropAllowed = () => images.canAttach && !images.isImporting && !busy;
  const placeholder = secretOpen
    ? t('chat.secureComposerPlaceholder')
    : mode === 'learn'
      ? t('chat.learnPlaceholder')
      : images.canAttach
        ? t(platform.isWindows ? 'chat.placeholderWindows' : platform.isMac ? 'chat.placeholderMac' : 'chat.placeholder')
        : t('chat.placeholder');
  const suggestions =
    empty && mode === 'default' && draft.trim() === '' && images.attachments.length === 0
      ? [
          ...issues.map((i) => ({ label: t('chat.checkOn', { title: i.title }), desc: '' })),
          ...(['internetSlow', 'sluggish', 'crashing', 'storage'] as const).map((k) => ({ label: t(`suggestions.${k}`), desc: t(`suggestions.${k}Desc`) })),
        ]
      : null;
  return (
    <>
      <div class="composer-wrap">
        {(images.canAttach || (shownId === OPENING && images.attachments.length > 0)) && <ImageChips images={images} locked={false} />}
        {heldBack && busy && (
          <div class="composer-guard card-soft small" role="status">
            <span>{t('chat.heldBack')}</span>
          </div>
        )}
        {guard && (
          <div class="composer-guard card-soft small" role="alert">
            <span>{t('chat.secureGuard')}</span>
            <button type="button" class="btn-soft btn-small" onClick={() => composerSend(true)}>
              {t('chat.secureGuardSend')}
            </button>
            <button
              type="button"
              class="btn-launch btn-small"
              onClick={() => {
                setGuard(false);
                input.current?.focus();
              }}
            >
              {t('chat.secureGuardEdit')}
            </button>
          </div>
        )}
        <form
          class={`composer-launch composer${dragging ? ' composer-drop' : ''}`}
          onSubmit={(e) => {
            e.preventDefault();
            composerSend();
          }}
          onDragOver={(e) => {
            if (!dropAllowed()) return;
            e.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={(e) => {
            setDragging(false);
            if (!dropAllowed()) return;
            e.preventDefault();
            void images.importFiles([...(e.dataTransfer?.files ?? [])]);
          }}
        >
          {images.canAttach && <AddImageButton images={images} disabled={busy} />}
          <textarea
            ref={input}
            class="composer-input"
            rows={1}
            aria-label={t('chat.sendToZarn')}
            placeholder={placeholder}
            disabled={leaving}
            onInput={(e) => {
              giveStore((e.target as HTMLTextAreaElement).value);
              fitBox();
            }}
            onPaste={onPaste}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                composerSend();
              }
            }}
          />
          <textarea ref={measure} class="composer-measure" rows={1} tabIndex={-1} aria-hidden="true" readOnly />
          {busy ? (
            <button type="button" class="btn-soft btn-small stop-button" title={t('chat.stopProcessing')} onClick={stop}>
              {stopping ? t('chat.stopping') : t('chat.stopProcessing')}
            </button>
          ) : (
            <button
              type="submit"
              class="btn-launch btn-small send-button"
              disabled={(draft.trim() === '' && images.attachments.length === 0) || !sessionId || opening || leaving}
              aria-label={t('chat.sendToZarn')}
            >
              ↑
            </button>
          )}
        </form>
        {images.permissionNeeded && <PermissionDialog onClose={images.dismissPermissionNeeded} />}
      </div>
      {suggestions && (
        <div class="suggestions">
          {suggestions.map((s, i) => (
            <button key={i} type="button" class="suggestion card-soft interactive" disabled={busy || opening} onClick={() => void sendMessage(s.label)}>
              <span>{s.label}</span>
              {s.desc && <span class="muted small">{s.desc}</span>}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

export function ChatView() {
  const messages = useStore(messageStore, (s) => s.messages);
  const { sessionId, mode, processing, pending } = useStore(sessionStore, (s) => ({
    sessionId: s.sessionId,
    mode: s.sessionMode,
    processing: s.processingSessionId,
    pending: s.pendingUserMessage,
  }));
  const account = useStore(gate.store, (s) => s.account?.userId ?? null);
  const gone = useStore(navigation, (s) => sessionId !== null && s.gone.includes(sessionId));
  // Its deletion was asked for and runs: nothing more may be sent to it.
  const leaving = useStore(navigation, (s) => sessionId !== null && s.deleting.includes(sessionId));
  // A new conversation is on its way: the composer waits for it.
  const opening = useStore(navigation, (s) => s.opening);
  useContextTracker(sessionId);
  useStatusListener();
  const [issues, setIssues] = useState<Array<{ title: string }>>([]);
  const list = useRef<HTMLDivElement>(null);
  const busy = processing !== null && processing === sessionId;
  const secretOpen = !gone && !leaving && !busy && asksForSecret(messages.at(-1));
  const empty = isEmptyTranscript(messages);

  const images = useImages(opening || sessionId === null ? OPENING : sessionId, account);
  // The rows' ways into the composer and the pictures, stable for the life
  // of the view so that the rows never draw again for their sake.
  const composer = useRef<ComposerApi | null>(null);
  const imagesNow = useRef(images);
  imagesNow.current = images;
  const onTypeBelow = useCallback(() => composer.current?.typeBelow(), []);
  const onRetry = useCallback((id: string) => retryFailedMessage(id, (text, atts) => composer.current?.send(text, atts)), []);
  const onSendAgain = useCallback((a: ImageAttachment) => imagesNow.current.addExisting(a), []);

  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight, behavior: 'smooth' });
  }, [messages, busy]);
  useEffect(() => {
    if (pending && pending.sessionId === sessionId && !busy) {
      sessionActions.setPendingUserMessage(null);
      void sendMessage(pending.text);
    }
  }, [pending, sessionId, busy]);
  useEffect(() => {
    if (!sessionId || busy || !empty || processing !== null) return;
    const seed = readPendingSeed(readStored(PENDING_SEED), Date.now());
    if (seed.remove) removeStored(PENDING_SEED);
    if (seed.message) void sendMessage(seed.message);
  }, [sessionId, busy, empty, processing]);
  useEffect(() => {
    if (!empty || mode !== 'default') return;
    let live = true;
    invoke<Array<{ title?: string }>>('list_knowledge', { category: 'issues' }).then(
      (entries) => {
        if (live && Array.isArray(entries)) setIssues(entries.slice(0, 2).map((e) => ({ title: String(e.title ?? '') })));
      },
      () => live && setIssues([]),
    );
    return () => {
      live = false;
    };
  }, [empty, mode, sessionId]);

  return (
    <div class={`chat-view${empty ? ' chat-empty' : ''}`}>
      <Transcript
        messages={messages}
        busy={busy}
        locked={gone || leaving}
        leaving={leaving}
        sessionId={sessionId}
        empty={empty}
        mode={mode}
        listRef={list}
        onTypeBelow={onTypeBelow}
        onRetry={onRetry}
        canSendAgain={images.canAttach}
        onSendAgain={onSendAgain}
      />
      <div class="composer-dock">
        <Composer
          sessionId={sessionId}
          account={account}
          mode={mode}
          busy={busy}
          opening={opening}
          leaving={leaving}
          secretOpen={secretOpen}
          empty={empty}
          issues={issues}
          images={images}
          api={composer}
        />
      </div>
    </div>
  );
}
