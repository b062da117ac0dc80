// The open-source licence notices that ship beside the application.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { Dialog } from './Dialog';

export function licenceText(answer: { notice?: string | null; thirdParty?: string | null } | null): string | null {
  if (!answer) return null;
  const parts = [answer.notice, answer.thirdParty].filter((p): p is string => typeof p === 'string' && p !== '');
  return parts.length ? parts.join('\n\n') : null;
}

export function LicencesDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState<string | null | undefined>(undefined);
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
    invoke<{ notice: string | null; thirdParty: string | null }>('get_license_notices').then(
      (a) => setText(licenceText(a)),
      () => setText(null),
    );
  }, []);
  return (
    <Dialog label={t('licenses.title')} onEscape={onClose} wide>
      <h2 class="dialog-title">{t('licenses.title')}</h2>
      <p class="muted">{t('licenses.intro')}</p>
      <div class="licence-box">
        {text === undefined ? t('licenses.loading') : text === null ? t('licenses.unavailable') : <pre class="licence-text">{text}</pre>}
      </div>
      <div class="dialog-buttons">
        <button ref={close} type="button" class="btn-soft" onClick={onClose}>{t('licenses.close')}</button>
      </div>
    </Dialog>
  );
}
