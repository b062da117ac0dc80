// One small line at the bottom of the loading and sign-in screens: the update
// state, the version and a check button.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { useStore } from '../lib/store';
import { timing } from '../lib/timing';
import { progressText } from './AboutUpdate';
import { updater, updaterStore } from './updater';

export function UpdateFooter() {
  const { t } = useTranslation();
  const s = useStore(updaterStore, (u) => u);
  const [version, setVersion] = useState<string | null>(null);
  const [upToDateNote, setUpToDateNote] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    invoke<string>('get_app_version').then(setVersion, () => {});
    return () => clearTimeout(timer.current);
  }, []);

  let update = null;
  if (s.installStatus === 'readyToRestart') {
    update = (
      <>
        <span>{t('updates.readyToRestart')}</span>
        <button type="button" class="btn-link" onClick={() => void updater.restartApp()}>
          {s.restartDeferred ? t('updates.restartWhenReady') : t('updates.restartNow')}
        </button>
        {!s.restartDeferred && <button type="button" class="btn-link" onClick={() => updater.deferRestart()}>{t('updates.later')}</button>}
      </>
    );
  } else if (s.installStatus === 'idle' && s.checkStatus === 'available' && s.availableVersion) {
    update = (
      <>
        <span>{t('updates.signedOutAvailable', { version: s.availableVersion })}</span>
        <button type="button" class="btn-link" onClick={() => void updater.installUpdate()}>{t('updates.install')}</button>
      </>
    );
  } else if (s.installStatus !== 'idle') {
    update = <span>{progressText(s, t)}</span>;
  }

  let message = null;
  if ((s.checkStatus === 'error' || s.installStatus === 'readyToRestart') && s.checkError) {
    message = <span role="alert" class="error-text">{t(`updates.errors.${s.checkError}`)}</span>;
  } else if (upToDateNote && s.checkStatus === 'upToDate') {
    message = <span>{t('updates.upToDate')}</span>;
  } else if (s.installStatus === 'idle' && s.checkStatus !== 'available') {
    message = (
      <button
        type="button"
        class="btn-link"
        disabled={s.checkStatus === 'checking'}
        onClick={() => {
          setUpToDateNote(false);
          updater.checkForUpdate().then(
            (answer) => {
              if (answer?.status === 'upToDate') {
                setUpToDateNote(true);
                clearTimeout(timer.current);
                timer.current = setTimeout(() => setUpToDateNote(false), timing.transientNotice);
              }
            },
            () => {},
          );
        }}
      >
        {s.checkStatus === 'checking' ? t('updates.checking') : t('updates.checkForUpdates')}
      </button>
    );
  }
  return (
    <footer class="update-footer">
      {update}
      {version && <span>{t('settings.versionLine', { version })}</span>}
      {version && message && <span aria-hidden="true">·</span>}
      {message}
    </footer>
  );
}
