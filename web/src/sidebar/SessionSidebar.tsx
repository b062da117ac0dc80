// The session sidebar: new chat, the knowledge and settings views, and the
// list of past sessions with their menu.
import { memo } from 'preact/compat';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { BookIcon, CheckIcon, GearIcon, PanelIcon, PlusIcon } from '../lib/icons';
import { invoke, listen } from '../lib/ipc';
import { platform } from '../lib/platform';
import { useStore } from '../lib/store';
import { deleteSession, HANDOFF_FIRST_MESSAGE, navigation, refreshSessionList, startHandoff, startNewProblem, switchToProblem } from '../sessions/sessions';
import type { DebugEvent } from '../sessions/steps';
import { sessionActions, sessionStore } from '../stores/session';
import type { SessionRecord } from '../stores/types';
import { startUpdateChecks, updaterStore } from '../updates/updater';
import { exportFileName, sessionDateLabel } from './sidebar';

const REFRESH_MS = 5000;

function patchSession(id: string, patch: Partial<SessionRecord>) {
  sessionActions.setPastSessions(sessionStore.get().pastSessions.map((s) => (s.id === id ? { ...s, ...patch } : s)));
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

interface Menu {
  session: SessionRecord;
  x: number;
  y: number;
  confirmDelete: boolean;
}

function SessionMenu({ menu, onClose, onRename, setMenu }: { menu: Menu; onClose: () => void; onRename: () => void; setMenu: (m: Menu) => void }) {
  const { t } = useTranslation();
  const s = menu.session;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const act = (f: () => void) => () => {
    onClose();
    f();
  };
  return (
    <>
      <div class="menu-layer" onClick={onClose} />
      <div class="session-menu animate-fade-in" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
        <button type="button" role="menuitem" onClick={act(onRename)}>{t('sidebar.rename')}</button>
        {s.resolved !== true && (
          <button
            type="button"
            role="menuitem"
            onClick={act(() =>
              invoke('mark_resolved', { sessionId: s.id, resolved: true }).then(
                () => patchSession(s.id, { resolved: true }),
                (e) => console.error('Failed to update session:', e),
              ),
            )}
          >
            {t('sidebar.markResolved')}
          </button>
        )}
        <button
          type="button"
          role="menuitem"
          onClick={act(() =>
            invoke<string>('export_session', { sessionId: s.id }).then(
              (md) => download(exportFileName(s.title), md),
              (e) => console.error('Failed to export session:', e),
            ),
          )}
        >
          {t('sidebar.export')}
        </button>
        {s.change_count > 0 && (
          <button
            type="button"
            role="menuitem"
            onClick={act(() => {
              sessionActions.setActiveView('chat');
              void startHandoff(s.id, { brief: true, message: HANDOFF_FIRST_MESSAGE });
            })}
          >
            {t('sidebar.somethingBroke')}
          </button>
        )}
        <div class="menu-divider" />
        {menu.confirmDelete ? (
          <div class="menu-confirm">
            <button
              type="button"
              class="danger"
              onClick={act(() =>
                deleteSession(s.id).catch((e) => console.error('Failed to delete session:', e)),
              )}
            >
              {t('sidebar.confirm')}
            </button>
            <button type="button" onClick={() => setMenu({ ...menu, confirmDelete: false })}>{t('sidebar.cancel')}</button>
          </div>
        ) : (
          <button type="button" role="menuitem" class="danger" onClick={() => setMenu({ ...menu, confirmDelete: true })}>
            {t('sidebar.delete')}
          </button>
        )}
      </div>
    </>
  );
}

function RenameField({ title, onDone }: { title: string; onDone: (title: string | null) => void }) {
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      ref={field}
      class="rename-field"
      defaultValue={title}
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish((e.target as HTMLInputElement).value);
        if (e.key === 'Escape') finish(null);
      }}
      onBlur={(e) => finish((e.target as HTMLInputElement).value)}
    />
  );
}

// A row draws again only when its own record or marks changed: its
// callbacks are stable, and a list read again that changed nothing keeps
// every record.
const SessionRow = memo(function SessionRow({ session, shown, unread, deleting, renaming, onMenu, onRenamed }: {
  session: SessionRecord;
  shown: boolean;
  unread: boolean;
  // Its deletion was asked for: it says so at once, and takes no clicks.
  deleting: boolean;
  renaming: boolean;
  onMenu: (session: SessionRecord, e: MouseEvent) => void;
  onRenamed: (session: SessionRecord, title: string | null) => void;
}) {
  const { t, locale } = useTranslation();
  const title = session.title && session.title !== '' ? session.title : t('sidebar.untitledSession');
  if (renaming) return <div class="session-row renaming"><RenameField title={session.title ?? ''} onDone={(title) => onRenamed(session, title)} /></div>;
  const open = () => {
    if (deleting) return;
    sessionActions.setActiveView('chat');
    void switchToProblem(session.id);
  };
  return (
    <div
      class={`session-row row-hover${shown ? ' shown' : ''}${unread ? ' unread' : ''}${deleting ? ' deleting' : ''}`}
      role="button"
      tabIndex={0}
      aria-disabled={deleting || undefined}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open();
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        if (!deleting) onMenu(session, e);
      }}
    >
      <div class="session-text">
        <span class="session-title">{title}</span>
        <span class="session-date">
          {deleting ? t('sidebar.deleting') : sessionDateLabel(session.created_at, locale)}
          {session.resolved === true && <CheckIcon size={11} class="resolved-mark" />}
        </span>
      </div>
      {unread && <span class="unread-dot" aria-label={t('sidebar.newActivity')} role="img" />}
    </div>
  );
});

export function SessionSidebar() {
  const { t } = useTranslation();
  const s = useStore(sessionStore, (st) => ({
    open: st.sidebarOpen,
    view: st.activeView,
    sessionId: st.sessionId,
    past: st.pastSessions,
    unread: st.unreadSessionIds,
  }));
  const updateAvailable = useStore(updaterStore, (u) => u.checkStatus === 'available');
  const deleting = useStore(navigation, (n) => n.deleting);
  const [menu, setMenu] = useState<Menu | null>(null);
  const waited = useRef(sessionStore.get().processingSessionId);
  // The running turn whose chat the list was read for.
  const readFor = useRef<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const openMenu = useCallback((session: SessionRecord, e: MouseEvent) => setMenu({ session, x: e.clientX, y: e.clientY, confirmDelete: false }), []);
  const rename = useCallback(async (session: SessionRecord, value: string | null) => {
    setRenaming(null);
    const title = value?.trim() ?? '';
    if (title === '') return;
    try {
      await invoke('rename_session', { sessionId: session.id, title });
      patchSession(session.id, { title });
    } catch (e) {
      console.error('Failed to rename session:', e);
    }
  }, []);

  useEffect(() => startUpdateChecks(), []);
  useEffect(() => {
    if (!s.open) return;
    void refreshSessionList();
    const timer = setInterval(() => void refreshSessionList(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [s.open, s.sessionId]);
  // A turn this window waited for has ended: its answer, the chat's title and
  // its first messages are stored now, so a new chat is listed at once,
  // titled, rather than at the next read.
  useEffect(
    () =>
      sessionStore.subscribe(() => {
        const now = sessionStore.get().processingSessionId;
        if (now === waited.current) return;
        const ended = waited.current !== null;
        waited.current = now;
        readFor.current = null;
        if (ended && sessionStore.get().sidebarOpen) void refreshSessionList();
      }),
    [],
  );
  // A turn asks the model only once its message is stored, and a chat's
  // first message is stored with the chat's title: a chat not yet listed is
  // read then, once a turn, and shows while its first answer is on its way.
  useEffect(
    () =>
      listen<DebugEvent>('debug-log', (e) => {
        if (e?.event_type !== 'llm_request') return;
        const st = sessionStore.get();
        const id = st.processingSessionId;
        if (id === null || readFor.current === id || !st.sidebarOpen) return;
        if (st.pastSessions.some((p) => p.id === id && p.title !== null)) return;
        readFor.current = id;
        void refreshSessionList();
      }),
    [],
  );

  const settingsLabel = updateAvailable ? t('sidebar.settingsUpdateAvailable') : t('sidebar.settings');
  const toggleView = (view: 'knowledge' | 'settings') =>
    sessionActions.setActiveView(s.view === view ? 'chat' : view);

  if (!s.open) {
    return (
      <nav class="sidebar-rail">
        {!platform.isMac && (
          <button type="button" class="icon-button" title={t('sidebar.showSidebar')} aria-label={t('sidebar.showSidebar')} onClick={() => sessionActions.toggleSidebar()}>
            <PanelIcon size={16} />
          </button>
        )}
        <div class="grow" />
        <button
          type="button"
          class={`icon-button settings-icon${s.view === 'settings' ? ' active' : ''}`}
          title={settingsLabel}
          aria-label={settingsLabel}
          onClick={() => toggleView('settings')}
        >
          <GearIcon size={16} />
          {updateAvailable && <span class="update-dot corner" />}
        </button>
      </nav>
    );
  }


  return (
    <nav class="sidebar" aria-label={t('sidebar.sessions')}>
      <div class="sidebar-top">
        <button
          type="button"
          class="sidebar-new row-hover"
          onClick={() => {
            sessionActions.setActiveView('chat');
            void startNewProblem('default');
          }}
        >
          <span class="icon-tile"><PlusIcon size={14} /></span>
          <span>{t('sidebar.newChat')}</span>
        </button>
        {!platform.isMac && (
          <button type="button" class="icon-button" title={t('sidebar.hideSidebar')} aria-label={t('sidebar.hideSidebar')} onClick={() => sessionActions.toggleSidebar()}>
            <PanelIcon size={16} />
          </button>
        )}
      </div>
      <button
        type="button"
        class={`sidebar-item row-hover${s.view === 'knowledge' ? ' active' : ''}`}
        aria-pressed={s.view === 'knowledge'}
        onClick={() => toggleView('knowledge')}
      >
        <span class={`icon-tile${s.view === 'knowledge' ? ' active' : ''}`}><BookIcon size={14} /></span>
        <span>{t('sidebar.knowledge')}</span>
      </button>
      <div class="divider" />
      <div class="session-list">
        {s.past.length === 0 ? (
          <p class="sessions-empty">{t('sidebar.sessionsEmpty')}</p>
        ) : (
          s.past.map((session) => (
            <SessionRow
              key={session.id}
              session={session}
              shown={session.id === s.sessionId}
              unread={s.unread.includes(session.id)}
              deleting={deleting.includes(session.id)}
              renaming={renaming === session.id}
              onMenu={openMenu}
              onRenamed={rename}
            />
          ))
        )}
      </div>
      <div class="divider" />
      <button
        type="button"
        class={`sidebar-item row-hover${s.view === 'settings' ? ' active' : ''}`}
        title={settingsLabel}
        aria-label={settingsLabel}
        aria-pressed={s.view === 'settings'}
        onClick={() => toggleView('settings')}
      >
        <span class={`icon-tile${s.view === 'settings' ? ' active' : ''}`}><GearIcon size={14} /></span>
        <span>{t('sidebar.settings')}</span>
        {updateAvailable && <span class="update-dot" />}
      </button>
      {menu && (
        <SessionMenu
          menu={menu}
          setMenu={setMenu}
          onClose={() => setMenu(null)}
          onRename={() => setRenaming(menu.session.id)}
        />
      )}
    </nav>
  );
}
