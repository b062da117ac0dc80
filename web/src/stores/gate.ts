// The sign-in gate's state and the account reads that decide whether the
// window shows the sign-in screen or the signed-in shell.
import { t } from '../i18n/i18n';
import { errorText, invoke } from '../lib/ipc';
import { createStore } from '../lib/store';
import { timing } from '../lib/timing';
import { dropAccountComposers, invalidateAccountDrafts, invalidateAllDrafts } from './drafts';
import { resetStores } from './reset';
import { mentionsSessionReplaced, rateLimitWait } from './signin';

export interface Account {
  email?: string;
  userId?: string;
  [key: string]: unknown;
}

export interface GateState {
  account: Account | null;
  loading: boolean;
  error: '' | 'service_unavailable';
  notice: { text: string; kind: 'general' | 'transient' };
  busy: boolean;
  prefill: string;
  restoreDone: boolean;
  codeStep: boolean;
  menuOpen: boolean;
  deleteOpen: boolean;
}

export const initialGateState = (): GateState => ({
  account: null,
  loading: true,
  error: '',
  notice: { text: '', kind: 'general' },
  busy: false,
  prefill: '',
  restoreDone: false,
  codeStep: false,
  menuOpen: false,
  deleteOpen: false,
});

type Invoke = typeof invoke;

export function createGate(call: Invoke = invoke, now: () => number = Date.now) {
  const store = createStore<GateState>(initialGateState());
  let pollGeneration = 0;
  let nextPollNotBefore = 0;
  let lastAccountId: string | null = null;
  // The last account that was signed in, through any spell without one.
  let lastSignedIn: string | null = null;
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;

  function setNotice(text: string, kind: 'general' | 'transient' = 'general') {
    store.set({ notice: { text, kind } });
    clearTimeout(noticeTimer);
    if (kind === 'transient' && text !== '') {
      const shown = store.get().notice;
      noticeTimer = setTimeout(() => {
        if (store.get().notice === shown) store.set({ notice: { text: '', kind: 'general' } });
      }, timing.transientNotice);
    }
  }

  function onAccount(account: Account | null) {
    const id = account?.userId ?? null;
    if (id !== lastAccountId) {
      invalidateAccountDrafts(lastAccountId);
      lastAccountId = id;
    }
    if (id !== null) {
      if (lastSignedIn !== null && lastSignedIn !== id) dropAccountComposers(lastSignedIn);
      lastSignedIn = id;
    }
    if (account?.email && store.get().prefill !== account.email) store.set({ prefill: account.email });
  }

  async function restore() {
    try {
      const answer = await call<{ email?: string | null; reason?: string | null }>('subscription_restore_login');
      if (answer?.email) store.set({ prefill: answer.email });
      if (answer?.reason === 'session_replaced') setNotice(t('subscription.login.error.session_replaced'));
    } catch {
      /* the account read decides */
    }
    store.set({ restoreDone: true });
  }

  async function readAccount() {
    const generation = pollGeneration;
    try {
      const read = await call<Account>('subscription_account');
      if (generation !== pollGeneration) return;
      // The same account read again changes nothing: the whole signed-in
      // window hangs on it, and an idle window must not be drawn again at
      // every poll.
      const before = store.get();
      const account = before.account && JSON.stringify(before.account) === JSON.stringify(read) ? before.account : read;
      if (account !== before.account || before.error !== '') store.set({ account, error: '' });
      onAccount(account);
    } catch (e) {
      if (generation !== pollGeneration) return;
      const text = errorText(e);
      const wait = text.includes('rate_limited') ? rateLimitWait(text) : null;
      if (wait !== null) {
        nextPollNotBefore = now() + wait * 1000;
        if (store.get().account) {
          store.set({ error: '', loading: false });
          return;
        }
      }
      if (text.includes('account_deleted')) {
        invalidateAllDrafts();
        resetStores();
        store.set({ account: null, prefill: '', error: '' });
        setNotice(t('subscription.accountDeleted'));
      } else if (mentionsSessionReplaced(text)) {
        invalidateAllDrafts();
        resetStores();
        store.set({ account: null, error: '' });
        setNotice(t('subscription.login.error.session_replaced'));
      } else if (text.includes('login_required')) {
        resetStores();
        store.set({ account: null, error: '' });
      } else {
        store.set({ account: null, error: 'service_unavailable' });
      }
      onAccount(null);
    } finally {
      if (generation === pollGeneration) store.set({ loading: false });
    }
  }

  // Reads the account at once and then every poll interval; answers a stop.
  function startPolling(interval = timing.accountPoll): () => void {
    void readAccount();
    const timer = setInterval(() => {
      if (now() < nextPollNotBefore) return;
      void readAccount();
    }, interval);
    return () => {
      clearInterval(timer);
      pollGeneration += 1;
    };
  }

  function localSignOut(text: string) {
    invalidateAllDrafts();
    pollGeneration += 1;
    store.set({ menuOpen: false, deleteOpen: false, account: null, prefill: '', loading: false, error: '' });
    setNotice(text);
    resetStores();
    onAccount(null);
  }

  async function signOut() {
    localSignOut('');
    try {
      await call('subscription_logout');
    } catch {
      setNotice(t('subscription.localSessionClosed'));
    }
  }

  function deleteFinished(end: 'deleted' | 'alreadyDeleted' | 'signInRequired') {
    if (end === 'deleted') localSignOut(t('deleteAccount.done'));
    else if (end === 'alreadyDeleted') localSignOut(t('subscription.accountDeleted'));
    else localSignOut('');
  }

  async function refreshSignIn() {
    store.set({ busy: true });
    try {
      await call('subscription_refresh_login');
      setNotice(t('subscription.signInRefreshed'), 'transient');
      await readAccount();
    } catch {
      /* the next account read settles the state */
    } finally {
      store.set({ busy: false });
    }
  }

  async function signedIn() {
    resetStores();
    setNotice('');
    store.set({ error: '' });
    await readAccount();
  }

  return {
    store,
    restore,
    readAccount,
    startPolling,
    signOut,
    deleteFinished,
    refreshSignIn,
    signedIn,
    setNotice,
  };
}

export const gate = createGate();
