// Assistant answers drawn as cards: the action card, the question card (with
// its secure input), the result card and the information card. Every text of
// the model goes through the renderer as page text, never as markup.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { encode } from 'uqr';
import { clockTime, knownText, useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { CheckIcon, InfoIcon } from '../lib/icons';
import { TechnicalDetails } from '../common/TechnicalDetails';
import { translatedStep } from '../knowledge/knowledge';
import { watchSessionRecord } from '../sessions/sessions';
import type { ChatMessage, SessionRecord } from '../stores/types';
import { InlineText, Markdown } from './Markdown';
import {
  actionButtonText,
  findingLine,
  parseReplyCached,
  prepareBlockText,
  progressPercent,
  splitFindings,
  type Finding,
  type ParsedReply,
  type Question,
  type Step,
} from './reply';
import { infoCardText, isTechnicalInfoCode } from './send';
import { maintenanceText } from '../updates/notices';
import { ErrorDetails } from './ErrorDetails';

export interface CardProps {
  message: ChatMessage;
  busy: boolean;
  // The last message of the transcript: its question is the one open now.
  latest: boolean;
  latestDone: boolean;
  sessionId: string | null;
  onConfirm: (messageId: string, label: string, type?: string) => void;
  onAnswer: (eventType: string, payload: string) => void;
  onTypeBelow: () => void;
}

interface Progress {
  step: number;
  total: number;
  label?: string;
  playbook?: string;
}

function readProgress(p: unknown): Progress | null {
  if (!p || typeof p !== 'object') return null;
  const v = p as Record<string, unknown>;
  if (typeof v.step !== 'number' || typeof v.total !== 'number') return null;
  return {
    step: v.step,
    total: v.total,
    label: typeof v.label === 'string' ? v.label : undefined,
    playbook: typeof v.playbook_name === 'string' ? v.playbook_name : undefined,
  };
}

function ProgressBar({ progress }: { progress: Progress | null }) {
  const { t, locale } = useTranslation();
  if (!progress) return null;
  // A shipped playbook's step is named in the window's language.
  const label =
    progress.label && progress.playbook && locale !== 'en'
      ? (translatedStep(progress.playbook, { stepNumber: progress.step, title: progress.label }, (k) => knownText('en', k), (k) => knownText(locale, k))?.title ??
        progress.label)
      : progress.label;
  return (
    <div class="card-progress">
      <div class="card-progress-text small">
        <span class="eyebrow">{t('chat.stepOf', { step: progress.step, total: progress.total })}</span>
        {label && <span class="muted">{label}</span>}
      </div>
      <div class="card-progress-track">
        <div class="card-progress-fill" style={{ width: `${progressPercent(progress.step, progress.total)}%` }} />
      </div>
    </div>
  );
}

function Findings({ findings }: { findings: Finding[] | undefined }) {
  const { t } = useTranslation();
  const { shown, technical } = splitFindings(findings);
  if (shown.length === 0 && technical.length === 0) return null;
  return (
    <div class="card-findings">
      {shown.length > 0 && (
        <>
          <div class="card-heading">{t('chat.whatIChecked')}</div>
          <div class="findings-grid" style={{ gridTemplateColumns: `repeat(${shown.length}, minmax(0, 1fr))` }}>
            {shown.map((f, i) => (
              <div key={i} class="finding">
                <div class="finding-label">{String(f.label ?? '')}</div>
                <div class={`finding-value tone-${f.tone === 'good' || f.tone === 'warn' || f.tone === 'bad' ? f.tone : 'neutral'}`}>
                  {String(f.value ?? '')}
                </div>
                {f.sub && <div class="finding-sub">{String(f.sub)}</div>}
              </div>
            ))}
          </div>
        </>
      )}
      {technical.length > 0 && (
        <TechnicalDetails>
          {technical.map((f, i) => (
            <div key={i} class="tech-line">{findingLine(f)}</div>
          ))}
        </TechnicalDetails>
      )}
    </div>
  );
}

function StepList({ steps, title }: { steps: Step[]; title: string }) {
  if (steps.length === 0) return null;
  return (
    <div class="card-steps">
      <div class="card-heading">{title}</div>
      <ol>
        {steps.map((s, i) => {
          const status = s.status === 'done' || s.status === 'active' ? s.status : 'pending';
          return (
            <li key={i} class={`card-step step-${status}`}>
              <span class="step-mark">{status === 'done' ? <CheckIcon size={12} /> : i + 1}</span>
              <span class="step-body">
                <span class="step-label">{String(s.label ?? '')}</span>
                {s.detail && <span class="step-detail small muted">{String(s.detail)}</span>}
              </span>
            </li>
          );
        })}
      </ol>
    </div>
  );
}

// The QR code drawn as SVG squares in the page; nothing when encoding fails.
function QrCode({ data }: { data: string }) {
  const { t } = useTranslation();
  const matrix = useMemo(() => {
    try {
      return encode(data, { border: 2 }).data;
    } catch {
      return null;
    }
  }, [data]);
  if (!matrix) return null;
  const n = matrix.length;
  const cells: string[] = [];
  matrix.forEach((row, y) => row.forEach((on, x) => on && cells.push(`M${x} ${y}h1v1h-1z`)));
  return (
    <svg class="card-qr" width={200} height={200} viewBox={`0 0 ${n} ${n}`} shape-rendering="crispEdges" role="img" aria-label={t('chat.qrCode')}>
      <rect width={n} height={n} fill="#fff" />
      <path d={cells.join('')} fill="#000" />
    </svg>
  );
}

function CardTime({ ts }: { ts: number }) {
  const { locale } = useTranslation();
  return <span class="msg-time hover-time">{clockTime(ts, locale)}</span>;
}

type ActionCard = Extract<ParsedReply, { type: 'action' }> & { qr_data?: string };

function ActionCardView({ card, progress, props }: { card: ActionCard; progress: Progress | null; props: CardProps }) {
  const { t } = useTranslation();
  const { message, busy } = props;
  const waiting = card.actionType === 'WAIT_FOR_USER';
  const taken = message.actionTaken === true;
  const steps = Array.isArray(card.steps) ? card.steps.filter((s) => s && typeof s === 'object') : [];
  const mine = steps.filter((s) => s.who !== 'you');
  const yours = steps.filter((s) => s.who === 'you');
  const plan = prepareBlockText(card.plan);
  return (
    <div class="msg msg-assistant">
      <div class="card card-action card-soft">
        <ProgressBar progress={progress} />
        {!waiting && <div class="card-heading">{t('chat.situation')}</div>}
        <Markdown text={prepareBlockText(card.situation)} />
        {card.qr_data && <QrCode data={card.qr_data} />}
        <Findings findings={card.findings} />
        {steps.length > 0 ? (
          <>
            <StepList steps={mine} title={t('chat.whatIdDo')} />
            <StepList steps={yours} title={t('chat.thenYou')} />
          </>
        ) : (
          plan !== '' && (
            <>
              <div class="card-heading">{t('chat.plan')}</div>
              <Markdown text={plan} />
            </>
          )
        )}
        <div class="card-actions">
          <button
            type="button"
            class={`${taken ? 'btn-done' : waiting ? 'btn-soft' : 'btn-launch'} btn-small`}
            disabled={busy || taken}
            onClick={() => props.onConfirm(message.id, card.actionLabel, card.actionType)}
          >
            {taken ? (
              <>
                <CheckIcon size={13} /> {t('chat.started')}
              </>
            ) : (
              actionButtonText(card.actionLabel, card.actionType, t)
            )}
          </button>
        </div>
      </div>
      <CardTime ts={message.timestamp} />
    </div>
  );
}

// A question asks for a secret: its answer must reach the app only through
// the card's own password field.
export const secureInputOf = (q: Question | undefined) =>
  q && typeof q === 'object' && q.secure_input && typeof q.secure_input === 'object' ? q.secure_input : null;

// The question a card shows: the first one, unless another asks for a secret,
// which then comes first, so that the secret is never left without its field.
export function shownQuestion(questions: Question[]): Question | undefined {
  return questions.find((q) => secureInputOf(q) !== null) ?? questions[0];
}

// The message is a question card, not yet answered, that waits for a secret.
export function asksForSecret(message: ChatMessage | undefined): boolean {
  if (!message || message.role !== 'assistant' || message.actionTaken === true) return false;
  const ui = message.assistantUi as Record<string, unknown> | undefined;
  const parsed = ui ? null : parseReplyCached(message.content);
  const questions = ui ? (ui.kind === 'user_question' && Array.isArray(ui.questions) ? (ui.questions as Question[]) : []) : parsed?.type === 'user_question' ? parsed.questions : [];
  return secureInputOf(shownQuestion(questions)) !== null;
}

function QuestionCardView({ questions, progress, props }: { questions: Question[]; progress: Progress | null; props: CardProps }) {
  const { t } = useTranslation();
  const { message, busy, sessionId } = props;
  const q = shownQuestion(questions);
  const [selected, setSelected] = useState<string | null>(null);
  const [typed, setTyped] = useState<string | null>(null);
  // The secret stays in the field itself: only whether it is blank is kept.
  const secretField = useRef<HTMLInputElement>(null);
  const [secretFilled, setSecretFilled] = useState(false);
  const [storing, setStoring] = useState(false);
  const answered = message.actionTaken === true;
  const secure = secureInputOf(q);
  const open = !answered && !busy && !storing;
  // The open secret question takes the keyboard, so that what is typed or
  // pasted next goes into its field and not into the message box: from the
  // moment it is drawn, not a frame later.
  useLayoutEffect(() => {
    if (secure && open && props.latest) secretField.current?.focus();
  }, [!!secure, open, props.latest]);
  if (!q || typeof q !== 'object') return null;

  const textInput = !secure && q.text_input && typeof q.text_input === 'object' ? q.text_input : null;
  const options = !secure && !textInput && Array.isArray(q.options) ? q.options.filter((o) => o && typeof o === 'object') : [];
  const textValue = typed ?? textInput?.default ?? '';
  const disabled = busy || answered || storing;
  const canSubmit = !disabled && (selected !== null || (textInput !== null && textValue.trim() !== '') || (secure !== null && secretFilled));

  // The answer event marks the card answered, and gives it back if it fails.
  const submit = async () => {
    if (!canSubmit) return;
    if (secure) {
      const field = secretField.current;
      const value = field?.value ?? '';
      if (value.trim() === '' || !sessionId) return;
      const name = typeof secure.secret_name === 'string' ? secure.secret_name : '';
      setStoring(true);
      try {
        await invoke('store_secret', { sessionId, secretName: name, secretValue: value });
      } catch (e) {
        console.error('Failed to store secret:', e instanceof Error ? e.message : String(e));
        return;
      } finally {
        if (field) field.value = '';
        setSecretFilled(false);
        setStoring(false);
      }
      props.onAnswer('USER_ANSWER_QUESTION', JSON.stringify({ answer: `[SECRET:${name}] stored securely` }));
      return;
    }
    const answer = selected ?? textValue.trim();
    props.onAnswer('USER_ANSWER_QUESTION', JSON.stringify({ answer }));
  };
  const onEnter = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      void submit();
    }
  };

  return (
    <div class="msg msg-assistant">
      <div class={`card card-question card-soft${disabled ? ' card-disabled' : ''}`}>
        <ProgressBar progress={progress} />
        {!answered && <div class="card-heading">{t('chat.question')}</div>}
        {q.header && (
          <div class="question-header">
            <InlineText text={String(q.header)} />
          </div>
        )}
        <Markdown text={String(q.question ?? '')} />
        {options.length > 0 && (
          <div class="question-options">
            {options.map((o, i) => (
              <button
                key={i}
                type="button"
                class={`question-option${selected === o.label ? ' selected' : ''}`}
                aria-pressed={selected === o.label}
                disabled={disabled}
                onClick={() => setSelected(String(o.label))}
              >
                <span class="option-label"><InlineText text={String(o.label ?? '')} /></span>
                {o.description && <span class="option-desc small muted"><InlineText text={String(o.description)} /></span>}
              </button>
            ))}
          </div>
        )}
        {textInput && (
          <input
            class="input-field text-field"
            type="text"
            value={textValue}
            placeholder={textInput.placeholder ?? ''}
            disabled={disabled}
            onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
            onKeyDown={onEnter}
          />
        )}
        {secure && (
          <label class="secure-field">
            <span class="field-label">{t('chat.secureLabel')}</span>
            <input
              ref={secretField}
              class="input-field text-field"
              type="password"
              autocomplete="off"
              autocorrect="off"
              autocapitalize="off"
              spellcheck={false}
              data-secret-name={typeof secure.secret_name === 'string' ? secure.secret_name : ''}
              placeholder={secure.placeholder || t('chat.securePlaceholder')}
              disabled={disabled}
              onInput={(e) => setSecretFilled((e.target as HTMLInputElement).value.trim() !== '')}
              onKeyDown={onEnter}
            />
            <span class="hint">{t('chat.secureHint')}</span>
          </label>
        )}
        <div class="card-actions">
          <button type="button" class={`${answered ? 'btn-done' : 'btn-launch'} btn-small`} disabled={!canSubmit} onClick={() => void submit()}>
            {answered ? (
              <>
                <CheckIcon size={13} /> {t('chat.answered')}
              </>
            ) : (
              t('chat.submit')
            )}
          </button>
        </div>
      </div>
      {!answered && !busy && !secure && (
        <button type="button" class="btn-link small type-below" onClick={props.onTypeBelow}>
          {t('chat.typeAnswerBelow')}
        </button>
      )}
      <CardTime ts={message.timestamp} />
    </div>
  );
}

function ResultCardView({ summary, findings, props }: { summary: string; findings?: Finding[]; props: CardProps }) {
  const { t } = useTranslation();
  const { latestDone, sessionId } = props;
  const [record, setRecord] = useState<SessionRecord | null>(null);
  const [choice, setChoice] = useState<boolean | null>(null);
  useEffect(() => {
    if (!latestDone || !sessionId) return;
    return watchSessionRecord(sessionId, setRecord);
  }, [latestDone, sessionId]);
  const resolved = choice ?? record?.resolved ?? null;
  const choose = (value: boolean) => {
    if (!sessionId) return;
    setChoice(value);
    invoke('mark_resolved', { sessionId, resolved: value }).catch((e) =>
      console.error('Failed to mark resolved:', e instanceof Error ? e.message : String(e)),
    );
  };
  return (
    <div class="msg msg-assistant">
      <div class="card card-result card-soft">
        <div class="card-heading">{t('chat.result')}</div>
        <Markdown text={summary} />
        <Findings findings={findings} />
        {latestDone && record && record.change_count > 0 && (
          resolved === null ? (
            <div class="card-actions resolve-row">
              <span class="small">{t('chat.fixed')}</span>
              <button type="button" class="btn-soft btn-small" onClick={() => choose(true)}>{t('chat.yes')}</button>
              <button type="button" class="btn-soft btn-small" onClick={() => choose(false)}>{t('chat.notQuite')}</button>
            </div>
          ) : (
            <div class="hover-time small muted">
              {resolved ? (
                <>
                  <CheckIcon size={12} /> {t('chat.resolved')}
                </>
              ) : (
                t('chat.stillWorking')
              )}
            </div>
          )
        )}
      </div>
      <CardTime ts={props.message.timestamp} />
    </div>
  );
}

function InfoCardView({ summary, code, step, detail, props }: { summary: string; code?: string; step?: string; detail?: string; props: CardProps }) {
  useTranslation();
  const technical = isTechnicalInfoCode(code);
  const text = infoCardText(summary, code, maintenanceText());
  return (
    <div class="msg msg-assistant">
      <div class="card card-info card-soft">
        <div class="info-row">
          <span class="info-icon"><InfoIcon size={16} /></span>
          <Markdown text={text} />
        </div>
        {technical && (step || detail) && <ErrorDetails error={{ code: code as string, step, detail, at: props.message.timestamp }} />}
      </div>
      <CardTime ts={props.message.timestamp} />
    </div>
  );
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

// The card an assistant message is drawn as, or null for plain text.
export function AssistantCard(props: CardProps & { plain: (content: string) => ComponentChildren }) {
  const { message } = props;
  const ui = message.assistantUi;
  if (ui) {
    const progress = readProgress(ui.progress);
    const v = ui as Record<string, unknown>;
    switch (ui.kind) {
      case 'spa': {
        const action = (v.action && typeof v.action === 'object' ? v.action : {}) as Record<string, unknown>;
        const card: ActionCard & { qr_data?: string } = {
          type: 'action',
          situation: str(v.situation) ?? '',
          plan: str(v.plan),
          findings: Array.isArray(v.findings) ? (v.findings as Finding[]) : undefined,
          steps: Array.isArray(v.steps) ? (v.steps as Step[]) : undefined,
          actionLabel: str(action.label) ?? '',
          actionType: str(action.type),
          qr_data: str(v.qr_data),
        };
        return <ActionCardView card={card} progress={progress} props={props} />;
      }
      case 'user_question':
        return <QuestionCardView questions={Array.isArray(v.questions) ? (v.questions as Question[]) : []} progress={progress} props={props} />;
      case 'done':
        return <ResultCardView summary={str(v.summary) ?? ''} findings={Array.isArray(v.findings) ? (v.findings as Finding[]) : undefined} props={props} />;
      case 'info':
        return <InfoCardView summary={str(v.summary) ?? ''} code={str(v.code)} step={str(v.step)} detail={str(v.detail)} props={props} />;
      default:
        return <>{props.plain(message.content)}</>;
    }
  }
  const parsed = parseReplyCached(message.content);
  switch (parsed.type) {
    case 'action':
      return <ActionCardView card={parsed} progress={null} props={props} />;
    case 'user_question':
      return <QuestionCardView questions={parsed.questions} progress={null} props={props} />;
    case 'done':
      return <ResultCardView summary={parsed.summary} findings={parsed.findings} props={props} />;
    case 'info':
      return <InfoCardView summary={parsed.summary} code={parsed.code} step={parsed.step} detail={parsed.detail} props={props} />;
    default:
      return <>{props.plain(parsed.content)}</>;
  }
}
