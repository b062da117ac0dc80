// What the approval dialog shows for a request: the exact action that will
// run, the size of a file it reads and which undo badge it carries. Pure.
import type { ApprovalRequest } from '../stores/types';

type T = (key: string, params?: Record<string, string | number>) => string;

// The parameters as the user should read them: without the model's reason
// and without the keys that the back end adds for itself ("__...").
export function exactAction(request: Pick<ApprovalRequest, 'parameters' | 'description'>): string {
  const p = request.parameters;
  if (!p || typeof p !== 'object' || Array.isArray(p)) {
    return p === undefined || p === null ? request.description : JSON.stringify(p, null, 2);
  }
  const rest = Object.fromEntries(Object.entries(p).filter(([k]) => k !== 'reason' && !k.startsWith('__')));
  const keys = Object.keys(rest);
  if (keys.length === 0) return request.description;
  if (keys.length === 1 && keys[0] === 'command' && typeof rest.command === 'string') return rest.command;
  return JSON.stringify(rest, null, 2);
}

function oneDecimal(value: number, locale: string): string {
  const text = value.toFixed(1).replace(/\.0$/, '');
  return locale === 'es' ? text.replace('.', ',') : text;
}

export function fileSizeText(bytes: number, locale: string, t: T): string {
  if (bytes < 1024) return t('approval.readFile.tiny');
  if (bytes < 1048576) return t('approval.readFile.sizeKb', { n: Math.round(bytes / 1024) });
  if (bytes < 1073741824) return t('approval.readFile.sizeMb', { n: oneDecimal(bytes / 1048576, locale) });
  return t('approval.readFile.sizeGb', { n: oneDecimal(bytes / 1073741824, locale) });
}

export type RecoveryBadge = 'auto' | 'guided' | 'unknown' | 'none';

export function recoveryBadge(recovery: string): RecoveryBadge {
  return recovery === 'auto' || recovery === 'guided' || recovery === 'unknown' ? recovery : 'none';
}

export const recoveryKey: Record<RecoveryBadge, string> = {
  auto: 'approval.recoveryAuto',
  guided: 'approval.recoveryGuided',
  unknown: 'approval.recoveryUnknown',
  none: 'approval.recoveryNone',
};

// Warning triangle for a change that cannot be undone; a question mark else.
export function approvalIcon(request: Pick<ApprovalRequest, 'recovery'>): 'warning' | 'question' {
  return request.recovery !== 'read_only' && recoveryBadge(request.recovery) === 'none' ? 'warning' : 'question';
}
