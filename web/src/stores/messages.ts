// The message store: the chat transcript of the open conversation.
import { createStore } from '../lib/store';
import type { ChatMessage } from './types';

export const messageStore = createStore<{ messages: ChatMessage[] }>({ messages: [] });

let counter = 0;

export function newMessageId(now = Date.now()): string {
  counter += 1;
  return `msg_${now}_${counter}`;
}

const set = messageStore.set;

export const messageActions = {
  addMessage(message: Omit<ChatMessage, 'id' | 'timestamp'>): string {
    const now = Date.now();
    const id = newMessageId(now);
    set((s) => ({ messages: [...s.messages, { ...message, id, timestamp: now } as ChatMessage] }));
    return id;
  },
  removeMessage: (id: string) => set((s) => ({ messages: s.messages.filter((m) => m.id !== id) })),
  setMessages: (messages: ChatMessage[]) => set({ messages: [...messages] }),
  updateMessage(id: string, patch: Partial<ChatMessage>) {
    set((s) => ({ messages: s.messages.map((m) => (m.id === id ? { ...m, ...patch } : m)) }));
  },
  markActionTaken(id: string) {
    messageActions.updateMessage(id, { actionTaken: true });
  },
  clearMessages: () => set({ messages: [] }),
};

// Diagnostic hook on the global scope: a look at the transcript and its cards.
interface SnapshotEntry {
  id: string;
  role: string;
  content: string;
  assistantUi: unknown;
}

function snapshot(): SnapshotEntry[] {
  return messageStore.get().messages.map((m) => ({
    id: m.id,
    role: m.role,
    content: m.content.slice(0, 80),
    assistantUi: m.assistantUi,
  }));
}

export const chatDebug = {
  snapshot,
  last: () => messageStore.get().messages.at(-1),
  lastAssistantUi: () => messageStore.get().messages.at(-1)?.assistantUi,
  diff(previous: SnapshotEntry[]) {
    const before = new Map(previous.map((e) => [e.id, e]));
    const out: Record<string, unknown> = {};
    for (const now of snapshot()) {
      const was = before.get(now.id);
      if (!was) out[now.id] = { change: 'added', to: now };
      else if (JSON.stringify(was.assistantUi) !== JSON.stringify(now.assistantUi)) {
        out[now.id] = { change: 'assistantUi', from: was.assistantUi, to: now.assistantUi };
      } else if (was.content !== now.content) {
        out[now.id] = { change: 'content', from: was.content, to: now.content };
      }
    }
    return out;
  },
};
