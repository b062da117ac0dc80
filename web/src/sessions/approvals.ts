// The questions the agent asks before a tool runs, as the window holds them:
// the one shown, and those that must never be shown again.
import { sessionActions, sessionStore } from '../stores/session';
import type { ApprovalRequest } from '../stores/types';

// Ids answered, timed out or ended with their turn: never shown again.
const handled = new Set<string>();

export const wasHandled = (id: string) => handled.has(id);

export function closeApproval(id: string) {
  handled.add(id);
  if (sessionStore.get().pendingApproval?.approval_id === id) sessionActions.setPendingApproval(null);
}

// Shows a question unless it was handled or is shown already: from its
// event, or read from the running turn by a page loaded while it was open.
export function showApprovalRequest(r: ApprovalRequest) {
  if (!r || typeof r.approval_id !== 'string' || handled.has(r.approval_id)) return;
  if (sessionStore.get().pendingApproval?.approval_id === r.approval_id) return;
  sessionActions.setPendingApproval(r);
}
