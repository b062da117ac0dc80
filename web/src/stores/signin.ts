// Texts of the sign-in screen: the error of a failed sign-in call and the
// wait texts it quotes.
import { t } from '../i18n/i18n';

const loginCodes: Array<[string, string]> = [
  ['invalid_email', 'invalid_email'],
  ['invalid_code_format', 'invalid_code_format'],
  ['code_incorrect', 'code_incorrect'],
  ['code_expired', 'code_expired'],
  ['resend_cooldown', 'resend_cooldown'],
  ['too_many_codes', 'too_many_codes'],
  ['rate_limited', 'rate_limited'],
  ['mail_capacity_reached', 'mail_capacity_reached'],
  ['mail_unavailable', 'mail_unavailable'],
  ['mail_delivery_unknown', 'mail_delivery_unknown'],
  ['service_unavailable', 'service_unavailable'],
  ['invalid_json', 'request_rejected'],
  ['json_required', 'request_rejected'],
  ['request_too_large', 'request_rejected'],
  ['invalid_request', 'request_rejected'],
  ['method_not_allowed', 'request_rejected'],
  ['origin_not_allowed', 'request_rejected'],
  ['invalid_locale', 'request_rejected'],
  ['refresh_token_invalid', 'session_ended'],
  ['refresh_token_reused', 'session_ended'],
  ['account_deleted', 'session_ended'],
  ['login_required', 'session_ended'],
  ['session_replaced', 'session_replaced'],
  ['network', 'network'],
  ['no_pending_login', 'no_pending_login'],
];

// The first code of the table found in the text as a whole word, optionally
// followed by ":" and digits, with that number as its detail.
export function findLoginCode(text: string): { code: string; key: string; detail?: number } | null {
  for (const [code, key] of loginCodes) {
    const re = new RegExp(`(?<![A-Za-z0-9_])${code}(?::(\\d+))?(?![A-Za-z0-9_])`);
    const m = re.exec(text);
    if (m) return { code, key, detail: m[1] === undefined ? undefined : Number(m[1]) };
  }
  return null;
}

export function errorWaitText(seconds: number | undefined): string {
  if (seconds === undefined || !(seconds > 0)) return t('subscription.login.wait.moment');
  if (seconds < 60) return t('subscription.login.wait.seconds', { count: seconds });
  if (seconds < 3600) return t('subscription.login.wait.minutes', { count: Math.ceil(seconds / 60) });
  return t('subscription.login.wait.hours', { count: Math.ceil(seconds / 3600) });
}

export function validityWaitText(seconds: number): string {
  if (seconds < 60) return t('subscription.login.wait.seconds', { count: Math.max(1, Math.floor(seconds)) });
  if (seconds < 3600) return t('subscription.login.wait.minutes', { count: Math.floor(seconds / 60) });
  return t('subscription.login.wait.hours', { count: Math.floor(seconds / 3600) });
}

export interface SignInError {
  text: string;
  maintenance: boolean;
}

export function signInErrorText(errorText: string, maintenance: string | null): SignInError {
  const found = findLoginCode(errorText);
  if (!found) return { text: t('subscription.login.error.generic'), maintenance: false };
  const { code, key, detail } = found;
  if ((code === 'network' || code === 'service_unavailable') && maintenance) {
    return { text: maintenance, maintenance: true };
  }
  const base = 'subscription.login.error.';
  if (code === 'code_incorrect') {
    if (detail === 0) return { text: t(base + 'code_incorrect_last'), maintenance: false };
    if (detail === undefined) return { text: t(base + 'code_incorrect_plain'), maintenance: false };
    return { text: t(base + 'code_incorrect', { count: detail }), maintenance: false };
  }
  if (['resend_cooldown', 'too_many_codes', 'rate_limited', 'mail_capacity_reached'].includes(code)) {
    return { text: t(base + key, { wait: errorWaitText(detail) }), maintenance: false };
  }
  return { text: t(base + key), maintenance: false };
}

// The wait that a rate-limited account read imposes, in seconds.
export function rateLimitWait(text: string): number | null {
  const m = /rate_limited(?::(\d+))?/.exec(text);
  if (!m) return null;
  const n = m[1] === undefined ? 0 : Number(m[1]);
  return n > 0 ? Math.min(n, 600) : 30;
}

// "session_replaced" as a whole word: not next to a lower-case letter or "_".
export function mentionsSessionReplaced(text: string): boolean {
  return /(?<![a-z_])session_replaced(?![a-z_])/.test(text);
}
