// The signed-in layout: the session sidebar and the main column with the
// summary card, the current view and the approval slot; the content zoom.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApprovalDialog } from '../chat/ApprovalDialog';
import { ChatView } from '../chat/ChatView';
import { ContentZoom } from '../lib/Backdrop';
import { invoke, shell } from '../lib/ipc';
import { useStore } from '../lib/store';
import { KnowledgePanel } from '../knowledge/KnowledgePanel';
import { startFirstConversation, startNewProblem } from '../sessions/sessions';
import { SummaryCard } from '../sessions/SummaryCard';
import { SettingsView } from '../settings/SettingsView';
import { SessionSidebar } from '../sidebar/SessionSidebar';
import { sessionActions, sessionStore } from '../stores/session';
import { loadZoom, saveZoom, zoomForKey } from './zoom';

export function AppShell() {
  const activeView = useStore(sessionStore, (s) => s.activeView);
  const [zoom, setZoom] = useState(loadZoom);
  // Key presses can come faster than renders: each one steps from the last
  // step taken, not from the zoom of the last render.
  const zoomNow = useRef(zoom);

  useEffect(() => {
    invoke<{ productName?: string }>('app_env')
      .then((env) => env.productName ?? 'Zarn', () => 'Zarn')
      .then((title) => shell.setTitle(title).catch(() => {}));
    if (!sessionStore.get().sessionId) void startFirstConversation();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      const next = zoomForKey(zoomNow.current, e.key);
      if (next === null) return;
      e.preventDefault();
      zoomNow.current = next;
      setZoom(next);
      saveZoom(next);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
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
