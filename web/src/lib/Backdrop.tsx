// The dimmed backdrop of every modal dialog, and what makes the dialog modal
// for the keyboard as well as for the mouse.
//
// It is drawn into the page's body, outside the zoomed main column: a
// transformed ancestor would otherwise turn its fixed position into one
// relative to that column, and the sidebar would stay clickable behind an
// open dialog at any zoom but 1. Out there the column's zoom no longer
// reaches the dialog, so the backdrop takes the zoom of the place the dialog
// was opened from (`ContentZoom`) and scales what it holds by it; the
// backdrop itself still spans the window.
//
// While a backdrop is open, the page behind it (the mount element and any
// backdrop opened before it) is inert: nothing there takes the focus, a click
// or a key. Tab and Shift+Tab cycle through the dialog's own controls, each
// showing the focus ring, and the focus goes back where it was when the
// dialog closes.
import { createContext, type ComponentChildren, type JSX } from 'preact';
import { createPortal } from 'preact/compat';
import { useContext, useLayoutEffect, useRef } from 'preact/hooks';

// The content zoom of the part of the window a dialog belongs to; 1 outside
// the zoomed main column.
export const ContentZoom = createContext(1);

type Props = Omit<JSX.HTMLAttributes<HTMLDivElement>, 'class'> & { class?: string; children: ComponentChildren };

// Open backdrops, oldest first; only the last one is live.
const open: HTMLElement[] = [];

function setInert(el: Element | null, inert: boolean) {
  if (!el) return;
  if (inert) el.setAttribute('inert', '');
  else el.removeAttribute('inert');
}

function syncInert() {
  setInert(document.getElementById('root'), open.length > 0);
  open.forEach((el, i) => setInert(el, i < open.length - 1));
}

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

// Tab or Shift+Tab. With Shift held this engine names the key
// "Unidentified" (the desktop's ISO_Left_Tab), so its code tells.
export const isTabKey = (e: Pick<KeyboardEvent, 'key' | 'code'>) => e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');

function focusableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}

export function Backdrop({ class: extra, children, style, ...rest }: Props) {
  const zoom = useContext(ContentZoom);
  const self = useRef<HTMLDivElement>(null);
  // Taken while rendering, before any effect of the dialog moves the focus.
  const returnTo = useRef<Element | null | undefined>(undefined);
  if (returnTo.current === undefined) returnTo.current = document.activeElement;

  // In the same step that draws the dialog, not after the next paint: a key
  // pressed as the dialog appears must already find it modal and holding
  // the keyboard.
  useLayoutEffect(() => {
    const el = self.current;
    if (!el) return;
    open.push(el);
    syncInert();
    // A dialog that placed the focus itself keeps it; otherwise its first control takes it.
    if (!el.contains(document.activeElement)) (focusableIn(el)[0] ?? el).focus();
    const onKey = (e: KeyboardEvent) => {
      if (!isTabKey(e) || open.at(-1) !== el) return;
      const items = focusableIn(el);
      e.preventDefault();
      if (items.length === 0) {
        el.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      // The first Tab into a dialog that holds the focus itself goes to the
      // control it names as its first stop (`data-first-stop`), if any.
      const first = Math.max(0, items.findIndex((i) => i.hasAttribute('data-first-stop')));
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 ? first : at === items.length - 1 ? 0 : at + 1;
      // Moved by a key, so it shows the focus ring. The engine draws none for
      // a focus set by script after a click (and every Tab in a dialog is
      // one), whatever the focus call asks: the mark draws it instead, until
      // the control loses the focus.
      const target = items[next];
      target.focus({ focusVisible: true });
      target.setAttribute('data-key-focus', '');
      target.addEventListener('blur', () => target.removeAttribute('data-key-focus'), { once: true });
    };
    // Before anything of the page hears it, so no other handler moves the focus out.
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      const i = open.indexOf(el);
      if (i >= 0) open.splice(i, 1);
      syncInert();
      const back = returnTo.current as HTMLElement | null;
      const focusHere = el.contains(document.activeElement) || document.activeElement === document.body || document.activeElement === null;
      if (focusHere && back && back.isConnected && typeof back.focus === 'function' && !back.closest('[inert]')) {
        back.focus({ preventScroll: true });
      }
    };
  }, []);

  // Laid out in a window smaller by the zoom, then scaled up to fill it, as
  // the main column's content is: the dialog keeps the size it has there.
  const layer = zoom === 1 ? undefined : { transform: `scale(${zoom})`, width: `${100 / zoom}%`, height: `${100 / zoom}%` };
  return createPortal(
    <div {...rest} ref={self} tabIndex={-1} style={style} class={extra ? `dialog-backdrop ${extra}` : 'dialog-backdrop'}>
      <div class="dialog-layer" style={layer}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
