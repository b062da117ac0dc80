// The knowledge view: the files of the knowledge base in three tabs (shipped
// playbooks, the user's own, and what Zarn learned), searchable, as a grid or
// a list; a file opens as a structured playbook page or as plain text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { knownText, useTranslation } from '../i18n/i18n';
import { ExternalLink } from '../lib/ExternalLink';
import { DocumentIcon, WarningIcon } from '../lib/icons';
import { invoke } from '../lib/ipc';
import { displayTitle, entryIcon, inlineParts, lineBlocks, localizedEntry, localizedSteps, parsePlaybook, platformWords, searchEntries, tabEntries, type KnowledgeEntry, type Section, type Tab } from './knowledge';
import { IconTile, KnowledgeIcon } from './KnowledgeIcon';
import './knowledge.css';

function Inline({ text }: { text: string }) {
  return (
    <>
      {inlineParts(text).map((p, i) =>
        p.type === 'bold' ? (
          <strong key={i}>{p.text}</strong>
        ) : p.type === 'code' ? (
          <code key={i} class="md-code">{p.text}</code>
        ) : p.type === 'link' ? (
          <ExternalLink key={i} href={p.href}>{p.text}</ExternalLink>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

function SectionLines({ lines }: { lines: string[] }) {
  return (
    <div class="kb-lines">
      {lineBlocks(lines).map((b, i) => {
        switch (b.type) {
          case 'code':
            return <pre key={i} class="md-pre"><code>{b.lines.join('\n')}</code></pre>;
          case 'quote':
            return <blockquote key={i} class="kb-quote"><Inline text={b.text} /></blockquote>;
          case 'list':
            return <ul key={i} class="md-list">{b.items.map((it, j) => <li key={j}><Inline text={it} /></li>)}</ul>;
          default:
            return <p key={i}><Inline text={b.text} /></p>;
        }
      })}
    </div>
  );
}

const hasText = (s: Section | undefined): s is Section => !!s && s.lines.some((l) => l.trim() !== '');

function PlaybookPage({ entry: listed, text }: { entry: KnowledgeEntry; text: string }) {
  const { t, locale } = useTranslation();
  const entry = localizedEntry(listed, (key) => knownText(locale, key));
  const book = parsePlaybook(text, entry);
  // A shipped playbook's heading and steps in the window's language.
  if (entry !== listed && entry.title) book.title = entry.title;
  if (locale !== 'en') book.sections = localizedSteps(listed, book.sections, (key) => knownText('en', key), (key) => knownText(locale, key));
  const steps = book.sections.filter((s) => s.type === 'step');
  const trigger = book.sections.find((s) => s.type === 'trigger');
  const quick = book.sections.find((s) => s.type === 'quick-check');
  const caveats = book.sections.find((s) => s.type === 'caveats');
  const plain = book.sections.filter((s) => s.type === 'section' && !s.title.toLowerCase().includes('fix path'));
  return (
    <article class="kb-playbook">
      <header class="card-soft kb-book-head">
        <IconTile name={entryIcon(entry)} size={44} />
        <div class="kb-book-title">
          <h1 class="title-text">{book.title}</h1>
          {book.description && <p class="muted">{book.description}</p>}
          <div class="kb-pills">
            {book.platform && <span class="kb-pill">{platformWords(book.platform, t)}</span>}
            {steps.length > 0 && <span class="kb-pill">{t('knowledgePanel.steps', { count: steps.length })}</span>}
            {book.author && <span class="kb-pill">{book.author}</span>}
            {book.lastReviewed && <span class="kb-pill">{t('knowledgePanel.reviewed', { date: book.lastReviewed })}</span>}
          </div>
        </div>
      </header>
      {hasText(trigger) && (
        <section class="kb-card kb-trigger">
          <h2 class="kb-card-title">{t('knowledgePanel.activatesWhen')}</h2>
          <SectionLines lines={trigger.lines} />
        </section>
      )}
      {hasText(quick) && (
        <section class="card-soft kb-card">
          <h2 class="kb-card-title">{t('knowledgePanel.quickCheck')}</h2>
          <SectionLines lines={quick.lines} />
        </section>
      )}
      {steps.length > 0 && (
        <section class="kb-procedure">
          <h2 class="kb-card-title">{t('knowledgePanel.procedure')}</h2>
          <ol class="kb-steps">
            {steps.map((s, i) => (
              <li key={i} class="kb-step">
                <span class="kb-step-number">{s.stepNumber ?? i + 1}</span>
                <div class="kb-step-body">
                  <h3 class="kb-step-title">{s.title}</h3>
                  <SectionLines lines={s.lines} />
                </div>
              </li>
            ))}
          </ol>
        </section>
      )}
      {hasText(caveats) && (
        <section class="kb-card kb-caveats">
          <h2 class="kb-card-title"><WarningIcon size={14} /> {t('knowledgePanel.caveats')}</h2>
          <SectionLines lines={caveats.lines} />
        </section>
      )}
      {plain.map((s, i) => (
        <section key={i} class="card-soft kb-card">
          <h2 class="kb-card-title">{s.title}</h2>
          <SectionLines lines={s.lines} />
        </section>
      ))}
    </article>
  );
}

function ListRow({ entry, onOpen, onDelete }: { entry: KnowledgeEntry; onOpen: () => void; onDelete: () => void }) {
  const { t } = useTranslation();
  const [confirming, setConfirming] = useState(false);
  return (
    <li class="kb-row">
      <button type="button" class="kb-row-open" onClick={onOpen}>
        <IconTile name={entryIcon(entry)} size={32} />
        <span class="kb-row-text">
          <span class="kb-title-one">{displayTitle(entry)}</span>
          {entry.description && <span class="kb-desc muted small">{entry.description}</span>}
        </span>
      </button>
      <span class={`kb-row-actions${confirming ? ' confirming' : ''}`}>
        {confirming ? (
          <>
            <button type="button" class="btn-danger btn-small" onClick={onDelete}>{t('knowledgePanel.confirm')}</button>
            <button type="button" class="btn-soft btn-small" onClick={() => setConfirming(false)}>{t('knowledgePanel.cancel')}</button>
          </>
        ) : (
          <button type="button" class="kb-delete" title={t('knowledgePanel.delete')} aria-label={t('knowledgePanel.delete')} onClick={() => setConfirming(true)}>
            <KnowledgeIcon name="trash" size={15} />
          </button>
        )}
      </span>
    </li>
  );
}

// The view mounts each time it is shown: tab, search and open entry start
// fresh, while the last list and the layout outlive it.
const kept: { entries: KnowledgeEntry[] | null; layout: 'grid' | 'list' } = { entries: null, layout: 'grid' };

export function KnowledgePanel({ onNewKnowledge }: { onNewKnowledge: () => void }) {
  const { t, locale } = useTranslation();
  const [listed, setEntriesState] = useState<KnowledgeEntry[] | null>(kept.entries);
  // Shown, searched and opened in the window's language.
  const entries = listed?.map((e) => localizedEntry(e, (key) => knownText(locale, key))) ?? null;
  const [open, setOpen] = useState<{ entry: KnowledgeEntry; text: string } | null>(null);
  const [tab, setTab] = useState<Tab>('builtin');
  const [search, setSearch] = useState('');
  const [layout, setLayoutState] = useState(kept.layout);
  const searchField = useRef<HTMLInputElement>(null);
  const setEntries = (update: (list: KnowledgeEntry[]) => KnowledgeEntry[]) =>
    setEntriesState((list) => (kept.entries = update(list ?? [])));
  const setLayout = (next: 'grid' | 'list') => setLayoutState((kept.layout = next));

  useEffect(() => {
    invoke<KnowledgeEntry[]>('list_knowledge', {}).then(
      (list) => setEntries(() => (Array.isArray(list) ? list : [])),
      (e) => {
        console.error('Failed to load knowledge:', e);
        setEntries((list) => list);
      },
    );
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'f' && !open) {
        e.preventDefault();
        searchField.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  const openEntry = (entry: KnowledgeEntry) => {
    invoke<string>('read_knowledge_file', { path: entry.path }).then(
      (text) => setOpen({ entry, text: typeof text === 'string' ? text : '' }),
      (e) => console.error('Failed to read knowledge file:', e),
    );
  };
  const deleteEntry = (entry: KnowledgeEntry) => {
    invoke('delete_knowledge_file', { path: entry.path }).then(
      () => {
        setEntries((list) => list.filter((e) => e.path !== entry.path));
        setOpen((o) => (o && o.entry.path === entry.path ? null : o));
      },
      (e) => console.error('Failed to delete knowledge file:', e),
    );
  };

  if (open) {
    return (
      <div class="knowledge-view">
        <div class="kb-entry">
          <button type="button" class="btn-link kb-back" onClick={() => setOpen(null)}>
            <KnowledgeIcon name="back" size={14} /> {t('knowledgePanel.backToKnowledge')}
          </button>
          {open.entry.category === 'playbooks' ? (
            <PlaybookPage entry={open.entry} text={open.text} />
          ) : (
            <div class="kb-file">
              <code class="kb-path">{open.entry.path}</code>
              <div class="kb-text">{open.text}</div>
            </div>
          )}
        </div>
      </div>
    );
  }

  const newButton = (
    <button type="button" class="btn-launch btn-small" onClick={onNewKnowledge}>
      {t('knowledgePanel.newKnowledge')}
    </button>
  );

  // Nothing is drawn until the first list arrives, so the empty state never flashes.
  if (entries === null) return <div class="knowledge-view" />;
  if (entries.length === 0) {
    return (
      <div class="knowledge-empty">
        <DocumentIcon size={28} />
        <h2 class="title-text">{t('knowledgePanel.noKnowledge')}</h2>
        <p class="muted">{t('knowledgePanel.noKnowledgeDesc')}</p>
        {newButton}
      </div>
    );
  }

  const query = search.trim();
  const shown = searchEntries(tabEntries(entries, tab), search);
  const tabs: Array<[Tab, string]> = [
    ['builtin', 'knowledgePanel.builtin'],
    ['yours', 'knowledgePanel.yourPlaybooks'],
    ['learned', 'knowledgePanel.zarnLearned'],
  ];

  return (
    <div class="knowledge-view">
      <header class="card-row">
        <div>
          <h1 class="title-text">{t('knowledgePanel.title')}</h1>
          <p class="muted small">{t('knowledgePanel.fileCount', { count: entries.length })}</p>
        </div>
        {newButton}
      </header>
      <div class="kb-search composer-launch">
        <KnowledgeIcon name="search" size={15} />
        <input
          ref={searchField}
          type="text"
          class="kb-search-input"
          placeholder={t('knowledgePanel.searchPlaybooks')}
          aria-label={t('knowledgePanel.searchPlaybooks')}
          value={search}
          onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              setSearch('');
              (e.target as HTMLInputElement).blur();
            }
          }}
        />
        {search !== '' && (
          <button type="button" class="kb-clear" aria-label={t('knowledgePanel.clearSearch')} onClick={() => setSearch('')}>
            ×
          </button>
        )}
      </div>
      <div class="kb-tabs-row">
        <div class="kb-tabs" role="tablist">
          {tabs.map(([id, key]) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} class={`kb-tab${tab === id ? ' active' : ''}`} onClick={() => setTab(id)}>
              {t(key)}
            </button>
          ))}
        </div>
        <div class="kb-layout">
          <button type="button" class="kb-layout-btn" aria-pressed={layout === 'grid'} title={t('knowledgePanel.gridView')} aria-label={t('knowledgePanel.gridView')} onClick={() => setLayout('grid')}>
            <KnowledgeIcon name="grid" size={15} />
          </button>
          <button type="button" class="kb-layout-btn" aria-pressed={layout === 'list'} title={t('knowledgePanel.listView')} aria-label={t('knowledgePanel.listView')} onClick={() => setLayout('list')}>
            <KnowledgeIcon name="list" size={15} />
          </button>
        </div>
      </div>
      {shown.length === 0 ? (
        query !== '' ? (
          <p class="kb-none muted">
            {t('knowledgePanel.noResults', { query })}{' '}
            <button type="button" class="btn-link" onClick={() => setSearch('')}>{t('knowledgePanel.clearSearch')}</button>
          </p>
        ) : (
          <p class="kb-none muted">{t('knowledgePanel.noEntries')}</p>
        )
      ) : layout === 'grid' ? (
        <div class="kb-grid">
          {shown.map((e) => (
            <button key={e.path} type="button" class="card-soft interactive kb-card-entry" onClick={() => openEntry(e)}>
              <IconTile name={entryIcon(e)} size={32} />
              <span class="kb-title-two">{displayTitle(e)}</span>
              {e.description && <span class="kb-desc muted small">{e.description}</span>}
            </button>
          ))}
        </div>
      ) : (
        <ul class="kb-list">
          {shown.map((e) => (
            <ListRow key={e.path} entry={e} onOpen={() => openEntry(e)} onDelete={() => deleteEntry(e)} />
          ))}
        </ul>
      )}
    </div>
  );
}
