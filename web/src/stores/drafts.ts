// Drafts: the composer of every chat (its unsent text and pictures) and the
// shelf of messages whose send failed after the user had moved on, both kept
// per account and conversation, with epochs so that a sign-out or an account
// change drops drafts of the past.
import { invoke } from '../lib/ipc';
import { createStore } from '../lib/store';
import type { ComposerAttachment, ImageAttachment } from './types';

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
export const draftKey = (accountId: string | null, sessionId: string) => JSON.stringify([accountId, sessionId]);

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
  dropComposers(() => true);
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

// The composer of each chat lives here rather than in the chat view, so that
// what the user typed outlasts every change of view: the settings or the
// knowledge view in its place, another chat and back, a language change, the
// sign-in screen while the account is read again. The chat view draws and
// edits the composer of the chat it shows; a send that ends after the user
// moved on writes back into the composer of the chat it came from.
export interface ComposerDraft {
  text: string;
  attachments: ComposerAttachment[];
}

const NO_DRAFT: ComposerDraft = { text: '', attachments: [] };

export const composerStore = createStore<{ composers: Record<string, ComposerDraft> }>({ composers: {} });

export function composerOf(accountId: string | null, sessionId: string | null): ComposerDraft {
  if (sessionId === null) return NO_DRAFT;
  return composerStore.get().composers[draftKey(accountId, sessionId)] ?? NO_DRAFT;
}

// Window flows make every write of the store land this many milliseconds
// late, in order, to show that the composer never depends on the store
// keeping up with the keyboard.
let lagMs = 0;
export function setComposerLag(ms: number) {
  lagMs = Number.isFinite(ms) && ms > 0 ? ms : 0;
}

// An empty composer leaves no entry behind.
export function updateComposer(
  accountId: string | null,
  sessionId: string,
  patch: Partial<ComposerDraft> | ((d: ComposerDraft) => Partial<ComposerDraft>),
) {
  if (lagMs > 0) setTimeout(() => applyComposer(accountId, sessionId, patch), lagMs);
  else applyComposer(accountId, sessionId, patch);
}

function applyComposer(
  accountId: string | null,
  sessionId: string,
  patch: Partial<ComposerDraft> | ((d: ComposerDraft) => Partial<ComposerDraft>),
) {
  const key = draftKey(accountId, sessionId);
  composerStore.set((s) => {
    const now = s.composers[key] ?? NO_DRAFT;
    const next = { ...now, ...(typeof patch === 'function' ? patch(now) : patch) };
    const composers = { ...s.composers };
    if (next.text === '' && next.attachments.length === 0) delete composers[key];
    else composers[key] = next;
    return { composers };
  });
}

// Pictures on their way to the service belong to their send until it ends:
// a composer dropped meanwhile leaves them to it.
const sending = new Set<string>();

export function markSending(ids: string[]) {
  for (const id of ids) sending.add(id);
}

export function endSending(ids: string[]) {
  for (const id of ids) sending.delete(id);
}

export const isSending = (id: string) => sending.has(id);

function dropComposers(drop: (accountId: string | null, sessionId: string) => boolean) {
  const kept: Record<string, ComposerDraft> = {};
  const gone: string[] = [];
  for (const [key, d] of Object.entries(composerStore.get().composers)) {
    const [accountId, sessionId] = JSON.parse(key) as [string | null, string];
    if (drop(accountId, sessionId)) gone.push(...d.attachments.filter((a) => a.origin === 'new' && !sending.has(a.id)).map((a) => a.id));
    else kept[key] = d;
  }
  if (gone.length === 0 && Object.keys(kept).length === Object.keys(composerStore.get().composers).length) return;
  discard(gone);
  composerStore.set({ composers: kept });
}

// The text typed into a chat that is left unsent for a new one goes with
// the user, unless the new chat's composer already holds text. The pictures
// stay: they were imported for the chat they were added to.
export function moveComposerText(accountId: string | null, from: string, to: string) {
  const text = composerOf(accountId, from).text;
  if (text === '' || from === to || composerOf(accountId, to).text !== '') return;
  updateComposer(accountId, to, { text });
  updateComposer(accountId, from, { text: '' });
}

// A deleted chat's composer can never be shown again.
export function dropComposer(accountId: string | null, sessionId: string) {
  dropComposers((a, s) => a === accountId && s === sessionId);
}

// Another account signed in: the last one's composers go. An account that
// only went away for a moment (the service unreachable, a sign-in asked for
// again) finds its composers as it left them.
export function dropAccountComposers(accountId: string | null) {
  dropComposers((a) => a === accountId);
}

// A draft shelved for this chat comes back into its composer: its pictures
// when the composer holds none, its text when the composer's is empty. The
// shelved pictures the composer does not take are discarded.
export function restoreShelved(accountId: string | null, sessionId: string) {
  const draft = takeDraft(accountId, sessionId);
  if (!draft) return;
  const now = composerOf(accountId, sessionId);
  const images: ComposerAttachment[] =
    now.attachments.length > 0
      ? now.attachments
      : draft.attachments.map((a) => ({ ...a, origin: draft.unsentImageIds.includes(a.id) ? 'new' : 'history' }));
  discard(draft.unsentImageIds.filter((id) => !images.some((a) => a.id === id)));
  updateComposer(accountId, sessionId, { text: now.text === '' ? draft.text : now.text, attachments: images });
}
