// Rules of image attachments in the composer: the service's image policy,
// the page's limits, which files are taken and the error text of a failure.
// Pure.
import { stripAgentPrefix } from '../lib/ipc';
import { readStored, writeStored } from '../lib/storage';
import type { ComposerAttachment, ImageAttachment } from '../stores/types';
import { imageErrorKeys } from './send';

export interface ImagePolicy {
  policyVersion: 'zarn-images-v2';
  images: {
    enabled: boolean;
    transport: 'inline';
    maxPerMessage: number;
    maxPerRequest: number;
    maxBytes: number;
    maxTotalBytes: number;
    maxRequestBytes: number;
    maxEdge: number;
    maxPixels: number;
    recentMessages: number;
  };
}

export type { ComposerAttachment } from '../stores/types';

export const MAX_SOURCE_BYTES = 20971520;
export const PAGE_MAX_IMAGES = 3;

const NUMBERS = ['maxPerMessage', 'maxPerRequest', 'maxBytes', 'maxTotalBytes', 'maxRequestBytes', 'maxEdge', 'maxPixels', 'recentMessages'] as const;

export function validPolicy(answer: unknown): ImagePolicy | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as { policyVersion?: unknown; images?: Record<string, unknown> };
  const i = a.images;
  if (a.policyVersion !== 'zarn-images-v2' || !i || typeof i !== 'object') return null;
  if (i.transport !== 'inline' || typeof i.enabled !== 'boolean') return null;
  if (!NUMBERS.every((k) => Number.isSafeInteger(i[k]) && (i[k] as number) >= 0)) return null;
  return answer as ImagePolicy;
}

export function maxImagesFor(policy: ImagePolicy | null): number {
  if (!policy || !policy.images.enabled) return 0;
  return Math.max(0, Math.min(PAGE_MAX_IMAGES, policy.images.maxPerMessage, policy.images.maxPerRequest));
}

// The error key when one more attachment breaks a limit, else null.
export function limitError(item: ImageAttachment, list: ImageAttachment[], policy: ImagePolicy, max: number): string | null {
  if (list.length >= max) return 'chat.images.errors.tooMany';
  const total = list.reduce((n, a) => n + a.byteSize, 0);
  if (item.byteSize > policy.images.maxBytes || total + item.byteSize > policy.images.maxTotalBytes) return 'chat.images.errors.sourceTooLarge';
  if (item.width > policy.images.maxEdge || item.height > policy.images.maxEdge || item.width * item.height > policy.images.maxPixels) {
    return 'chat.images.errors.preparedDimensions';
  }
  return null;
}

export function acceptsFile(file: { type: string; name: string }): boolean {
  if (file.type === 'image/png' || file.type === 'image/jpeg') return true;
  return file.type === '' && /\.(png|jpe?g)$/i.test(file.name);
}

const SCREENSHOT_CODES = ['screenshot_failed', 'screenshot_timeout', 'screenshot_cancelled', 'screen_permission_needed'];

// The code of an attachment failure: the error's `code`, or its text, or the
// `code` of a JSON envelope in its text.
export function attachmentCode(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') return (error as { code: string }).code;
  const raw = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  const text = stripAgentPrefix(raw).trim();
  try {
    const parsed = JSON.parse(text) as { code?: unknown };
    if (parsed && typeof parsed.code === 'string') return parsed.code;
  } catch {
    /* a bare code */
  }
  return text;
}

export function imageErrorKey(error: unknown, os: { isMac: boolean; isWindows: boolean }): string {
  const code = attachmentCode(error);
  if (code in imageErrorKeys) return `chat.images.errors.${imageErrorKeys[code]}`;
  if (SCREENSHOT_CODES.includes(code)) return `chat.images.errors.screenshotFailed${os.isMac ? 'Mac' : os.isWindows ? 'Windows' : ''}`;
  if (code.includes('rate_limited')) return 'chat.images.errors.busy';
  return 'chat.images.errors.importFailed';
}

type T = (key: string, params?: Record<string, string | number>) => string;

export function chipLabel(item: ComposerAttachment, list: ComposerAttachment[], t: T): string {
  if (item.screenshotAt !== undefined) {
    if (list.filter((a) => a.screenshotAt !== undefined).length < 2) return t('chat.images.screenshotLabel');
    const d = new Date(item.screenshotAt);
    const two = (n: number) => String(n).padStart(2, '0');
    return t('chat.images.screenshotLabelAt', { time: `${two(d.getHours())}:${two(d.getMinutes())}` });
  }
  return t('chat.images.label', { index: list.indexOf(item) + 1 });
}

// Standard base64 of file bytes, in slices so large files do not overflow
// the argument list.
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

const NOTICE_SEEN = 'zarn.imagePrivacyNoticeSeen';
// Set when the notice was shown but storage could not keep that.
let shownUnstored = false;

// Whether the image notice is due now (once per stored profile); taking it
// marks it seen. When storage fails the notice still shows once in this page
// and the image is attached all the same.
export function takeImageNotice(): boolean {
  if (shownUnstored || readStored(NOTICE_SEEN) === 'true') return false;
  if (!writeStored(NOTICE_SEEN, 'true')) shownUnstored = true;
  return true;
}
