// The knowledge view: the files of the knowledge base, and the way to teach
// Zarn something new.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../i18n/i18n';
import { DocumentIcon } from '../lib/icons';
import { invoke } from '../lib/ipc';

interface KnowledgeEntry {
  category: string;
  filename: string;
  path: string;
  title: string;
  description?: string;
}

export function KnowledgePanel({ onNewKnowledge }: { onNewKnowledge: () => void }) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<KnowledgeEntry[]>([]);
  useEffect(() => {
    invoke<KnowledgeEntry[]>('list_knowledge', {}).then(setEntries, (e) => console.error('Failed to load knowledge:', e));
  }, []);
  if (entries.length === 0) {
    return (
      <div class="knowledge-empty">
        <DocumentIcon size={28} />
        <h2 class="title-text">{t('knowledgePanel.noKnowledge')}</h2>
        <p class="muted">{t('knowledgePanel.noKnowledgeDesc')}</p>
        <button type="button" class="btn-launch" onClick={onNewKnowledge}>{t('knowledgePanel.newKnowledge')}</button>
      </div>
    );
  }
  return (
    <div class="knowledge-view">
      <header class="card-row">
        <div>
          <h1 class="title-text">{t('knowledgePanel.title')}</h1>
          <p class="muted small">{t('knowledgePanel.fileCount', { count: entries.length })}</p>
        </div>
        <button type="button" class="btn-launch btn-small" onClick={onNewKnowledge}>{t('knowledgePanel.newKnowledge')}</button>
      </header>
      <ul class="knowledge-list">
        {entries.map((e) => (
          <li key={e.path} class="card-soft knowledge-row">
            <span class="knowledge-title">{e.title}</span>
            {e.description && <span class="muted small">{e.description}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}
