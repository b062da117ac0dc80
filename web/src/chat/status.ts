// Small rules of the chat view: the thinking status of a tool call, the
// details line of a failed send, the pending seed and the retry pair. Pure.
import type { ChatMessage } from '../stores/types';

type T = (key: string, params?: Record<string, string | number>) => string;

function hostTarget(raw: string): string | null {
  const host = raw
    .trim()
    .replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, '')
    .split(/[/?#]/)[0]
    .replace(/:\d*$/, '');
  return /^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,60}[A-Za-z0-9])?$/.test(host) ? host : null;
}

function nameTarget(raw: string): string | null {
  const name = raw.trim();
  if (name.length < 1 || name.length > 40) return null;
  if (/[\\/:%$|;&<>"'`*?]/.test(name)) return null;
  if (/^hk[A-Za-z_]*(\s|$)/i.test(name)) return null;
  if (/ --?[A-Za-z0-9]/.test(name)) return null;
  return name;
}

function fileTarget(raw: string): string | null {
  const path = raw.trim();
  if (/^hk[A-Za-z]*[\\/]/i.test(path) || /[$%]/.test(path)) return null;
  const last = path.split(/[/\\]/).at(-1) ?? '';
  if (last.length < 1 || last.length > 40) return null;
  return /^[^\\/:*?"<>|]+\.[A-Za-z0-9]{1,8}$/.test(last) ? last : null;
}

// A short, safe name of what a tool call works on, or null.
export function toolTarget(input: unknown): string | null {
  if (!input || typeof input !== 'object') return null;
  const v = input as Record<string, unknown>;
  const groups: Array<[string[], (s: string) => string | null]> = [
    [['host', 'domain', 'url'], hostTarget],
    [['app_name', 'process_name', 'service_name'], nameTarget],
    [['path', 'source', 'file_path'], fileTarget],
  ];
  for (const [keys, read] of groups) {
    for (const k of keys) {
      if (typeof v[k] !== 'string') continue;
      const found = read(v[k] as string);
      if (found) return found;
    }
  }
  return null;
}

export interface DebugEvent {
  event_type?: string;
  summary?: string;
  detail?: { name?: unknown; input?: unknown } | null;
}

// The status text a debug event sets, or null when it changes nothing.
export function statusFor(e: DebugEvent, t: T, isWindows = false): string | null {
  if (e?.event_type === 'llm_request') return t('chat.thinking');
  if (e?.event_type !== 'tool_call') return null;
  const detailName = typeof e.detail?.name === 'string' && e.detail.name !== '' ? e.detail.name : undefined;
  const name = detailName ?? /Calling (\S+)/.exec(e.summary ?? '')?.[1];
  if (!name) return t('chat.working');
  const key = name === 'move_to_trash' && isWindows ? 'tools.move_to_trashWindows' : `tools.${name}`;
  const own = t(key);
  const label = own === key ? t('chat.workingTool') : own;
  const target = toolTarget(e.detail?.input);
  return target ? `${label} — ${target}` : label;
}

// The agent's current step as the chat shows it, with the moment its clock started.
export interface StepStatus {
  text: string;
  since: number;
}

// The step status after debug event `e` at time `now`: a new step's text
// starts its clock, and an approved call starts it again, because the step
// runs only from the approval on (the time its question was open is not the
// step's). Any other event leaves `previous` as it is.
export function nextStatus(previous: StepStatus | null, e: DebugEvent, t: T, isWindows: boolean, now: number): StepStatus | null {
  const text = statusFor(e, t, isWindows);
  if (text !== null) return { text, since: now };
  if (e?.event_type === 'tool_approved' && previous) return { text: previous.text, since: now };
  return previous;
}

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
