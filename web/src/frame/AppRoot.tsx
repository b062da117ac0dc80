// The page's root: theme, interface language for the native menu, periodic
// update and notice checks, the splash's end, and the sign-in gate.
import { useEffect } from 'preact/hooks';
import { currentLocale, onLocaleChange } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { followThemePreference } from '../settings/theme';
import { startNoticeChecks } from '../updates/notices';
import { startUpdateChecks } from '../updates/updater';
import { AppShell } from './AppShell';
import { SignInGate } from './SignInGate';

function removeSplash() {
  const splash = document.getElementById('splash');
  if (!splash) return;
  splash.classList.add('fade-out');
  setTimeout(() => splash.remove(), 300);
}

export function AppRoot() {
  useEffect(() => {
    const stopTheme = followThemePreference();
    startUpdateChecks();
    startNoticeChecks();
    removeSplash();
    const tellMenu = () => invoke('set_ui_locale', { locale: currentLocale() }).catch(() => {});
    void tellMenu();
    const stopLocale = onLocaleChange(() => void tellMenu());
    return () => {
      stopTheme();
      stopLocale();
    };
  }, []);
  return (
    <SignInGate>
      <AppShell />
    </SignInGate>
  );
}
