// The top bar: window drag region, sidebar toggle (macOS), product chip and
// the account menu.
import type { ComponentChildren } from 'preact';
import { useTranslation } from '../i18n/i18n';
import { PanelIcon, ProductMark } from '../lib/icons';
import { shell } from '../lib/ipc';
import { platform } from '../lib/platform';
import { useStore } from '../lib/store';
import { sessionActions, sessionStore } from '../stores/session';

function startDrag(e: MouseEvent) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  shell.startDragging().catch(() => {});
}

export function SidebarToggle() {
  const { t } = useTranslation();
  const open = useStore(sessionStore, (s) => s.sidebarOpen);
  if (!platform.isMac) return null;
  const label = open ? t('sidebar.hideSidebar') : t('sidebar.showSidebar');
  return (
    <button
      type="button"
      class="icon-button"
      title={label}
      aria-label={label}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={() => sessionActions.toggleSidebar()}
    >
      <PanelIcon size={16} />
    </button>
  );
}

export function HeaderBar({ signedIn, right }: { signedIn: boolean; right: ComponentChildren }) {
  const { t } = useTranslation();
  return (
    <header class="header-bar" onMouseDown={startDrag}>
      <div class="header-left" onMouseDown={startDrag}>
        {signedIn && <SidebarToggle />}
        <ProductMark size={18} />
        <span class="product-chip" onMouseDown={startDrag}>
          {t('subscription.topbar.product')}
        </span>
      </div>
      <div class="header-right">{right}</div>
    </header>
  );
}
