// The sections of the "merge" view: Merge Queue, Completion Gate, Final Gate and Evidence
// Bundle. They render the models of gates/model.ts and copy text; none of them runs anything.

import { useState } from 'react';
import { fill } from '../fill';
import { useText } from '../../i18n/TextProvider';
import { statusTone } from '../panelModel';
import type { CompletionGate } from './completionGate';
import type { EvidenceBundle } from './evidenceBundle';
import type { MergeQueue, QueueState } from './mergeQueue';
import { statusWord } from '../msg';

type Copy = (text: string) => Promise<void>;
const clipboard: Copy = (text) => navigator.clipboard.writeText(text);

function Tiles({ tiles }: { tiles: ReadonlyArray<readonly [string, string | number]> }) {
  return (
    <div className="mc-tiles">
      {tiles.map(([label, value]) => (
        <div className="mc-tile" key={label}>
          <span className="mc-tile-label">{label}</span>
          <span className="mc-tile-value">{value}</span>
        </div>
      ))}
    </div>
  );
}

function List({ title, items, empty, name }: { title?: string; items: readonly string[]; empty: string; name: string }) {
  return (
    <div className="mc-list-block" data-list={name}>
      {title && <h4>{title}</h4>}
      {items.length === 0 ? <p className="muted">{empty}</p> : <ul className="mc-list">{items.map((i, n) => <li key={n}>{i}</li>)}</ul>}
    </div>
  );
}

function CopyButton({ text, label, done, copy }: { text: string; label: string; done: string; copy?: Copy }) {
  const [copied, setCopied] = useState(false);
  return (
    <span className="mc-buttons">
      <button
        type="button"
        onClick={() => {
          void (copy ?? clipboard)(text).then(() => setCopied(true));
        }}
      >
        {label}
      </button>
      {copied && <span className="muted">{done}</span>}
    </span>
  );
}

const QUEUE_TONE: Record<QueueState, string> = {
  'ready-for-captain-review': 'green',
  blocked: 'red',
  'needs-captain-note': 'orange',
  'needs-captain-review': 'amber',
};

export function MergeQueueSection({ queue }: { queue: MergeQueue }) {
  const { t } = useText();
  return (
    <section className="mc-section" data-section="merge-queue">
      <header className="mc-section-head">
        <h3>{t('mission.gates.queueTitle')}</h3>
        <span className="muted">{t('mission.gates.queueSubtitle')}</span>
      </header>
      <p>{queue.policy.reason}</p>
      <Tiles
        tiles={[
          [t('mission.gates.tileBlockedWorkers'), queue.blockedCount],
          [t('mission.gates.tileSameFile'), queue.redPathCount],
          [t('mission.gates.tileSharedHubs'), queue.hubPathCount],
          [t('mission.gates.tileCaptainNotes'), queue.risks.captainNote.required ? t('mission.gates.notesNeeded') : t('mission.gates.notesNone')],
        ]}
      />
      {queue.order.length === 0 ? (
        <div className="mc-empty">
          <strong>{t('mission.gates.queueEmptyTitle')}</strong>
          <p>{t('mission.gates.queueEmptyText')}</p>
        </div>
      ) : (
        <ul className="mc-list" style={{ listStyle: 'none', paddingLeft: 0 }} data-list="merge-order">
          {queue.order.map((e) => (
            <li key={e.workerId} data-worker={e.workerId}>
              <strong>{`${e.position}. ${e.workerId.toUpperCase()}`}</strong>{' '}
              <span className={`mc-chip tone-${QUEUE_TONE[e.state]}`}>{statusWord(t, e.state)}</span>{' '}
              <span>
                {e.after ? `after ${e.after.toUpperCase()} · ` : ''}
                {e.reasons.length > 0 ? e.reasons.slice(0, 2).join(' · ') : t('mission.gates.noQueueBlocker')}
              </span>
            </li>
          ))}
        </ul>
      )}
      {queue.deadLetter.length > 0 && (
        <List
          name="dead-letter"
          title={t('mission.gates.deadLetter')}
          items={queue.deadLetter.map((d) => `${d.workerId}: ${d.reasons.join('; ')} — ${d.nextAction}`)}
          empty=""
        />
      )}
    </section>
  );
}

export function CompletionGateSection({ gate }: { gate: CompletionGate }) {
  const { t } = useText();
  const findings = (items: ReadonlyArray<{ severity: string; title: string }>) => items.map((f) => `${f.severity} ${f.title}`);
  return (
    <section className="mc-section" data-section="completion-gate">
      <header className="mc-section-head">
        <h3>{t('mission.gates.completionTitle')}</h3>
        <span className="muted">{t('mission.gates.completionSubtitle')}</span>
        <span className={`mc-chip tone-${statusTone(gate.status)}`}>{statusWord(t, gate.status)}</span>
      </header>
      <p>{gate.summary}</p>
      <Tiles
        tiles={[
          [t('mission.gates.tileBlocked'), gate.blockers],
          [t('mission.gates.tileReview'), gate.review],
          [t('mission.gates.tilePassed'), gate.passed],
        ]}
      />
      {gate.reports.map((r) => (
        <div className="mc-card" key={r.taskId} data-report={r.taskId}>
          <div>
            <strong>{r.taskId}</strong> <span className={`mc-chip tone-${statusTone(r.status)}`}>{statusWord(t, r.status)}</span>{' '}
            <span className="muted">
              {fill(t('mission.gates.reportCounts'), { blockers: r.blockers.length, review: r.reviewItems.length, changed: r.checkedFiles.length })}
            </span>
          </div>
          <List name="blockers" title={t('mission.gates.blockersList')} items={findings(r.blockers)} empty={t('mission.gates.noBlockers')} />
          <List name="review" title={t('mission.gates.reviewList')} items={findings(r.reviewItems)} empty={t('mission.gates.noReviewItems')} />
        </div>
      ))}
      <div className="mc-card">
        <h4>{t('mission.gates.scopeSignals')}</h4>
        <List name="scope-signals" items={gate.scopeSignals} empty={t('mission.gates.noScopeSignals')} />
      </div>
    </section>
  );
}

export function EvidenceBundleSection({ bundle, workers, results, acceptance, copy }: {
  bundle: EvidenceBundle;
  workers: number;
  results: number;
  acceptance: string;
  copy?: Copy;
}) {
  const { t } = useText();
  return (
    <section className="mc-section" data-section="evidence-bundle">
      <header className="mc-section-head">
        <h3>{t('mission.gates.bundleTitle')}</h3>
        <span className="muted">{t('mission.gates.bundleSubtitle')}</span>
        <span className={`mc-chip tone-${statusTone(bundle.status)}`}>{statusWord(t, bundle.status)}</span>
      </header>
      <p>{bundle.summary}</p>
      <CopyButton text={bundle.copyable} label={t('mission.gates.copyBundle')} done={t('mission.gates.bundleCopied')} copy={copy} />
      <Tiles
        tiles={[
          [t('mission.gates.tileBlockers'), bundle.blockers.length],
          [t('mission.gates.tileReview'), bundle.reviewItems.length],
          [t('mission.gates.tileEvidence'), bundle.evidence.length],
          [t('mission.gates.tileWorkers'), workers],
          [t('mission.gates.tileResults'), results],
          [t('mission.gates.tileAcceptance'), acceptance],
        ]}
      />
      <List name="bundle-blockers" title={t('mission.gates.blockersList')} items={bundle.blockers} empty={t('mission.gates.noBlockers')} />
      <List name="bundle-review" title={t('mission.gates.reviewList')} items={bundle.reviewItems} empty={t('mission.gates.noReviewItems')} />
      <List name="bundle-evidence" title={t('mission.gates.evidenceList')} items={bundle.evidence} empty={t('mission.gates.noEvidence')} />
    </section>
  );
}
