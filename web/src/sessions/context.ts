// The context status of the open conversation: read from the back end and
// replaced by "context-usage" events; the chat holds it.
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../lib/ipc';
import { sessionStore } from '../stores/session';

export interface ContextSnapshot {
  policyVersion: string;
  inputTokens: number;
  inputLimit: number;
  outputReserve: number;
  totalLimit: number;
  level: string;
  countingMethod: string;
  reservationMicrousd: number;
  sessionId?: string;
}

export type ContextStatus =
  | { state: 'loading' | 'unmeasured' | 'unavailable'; snapshot: null }
  | { state: 'available'; snapshot: ContextSnapshot };

const nonNegative = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function isValidSnapshot(v: unknown): v is ContextSnapshot {
  if (!v || typeof v !== 'object') return false;
  const s = v as Record<string, unknown>;
  return (
    s.policyVersion === 'zarn-context-v1' &&
    ['normal', 'warning', 'critical', 'blocked'].includes(s.level as string) &&
    s.countingMethod === 'deepseek-v4.1-estimate' &&
    ['inputTokens', 'inputLimit', 'outputReserve', 'totalLimit', 'reservationMicrousd'].every((k) => nonNegative(s[k])) &&
    (s.inputLimit as number) > 0
  );
}

export function statusOf(answer: unknown): ContextStatus {
  if (answer === null) return { state: 'unmeasured', snapshot: null };
  return isValidSnapshot(answer) ? { state: 'available', snapshot: answer } : { state: 'unavailable', snapshot: null };
}

export function useContextTracker(sessionId: string | null): { status: ContextStatus; refresh: () => void } {
  const [status, setStatus] = useState<ContextStatus>({ state: 'loading', snapshot: null });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!sessionId) return;
    let running = true;
    let counter = 0;
    setStatus({ state: 'loading', snapshot: null });
    const read = () => {
      const mine = ++counter;
      invoke('get_context_status', { sessionId }).then(
        (answer) => {
          if (running && mine === counter && sessionStore.get().sessionId === sessionId) setStatus(statusOf(answer));
        },
        () => {
          if (running && mine === counter && sessionStore.get().sessionId === sessionId) {
            setStatus({ state: 'unavailable', snapshot: null });
          }
        },
      );
    };
    read();
    const stop = listen<Record<string, unknown>>('context-usage', (payload) => {
      if (payload?.sessionId !== sessionId) return;
      counter += 1;
      setStatus(isValidSnapshot(payload) ? { state: 'available', snapshot: payload } : { state: 'unavailable', snapshot: null });
    });
    const onVisible = () => {
      if (!document.hidden) read();
    };
    window.addEventListener('focus', read);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('zarn:refresh-context-status', read);
    return () => {
      running = false;
      stop();
      window.removeEventListener('focus', read);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('zarn:refresh-context-status', read);
    };
  }, [sessionId, tick]);
  return { status, refresh: () => setTick((n) => n + 1) };
}
