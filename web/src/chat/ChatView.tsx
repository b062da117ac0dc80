// The chat view: the transcript of the open conversation, the composer and
// the thinking indicator. Cards, approvals, images and the change log attach
// to the slots marked below.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { invoke, listen } from '../lib/ipc';
import { ProductMark } from '../lib/icons';
import { useStore } from '../lib/store';
import { useContextTracker } from '../sessions/context';
import { messageStore } from '../stores/messages';
import { sessionActions, sessionStore } from '../stores/session';
import type { ChatMessage } from '../stores/types';
import { Markdown } from './Markdown';
import { sendMessage, visibleUserText } from './send';

function clockTime(ts: number, locale: string) {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(ts);
}

function MessageRow({ message }: { message: ChatMessage }) {
  const { locale } = useTranslation();
  const fmt = locale === 'es' ? 'es-ES' : locale === 'zh' ? 'zh-CN' : 'en-US';
  if (message.role === 'user') {
    return (
      <div class="msg msg-user">
        <div class="bubble-user">{visibleUserText(message.content)}</div>
        <span class="msg-time">{clockTime(message.timestamp, fmt)}</span>
      </div>
    );
  }
  if (message.role === 'system') {
    return (
      <div class={`msg msg-system${message.sendError ? ' msg-error' : ''}`} role="status">
        <Markdown text={message.content} />
      </div>
    );
  }
  return (
    <div class="msg msg-assistant">
      <Markdown text={message.content} />
      <span class="msg-time">{clockTime(message.timestamp, fmt)}</span>
    </div>
  );
}

function Thinking() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<{ text: string; since: number } | null>(null);
  const [, tick] = useState(0);
  useEffect(
    () =>
      listen<{ event_type?: string; summary?: string; detail?: { name?: string } }>('debug-log', (e) => {
        if (e?.event_type === 'llm_request') setStatus({ text: t('chat.thinking'), since: Date.now() });
        if (e?.event_type === 'tool_call') {
          const name = e.detail?.name ?? /Calling (\S+)/.exec(e.summary ?? '')?.[1];
          const key = `tools.${name}`;
          const label = !name ? t('chat.working') : t(key) === key ? t('chat.workingTool') : t(key);
          setStatus({ text: label, since: Date.now() });
        }
      }),
    [],
  );
  useEffect(() => {
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="thinking" role="status">
      <span class="thinking-dot" />
      <span class="thinking-dot" />
      <span class="thinking-dot" />
      <span class="muted small">
        {status ? `${status.text} ${Math.floor((Date.now() - status.since) / 1000)}s` : t('chat.thinking')}
      </span>
    </div>
  );
}

export function ChatView() {
  const { t } = useTranslation();
  const messages = useStore(messageStore, (s) => s.messages);
  const { sessionId, mode, processing, pending } = useStore(sessionStore, (s) => ({
    sessionId: s.sessionId,
    mode: s.sessionMode,
    processing: s.processingSessionId,
    pending: s.pendingUserMessage,
  }));
  useContextTracker(sessionId);
  const [draft, setDraft] = useState('');
  const [stopping, setStopping] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const busy = processing !== null && processing === sessionId;

  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [messages.length]);
  useEffect(() => {
    if (!busy) setStopping(false);
  }, [busy]);
  useEffect(() => {
    if (pending && pending.sessionId === sessionId && !busy) {
      sessionActions.setPendingUserMessage(null);
      void sendMessage(pending.text);
    }
  }, [pending, sessionId, busy]);

  const send = (text: string) => {
    if (busy || text.trim() === '') return;
    setDraft('');
    void sendMessage(text).then((r) => {
      if (r && !r.ok && sessionStore.get().sessionId === r.sessionId) setDraft((d) => (d === '' ? text.trim() : d));
    });
  };
  const stop = () => {
    if (stopping) return;
    setStopping(true);
    const timer = setTimeout(() => setStopping(false), 3000);
    invoke('cancel_processing').catch(() => {
      clearTimeout(timer);
      setStopping(false);
    });
  };

  const empty = messages.length === 0 || (messages.length === 1 && messages[0].role === 'system' && !messages[0].contextHandoff);
  const composer = (
    <form
      class="composer-launch composer"
      onSubmit={(e) => {
        e.preventDefault();
        send(draft);
      }}
    >
      <textarea
        class="composer-input"
        rows={2}
        aria-label={t('chat.sendToZarn')}
        placeholder={mode === 'learn' ? t('chat.learnPlaceholder') : t('chat.placeholder')}
        value={draft}
        onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            send(draft);
          }
        }}
      />
      {busy ? (
        <button type="button" class="btn-soft btn-small" onClick={stop}>
          {stopping ? t('chat.stopping') : t('chat.stopProcessing')}
        </button>
      ) : (
        <button type="submit" class="btn-launch btn-small" disabled={draft.trim() === '' || !sessionId} aria-label={t('chat.sendToZarn')}>
          ↑
        </button>
      )}
    </form>
  );

  if (empty) {
    return (
      <div class="chat-view chat-empty">
        <div class="welcome">
          <ProductMark size={48} />
          <h1 class="title-text">{mode === 'learn' ? t('welcome.learnGreeting') : t('welcome.directive.line1')}</h1>
          <p class="muted">{mode === 'learn' ? t('welcome.learnSubtitle') : t('welcome.directive.line2')}</p>
          {messages.map((m) => <MessageRow key={m.id} message={m} />)}
          {composer}
          {mode === 'default' && draft.trim() === '' && (
            <div class="suggestions">
              {(['internetSlow', 'sluggish', 'crashing', 'storage'] as const).map((k) => (
                <button key={k} type="button" class="suggestion card-soft interactive" disabled={busy} onClick={() => send(t(`suggestions.${k}`))}>
                  <span>{t(`suggestions.${k}`)}</span>
                  <span class="muted small">{t(`suggestions.${k}Desc`)}</span>
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
    );
  }
  return (
    <div class="chat-view">
      <div class="transcript" ref={list}>
        {messages.map((m) => <MessageRow key={m.id} message={m} />)}
        {busy && <Thinking />}
      </div>
      <div class="composer-dock">{composer}</div>
    </div>
  );
}
