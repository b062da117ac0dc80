// The account chip of the header and its pop-over with the account actions.
import { createContext } from 'preact';
import { useContext, useEffect, useRef } from 'preact/hooks';
import type { Account } from '../stores/gate';
import { useTranslation } from '../i18n/i18n';
import { ContentZoom } from '../lib/Backdrop';

// What the sign-in gate tells the views it holds: whose window it is, and how
// the account menu is opened from elsewhere than its chip.
export interface GateContextValue {
  accountId: string | null;
  openAccountMenu: (trigger: HTMLElement | null) => void;
}

export const GateContext = createContext<GateContextValue>({ accountId: null, openAccountMenu: () => {} });

export const useGate = () => useContext(GateContext);

interface Props {
  account: Account;
  busy: boolean;
  open: boolean;
  onToggle: (trigger: HTMLElement) => void;
  onClose: () => void;
  onRefresh: () => void;
  onRefreshSignIn: () => void;
  onSignOut: () => void;
  onDeleteAccount: () => void;
}

export function AccountMenu(p: Props) {
  const { t } = useTranslation();
  const chip = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const email = p.account.email ?? '';
  // The pop-over opens from the header's right edge at the content's zoom:
  // a layer over the chip scales it from the chip's lower right corner (the
  // pop-over's own fade-in animates its transform).
  const zoom = useContext(ContentZoom);
  const layer =
    zoom === 1
      ? { display: 'contents' }
      : { position: 'absolute', inset: '0', transform: `scale(${zoom})`, transformOrigin: 'bottom right', pointerEvents: 'none', zIndex: 50 };
  const fits = zoom === 1 ? undefined : { width: `min(22rem, calc((100vw - 2rem) / ${zoom}))`, maxHeight: `calc((100vh - 5rem) / ${zoom})`, pointerEvents: 'auto' };

  useEffect(() => {
    if (!p.open) return;
    pop.current?.querySelector<HTMLElement>('button')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') p.onClose();
    };
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!pop.current?.contains(target) && !chip.current?.contains(target)) p.onClose();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onPointer);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onPointer);
    };
  }, [p.open]);

  return (
    <div class="account-menu">
      <button
        ref={chip}
        type="button"
        class="account-chip"
        aria-haspopup="dialog"
        aria-expanded={p.open}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={() => p.onToggle(chip.current!)}
      >
        <span class="account-badge">{email.slice(0, 1).toUpperCase()}</span>
        <span aria-hidden="true">⌄</span>
      </button>
      {p.open && (
        <div class="account-pop-layer" style={layer}>
          <div ref={pop} class="account-pop animate-fade-in" style={fits} role="dialog" aria-label={t('account.detailsTitle')}>
            <p class="account-title">{t('account.detailsTitle')}</p>
            <p class="account-email" title={email}>{email}</p>
            <div class="account-actions">
              <button type="button" class="btn-soft" disabled={p.busy} onClick={p.onRefresh}>{t('account.refreshAccount')}</button>
              <button type="button" class="btn-soft" disabled={p.busy} onClick={p.onRefreshSignIn}>{t('account.refreshSignIn')}</button>
              <button type="button" class="btn-soft" disabled={p.busy} onClick={p.onSignOut}>{t('account.signOut')}</button>
            </div>
            <div class="divider" />
            <button type="button" class="btn-soft danger-text" disabled={p.busy} onClick={p.onDeleteAccount}>
              {t('account.deleteAccount')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
