// The knowledge panel's rules: which files each tab lists, the search, the
// icon and title of a listed file, and the reading of a playbook's text into
// its header, steps and sections.

export interface KnowledgeEntry {
  category: string;
  filename: string;
  path: string;
  title: string;
  // For playbooks: "bundled" for a shipped one, "local" or another word for
  // the user's own; null for the other categories.
  source?: string | null;
  description?: string;
  emoji?: string;
}

export type Tab = 'builtin' | 'yours' | 'learned';

// A category's own file, or a playbook folder's main file.
export function isTopLevel(entry: KnowledgeEntry): boolean {
  const parts = entry.path.split('/');
  return parts.length === 2 || (parts.length === 3 && parts[2] === 'playbook.md');
}

// The listing names a playbook's origin in `source`; one without it counts
// as shipped, like the listing's own default.
export function isShipped(entry: KnowledgeEntry): boolean {
  return entry.source == null || entry.source === 'bundled';
}

export function tabEntries(entries: KnowledgeEntry[], tab: Tab): KnowledgeEntry[] {
  return entries.filter((e) => {
    if (tab === 'learned') return e.category !== 'playbooks';
    if (e.category !== 'playbooks' || !isTopLevel(e)) return false;
    return tab === 'builtin' ? isShipped(e) : !isShipped(e);
  });
}

export function searchEntries(entries: KnowledgeEntry[], search: string): KnowledgeEntry[] {
  const q = search.trim().toLowerCase();
  if (q === '') return entries;
  return entries.filter(
    (e) => (e.title ?? '').toLowerCase().includes(q) || (e.description ?? '').toLowerCase().includes(q) || e.filename.toLowerCase().includes(q),
  );
}

export type IconName =
  | 'brain'
  | 'printer'
  | 'envelope'
  | 'wifi'
  | 'disk'
  | 'key'
  | 'shield'
  | 'gauge'
  | 'refresh'
  | 'stethoscope'
  | 'magnifier'
  | 'wrench'
  | 'waypoints'
  | 'book';

const ICON_RULES: Array<[RegExp, IconName]> = [
  [/printer|print/, 'printer'],
  [/email|outlook|mail/, 'envelope'],
  [/dns|vpn|network|wifi|connectivity/, 'wifi'],
  [/disk|storage|space|backup/, 'disk'],
  [/credential|ssh|identity|key/, 'key'],
  [/security|audit|browser/, 'shield'],
  [/performance|tune|slow|doctor|app-/, 'gauge'],
  [/update/, 'refresh'],
  [/health|baseline/, 'stethoscope'],
  [/data|forensic|search/, 'magnifier'],
  [/setup|install|cuda|homebrew|openclaw/, 'wrench'],
];

export function entryIcon(entry: KnowledgeEntry): IconName {
  if (entry.category !== 'playbooks') return 'brain';
  const text = `${entry.path.toLowerCase()} ${(entry.title ?? '').toLowerCase()}`;
  for (const [pattern, icon] of ICON_RULES) if (pattern.test(text)) return icon;
  return isShipped(entry) ? 'waypoints' : 'book';
}

export function displayTitle(entry: KnowledgeEntry): string {
  if (entry.title) return entry.title;
  return entry.filename
    .replace(/\.md$/, '')
    .split('-')
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
    .join(' ');
}

export type SectionType = 'step' | 'trigger' | 'quick-check' | 'caveats' | 'tools' | 'section';

export interface Section {
  type: SectionType;
  title: string;
  stepNumber?: number;
  lines: string[];
}

export interface Playbook {
  title: string;
  emoji?: string;
  description?: string;
  platform?: string;
  author?: string;
  lastReviewed?: string;
  sections: Section[];
}

function sectionType(title: string): SectionType {
  const l = title.toLowerCase();
  if (l.includes('when to activate') || l.includes('trigger')) return 'trigger';
  if (l.includes('quick check') || l.includes('triage')) return 'quick-check';
  if (l.includes('caveat') || l.includes('notes') || l.includes('warning')) return 'caveats';
  if (l.includes('tools referenced') || l.includes('tools used')) return 'tools';
  return 'section';
}

export function parsePlaybook(text: string, entry: Pick<KnowledgeEntry, 'emoji' | 'description'>): Playbook {
  const out: Playbook = { title: '', sections: [] };
  if (entry.emoji) out.emoji = entry.emoji;
  if (entry.description) out.description = entry.description;
  let body = text;
  const lead = text.trimStart();
  if (lead.startsWith('---')) {
    const close = lead.indexOf('\n---', 3);
    if (close >= 0) {
      for (const raw of lead.slice(3, close).split('\n')) {
        const line = raw.trim();
        const value = (prefix: string) => (line.startsWith(prefix) ? line.slice(prefix.length).trim() : undefined);
        const emoji = value('emoji:');
        const description = value('description:');
        if (emoji !== undefined && !out.emoji) out.emoji = emoji;
        if (description !== undefined && !out.description) out.description = description;
        out.platform = value('platform:') ?? out.platform;
        out.author = value('author:') ?? out.author;
        out.lastReviewed = value('last_reviewed:') ?? out.lastReviewed;
      }
      body = lead.slice(close + 4);
    }
  }
  const lines = body.split('\n').map((l) => l.replace(/\r$/, ''));
  const titleAt = lines.findIndex((l) => l.trim().startsWith('# '));
  if (titleAt < 0) return out;
  out.title = lines[titleAt].trim().slice(2).trim();
  let current: Section | null = null;
  for (const line of lines.slice(titleAt + 1)) {
    const numbered = /^### (\d+)\.\s+(.*)$/.exec(line);
    const named = /^## Step (\d+)[:.\u2014-]\s*(.*)$/i.exec(line);
    const step = numbered ?? named;
    if (step) {
      current = { type: 'step', title: step[2].trim(), stepNumber: Number(step[1]), lines: [] };
      out.sections.push(current);
    } else if (line.startsWith('## ')) {
      const title = line.slice(3).trim();
      current = { type: sectionType(title), title, lines: [] };
      out.sections.push(current);
    } else if (current) {
      current.lines.push(line);
    }
  }
  return out;
}

// A shipped playbook is known to the message tables by its file name (or
// its folder's name): its title and description are shown in the window's
// language. The user's own playbooks are shown as written.
function shippedName(entry: KnowledgeEntry): string | null {
  if (entry.category !== 'playbooks' || !isShipped(entry) || !isTopLevel(entry)) return null;
  const parts = entry.path.split('/');
  return parts.length === 3 ? parts[1] : parts[1].replace(/\.md$/, '');
}

export function localizedEntry(entry: KnowledgeEntry, text: (key: string) => string | undefined): KnowledgeEntry {
  const name = shippedName(entry);
  if (name === null) return entry;
  const title = text(`playbooks.${name}.title`);
  const description = text(`playbooks.${name}.description`);
  return { ...entry, title: title ?? entry.title, description: description ?? entry.description };
}

type Lookup = (key: string) => string | undefined;

const squash = (text: string) => text.replace(/\s+/g, ' ').trim();

// A step of playbook `name` in the window's language (`text`), given its
// number and its English title and lines: only while they read as the
// English of the tables (`english`; spacing and line breaks aside), so a
// playbook that changed since shows its own words rather than an old
// translation. Nothing when there is no such translation.
export function translatedStep(name: string, step: { stepNumber?: number; title: string; lines?: string[] }, english: Lookup, text: Lookup) {
  if (step.stepNumber === undefined) return null;
  const key = `playbookSteps.${name}.${step.stepNumber}`;
  if (english(`${key}.title`) !== step.title) return null;
  const body = english(`${key}.text`);
  if (step.lines !== undefined && (body === undefined || squash(body) !== squash(step.lines.join('\n')))) return null;
  const title = text(`${key}.title`);
  const lines = text(`${key}.text`);
  return title === undefined || lines === undefined ? null : { title, lines: lines.split('\n') };
}

// A shipped playbook's steps in the window's language, as far as they are
// translated; the user's own playbooks are shown as written.
export function localizedSteps(entry: KnowledgeEntry, sections: Section[], english: Lookup, text: Lookup): Section[] {
  const name = shippedName(entry);
  if (name === null) return sections;
  return sections.map((s) => {
    if (s.type !== 'step') return s;
    const found = translatedStep(name, s, english, text);
    return found ? { ...s, ...found } : s;
  });
}

export function platformWords(value: string, t: (key: string) => string): string {
  switch (value) {
    case 'macos':
      return 'macOS';
    case 'windows':
      return 'Windows';
    case 'linux':
      return 'Linux';
    case 'all':
      return t('knowledgePanel.allPlatforms');
    default:
      return value;
  }
}

export type LineBlock =
  | { type: 'code'; lines: string[] }
  | { type: 'quote'; text: string }
  | { type: 'list'; items: string[] }
  | { type: 'paragraph'; text: string };

const isFence = (l: string) => l.startsWith('```') || l.startsWith('~~~');
const isBullet = (l: string) => l.startsWith('- ') || l.startsWith('* ');
const isBlank = (l: string) => l.trim() === '';

// The lines of a playbook section as blocks: code, quotes, bullet lists and
// paragraphs.
export function lineBlocks(lines: string[]): LineBlock[] {
  const out: LineBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i++;
    } else if (isFence(line)) {
      const fence = line.slice(0, 3);
      const code: string[] = [];
      i++;
      while (i < lines.length && !lines[i].startsWith(fence)) code.push(lines[i++]);
      i++;
      out.push({ type: 'code', lines: code });
    } else if (line.startsWith('> ')) {
      const parts: string[] = [];
      while (i < lines.length && lines[i].startsWith('> ')) parts.push(lines[i++].slice(2).trim());
      out.push({ type: 'quote', text: parts.join(' ') });
    } else if (isBullet(line)) {
      const items: string[] = [];
      while (i < lines.length && (isBullet(lines[i]) || (items.length > 0 && lines[i].startsWith('  ') && !isBlank(lines[i])))) {
        if (isBullet(lines[i])) items.push(lines[i].slice(2).trim());
        else items[items.length - 1] += ` ${lines[i].trim()}`;
        i++;
      }
      out.push({ type: 'list', items });
    } else {
      const parts = [line.trim()];
      i++;
      while (i < lines.length) {
        const l = lines[i];
        if (isBlank(l) || l.startsWith('#') || isBullet(l) || isFence(l) || l.startsWith('> ')) break;
        parts.push(l.trim());
        i++;
      }
      out.push({ type: 'paragraph', text: parts.join(' ') });
    }
  }
  return out;
}

export type InlinePart = { type: 'text' | 'bold' | 'code'; text: string } | { type: 'link'; text: string; href: string };

// Bold between double asterisks, code between backticks, and [label](target).
export function inlineParts(text: string): InlinePart[] {
  const out: InlinePart[] = [];
  const pattern = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > at) out.push({ type: 'text', text: text.slice(at, m.index) });
    if (m[1] !== undefined) out.push({ type: 'bold', text: m[1] });
    else if (m[2] !== undefined) out.push({ type: 'code', text: m[2] });
    else out.push({ type: 'link', text: m[3], href: m[4] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ type: 'text', text: text.slice(at) });
  return out;
}
