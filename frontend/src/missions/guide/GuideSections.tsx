// The three guidance sections of the "guide" view: Hardening Checklist, Guided Smoke Checklist
// and Captain Next Actions. They show and copy what guidance.ts derives; nothing here acts.

import { useMemo } from 'react';
import { useText } from '../../i18n/TextProvider';
import { completionControlModel } from '../drafting/completionModel';
import { gateModelsOf } from '../gates/mounts';
import { fullVerifyChangeSources, fullVerifyRequiredAfter, latestFullVerifyReceipt, latestRunnerReceipt, parallelWorkers, statusTone } from '../panelModel';
import type { HumanAcceptance, MergeDecision, MergeReceipt, ReviewFinding } from '../records';
import { useLearningCandidates } from '../records/LearningSections';
import { CopiedNote, Counts, SectionHead, useCopy } from '../records/ui';
import type { MissionSectionContext } from '../sectionContext';
import { statusWord } from '../msg';
import { recordsOf } from '../types';
import { guidance, type GuidanceInputs } from './guidance';

function useGuidance(ctx: MissionSectionContext) {
  const { values, sessionRun } = ctx.state;
  const gates = gateModelsOf(ctx);
  const candidates = useLearningCandidates(ctx);
  const { models } = ctx;
  const { lang } = useText();
  return useMemo(() => {
    const scan = values.scan;
    const saved = models.verificationRuns;
    const model = completionControlModel({
      parallelWorkers: parallelWorkers(scan).length,
      registryWorkers: models.registryWorkers.length,
      readableResults: models.parsed.results.length,
      gateStatus: gates.completionGate.status,
      gateBlockers: gates.completionGate.blockers,
      dirtyWorkers: parallelWorkers(scan).filter((w) => w.dirty).length,
      highRiskResults: models.parsed.results.filter((r) => r.card.risk.level === 'high').length,
    }, lang);
    const inputs: GuidanceInputs = {
      doctor: values.state_doctor,
      cleanupPlan: scan ? gates.cleanupPlan : null,
      runnerReceipt: latestRunnerReceipt(sessionRun, saved),
      fullVerifyReceipt: latestFullVerifyReceipt(sessionRun, saved),
      fullVerifyRequiredAfter: fullVerifyRequiredAfter(fullVerifyChangeSources(values, lang)),
      completionGate: gates.completionGate,
      finalGate: gates.finalGate,
      evidenceBundle: gates.evidenceBundle,
      expected: models.expected,
      missingStages: model.missing,
      learningCandidates: candidates.length,
      runs: models.runs,
      registryWorkers: models.registryWorkers.length,
      parallelWorkers: parallelWorkers(scan).length,
      findings: recordsOf(values.review_findings) as unknown as ReviewFinding[],
      acceptances: recordsOf(values.human_acceptances) as unknown as HumanAcceptance[],
      decisions: recordsOf(values.merge_decisions) as unknown as MergeDecision[],
      mergeReceipts: recordsOf(values.merge_receipts) as unknown as MergeReceipt[],
    };
    return guidance(inputs, lang);
  }, [values, sessionRun, gates, candidates, models, lang]);
}

export default function GuideSections({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { hardening, next, smoke } = useGuidance(ctx);
  const { copied, copy } = useCopy();
  const notPassing = hardening.scenarios.filter((s) => s.status !== 'pass').slice(0, 8);
  return (
    <>
      <section className="mc-section" data-section="hardening" aria-label={t('mrec.guide.hardening')}>
        <SectionHead title={t('mrec.guide.hardening')} note={t('mrec.guide.hardeningNote')}>
          <span className={`mc-chip tone-${statusTone(hardening.status)}`} data-testid="hardening-status">{statusWord(t, hardening.status)}</span>
        </SectionHead>
        <p>{hardening.summary}</p>
        <div className="mc-buttons">
          <button type="button" onClick={() => copy(hardening.copyable, t('mrec.guide.hardeningCopied'))}>{t('mrec.guide.copyHardening')}</button>
          {copied === t('mrec.guide.hardeningCopied') && <CopiedNote copied={copied} />}
        </div>
        {notPassing.length === 0 ? (
          <div className="mc-empty">
            <strong>{t('mrec.guide.noHardening')}</strong>
            <span className="muted">{t('mrec.guide.noHardeningText')}</span>
          </div>
        ) : (
          <ul className="mc-list" data-list="hardening">
            {notPassing.map((s) => (
              <li key={s.id} data-scenario={s.id}>
                <strong>{s.label}</strong> <span className={`mc-chip tone-${statusTone(s.status)}`}>{statusWord(t, s.status)}</span>
                <div>{s.detail}</div>
                <div className="muted">{s.nextAction}</div>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="mc-section" data-section="smoke" aria-label={t('mrec.guide.smoke')}>
        <SectionHead title={t('mrec.guide.smoke')} note={t('mrec.guide.smokeNote')}>
          <span className="mc-chip" data-testid="smoke-status">{statusWord(t, smoke.status)}</span>
        </SectionHead>
        <p>{smoke.summary}</p>
        <Counts
          tiles={[
            [t('mrec.guide.done'), `${smoke.done}/${smoke.steps.length}`],
            [t('mrec.guide.blocked'), smoke.blocked],
            [t('mrec.guide.current'), smoke.current],
          ]}
        />
        <ul className="mc-list" data-list="smoke">
          {smoke.steps.map((s) => (
            <li key={s.id} data-step={s.id} data-status={s.status}>
              <strong>{s.label}</strong> <span className="mc-chip">{statusWord(t, s.status)}</span>
              <div>{s.detail}</div>
              <div className="muted">{s.nextAction}</div>
            </li>
          ))}
        </ul>
        <div className="mc-buttons">
          <button type="button" onClick={() => copy(smoke.copyable, t('mrec.guide.smokeCopied'))}>{t('mrec.guide.copySmoke')}</button>
          {copied === t('mrec.guide.smokeCopied') && <CopiedNote copied={copied} />}
        </div>
      </section>
      <section className="mc-section" data-section="next-actions" aria-label={t('mrec.guide.next')}>
        <SectionHead title={t('mrec.guide.next')} note={t('mrec.guide.nextNote')}>
          <span className="mc-chip" data-testid="next-status">{statusWord(t, next.status)}</span>
        </SectionHead>
        <p>{next.summary}</p>
        <div className="mc-buttons">
          <button type="button" onClick={() => copy(next.copyable, t('mrec.guide.nextCopied'))}>{t('mrec.guide.copyNext')}</button>
          {copied === t('mrec.guide.nextCopied') && <CopiedNote copied={copied} />}
        </div>
        {next.actions.length === 0 ? (
          <div className="mc-empty">
            <strong>{t('mrec.guide.noNext')}</strong>
            <span className="muted">{t('mrec.guide.noNextText')}</span>
          </div>
        ) : (
          <ol className="mc-list" data-list="next-actions">
            {next.actions.slice(0, 8).map((a) => (
              <li key={a.id} data-action={a.id}>
                <strong>{a.title}</strong> <span className={`mc-chip ${a.severity === 'now' ? 'tone-red' : 'tone-amber'}`}>{statusWord(t, a.severity)}</span>
                <div>{a.detail}</div>
                <div className="muted">{a.action}</div>
              </li>
            ))}
          </ol>
        )}
      </section>
    </>
  );
}
