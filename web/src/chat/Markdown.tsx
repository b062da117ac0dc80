// Renders model text with the chat's Markdown subset into page elements.
import { ExternalLink } from '../lib/ExternalLink';
import { parseBlocks, parseInline, type StatusKind } from './markdown';

const badge: Record<StatusKind, string> = { success: '✓', error: '✗', pending: '!', info: 'i' };

function StatusBadge({ kind }: { kind: StatusKind }) {
  return <span class={`status-badge status-${kind}`}>{badge[kind]}</span>;
}

export function InlineText({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((part, i) => {
        switch (part.type) {
          case 'bold':
            return <strong key={i}>{part.text}</strong>;
          case 'code':
            return <code key={i} class="md-code">{part.text}</code>;
          case 'link':
            return <ExternalLink key={i} href={part.href}>{part.text}</ExternalLink>;
          case 'status':
            return <StatusBadge key={i} kind={part.symbol} />;
          default:
            return <span key={i}>{part.text}</span>;
        }
      })}
    </>
  );
}

export function Markdown({ text }: { text: string }) {
  return (
    <div class="md">
      {parseBlocks(text).map((block, i) => {
        switch (block.type) {
          case 'code':
            return <pre key={i} class="md-pre"><code>{block.text}</code></pre>;
          case 'heading': {
            const H = `h${block.level}` as 'h1' | 'h2' | 'h3';
            return <H key={i} class={`md-h${block.level}`}><InlineText text={block.text} /></H>;
          }
          case 'table':
            return (
              <div key={i} class="md-table-wrap">
                <table class="md-table">
                  <thead><tr>{block.header.map((c, j) => <th key={j}><InlineText text={c} /></th>)}</tr></thead>
                  <tbody>
                    {block.rows.map((row, r) => (
                      <tr key={r}>{row.map((c, j) => <td key={j}><InlineText text={c} /></td>)}</tr>
                    ))}
                  </tbody>
                </table>
              </div>
            );
          case 'list':
            return block.status ? (
              <ul key={i} class="md-status-list">
                {block.status.map((s, j) => (
                  <li key={j}><StatusBadge kind={s.symbol} /> <InlineText text={s.rest} /></li>
                ))}
              </ul>
            ) : (
              <ul key={i} class="md-list">{block.items.map((it, j) => <li key={j}><InlineText text={it} /></li>)}</ul>
            );
          default:
            return <p key={i} class="md-p"><InlineText text={block.text} /></p>;
        }
      })}
    </div>
  );
}
