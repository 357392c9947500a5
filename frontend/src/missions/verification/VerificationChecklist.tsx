// The Verification Checklist section (view "results"): parsed evidence, the real exit-code
// runner and the saved runner history. Its buttons are the panel's only ones that run anything:
// the checks the back end offers for this repository, or the fixed list when it could not say.

import { useState } from 'react';
import { fill } from '../fill';
import { BackendError, WithBackendError } from '../../i18n/BackendError';
import { useText } from '../../i18n/TextProvider';
import { statusTone } from '../panelModel';
import { policyReasonText } from '../commandPolicy';
import type { VerificationRunsFile } from '../records';
import type { VerificationCommands, VerificationRunRecord } from '../types';
import {
  RUNNER_COMMANDS,
  createVerifyScript,
  missingVerifyScript,
  scriptHasCommand,
  scriptStart,
  type ScriptSource,
  runVerification,
  runsOf,
  savedRunsNewestFirst,
  sessionRunOf,
  verificationChecklist,
  type ChecklistResult,
  type RunnerOutcome,
  type RunnerResult,
  type VerifyScriptAnswer,
} from './checklist';
import { statusWord } from '../msg';

export interface VerificationChecklistProps {
  repoRoot: string | null;
  results: readonly ChecklistResult[];
  runs: VerificationRunsFile | null;
  // The run this session's runner stored, as the panel keeps it for the Final Gate.
  sessionRun: VerificationRunRecord | null;
  busy: boolean;
  // Runs one action under the panel's shared busy flag.
  withBusy: <T>(work: () => Promise<T>) => Promise<T>;
  onSessionRun: (run: VerificationRunRecord) => void;
  onRuns: (file: VerificationRunsFile) => void;
  // The runs file's error line: set by a failed re-read, cleared by a good one.
  onRunsError: (error: string | null) => void;
  // What the runner offers for this repository; null while loading or when the load failed.
  commands: VerificationCommands | null;
  // The failure of that load: the fixed list is offered instead, and the screen says so.
  commandsError: string | null;
  // Called once a script was written, to load the commands again (its Run button appears).
  onScriptWritten?: () => Promise<void> | void;
  run?: (repoRoot: string | null, command: string) => Promise<RunnerOutcome>;
  // The back end for the script offer (tests pass their own).
  call?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
}

function List({ title, items, empty }: { title: string; items: readonly string[]; empty: string }) {
  return (
    <div className="mc-list-block">
      <h4>{title}</h4>
      {items.length === 0 ? <p className="muted">{empty}</p> : <ul className="mc-list">{items.map((i, n) => <li key={n}>{i}</li>)}</ul>}
    </div>
  );
}

// A sentence around a command: the command is data and keeps its own words in every language.
function withCommand(text: string, command: string) {
  const [before, after = ''] = text.split('{command}');
  return (
    <>
      {before}
      <span translate="no">{command}</span>
      {after}
    </>
  );
}

export function VerificationChecklist(props: VerificationChecklistProps) {
  const { t } = useText();
  const [runnerError, setRunnerError] = useState<string | null>(null);
  // The runner's last answer as it came, for its message; the panel keeps the stored run.
  const [answer, setAnswer] = useState<RunnerResult | null>(null);
  const model = verificationChecklist(props.results);
  const saved = savedRunsNewestFirst(runsOf(props.runs));
  const newest = saved[0];
  const session = props.sessionRun;
  const current =
    answer && session && answer.receipt_id === session.id
      ? { ...answer, state_path: answer.state_path ?? '' }
      : session && { ...session, message: '', receipt_id: session.id, state_path: props.runs?.state_path ?? '' };

  const [script, setScript] = useState<VerifyScriptAnswer | null>(null);
  const [scriptError, setScriptError] = useState<string | null>(null);
  // The script being edited before it is written, and where its first text came from.
  const [draft, setDraft] = useState<{ text: string; source: ScriptSource } | null>(null);
  const offer = props.commands?.verify_script ?? null;
  const buttons: readonly string[] = props.commands
    ? props.commands.commands.map((c) => c.command)
    : props.commandsError !== null
      ? RUNNER_COMMANDS
      : [];
  // `content` absent: the back end writes its own proposal (the fallback, with no commands read).
  const writeScript = (content?: string, commit = false) =>
    props.withBusy(async () => {
      setScriptError(null);
      try {
        setScript(await createVerifyScript(props.repoRoot, props.call, content, commit));
        setDraft(null);
      } catch (e) {
        setScriptError(String(e));
        return;
      }
      await props.onScriptWritten?.();
    });
  const openEditor = () => {
    setScript(null);
    setDraft(offer ? scriptStart(offer) : null);
  };
  const showOffer = draft === null && ((offer !== null && !offer.present) || missingVerifyScript(runnerError));

  const run = (command: string) =>
    props.withBusy(async () => {
      setRunnerError(null);
      const out = await (props.run ?? runVerification)(props.repoRoot, command);
      if (out.result) {
        setAnswer(out.result);
        props.onSessionRun(sessionRunOf(out.result, runsOf(out.runs)));
      }
      if (out.error !== undefined) setRunnerError(out.error);
      if (out.runs) {
        props.onRuns(out.runs);
        props.onRunsError(null);
      } else if (out.runsError !== undefined) props.onRunsError(out.runsError);
    });

  const tiles: Array<[string, number]> = [
    [t('mission.verify.tilePassed'), model.passed],
    [t('mission.verify.tileFailed'), model.failed],
    [t('mission.verify.tileUnknown'), model.unknown],
    [t('mission.verify.tileNoEvidence'), model.withoutEvidence],
    [t('mission.verify.tileRunnerBlocked'), model.runnerBlocked],
    [t('mission.verify.tileSaved'), saved.length],
  ];

  return (
    <section className="mc-section" data-section="verification-checklist">
      <header className="mc-section-head">
        <h3>{t('mission.verify.title')}</h3>
        <span className="muted">
          {fill(t('mission.verify.subtitle'), { total: model.total, blocked: model.runnerBlocked })}
        </span>
        <span className={`mc-chip tone-${statusTone(model.status)}`}>{statusWord(t, model.status)}</span>
      </header>
      <div className="mc-tiles">
        {tiles.map(([label, n]) => (
          <div className="mc-tile" key={label}>
            <span className="mc-tile-label">{label}</span>
            <span className="mc-tile-value">{n}</span>
          </div>
        ))}
      </div>
      <p className="muted">{t('mission.verify.note')}</p>

      <div className="mc-card" data-box="runner">
        <h4>{t('mission.verify.runnerTitle')}</h4>
        <p className="muted">{t('mission.verify.runnerLimits')}</p>
        {props.commandsError !== null && props.commands === null && (
          <p className="muted" data-testid="commands-fallback">
            {`${t('mission.verify.commandsFallback')} `}
            <BackendError message={props.commandsError} />
          </p>
        )}
        {props.commands === null && props.commandsError === null && <p className="muted">{t('mission.verify.commandsLoading')}</p>}
        <div className="mc-buttons" data-list="runner-commands">
          {buttons.map((command) => (
            <button
              type="button"
              key={command}
              disabled={props.busy}
              title={fill(t('mission.verify.runTooltip'), { command })}
              onClick={() => void run(command)}
            >
              {withCommand(t('mission.verify.run'), command)}
            </button>
          ))}
        </div>
        {runnerError !== null && (
          <p className="mc-error" role="alert">
            <WithBackendError text={t('mission.verify.runnerBlocked')} message={runnerError} />
          </p>
        )}
        {(showOffer || draft !== null || script !== null) && (
          <div className="mc-card" data-box="verify-script">
            {showOffer && script === null && (
              <>
                <p>{t('mission.verify.noScript')}</p>
                <button type="button" disabled={props.busy} onClick={() => (offer ? openEditor() : void writeScript())}>
                  {t('mission.verify.createScript')}
                </button>
              </>
            )}
            {draft !== null && offer && (
              <>
                <p data-testid="script-source">
                  {draft.source === 'proposed'
                    ? withCommand(t('mission.verify.scriptProposed'), offer.check_command ?? '')
                    : draft.source === 'example'
                      ? fill(t('mission.verify.scriptExample'), { language: offer.language ?? '' })
                      : t('mission.verify.scriptBlank')}
                </p>
                <label className="mc-field">
                  <span>{fill(t('mission.verify.scriptEditor'), { path: offer.path })}</span>
                  <textarea
                    className="mc-mono"
                    rows={Math.min(24, Math.max(8, draft.text.split('\n').length + 1))}
                    spellCheck={false}
                    value={draft.text}
                    onChange={(e) => setDraft({ ...draft, text: e.target.value })}
                  />
                </label>
                {!scriptHasCommand(draft.text) && <p className="muted">{t('mission.verify.scriptNeedsCommand')}</p>}
                <div className="mc-buttons">
                  {/* committed alone, so the captain checkout stays clean for the merge guard */}
                  <button type="button" className="primary" disabled={props.busy || !scriptHasCommand(draft.text)} onClick={() => void writeScript(draft.text, true)}>
                    {t('mission.verify.writeCommitScript')}
                  </button>
                  <button type="button" disabled={props.busy || !scriptHasCommand(draft.text)} onClick={() => void writeScript(draft.text)}>
                    {t('mission.verify.writeScript')}
                  </button>
                  <button type="button" disabled={props.busy} onClick={() => setDraft(null)}>
                    {t('mission.verify.cancelScript')}
                  </button>
                </div>
              </>
            )}
            {script !== null && draft === null && (
              script.status === 'created' ? (
                <>
                  <p role="status">
                    {script.committed
                      ? fill(t('mission.verify.scriptCommitted'), { path: script.path, commit: (script.commit ?? '').slice(0, 7) })
                      : script.command
                        ? fill(t('mission.verify.scriptCreated'), { path: script.path, command: script.command })
                        : fill(t('mission.verify.scriptWritten'), { path: script.path })}
                  </p>
                  {script.commit_error && (
                    <p className="mc-error" role="alert">
                      {t('mission.verify.scriptCommitFailed')} <BackendError message={script.commit_error} />
                    </p>
                  )}
                  <pre className="mc-pre">{script.content}</pre>
                </>
              ) : (
                <p role="status">
                  {script.status === 'exists' ? fill(t('mission.verify.scriptExists'), { path: script.path }) : t('mission.verify.noTestCommand')}
                </p>
              )
            )}
          </div>
        )}
        {scriptError !== null && (
          <p className="mc-error" role="alert">
            <BackendError message={scriptError} />
          </p>
        )}
        {current && (
          <div className="mc-runner-result" data-runner-result>
            <div>
              <code translate="no">{current.command}</code>{' '}
              <span className={`mc-chip tone-${statusTone(current.status)}`}>{statusWord(t, current.status)}</span>
            </div>
            <div>
              {`exit ${current.exit_code ?? 'none'} · ${current.duration_ms}ms`}
            </div>
            {current.message && <BackendError as="div" message={current.message} />}
            <div>{`cwd: ${current.cwd}`}</div>
            <div data-receipt>{`receipt: ${current.receipt_id ?? ''} · ${current.state_path ?? ''}`}</div>
            <pre className="mc-box">{current.stdout_tail || current.stderr_tail}</pre>
            <details>
              <summary>{t('mission.verify.evidence')}</summary>
              <pre className="mc-box">{current.evidence_markdown}</pre>
            </details>
          </div>
        )}
      </div>

      <div className="mc-card" data-box="history">
        <h4>{t('mission.verify.historyTitle')}</h4>
        {newest ? (
          <>
            <p>{fill(t('mission.verify.latestSaved'), { status: newest.status, command: newest.command, id: newest.id })}</p>
            <h5>{t('mission.verify.recentSaved')}</h5>
            <ul data-list="recent-receipts">
              {saved.slice(0, 3).map((r) => (
                <li key={r.id}>{`${r.status} ${r.command} · exit ${r.exit_code ?? 'none'} · receipt ${r.id}`}</li>
              ))}
            </ul>
          </>
        ) : (
          <p className="muted">{t('mission.verify.noSaved')}</p>
        )}
      </div>

      <List title={t('mission.verify.listMissing')} items={model.missingEvidence} empty={t('mission.verify.emptyMissing')} />
      <List title={t('mission.verify.listFailed')} items={model.failedDetails} empty={t('mission.verify.emptyFailed')} />
      <List title={t('mission.verify.listUnknown')} items={model.unknownDetails} empty={t('mission.verify.emptyUnknown')} />
      <List title={t('mission.verify.listBlockedPlans')} items={model.blockedPlans} empty={t('mission.verify.emptyBlockedPlans')} />

      {props.results.length === 0 ? (
        <div className="mc-empty">
          <strong>{t('mission.verify.noEvidenceTitle')}</strong>
          <p>{t('mission.verify.noEvidenceText')}</p>
        </div>
      ) : (
        props.results.map((r) => (
          <div className="mc-card" key={r.taskId} data-result={r.taskId}>
            <strong>{r.taskId}</strong> <span className="mc-chip">{`evidence ${r.evidenceStatus}`}</span>
            {r.plans.length === 0 ? (
              <p className="muted">{t('mission.verify.noCommands')}</p>
            ) : (
              <ul>
                {r.plans.slice(0, 5).map((p, i) => (
                  <li key={i}>
                    <code translate="no">{p.command}</code> · {p.resultStatus} ·{' '}
                    {p.runnerStatus === 'blocked' && p.blockedReasons[0] ? p.blockedReasons[0] : t('mission.verify.readyAfterConfirm')} ·{' '}
                    {p.evidenceReason ?? policyReasonText(t, p.policyReason)}
                  </li>
                ))}
                {r.plans.length > 5 && <li>{fill(t('mission.verify.moreCommands'), { n: r.plans.length - 5 })}</li>}
              </ul>
            )}
          </div>
        ))
      )}
    </section>
  );
}
