import { describe, expect, it } from 'vitest';
import { parseBlocks, parseInline } from './markdown';
import { errorKind, keepsDraft, readEnvelope, visibleUserText } from './send';

describe('blocks', () => {
  it('parses headings, tables, lists, fences and paragraphs', () => {
    const text = '# Title\nSome text\nmore\n\n| a | b |\n|---|:---:|\n| 1 | 2 | 3 |\n| 4 |\n- x\n1. y\n```js\n<b>code</b>\n```\nend';
    expect(parseBlocks(text)).toEqual([
      { type: 'heading', level: 1, text: 'Title' },
      { type: 'paragraph', text: 'Some text\nmore' },
      { type: 'table', header: ['a', 'b'], rows: [['1', '2'], ['4', '']] },
      { type: 'list', items: ['x', 'y'], status: null },
      { type: 'code', text: '<b>code</b>' },
      { type: 'paragraph', text: 'end' },
    ]);
  });

  it('takes the rest of the text into an unclosed fence', () => {
    expect(parseBlocks('a\n```\nb\nc')).toEqual([
      { type: 'paragraph', text: 'a' },
      { type: 'code', text: 'b\nc' },
    ]);
  });

  it('splits at a written backslash-n outside code spans only', () => {
    expect(parseBlocks('one\\ntwo `a\\nb`')).toEqual([{ type: 'paragraph', text: 'one\ntwo `a\\nb`' }]);
  });

  it('shows status badges only when every item has a symbol', () => {
    const all = parseBlocks('- ✅ ok\n- ❌ bad')[0];
    expect(all).toMatchObject({ status: [{ symbol: 'success', rest: 'ok' }, { symbol: 'error', rest: 'bad' }] });
    expect(parseBlocks('- ✅ ok\n- plain')[0]).toMatchObject({ status: null });
  });
});

describe('inline', () => {
  it('splits bold, links, code, bare https links and status symbols', () => {
    expect(parseInline('**b** [x](https://a.example) `c` see https://b.example/p) ⚠️ done')).toEqual([
      { type: 'bold', text: 'b' },
      { type: 'text', text: ' ' },
      { type: 'link', text: 'x', href: 'https://a.example' },
      { type: 'text', text: ' ' },
      { type: 'code', text: 'c' },
      { type: 'text', text: ' see ' },
      { type: 'link', text: 'https://b.example/p', href: 'https://b.example/p' },
      { type: 'text', text: ') ' },
      { type: 'status', symbol: 'pending' },
      { type: 'text', text: ' done' },
    ]);
  });
  it('keeps markup as plain text', () => {
    expect(parseInline('<img src=x onerror=alert(1)>')).toEqual([{ type: 'text', text: '<img src=x onerror=alert(1)>' }]);
  });
});

describe('turn errors', () => {
  it.each([
    ['Agent error: session_busy', { code: 'session_busy' }],
    ['{"code":"network_tls","step":"send","detail":"","retry":true}', { code: 'network_tls', step: 'send', retry: true }],
    [{ code: 'rate_limited:5', retry: 'yes' }, { code: 'rate_limited:5' }],
    [new Error('internal'), { code: 'internal' }],
  ])('%j', (error, want) => expect(readEnvelope(error)).toEqual(want));

  it.each([
    ['rate_limited:30', 'rate_limited', false],
    ['x_session_replaced_y', 'session_replaced', true],
    ['corrupt_image', 'corrupt_image', true],
    ['network_offline', 'network_offline', false],
  ])('%s is %s', (code, kind, keeps) => {
    expect(errorKind(code)).toBe(kind);
    expect(keepsDraft(errorKind(code))).toBe(keeps);
  });

  it('hides a final note block of a user message', () => {
    expect(visibleUserText('Undo it.\n\n<zarn-note>technical</zarn-note>  ')).toBe('Undo it.');
  });
});
