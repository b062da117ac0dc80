// The delete-account dialog: type DELETE, then the account is deleted.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { errorText, invoke } from '../lib/ipc';
import { Dialog } from './Dialog';

export type DeleteEnd = 'deleted' | 'alreadyDeleted' | 'signInRequired';

export function deleteFailure(text: string): DeleteEnd | string {
  if (text.includes('account_deleted')) return 'alreadyDeleted';
  if (text.includes('login_required')) return 'signInRequired';
  for (const code of ['confirmation_required', 'deletion_unavailable']) {
    if (text.includes(code)) return `deleteAccount.error.${code}`;
  }
  return 'deleteAccount.error.generic';
}

export function DeleteAccountDialog({ email, onCancel, onFinished }: { email: string; onCancel: () => void; onFinished: (end: DeleteEnd) => void }) {
  const { t } = useTranslation();
  const [typed, setTyped] = useState('');
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const ready = typed.trim() === 'DELETE' && !deleting;

  async function remove() {
    if (!ready) return;
    setDeleting(true);
    setError('');
    try {
      await invoke('subscription_delete_account', { confirm: 'DELETE' });
      onFinished('deleted');
    } catch (e) {
      const end = deleteFailure(errorText(e));
      if (end === 'alreadyDeleted' || end === 'signInRequired') {
        onFinished(end);
        return;
      }
      setError(t(end));
      setDeleting(false);
    }
  }

  const close = () => {
    if (!deleting) onCancel();
  };
  return (
    <Dialog label={t('deleteAccount.title')} onEscape={close}>
      <h2 class="dialog-title">{t('deleteAccount.title')}</h2>
      <p>{t('deleteAccount.intro', { email })}</p>
      <p class="muted">{t('deleteAccount.consequenceData')}</p>
      <label class="field-label" for="delete-confirm">{t('deleteAccount.typePrompt')}</label>
      <input
        id="delete-confirm"
        ref={field}
        class="text-field"
        autoComplete="off"
        spellcheck={false}
        disabled={deleting}
        value={typed}
        onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void remove();
        }}
      />
      {error && <p role="alert" class="form-error">{error}</p>}
      <div class="dialog-buttons">
        <button type="button" class="btn-soft" disabled={deleting} onClick={close}>{t('deleteAccount.cancel')}</button>
        <button type="button" class="btn-danger" disabled={!ready} onClick={() => void remove()}>
          {deleting ? t('deleteAccount.deleting') : t('deleteAccount.confirm')}
        </button>
      </div>
    </Dialog>
  );
}
