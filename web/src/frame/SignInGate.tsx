// The sign-in gate in front of the whole window: the loading screen, the
// sign-in screen, or the header bar with the signed-in shell.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { ContentZoom } from '../lib/Backdrop';
import { CloseIcon, ProductMark } from '../lib/icons';
import { useStore } from '../lib/store';
import { AccountMenu, GateContext, type GateContextValue } from '../settings/AccountMenu';
import { DeleteAccountDialog } from '../settings/DeleteAccountDialog';
import { NoticeBar } from '../updates/NoticeBar';
import { maintenanceText, noticeStore } from '../updates/notices';
import { UpdateFooter } from '../updates/UpdateFooter';
import { gate } from '../stores/gate';
import { HeaderBar } from './HeaderBar';
import { SignInForm } from './SignInForm';
import { zoomStore } from './zoom';

export function SignInGate({ children }: { children: ComponentChildren }) {
  const { t } = useTranslation();
  const s = useStore(gate.store, (g) => g);
  useStore(noticeStore, (n) => n.feed);
  // The header keeps its size; what opens from it scales with the content.
  const zoom = useStore(zoomStore, (z) => z.zoom);
  const trigger = useRef<HTMLElement | null>(null);
  const [formKey, setFormKey] = useState(0);

  useEffect(() => {
    void gate.restore();
  }, []);
  useEffect(() => {
    if (!s.restoreDone) return;
    return gate.startPolling();
  }, [s.restoreDone]);
  useEffect(() => {
    const onRefresh = () => void gate.readAccount();
    window.addEventListener('zarn:refresh-account', onRefresh);
    return () => window.removeEventListener('zarn:refresh-account', onRefresh);
  }, []);
  const signedIn = s.account !== null;
  useEffect(() => {
    if (signedIn) setFormKey((k) => k + 1);
  }, [signedIn]);

  const openAccountMenu = (el: HTMLElement | null) => {
    trigger.current = el;
    gate.store.set({ menuOpen: true });
  };
  const closeMenu = () => {
    gate.store.set({ menuOpen: false });
    trigger.current?.focus();
  };

  if (s.loading) {
    return (
      <div class="gate-screen">
        <div class="gate-center">
          <p class="muted">{t('subscription.loading')}</p>
        </div>
        <UpdateFooter />
      </div>
    );
  }

  const context: GateContextValue = { accountId: s.account?.userId ?? null, openAccountMenu };
  const maintenance = s.error === 'service_unavailable' ? maintenanceText() : null;

  return (
    <GateContext.Provider value={context}>
      <div class="gate-screen">
        <HeaderBar
          signedIn={signedIn}
          right={
            signedIn ? (
              <ContentZoom.Provider value={zoom}>
                <AccountMenu
                  account={s.account!}
                  busy={s.busy}
                  open={s.menuOpen}
                  onToggle={(el) => (s.menuOpen ? closeMenu() : openAccountMenu(el))}
                  onClose={closeMenu}
                  onRefresh={() => void gate.readAccount()}
                  onRefreshSignIn={() => void gate.refreshSignIn()}
                  onSignOut={() => void gate.signOut()}
                  onDeleteAccount={() => gate.store.set({ menuOpen: false, deleteOpen: true })}
                />
              </ContentZoom.Provider>
            ) : null
          }
        />
        <NoticeBar signedIn={signedIn} />
        {signedIn ? (
          <>
            {s.notice.text !== '' && (
              <div class="notice-strip" role="status">
                <span>{s.notice.text}</span>
                <button
                  type="button"
                  class="icon-button"
                  aria-label={t('subscription.dismissNotice')}
                  onClick={() => gate.setNotice('')}
                >
                  <CloseIcon size={14} />
                </button>
              </div>
            )}
            <div class="shell-area">{children}</div>
            {s.deleteOpen && (
              <ContentZoom.Provider value={zoom}>
                <DeleteAccountDialog
                  email={s.account?.email ?? ''}
                  onCancel={() => gate.store.set({ deleteOpen: false })}
                  onFinished={(end) => gate.deleteFinished(end)}
                />
              </ContentZoom.Provider>
            )}
          </>
        ) : (
          <div class="gate-center">
            <div class="signin-card card-soft">
              <ProductMark size={40} />
              <span class="eyebrow">{t('subscription.eyebrow.cloud')}</span>
              <h1 class="signin-title">{t('subscription.title.signIn')}</h1>
              {!s.codeStep && s.notice.text !== '' && (
                <div class="status-box" role="status">{s.notice.text}</div>
              )}
              {s.error !== 'service_unavailable' && (
                <SignInForm
                  key={formKey}
                  initialEmail={s.prefill}
                  onSignedIn={() => gate.signedIn()}
                  onCodeRequested={() => gate.setNotice('')}
                  onStepChange={(step) => gate.store.set({ codeStep: step === 'code' })}
                />
              )}
              {s.error !== '' && (
                <div class="alert-area" role="alert">
                  <p class={maintenance ? 'maintenance-text' : 'error-text'}>
                    {maintenance ?? t('subscription.error.serviceUnavailable')}
                  </p>
                  <button type="button" class="btn-soft" onClick={() => void gate.readAccount()}>
                    {t('subscription.retry')}
                  </button>
                </div>
              )}
            </div>
          </div>
        )}
        {!signedIn && <UpdateFooter />}
      </div>
    </GateContext.Provider>
  );
}
