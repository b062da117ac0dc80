// The content zoom of the main column, kept in local storage.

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
