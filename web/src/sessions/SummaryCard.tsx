// The summary of an ended conversation, above every main view.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { useStore } from '../lib/store';
import { sessionStore } from '../stores/session';
import { HANDOFF_FIRST_MESSAGE, startHandoff } from './sessions';
import { isShownAsAction } from './transcript';

export function SummaryCard() {
  const { t } = useTranslation();
  const { sessionId, isActive, changeCount } = useStore(sessionStore, (s) => ({
    sessionId: s.sessionId,
    isActive: s.isActive,
    // A restore undid an earlier change; counting it too would double what
    // the chat's actions boxes list as done.
    changeCount: s.changes.filter(isShownAsAction).length,
  }));
  const [summary, setSummary] = useState<{ id: string; text: string | null; failed: boolean } | null>(null);
  const [dismissedFor, setDismissedFor] = useState<string | null>(null);

  useEffect(() => {
    if (isActive) {
      setSummary(null);
      return;
    }
    if (!sessionId || summary?.id === sessionId) return;
    const id = sessionId;
    setSummary({ id, text: null, failed: false });
    invoke<string>('get_session_summary', { sessionId: id }).then(
      (text) => setSummary((s) => (s?.id === id ? { id, text, failed: false } : s)),
      () => setSummary((s) => (s?.id === id ? { id, text: null, failed: true } : s)),
    );
  }, [sessionId, isActive]);

  if (isActive || !sessionId || !summary || summary.id !== sessionId || summary.failed) return null;
  if (dismissedFor === sessionId) return null;
  return (
    <section class="summary-card card-soft animate-fade-in" aria-label={t('sessionSummary.title')}>
      <header class="summary-head">
        <span class="eyebrow">{t('sessionSummary.title')}</span>
        <button type="button" class="btn-link" onClick={() => setDismissedFor(sessionId)}>
          {t('sessionSummary.dismiss')}
        </button>
      </header>
      <p class="summary-text">{summary.text ?? t('sessionSummary.generating')}</p>
      {changeCount > 0 && (
        <div class="summary-foot">
          <span>{t('sessionSummary.changesMade', { count: changeCount })}</span>
          <button
            type="button"
            class="btn-soft btn-small"
            onClick={() => void startHandoff(sessionId, { brief: true, message: HANDOFF_FIRST_MESSAGE })}
          >
            {t('sessionSummary.somethingBroke')}
          </button>
        </div>
      )}
    </section>
  );
}
