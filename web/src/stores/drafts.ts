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

// The composer of the chat on its way: New chat was clicked and the back end
// has not answered yet. What is typed meanwhile waits here and becomes the new
// chat's draft once the chat exists.
export const OPENING = '\u0000opening';

// Where a composer went when it was handed on (an unsent chat's to the chat on
// its way, that one's to the new chat): a write addressed to the old place
// that was still on its way follows it, so no key is lost to a move.
const forwards = new Map<string, string>();

function resolve(key: string): string {
  const seen = new Set<string>();
  while (forwards.has(key) && !seen.has(key)) {
    seen.add(key);
    key = forwards.get(key)!;
  }
  return key;
}

// Where a composer once kept under `key` is kept now.
export const resolveKey = (key: string) => resolve(key);

// The key under which the composer of this chat is kept now.
export function composerKey(accountId: string | null, sessionId: string | null): string | null {
  return sessionId === null ? null : resolve(draftKey(accountId, sessionId));
}

export function composerOf(accountId: string | null, sessionId: string | null): ComposerDraft {
  const key = composerKey(accountId, sessionId);
  return key === null ? NO_DRAFT : (composerStore.get().composers[key] ?? NO_DRAFT);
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
  const key = resolve(draftKey(accountId, sessionId));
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
  for (const [from] of forwards) {
    const [accountId, sessionId] = JSON.parse(from) as [string | null, string];
    if (drop(accountId, sessionId)) forwards.delete(from);
  }
  if (gone.length === 0 && Object.keys(kept).length === Object.keys(composerStore.get().composers).length) return;
  discard(gone);
  composerStore.set({ composers: kept });
}

// Hands the whole composer of chat `from` (its text and its pictures) to chat
// `to`: a chat left unsent can never be opened again, so what was typed and
// added there goes with the user. Text already in `to` comes first; a picture
// already there is not added twice. Later writes to `from` follow to `to`.
export function moveComposer(accountId: string | null, from: string, to: string) {
  const dst = draftKey(accountId, to);
  forwards.delete(dst);
  const src = resolve(draftKey(accountId, from));
  if (src === dst) return;
  forwards.set(src, dst);
  composerStore.set((s) => {
    const moved = s.composers[src];
    if (!moved) return {};
    const here = s.composers[dst] ?? NO_DRAFT;
    const composers = { ...s.composers };
    delete composers[src];
    composers[dst] = {
      text: [here.text, moved.text].filter((t) => t !== '').join('\n'),
      attachments: [...here.attachments, ...moved.attachments.filter((a) => !here.attachments.some((h) => h.id === a.id))],
    };
    return { composers };
  });
}

// A new chat is being opened: the composer on its way starts afresh, and
// takes nothing of the last chat that was on its way.
export function beginOpeningComposer(accountId: string | null) {
  forwards.delete(draftKey(accountId, OPENING));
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
