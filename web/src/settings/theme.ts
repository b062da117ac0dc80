// The theme preference: stored under "zarn-theme", applied as the class
// "light" on the root element, following the system while "system".
import { createStore } from '../lib/store';

export type ThemePreference = 'system' | 'light' | 'dark';

export function readTheme(stored: string | null): ThemePreference {
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

function stored(): ThemePreference {
  try {
    return readTheme(localStorage.getItem('zarn-theme'));
  } catch {
    return 'system';
  }
}

export const themeStore = createStore<{ preference: ThemePreference }>({ preference: stored() });

const systemLight = () => window.matchMedia?.('(prefers-color-scheme: light)').matches ?? false;

export function applyTheme(preference: ThemePreference, light = systemLight()) {
  const isLight = preference === 'light' || (preference === 'system' && light);
  document.documentElement.classList.toggle('light', isLight);
}

export function setThemePreference(preference: ThemePreference) {
  applyTheme(preference);
  themeStore.set({ preference });
  try {
    localStorage.setItem('zarn-theme', preference);
  } catch {
    /* storage unavailable */
  }
}

// Applies the preference now and again whenever the system's scheme changes
// while the preference is "system".
export function followThemePreference(): () => void {
  applyTheme(themeStore.get().preference);
  const query = window.matchMedia?.('(prefers-color-scheme: light)');
  if (!query) return () => {};
  const onChange = () => {
    if (themeStore.get().preference === 'system') applyTheme('system', query.matches);
  };
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}
