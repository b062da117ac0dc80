import { beforeEach, describe, expect, it } from 'vitest';
import { asksForSecret } from './Cards';
import { actionButtonText, isTechnicalFinding, parseReply, spaDrift, splitFindings, stripProtocolMarkup } from './reply';

const t = (key: string) => `<${key}>`;

beforeEach(() => {
  delete (globalThis as { __zarnSpaDrift?: unknown }).__zarnSpaDrift;
});

describe('parsing a reply', () => {
  it('reads each card kind from JSON, tagged text or falls back to text', () => {
    const cases: Array<[string, string, Record<string, unknown>]> = [
      ['json spa', 'Sure. {"kind":"SPA","situation":"Disk is full","action":{"label":"CLEAR","type":"RUN_STEP"},"findings":"x"}', { type: 'action', situation: 'Disk is full', actionLabel: 'CLEAR', actionType: 'RUN_STEP' }],
      ['json question', '{"kind":"user_question","questions":[{"question":"Which?","header":"H","options":[{"label":"A"}],"multiSelect":"yes","secure_input":{"secret_name":"k"}}]}', { type: 'user_question', questions: [{ question: 'Which?', header: 'H', options: [{ label: 'A' }], multiSelect: false }] }],
      ['stored secret question', '{"kind":"user_question","questions":[{"question":"Paste the key.","header":"API key","secure_input":{"secret_name":"api_key2","placeholder":7}}]}', { type: 'user_question', questions: [{ question: 'Paste the key.', secure_input: { secret_name: 'api_key2' } }] }],
      ['stored text question', '{"kind":"user_question","questions":[{"question":"Name?","text_input":{"placeholder":"Name","default":3}}]}', { type: 'user_question', questions: [{ question: 'Name?', text_input: { placeholder: 'Name' } }] }],
      ['json done', '{"kind":"done","summary":"Fixed","findings":[{"label":"a","value":"b"}]}', { type: 'done', summary: 'Fixed', findings: [{ label: 'a', value: 'b' }] }],
      ['json info', '{"kind":"info","summary":"S","code":"network_offline","step":3}', { type: 'info', summary: 'S', code: 'network_offline' }],
      ['json missing label', '{"kind":"spa","situation":"x","action":{}}', { type: 'text' }],
      ['broken json', '{"kind":"done", summary}', { type: 'text', content: '{"kind":"done", summary}' }],
      ['tagged action', '[SITUATION] The disk is full. [PLAN] Empty the caches. [ACTION:RUN_STEP]', { type: 'action', situation: 'The disk is full.', plan: 'Empty the caches.', actionLabel: 'RUN_STEP' }],
      ['tagged done', '[DONE] All good now.', { type: 'done', summary: 'All good now.' }],
      ['tagged info', '[INFO] For your information.', { type: 'info', summary: 'For your information.' }],
      ['think removed', '<think>hidden plan</think>  Hello there', { type: 'text', content: 'Hello there' }],
    ];
    for (const [name, text, want] of cases) expect(parseReply(text), name).toMatchObject(want);
    expect(parseReply(cases[0][1])).not.toHaveProperty('findings');
  });

  it('turns a reply made only of leaked tool markup into the protocol card', () => {
    const leak = '<function_calls><invoke name="x"><parameter name="p">1</parameter></invoke></function_calls>';
    expect(parseReply(leak)).toEqual({ type: 'info', summary: '', code: 'model_protocol_text' });
    expect(parseReply('<think>only thoughts</think>')).toEqual({ type: 'text', content: '' });
  });

  it('removes leaked markup and keeps the prose around it', () => {
    const cases: Array<[string, string]> = [
      ['Before\n\n\n\n<INVOKE name="a">x</invoke>\n\n\nAfter', 'Before\n\nAfter'],
      ['Text <function_calls><invoke name="a">never closed', 'Text'],
      [`One </parameter> two <${'antml'}:foo x="1"> three <foo>`, 'One  two  three <foo>'],
      ['A <b>bold</b> tag stays', 'A <b>bold</b> tag stays'],
    ];
    for (const [input, want] of cases) expect(stripProtocolMarkup(input).text).toBe(want);
  });
});

describe('normalising parsed action cards', () => {
  it('drops headings, turns label bullets into findings and keeps the first paragraph', () => {
    const card = parseReply('[SITUATION]## Status\nYour disk is nearly full.\n- **Free**: 2 GB\n- Used: 98%\n\nMore words here.[PLAN]Clean up.[ACTION:CLEAN_UP]');
    expect(card).toMatchObject({ type: 'action', situation: 'Your disk is nearly full.', findings: [{ label: 'Free', value: '2 GB' }, { label: 'Used', value: '98%' }] });
    expect(spaDrift()).toEqual({ multiParagraphSituation: 1, bulletsInSituation: 1, headersInSituation: 1, situationOverLimit: 0 });
  });

  it('leaves bullets in place when one of them is not a short label and value', () => {
    const long = 'x'.repeat(300);
    const card = parseReply(`[SITUATION]${long}\n- a: 1\n- just a sentence[PLAN]p[ACTION:GO]`);
    expect(card.type === 'action' && card.situation.endsWith('- just a sentence')).toBe(true);
    expect(card.type === 'action' && card.findings).toBeUndefined();
    expect(spaDrift().situationOverLimit).toBe(1);
  });

  it('never changes a payload from JSON beyond the normalisation', () => {
    const card = parseReply('{"kind":"spa","situation":"one\\n\\ntwo","action":{"label":"x"}}');
    expect(card).toMatchObject({ situation: 'one' });
  });
});

describe('action button text', () => {
  it('maps labels and types to the button text', () => {
    const cases: Array<[string | undefined, string | undefined, string]> = [
      ['', undefined, '<chat.continue>'],
      ['  ', 'WAIT_FOR_USER', '<chat.iveDoneThis>'],
      ['RUN_STEP', undefined, '<chat.continue>'],
      ['WAIT_FOR_USER', 'RUN_STEP', '<chat.iveDoneThis>'],
      ['OPEN_SETTINGS', 'RUN_STEP', 'Open Settings'],
      ['FLUSH_DNS_2', 'RUN_STEP', 'Flush Dns 2'],
      ['Restart Wi-Fi', 'RUN_STEP', 'Restart Wi-Fi'],
    ];
    for (const [label, type, want] of cases) expect(actionButtonText(label, type, t)).toBe(want);
  });
});

describe('findings', () => {
  it('tells technical values apart from plain ones', () => {
    const technical = ['C:\\Users', '\\\\server', '~/Library', 'at /var/log', 'usr/local', 'HKLM', '%APPDATA%', '$env:PATH', 'com.apple.finder', 'WindowServer', 'disk_usage_tool'];
    const plain = ['94%', 'Connected', 'Wi-Fi', '2 GB free', 'Apple', 'fast'];
    for (const v of technical) expect(isTechnicalFinding({ label: 'x', value: v }), v).toBe(true);
    for (const v of plain) expect(isTechnicalFinding({ label: 'Status', value: v }), v).toBe(false);
  });

  it('shows four plain findings and puts the rest into the details', () => {
    const f = (value: string) => ({ label: 'L', value });
    const { shown, technical } = splitFindings([f('1'), f('/etc/hosts'), f('2'), f('3'), f('~/Desktop'), f('4'), f('5')]);
    expect(shown.map((x) => x.value)).toEqual(['1', '2', '3', '4']);
    expect(technical.map((x) => x.value)).toEqual(['/etc/hosts', '~/Desktop', '5']);
  });
});

// The message box must not look like the place for a secret while a question
// asks for one, whether the card came with the answer or from the journal.
describe('a question asking for a secret', () => {
  const secret = { question: 'Key?', secure_input: { secret_name: 'k' } };
  const plain = { question: 'Which?', options: [{ label: 'A' }] };
  const card = (questions: object[]) => ({ kind: 'user_question', questions });
  const cases: Array<[string, object, boolean]> = [
    ['a card with the answer', { assistantUi: card([secret]) }, true],
    ['a card read back from the journal', { content: JSON.stringify(card([secret])) }, true],
    ['a secret asked second', { assistantUi: card([plain, secret]) }, true],
    ['an answered card', { assistantUi: card([secret]), actionTaken: true }, false],
    ['a plain question', { assistantUi: card([plain]) }, false],
    ['a user message', { role: 'user', content: JSON.stringify(card([secret])) }, false],
  ];
  for (const [name, message, want] of cases) {
    it(name, () => expect(asksForSecret({ id: 'm', role: 'assistant', content: '', timestamp: 0, ...message } as never)).toBe(want));
  }
});
