// The approval dialog: the agent asks before a tool runs. It shows why, what
// exactly will run and whether Zarn can undo it; each request is answered once.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Backdrop } from '../lib/Backdrop';
import { t, useTranslation } from '../i18n/i18n';
import { invoke, listen } from '../lib/ipc';
import { CheckIcon, HelpIcon, WarningIcon } from '../lib/icons';
import { useStore } from '../lib/store';
import { TechnicalDetails } from '../common/TechnicalDetails';
import { messageActions } from '../stores/messages';
import { sessionStore } from '../stores/session';
import type { ApprovalRequest } from '../stores/types';
import { closeApproval, showApprovalRequest, wasHandled } from '../sessions/approvals';
import { approvalIcon, exactAction, fileSizeText, recoveryBadge, recoveryKey } from './approval';

async function answer(request: ApprovalRequest, yes: boolean) {
  const id = request.approval_id;
  if (wasHandled(id)) {
    closeApproval(id);
    return;
  }
  closeApproval(id);
  try {
    const waiting = await invoke<boolean>(yes ? 'approve_action' : 'deny_action', { approvalId: id });
    if (waiting === false) messageActions.addMessage({ role: 'system', content: t('approval.expired') });
    else if (yes) messageActions.addMessage({ role: 'system', content: t('approval.actionApproved', { reason: request.reason || t('approval.actionApprovedDefault') }) });
    else messageActions.addMessage({ role: 'system', content: t('approval.actionSkipped', { reason: request.reason || t('approval.actionSkippedDefault') }) });
  } catch (e) {
    console.error(yes ? 'Failed to approve action:' : 'Failed to deny action:', e instanceof Error ? e.message : String(e));
  }
}

export function ApprovalDialog() {
  const { t, locale } = useTranslation();
  const request = useStore(sessionStore, (s) => s.pendingApproval);
  const processing = useStore(sessionStore, (s) => s.processingSessionId);
  const wasProcessing = useRef(processing);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const offRequest = listen<ApprovalRequest>('approval-request', showApprovalRequest);
    const offTimeout = listen<{ approval_id?: string }>('approval-timeout', (e) => {
      if (e && typeof e.approval_id === 'string') closeApproval(e.approval_id);
    });
    return () => {
      offRequest();
      offTimeout();
    };
  }, []);

  // The turn that asked has ended: its question can no longer be answered.
  useEffect(() => {
    if (wasProcessing.current !== null && processing === null) {
      const shown = sessionStore.get().pendingApproval;
      if (shown) closeApproval(shown.approval_id);
    }
    wasProcessing.current = processing;
  }, [processing]);

  useLayoutEffect(() => {
    if (!request) return;
    // The dialog itself takes the focus, never "Go ahead": a stray Enter or
    // Space must not approve what the user has not read. It does so as it
    // is drawn, so a key pressed as it appears already meets it; the first
    // Tab then goes to the safe answer.
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        void answer(request, false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [request]);

  if (!request) return null;
  const readOnly = request.recovery === 'read_only';
  const group = readOnly ? (request.file ? 'approval.readFile' : 'approval.checkThis') : null;
  const badge = recoveryBadge(request.recovery);
  const icon = approvalIcon(request);
  const title = group ? t(`${group}.title`) : t('approval.title');
  return (
    <Backdrop>
      <div ref={dialog} tabIndex={-1} class="dialog approval-dialog card-soft animate-fade-in" role="alertdialog" aria-modal="true" aria-label={title}>
        <div class="approval-head">
          <span class={`approval-icon ${icon}`}>{icon === 'warning' ? <WarningIcon size={20} /> : <HelpIcon size={20} />}</span>
          <div class="dialog-title">{title}</div>
        </div>
        <p class="approval-reason">{request.reason || t('approval.defaultReason')}</p>
        {request.admin_password === true && <p class="small approval-note">{t('approval.adminPassword')}</p>}
        {typeof request.admin_prompt === 'string' && request.admin_prompt !== '' && (
          <p class="small approval-note">{t(`approval.adminWindows.${request.admin_prompt}`)}</p>
        )}
        {group ? (
          <div class="approval-readonly small">
            <p>{t(`${group}.fixedLine`)}</p>
            {request.file && (
              <p>{t('approval.readFile.fileLine', { name: request.file.name, size: fileSizeText(request.file.size_bytes, locale, t) })}</p>
            )}
          </div>
        ) : (
          <div class={`approval-badge badge-${badge}`} data-recovery={badge}>
            {badge === 'auto' && <CheckIcon size={13} />}
            {badge === 'unknown' && <span aria-hidden="true">?</span>}
            {badge === 'none' && <WarningIcon size={13} />}
            <span>{t(recoveryKey[badge])}</span>
          </div>
        )}
        <TechnicalDetails>
          <div class="small">
            {t('approval.tool')}: <code class="md-code">{request.tool_name}</code>
          </div>
          <div class="small muted approval-exact-label">{t('approval.exactAction')}</div>
          <pre class="approval-exact">{exactAction(request)}</pre>
        </TechnicalDetails>
        <div class="dialog-buttons">
          <button type="button" class="btn-soft btn-small" data-first-stop onClick={() => void answer(request, false)}>
            {group ? t(`${group}.deny`) : t('approval.deny')}
          </button>
          <button type="button" class="btn-launch btn-small" onClick={() => void answer(request, true)}>
            {group ? t(`${group}.approve`) : t('approval.approve')}
          </button>
        </div>
      </div>
    </Backdrop>
  );
}
