// Every word the window shows comes from the message tables: this reads each
// view's source and fails on a text written straight into what it draws
// (a JSX text, a shown attribute, a string or template put in the markup).
import fs from 'node:fs';
import path from 'node:path';
// The parser the page's own build uses (Vite's bundler).
import { parseSync } from 'rolldown/utils';
import { describe, expect, it } from 'vitest';

const SRC = path.resolve(__dirname, '..');

// Attributes a person reads or hears.
const SHOWN_ATTRIBUTES = new Set(['title', 'placeholder', 'aria-label', 'alt', 'label', 'aria-description', 'aria-placeholder']);

// A word of two letters or more; symbols, digits and marks pass.
const WORD = /[A-Za-z]{2,}/;

type Node = { type: string; start: number; [key: string]: unknown };

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const full = path.join(dir, d.name);
    if (d.isDirectory()) return sources(full);
    return d.name.endsWith('.tsx') && !d.name.endsWith('.test.tsx') ? [full] : [];
  });
}

// The literal texts of an expression that end up in the markup as they are:
// through conditionals, logical operators and parentheses, not through calls.
function shownTexts(node: Node): Array<{ at: number; text: string }> {
  if (node.type === 'Literal' && typeof node.value === 'string') return [{ at: node.start, text: node.value }];
  if (node.type === 'TemplateLiteral') {
    return (node.quasis as Node[]).map((q) => ({ at: q.start, text: String((q.value as { cooked?: string }).cooked ?? '') }));
  }
  if (node.type === 'ParenthesizedExpression') return shownTexts(node.expression as Node);
  if (node.type === 'ConditionalExpression') return [...shownTexts(node.consequent as Node), ...shownTexts(node.alternate as Node)];
  if ((node.type === 'LogicalExpression' || (node.type === 'BinaryExpression' && node.operator === '+'))) {
    return [...shownTexts(node.left as Node), ...shownTexts(node.right as Node)];
  }
  return [];
}

export function englishLiterals(file: string, source = fs.readFileSync(file, 'utf8')): string[] {
  const parsed = parseSync(file, source, { lang: 'tsx' });
  if (parsed.errors.length > 0) throw new Error(`${file}: ${parsed.errors[0].message}`);
  const found: string[] = [];
  const report = (at: number, text: string) => {
    if (!WORD.test(text)) return;
    const line = source.slice(0, at).split('\n').length;
    found.push(`${path.relative(SRC, file)}:${line}: ${JSON.stringify(text.trim())}`);
  };
  const visit = (node: unknown, parent: Node | null) => {
    if (Array.isArray(node)) {
      for (const n of node) visit(n, parent);
      return;
    }
    if (!node || typeof node !== 'object' || typeof (node as Node).type !== 'string') return;
    const n = node as Node;
    if (n.type === 'JSXText') report(n.start, String(n.value));
    else if (n.type === 'JSXAttribute') {
      const name = (n.name as Node).name;
      const value = n.value as Node | null;
      if (typeof name === 'string' && SHOWN_ATTRIBUTES.has(name) && value) {
        const shown = value.type === 'JSXExpressionContainer' ? shownTexts(value.expression as Node) : shownTexts(value);
        for (const t of shown) report(t.at, t.text);
      }
      return;
    } else if (n.type === 'JSXExpressionContainer' && parent?.type !== 'JSXAttribute') {
      for (const t of shownTexts(n.expression as Node)) report(t.at, t.text);
    }
    for (const [key, child] of Object.entries(n)) if (key !== 'type') visit(child, n);
  };
  visit(parsed.program, null);
  return found;
}

describe('texts the window shows', () => {
  it('are found by the check wherever they are written', () => {
    const sample = `
      const A = () => <p title="Open it">1 step{n > 1 ? 's' : ''}</p>;
      const B = ({ n }) => <span class="kb-pill">{n === 1 ? '1 step' : \`\${n} steps\`}</span>;
      const C = () => <input aria-label={ok && 'Search'} placeholder={t('x')} class="not-shown words" />;
      const D = () => <b>{t('fine')} · ↑ 42 {'…'}</b>;`;
    expect(englishLiterals(path.join(SRC, 'sample.tsx'), sample).map((l) => l.replace(/^.*?: /, ''))).toEqual([
      '"Open it"',
      '"1 step"',
      '"1 step"',
      '"steps"',
      '"Search"',
    ]);
  });

  it('come from the message tables in every view', () => {
    const found = sources(SRC).flatMap((f) => englishLiterals(f));
    expect(found).toEqual([]);
  });
});
