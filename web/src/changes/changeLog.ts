// The words of the change log: what a recorded change is called, what it
// touched in everyday and in technical terms, what undoing it would set, and
// how stored recovery notes and restore errors read.
import { currentLocale, t } from '../i18n/i18n';
import { platform } from '../lib/platform';
import type { JournalEntry } from '../stores/types';

type Target = NonNullable<JournalEntry['target']>;
type Recovery = NonNullable<JournalEntry['recovery']>;

// A key "has a text" when the lookup (with its English fallback) finds one.
function hasText(key: string): boolean {
  return t(key) !== key;
}

function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

function field(value: unknown, name: string): unknown {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>)[name] : undefined;
}

const SHELL_PATTERNS: Array<[RegExp, string]> = [
  [/\bfind\b.*-exec\s+(mv|cp)\b/, 'organized'],
  [/\bmkdir\b/, 'createdFolders'],
  [/\b(cp|rsync)\b/, 'copiedFiles'],
  [/\bmv\b/, 'movedFiles'],
  [/\b(chmod|chown|icacls)\b/, 'changedPermissions'],
  [/\brm\s/, 'cleanedUp'],
  [/\bnetworksetup\s+-setairportnetwork\b/, 'connectedWifi'],
  [/\b(killall|taskkill)\s+(\S+)/, 'stoppedProcess'],
  [/\bpkill\b/, 'stoppedProcess'],
  [/\bopen\s+-a\s+(\S+)/, 'openedFile'],
  [/\b(launchctl|systemctl)\b.*\b(start|stop|restart)\b/, 'managedServices'],
  [/\bdefaults\s+write\b/, 'changedPreferences'],
  [/\b(brew|apt|yum|choco|winget|scoop)\s+install\b/, 'installedSoftware'],
  [/\b(brew|apt|yum|choco|winget|scoop)\s+upgrade\b/, 'updatedSoftware'],
  [/\b(npm|yarn|pnpm)\s+cache\s+clean\b/, 'clearedCaches'],
  [/\bdscacheutil\s+-flushcache\b/, 'clearedCaches'],
  [/\bsoftwareupdate\s+-(i|d)\b/, 'installedUpdates'],
  [/\blpr\s/, 'printedFile'],
  [/\bopen\s+.*systempreferences/, 'openedSettings'],
  [/\b(open|start)\s/, 'openedFile'],
  [/\b(sfc|DISM|chkdsk)\b/i, 'ranRepairTool'],
];

const SHELL_PREFIX = 'Executed shell command:';

// The `shellChanges.` key of a shell change's description, or none.
export function shellChangeKey(description: string): string | null {
  if (!description.startsWith(SHELL_PREFIX)) return null;
  const command = description.slice(SHELL_PREFIX.length).trim();
  for (const [pattern, key] of SHELL_PATTERNS) if (pattern.test(command)) return key;
  return null;
}

const KNOWN_SETTINGS: Array<[string, RegExp, string]> = [
  ['registry', /\\explorer\\advanced\\hidefileext$/i, 'showFileExtensions'],
  ['registry', /\\explorer\\advanced\\hidden$/i, 'showHiddenFiles'],
  ['registry', /\\themes\\personalize\\appsuselighttheme$/i, 'darkLightApps'],
  ['defaults', /^nsglobaldomain appleshowallextensions$/i, 'showFileExtensions'],
  ['defaults', /^com\.apple\.finder appleshowallfiles$/i, 'showHiddenFilesFinder'],
  ['defaults', /^com\.apple\.finder showpathbar$/i, 'finderPathBar'],
  ['defaults', /^com\.apple\.dock autohide$/i, 'dockAutohide'],
  ['defaults', /^com\.apple\.screencapture location$/i, 'screenshotLocation'],
];

export function knownSettingName(target: Target | null): string | null {
  if (!target || target.kind !== 'setting') return null;
  const domain = str(target.domain);
  const key = str(target.key) ?? '';
  for (const [d, pattern, name] of KNOWN_SETTINGS) if (d === domain && pattern.test(key)) return name;
  return null;
}

// The plain label of a change: a known setting, a recognised shell task, the
// tool's own label, or the bare action word.
export function changeLabel(entry: JournalEntry): string {
  const setting = entry.tool_name !== 'recovery' ? knownSettingName(entry.target) : null;
  if (entry.target && setting) return t(`changeLog.settingNames.${setting}`);
  if (entry.tool_name === 'shell_run') {
    const key = shellChangeKey(entry.description ?? '');
    if (key) return t(`shellChanges.${key}`);
  }
  const toolKey = `changes.${entry.tool_name}`;
  if (hasText(toolKey)) {
    return entry.tool_name === 'move_to_trash' && platform.isWindows ? t('changes.move_to_trashWindows') : t(toolKey);
  }
  return t(`changeLog.action.${entry.action}`);
}

// The changes of the given ids, in the order of the change list.
export function entriesFor(changes: JournalEntry[], ids: string[]): JournalEntry[] {
  return changes.filter((c) => ids.includes(c.id));
}

export function distinctLabelCount(entries: JournalEntry[]): number {
  return new Set(entries.map(changeLabel)).size;
}

export function technicalTarget(target: Target | null): string {
  if (!target) return '';
  switch (target.kind) {
    case 'file':
    case 'dir':
      return str(target.path) ?? '';
    case 'service':
      return str(target.name) ?? '';
    case 'process':
      return `${str(target.name) ?? ''} (${String(target.pid ?? '')})`;
    case 'setting':
      return `${str(target.domain) ?? ''} \u203a ${str(target.key) ?? ''}`;
    case 'command':
      return str(target.command) ?? '';
    case 'print_queue':
      return str(target.printer) ?? '';
    default:
      return '';
  }
}

function parts(path: string): string[] {
  return path.split(/[/\\]/).filter((p) => p !== '');
}

// The Trash of macOS (.Trash, .Trashes), the Windows Recycle Bin, and the
// freedesktop Trash of this desktop (~/.local/share/Trash).
export function inTrashFolder(path: string): boolean {
  const ps = parts(path).map((p) => p.toLowerCase());
  return ps.some(
    (p, i) => p === '.trash' || p === '.trashes' || p === '$recycle.bin' || (p === 'trash' && ps[i - 1] === 'share' && ps[i - 2] === '.local'),
  );
}

function lastName(path: string): string {
  const ps = parts(path);
  return ps.length ? ps[ps.length - 1] : path;
}

function parentName(path: string | undefined): string | null {
  if (!path) return null;
  const ps = parts(path);
  return ps.length >= 2 ? ps[ps.length - 2] : null;
}

function shownValue(value: unknown): string | null {
  for (const name of ['value', 'size', 'path']) {
    const v = field(value, name);
    if (typeof v === 'number') return String(v);
    if (typeof v === 'string') return name === 'path' && inTrashFolder(v) ? null : v;
  }
  return null;
}

export function beforeAfterValues(entry: JournalEntry): { before: string; after: string } | null {
  const before = shownValue(entry.before);
  const after = shownValue(entry.after);
  return before !== null && after !== null ? { before, after } : null;
}

export function beforeAfter(entry: JournalEntry): string | null {
  const v = beforeAfterValues(entry);
  return v ? `${v.before} \u2192 ${v.after}` : null;
}

// The everyday name of what was changed.
export function plainTarget(target: Target | null, entry: JournalEntry): string {
  if (!target) return '';
  switch (target.kind) {
    case 'command':
      return t('changeLog.plain.command');
    case 'setting': {
      const name = knownSettingName(target);
      return name ? t(`changeLog.settingNames.${name}`) : t('changeLog.plain.setting');
    }
    case 'process':
      return str(target.name) ?? '';
    case 'file':
    case 'dir': {
      const name = lastName(str(target.path) ?? '');
      if (field(entry.after, 'location') === 'trash') return name;
      const beforePath = str(field(entry.before, 'path'));
      const afterPath = str(field(entry.after, 'path'));
      if (entry.action === 'moved' && beforePath && inTrashFolder(beforePath)) {
        const folder = parentName(afterPath);
        return folder ? t('changeLog.plain.putBack', { name, folder }) : name;
      }
      if (entry.action === 'moved' && beforePath && afterPath) {
        const from = parentName(beforePath);
        const to = parentName(afterPath);
        if (from && to && from !== to) return t('changeLog.plain.movedFromTo', { name, from, to });
      }
      return name;
    }
    default:
      return technicalTarget(target);
  }
}

// The message that asks the assistant to undo a change: a plain sentence for
// the user, with the technical request in a note only the assistant reads.
export function rollbackRequest(entry: JournalEntry): string {
  const target = entry.target;
  const action = t(`changeLog.action.${entry.action}`);
  let technical: string;
  if (target?.kind === 'command') {
    technical = t('changeLog.rollbackRequestCommand', { command: str(target.command) ?? '' });
  } else {
    technical = t('changeLog.rollbackRequest', { action, target: technicalTarget(target) });
    const change = beforeAfterValues(entry);
    if (change) technical += t('changeLog.rollbackRequestChange', change);
  }
  if (target?.kind === 'service' || target?.kind === 'print_queue') return technical;
  const plain = t('changeLog.rollbackRequestPlain', { action, what: plainTarget(target, entry) });
  return `${plain}\n\n<zarn-note>${technical}</zarn-note>`;
}

function valueText(v: unknown): string {
  if (v === null || v === undefined) return t('changeLog.valueNotSet');
  if (v === true) return t('changeLog.valueYes');
  if (v === false) return t('changeLog.valueNo');
  if (Array.isArray(v)) return v.length ? v.map(valueText).join(', ') : t('changeLog.valueNotSet');
  if (typeof v === 'object') {
    return Object.entries(v as Record<string, unknown>)
      .map(([k, x]) => `${k}: ${valueText(x)}`)
      .join(', ');
  }
  return String(v);
}

// What a restore of a setting would write back, or none.
export function restoreValues(entry: JournalEntry): string | null {
  if (entry.target?.kind !== 'setting') return null;
  const before = entry.before;
  if (!before || typeof before !== 'object' || Array.isArray(before)) return null;
  const fields = Object.entries(before as Record<string, unknown>).filter(([k]) => k !== 'ran_as_administrator');
  if (fields.length === 0) return null;
  return t('changeLog.restoreWillSet', { values: fields.map(([k, v]) => `${k}: ${valueText(v)}`).join('; ') });
}

const STORED_REASONS: Record<string, string> = {
  'Caches are rebuilt automatically by the app.': 'cache_rebuilt',
  'The DNS cache is rebuilt automatically.': 'dns_cache_rebuilt',
  'Cancelled print jobs cannot be restored; print the documents again.': 'print_jobs_cancelled',
  'This restored an earlier change.': 'restored_earlier',
  'The original file was not changed.': 'original_unchanged',
};

// Why a change cannot be undone, in the interface language, or none.
export function noneReasonText(recovery: Recovery | null, locale = currentLocale()): string | null {
  if (!recovery || recovery.kind !== 'none') return null;
  const reason = (str(recovery.reason) ?? '').trim();
  const code = str(recovery.code) ?? STORED_REASONS[reason];
  if (code && hasText(`changeLog.noneReason.${code}`)) return t(`changeLog.noneReason.${code}`);
  if (reason === '' || reason.toLowerCase() === 'cannot be undone') return null;
  return locale === 'en' ? reason : null;
}

const OLD_NOTES: Array<[RegExp, string, string]> = [
  [/^Moved it back to (.+)\.$/s, 'moved_back', 'path'],
  [/^Removed (.+)\. A copy was kept in Zarn's saved copies for 30 days\.$/s, 'removed_created', 'path'],
  [/^Restored (.+) to how it was before\.$/s, 'restored_file', 'path'],
  [/^Restored (.+) to its previous value\.$/s, 'restored_setting', 'key'],
  [/^Restored (.+)\.$/s, 'restored', 'path'],
];

export interface RecoveryText {
  text: string;
  technical?: string;
}

// A stored recovery note or a restore error, decoded into a sentence of the
// interface language and the technical detail behind it.
export function recoveryText(raw: string, kind: 'note' | 'error'): RecoveryText {
  let code: string | null = null;
  let params: Record<string, string | number> = {};
  let parsed: unknown;
  let isJson = true;
  try {
    parsed = JSON.parse(raw);
  } catch {
    isJson = false;
  }
  if (isJson) {
    const c = field(parsed, 'code');
    if (typeof c === 'string' && c !== '') {
      code = c;
      const p = field(parsed, 'params');
      if (p && typeof p === 'object' && !Array.isArray(p)) {
        for (const [k, v] of Object.entries(p as Record<string, unknown>)) {
          if (typeof v === 'string' || typeof v === 'number') params[k] = v;
        }
      }
    }
  } else if (kind === 'note') {
    const trimmed = raw.trim();
    for (const [pattern, c, param] of OLD_NOTES) {
      const m = pattern.exec(trimmed);
      if (m) {
        code = c;
        params = { [param]: m[1] };
        break;
      }
    }
  }
  const undecoded = (): RecoveryText => (kind === 'error' ? { text: t('recovery.error.restore_failed'), technical: raw } : { text: '' });
  if (!code) return undecoded();
  const key = `recovery.${kind}.${code}`;
  if (!hasText(key)) return undecoded();
  let shortened: string | undefined;
  const shown = { ...params };
  if (typeof params.path === 'string') {
    const name = lastName(params.path);
    if (name !== params.path) {
      shown.path = name;
      shortened = params.path;
    }
  }
  const out: RecoveryText = { text: t(key, shown) };
  const technical = typeof params.detail === 'string' ? params.detail : shortened;
  if (technical !== undefined) out.technical = technical;
  return out;
}

export const RECOVERY_KIND_KEYS: Record<string, string> = {
  auto: 'approval.recoveryAuto',
  guided: 'approval.recoveryGuided',
  unknown: 'approval.recoveryUnknown',
  none: 'approval.recoveryNone',
};
