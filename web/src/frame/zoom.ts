// The content zoom of the main column, kept in local storage.
import { createStore } from '../lib/store';

export function readZoom(stored: string | null): number {
  if (stored == null || stored.trim() === '') return 1;
  const n = Number(stored);
  if (!Number.isFinite(n)) return 1;
  return Math.min(2, Math.max(0.5, n));
}

export function zoomForKey(zoom: number, key: string): number | null {
  if (key === '=' || key === '+') return Math.min(2, zoom + 0.1);
  if (key === '-') return Math.max(0.5, zoom - 0.1);
  if (key === '0') return 1;
  return null;
}

export function loadZoom(): number {
  try {
    return readZoom(localStorage.getItem('zarn-zoom'));
  } catch {
    return 1;
  }
}

export function saveZoom(zoom: number) {
  try {
    localStorage.setItem('zarn-zoom', String(zoom));
  } catch {
    /* storage unavailable */
  }
}

// The zoom of the window's content, shared by the main column and by what
// opens over it from the header (the account menu and its dialog): the keys
// and the View menu's zoom items step it alike.
export const zoomStore = createStore<{ zoom: number }>({ zoom: loadZoom() });

export type ZoomAction = 'in' | 'out' | 'reset';

export function zoomForAction(zoom: number, action: ZoomAction): number {
  return zoomForKey(zoom, action === 'in' ? '+' : action === 'out' ? '-' : '0')!;
}

// Steps from the last step taken, so key presses faster than renders all count.
export function applyZoom(action: ZoomAction) {
  const next = zoomForAction(zoomStore.get().zoom, action);
  zoomStore.set({ zoom: next });
  saveZoom(next);
}

export function zoomActionForKey(key: string): ZoomAction | null {
  if (key === '=' || key === '+') return 'in';
  if (key === '-') return 'out';
  if (key === '0') return 'reset';
  return null;
}
