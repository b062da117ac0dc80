// Platform words, fixed once at page load from the browser's platform name.

export function platformOf(name: string) {
  if (name.startsWith('Mac')) return { device: 'Mac', osName: 'macOS', tag: 'macos', isMac: true, isWindows: false };
  if (name.startsWith('Win')) return { device: 'PC', osName: 'Windows', tag: 'windows', isMac: false, isWindows: true };
  return { device: 'computer', osName: 'Linux', tag: 'linux', isMac: false, isWindows: false };
}

export const platform = platformOf(typeof navigator === 'undefined' ? '' : navigator.platform || '');
