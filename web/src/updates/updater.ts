// The updater store: update settings, the check for an update, its download
// and install with progress, and the restart; the periodic check.
import { channel, errorText, invoke, shell } from '../lib/ipc';
import { createStore } from '../lib/store';
import { timing } from '../lib/timing';

export const updateErrorCodes = [
  'invalid_url',
  'invalid_public_key',
  'settings_read_failed',
  'settings_save_failed',
  'busy',
  'stale_check',
  'check_failed',
  'manifest_incompatible',
  'download_failed',
  'signature_invalid',
  'install_failed',
  'install_location',
  'unknown',
] as const;

export function updateErrorCode(error: unknown): string {
  const text = errorText(error);
  return (updateErrorCodes as readonly string[]).includes(text) ? text : 'unknown';
}

export interface UpdateCheckResult {
  status: string;
  sourceRevision?: number;
  checkId?: string;
  version?: string;
  notes?: string;
  date?: string;
}

export interface UpdaterState {
  settings: { revision?: number } | null;
  settingsLoading: boolean;
  settingsError: string | null;
  checkStatus: 'idle' | 'checking' | 'available' | 'upToDate' | 'error';
  checkError: string | null;
  availableVersion: string | null;
  availableNotes: string | null;
  availableDate: string | null;
  checkId: string | null;
  checkedSourceRevision: number | null;
  installStatus: 'idle' | 'downloading' | 'installing' | 'readyToRestart';
  restartDeferred: boolean;
  downloadProgress: { downloaded: number; total: number | null } | null;
}

export const initialUpdaterState = (): UpdaterState => ({
  settings: null,
  settingsLoading: false,
  settingsError: null,
  checkStatus: 'idle',
  checkError: null,
  availableVersion: null,
  availableNotes: null,
  availableDate: null,
  checkId: null,
  checkedSourceRevision: null,
  installStatus: 'idle',
  restartDeferred: false,
  downloadProgress: null,
});

export const updaterStore = createStore<UpdaterState>(initialUpdaterState());

type Invoke = typeof invoke;

// Everything outside the visible state, kept per store instance so tests can
// make their own.
export function createUpdater(store = updaterStore, call: Invoke = invoke) {
  let loading: Promise<void> | null = null;
  let running: { token: number; promise: Promise<UpdateCheckResult | undefined> } | null = null;
  let checkCounter = 0;
  let installCounter = 0;

  async function loadSettings(): Promise<void> {
    if (store.get().settings) return;
    if (loading) return loading;
    store.set({ settingsLoading: true, settingsError: null });
    loading = (async () => {
      try {
        const settings = await call<{ revision?: number }>('get_update_settings');
        store.set({ settings, settingsLoading: false });
      } catch (e) {
        store.set({ settingsLoading: false, settingsError: updateErrorCode(e) });
        throw e;
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  function forget(token: number) {
    if (running && running.token === token) running = null;
  }

  async function checkForUpdate(): Promise<UpdateCheckResult | undefined> {
    if (store.get().installStatus !== 'idle') return undefined;
    if (!store.get().settings) {
      await loadSettings();
      if (store.get().installStatus !== 'idle') return undefined;
    }
    if (running) return running.promise;
    const revision = store.get().settings?.revision ?? 0;
    const token = ++checkCounter;
    store.set({ checkStatus: 'checking', checkError: null });
    const promise = (async () => {
      try {
        const answer = await call<UpdateCheckResult>('check_app_update');
        const settings = store.get().settings;
        if (
          token !== checkCounter ||
          !settings ||
          (settings.revision ?? 0) !== revision ||
          answer.sourceRevision !== (settings.revision ?? 0)
        ) {
          return undefined;
        }
        if (answer.status === 'available' && answer.checkId && answer.version) {
          store.set({
            checkStatus: 'available',
            availableVersion: answer.version,
            availableNotes: answer.notes ?? null,
            availableDate: answer.date ?? null,
            checkId: answer.checkId,
            checkedSourceRevision: answer.sourceRevision ?? null,
          });
        } else {
          store.set({
            checkStatus: 'upToDate',
            availableVersion: null,
            availableNotes: null,
            availableDate: null,
            checkId: null,
            checkedSourceRevision: null,
          });
        }
        return answer;
      } catch (e) {
        if (token === checkCounter) store.set({ checkStatus: 'error', checkError: updateErrorCode(e) });
        throw e;
      } finally {
        forget(token);
      }
    })();
    running = { token, promise };
    return promise;
  }

  async function installUpdate(): Promise<void> {
    const s = store.get();
    if (s.installStatus !== 'idle' || s.checkStatus !== 'available' || !s.checkId || s.checkedSourceRevision == null) {
      return;
    }
    const token = ++installCounter;
    store.set({
      installStatus: 'downloading',
      restartDeferred: false,
      downloadProgress: { downloaded: 0, total: null },
      checkError: null,
    });
    const progress = channel<{ event?: string; downloaded?: number; total?: number }>((m) => {
      if (token !== installCounter) return;
      if (m?.event === 'installing') store.set({ installStatus: 'installing', downloadProgress: null });
      else {
        store.set({
          installStatus: 'downloading',
          downloadProgress: { downloaded: m?.downloaded ?? 0, total: m?.total ?? null },
        });
      }
    });
    try {
      await call('install_app_update', {
        checkId: s.checkId,
        sourceRevision: s.checkedSourceRevision,
        onEvent: progress,
      });
      if (token === installCounter) {
        store.set({ installStatus: 'readyToRestart', restartDeferred: false, downloadProgress: null });
      }
    } catch (e) {
      if (token === installCounter) {
        store.set({
          installStatus: 'idle',
          restartDeferred: false,
          downloadProgress: null,
          checkStatus: 'error',
          checkError: updateErrorCode(e),
        });
      }
    } finally {
      progress?.close();
    }
  }

  async function restartApp() {
    if (store.get().installStatus !== 'readyToRestart') return;
    try {
      await shell.restart();
    } catch (e) {
      store.set({ restartDeferred: false, checkError: updateErrorCode(e) });
    }
  }

  function deferRestart() {
    if (store.get().installStatus !== 'readyToRestart') return;
    store.set({ restartDeferred: true, downloadProgress: null });
  }

  return { loadSettings, checkForUpdate, installUpdate, restartApp, deferRestart };
}

export const updater = createUpdater();

let checksStarted = false;

export function startUpdateChecks(interval = timing.updateCheck) {
  if (checksStarted) return;
  checksStarted = true;
  let last = Date.now();
  const check = () => {
    last = Date.now();
    updater.checkForUpdate().catch(() => {});
  };
  updater
    .loadSettings()
    .catch(() => {})
    .then(() => updater.checkForUpdate())
    .catch(() => {});
  setInterval(check, interval);
  const onBack = () => {
    if (!document.hidden && Date.now() - last >= interval) check();
  };
  window.addEventListener('focus', onBack);
  document.addEventListener('visibilitychange', onBack);
}
