// The update part of the about card: state text, actions, release notes,
// progress and the error.
import type { ComponentChildren } from 'preact';
import { currentLocale, dateLocale, useTranslation } from '../i18n/i18n';
import { useStore } from '../lib/store';
import { updater, updaterStore, type UpdaterState } from './updater';

export function progressText(s: UpdaterState, t: (k: string, p?: Record<string, string | number>) => string): string {
  if (s.installStatus === 'installing') return t('updates.installing');
  if (s.downloadProgress && s.downloadProgress.total != null) {
    return t('updates.downloadingProgress', { downloaded: s.downloadProgress.downloaded, total: s.downloadProgress.total });
  }
  return t('updates.downloading');
}

export function UpdateStateText() {
  const { t } = useTranslation();
  const s = useStore(updaterStore, (u) => u);
  if (s.installStatus === 'readyToRestart') return <span class="muted small">{t('updates.readyToRestart')}</span>;
  if (s.installStatus === 'downloading') return <span class="muted small">{t('updates.downloading')}</span>;
  if (s.installStatus === 'installing') return <span class="muted small">{t('updates.installing')}</span>;
  if (s.availableVersion && s.checkStatus === 'available') {
    return <span class="muted small">{t('updates.availableVersion', { version: s.availableVersion })}</span>;
  }
  if (s.checkStatus === 'checking') return <span class="muted small">{t('updates.checking')}</span>;
  if (s.checkStatus === 'error') return <span class="error-text small">{t('updates.needsAttention')}</span>;
  if (s.checkStatus === 'upToDate') return <span class="muted small">{t('updates.upToDate')}</span>;
  return <span class="muted small">{t('updates.notChecked')}</span>;
}

export function AboutUpdate({ left }: { left: ComponentChildren }) {
  const { t } = useTranslation();
  const s = useStore(updaterStore, (u) => u);
  const available = s.checkStatus === 'available' && s.availableVersion;
  const blocked = s.settingsLoading || s.installStatus !== 'idle';
  const check = () => void updater.checkForUpdate().catch(() => {});
  let actions: ComponentChildren = null;
  if (s.installStatus === 'readyToRestart') {
    actions = (
      <>
        <button type="button" class="btn-launch btn-small" onClick={() => void updater.restartApp()}>
          {s.restartDeferred ? t('updates.restartWhenReady') : t('updates.restartNow')}
        </button>
        {!s.restartDeferred && (
          <button type="button" class="btn-soft btn-small" onClick={() => updater.deferRestart()}>{t('updates.later')}</button>
        )}
      </>
    );
  } else if (s.installStatus === 'idle' && available) {
    actions = (
      <button type="button" class="btn-launch btn-small" disabled={blocked} onClick={() => void updater.installUpdate()}>
        {t('updates.installUpdate', { version: s.availableVersion! })}
      </button>
    );
  } else if (s.installStatus === 'idle' && s.checkError) {
    actions = <button type="button" class="btn-soft btn-small" disabled={blocked} onClick={check}>{t('updates.retry')}</button>;
  } else if (s.installStatus === 'idle') {
    actions = (
      <button type="button" class="btn-soft btn-small" disabled={blocked || s.checkStatus === 'checking'} onClick={check}>
        {s.checkStatus === 'checking' ? t('updates.checking') : t('updates.checkForUpdates')}
      </button>
    );
  } else {
    actions = <span class="muted small">{progressText(s, t)}</span>;
  }
  const showError = (s.checkStatus === 'error' || s.installStatus === 'readyToRestart') && s.checkError;
  const total = s.downloadProgress?.total;
  return (
    <>
      <div class="card-row">
        {left}
        <div class="about-actions">{actions}</div>
      </div>
      {available && (s.availableNotes || s.availableDate) && (
        <div class="release-notes">
          <div class="divider" />
          {s.availableDate && (
            <p class="muted small">
              {new Intl.DateTimeFormat(dateLocale(currentLocale()), { month: 'short', day: 'numeric', year: 'numeric' }).format(new Date(s.availableDate))}
            </p>
          )}
          {s.availableNotes && <p class="notes-text">{s.availableNotes}</p>}
        </div>
      )}
      {s.installStatus === 'downloading' && total != null && total > 0 && (
        <div class="progress" role="progressbar" aria-label={t('updates.downloadProgress')}>
          <div class="progress-bar" style={{ width: `${Math.min(100, Math.round((s.downloadProgress!.downloaded / total) * 100))}%` }} />
        </div>
      )}
      {showError && <p role="alert" class="error-text small">{t(`updates.errors.${s.checkError}`)}</p>}
    </>
  );
}
