// The changes a turn made, shown below its answer: a box that names them and,
// opened, says for each what was done, whether it can be undone, and offers
// the undo (a direct restore, or a request to the assistant).
import { useEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { errorText, invoke } from '../lib/ipc';
import { platform } from '../lib/platform';
import { TechnicalDetails } from '../common/TechnicalDetails';
import { useStore } from '../lib/store';
import { startHandoff } from '../sessions/sessions';
import { sessionActions, sessionStore } from '../stores/session';
import type { JournalEntry } from '../stores/types';
import {
  beforeAfter,
  changeLabel,
  distinctLabelCount,
  entriesFor,
  noneReasonText,
  plainTarget,
  RECOVERY_KIND_KEYS,
  recoveryText,
  restoreValues,
  rollbackRequest,
  technicalTarget,
  type RecoveryText,
} from './changeLog';
import './changes.css';

const PencilIcon = () => (
  <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
    <path d="M12 20h9" />
    <path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z" />
  </svg>
);

const TECHNICAL_KINDS = ['command', 'setting', 'process', 'file', 'dir'];

export function ChangeEntry({ change }: { change: JournalEntry }) {
  const { t } = useTranslation();
  const { shownId, processing } = useStore(sessionStore, (s) => ({ shownId: s.sessionId, processing: s.processingSessionId }));
  const [restoring, setRestoring] = useState(false);
  const [localNote, setLocalNote] = useState<string | null>(null);
  const [error, setError] = useState<RecoveryText | null>(null);
  const [adminPrompt, setAdminPrompt] = useState<'consent' | 'credentials' | null>(null);

  const session = shownId ?? change.session_id;
  const recovered = change.recovered_at !== null && change.recovered_at !== undefined;
  const canRestore = change.recovery_kind === 'auto' && !recovered;
  const canAsk = change.recovery_kind === 'guided' && !recovered;
  const turnRunning = processing !== null && processing === session;
  const ranAsAdmin =
    !!change.after && typeof change.after === 'object' && (change.after as Record<string, unknown>).ran_as_administrator === true;

  useEffect(() => {
    if (!(ranAsAdmin && canRestore)) {
      setAdminPrompt(null);
      return;
    }
    let live = true;
    invoke<string | null>('restore_admin_prompt', { sessionId: session, changeId: change.id })
      .then((kind) => {
        if (live) setAdminPrompt(kind === 'consent' || kind === 'credentials' ? kind : null);
      })
      .catch(() => {
        if (live) setAdminPrompt(null);
      });
    return () => {
      live = false;
    };
  }, [ranAsAdmin, canRestore, session, change.id]);

  const restore = async () => {
    setRestoring(true);
    setError(null);
    try {
      const note = await invoke<string>('recover_change', { sessionId: session, changeId: change.id });
      setLocalNote(typeof note === 'string' ? note : JSON.stringify(note));
      const changes = await invoke<JournalEntry[]>('get_changes', { sessionId: session });
      if (sessionStore.get().sessionId === session) sessionActions.setChanges(changes);
    } catch (e) {
      const message = errorText(e);
      setError(message === '' ? { text: t('changeLog.restoreFailed') } : recoveryText(message, 'error'));
    } finally {
      setRestoring(false);
    }
  };

  const askUndo = () => {
    const text = rollbackRequest(change);
    const s = sessionStore.get();
    if (s.isActive && s.sessionId === session) {
      sessionActions.setPendingUserMessage({ sessionId: session, text });
      sessionActions.setActiveView('chat');
    } else {
      void startHandoff(session, { brief: false, message: text });
    }
  };

  const target = change.target;
  const plain = plainTarget(target, change);
  const valueChange = beforeAfter(change);
  const kindLabel = t(RECOVERY_KIND_KEYS[change.recovery_kind] ?? 'approval.recoveryUnknown');
  const values = canRestore ? restoreValues(change) : null;
  const reason = recovered ? null : noneReasonText(change.recovery);
  const showReason =
    reason !== null && reason.toLowerCase() !== kindLabel.toLowerCase() && reason.toLowerCase() !== t('approval.recoveryNone').toLowerCase();
  const noteRaw = localNote ?? (recovered ? change.recovery_note : null);
  const note = noteRaw ? recoveryText(noteRaw, 'note') : null;
  const waitTitle = turnRunning ? t('changeLog.restoreWait') : undefined;

  return (
    <div class="change-entry">
      <div class="change-line">
        {target?.kind === 'command' && change.action === 'ran' ? (
          <span class="change-what">{t('changeLog.plain.commandRan')}</span>
        ) : (
          <span class="change-what" title={plain}>
            <span class="change-action">{t(`changeLog.action.${change.action}`)}</span> {plain}
          </span>
        )}
        {recovered ? (
          <span class="change-pill pill-restored">{t('changeLog.restored')}</span>
        ) : (
          <span class={`change-pill${change.recovery_kind === 'none' ? ' pill-none' : ''}`}>{kindLabel}</span>
        )}
      </div>
      {(target && TECHNICAL_KINDS.includes(target.kind)) || valueChange ? (
        <TechnicalDetails>
          <code class="change-mono">{technicalTarget(target)}</code>
          {valueChange && <code class="change-mono">{valueChange}</code>}
        </TechnicalDetails>
      ) : null}
      {values && <p class="change-note">{values}</p>}
      {adminPrompt && <p class="change-note">{t(`changeLog.adminWindows.${adminPrompt}`)}</p>}
      {(canRestore || canAsk) && (
        <div class="change-buttons">
          {canRestore && (
            <button type="button" class="btn-soft btn-small" disabled={restoring || turnRunning} title={waitTitle} onClick={() => void restore()}>
              {t('changeLog.restore')}
            </button>
          )}
          {canAsk && (
            <button type="button" class="btn-soft btn-small" disabled={turnRunning} title={waitTitle} onClick={askUndo}>
              {t('changeLog.askRollback')}
            </button>
          )}
        </div>
      )}
      {change.tool_name === 'move_to_trash' && canAsk && (
        <p class="change-note">{t(platform.isWindows ? 'changeLog.trashGuidedNoteWindows' : 'changeLog.trashGuidedNote')}</p>
      )}
      {showReason && <p class="change-note">{reason}</p>}
      {note && note.text !== '' && (
        <div class="change-done">
          <p>{note.text}</p>
          {note.technical && (
            <TechnicalDetails>
              <code class="change-mono">{note.technical}</code>
            </TechnicalDetails>
          )}
        </div>
      )}
      {error && (
        <div class="change-error">
          <p role="alert">{error.text}</p>
          {error.technical && (
            <TechnicalDetails>
              <code class="change-mono">{error.technical}</code>
            </TechnicalDetails>
          )}
        </div>
      )}
    </div>
  );
}

// Below an assistant message that carries change ids.
export function ActionsTakenBox({ ids }: { ids: string[] }) {
  const { t } = useTranslation();
  const changes = useStore(sessionStore, (s) => s.changes);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // Opened under the last answer, the list would unfold below the fold.
  useEffect(() => {
    if (open) box.current?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }, [open]);
  const entries = entriesFor(changes, ids);
  if (entries.length === 0) return null;
  return (
    <div class="actions-box" ref={box}>
      <button type="button" class="actions-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <PencilIcon />
        <span class="actions-count">{t('chat.actionsTaken', { count: distinctLabelCount(entries) })}</span>
        <span class="actions-caret" aria-hidden="true">{open ? '▴' : '▾'}</span>
      </button>
      {open && (
        <div class="actions-list">
          {entries.map((entry) => (
            <div key={entry.id} class="actions-item">
              <div class="actions-label">{changeLabel(entry)}</div>
              <ChangeEntry change={entry} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
