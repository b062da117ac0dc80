import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { knownText, translate } from '../i18n/i18n';
import { displayTitle, entryIcon, inlineParts, lineBlocks, localizedEntry, localizedSteps, parsePlaybook, platformWords, searchEntries, tabEntries, translatedStep, type KnowledgeEntry } from './knowledge';

const entry = (path: string, over: Partial<KnowledgeEntry> = {}): KnowledgeEntry => {
  const parts = path.split('/');
  const category = parts[0];
  return {
    category,
    filename: parts[parts.length - 1],
    path,
    title: '',
    source: category === 'playbooks' ? 'bundled' : null,
    ...over,
  };
};

// The listing as the back end answers it: playbooks carry `source`.
const listing = [
  entry('playbooks/printer-reset.md', { title: 'Printer reset' }),
  entry('playbooks/vpn-setup/playbook.md', { title: 'VPN setup', source: 'local' }),
  entry('playbooks/vpn-setup/notes.md', { title: 'VPN notes', source: 'local' }),
  entry('playbooks/team-wiki.md', { title: 'Team wiki', source: 'community' }),
  entry('playbooks/no-source.md', { title: 'No source', source: undefined }),
  entry('issues/wifi-drops.md', { title: 'Wi-Fi drops', description: 'The office network at night' }),
  entry('devices/printers/office.md', { title: 'Office printer' }),
];

describe('tabs', () => {
  it.each([
    ['builtin', ['playbooks/printer-reset.md', 'playbooks/no-source.md']],
    ['yours', ['playbooks/vpn-setup/playbook.md', 'playbooks/team-wiki.md']],
    ['learned', ['issues/wifi-drops.md', 'devices/printers/office.md']],
  ] as const)('%s', (tab, want) => expect(tabEntries(listing, tab).map((e) => e.path)).toEqual(want));

  it('searches title, description and file name without regard to case', () => {
    expect(searchEntries(listing, '  PRINT ').map((e) => e.path)).toEqual(['playbooks/printer-reset.md', 'devices/printers/office.md']);
    expect(searchEntries(listing, 'office').map((e) => e.path)).toEqual(['issues/wifi-drops.md', 'devices/printers/office.md']);
    expect(searchEntries(listing, '   ')).toHaveLength(listing.length);
  });
});

describe('listed entries', () => {
  it.each([
    ['a learned note', entry('issues/wifi-drops.md', { title: 'Wi-Fi' }), 'brain'],
    ['the first matching pattern wins', entry('playbooks/mail-printer.md'), 'printer'],
    ['the title counts too', entry('playbooks/a.md', { title: 'Slow Mac' }), 'gauge'],
    ['"app-" in the path', entry('playbooks/app-crash.md'), 'gauge'],
    ['a shipped playbook without a match', entry('playbooks/misc.md'), 'waypoints'],
    ["the user's own without a match", entry('playbooks/misc.md', { source: 'local' }), 'book'],
  ] as const)('icon: %s', (_name, e, want) => expect(entryIcon(e)).toBe(want));

  it('makes a title from the file name when the listing has none', () => {
    expect(displayTitle(entry('issues/wifi-drops-at-night.md'))).toBe('Wifi Drops At Night');
    expect(displayTitle(entry('issues/x.md', { title: 'Given' }))).toBe('Given');
  });
});

describe('parsePlaybook', () => {
  const text = `
---
emoji: 🖨️
description: From the file
platform: macos
author: Zarn
last_reviewed: 2026-12-01
---
Intro line before the title.
# Printer problems
Dropped: before the first section.
## When to activate
- Nothing prints
## Step 1: Find the printer
Run the list.
### 2. Look at the queue
## Step 2 — Reset
## STEP 3. Print
## Caveats
Be careful.
## Tools referenced
- mac_printer_list
## Fix path
Hidden.
`;

  it('reads the frontmatter, the title and the sections', () => {
    const p = parsePlaybook(text, { description: 'From the listing' });
    expect(p).toMatchObject({ title: 'Printer problems', emoji: '🖨️', description: 'From the listing', platform: 'macos', author: 'Zarn', lastReviewed: '2026-12-01' });
    expect(p.sections.map((s) => [s.type, s.title, s.stepNumber])).toEqual([
      ['trigger', 'When to activate', undefined],
      ['step', 'Find the printer', 1],
      ['step', 'Look at the queue', 2],
      ['section', 'Step 2 — Reset', undefined],
      ['step', 'Print', 3],
      ['caveats', 'Caveats', undefined],
      ['tools', 'Tools referenced', undefined],
      ['section', 'Fix path', undefined],
    ]);
    expect(p.sections[1].lines).toEqual(['Run the list.']);
  });

  it('gives an empty title and no sections to a body without a title line', () => {
    expect(parsePlaybook('---\nauthor: A\n---\n## Step 1: x\ntext', {})).toEqual({ title: '', author: 'A', sections: [] });
  });
});

describe('section lines', () => {
  it('groups code, quotes, bullets with continuations and paragraphs', () => {
    const lines = [
      'First line',
      'still the paragraph',
      '- one',
      '  continued',
      '* two',
      '',
      '> quoted',
      '> more',
      '~~~',
      '  keep  spacing',
      '~~~',
      '#### heading-ish',
      'after',
    ];
    expect(lineBlocks(lines)).toEqual([
      { type: 'paragraph', text: 'First line still the paragraph' },
      { type: 'list', items: ['one continued', 'two'] },
      { type: 'quote', text: 'quoted more' },
      { type: 'code', lines: ['  keep  spacing'] },
      { type: 'paragraph', text: '#### heading-ish after' },
    ]);
  });

  it('finds bold, code and links in text', () => {
    expect(inlineParts('Run **now**: `ls` and [see](http://x.test/a) end')).toEqual([
      { type: 'text', text: 'Run ' },
      { type: 'bold', text: 'now' },
      { type: 'text', text: ': ' },
      { type: 'code', text: 'ls' },
      { type: 'text', text: ' and ' },
      { type: 'link', text: 'see', href: 'http://x.test/a' },
      { type: 'text', text: ' end' },
    ]);
  });
});

describe('the playbooks in the window\'s language', () => {
  const shipped = { category: 'playbooks', filename: 'full-disk.md', path: 'playbooks/full-disk.md', title: 'Full disk', source: 'bundled', description: 'Startup disk almost full' };
  it.each([
    ['es', 'Disco lleno', 'avisos de «El disco está casi lleno»'],
    ['zh', '磁盘已满', '启动磁盘快满了'],
    ['en', 'Full disk', 'Startup disk almost full'],
  ] as const)('shows a shipped one in %s', (locale, title, description) => {
    const shown = localizedEntry(shipped, (key) => knownText(locale, key));
    expect(shown.title).toBe(title);
    expect(shown.description).toContain(description);
    expect(shown.path).toBe(shipped.path);
  });
  it('leaves the user\'s own and unknown ones as written', () => {
    const es = (key: string) => knownText('es', key);
    const own = { ...shipped, source: 'local' };
    expect(localizedEntry(own, es)).toBe(own);
    const other = { ...shipped, filename: 'vpn.md', path: 'playbooks/vpn.md', title: 'VPN' };
    expect(localizedEntry(other, es)).toEqual(other);
    const folder = { ...shipped, filename: 'playbook.md', path: 'playbooks/slow-computer/playbook.md' };
    expect(localizedEntry(folder, es).title).toBe('Ordenador lento');
  });
  // The files the application ships: every step of each of them is shown
  // translated, so a playbook edited without its translations fails here.
  const dir = path.resolve(__dirname, '../../../resources/playbooks');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.md'));
  it.each(files.flatMap((f) => (['es', 'zh'] as const).map((locale) => [f, locale] as const)))('shows every step of %s in %s', (file, locale) => {
    const entry = { ...shipped, filename: file, path: `playbooks/${file}` };
    const book = parsePlaybook(fs.readFileSync(path.join(dir, file), 'utf8'), entry);
    const steps = book.sections.filter((s) => s.type === 'step');
    expect(steps.length).toBeGreaterThan(0);
    const shown = localizedSteps(entry, book.sections, (key) => knownText('en', key), (key) => knownText(locale, key)).filter((s) => s.type === 'step');
    shown.forEach((s, i) => {
      expect(s.title, `${file} step ${i + 1}`).not.toBe(steps[i].title);
      expect(s.lines.join(' ')).not.toContain(steps[i].lines.find((l) => l.trim() !== '')!.trim().slice(0, 24));
      // Tool names stay as the agent knows them.
      for (const tool of steps[i].lines.join(' ').match(/`[a-z_]+`/g) ?? []) expect(s.lines.join(' ')).toContain(tool);
    });
  });
  it('keeps a step that no longer reads as translated, and the user\'s own, as written', () => {
    const zh = (key: string) => knownText('zh', key);
    const en = (key: string) => knownText('en', key);
    const measure = { type: 'step' as const, stepNumber: 1, title: 'Measure the disk', lines: ['Run `mac_disk_usage` and report the size,', 'the used and the free space of the startup disk as findings. Below 10 % free is urgent; below 20 % is worth cleaning.', ''] };
    expect(localizedSteps(shipped, [measure], en, zh)[0].title).toBe('测量磁盘');
    const changed = { ...measure, lines: ['Run `mac_disk_usage` twice.'] };
    expect(localizedSteps(shipped, [changed], en, zh)[0]).toBe(changed);
    const renamed = { ...measure, title: 'Measure the disks' };
    expect(localizedSteps(shipped, [renamed], en, zh)[0]).toBe(renamed);
    expect(localizedSteps({ ...shipped, source: 'local' }, [measure], en, zh)[0]).toBe(measure);
    // The chat's step bar has the title alone.
    expect(translatedStep('full-disk', { stepNumber: 5, title: 'Empty the Trash' }, en, (k) => knownText('es', k))?.title).toBe('Vacía la Papelera');
    expect(translatedStep('full-disk', { stepNumber: 4, title: 'Empty the Trash' }, en, zh)).toBeNull();
  });
  it('counts steps and names platforms in every language', () => {
    expect([1, 3].map((count) => translate('en', 'knowledgePanel.steps', { count }))).toEqual(['1 step', '3 steps']);
    expect([1, 3].map((count) => translate('es', 'knowledgePanel.steps', { count }))).toEqual(['1 paso', '3 pasos']);
    expect(translate('zh', 'knowledgePanel.steps', { count: 3 })).toBe('3 个步骤');
    expect(platformWords('all', (k) => translate('es', k))).toBe('Todas las plataformas');
    expect(platformWords('macos', (k) => translate('es', k))).toBe('macOS');
  });
});
