import { describe, expect, it } from 'vitest';
import { approvalIcon, exactAction, fileSizeText, recoveryBadge } from './approval';

const t = (key: string, p?: Record<string, string | number>) => (p ? `${key}:${p.n}` : key);

describe('approval dialog texts', () => {
  it('shows the exact action without the reason and internal keys', () => {
    const cases: Array<[unknown, string]> = [
      [{ command: 'ls -la', reason: 'look', __ctx: 1 }, 'ls -la'],
      [{ reason: 'only a reason' }, 'Move a file'],
      [{ path: '/tmp/a', reason: 'r' }, '{\n  "path": "/tmp/a"\n}'],
      [{ command: ['rm'] }, '{\n  "command": [\n    "rm"\n  ]\n}'],
      [null, 'Move a file'],
    ];
    for (const [parameters, want] of cases) expect(exactAction({ parameters, description: 'Move a file' })).toBe(want);
  });

  it('writes file sizes in whole KB and one-decimal MB or GB', () => {
    const cases: Array<[number, string, string]> = [
      [1023, 'en', 'approval.readFile.tiny'],
      [1536, 'en', 'approval.readFile.sizeKb:2'],
      [1048576, 'en', 'approval.readFile.sizeMb:1'],
      [1572864, 'en', 'approval.readFile.sizeMb:1.5'],
      [1572864, 'es', 'approval.readFile.sizeMb:1,5'],
      [1073741824 * 3, 'en', 'approval.readFile.sizeGb:3'],
    ];
    for (const [bytes, locale, want] of cases) expect(fileSizeText(bytes, locale, t)).toBe(want);
  });

  it('treats an unknown recovery as one that cannot be undone', () => {
    expect(recoveryBadge('bogus')).toBe('none');
    expect(approvalIcon({ recovery: 'bogus' })).toBe('warning');
    expect(approvalIcon({ recovery: 'auto' })).toBe('question');
    expect(approvalIcon({ recovery: 'read_only' })).toBe('question');
  });
});
