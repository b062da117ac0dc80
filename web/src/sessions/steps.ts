// The step a turn is in, as the chat's thinking line shows it: its label,
// read from the turn's progress events, and the moment its clock started.
import { sessionStore } from '../stores/session';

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

// The agent's current step, from its progress events; kept between turns
// so the next turn shows it until its own first event.
let lastStatus: StepStatus | null = null;

export const stepStatus = () => lastStatus;

export function setStepStatus(status: StepStatus | null) {
  lastStatus = status;
}

// A step that was already running when this window opened its chat (the
// page was loaded again meanwhile): its label, on the step's own clock.
export function showRunningStep(status: StepStatus) {
  lastStatus = status;
  // Its clock is the step's own: the turn it belongs to is under way already.
  runningTurn = sessionStore.get().processingSessionId ?? 'running';
}

// A turn that begins shows the last step's text until its own first event,
// but on a clock of its own: the seconds of the step before are not this
// turn's.
let runningTurn: string | null = sessionStore.get().processingSessionId;
sessionStore.subscribe(() => {
  const now = sessionStore.get().processingSessionId;
  if (now !== null && runningTurn === null && lastStatus) lastStatus = { text: lastStatus.text, since: Date.now() };
  runningTurn = now;
});
