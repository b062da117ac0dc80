// Durations fixed when the page is built, each from a build setting with a
// default and bounds in seconds; kept in milliseconds.

declare const __ZARN_TIMING__: Record<string, string> | undefined;

interface Spec {
  name: string;
  def: number;
  min: number;
  max: number;
}

export const timingSpecs = {
  accountPoll: { name: 'ZARN_UI_ACCOUNT_POLL_SECONDS', def: 15, min: 1, max: 600 },
  transientNotice: { name: 'ZARN_UI_NOTICE_SECONDS', def: 4, min: 1, max: 60 },
  updateCheck: { name: 'ZARN_UI_UPDATE_CHECK_SECONDS', def: 3600, min: 60, max: 604800 },
  noticeFetch: { name: 'ZARN_UI_NOTICE_FETCH_SECONDS', def: 900, min: 60, max: 86400 },
  noticeTick: { name: 'ZARN_UI_NOTICE_TICK_SECONDS', def: 60, min: 5, max: 600 },
  copiedFeedback: { name: 'ZARN_UI_COPIED_SECONDS', def: 2, min: 1, max: 60 },
} satisfies Record<string, Spec>;

export function readTiming(spec: Spec, raw: string | undefined): number {
  const text = (raw ?? '').trim();
  if (text === '') return spec.def * 1000;
  const value = Number(text);
  if (!Number.isFinite(value) || value < spec.min || value > spec.max) {
    throw new Error(
      `${spec.name} must be a number between ${spec.min} and ${spec.max} (got "${raw}")`,
    );
  }
  return value * 1000;
}

const raw: Record<string, string> = typeof __ZARN_TIMING__ === 'object' ? __ZARN_TIMING__ : {};

export const timing = Object.fromEntries(
  Object.entries(timingSpecs).map(([k, spec]) => [k, readTiming(spec, raw[spec.name])]),
) as Record<keyof typeof timingSpecs, number>;
