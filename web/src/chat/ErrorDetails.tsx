// The copyable details line of a failed turn: code, step, detail, product
// and version, and the failure time.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { platform } from '../lib/platform';
import { timing } from '../lib/timing';
import { errorDetailsLine, type SendErrorInfo } from './status';

let version: Promise<string> | null = null;

function appVersion(): Promise<string> {
  version ??= invoke<string>('get_app_version').then(
    (v) => String(v),
    () => {
      version = null;
      return '';
    },
  );
  return version;
}

export function ErrorDetails({ error }: { error: SendErrorInfo }) {
  const { t } = useTranslation();
  const [v, setV] = useState('');
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    void appVersion().then((x) => live && setV(x));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), timing.copiedFeedback);
    return () => clearTimeout(timer);
  }, [copied]);
  const line = errorDetailsLine(error, ['Zarn', v, platform.tag].filter((p) => p !== '').join(' '));
  const copy = () => {
    navigator.clipboard?.writeText(line).then(
      () => setCopied(true),
      () => {},
    );
  };
  return (
    <div class="error-details">
      <code class="error-line">{line}</code>
      <button type="button" class="btn-link small" onClick={copy}>
        {copied ? t('chat.sendError.copied') : t('chat.sendError.copyDetails')}
      </button>
    </div>
  );
}
