// The sign-in form: an e-mail step that asks for a one-time code, and a code
// step that signs in with it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, useTranslation } from '../i18n/i18n';
import { errorText, invoke } from '../lib/ipc';
import { maintenanceText } from '../updates/notices';
import { findLoginCode, signInErrorText, validityWaitText } from '../stores/signin';

interface CodePolicy {
  codeLength: number;
  expiresInSeconds: number;
  resendAfterSeconds: number;
  resumed?: boolean;
  deliveryUnknown?: boolean;
}

interface Props {
  initialEmail: string;
  onSignedIn: () => Promise<void> | void;
  onCodeRequested: () => void;
  onStepChange: (step: 'email' | 'code') => void;
}

export function SignInForm({ initialEmail, onSignedIn, onCodeRequested, onStepChange }: Props) {
  const { t } = useTranslation();
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [email, setEmail] = useState(initialEmail);
  const [edited, setEdited] = useState(false);
  const [code, setCode] = useState('');
  const [policy, setPolicy] = useState<CodePolicy | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ text: string; maintenance: boolean } | null>(null);
  const [status, setStatus] = useState('');
  const [countdown, setCountdown] = useState(0);
  const verifying = useRef(false);
  const codeField = useRef<HTMLInputElement>(null);
  const emailField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!edited) setEmail(initialEmail);
  }, [initialEmail]);
  useEffect(() => {
    onStepChange(step);
    if (step === 'code') codeField.current?.focus();
    else emailField.current?.focus();
  }, [step]);
  useEffect(() => () => onStepChange('email'), []);
  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const fail = (e: unknown) => setError(signInErrorText(errorText(e), maintenanceText()));

  async function submitEmail(e: Event) {
    e.preventDefault();
    const trimmed = email.trim();
    if (busy || trimmed === '') return;
    setBusy(true);
    setError(null);
    setStatus('');
    try {
      const answer = await invoke<CodePolicy>('subscription_login_start', { email: trimmed, locale: currentLocale() });
      setPolicy(answer);
      setCode('');
      setStatus(
        answer.resumed
          ? t('subscription.login.codeStillValid')
          : answer.deliveryUnknown
            ? t('subscription.login.deliveryUnknown')
            : '',
      );
      setStep('code');
      setCountdown(answer.resendAfterSeconds);
      onCodeRequested();
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  }

  async function verify(value: string) {
    if (verifying.current) return;
    verifying.current = true;
    setBusy(true);
    setError(null);
    setStatus('');
    try {
      await invoke('subscription_login_verify', { code: value });
      await onSignedIn();
    } catch (err) {
      setCode('');
      fail(err);
      setTimeout(() => codeField.current?.focus(), 0);
    } finally {
      verifying.current = false;
      setBusy(false);
    }
  }

  async function resend() {
    if (busy || countdown > 0) return;
    setBusy(true);
    setError(null);
    setStatus('');
    try {
      const answer = await invoke<CodePolicy>('subscription_login_resend', { locale: currentLocale() });
      setPolicy(answer);
      setCode('');
      setStatus(answer.deliveryUnknown ? t('subscription.login.deliveryUnknown') : t('subscription.login.resent'));
      setCountdown(answer.resendAfterSeconds);
    } catch (err) {
      const found = findLoginCode(errorText(err));
      if (found?.code === 'resend_cooldown' && found.detail !== undefined) setCountdown(found.detail);
      fail(err);
    } finally {
      setBusy(false);
    }
  }

  const codeLength = policy?.codeLength ?? 6;

  function onCodeInput(value: string) {
    const digits = value.replace(/\D/g, '').slice(0, codeLength);
    const before = code.length;
    setCode(digits);
    setError(null);
    if (digits.length === codeLength && before < codeLength) void verify(digits);
  }

  const errorLine = error && (
    <p role="alert" class={error.maintenance ? 'form-error maintenance' : 'form-error'}>
      {error.text}
    </p>
  );

  if (step === 'email') {
    return (
      <form class="signin-form" noValidate onSubmit={submitEmail}>
        <label class="field-label" for="signin-email">{t('subscription.email')}</label>
        <input
          id="signin-email"
          ref={emailField}
          class="text-field"
          type="email"
          autoComplete="email"
          value={email}
          onInput={(e) => {
            setEdited(true);
            setEmail((e.target as HTMLInputElement).value);
          }}
        />
        <p class="hint">{t('subscription.login.hint')}</p>
        {errorLine}
        <button type="submit" class="btn-launch btn-wide" disabled={busy || email.trim() === ''}>
          {busy ? t('subscription.login.sending') : t('subscription.sendCode')}
        </button>
      </form>
    );
  }

  return (
    <form
      class="signin-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && code.length === codeLength) void verify(code);
      }}
    >
      <p class="code-sent">
        {t('subscription.login.codeSent', { email: email.trim(), digits: codeLength })}{' '}
        {t('subscription.login.codeValidity', { wait: validityWaitText(policy?.expiresInSeconds ?? 0) })}
      </p>
      <label class="field-label" for="signin-code">{t('subscription.verificationCode')}</label>
      <input
        id="signin-code"
        ref={codeField}
        class="text-field code-field"
        inputMode="numeric"
        autoComplete="one-time-code"
        pattern="[0-9]*"
        placeholder={'•'.repeat(codeLength)}
        aria-invalid={error ? 'true' : 'false'}
        value={code}
        onInput={(e) => {
          const field = e.target as HTMLInputElement;
          onCodeInput(field.value);
          field.value = field.value.replace(/\D/g, '').slice(0, codeLength);
        }}
      />
      {busy && <p class="hint">{t('subscription.login.verifying')}</p>}
      {errorLine}
      {status && <p class="hint status-line">{status}</p>}
      <button type="submit" class="btn-launch btn-wide" disabled={busy || code.length !== codeLength}>
        {t('subscription.signIn')}
      </button>
      <div class="signin-links">
        <button type="button" class="btn-link" disabled={busy || countdown > 0} onClick={() => void resend()}>
          {countdown > 0 ? t('subscription.login.resendIn', { seconds: countdown }) : t('subscription.login.resend')}
        </button>
        <button
          type="button"
          class="btn-link"
          onClick={() => {
            setStep('email');
            setCode('');
            setError(null);
            setStatus('');
            setCountdown(0);
          }}
        >
          {t('subscription.login.useDifferentEmail')}
        </button>
      </div>
    </form>
  );
}
