import { beforeEach, describe, expect, it, vi } from 'vitest';
import { invalidateAccountDrafts, invalidateAllDrafts, putDraft, epochToken, shelfSize, takeDraft } from '../stores/drafts';
import { translate } from '../i18n/i18n';
import { acceptsFile, chipLabel, imageErrorKey, limitError, maxImagesFor, takeImageNotice, validPolicy, type ComposerAttachment } from './images';

const policy = (images: Record<string, unknown> = {}, top: Record<string, unknown> = {}) => ({
  policyVersion: 'zarn-images-v2',
  images: {
    enabled: true, transport: 'inline', mediaTypes: ['image/png'], maxPerMessage: 5, maxPerRequest: 6,
    maxBytes: 1000, maxTotalBytes: 2500, maxRequestBytes: 9999, maxEdge: 100, maxPixels: 5000, recentMessages: 2,
    ...images,
  },
  ...top,
});

const img = (id: string, byteSize = 100, width = 50, height = 50) => ({ id, mime: 'image/png', width, height, byteSize });

describe('image policy', () => {
  it('accepts only the known version, inline transport and whole limits', () => {
    expect(validPolicy(policy())).not.toBeNull();
    const bad = [
      policy({}, { policyVersion: 'zarn-images-v1' }),
      policy({ transport: 'url' }),
      policy({ enabled: 'yes' }),
      policy({ maxBytes: -1 }),
      policy({ maxEdge: 1.5 }),
      policy({ maxPixels: undefined }),
      null,
    ];
    for (const p of bad) expect(validPolicy(p)).toBeNull();
  });

  it('allows at most three images, fewer when the policy says so, none when disabled', () => {
    expect(maxImagesFor(validPolicy(policy()))).toBe(3);
    expect(maxImagesFor(validPolicy(policy({ maxPerMessage: 0 })))).toBe(0);
    expect(maxImagesFor(validPolicy(policy({ maxPerRequest: 2 })))).toBe(2);
    expect(maxImagesFor(validPolicy(policy({ enabled: false })))).toBe(0);
  });

  it('checks count, size and dimensions of one more image', () => {
    const p = validPolicy(policy())!;
    const cases: Array<[ReturnType<typeof img>, ReturnType<typeof img>[], string | null]> = [
      [img('a'), [img('1'), img('2'), img('3')], 'chat.images.errors.tooMany'],
      [img('a', 1001), [], 'chat.images.errors.sourceTooLarge'],
      [img('a', 900), [img('1', 900), img('2', 900)], 'chat.images.errors.sourceTooLarge'],
      [img('a', 100, 101, 10), [], 'chat.images.errors.preparedDimensions'],
      [img('a', 100, 80, 80), [], 'chat.images.errors.preparedDimensions'],
      [img('a', 700), [img('1', 900), img('2', 900)], null],
    ];
    for (const [item, list, want] of cases) expect(limitError(item, list, p, 3)).toBe(want);
  });
});

describe('files and failures', () => {
  it('takes PNG and JPEG by type, or by name when the type is missing', () => {
    const cases: Array<[string, string, boolean]> = [
      ['image/png', 'a.png', true],
      ['image/jpeg', 'x', true],
      ['', 'photo.JPG', true],
      ['', 'photo.jpeg', true],
      ['image/gif', 'a.gif', false],
      ['', 'notes.txt', false],
      ['application/octet-stream', 'a.png', false],
    ];
    for (const [type, name, want] of cases) expect(acceptsFile({ type, name }), `${type} ${name}`).toBe(want);
  });

  it('maps attachment failures to their texts', () => {
    const mac = { isMac: true, isWindows: false };
    const linux = { isMac: false, isWindows: false };
    const cases: Array<[unknown, object, string]> = [
      ['source_too_large', linux, 'chat.images.errors.fileTooLarge'],
      ['source_dimensions_exceeded', linux, 'chat.images.errors.sourceDimensions'],
      ['image_encode_failed', linux, 'chat.images.errors.encodeFailed'],
      ['image_memory_exceeded', linux, 'chat.images.errors.tooMuchMemory'],
      ['image_decoder_crashed', linux, 'chat.images.errors.readerStopped'],
      ['image_too_complex', linux, 'chat.images.errors.tooComplex'],
      ['corrupt_image', linux, 'chat.images.errors.corruptImage'],
      [{ code: 'attachment_session_quota' }, linux, 'chat.images.errors.sessionQuota'],
      ['Agent error: {"code":"attachment_account_changed","step":"x"}', linux, 'chat.images.errors.unavailable'],
      [new Error('screenshot_timeout'), mac, 'chat.images.errors.screenshotFailedMac'],
      ['screenshot_failed', linux, 'chat.images.errors.screenshotFailed'],
      ['upstream rate_limited later', linux, 'chat.images.errors.busy'],
      ['something else', linux, 'chat.images.errors.importFailed'],
    ];
    for (const [error, os, want] of cases) expect(imageErrorKey(error, os as typeof mac), String(error)).toBe(want);
  });

  it('names the reason of every refusal of a picture, with the largest accepted where size is the reason', () => {
    const said = (code: string) => translate('en', imageErrorKey(code, { isMac: false, isWindows: false }));
    const generic = translate('en', 'chat.images.errors.importFailed');
    const refusals = ['source_too_large', 'source_dimensions_exceeded', 'image_encode_failed', 'image_memory_exceeded', 'image_decoder_crashed', 'image_too_complex', 'corrupt_image', 'unsupported_image'];
    const texts = refusals.map(said);
    for (const [i, text] of texts.entries()) expect(text, refusals[i]).not.toBe(generic);
    expect(new Set(texts).size).toBe(texts.length);
    expect(said('source_too_large')).toContain('20 MB');
    expect(said('source_dimensions_exceeded')).toContain('16,384 pixels');
    expect(said('source_dimensions_exceeded')).toContain('32 megapixels');
    for (const lang of ['es', 'zh'] as const) {
      expect(translate(lang, 'chat.images.errors.fileTooLarge')).toContain('20 MB');
      expect(translate(lang, 'chat.images.errors.sourceDimensions')).toMatch(/16[.,]?384/);
    }
  });

  it('labels screenshots by time only when there are two of them', () => {
    const t = (key: string, p?: Record<string, string | number>) => `${key}${p ? JSON.stringify(p) : ''}`;
    const at = new Date(2026, 0, 1, 9, 5).getTime();
    const shot = { ...img('s'), origin: 'new', screenshotAt: at } as ComposerAttachment;
    const file = { ...img('f'), origin: 'new' } as ComposerAttachment;
    expect(chipLabel(shot, [file, shot], t)).toBe('chat.images.screenshotLabel');
    expect(chipLabel(file, [file, shot], t)).toBe('chat.images.label{"index":1}');
    const second = { ...shot, id: 's2' };
    expect(chipLabel(shot, [shot, second], t)).toBe('chat.images.screenshotLabelAt{"time":"09:05"}');
  });
});

describe('draft shelf', () => {
  const invoke = vi.fn((..._args: unknown[]) => Promise.resolve(null));
  beforeEach(() => {
    invoke.mockClear();
    (globalThis as { __ZARN_INTERNALS__?: unknown }).__ZARN_INTERNALS__ = { invoke, listen: () => () => {}, channel: () => ({ id: 0, close() {} }) };
    invalidateAllDrafts();
    invoke.mockClear();
  });
  const limits = { maxImages: 3, maxTotalBytes: 1000 };
  const draft = (sessionId: string, extra: object = {}) => ({ accountId: 'acct', sessionId, text: 'hi', attachments: [], unsentImageIds: [], ...extra });
  const discarded = () => invoke.mock.calls.filter((c) => c[0] === 'discard_image_attachment').map((c) => (c[1] as { id: string }).id);

  it('refuses empty, oversized and stale drafts', () => {
    const token = epochToken('acct');
    expect(putDraft(draft('s', { text: 'x'.repeat(65537) }), token, limits)).toBe(false);
    expect(putDraft(draft('s', { text: 'x'.repeat(65536) }), token, limits)).toBe(true);
    expect(putDraft(draft('s', { text: '' }), token, limits)).toBe(false);
    expect(putDraft(draft('s', { attachments: [img('a', 600), img('b', 600)] }), token, limits)).toBe(false);
    invalidateAccountDrafts('acct');
    expect(putDraft(draft('t'), token, limits)).toBe(false);
    expect(takeDraft('acct', 's')).toBeUndefined();
  });

  it('keeps five drafts and discards the unsent images of the one pushed out', () => {
    const token = epochToken('acct');
    for (let i = 1; i <= 6; i++) {
      expect(putDraft(draft(`s${i}`, { attachments: [img(`i${i}`)], unsentImageIds: [`i${i}`] }), token, limits)).toBe(true);
    }
    expect(shelfSize()).toBe(5);
    expect(discarded()).toEqual(['i1']);
    expect(takeDraft('acct', 's1')).toBeUndefined();
    expect(takeDraft('acct', 's6')?.unsentImageIds).toEqual(['i6']);
  });
});

describe('the image notice', () => {
  const withStorage = (storage: unknown, run: () => void) => {
    const g = globalThis as { localStorage?: unknown };
    const saved = g.localStorage;
    g.localStorage = storage;
    try {
      run();
    } finally {
      g.localStorage = saved;
    }
  };

  it('is due once per stored profile', () => {
    const kept = new Map<string, string>();
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    withStorage(storage, () => {
      expect(takeImageNotice()).toBe(true);
      expect(takeImageNotice()).toBe(false);
      expect(kept.get('zarn.imagePrivacyNoticeSeen')).toBe('true');
    });
  });

  it('never stops the first image when storage refuses to be read or written', () => {
    const refused = () => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    };
    withStorage({ getItem: refused, setItem: refused }, () => {
      expect(takeImageNotice()).toBe(true);
      expect(takeImageNotice()).toBe(false);
    });
  });
});
