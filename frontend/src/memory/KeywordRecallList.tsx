// Under an agent's failed answer: what the company memory holds for the same question, found
// without an agent (`memory_semantic_search`, by keyword while the embedding model is not loaded),
// so the question still gets the memories that answer it. Shared by the assistant, the startup
// console's memory box and the command palette.
import { useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { readRecall, recallQuery, type Recall } from './keywordRecall';
import './keywordRecall.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function KeywordRecallList({
  question,
  startupId,
  invoke,
  onOpen,
}: {
  question: string;
  startupId: string | null;
  invoke: InvokeFn;
  /** Opens a recalled memory; without it the titles are plain text. */
  onOpen?: (nodeId: string) => void;
}) {
  const { t } = useText();
  const [recall, setRecall] = useState<Recall | 'searching' | 'failed'>('searching');

  useEffect(() => {
    let live = true;
    setRecall('searching');
    if (question.trim() === '') {
      setRecall({ memories: [], byKeyword: true });
      return;
    }
    invoke<unknown>('memory_semantic_search', recallQuery(question, startupId)).then(
      (answer) => live && setRecall(readRecall(answer)),
      () => live && setRecall('failed'),
    );
    return () => {
      live = false;
    };
  }, [question, startupId, invoke]);

  if (recall === 'failed') return null;
  return (
    <section className="keyword-recall" aria-label={t('recall.fallback.label')} data-testid="keyword-recall">
      {recall === 'searching' ? (
        <p className="muted">{t('recall.fallback.searching')}</p>
      ) : recall.memories.length === 0 ? (
        <p className="muted">{t('recall.fallback.none')}</p>
      ) : (
        <>
          <p className="keyword-recall-head">{t(recall.byKeyword ? 'recall.fallback.byKeyword' : 'recall.fallback.byMeaning')}</p>
          <ul>
            {recall.memories.map((m) => (
              <li key={m.nodeId} data-memory-id={m.nodeId}>
                {onOpen ? (
                  <button type="button" className="keyword-recall-title" title={m.nodeId} onClick={() => onOpen(m.nodeId)}>
                    {m.title}
                  </button>
                ) : (
                  <strong className="keyword-recall-title" title={m.nodeId}>
                    {m.title}
                  </strong>
                )}
                <span className="muted keyword-recall-meta">{[m.provenance, m.domain, m.date].filter((p) => p !== '').join(' · ')}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
