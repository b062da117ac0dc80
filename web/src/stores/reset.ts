// Both stores back to their initial state at once (when the account goes away
// or changes).
import { messageStore } from './messages';
import { initialSessionState, sessionStore } from './session';

export function resetStores() {
  messageStore.replace({ messages: [] });
  sessionStore.replace(initialSessionState());
}
