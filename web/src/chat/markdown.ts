// The chat's own small Markdown subset, parsed into blocks and inline parts
// that the renderer turns into page elements (never into markup).

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'bold'; text: string }
  | { type: 'code'; text: string }
  | { type: 'link'; text: string; href: string }
  | { type: 'status'; symbol: StatusKind };

export type StatusKind = 'success' | 'error' | 'pending' | 'info';

export type Block =
  | { type: 'code'; text: string }
  | { type: 'heading'; level: 1 | 2 | 3; text: string }
  | { type: 'table'; header: string[]; rows: string[][] }
  | { type: 'list'; items: string[]; status: Array<{ symbol: StatusKind; rest: string }> | null }
  | { type: 'paragraph'; text: string };

const FENCE = '\u0000fence:';

const statusSymbols: Array<[string, StatusKind]> = [
  ['✅', 'success'],
  ['❌', 'error'],
  ['⚠️', 'pending'],
  ['⚠', 'pending'],
  ['ℹ️', 'info'],
  ['ℹ', 'info'],
];

export function leadingStatus(text: string): { symbol: StatusKind; rest: string } | null {
  for (const [sym, kind] of statusSymbols) {
    if (text.startsWith(sym)) return { symbol: kind, rest: text.slice(sym.length).replace(/^\s+/, '') };
  }
  return null;
}

// Splits at written "\n" outside inline code spans.
function splitWrittenNewlines(line: string): string[] {
  const out: string[] = [];
  let current = '';
  let inCode = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === '`') inCode = !inCode;
    if (!inCode && c === '\\' && line[i + 1] === 'n') {
      out.push(current);
      current = '';
      i++;
      continue;
    }
    current += c;
  }
  out.push(current);
  return out;
}

export function splitLines(text: string): { lines: string[]; fences: string[] } {
  const raw = text.split('\n');
  const lines: string[] = [];
  const fences: string[] = [];
  for (let i = 0; i < raw.length; i++) {
    if (/^\s*```/.test(raw[i])) {
      const content: string[] = [];
      i++;
      while (i < raw.length && !/^\s*```\s*$/.test(raw[i])) content.push(raw[i++]);
      fences.push(content.join('\n'));
      lines.push(FENCE + (fences.length - 1));
      continue;
    }
    lines.push(...splitWrittenNewlines(raw[i]));
  }
  return { lines, fences };
}

const SEPARATOR = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$/;
const LIST_ITEM = /^(?:[-*] |\d+\.\s+)/;

function cells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

export function parseBlocks(text: string): Block[] {
  const { lines, fences } = splitLines(text);
  const blocks: Block[] = [];
  let i = 0;
  const blank = (l: string) => l.trim() === '';
  while (i < lines.length) {
    const line = lines[i];
    if (blank(line)) {
      i++;
      continue;
    }
    if (line.startsWith(FENCE)) {
      blocks.push({ type: 'code', text: fences[Number(line.slice(FENCE.length))] });
      i++;
      continue;
    }
    const h = /^(#{1,3}) +(.*)$/.exec(line);
    if (h) {
      blocks.push({ type: 'heading', level: h[1].length as 1 | 2 | 3, text: h[2].replace(/^\s+/, '') });
      i++;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && SEPARATOR.test(lines[i + 1])) {
      const header = cells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && !blank(lines[i]) && lines[i].includes('|') && !SEPARATOR.test(lines[i])) {
        const row = cells(lines[i]).slice(0, header.length);
        while (row.length < header.length) row.push('');
        rows.push(row);
        i++;
      }
      blocks.push({ type: 'table', header, rows });
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const items: string[] = [];
      while (i < lines.length && LIST_ITEM.test(lines[i])) items.push(lines[i++].replace(LIST_ITEM, ''));
      const statuses = items.map(leadingStatus);
      const all = statuses.every((s) => s !== null);
      blocks.push({ type: 'list', items, status: all ? (statuses as Array<{ symbol: StatusKind; rest: string }>) : null });
      continue;
    }
    const para: string[] = [line];
    i++;
    while (
      i < lines.length &&
      !blank(lines[i]) &&
      !lines[i].startsWith(FENCE) &&
      !lines[i].startsWith('#') &&
      !LIST_ITEM.test(lines[i]) &&
      !lines[i].includes('|')
    ) {
      para.push(lines[i++]);
    }
    blocks.push({ type: 'paragraph', text: para.join('\n') });
  }
  return blocks;
}

function plainParts(text: string): Inline[] {
  const out: Inline[] = [];
  const urlRe = /https?:\/\/[^\s)]+/g;
  let last = 0;
  const pushText = (s: string) => {
    let rest = s;
    while (rest !== '') {
      let earliest = -1;
      let found: [string, StatusKind] | null = null;
      for (const entry of statusSymbols) {
        const at = rest.indexOf(entry[0]);
        if (at !== -1 && (earliest === -1 || at < earliest || (at === earliest && entry[0].length > found![0].length))) {
          earliest = at;
          found = entry;
        }
      }
      if (!found) {
        out.push({ type: 'text', text: rest });
        return;
      }
      if (earliest > 0) out.push({ type: 'text', text: rest.slice(0, earliest) });
      out.push({ type: 'status', symbol: found[1] });
      rest = rest.slice(earliest + found[0].length);
    }
  };
  for (const m of text.matchAll(urlRe)) {
    if (m.index! > last) pushText(text.slice(last, m.index));
    out.push({ type: 'link', text: m[0], href: m[0] });
    last = m.index! + m[0].length;
  }
  if (last < text.length) pushText(text.slice(last));
  return out;
}

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\*\*([^*]+)\*\*|\[([^\]]*)\]\(([^)]*)\)|`([^`]+)`/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index! > last) out.push(...plainParts(text.slice(last, m.index)));
    if (m[1] !== undefined) out.push({ type: 'bold', text: m[1] });
    else if (m[2] !== undefined) out.push({ type: 'link', text: m[2], href: m[3] });
    else out.push({ type: 'code', text: m[4] });
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push(...plainParts(text.slice(last)));
  return out;
}
