// The one technical-details disclosure of the window: a closed section under
// a small toggle, for text that only a technician needs (cards, approvals,
// change entries).
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { ChevronRightIcon } from '../lib/icons';
import './technical.css';

export function TechnicalDetails({ children }: { children: ComponentChildren }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <div class="tech-details">
      <button type="button" class="tech-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class={`tech-arrow${open ? ' open' : ''}`}><ChevronRightIcon size={12} /></span>
        {t('technical.details')}
      </button>
      {open && <div class="tech-body">{children}</div>}
    </div>
  );
}
