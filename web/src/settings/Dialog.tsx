// A modal dialog over the dimmed window; Escape closes it when allowed.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { Backdrop } from '../lib/Backdrop';

export function Dialog({ label, onEscape, children, wide }: { label: string; onEscape: () => void; children: ComponentChildren; wide?: boolean }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onEscape();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onEscape]);
  return (
    <Backdrop>
      <div class={`dialog card-soft animate-fade-in${wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </Backdrop>
  );
}
