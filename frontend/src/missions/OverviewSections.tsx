// The sections of the Start view: Start Here, Canonical main, Current Workers and the State
// Doctor card. Everything the back end or an agent wrote is shown as text.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { copyText } from '../terminal/clipboard';
import { Tile } from './Tile';
import { doctorText } from './doctorText';
import { fill } from './fill';
import { statusWord } from './msg';
import { currentWorkersText, doctorCounts, repairPlanText, startHereCards, statusTone } from './panelModel';
import type { MissionSectionContext } from './sectionContext';

export function StartHere({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const cards = startHereCards(ctx.models.counts, ctx.done !== null && ctx.done !== undefined);
  const titles = ['mission.card1', 'mission.card2', 'mission.card3', 'mission.card4'];
  const buttons: Record<string, string> = {
    'Open Plan': 'mission.openPlan', 'Open Results': 'mission.openResults', 'Open Merge': 'mission.openMerge', 'Open Guide': 'mission.openGuide',
  };
  return (
    <section className="mc-section" aria-label={t('mission.startHere')}>
      <div className="mc-section-head">
        <h3>{t('mission.startHere')}</h3>
        <button type="button" onClick={() => ctx.setView('guide')}>
          {t('mission.fullSmoke')}
        </button>
      </div>
      <p className="muted">{t('mission.startHereText')}</p>
      <DoneLine ctx={ctx} />
      <div className="mc-cards">
        {cards.map((card, i) => (
          <div key={card.title} className={`mc-card state-${card.state}`}>
            <strong>{t(titles[i] as string)}</strong>
            <span className="mc-chip">{t(`mission.cardState.${card.state}`)}</span>
            <p>{fill(t(card.textKey), { n: card.n })}</p>
            <button type="button" className={card.state === 'next' ? 'primary' : undefined} onClick={() => ctx.setView(card.view)}>
              {t(buttons[card.button] as string)}
            </button>
          </div>
        ))}
      </div>
    </section>
  );
}

/** "Done: every worker of the newest run … is merged." while that holds. */
function DoneLine({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  if (!ctx.done) return null;
  return (
    <p className="tone-green" data-testid="mission-done">
      <strong>{t('mission.railDone')}</strong>
      {t('mission.doneLinePrefix')}
      <span translate="no">{ctx.done.runTitle}</span>
      {t('mission.doneLineSuffix')}
    </p>
  );
}

export function CanonicalMain({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const main = ctx.state.values.scan?.main;
  if (!main) return null;
  const attention = main.dirty || main.diverged;
  const counts = main.ahead !== null || main.behind !== null ? ` · ahead ${main.ahead ?? '?'} / behind ${main.behind ?? '?'}` : '';
  return (
    <section className="mc-section mc-main" aria-label="Canonical main" data-testid="mission-canonical-main">
      <p>
        <strong className={attention ? 'tone-amber' : 'tone-green'}>
          {t('mission.canonicalMain')}
          {attention ? t('mission.needsAttention') : t('mission.cleanEnough')}
        </strong>{' '}
        <span className="mc-mono">
          {`${main.path} · ${main.branch ?? t('mission.detached')} · ${main.head ? main.head.slice(0, 7) : t('mission.unknown')}${counts}`}
        </span>
      </p>
      {main.status_lines.length > 1 && <pre className="mc-box">{main.status_lines.slice(1, 8).join('\n')}</pre>}
    </section>
  );
}

export function CurrentWorkers({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const triage = ctx.models.triage;
  return (
    <section className="mc-section" aria-label={t('mission.currentWorkers')}>
      <div className="mc-section-head">
        <h3>{t('mission.currentWorkers')}</h3>
        <div className="mc-buttons">
          <button type="button" onClick={() => ctx.setView('results')}>{t('mission.openResults')}</button>
          <button type="button" onClick={() => ctx.setView('raw')}>{t('mission.rawWorkers')}</button>
          <button type="button" onClick={() => ctx.setView('all')}>{t('mission.allDetails')}</button>
        </div>
      </div>
      <DoneLine ctx={ctx} />
      <p>{(({ key, n }) => fill(t(key), { n }))(currentWorkersText(triage, Boolean(ctx.done)))}</p>
      <div className="mc-tiles">
        <Tile label={t('mission.tileNeedAction')} value={triage.actionCount} />
        <Tile label={t('mission.tileActive')} value={triage.groups.active_now.length} />
        <Tile label={t('mission.tileReview')} value={triage.groups.needs_review.length} />
        <Tile label={t('mission.tileReady')} value={triage.groups.ready_to_integrate.length} />
        <Tile label={t('mission.tileHistory')} value={triage.groups.archived.length + triage.groups.recently_integrated.length} />
        <Tile label={t('mission.tileScannerOnly')} value={triage.scannerOnly} />
      </div>
      <p className="muted">{t('mission.currentWorkersNote')}</p>
    </section>
  );
}

export function StateDoctorCard({ ctx }: { ctx: MissionSectionContext }) {
  const { t, lang } = useText();
  const shown = (text: string) => doctorText(text, lang);
  const report = ctx.state.values.state_doctor;
  const [feedback, setFeedback] = useState<string | null>(null);
  const copy = async (text: string) => setFeedback((await copyText(text)) ? t('mission.copied') : t('mission.copyFailed'));
  const counts = report ? doctorCounts(report) : null;
  const open = report ? report.checks.filter((c) => c.status !== 'pass') : [];
  return (
    <section className="mc-section" aria-label={t('mission.stateDoctor')} data-testid="mission-doctor">
      <div className="mc-section-head">
        <h3>
          {t('mission.stateDoctor')} <span className="muted">{t('mission.doctorNote')}</span>
        </h3>
        <div className="mc-buttons">
          <button type="button" disabled={!report} onClick={() => report && void copy(report.copyable_report)}>{t('mission.copyReport')}</button>
          <button type="button" disabled={!report} onClick={() => report && void copy(repairPlanText(report))}>{t('mission.copyRepairPlan')}</button>
          <button type="button" disabled={ctx.state.busy} onClick={() => void ctx.store.runStateDoctor()}>
            {ctx.state.busy ? t('mission.checking') : t('mission.runDoctor')}
          </button>
        </div>
      </div>
      <p className="muted">{t('mission.doctorText')}</p>
      {feedback && <p className="muted" role="status">{feedback}</p>}
      {report && counts ? (
        <>
          <div className="mc-tiles">
            <Tile label={t('mission.tileStatus')} value={statusWord(t, report.status)} tone={statusTone(report.status)} />
            <Tile label={t('mission.tilePass')} value={counts.pass} />
            <Tile label={t('mission.tileReview')} value={counts.review} />
            <Tile label={t('mission.tileBlock')} value={counts.block} />
            <Tile label={t('mission.tileRepairs')} value={counts.repairs} />
          </div>
          {open.length === 0 ? (
            <div className="mc-empty">
              <strong>{t('mission.stateClean')}</strong>
              <span className="muted">{t('mission.stateCleanText')}</span>
            </div>
          ) : (
            <ul className="mc-list">
              {open.slice(0, 8).map((check) => (
                <li key={check.id}>
                  <strong>{shown(check.label)}</strong> <span className={`mc-chip tone-${statusTone(check.status)}`}>{statusWord(t, check.status)}</span>
                  <div>{shown(check.detail)}</div>
                  {check.path && <div className="muted mc-mono">{`${t('mission.pathLead')}${check.path}`}</div>}
                </li>
              ))}
            </ul>
          )}
          {report.repair_candidates.length > 0 && (
            <ul className="mc-list">
              {report.repair_candidates.slice(0, 6).map((c) => (
                <li key={c.id}>{`${shown(c.title)}: ${shown(c.detail)}${c.path ? ` (${c.path})` : ''}`}</li>
              ))}
            </ul>
          )}
        </>
      ) : (
        <div className="mc-empty">
          <strong>{t('mission.doctorNotRun')}</strong>
          <span className="muted">{t('mission.doctorNotRunText')}</span>
        </div>
      )}
    </section>
  );
}
