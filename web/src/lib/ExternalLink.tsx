// A link to the outside: opened by the system only when it passes the link
// rule; anything else is shown as plain text.
import type { ComponentChildren } from 'preact';
import { openExternal, safeExternalUrl } from './links';

export function ExternalLink({ href, children, class: cls }: { href: string; children: ComponentChildren; class?: string }) {
  const url = safeExternalUrl(href);
  if (!url) return <>{children}</>;
  const open = () => {
    openExternal(url).catch((e) => console.error('Failed to open link:', e));
  };
  return (
    <span
      role="link"
      tabIndex={0}
      title={url}
      class={cls ?? 'ext-link'}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open();
      }}
    >
      {children}
    </span>
  );
}
