// The dimmed backdrop of every modal dialog. It is drawn into the page's body,
// outside the zoomed main column: a transformed ancestor would otherwise turn
// its fixed position into one relative to that column, and the sidebar would
// stay clickable behind an open dialog at any zoom but 1.
import type { ComponentChildren, JSX } from 'preact';
import { createPortal } from 'preact/compat';

type Props = Omit<JSX.HTMLAttributes<HTMLDivElement>, 'class'> & { class?: string; children: ComponentChildren };

export function Backdrop({ class: extra, children, ...rest }: Props) {
  return createPortal(
    <div {...rest} class={extra ? `dialog-backdrop ${extra}` : 'dialog-backdrop'}>
      {children}
    </div>,
    document.body,
  );
}
