import { describe, expect, it } from 'vitest';
import type { JournalEntry } from '../stores/types';
import {
  beforeAfter,
  changeLabel,
  distinctLabelCount,
  entriesFor,
  inTrashFolder,
  noneReasonText,
  plainTarget,
  recoveryText,
  restoreValues,
  rollbackRequest,
  technicalTarget,
} from './changeLog';

const change = (over: Partial<JournalEntry>): JournalEntry => ({
  id: 'c1',
  session_id: 's1',
  tool_name: 'mac_move_file',
  description: '',
  target: { kind: 'file', path: '/Users/ann/Desktop/report.pdf' },
  action: 'moved',
  before: null,
  after: null,
  recovery: { kind: 'guided' },
  recovery_kind: 'guided',
  recovered_at: null,
  recovery_note: null,
  ...over,
});

describe('changeLabel', () => {
  it.each([
    ['a known setting beats the tool label', change({ tool_name: 'mac_defaults_write', target: { kind: 'setting', domain: 'defaults', key: 'com.apple.dock autohide' } }), 'Hide the Dock automatically'],
    ['an undo of a setting keeps the undo label', change({ tool_name: 'recovery', target: { kind: 'setting', domain: 'defaults', key: 'com.apple.dock autohide' } }), 'Restored an earlier change'],
    ['a registry key ignores case', change({ tool_name: 'win_registry_set', target: { kind: 'setting', domain: 'registry', key: 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced\\HideFileExt' } }), 'Show file name extensions'],
    ['brew install', change({ tool_name: 'shell_run', description: 'Executed shell command: brew install wget', target: { kind: 'command', command: 'brew install wget' } }), 'Installed software'],
    ['open -a is an opened file by its own row', change({ tool_name: 'shell_run', description: 'Executed shell command: open -a Safari', target: { kind: 'command', command: 'open -a Safari' } }), 'Opened a file'],
    ['find -exec mv before mv', change({ tool_name: 'shell_run', description: 'Executed shell command: find . -name "*.png" -exec mv {} shots/ \\;' }), 'Organized files'],
    ['the repair-tool row ignores case', change({ tool_name: 'shell_run', description: 'Executed shell command: Sfc /scannow', action: 'ran' }), 'Ran a repair tool'],
    ['an unknown shell task falls back to the tool label', change({ tool_name: 'shell_run', description: 'Executed shell command: ls -la', action: 'ran' }), 'Ran'],
    ['a description without the prefix is no shell task', change({ tool_name: 'shell_run', description: 'brew install wget', action: 'ran' }), 'Ran'],
    ['the tool table', change({ tool_name: 'move_to_trash' }), 'Moved to the Trash'],
    ['the action word for a tool without a label', change({ tool_name: 'some_new_tool', action: 'killed' }), 'Stopped'],
  ])('%s', (_name, entry, want) => expect(changeLabel(entry)).toBe(want));

  it('counts distinct labels of the changes of the given ids', () => {
    const all = [
      change({ id: 'a', tool_name: 'move_to_trash' }),
      change({ id: 'b', tool_name: 'move_to_trash' }),
      change({ id: 'x', tool_name: 'mac_set_dns' }),
      change({ id: 'c', tool_name: 'mac_flush_dns' }),
    ];
    const shown = entriesFor(all, ['c', 'b', 'a']);
    expect(shown.map((e) => e.id)).toEqual(['a', 'b', 'c']);
    expect(distinctLabelCount(shown)).toBe(2);
  });
});

describe('targets', () => {
  it.each([
    [{ kind: 'process', name: 'Safari', pid: 42 }, 'Safari (42)'],
    [{ kind: 'setting', domain: 'dns', key: 'Wi-Fi' }, 'dns \u203a Wi-Fi'],
    [{ kind: 'print_queue', printer: 'Office' }, 'Office'],
    [{ kind: 'service', name: 'cups' }, 'cups'],
  ])('technicalTarget %j', (target, want) => expect(technicalTarget(target)).toBe(want));

  it.each([
    ['the Trash of macOS', '/Users/ann/.Trash/a.txt', true],
    ['a volume Trash, any case', '/Volumes/X/.trashes/501/a.txt', true],
    ['the Recycle Bin', 'C:\\$RECYCLE.BIN\\S-1\\a.txt', true],
    ['the Trash of this desktop', '/home/ann/.local/share/Trash/files/a.txt', true],
    ['a folder merely named Trash', '/Users/ann/Trash/a.txt', false],
  ])('inTrashFolder: %s', (_name, path, want) => expect(inTrashFolder(path)).toBe(want));

  it('names a file put back from the Trash with its folder', () => {
    const entry = change({
      tool_name: 'recovery',
      target: { kind: 'file', path: '/Users/ann/Documents/report.pdf' },
      before: { path: '/Users/ann/.Trash/report.pdf' },
      after: { path: '/Users/ann/Documents/report.pdf' },
    });
    expect(plainTarget(entry.target, entry)).toBe('report.pdf back into Documents');
  });

  it('names a move between folders, and a file in the Trash by its name only', () => {
    const moved = change({ before: { path: '/Users/ann/Desktop/report.pdf' }, after: { path: '/Users/ann/Documents/report.pdf' } });
    expect(plainTarget(moved.target, moved)).toBe('report.pdf from Desktop to Documents');
    const trashed = change({ tool_name: 'move_to_trash', after: { location: 'trash', path: '/Users/ann/.Trash/report.pdf' } });
    expect(plainTarget(trashed.target, trashed)).toBe('report.pdf');
    const same = change({ before: { path: '/a/Desktop/x' }, after: { path: '/b/Desktop/x' } });
    expect(plainTarget(same.target, same)).toBe('report.pdf');
  });

  it('shows before and after from value, size or path, never a path in the Trash', () => {
    expect(beforeAfter(change({ before: { value: 1 }, after: { value: 'yes', size: 3 } }))).toBe('1 \u2192 yes');
    expect(beforeAfter(change({ before: { size: 10 }, after: { path: '/x/y' } }))).toBe('10 \u2192 /x/y');
    expect(beforeAfter(change({ before: { path: '/x/a' }, after: { location: 'trash', path: '/Users/a/.Trash/a' } }))).toBeNull();
    expect(beforeAfter(change({ before: { value: null }, after: { value: 2 } }))).toBeNull();
  });
});

describe('rollbackRequest', () => {
  it('gives the plain sentence with the technical request in a note', () => {
    const entry = change({ action: 'set', target: { kind: 'setting', domain: 'defaults', key: 'com.apple.dock autohide' }, before: { value: 0 }, after: { value: 1 } });
    expect(rollbackRequest(entry)).toBe(
      'Please undo what you did earlier: Changed Hide the Dock automatically.\n\n<zarn-note>Please roll back this change you made earlier: Changed defaults \u203a com.apple.dock autohide. It changed 0 to 1.</zarn-note>',
    );
  });

  it('asks about a service or a command in technical words', () => {
    expect(rollbackRequest(change({ action: 'restarted', target: { kind: 'service', name: 'cups' } }))).toBe(
      'Please roll back this change you made earlier: Restarted cups.',
    );
    expect(rollbackRequest(change({ action: 'ran', target: { kind: 'command', command: 'rm -r x' } }))).toBe(
      'Please undo what you did earlier: Ran a task on your computer.\n\n<zarn-note>Please roll back the command you ran earlier: rm -r x.</zarn-note>',
    );
  });
});

describe('restoreValues', () => {
  it('writes every field but the administrator flag', () => {
    const entry = change({
      target: { kind: 'setting', domain: 'dns', key: 'Wi-Fi' },
      before: { servers: ['1.1.1.1', '8.8.8.8'], dhcp: true, search: [], extra: { a: null }, ran_as_administrator: true },
    });
    expect(restoreValues(entry)).toBe('Restore will set: servers: 1.1.1.1, 8.8.8.8; dhcp: yes; search: not set; extra: a: not set');
    expect(restoreValues(change({ target: { kind: 'setting', domain: 'd', key: 'k' }, before: { ran_as_administrator: false } }))).toBeNull();
    expect(restoreValues(change({ before: { value: 1 } }))).toBeNull();
  });
});

describe('noneReasonText', () => {
  it.each([
    ['a stored English reason', { kind: 'none', reason: ' The DNS cache is rebuilt automatically. ' }, 'en', 'The DNS cache fills up again by itself.'],
    ['a code', { kind: 'none', reason: 'whatever', code: 'shell_command' }, 'en', 'Zarn cannot tell exactly what this task changed.'],
    ['"Cannot be undone" adds nothing', { kind: 'none', reason: 'Cannot be undone' }, 'en', null],
    ['an unknown reason in English', { kind: 'none', reason: 'It was gone already.' }, 'en', 'It was gone already.'],
    ['an unknown reason in Spanish', { kind: 'none', reason: 'It was gone already.' }, 'es', null],
    ['another kind', { kind: 'guided' }, 'en', null],
  ] as const)('%s', (_name, recovery, locale, want) => expect(noneReasonText(recovery as never, locale)).toBe(want));
});

describe('recoveryText', () => {
  it('decodes a note and cuts the path to its name, keeping the full path as detail', () => {
    expect(recoveryText('{"code":"moved_back","params":{"path":"/Users/ann/Desktop/a.txt","n":[1]}}', 'note')).toEqual({
      text: 'Put a.txt back where it was.',
      technical: '/Users/ann/Desktop/a.txt',
    });
  });

  it.each([
    ['Moved it back to /Users/ann/Documents/report.pdf.', 'Put report.pdf back where it was.', '/Users/ann/Documents/report.pdf'],
    ['Restored /etc/hosts to how it was before.', 'hosts is back to how it was before.', '/etc/hosts'],
    ['Restored com.apple.dock autohide to its previous value.', 'That setting is back to how it was before.', undefined],
    ['Restored /tmp/x.', 'Put x back.', '/tmp/x'],
  ])('reads the older sentence %s', (raw, text, technical) => {
    expect(recoveryText(raw, 'note')).toEqual(technical ? { text, technical } : { text });
  });

  it('shows an error with its detail, and an unknown error as a failure with the raw text', () => {
    expect(recoveryText('{"code":"item_changed","params":{"path":"notes.txt"}}', 'error')).toEqual({ text: 'notes.txt has changed since then, so Zarn left it alone.' });
    expect(recoveryText('{"code":"restore_failed","params":{"detail":"EACCES"}}', 'error')).toEqual({
      text: "Something went wrong, and Zarn couldn't undo this.",
      technical: 'EACCES',
    });
    const raw = '{"code":"disk_on_fire","params":{}}';
    expect(recoveryText(raw, 'error')).toEqual({ text: "Something went wrong, and Zarn couldn't undo this.", technical: raw });
    expect(recoveryText('not json', 'error').technical).toBe('not json');
    expect(recoveryText('Something else entirely.', 'note')).toEqual({ text: '' });
  });
});
