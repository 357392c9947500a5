// The import screen: a docs folder, a paste or a GitHub repository becomes proposals; only the
// ones the user accepts are written, by `import_apply_proposals`.
import { useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import type { TextKey } from '../i18n/dictionary';
import { pickFolder, type InvokeFn } from '../shell/platform';
import { isPlainEnter } from '../shell/ui';
import { NOTHING, SourceFrame, SourceMessage, errorText, say, useFill, type Said } from './SourceFrame';
import {
  FEWSHOT_CLASSES,
  KIND_LABEL_KEYS,
  buildProposals,
  dropRepeated,
  githubItems,
  markdownSections,
  pasteItems,
  type ClassifyFn,
  type Decision,
  type ImportItem,
  type ImportProposal,
} from './importPipeline';
import './sources.css';

interface ScanResult {
  files?: { path?: unknown; text?: unknown }[];
  skipped?: unknown[];
  truncated?: unknown;
}

export function ImportCenter({
  startupId,
  onClose,
  invoke = ipcInvoke,
  now = () => new Date(),
}: {
  startupId: string;
  onClose: () => void;
  invoke?: InvokeFn;
  now?: () => Date;
}) {
  const f = useFill();
  const [proposals, setProposals] = useState<ImportProposal[]>([]);
  const [decisions, setDecisions] = useState<Record<string, Decision>>({});
  const [paste, setPaste] = useState('');
  const [repo, setRepo] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Said>(NOTHING);

  const classifier: ClassifyFn = (text) => invoke('ai_brain_classify_fewshot', { text, classes: FEWSHOT_CLASSES });

  // Proposals for a run's items; they replace what is on screen and clear every decision.
  const propose = async (items: ImportItem[], createdAt: string) => {
    const { kept, duplicates } = dropRepeated(items);
    const next = await buildProposals(kept, startupId, createdAt, classifier);
    setProposals(next);
    setDecisions({});
    return { count: next.length, duplicates };
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const fromFolder = async () => {
    const folder = await pickFolder(f('sources.import.pickTitle'), invoke);
    if (folder === null) return;
    await run(async () => {
      try {
        const scan = (await invoke<ScanResult>('import_scan_path', { path: folder })) ?? {};
        const at = now().toISOString();
        const files = Array.isArray(scan.files) ? scan.files : [];
        const items = files.flatMap((file) => {
          const p = typeof file.path === 'string' ? file.path : '';
          return markdownSections(typeof file.text === 'string' ? file.text : '', 'markdown_docs', p, at);
        });
        const { count, duplicates } = await propose(items, at);
        const skipped = Array.isArray(scan.skipped) ? scan.skipped.length : 0;
        setMessage([
          ...say('sources.import.scanned', { files: files.length, skipped, proposals: count }),
          ...(duplicates > 0 ? say('sources.import.duplicatesRemoved', { n: duplicates }) : NOTHING),
          ...(scan.truncated === true ? say('sources.import.partial') : NOTHING),
        ]);
      } catch (e) {
        setMessage(say('sources.import.scanFailed', { error: errorText(e) }));
      }
    });
  };

  const fromPaste = async () => {
    if (paste.trim() === '' || busy) return;
    await run(async () => {
      try {
        const at = now().toISOString();
        const { count, duplicates } = await propose(pasteItems(paste, at), at);
        setMessage([
          ...say('sources.import.pasted', { n: count }),
          ...(duplicates > 0 ? say('sources.import.duplicatesRemoved', { n: duplicates }) : NOTHING),
        ]);
      } catch (e) {
        setMessage(say('sources.import.pasteFailed', { error: errorText(e) }));
      }
    });
  };

  const fromGithub = async () => {
    const [o = '', r = ''] = repo.split('/');
    const owner = o.trim();
    const name = r.trim();
    if (owner === '' || name === '') {
      setMessage(say('sources.import.useFormat'));
      return;
    }
    await run(async () => {
      try {
        const answer = await invoke<unknown>('import_github', { owner, repo: name, limit: 50 });
        const at = now().toISOString();
        const items = githubItems(owner, name, answer, at);
        const { count, duplicates } = await propose(items, at);
        setMessage([
          ...say('sources.import.github', { owner, repo: name, items: items.length, proposals: count }),
          ...(duplicates > 0 ? say('sources.import.duplicates', { n: duplicates }) : NOTHING),
        ]);
      } catch (e) {
        setMessage(say('sources.import.githubFailed', { error: errorText(e) }));
      }
    });
  };

  const accepted = proposals.filter((p) => decisions[p.proposalId] === 'accepted');
  const save = () =>
    run(async () => {
      try {
        const n = await invoke<unknown>('import_apply_proposals', {
          startupId,
          proposals: accepted.map((p) => ({ ...p, userDecision: 'accepted' })),
        });
        setMessage(say('sources.import.saved', { n: typeof n === 'number' ? n : accepted.length }));
      } catch (e) {
        setMessage(say('sources.import.saveFailed', { error: errorText(e) }));
      }
    });

  const decide = (id: string, d: Decision) => setDecisions((cur) => ({ ...cur, [id]: d }));
  const kindLabel = (kind: string) => (KIND_LABEL_KEYS[kind] ? f(KIND_LABEL_KEYS[kind] as TextKey) : kind);

  return (
    <SourceFrame title={f('sources.import.title')} line={f('sources.import.line')} onClose={onClose} closeMark="×" className="import-screen">
      <div className="import-sources">
        <button type="button" disabled={busy} onClick={() => void fromFolder()}>
          {f('sources.import.pick')}
        </button>
        <div className="import-paste">
          <textarea
            value={paste}
            rows={4}
            placeholder={f('sources.import.pastePlaceholder')}
            aria-label={f('sources.import.pastePlaceholder')}
            onChange={(e) => setPaste(e.target.value)}
            onKeyDown={(e) => {
              if (isPlainEnter(e) && !e.shiftKey) {
                e.preventDefault();
                void fromPaste();
              }
            }}
          />
          <button type="button" disabled={paste.trim() === '' || busy} onClick={() => void fromPaste()}>
            {f('sources.import.importPaste')}
          </button>
        </div>
        <div className="source-add-row">
          <input
            value={repo}
            placeholder={f('sources.import.githubPlaceholder')}
            aria-label={f('sources.import.githubPlaceholder')}
            onChange={(e) => setRepo(e.target.value)}
          />
          <button type="button" disabled={busy || !repo.includes('/')} onClick={() => void fromGithub()}>
            {f('sources.import.importGithub')}
          </button>
        </div>
      </div>
      <SourceMessage said={message} />
      {proposals.length === 0 ? (
        <p className="muted source-empty">{f('sources.import.empty')}</p>
      ) : (
        <ul className="source-list import-cards">
          {proposals.map((p) => {
            const d = decisions[p.proposalId] ?? 'pending';
            return (
              <li key={p.proposalId} className={`import-card decision-${d}`} data-proposal-id={p.proposalId}>
                <div className="import-card-head">
                  <strong>{p.title}</strong>
                  <span className="badge">{kindLabel(p.kind)}</span>
                  <span className={`badge${p.provenance === 'hypothesis' ? ' hypothesis' : ''}`}>{f(p.provenance === 'hypothesis' ? 'sources.import.hypothesis' : 'sources.import.inferred')}</span>
                </div>
                <p className="import-body">{p.body}</p>
                <div className="import-card-actions">
                  <button type="button" aria-pressed={d === 'accepted'} onClick={() => decide(p.proposalId, 'accepted')}>
                    {f('sources.import.accept')}
                  </button>
                  <button type="button" aria-pressed={d === 'rejected'} onClick={() => decide(p.proposalId, 'rejected')}>
                    {f('sources.import.reject')}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <footer className="import-footer">
        <span>{f('sources.import.accepted', { n: accepted.length, total: proposals.length })}</span>
        <button type="button" className="primary" disabled={accepted.length === 0 || busy} onClick={() => void save()}>
          {f('sources.import.save', { n: accepted.length })}
        </button>
      </footer>
    </SourceFrame>
  );
}

export default ImportCenter;
