// The link rule: only https URLs with a host and without credentials, and
// mailto URLs with an address, may leave the application.
import { shell } from './ipc';

export function safeExternalUrl(text: string | null | undefined): string | null {
  if (text == null) return null;
  const trimmed = text.trim();
  if (trimmed === '' || /[\u0000-\u0020\u007f]/.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol === 'mailto:') return url.pathname !== '' ? trimmed : null;
  if (url.protocol === 'https:') {
    if (url.username !== '' || url.password !== '' || url.hostname === '') return null;
    return trimmed;
  }
  return null;
}

export function openExternal(url: string): Promise<unknown> {
  return shell.openUrl(url);
}
