// The folders of the page stand on each other without a circle: a folder
// below never reaches back up to one that uses it, so a view can be moved or
// dropped without dragging the state it draws along. Each folder right under
// src/ is a layer, and so is each file right in it. Tests may reach anywhere.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

type Sources = Record<string, string>;

// What a file imports, relative paths only: static imports and re-exports
// (types too: they tie the files' meaning together) and dynamic imports.
function importsOf(text: string): string[] {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');
  const found: string[] = [];
  for (const m of code.matchAll(/\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*(?:\(\s*)?['"]([^'"]+)['"]/g)) {
    const imported = m[1] ?? m[2];
    if (imported.startsWith('.')) found.push(imported);
  }
  return found;
}

const layerOf = (file: string) => (file.includes('/') ? file.split('/')[0] : file.replace(/\.[^.]+$/, ''));

// Each circle of layers once, as the files that make its steps.
export function circles(sources: Sources): string[][] {
  const edges = new Map<string, Map<string, string>>();
  for (const [file, text] of Object.entries(sources)) {
    if (/\.test\.tsx?$/.test(file)) continue;
    const from = layerOf(file);
    for (const imported of importsOf(text)) {
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), imported));
      if (target.startsWith('..')) continue;
      const to = layerOf(target);
      if (to === from) continue;
      if (!edges.has(from)) edges.set(from, new Map());
      if (!edges.get(from)!.has(to)) edges.get(from)!.set(to, `${file} -> ${imported}`);
    }
  }
  const seen = new Set<string>();
  const found: string[][] = [];
  const walk = (start: string, at: string, trail: string[], visited: Set<string>) => {
    for (const [to, step] of edges.get(at) ?? []) {
      if (to === start) {
        const key = [...visited].sort().join(' ');
        if (!seen.has(key)) {
          seen.add(key);
          found.push([...trail, step]);
        }
      } else if (!visited.has(to) && to > start) {
        visited.add(to);
        walk(start, to, [...trail, step], visited);
        visited.delete(to);
      }
    }
  };
  for (const start of [...edges.keys()].sort()) walk(start, start, [], new Set([start]));
  return found;
}

function readTree(root: string): Sources {
  const out: Sources = {};
  const visit = (dir: string) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (/\.(ts|tsx|mts|js|mjs)$/.test(entry.name)) out[path.relative(root, full).split(path.sep).join('/')] = fs.readFileSync(full, 'utf8');
    }
  };
  visit(root);
  return out;
}

describe('layers of the page', () => {
  it('finds a circle, through type imports, re-exports and dynamic imports, and not through tests or comments', () => {
    const cases: Array<[string, Sources, number]> = [
      ['straight', { 'a/x.ts': "import { y } from '../b/y';", 'b/y.ts': "import { z } from '../c/z';", 'c/z.ts': '' }, 0],
      ['two folders', { 'a/x.ts': "import { y } from '../b/y';", 'b/y.ts': "import type { X } from '../a/x';" }, 1],
      ['three folders', { 'a/x.ts': "import { y } from '../b/y';", 'b/y.ts': "export * from '../c/z';", 'c/z.ts': "const x = import('../a/x');" }, 1],
      ['multi-line import', { 'a/x.ts': "import {\n  y,\n  w,\n} from '../b/y';", 'b/y.ts': "import '../a/x.css';" }, 1],
      ['from a test', { 'a/x.ts': "import { y } from '../b/y';", 'b/y.test.ts': "import { x } from '../a/x';" }, 0],
      ['in a comment', { 'a/x.ts': "import { y } from '../b/y';", 'b/y.ts': "// import { x } from '../a/x';\n/* import '../a/x' */" }, 0],
      ['file in the root', { 'main.tsx': "import { y } from './b/y';", 'b/y.ts': "import { m } from '../main';" }, 1],
      ['within a folder', { 'a/x.ts': "import { y } from './y';", 'a/y.ts': "import { x } from './x';" }, 0],
    ];
    for (const [name, sources, want] of cases) expect(circles(sources), name).toHaveLength(want);
  });

  it('has no circle between the folders of src', () => {
    expect(circles(readTree(path.resolve(__dirname)))).toEqual([]);
  });
});
