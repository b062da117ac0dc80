// The composer's images: the policy that allows them, the pending chips, the
// import, paste, drop and screenshot flows, and the scope (conversation and
// account) that every result must still belong to. The chips themselves are
// the composer's pictures in the drafts store, kept per chat.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/ipc';
import { platform } from '../lib/platform';
import { useStore } from '../lib/store';
import { timing } from '../lib/timing';
import { navigation } from '../sessions/sessions';
import { composerOf, composerStore, dropComposer, endSending, isSending, markSending as markImagesSending, OPENING, restoreShelved, updateComposer } from '../stores/drafts';
import type { ImageAttachment } from '../stores/types';
import {
  acceptsFile,
  attachmentCode,
  imageErrorKey,
  limitError,
  MAX_SOURCE_BYTES,
  takeImageNotice,
  maxImagesFor,
  toBase64,
  validPolicy,
  type ComposerAttachment,
  type ImagePolicy,
} from './images';

const NONE: ComposerAttachment[] = [];

function discard(ids: string[]) {
  for (const id of ids) invoke('discard_image_attachment', { id }).catch(() => {});
}

export type PolicyState = 'loading' | 'ready' | 'unavailable';

export function useImages(sessionId: string | null, accountId: string | null) {
  const [status, setStatus] = useState<PolicyState>('loading');
  const [policy, setPolicy] = useState<ImagePolicy | null>(null);
  // `sessionId` is OPENING while a new chat is on its way: its chips show, but
  // nothing can be imported for a chat that does not exist yet.
  const attachments = useStore(composerStore, () => (sessionId === null ? NONE : composerOf(accountId, sessionId).attachments));
  const [isImporting, setImporting] = useState(false);
  const [isCapturing, setCapturing] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [screenshotAdded, setScreenshotAdded] = useState(false);
  const [permissionNeeded, setPermissionNeeded] = useState(false);
  const [noticeOpen, setNoticeOpen] = useState(false);

  // Mirrors of the state for work that outlives a render.
  const generation = useRef(0);
  const scope = useRef({ sessionId, accountId });
  const removedWhileSending = useRef(new Set<string>());
  const policyRef = useRef<ImagePolicy | null>(null);
  policyRef.current = policy;

  // The chips of the chat an import or capture began in, read and written in
  // the store, so that work ending while another view is shown still lands.
  const list = { get current() { return composerOf(scope.current.accountId, scope.current.sessionId).attachments; } };
  const setList = (next: ComposerAttachment[]) => {
    const { sessionId: s, accountId: a } = scope.current;
    if (s === null) return;
    updateComposer(a, s, { attachments: next });
    if (next.length > 0 && takeImageNotice()) setNoticeOpen(true);
  };

  const maxImages = maxImagesFor(policy);
  const canAttach = status === 'ready' && !!policy?.images.enabled && sessionId !== null && sessionId !== OPENING && maxImages > 0;

  const loadPolicy = (refresh: boolean) => {
    if (!refresh) setStatus('loading');
    invoke('image_model_capabilities').then(
      (answer) => {
        const valid = validPolicy(answer);
        if (valid) {
          setPolicy(valid);
          setStatus('ready');
        } else if (!refresh) {
          setPolicy(null);
          setStatus('unavailable');
        }
      },
      () => {
        if (!refresh) {
          setPolicy(null);
          setStatus('unavailable');
        }
      },
    );
  };
  useEffect(() => loadPolicy(false), [accountId]);

  // Another chat or account: the work under way belongs to the old one, the
  // chips of the new one are its own composer's, and a draft shelved for it
  // comes back. The composers of deleted chats other than this one can never
  // be shown again and go. The chat view going away (another view shown)
  // changes nothing: its composer waits in the store.
  useEffect(() => {
    generation.current += 1;
    scope.current = { sessionId, accountId };
    setImporting(false);
    setCapturing(false);
    setPickerOpen(false);
    setErrorKey(null);
    setScreenshotAdded(false);
    for (const id of navigation.get().gone) if (id !== sessionId) dropComposer(accountId, id);
    if (sessionId && sessionId !== OPENING) restoreShelved(accountId, sessionId);
  }, [sessionId, accountId]);

  useEffect(() => {
    if (!screenshotAdded) return;
    const timer = setTimeout(() => setScreenshotAdded(false), timing.transientNotice);
    return () => clearTimeout(timer);
  }, [screenshotAdded]);

  const current = (gen: number, s: { sessionId: string | null; accountId: string | null }) =>
    gen === generation.current && s.sessionId === scope.current.sessionId && s.accountId === scope.current.accountId;

  // Appends an imported or captured image, or discards it with its error.
  const accept = (item: ImageAttachment, extra: Partial<ComposerAttachment>): boolean => {
    const p = policyRef.current;
    const error = p ? limitError(item, list.current, p, maxImagesFor(p)) : 'chat.images.errors.unavailable';
    if (error) {
      discard([item.id]);
      setErrorKey(error);
      return false;
    }
    setList([...list.current, { ...item, origin: 'new', ...extra }]);
    return true;
  };

  const importFiles = async (files: File[]) => {
    if (!canAttach || isImporting || isCapturing || !sessionId) return;
    const gen = generation.current;
    const s = { ...scope.current };
    setErrorKey(null);
    setImporting(true);
    try {
      for (const file of files) {
        if (list.current.length >= maxImages) {
          setErrorKey('chat.images.errors.tooMany');
          break;
        }
        if (!acceptsFile(file)) {
          setErrorKey('chat.images.errors.unsupportedImage');
          continue;
        }
        if (file.size > MAX_SOURCE_BYTES) {
          setErrorKey('chat.images.errors.fileTooLarge');
          continue;
        }
        const bytes = new Uint8Array(await file.arrayBuffer());
        if (!current(gen, s)) return;
        if (bytes.length !== file.size || bytes.length > MAX_SOURCE_BYTES) {
          setErrorKey('chat.images.errors.fileTooLarge');
          continue;
        }
        let item: ImageAttachment;
        try {
          item = await invoke<ImageAttachment>('import_image_attachment', {
            sessionId: s.sessionId,
            dataBase64: toBase64(bytes),
            ...(file.name ? { filename: file.name } : {}),
          });
        } catch (e) {
          if (current(gen, s)) setErrorKey(imageErrorKey(e, platform));
          break;
        }
        if (!current(gen, s)) {
          discard([item.id]);
          return;
        }
        accept(item, {});
      }
    } catch {
      if (current(gen, s)) setErrorKey('chat.images.errors.importFailed');
    } finally {
      if (gen === generation.current) setImporting(false);
    }
  };

  const takeScreenshot = async () => {
    if (!canAttach || isImporting || isCapturing || !sessionId) return;
    const gen = generation.current;
    const s = { ...scope.current };
    setCapturing(true);
    setErrorKey(null);
    setScreenshotAdded(false);
    try {
      if (list.current.length >= maxImages) {
        setErrorKey('chat.images.errors.tooMany');
        return;
      }
      const mode = await invoke<string>('screenshot_mode').catch(() => 'legacy');
      if (!current(gen, s)) return;
      let item: ImageAttachment;
      try {
        if (mode === 'picker') {
          setPickerOpen(true);
          item = await invoke<ImageAttachment>('pick_screen_attachment', { sessionId: s.sessionId });
        } else {
          item = await invoke<ImageAttachment>('capture_screen_attachment', { sessionId: s.sessionId });
        }
      } catch (e) {
        if (!current(gen, s)) return;
        const code = attachmentCode(e);
        if (code === 'screenshot_cancelled') return;
        if (code === 'screen_permission_needed') setPermissionNeeded(true);
        else setErrorKey(imageErrorKey(e, platform));
        return;
      }
      if (!current(gen, s)) {
        discard([item.id]);
        return;
      }
      if (accept(item, { screenshotAt: Date.now() })) setScreenshotAdded(true);
    } finally {
      if (gen === generation.current) {
        setCapturing(false);
        setPickerOpen(false);
      }
    }
  };

  const remove = (id: string) => {
    const item = list.current.find((a) => a.id === id);
    setList(list.current.filter((a) => a.id !== id));
    setErrorKey(null);
    if (!item || item.origin !== 'new') return;
    if (isSending(id)) removedWhileSending.current.add(id);
    else discard([id]);
  };

  const addExisting = (item: ImageAttachment) => {
    if (!canAttach) return;
    if (!item.thumbnailDataUrl) {
      setErrorKey('chat.images.errors.unavailable');
      return;
    }
    if (list.current.some((a) => a.id === item.id)) return;
    const p = policyRef.current;
    const error = p ? limitError(item, list.current, p, maxImages) : 'chat.images.errors.unavailable';
    if (error) {
      setErrorKey(error);
      return;
    }
    setErrorKey(null);
    setList([...list.current, { ...item, origin: 'history' }]);
  };

  const markSending = (ids: string[]) => markImagesSending(ids);

  // The end of a send that carried `ids`: images the user removed meanwhile
  // go when the failed send's draft was not kept anywhere.
  const finishSending = (ids: string[], outcome: { failedWithUnshelvedDraft: boolean }) => {
    endSending(ids);
    const removed = ids.filter((id) => removedWhileSending.current.has(id));
    for (const id of removed) removedWhileSending.current.delete(id);
    if (outcome.failedWithUnshelvedDraft) discard(removed);
    if (ids.length > 0) loadPolicy(true);
  };

  const closeNotice = () => setNoticeOpen(false);

  return {
    status,
    capabilities: policy,
    canAttach,
    maxImages,
    attachments,
    isImporting,
    errorKey,
    clearError: () => setErrorKey(null),
    importFiles,
    takeScreenshot,
    isCapturing,
    pickerOpen,
    screenshotAdded,
    permissionNeeded,
    dismissPermissionNeeded: () => setPermissionNeeded(false),
    noticeOpen,
    dismissNotice: () => setNoticeOpen(false),
    remove,
    addExisting,
    closeNotice,
    markSending,
    finishSending,
    refreshCapabilities: () => loadPolicy(true),
  };
}

export type Images = ReturnType<typeof useImages>;
