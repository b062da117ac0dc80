// The page's local storage, read and written without ever throwing: storage
// can be full, disabled or refused, and no view may fail because of it.

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// False when the value could not be kept.
export function writeStored(key: string, value: string): boolean {
  try {
    globalThis.localStorage?.setItem(key, value);
    return globalThis.localStorage !== undefined;
  } catch {
    return false;
  }
}

export function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* nothing kept, nothing to remove */
  }
}
