// Reading an assistant answer into a card: the payload when the turn sent
// one, otherwise the text parsed into the same kinds (stored answers carry
// no payload). Pure, apart from the drift counters on the global object.

export type Tone = 'good' | 'warn' | 'bad' | 'neutral';

export interface Finding {
  label: string;
  value: string;
  tone?: Tone | string;
  sub?: string;
}

export interface Step {
  label: string;
  status?: 'done' | 'active' | 'pending' | string;
  detail?: string;
  who?: string;
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface Question {
  question: string;
  header?: string;
  options?: QuestionOption[];
  multiSelect?: boolean;
  text_input?: { default?: string; placeholder?: string };
  secure_input?: { secret_name?: string; placeholder?: string };
}

export type ParsedReply =
  | {
      type: 'action';
      situation: string;
      plan?: string;
      findings?: Finding[];
      steps?: Step[];
      actionLabel: string;
      actionType?: string;
    }
  | { type: 'user_question'; questions: Question[] }
  | { type: 'done'; summary: string; findings?: Finding[] }
  | { type: 'info'; summary: string; code?: string; step?: string; detail?: string }
  | { type: 'text'; content: string };

const PROTOCOL = 'tool_use_error|function_calls|function_results|invoke|parameter';
const OPENERS = 'tool_use_error|function_calls|function_results|invoke';
const PREFIX = '(?:antml:)?';

const completeElement = new RegExp(`<${PREFIX}(${PROTOCOL})\\b[^>]*>[\\s\\S]*?</${PREFIX}\\1\\s*>`, 'gi');
const unclosedOpener = new RegExp(`<${PREFIX}(?:${OPENERS})\\b[^>]*>[\\s\\S]*$`, 'i');
const strayTag = new RegExp(`</?(?:${PREFIX}(?:${PROTOCOL})\\b|antml:[\\w-]*)[^>]*>`, 'gi');

// Removes leaked tool-protocol markup; `removed` tells whether anything went.
export function stripProtocolMarkup(text: string): { text: string; removed: boolean } {
  let out = text;
  for (let before = ''; before !== out; ) {
    before = out;
    out = out.replace(completeElement, '');
  }
  out = out.replace(unclosedOpener, '').replace(strayTag, '');
  if (out === text) return { text, removed: false };
  return { text: out.trim().replace(/\n{3,}/g, '\n\n'), removed: true };
}

const isText = (v: unknown): v is string => typeof v === 'string';

function jsonPart(text: string): unknown {
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start < 0 || end < start) return undefined;
  try {
    return JSON.parse(text.slice(start, end + 1));
  } catch {
    return undefined;
  }
}

function fromJson(value: unknown): ParsedReply | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const kind = isText(v.kind) ? v.kind.toLowerCase() : '';
  if (kind === 'spa') {
    const action = v.action as Record<string, unknown> | undefined;
    if (!isText(v.situation) || !action || typeof action !== 'object' || !isText(action.label)) return null;
    const card: ParsedReply = { type: 'action', situation: v.situation, actionLabel: action.label };
    if (isText(action.type)) card.actionType = action.type;
    if (isText(v.plan)) card.plan = v.plan;
    if (Array.isArray(v.findings)) card.findings = v.findings as Finding[];
    if (Array.isArray(v.steps)) card.steps = v.steps as Step[];
    return normaliseAction(card);
  }
  if (kind === 'user_question' && Array.isArray(v.questions)) {
    const questions = v.questions
      .filter((q): q is Record<string, unknown> => !!q && typeof q === 'object')
      .map((q) => {
        const out: Question = { question: isText(q.question) ? q.question : '' };
        if (isText(q.header)) out.header = q.header;
        if (Array.isArray(q.options)) out.options = q.options as QuestionOption[];
        out.multiSelect = q.multiSelect === true;
        // A stored question keeps its input: without its secure field, a
        // question asking for a secret would leave the message box as the
        // only place to answer it.
        const texts = (v: unknown, keys: string[]): Record<string, string> | null => {
          if (!v || typeof v !== 'object') return null;
          const f = v as Record<string, unknown>;
          return Object.fromEntries(keys.filter((k) => isText(f[k])).map((k) => [k, f[k] as string]));
        };
        const secure = texts(q.secure_input, ['secret_name', 'placeholder']);
        const typed = texts(q.text_input, ['placeholder', 'default']);
        if (secure?.secret_name !== undefined) out.secure_input = secure;
        else if (typed) out.text_input = typed;
        return out;
      });
    return { type: 'user_question', questions };
  }
  if (kind === 'done' && isText(v.summary)) {
    return Array.isArray(v.findings)
      ? { type: 'done', summary: v.summary, findings: v.findings as Finding[] }
      : { type: 'done', summary: v.summary };
  }
  if (kind === 'info' && isText(v.summary)) {
    const card: ParsedReply = { type: 'info', summary: v.summary };
    if (isText(v.code)) card.code = v.code;
    if (isText(v.step)) card.step = v.step;
    if (isText(v.detail)) card.detail = v.detail;
    return card;
  }
  return null;
}

export function parseReply(raw: string): ParsedReply {
  const t = raw.replace(/<think>[\s\S]*?<\/think>\s*/g, '').trim();
  const { text: n } = stripProtocolMarkup(t);
  if (t !== '' && n === '') return { type: 'info', summary: '', code: 'model_protocol_text' };

  const json = fromJson(jsonPart(n));
  if (json) return json;

  const tagged = /\[SITUATION\]([\s\S]*?)\[PLAN\]([\s\S]*?)\[ACTION:([^\]]*)\]/.exec(n);
  if (tagged) {
    return normaliseAction({
      type: 'action',
      situation: tagged[1].trim(),
      plan: tagged[2].trim(),
      actionLabel: tagged[3].trim(),
    });
  }
  if (n.startsWith('[DONE]')) return { type: 'done', summary: n.slice(6).trim() };
  if (n.startsWith('[INFO]')) return { type: 'info', summary: n.slice(6).trim() };
  return { type: 'text', content: n };
}

export interface SpaDrift {
  multiParagraphSituation: number;
  bulletsInSituation: number;
  headersInSituation: number;
  situationOverLimit: number;
}

export function spaDrift(): SpaDrift {
  const g = globalThis as { __zarnSpaDrift?: SpaDrift };
  g.__zarnSpaDrift ??= { multiParagraphSituation: 0, bulletsInSituation: 0, headersInSituation: 0, situationOverLimit: 0 };
  return g.__zarnSpaDrift;
}

const BULLET = /^\s*[-*+] /;
const HEADING = /^\s*#{1,6} /;

function bulletFinding(line: string): Finding | null {
  const body = line.replace(BULLET, '');
  const colon = body.indexOf(':');
  if (colon < 0) return null;
  const clean = (s: string) => s.trim().replace(/^\*+|\*+$/g, '').trim();
  const label = clean(body.slice(0, colon));
  const value = clean(body.slice(colon + 1));
  const fits = (s: string) => s.length >= 1 && s.length <= 24;
  if (!fits(label) || !fits(value) || value.includes(':')) return null;
  return { label, value };
}

// Cards parsed from text are pulled back into shape; the counters tell how
// often a model strays from it. Cards from a payload are never changed.
export function normaliseAction<T extends Extract<ParsedReply, { type: 'action' }>>(card: T): T {
  const drift = spaDrift();
  let situation = card.situation.trim();
  let lines = situation.split('\n');
  if (lines.some((l) => HEADING.test(l))) {
    drift.headersInSituation += 1;
    lines = lines.filter((l) => !HEADING.test(l));
  }
  const out = { ...card };
  const bullets = lines.filter((l) => BULLET.test(l));
  if (bullets.length >= 2) {
    drift.bulletsInSituation += 1;
    if (!out.findings || out.findings.length === 0) {
      const read = bullets.map(bulletFinding);
      if (read.every((f) => f !== null)) {
        out.findings = read as Finding[];
        lines = lines.filter((l) => !BULLET.test(l));
      }
    }
  }
  situation = lines.join('\n').trim();
  const paragraphs = situation.split(/\n\s*\n/);
  if (paragraphs.length > 1) {
    drift.multiParagraphSituation += 1;
    situation = paragraphs[0];
  }
  if (situation.length > 280) drift.situationOverLimit += 1;
  out.situation = situation.replace(/\n{3,}/g, '\n\n').trim();
  return out;
}

// Every redraw asks again for the same answers; a parse is kept per text
// so that long answers are read once.
const parsedCache = new Map<string, ParsedReply>();

export function parseReplyCached(raw: string): ParsedReply {
  let hit = parsedCache.get(raw);
  if (!hit) {
    hit = parseReply(raw);
    if (parsedCache.size >= 100) parsedCache.delete(parsedCache.keys().next().value as string);
    parsedCache.set(raw, hit);
  }
  return hit;
}

// The card kind an assistant message is drawn as, from its payload or its text.
export function cardKindOf(message: { role: string; content: string; assistantUi?: { kind: string } }): string {
  if (message.role !== 'assistant') return 'none';
  if (message.assistantUi) return message.assistantUi.kind;
  const parsed = parseReplyCached(message.content);
  return parsed.type === 'action' ? 'spa' : parsed.type;
}

// The button text of an action card.
export function actionButtonText(label: string | undefined, type: string | undefined, t: (key: string) => string): string {
  const l = (label ?? '').trim();
  const forType = (y: string | undefined) => (y === 'WAIT_FOR_USER' ? t('chat.iveDoneThis') : t('chat.continue'));
  if (l === '') return forType(type);
  if (/^[A-Z0-9_]+$/.test(l)) {
    if (l === 'RUN_STEP' || l === 'WAIT_FOR_USER') return forType(l);
    return l
      .toLowerCase()
      .split('_')
      .filter((w) => w !== '')
      .map((w) => w[0].toUpperCase() + w.slice(1))
      .join(' ');
  }
  return label as string;
}

const TECHNICAL: RegExp[] = [
  /[A-Za-z]:\\/,
  /\\\\/,
  /(^|[\s(])~\//,
  /(^|[\s(])\/[\w.-]/,
  /[\w.-]+[/\\][\w.-]+/,
  /\b(HKCU|HKLM|HKCR|HKU|HKCC)\b/i,
  /%[A-Za-z_][\w]*%/,
  /\$env:/i,
  /^[a-z][a-z0-9]*(\.[A-Za-z0-9_-]+){2,}$/,
  /^[A-Z][a-z0-9]+([A-Z][a-z0-9]+)+$/,
  /^[a-z][a-z0-9]*(_[a-z][a-z0-9]*)+$/,
];

export function isTechnicalFinding(f: Finding): boolean {
  return [f.label, f.value, f.sub].some((part) => {
    const s = typeof part === 'string' ? part.trim() : '';
    return s !== '' && TECHNICAL.some((re) => re.test(s));
  });
}

// The findings shown in the grid (at most four plain ones) and the rest,
// which go into the technical details.
export function splitFindings(findings: Finding[] | undefined): { shown: Finding[]; technical: Finding[] } {
  const shown: Finding[] = [];
  const technical: Finding[] = [];
  for (const f of (findings ?? []).slice(0, 12)) {
    if (!f || typeof f !== 'object') continue;
    if (shown.length < 4 && !isTechnicalFinding(f)) shown.push(f);
    else technical.push(f);
  }
  return { shown, technical };
}

export function findingLine(f: Finding): string {
  return `${f.label}: ${f.value}${f.sub ? ` (${f.sub})` : ''}`;
}

// Situation and plan texts: a written "\n" becomes a line break.
export function prepareBlockText(text: string | undefined): string {
  return (text ?? '').replace(/\\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
}

// "Step 2 of 5" bar width in whole percent.
export function progressPercent(step: number, total: number): number {
  if (!(total > 0) || !(step >= 0)) return 0;
  return Math.round(Math.min(100, (step / total) * 100));
}
