// The conflicts overlay: the near-duplicate memories of the active startup side by side, with
// "keep both", "supersede the older by the newer" and the judge's verdict (which changes
// nothing by itself), and a form to write a memory by hand.
import { useCallback, useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { WithBackendError } from '../i18n/BackendError';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../shell/platform';
import { Modal } from '../shell/ui';
import { storage, type KeyValueStore } from '../state/storage';
import {
  HAND_TYPES,
  PROVENANCES,
  flaggedPairs,
  keepCluster,
  nodeFromDraft,
  parseScan,
  parseVerdict,
  readKept,
  recordIndex,
  shownClusters,
  splitAddResult,
  supersedePlan,
  type Draft,
  type Member,
  type ShownCluster,
  type Verdict,
} from './conflicts';
import './memory.css';

// `error`: a back-end message for the text's "{error}" hole, shown in the interface language.
type Said = { key: TextKey; values?: Record<string, string | number>; error?: string } | null;
type Judged = { state: 'busy' } | { state: 'done'; verdict: Verdict } | { state: 'failed'; error: string };

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
// enough for every active memory of a grown startup; the scan itself reads them all
const ACTIVE_LIMIT = 1_000_000;
const EMPTY_DRAFT: Draft = { nodeType: 'decision', title: '', body: '', domain: '', provenance: 'confirmed' };

function dateText(iso: string): string {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? new Date(t).toLocaleString() : iso;
}

export function ConflictPanel({
  open,
  onClose,
  startupId,
  invoke = ipcInvoke,
  store = storage,
}: {
  open: boolean;
  onClose: () => void;
  startupId: string | null;
  invoke?: InvokeFn;
  store?: KeyValueStore;
}) {
  const { t } = useText();
  const f = (key: TextKey, values: Record<string, string | number> = {}) => fill(t(key), values);
  const [clusters, setClusters] = useState<ShownCluster[] | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [judged, setJudged] = useState<Record<string, Judged>>({});
  const [said, setSaid] = useState<Said>(null);
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);
  const [adding, setAdding] = useState(false);
  // the scan compared words, not meanings: the embedding model is not loaded
  const [keyword, setKeyword] = useState(false);

  const load = useCallback(async () => {
    if (startupId === null) return;
    setScanError(null);
    try {
      // the startup's active memories: the members' records, and the ends a flagged pair needs
      const [raw, nodes, edges] = await Promise.all([
        invoke<unknown>('memory_conflicts', { startupId, withMode: true }),
        invoke<unknown>('memory_query', { query: { startup_id: startupId, limit: ACTIVE_LIMIT } }).catch(() => []),
        invoke<unknown>('graph_edges').catch(() => []),
      ]);
      const { clusters: scanned, keyword: byWords } = parseScan(raw);
      setKeyword(byWords);
      const records = recordIndex(nodes);
      const all = [...scanned, ...flaggedPairs(edges, startupId, records, scanned)];
      setClusters(shownClusters(all, records, readKept(store, startupId)));
    } catch (e) {
      setClusters([]);
      setScanError(errorText(e));
    }
  }, [invoke, startupId, store]);

  useEffect(() => {
    if (!open) return;
    setClusters(null);
    setJudged({});
    setSaid(null);
    void load();
  }, [open, load]);

  if (!open) return null;

  const keep = (c: ShownCluster) => {
    if (startupId === null) return;
    const kept = keepCluster(store, startupId, c.key);
    setClusters((cur) => (cur ?? []).filter((x) => !kept.has(x.key)));
    setSaid({ key: 'memory.keptBoth' });
  };

  const supersede = async (c: ShownCluster, newestId?: string) => {
    if (startupId === null) return;
    const plan = supersedePlan(c, newestId);
    setBusy(c.key);
    try {
      for (const step of plan) await invoke('memory_supersede', { startupId, ...step, reason: t('memory.reason') });
      const winner = c.members.find((m) => m.nodeId === plan[0]?.newNodeId);
      setSaid({ key: plan.length === 1 ? 'memory.supersededOne' : 'memory.supersededMany', values: { n: plan.length, title: winner?.title ?? '' } });
      await load();
    } catch (e) {
      setSaid({ key: 'memory.supersedeFailed', error: errorText(e) });
    } finally {
      setBusy(null);
    }
  };

  const judge = async (c: ShownCluster) => {
    setJudged((j) => ({ ...j, [c.key]: { state: 'busy' } }));
    const ids = c.members.map((m) => m.nodeId);
    try {
      const raw = await invoke<unknown>('memory_judge_cluster', { startupId, nodeIds: ids });
      setJudged((j) => ({ ...j, [c.key]: { state: 'done', verdict: parseVerdict(raw, ids) } }));
    } catch (e) {
      setJudged((j) => ({ ...j, [c.key]: { state: 'failed', error: errorText(e) } }));
    }
  };

  const add = async () => {
    if (startupId === null || adding) return;
    const check = nodeFromDraft(startupId, draft);
    if (!check.ok) {
      setSaid({ key: check.problem === 'title' ? 'memory.add.needTitle' : 'memory.add.domainTooLong' });
      return;
    }
    setAdding(true);
    try {
      const answer = splitAddResult(String(await invoke<unknown>('memory_add_node', { node: check.node })));
      setSaid(
        answer.notice === null
          ? { key: 'memory.add.done', values: { id: answer.nodeId } }
          : { key: 'memory.add.doneWithNotice', values: { id: answer.nodeId, notice: answer.notice } },
      );
      setDraft((d) => ({ ...d, title: '', body: '' }));
      await load();
    } catch (e) {
      setSaid({ key: 'memory.add.failed', error: errorText(e) });
    } finally {
      setAdding(false);
    }
  };

  const memberCard = (m: Member, i: number, n: number) => (
    <article key={m.nodeId} className="conflict-member" data-node-id={m.nodeId}>
      <div className="conflict-member-head">
        <span className={`conflict-age ${i === n - 1 ? 'newer' : 'older'}`}>{t(i === n - 1 ? 'memory.newer' : 'memory.older')}</span>
        <strong className="conflict-title">{m.title || t('memory.untitled')}</strong>
      </div>
      {m.body !== '' && <p className="conflict-body">{m.body}</p>}
      <dl className="conflict-meta">
        <dt>{t('memory.provenance')}</dt>
        <dd>{m.provenance || '—'}{m.source ? ` · ${m.source}` : ''}</dd>
        <dt>{t('memory.created')}</dt>
        <dd>{m.createdAt ? dateText(m.createdAt) : '—'}</dd>
        <dt>{t('memory.type')}</dt>
        <dd>{m.nodeType || '—'}{m.domain ? ` · ${m.domain}` : ''}</dd>
      </dl>
      <code className="conflict-id">{m.nodeId}</code>
    </article>
  );

  const verdictBox = (c: ShownCluster) => {
    const j = judged[c.key];
    if (!j) return null;
    if (j.state === 'busy') return <p className="muted conflict-verdict">{t('memory.judging')}</p>;
    if (j.state === 'failed') return <p className="conflict-verdict error"><WithBackendError text={t('memory.judgeFailed')} message={j.error} /></p>;
    const v = j.verdict;
    const current = v.currentId ? c.members.find((m) => m.nodeId === v.currentId) : undefined;
    const newest = c.members[c.members.length - 1];
    return (
      <div className={`conflict-verdict verdict-${v.verdict}`} role="status">
        <strong>{t(`memory.verdict.${v.verdict}` as TextKey)}</strong>
        {v.kind !== '' && <span className="muted"> · {v.kind}</span>}
        {v.reason !== '' && <p>{v.reason}</p>}
        {current && <p className="muted">{f('memory.judgedCurrent', { title: current.title })}</p>}
        {current && current !== newest && (
          <button type="button" disabled={busy !== null} onClick={() => void supersede(c, current.nodeId)}>
            {t('memory.supersedeByCurrent')}
          </button>
        )}
      </div>
    );
  };

  const title = t('memory.title');
  // one of the hand-made memory's fixed choices
  const choice = (label: string, field: 'nodeType' | 'provenance', options: readonly string[]) => (
    <label>
      {label}
      <select value={draft[field]} onChange={(e) => setDraft({ ...draft, [field]: e.target.value })}>
        {options.map((x) => (
          <option key={x} value={x}>
            {x}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <Modal label={title} onClose={onClose} className="conflict-panel">
      <header className="modal-head">
        <h2>{title}</h2>
        <button type="button" onClick={() => void load()} disabled={startupId === null}>
          {t('common.refresh')}
        </button>
        <button type="button" className="close-button" title={t('common.close')} onClick={onClose}>
          ✕
        </button>
      </header>
      <p className="muted">{t('memory.line')}</p>
      {said && (
        <p className="conflict-message" role="status">
          {said.error === undefined ? f(said.key, said.values) : <WithBackendError text={f(said.key, said.values)} message={said.error} />}
        </p>
      )}
      {startupId === null ? (
        <p className="muted">{t('memory.noStartup')}</p>
      ) : clusters === null ? (
        <p className="muted">{t('memory.scanning')}</p>
      ) : (
        <>
          {scanError === null && keyword && (
            <p className="muted recall-badge" data-testid="recall-keyword">
              {t('memory.keywordMode')}
            </p>
          )}
          {scanError !== null && <p className="conflict-message error"><WithBackendError text={t('memory.scanFailed')} message={scanError} /></p>}
          {scanError === null && clusters.length === 0 && <p className="muted conflict-empty">{t('memory.empty')}</p>}
          {clusters.map((c) => (
            <section key={c.key} className="conflict-cluster" aria-label={f('memory.clusterLabel', { n: c.members.length })}>
              <div className="conflict-cluster-head">
                <span className="conflict-similarity">{f('memory.similarity', { value: c.similarity.toFixed(3) })}</span>
                {c.domain !== '' && <span className="muted"> · {c.domain}</span>}
                {c.flagged && <span className="muted"> · {t('memory.flagged')}</span>}
              </div>
              <div className="conflict-members">{c.members.map((m, i) => memberCard(m, i, c.members.length))}</div>
              <div className="conflict-actions">
                <button type="button" disabled={busy !== null} onClick={() => keep(c)}>
                  {t('memory.keepBoth')}
                </button>
                <button type="button" className="primary" disabled={busy !== null} onClick={() => void supersede(c)}>
                  {busy === c.key ? t('memory.working') : t('memory.supersede')}
                </button>
                <button type="button" disabled={judged[c.key]?.state === 'busy'} onClick={() => void judge(c)}>
                  {t('memory.judge')}
                </button>
              </div>
              {verdictBox(c)}
            </section>
          ))}
        </>
      )}

      {startupId !== null && (
        <form
          className="memory-add"
          aria-label={t('memory.add.title')}
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <h3>{t('memory.add.title')}</h3>
          <div className="memory-add-row">
            {choice(t('memory.type'), 'nodeType', HAND_TYPES)}
            {choice(t('memory.provenance'), 'provenance', PROVENANCES)}
            <label>
              {t('memory.add.domain')}
              <input value={draft.domain} placeholder="product" onChange={(e) => setDraft({ ...draft, domain: e.target.value })} />
            </label>
          </div>
          <label className="memory-add-wide">
            {t('memory.add.titleField')}
            <input value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
          </label>
          <label className="memory-add-wide">
            {t('memory.add.body')}
            <textarea rows={3} value={draft.body} onChange={(e) => setDraft({ ...draft, body: e.target.value })} />
          </label>
          <button type="submit" className="primary" disabled={adding || draft.title.trim() === ''}>
            {adding ? t('memory.working') : t('memory.add.submit')}
          </button>
        </form>
      )}
    </Modal>
  );
}

export default ConflictPanel;
