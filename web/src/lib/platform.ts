// Platform words, fixed once at page load from the browser's platform name.

export function platformOf(name: string) {
  if (name.startsWith('Mac')) return { device: 'Mac', osName: 'macOS', tag: 'macos', isMac: true, isWindows: false };
  if (name.startsWith('Win')) return { device: 'PC', osName: 'Windows', tag: 'windows', isMac: false, isWindows: true };
  return { device: 'computer', osName: 'Linux', tag: 'linux', isMac: false, isWindows: false };
}

// The device word of a text in the page's language: "Mac" and "PC" are names
// in every language; the general word is translated.
const generalDevice: Record<string, string> = { en: 'computer', es: 'ordenador', zh: '电脑' };

export function deviceWord(device: string, locale: string): string {
  return device === 'computer' ? (generalDevice[locale] ?? device) : device;
}

export const platform = platformOf(typeof navigator === 'undefined' ? '' : navigator.platform || '');
