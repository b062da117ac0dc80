// The session store: the open conversation and the window's shared state.
import { createStore } from '../lib/store';
import type { ApprovalRequest, JournalEntry, SessionRecord } from './types';

export type View = 'chat' | 'knowledge' | 'settings';

export interface SessionState {
  sessionId: string | null;
  isActive: boolean;
  sessionMode: 'default' | 'learn';
  processingSessionId: string | null;
  changes: JournalEntry[];
  pendingApproval: ApprovalRequest | null;
  sidebarOpen: boolean;
  activeView: View;
  pastSessions: SessionRecord[];
  unreadSessionIds: string[];
  pendingUserMessage: { sessionId: string; text: string } | null;
}

export const initialSessionState = (): SessionState => ({
  sessionId: null,
  isActive: false,
  sessionMode: 'default',
  processingSessionId: null,
  changes: [],
  pendingApproval: null,
  sidebarOpen: true,
  activeView: 'chat',
  pastSessions: [],
  unreadSessionIds: [],
  pendingUserMessage: null,
});

export const sessionStore = createStore<SessionState>(initialSessionState());

const set = sessionStore.set;

export const sessionActions = {
  setSession(id: string) {
    set((s) => ({
      sessionId: id,
      isActive: true,
      sessionMode: 'default',
      changes: [],
      pendingApproval: null,
      unreadSessionIds: s.unreadSessionIds.filter((u) => u !== id),
    }));
  },
  endSession() {
    set({ isActive: false, sessionMode: 'default', pendingApproval: null });
  },
  setSessionMode: (sessionMode: SessionState['sessionMode']) => set({ sessionMode }),
  setProcessingSession: (processingSessionId: string | null) => set({ processingSessionId }),
  setChanges: (changes: JournalEntry[]) => set({ changes: [...changes] }),
  setPendingApproval: (pendingApproval: ApprovalRequest | null) => set({ pendingApproval }),
  setActiveView: (activeView: View) => set({ activeView }),
  setPastSessions: (pastSessions: SessionRecord[]) => set({ pastSessions: [...pastSessions] }),
  setPendingUserMessage: (pendingUserMessage: SessionState['pendingUserMessage']) =>
    set({ pendingUserMessage }),
  toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
  prependSession(record: SessionRecord) {
    set((s) => ({ pastSessions: [record, ...s.pastSessions.filter((p) => p.id !== record.id)] }));
  },
  markSessionUnread(id: string) {
    set((s) =>
      id === s.sessionId || s.unreadSessionIds.includes(id)
        ? {}
        : { unreadSessionIds: [...s.unreadSessionIds, id] },
    );
  },
};
