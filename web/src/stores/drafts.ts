// The draft shelf: unsent messages kept per account and conversation, with
// epochs so that a sign-out or an account change drops drafts of the past.
import { invoke } from '../lib/ipc';
import type { ImageAttachment } from './types';

export interface Draft {
  accountId: string | null;
  sessionId: string;
  text: string;
  attachments: ImageAttachment[];
  unsentImageIds: string[];
}

export interface ImageLimits {
  maxImages: number;
  maxTotalBytes: number;
}

const NO_ACCOUNT = '<no-account>';
const MAX_DRAFTS = 5;
const MAX_TEXT = 65536;

let globalEpoch = 0;
const accountEpochs = new Map<string, number>();
let shelf: Array<[string, Draft]> = [];

const accountKey = (id: string | null) => id ?? NO_ACCOUNT;
const draftKey = (accountId: string | null, sessionId: string) => JSON.stringify([accountId, sessionId]);

function discard(ids: string[]) {
  for (const id of ids) invoke('discard_image_attachment', { id }).catch(() => {});
}

export function epochToken(accountId: string | null): string {
  return `${globalEpoch}:${accountEpochs.get(accountKey(accountId)) ?? 0}`;
}

export function putDraft(draft: Draft, token: string, limits: ImageLimits): boolean {
  const total = draft.attachments.reduce((n, a) => n + a.byteSize, 0);
  if (
    token !== epochToken(draft.accountId) ||
    (draft.text === '' && draft.attachments.length === 0) ||
    draft.attachments.length > limits.maxImages ||
    total > limits.maxTotalBytes ||
    draft.text.length > MAX_TEXT
  ) {
    return false;
  }
  const key = draftKey(draft.accountId, draft.sessionId);
  const older = shelf.find(([k]) => k === key);
  if (older) {
    discard(older[1].unsentImageIds.filter((id) => !draft.attachments.some((a) => a.id === id)));
    shelf = shelf.filter(([k]) => k !== key);
  }
  shelf.push([key, draft]);
  while (shelf.length > MAX_DRAFTS) {
    const [, oldest] = shelf.shift()!;
    discard(oldest.unsentImageIds);
  }
  return true;
}

export function takeDraft(accountId: string | null, sessionId: string): Draft | undefined {
  const key = draftKey(accountId, sessionId);
  const found = shelf.find(([k]) => k === key);
  shelf = shelf.filter(([k]) => k !== key);
  return found?.[1];
}

export function invalidateAllDrafts() {
  globalEpoch += 1;
  for (const [, d] of shelf) discard(d.unsentImageIds);
  shelf = [];
}

export function invalidateAccountDrafts(accountId: string | null) {
  const k = accountKey(accountId);
  accountEpochs.set(k, (accountEpochs.get(k) ?? 0) + 1);
  for (const [, d] of shelf.filter(([, d]) => accountKey(d.accountId) === k)) discard(d.unsentImageIds);
  shelf = shelf.filter(([, d]) => accountKey(d.accountId) !== k);
}

export function shelfSize(): number {
  return shelf.length;
}
