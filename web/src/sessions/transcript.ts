// How a stored conversation reads back: each change under the answer of the
// turn that made it, the record of an approved step as the back end keeps it,
// and a stopped turn said once. Pure.
import type { ChatMessage, JournalEntry } from '../stores/types';

// The back end ends the answer of a stopped turn with this line.
export const STOPPED_LINE = '[INFO] Stopped by user.';

// The record the back end keeps of an approved step while it runs: its id
// carries this prefix until the step ends (the prefix goes when the step is
// closed as stopped or interrupted; a step that ended by itself leaves none).
const RUNNING_MARK = 'step-';

export const isRunningMark = (m: Pick<ChatMessage, 'id' | 'role'>) => m.role === 'system' && m.id.startsWith(RUNNING_MARK);

const isStoppedStep = (m: ChatMessage) => m.role === 'system' && /\n\nStopped: /.test(m.content);

// Whether a turn's answer says it was stopped.
export const endsStopped = (text: string) => text.trimEnd().endsWith(STOPPED_LINE);

// A stored time as a sortable pair: milliseconds and the nanoseconds below
// them. The back end keeps up to nine digits of the second, and two records
// of one turn can lie within the same millisecond.
export function timeKey(text: string | undefined): [number, number] | null {
  if (!text) return null;
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(text.trim());
  if (!m) return null;
  const ms = Date.parse(m[1] + m[3]);
  if (Number.isNaN(ms)) return null;
  const ns = Number((m[2] ?? '').padEnd(9, '0').slice(0, 9));
  return [ms + Math.floor(ns / 1e6), ns % 1e6];
}

const notBefore = (a: [number, number], b: [number, number]) => a[0] > b[0] || (a[0] === b[0] && a[1] >= b[1]);

// A restore is recorded as a change of its own; it is shown as what undid
// the change it restored (that change reads "Restored"), never as an action.
export const isShownAsAction = (c: JournalEntry) => c.tool_name !== 'recovery';

// The change ids each answer carries: a change goes under the first answer
// stored after it, the answer of the turn that made it. A change without a
// later answer (its turn failed) goes under the last answer.
export function placeChanges(messages: Array<Pick<ChatMessage, 'role'> & { stored?: string }>, changes: JournalEntry[]): Map<number, string[]> {
  const out = new Map<number, string[]>();
  const answers = messages.flatMap((m, i) => (m.role === 'assistant' ? [{ i, at: timeKey(m.stored) }] : []));
  if (answers.length === 0) return out;
  for (const c of changes) {
    if (!isShownAsAction(c)) continue;
    const at = timeKey(c.timestamp);
    const under = (at && answers.find((a) => a.at && notBefore(a.at, at))) ?? answers[answers.length - 1];
    out.set(under.i, [...(out.get(under.i) ?? []), c.id]);
  }
  return out;
}

// The stopped line of an answer, as the transcript shows it: not at all when
// the same turn's step record already says that it was stopped, and as a
// note of its own (not as raw text after what the answer said) otherwise. An
// answer that said nothing else stays when it carries the turn's changes.
export function settleStoppedLines(messages: ChatMessage[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  let stepStopped = false;
  for (const m of messages) {
    if (m.role === 'user') stepStopped = false;
    if (isStoppedStep(m)) stepStopped = true;
    if (m.role !== 'assistant' || m.assistantUi || !endsStopped(m.content)) {
      out.push(m);
      continue;
    }
    const said = m.content.trimEnd().slice(0, -STOPPED_LINE.length).trimEnd();
    if (said !== '') {
      out.push({ ...m, content: said });
      if (!stepStopped) out.push({ id: `${m.id}:stopped`, role: 'assistant', content: STOPPED_LINE, timestamp: m.timestamp });
    } else if (!stepStopped || m.changeIds?.length) {
      out.push({ ...m, content: STOPPED_LINE });
    }
  }
  return out;
}
