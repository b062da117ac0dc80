// Small rules of the chat view: the details line of a failed send, the
// pending seed and the retry pair. Pure.
import type { ChatMessage } from '../stores/types';

export interface SendErrorInfo {
  code: string;
  step?: string;
  detail?: string;
  at: number;
}

export function errorDetailsLine(err: SendErrorInfo, product: string): string {
  const parts = [err.code];
  if (err.step) parts.push(`step=${err.step}`);
  if (err.detail) parts.push(err.detail);
  parts.push(product);
  const at = new Date(err.at);
  if (!Number.isNaN(at.getTime())) parts.push(at.toISOString().replace(/\.\d{3}Z$/, 'Z'));
  return parts.join(' · ');
}

// The message of a pending seed, or null; `remove` tells whether the key goes.
export function readPendingSeed(raw: string | null, now: number): { message: string | null; remove: boolean } {
  if (raw === null) return { message: null, remove: false };
  try {
    const seed = JSON.parse(raw) as { message?: unknown; expiresAt?: unknown };
    const ok =
      seed && typeof seed.message === 'string' && seed.message !== '' && typeof seed.expiresAt === 'number' && seed.expiresAt >= now;
    return { message: ok ? (seed.message as string) : null, remove: true };
  } catch {
    return { message: null, remove: true };
  }
}

// The transcript counts as empty with no message, or only one system note
// that is not a hand-off seed.
export function isEmptyTranscript(messages: ChatMessage[]): boolean {
  return messages.length === 0 || (messages.length === 1 && messages[0].role === 'system' && !messages[0].contextHandoff);
}

// The failed user message and the error note that belongs to it: the first
// system message with error details after it and before the next user message.
export function retryPair(messages: ChatMessage[], id: string): { user: ChatMessage; note: ChatMessage | null } | null {
  const at = messages.findIndex((m) => m.id === id);
  if (at < 0 || !messages[at].sendFailed) return null;
  let note: ChatMessage | null = null;
  for (const m of messages.slice(at + 1)) {
    if (m.role === 'user') break;
    if (m.role === 'system' && m.sendError) {
      note = m;
      break;
    }
  }
  return { user: messages[at], note };
}
