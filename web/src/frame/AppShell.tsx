// The signed-in layout: the session sidebar and the main column with the
// summary card, the current view and the approval slot; the content zoom.
import { useEffect } from 'preact/hooks';
import { ApprovalDialog } from '../chat/ApprovalDialog';
import { ChatView } from '../chat/ChatView';
import { ContentZoom } from '../lib/Backdrop';
import { invoke, listen, shell } from '../lib/ipc';
import { useStore } from '../lib/store';
import { KnowledgePanel } from '../knowledge/KnowledgePanel';
import { startFirstConversation, startNewProblem } from '../sessions/sessions';
import { SummaryCard } from '../sessions/SummaryCard';
import { SettingsView } from '../settings/SettingsView';
import { SessionSidebar } from '../sidebar/SessionSidebar';
import { sessionActions, sessionStore } from '../stores/session';
import { applyZoom, zoomActionForKey, zoomStore } from './zoom';

export function AppShell() {
  const activeView = useStore(sessionStore, (s) => s.activeView);
  const zoom = useStore(zoomStore, (z) => z.zoom);

  useEffect(() => {
    invoke<{ productName?: string }>('app_env')
      .then((env) => env.productName ?? 'Zarn', () => 'Zarn')
      .then((title) => shell.setTitle(title).catch(() => {}));
    if (!sessionStore.get().sessionId) void startFirstConversation();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      const action = zoomActionForKey(e.key);
      if (action === null) return;
      e.preventDefault();
      applyZoom(action);
    };
    window.addEventListener('keydown', onKey);
    // The View menu's Zoom In, Zoom Out and Actual Size.
    const offMenu = listen<{ action?: string }>('menu-zoom', (p) => {
      const action = p?.action;
      if (action === 'in' || action === 'out' || action === 'reset') applyZoom(action);
    });
    return () => {
      window.removeEventListener('keydown', onKey);
      offMenu();
    };
  }, []);

  const zoomStyle = zoom === 1 ? {} : { transform: `scale(${zoom})`, transformOrigin: 'top left', width: `${100 / zoom}%`, height: `${100 / zoom}%` };

  return (
    <div class="app-shell">
      <SessionSidebar />
      <main class="main-column">
        <div class="main-zoom" style={zoomStyle}>
          <ContentZoom.Provider value={zoom}>
            <SummaryCard />
            <div class="main-view">
              {activeView === 'knowledge' ? (
                <KnowledgePanel
                  onNewKnowledge={() => {
                    sessionActions.setActiveView('chat');
                    void startNewProblem('learn');
                  }}
                />
              ) : activeView === 'settings' ? (
                <SettingsView />
              ) : (
                <ChatView />
              )}
            </div>
            <ApprovalDialog />
          </ContentZoom.Provider>
        </div>
      </main>
    </div>
  );
}
