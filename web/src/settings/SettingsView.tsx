// The settings page: account, context window, appearance, language, help and
// about with the update controls.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useGate } from './AccountMenu';
import { currentLocale, dateLocale, useTranslation, type LocalePreference } from '../i18n/i18n';
import { ChevronRightIcon, HelpIcon, MailIcon, MonitorIcon, MoonIcon, ProductMark, SunIcon } from '../lib/icons';
import { invoke } from '../lib/ipc';
import { openExternal } from '../lib/links';
import { SUPPORT_EMAIL, WEBSITE } from '../lib/brand';
import { useStore } from '../lib/store';
import { AboutUpdate, UpdateStateText } from '../updates/AboutUpdate';
import { startUpdateChecks, updater } from '../updates/updater';
import { acceptContextWindow, OUTPUT_RESERVE, parseContextInput, presets, type ContextWindow } from './contextWindow';
import { LicencesDialog } from './LicencesDialog';
import { setThemePreference, themeStore, type ThemePreference } from './theme';

const grouped = (n: number) => new Intl.NumberFormat(dateLocale(currentLocale())).format(n);

function ContextWindowCard() {
  const { t } = useTranslation();
  const [loading, setLoading] = useState(true);
  const [saved, setSaved] = useState<ContextWindow | null>(null);
  const [input, setInput] = useState('');
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<'saved' | 'saveError' | null>(null);
  const alive = useRef(true);

  const load = async () => {
    setLoading(true);
    try {
      const answer = acceptContextWindow(await invoke('subscription_context_window'));
      if (!alive.current) return;
      setSaved(answer);
      if (answer) setInput(String(answer.totalLimitTokens));
    } catch {
      if (alive.current) setSaved(null);
    }
    if (alive.current) setLoading(false);
  };
  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  if (loading) return <section class="settings-card card-soft"><p class="muted">{t('settings.contextWindowLoading')}</p></section>;
  if (!saved) {
    return (
      <section class="settings-card card-soft">
        <p class="muted">{t('settings.contextWindowLoadError')}</p>
        <button type="button" class="btn-soft btn-small" onClick={() => void load()}>{t('settings.contextWindowRetry')}</button>
      </section>
    );
  }
  const value = parseContextInput(input, saved.minTokens, saved.maxTokens);
  const edit = (text: string) => {
    setInput(text);
    setNote(null);
  };
  const save = async () => {
    if (value === null) return;
    setSaving(true);
    setNote(null);
    try {
      const answer = acceptContextWindow(await invoke('subscription_save_context_window', { totalLimitTokens: value }));
      if (answer) {
        setSaved(answer);
        setInput(String(answer.totalLimitTokens));
        setNote('saved');
      } else setNote('saveError');
    } catch {
      setNote('saveError');
    }
    setSaving(false);
  };
  return (
    <section class="settings-card card-soft">
      <div class="card-row">
        <span class="eyebrow">{t('settings.contextWindow')}</span>
        <span class="muted small">{t('settings.contextWindowTotal', { tokens: grouped(saved.totalLimitTokens) })}</span>
      </div>
      <p class="muted small">{t('settings.contextWindowDesc')}</p>
      <input
        class="text-field"
        type="number"
        step={1}
        min={saved.minTokens}
        max={saved.maxTokens}
        disabled={saving}
        value={input}
        aria-label={t('settings.contextWindow')}
        onInput={(e) => edit((e.target as HTMLInputElement).value)}
      />
      <div class="preset-row">
        {presets.map(([label, n]) => (
          <button key={label} type="button" class="btn-soft btn-small" aria-pressed={input === String(n)} onClick={() => edit(String(n))}>
            {label}
          </button>
        ))}
      </div>
      {value !== null ? (
        <p class="muted small">{t('settings.contextWindowInput', { tokens: grouped(value - (saved.outputReserveTokens ?? OUTPUT_RESERVE)) })}</p>
      ) : (
        <p class="error-text small">{t('settings.contextWindowInvalid')}</p>
      )}
      <div class="card-row">
        <span class="muted small">
          {note === 'saved' ? t('settings.contextWindowSaved') : note === 'saveError' ? <span class="error-text">{t('settings.contextWindowSaveError')}</span> : t('settings.contextWindowNext')}
        </span>
        <button type="button" class="btn-launch btn-small" disabled={value === null || value === saved.totalLimitTokens || saving} onClick={() => void save()}>
          {saving ? t('settings.contextWindowSaving') : t('settings.contextWindowSave')}
        </button>
      </div>
    </section>
  );
}

function ThemePicker() {
  const { t } = useTranslation();
  const pref = useStore(themeStore, (s) => s.preference);
  const options: Array<[ThemePreference, string, preact.JSX.Element]> = [
    ['system', t('settings.system'), <MonitorIcon size={14} />],
    ['light', t('settings.light'), <SunIcon size={14} />],
    ['dark', t('settings.dark'), <MoonIcon size={14} />],
  ];
  const index = options.findIndex(([v]) => v === pref);
  return (
    <div class="theme-picker" role="radiogroup" aria-label={t('settings.appearance')}>
      <span class="theme-highlight" style={{ transform: `translateX(${index * 100}%)` }} />
      {options.map(([v, label, ic]) => (
        <button key={v} type="button" role="radio" aria-checked={pref === v} class={pref === v ? 'chosen' : ''} onClick={() => setThemePreference(v)}>
          {ic}
          <span>{label}</span>
        </button>
      ))}
    </div>
  );
}

function AppearanceCard() {
  const { t } = useTranslation();
  const pref = useStore(themeStore, (s) => s.preference);
  const state = pref === 'light' ? 'settings.alwaysLightShort' : pref === 'dark' ? 'settings.alwaysDarkShort' : 'settings.followsOSShort';
  return (
    <section class="settings-card card-soft">
      <div class="card-row">
        <span class="eyebrow">{t('settings.appearance')}</span>
        <span class="muted small">{t(state)}</span>
      </div>
      <ThemePicker />
    </section>
  );
}

const languageOptions: Array<[LocalePreference, string, string]> = [
  ['auto', 'settings.auto', 'settings.langAutoDesc'],
  ['en', 'settings.langEnglish', 'settings.langEnDesc'],
  ['es', 'settings.langSpanish', 'settings.langEsDesc'],
  ['zh', 'settings.langChinese', 'settings.langZhDesc'],
];

function LanguageCard() {
  const { t, preference, setLocale } = useTranslation();
  const chosen = languageOptions.find(([v]) => v === preference) ?? languageOptions[0];
  return (
    <section class="settings-card card-soft">
      <div class="card-row">
        <div>
          <span class="eyebrow">{t('settings.language')}</span>
          <p id="language-desc" class="muted small">{t(chosen[2])}</p>
        </div>
        <select
          class="select-field"
          aria-label={t('settings.language')}
          aria-describedby="language-desc"
          value={preference}
          onChange={(e) => setLocale((e.target as HTMLSelectElement).value as LocalePreference)}
        >
          {languageOptions.map(([v, label]) => (
            <option key={v} value={v}>{t(label)}</option>
          ))}
        </select>
      </div>
    </section>
  );
}

export function supportMailto(version: string | null): string {
  const body = `\n\n\n---\nzarn v${version ?? '?'} — please describe the issue above this line.`;
  return `mailto:${SUPPORT_EMAIL}?subject=Zarn%20feedback&body=${encodeURIComponent(body)}`;
}

function HelpCard({ version }: { version: string | null }) {
  const { t } = useTranslation();
  const open = (url: string) => openExternal(url).catch((e) => console.error('Failed to open link:', e));
  return (
    <section class="settings-card card-soft">
      <span class="eyebrow">{t('settings.helpFeedback')}</span>
      <button type="button" class="settings-row row-hover" onClick={() => open(supportMailto(version))}>
        <MailIcon size={15} />
        <span class="grow">{t('settings.contactSupport')}</span>
        <ChevronRightIcon size={14} />
      </button>
      <button type="button" class="settings-row row-hover" onClick={() => open(`${WEBSITE}#faq`)}>
        <HelpIcon size={15} />
        <span class="grow">{t('settings.helpAndFaq')}</span>
        <ChevronRightIcon size={14} />
      </button>
    </section>
  );
}

function AboutCard({ version }: { version: string | null }) {
  const { t } = useTranslation();
  const [licences, setLicences] = useState(false);
  useEffect(() => {
    updater.loadSettings().catch(() => {});
    startUpdateChecks();
  }, []);
  return (
    <section class="settings-card card-soft">
      <div class="card-row">
        <span class="eyebrow">{t('settings.about')}</span>
        <UpdateStateText />
      </div>
      <AboutUpdate
        left={
          <div>
            <p class="about-name">Zarn</p>
            <p class="muted small">{version ? t('settings.versionLine', { version }) : t('settings.versionLine', { version: '…' })}</p>
            <button type="button" class="btn-link small" onClick={() => setLicences(true)}>{t('settings.openSourceLicenses')}</button>
          </div>
        }
      />
      {licences && <LicencesDialog onClose={() => setLicences(false)} />}
    </section>
  );
}

export function SettingsView() {
  const { t } = useTranslation();
  const { openAccountMenu } = useGate();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>('get_app_version').then(setVersion, () => {});
  }, []);
  return (
    <div class="settings-view">
      <div class="settings-column">
        <header class="settings-header">
          <span class="eyebrow">{t('settings.eyebrow')}</span>
          <h1 class="title-text">{t('settings.title')}</h1>
          <p class="muted">{t('settings.subscriptionSubtitle')}</p>
        </header>
        <button
          type="button"
          class="settings-card card-soft interactive account-row"
          aria-label={`${t('settings.subscriptionAccount')}. ${t('settings.viewAccountDetails')}`}
          onClick={(e) => openAccountMenu(e.currentTarget as HTMLElement)}
        >
          <span class="icon-tile"><ProductMark size={14} /></span>
          <span class="grow">{t('settings.subscriptionAccount')}</span>
          <span class="muted small hide-narrow">{t('settings.viewAccountDetails')}</span>
          <ChevronRightIcon size={14} />
        </button>
        <ContextWindowCard />
        <AppearanceCard />
        <LanguageCard />
        <HelpCard version={version} />
        <AboutCard version={version} />
      </div>
    </div>
  );
}
