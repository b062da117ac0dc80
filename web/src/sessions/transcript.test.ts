import { describe, expect, it } from 'vitest';
import type { ChatMessage, JournalEntry } from '../stores/types';
import { transcriptOf } from './sessions';
import { placeChanges, timeKey } from './transcript';

const msg = (id: string, role: 'user' | 'assistant' | 'system', content: string, timestamp: string) => ({ id, role, content, timestamp });

const change = (id: string, timestamp: string, extra: Partial<JournalEntry> = {}): JournalEntry => ({
  id,
  session_id: 'S',
  timestamp,
  tool_name: 'write_file',
  description: 'Wrote notes.txt',
  target: { kind: 'file', path: '/home/ana/notes.txt' },
  action: 'written',
  before: null,
  after: null,
  recovery: { kind: 'auto' },
  recovery_kind: 'auto',
  recovered_at: null,
  recovery_note: null,
  ...extra,
});

const boxes = (messages: ChatMessage[]) => messages.filter((m) => m.changeIds?.length).map((m) => `${m.id}: ${m.changeIds!.join(' ')}`);

describe('a stored conversation read back', () => {
  const turns = [
    msg('u1', 'user', 'Write my notes', '2026-03-01T10:00:00.100Z'),
    msg('a1', 'assistant', 'Done.', '2026-03-01T10:00:00.100900Z'),
    msg('u2', 'user', 'Thanks, and the disk?', '2026-03-01T10:00:05Z'),
    msg('a2', 'assistant', 'The disk is fine.', '2026-03-01T10:00:06Z'),
  ];

  it('puts each change under the answer of the turn that made it', () => {
    const cases: Array<[string, JournalEntry[], string[]]> = [
      // Made within the same millisecond as its answer, a few microseconds before it.
      ['earlier turn', [change('c1', '2026-03-01T10:00:00.100400Z')], ['a1: c1']],
      ['both turns', [change('c1', '2026-03-01T10:00:00.1004Z'), change('c2', '2026-03-01T10:00:05.5Z')], ['a1: c1', 'a2: c2']],
      ['a turn without an answer', [change('c3', '2026-03-01T10:00:07Z')], ['a2: c3']],
      ['a time that does not read', [change('c4', 'yesterday')], ['a2: c4']],
    ];
    for (const [name, changes, want] of cases) expect(boxes(transcriptOf(turns, changes)), name).toEqual(want);
  });

  // The restore of a write is a change of its own in the record; the write
  // reads as restored, and the restore is not a second action.
  it('shows a restored change as one action, not its restore beside it', () => {
    const written = change('c1', '2026-03-01T10:00:00.1004Z', { recovered_at: '2026-03-01T10:00:09Z', recovery_note: '{"code":"restored_file","params":{"path":"/home/ana/notes.txt"}}' });
    const restore = change('r1', '2026-03-01T10:00:09Z', { tool_name: 'recovery', description: 'Restored: Wrote notes.txt', recovery: { kind: 'none', code: 'restored_earlier' }, recovery_kind: 'none' });
    expect(boxes(transcriptOf(turns, [written, restore]))).toEqual(['a1: c1']);
    expect(placeChanges([], [written])).toEqual(new Map());
  });

  it('says once that a turn was stopped', () => {
    const asked = msg('u', 'user', 'Run it', '2026-03-01T10:00:00Z');
    const step = msg('m', 'system', 'Approved: Wait.\n\nStopped: this step was stopped while it was running, so it may not have finished: `sleep 61`', '2026-03-01T10:00:01Z');
    const said = (content: string) => msg('a', 'assistant', content, '2026-03-01T10:00:09Z');
    const shown = (stored: ReturnType<typeof msg>[]) => transcriptOf(stored, []).map((m) => (m.role === 'system' ? 'stopped step' : m.content));
    const cases: Array<[string, ReturnType<typeof msg>[], string[]]> = [
      ['beside its stopped step', [asked, step, said('Let me check that.\n[INFO] Stopped by user.')], ['Run it', 'stopped step', 'Let me check that.']],
      ['alone beside its stopped step', [asked, step, said('[INFO] Stopped by user.')], ['Run it', 'stopped step']],
      ['without a step', [asked, said('Let me check that.\n[INFO] Stopped by user.')], ['Run it', 'Let me check that.', '[INFO] Stopped by user.']],
      ['after a stopped step of an earlier turn', [asked, step, said('Fine.'), asked, said('[INFO] Stopped by user.')], ['Run it', 'stopped step', 'Fine.', 'Run it', '[INFO] Stopped by user.']],
    ];
    for (const [name, stored, want] of cases) expect(shown(stored), name).toEqual(want);
  });

  it('reads stored times to the nanosecond', () => {
    expect(timeKey('2026-03-01T10:00:00.123456789Z')).toEqual([Date.parse('2026-03-01T10:00:00.123Z'), 456789]);
    expect(timeKey('2026-03-01T12:00:00.5+02:00')).toEqual([Date.parse('2026-03-01T10:00:00.500Z'), 0]);
    expect(timeKey('2026-03-01 10:00')).toBeNull();
  });
});
