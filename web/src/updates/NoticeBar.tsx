// The bar under the header that shows the one service notice for now.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { ExternalLink } from '../lib/ExternalLink';
import { CloseIcon, InfoIcon, OctagonIcon, WarningIcon } from '../lib/icons';
import { useStore } from '../lib/store';
import { timing } from '../lib/timing';
import { dismissNotice, noticeClosable, noticeStore, noticeText, pickNotice } from './notices';

export function NoticeBar({ signedIn }: { signedIn: boolean }) {
  const { t, locale } = useTranslation();
  const { feed, dismissed } = useStore(noticeStore, (s) => s);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), timing.noticeTick);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => setNow(Date.now()), [feed, dismissed]);
  const notice = pickNotice(feed, now, signedIn, dismissed);
  if (!notice) return null;
  const severity = ['warning', 'critical'].includes(notice.severity) ? notice.severity : 'info';
  const Icon = severity === 'critical' ? OctagonIcon : severity === 'warning' ? WarningIcon : InfoIcon;
  return (
    <div class={`notice-bar notice-${severity}`} role={severity === 'critical' ? 'alert' : 'status'}>
      <Icon size={15} class="notice-icon" />
      <span class="notice-text">
        {noticeText(notice, locale)}
        {notice.link && (
          <>
            {' '}
            <ExternalLink href={notice.link}>{t('notice.learnMore')}</ExternalLink>
          </>
        )}
      </span>
      {noticeClosable(notice) && (
        <button type="button" class="icon-button" aria-label={t('notice.close')} onClick={() => dismissNotice(notice.id)}>
          <CloseIcon size={14} />
        </button>
      )}
    </div>
  );
}
