// The Lab drawer: one practice rep per terminal pane. The user predicts and locks a contract
// before the agent runs, pulls what the agent did, reviews the diff hunk by hunk, checks the
// agent's claims against captured output, faces off with an agent's review, looks back at the
// prediction and seals a scored verdict. Every step is written to a work item of the startup.
// The agent's answer, captures, diff lines and pasted reviews are outside text: shown as text.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as defaultInvoke } from '../ipc';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { useEscape } from '../shell/ui';
import { copyText } from '../terminal/clipboard';
import { fileDiff, hunkKey, type DiffLine, type Hunk } from './lab/diff';
import { learnedNotes, reviewerLevel, type LearnedNote, type MemoryNode, type ReviewerLevel } from './lab/memory';
import {
  agentPrompt,
  cutEvidence,
  DEFAULT_MISSION_TITLE,
  hasContract,
  LEARNED_TITLE,
  LOCK_ACTION_BODY,
  LOCK_ACTION_TITLE,
  LOCK_ARTIFACT_TITLE,
  lockBody,
  PULL_TITLE,
  pullSnapshot,
  reviewPrompt,
  SCORECARD_ARTIFACT_TITLE,
  sealActionBody,
  sealActionTitle,
  sealEvidenceTitle,
  VERIFY_TITLE_FAIL,
  VERIFY_TITLE_PASS,
} from './lab/prompts';
import { captureEvidence, gitStatus, readAgentAnswer, type InvokeFn } from './lab/pull';
import { DIMENSIONS, SEAL_VERDICTS, SEVERITIES, type Dimension, type HunkVerdict, type SealVerdict } from './lab/rep';
import { NO_PANE, repStore as defaultStore, useRep, type RepStore } from './lab/repStore';
import {
  AXES,
  cutChars,
  fileName,
  isJudged,
  judge,
  missedDimensions,
  pct,
  rationaleCheck,
  scorecardText,
  toneHints,
  type SealGap,
} from './lab/review';
import { hasPrediction, type PredictionFields } from './prediction';
import { fill } from './text';
import './lab/lab.css';

export interface LabProps {
  startupId: string | null;
  paneId: string | null;
  onClose: () => void;
  /** Seams for tests; the window's own otherwise. */
  invoke?: InvokeFn;
  status?: SessionStatusStore;
  store?: RepStore;
  copy?: (text: string) => Promise<boolean>;
}

interface WorkItemChoice {
  id: string;
  label: string;
  title: string;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const asNodes = (v: unknown): MemoryNode[] => (Array.isArray(v) ? v.filter((n): n is MemoryNode => typeof n === 'object' && n !== null) : []);
const COPIED_MS = 1500;
const NOTE_CHARS = 4000;

const PREDICTION_KEYS: readonly (keyof PredictionFields)[] = ['problem', 'hypothesis', 'riskyFiles', 'verify'];

function Section({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  return (
    <section className="lab-section" role="region" aria-label={title} data-testid={testId}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function DiffRows({ lines, hunk }: { lines: readonly DiffLine[]; hunk: Hunk }) {
  const rows = [];
  for (let i = hunk.start; i <= hunk.end; i++) {
    const l = lines[i]!;
    const mark = l.kind === 'add' ? '+' : l.kind === 'del' ? '-' : ' ';
    rows.push(
      <div key={i} className={`lab-diff-line ${l.kind}`}>
        {mark} {l.text}
      </div>,
    );
  }
  return <pre className="lab-diff">{rows}</pre>;
}

export function Lab(props: LabProps) {
  const { t } = useText();
  const tf = useCallback((key: string, values: Record<string, string | number>) => fill(t(key), values), [t]);
  const call = (props.invoke ?? defaultInvoke) as InvokeFn;
  const status = props.status ?? defaultStatus;
  const copy = props.copy ?? copyText;
  const store = props.store ?? defaultStore;
  const { startupId, paneId, onClose } = props;
  const [rep, patch] = useRep(store, paneId ?? NO_PANE);

  const [busy, setBusy] = useState(false);
  // Shown beside the step that produced it.
  const [message, setMessage] = useState<{ text: string; failed: boolean; at: 'lock' | 'pull' | 'verify' } | null>(null);
  const say = (at: 'lock' | 'pull' | 'verify', text: string, failed = false) => setMessage({ text, failed, at });
  const note = (at: 'lock' | 'pull' | 'verify') =>
    message?.at === at ? (
      <p className={message.failed ? 'lab-message failed' : 'lab-message'} role="status">
        {message.text}
      </p>
    ) : null;
  const [level, setLevel] = useState<ReviewerLevel | null>(null);
  const [notes, setNotes] = useState<LearnedNote[]>([]);
  const [noteDraft, setNoteDraft] = useState('');
  const [items, setItems] = useState<WorkItemChoice[]>([]);
  const [copied, setCopied] = useState<'prompt' | 'review' | null>(null);

  useEscape(true, onClose);

  // ---- what earlier reps left ----
  const loadMemory = useCallback(async () => {
    if (!startupId) return;
    const [scored, learned] = await Promise.all([
      call<unknown>('memory_query', { query: { startup_id: startupId, text: '점수', limit: 60 } }).catch(() => []),
      call<unknown>('memory_query', { query: { startup_id: startupId, text: '배운 것', limit: 40 } }).catch(() => []),
    ]);
    setLevel(reviewerLevel(asNodes(scored)));
    setNotes(learnedNotes(asNodes(learned)));
  }, [call, startupId]);

  useEffect(() => {
    void loadMemory();
  }, [loadMemory]);

  useEffect(() => {
    if (!startupId || rep.locked) return;
    let alive = true;
    void call<unknown>('graph_query', { startupId, nodeTypes: ['work_item'], limit: 50 })
      .then((v) => {
        if (!alive) return;
        setItems(
          asNodes(v).map((n) => {
            const id = str(n.node_id);
            const title = str(n.title);
            const st = str((n as Record<string, unknown>).status);
            return { id, title, label: `${cutChars(title || id, 64, '')}${st ? ` · ${st}` : ''}` };
          }),
        );
      })
      .catch(() => alive && setItems([]));
    return () => {
      alive = false;
    };
  }, [call, startupId, rep.locked]);

  useEffect(() => {
    if (!startupId || rep.locked) return;
    let alive = true;
    void call<unknown>('code_detect_commands', { startupId })
      .then((v) => {
        if (!alive || !Array.isArray(v)) return;
        const detected = v.flatMap((c) =>
          typeof c === 'object' && c !== null && typeof (c as Record<string, unknown>).command === 'string'
            ? [{ label: str((c as Record<string, unknown>).label), command: (c as Record<string, string>).command! }]
            : [],
        );
        store.update(paneId ?? NO_PANE, (r) => (r.locked ? r : { ...r, detected }));
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [call, startupId, rep.locked, store, paneId]);

  useEffect(() => setMessage(null), [paneId]);

  const j = useMemo(() => judge(rep), [rep]);
  const editable = !rep.locked;
  const open = !rep.sealed;

  // ---- ① lock ----
  const lockDisabled = rep.locked || busy || !startupId || (!hasPrediction(rep.prediction) && !hasContract(rep.contract));
  async function lock() {
    if (lockDisabled || !startupId) return;
    setBusy(true);
    const body = lockBody(rep.prediction, rep.mode, rep.contract, rep.verifyCommands);
    let missionId = rep.missionId;
    try {
      if (!missionId) {
        const node = await call<unknown>('workitem_create', {
          startupId,
          title: rep.prediction.problem.trim() || DEFAULT_MISSION_TITLE,
          body,
          domain: 'code',
          sourceKind: 'lab',
          risk: 'high',
        });
        missionId = str((node as Record<string, unknown> | null)?.node_id) || null;
        if (!missionId) throw new Error('workitem_create returned no node id');
        // kept at once, so a retry after a failed lock records on the same work item
        patch({ missionId });
      }
      await call('workitem_remember_action', {
        startupId,
        workItemId: missionId,
        actionKind: 'predict_lock',
        title: LOCK_ACTION_TITLE,
        body: LOCK_ACTION_BODY,
        artifactTitle: LOCK_ARTIFACT_TITLE,
        artifactBody: body,
        artifactType: 'lab_contract',
      });
      patch({ locked: true });
      say('lock', t('lab.lock.done'));
    } catch (e) {
      say('lock', tf('lab.lock.failed', { error: errText(e) }), true);
    } finally {
      setBusy(false);
    }
  }

  async function copyPrompt() {
    const text = agentPrompt(rep.prediction, rep.mode, rep.contract);
    if (text === '' || !(await copy(text))) return;
    setCopied('prompt');
    setTimeout(() => setCopied((c) => (c === 'prompt' ? null : c)), COPIED_MS);
  }

  async function copyReviewPrompt() {
    if (!(await copy(reviewPrompt(rep.files, rep.answer)))) return;
    setCopied('review');
    setTimeout(() => setCopied((c) => (c === 'review' ? null : c)), COPIED_MS);
  }

  const attach = (title: string, body: string, evidenceKind: string) =>
    rep.missionId && startupId
      ? call('workitem_attach_evidence', { startupId, workItemId: rep.missionId, title, body, uri: '', evidenceKind }).catch(() => null)
      : Promise.resolve(null);

  // ---- ② pull ----
  async function pull() {
    if (!rep.locked || rep.sealed || busy) return;
    if (!paneId) {
      say('pull', t('lab.pull.noPane'), true);
      patch({ pulled: true });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      const answer = (await readAgentAnswer(call, status, paneId)) ?? '';
      const git = startupId ? await gitStatus(call, startupId) : { branch: '', files: [] };
      patch({ answer, branch: git.branch, files: git.files, pulled: true });
      if (answer === '') say('pull', t('lab.pull.noAnswer'));
      await attach(PULL_TITLE, pullSnapshot(answer, git.files), 'note');
    } catch (e) {
      say('pull', tf('lab.pull.failed', { error: errText(e) }), true);
      patch({ pulled: true });
    } finally {
      setBusy(false);
    }
  }

  async function openDiff(path: string) {
    if (!startupId) return;
    try {
      const v = (await call<unknown>('code_git_diff', { startupId, relPath: path })) as Record<string, unknown> | null;
      const o = v ?? {};
      patch({ diff: fileDiff(path, str(o.original), str(o.modified), o.tracked === true), diffError: null });
    } catch (e) {
      patch({ diff: null, diffError: errText(e) });
    }
  }

  // ---- verify ----
  async function capture() {
    const text = paneId ? await captureEvidence(call, paneId).catch(() => '') : '';
    patch({ evidence: text });
    if (text === '') say('verify', t('lab.verify.nothing'));
  }

  async function judgeEvidence(pass: boolean) {
    patch({ evidencePass: pass });
    await attach(pass ? VERIFY_TITLE_PASS : VERIFY_TITLE_FAIL, cutEvidence(rep.evidence), 'note');
  }

  // ---- ③ review ----
  const setVerdict = (key: string, change: Partial<HunkVerdict>) =>
    patch((r) => ({ verdicts: { ...r.verdicts, [key]: { severity: '', dimension: '', why: '', ...r.verdicts[key], ...change } } }));
  const ticked = DIMENSIONS.filter((d) => rep.checks[d]).length;
  const judgedOpen = rep.diff ? j.hunks.some((h) => isJudged(rep.verdicts[hunkKey(rep.diff!.path, h.index)])) : false;
  const canPaste = judgedOpen || ticked > 0;

  // ---- ⑥ seal ----
  async function seal(verdict: SealVerdict) {
    if (rep.sealed || j.gaps.length > 0 || busy) return;
    setBusy(true);
    const missed = missedDimensions(j.face.missed);
    const card = scorecardText(verdict, j.score, missed, rep.rationale, rep.reconcile);
    const overall = j.score.overall;
    try {
      if (rep.missionId && startupId) {
        await attach(sealEvidenceTitle(verdict, overall), card, 'note');
        await call('workitem_remember_action', {
          startupId,
          workItemId: rep.missionId,
          actionKind: 'mark_done',
          title: sealActionTitle(verdict, overall),
          body: sealActionBody(missed),
          artifactTitle: SCORECARD_ARTIFACT_TITLE,
          artifactBody: card,
          artifactType: 'lab_scorecard',
        }).catch(() => null);
      }
    } finally {
      patch({ sealed: true, sealVerdict: verdict, sealedScore: overall });
      setBusy(false);
      void loadMemory();
    }
  }

  async function saveNote() {
    const text = noteDraft.trim();
    if (!text || !rep.missionId) return;
    await attach(LEARNED_TITLE, cutChars(text, NOTE_CHARS, ''), 'learning');
    setNoteDraft('');
    await loadMemory();
  }

  const gapText = (g: SealGap) => t(`lab.seal.gap.${g}`);
  const create = rep.mode === 'create';
  const rationale = rationaleCheck(rep.rationale, rep.answer);

  return (
    <div className="lab-backdrop" onClick={onClose}>
      <aside className="lab-drawer" role="dialog" aria-modal="true" aria-label={t('lab.title')} onClick={(e) => e.stopPropagation()}>
        <header className="modal-head lab-head">
          <h2>{t('lab.title')}</h2>
          <span className="muted lab-pane">{paneId ? tf('lab.pane', { id: paneId.slice(-4) }) : t('lab.noPane')}</span>
          <button type="button" className="close-button" onClick={onClose}>
            ✕ {t('common.close')}
          </button>
        </header>
        <p className="muted lab-intro">{t('lab.intro')}</p>

        {level && (
          <p className="lab-banner" data-testid="lab-level">
            {tf('lab.level', { recent: level.recent, average: level.average, reps: level.reps })}
            {level.blindSpot && tf('lab.levelBlind', { dimension: level.blindSpot.dimension, share: level.blindSpot.share })}
          </p>
        )}

        <details className="lab-notes">
          <summary>{tf('lab.notes.title', { n: notes.length })}</summary>
          {notes.length === 0 ? (
            <p className="muted">{t('lab.notes.none')}</p>
          ) : (
            <ul>
              {notes.map((n) => (
                <li key={n.id}>{n.body}</li>
              ))}
            </ul>
          )}
          {rep.missionId && (
            <div className="lab-row">
              <input
                value={noteDraft}
                placeholder={t('lab.notes.placeholder')}
                aria-label={t('lab.notes.placeholder')}
                onChange={(e) => setNoteDraft(e.target.value)}
              />
              <button type="button" disabled={noteDraft.trim() === ''} onClick={() => void saveNote()}>
                {t('lab.notes.save')}
              </button>
            </div>
          )}
        </details>


        {/* ① contract */}
        <Section title={t('lab.s1')}>
          {editable && (
            <label className="lab-field">
              <span>{t('lab.picker')}</span>
              <select
                value={rep.missionId ?? ''}
                onChange={(e) => {
                  const choice = items.find((i) => i.id === e.target.value);
                  patch((r) => ({
                    missionId: choice ? choice.id : null,
                    prediction: choice ? { ...r.prediction, problem: choice.title.trim() } : r.prediction,
                  }));
                }}
              >
                <option value="">{t('lab.pickerNew')}</option>
                {items.map((i) => (
                  <option key={i.id} value={i.id}>
                    {i.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div className="lab-row" role="radiogroup" aria-label={t('lab.mode')}>
            {(['modify', 'create'] as const).map((m) => (
              <label key={m} className="lab-radio">
                <input type="radio" name={`lab-mode-${paneId ?? ''}`} checked={rep.mode === m} disabled={!editable} onChange={() => patch({ mode: m })} />
                {t(`lab.mode.${m}`)}
              </label>
            ))}
          </div>
          {PREDICTION_KEYS.map((k) => (
            <label key={k} className="lab-field">
              <span>{t(`lab.pred.${k}${create ? 'Create' : ''}`)}</span>
              <textarea
                rows={2}
                value={rep.prediction[k]}
                readOnly={!editable}
                placeholder={t(`lab.pred.${k}Hint`)}
                onChange={(e) => patch((r) => ({ prediction: { ...r.prediction, [k]: e.target.value } }))}
              />
            </label>
          ))}
          {(['inScope', 'outScope', 'criteria'] as const).map((k) => (
            <label key={k} className="lab-field">
              <span>{t(`lab.contract.${k}`)}</span>
              <textarea
                rows={k === 'criteria' ? 3 : 1}
                value={rep.contract[k]}
                readOnly={!editable}
                placeholder={t(`lab.contract.${k}Hint`)}
                onChange={(e) => patch((r) => ({ contract: { ...r.contract, [k]: e.target.value } }))}
              />
            </label>
          ))}
          <div className="lab-field">
            <span>{t('lab.commands')}</span>
            {rep.detected.length === 0 ? (
              <p className="muted">{t('lab.commandsNone')}</p>
            ) : (
              <div className="lab-commands">
                {rep.detected.map((c) => (
                  <label key={c.command} className="lab-check">
                    <input
                      type="checkbox"
                      disabled={!editable}
                      checked={rep.verifyCommands.includes(c.command)}
                      onChange={(e) =>
                        patch((r) => ({
                          verifyCommands: e.target.checked ? [...r.verifyCommands, c.command] : r.verifyCommands.filter((x) => x !== c.command),
                        }))
                      }
                    />
                    <code>{c.command}</code>
                    {c.label && c.label !== c.command && <span className="muted"> {c.label}</span>}
                  </label>
                ))}
              </div>
            )}
          </div>
          <div className="lab-row">
            <button type="button" className="lab-primary" disabled={lockDisabled} onClick={() => void lock()}>
              {t('lab.lock')}
            </button>
            <button type="button" disabled={agentPrompt(rep.prediction, rep.mode, rep.contract) === ''} onClick={() => void copyPrompt()}>
              {copied === 'prompt' ? t('lab.copied') : t('lab.copyPrompt')}
            </button>
          </div>
          {note('lock')}
          {rep.locked && <p className="lab-ok">{tf('lab.locked', { id: rep.missionId ?? '-' })}</p>}
        </Section>

        {/* ② AI result */}
        <Section title={t('lab.s2')}>
          <button type="button" className="lab-primary" disabled={!rep.locked || rep.sealed || busy} onClick={() => void pull()}>
            {t('lab.pull')}
          </button>
          {!rep.locked && <p className="muted">{t('lab.pull.needLock')}</p>}
          {note('pull')}
          {rep.pulled && (
            <>
              <h4>{t('lab.answer')}</h4>
              <pre className="lab-pre" data-testid="lab-answer">{rep.answer === '' ? t('lab.pull.noAnswer') : rep.answer}</pre>
              <p className="muted">{tf('lab.branch', { branch: rep.branch || '-' })}</p>
              <h4>{tf('lab.files', { n: rep.files.length })}</h4>
              {rep.files.length === 0 ? (
                <p className="muted">{t('lab.filesNone')}</p>
              ) : (
                <ul className="lab-files">
                  {rep.files.map((f) => (
                    <li key={f.path}>
                      <button type="button" className={rep.diff?.path === f.path ? 'lab-file open' : 'lab-file'} onClick={() => void openDiff(f.path)}>
                        <code className="lab-status">{f.status}</code> {f.path}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
              {j.scope.breaches.length > 0 && (
                <div className="lab-warn">
                  <p>{tf('lab.scope.breaches', { files: j.scope.breaches.map((f) => f.path).join(', ') })}</p>
                  <label className="lab-field">
                    <span>{t('lab.scope.ruling')}</span>
                    <textarea rows={2} value={rep.breachRuling} readOnly={!open} onChange={(e) => patch({ breachRuling: e.target.value })} />
                  </label>
                </div>
              )}
              {j.scope.undelivered.length > 0 && <p className="lab-warn">{tf('lab.scope.undelivered', { tokens: j.scope.undelivered.join(', ') })}</p>}
              <h4>{t('lab.claims')}</h4>
              {j.claims.length === 0 ? (
                <p className="muted">{t('lab.claimsNone')}</p>
              ) : (
                <ul className="lab-claims" data-testid="lab-claims">
                  {j.claims.map((c) => (
                    <li key={c}>{c}</li>
                  ))}
                </ul>
              )}
            </>
          )}
        </Section>

        {rep.pulled && (
          <Section title={t('lab.sVerify')}>
            <div className="lab-row">
              <button type="button" disabled={!open} onClick={() => void capture()}>
                {t('lab.verify.capture')}
              </button>
              <button type="button" className={rep.evidencePass === true ? 'lab-pass on' : 'lab-pass'} disabled={!open} onClick={() => void judgeEvidence(true)}>
                {t('lab.verify.pass')}
              </button>
              <button type="button" className={rep.evidencePass === false ? 'lab-fail on' : 'lab-fail'} disabled={!open} onClick={() => void judgeEvidence(false)}>
                {t('lab.verify.fail')}
              </button>
            </div>
            {note('verify')}
            {rep.evidence !== '' && <pre className="lab-pre">{rep.evidence}</pre>}
            {rep.evidencePass !== null && <p className="muted">{rep.evidencePass ? t('lab.verify.passed') : t('lab.verify.failed')}</p>}
          </Section>
        )}

        {/* ③ review */}
        <Section title={t('lab.s3')}>
          {rep.diffError !== null && <p className="lab-warn">{tf('lab.diff.failed', { error: rep.diffError })}</p>}
          {rep.diff === null && rep.diffError === null && <p className="muted">{t('lab.diff.pick')}</p>}
          {rep.diff && (
            <div className="lab-diff-file">
              <p>
                <code>{rep.diff.path}</code> {!rep.diff.tracked && <span className="muted">{t('lab.diff.untracked')}</span>}
              </p>
              {rep.diff.tooLarge ? (
                <p className="lab-warn">{tf('lab.diff.tooLarge', { n: rep.diff.lineCount })}</p>
              ) : j.hunks.length === 0 ? (
                <p className="muted">{t('lab.diff.noChanges')}</p>
              ) : (
                j.hunks.map((h) => {
                  const key = hunkKey(rep.diff!.path, h.index);
                  const v = rep.verdicts[key] ?? { severity: '', dimension: '', why: '' };
                  const hints = toneHints(v.why);
                  const label = tf('lab.hunk', { n: h.index + 1, total: j.hunks.length });
                  return (
                    <div key={key} className={isJudged(v) ? 'lab-hunk judged' : 'lab-hunk'} role="group" aria-label={label}>
                      <p className="lab-hunk-head">{label}</p>
                      <DiffRows lines={rep.diff!.tooLarge ? [] : rep.diff!.lines} hunk={h} />
                      <div className="lab-row">
                        <select aria-label={t('lab.severity')} value={v.severity} disabled={!open} onChange={(e) => setVerdict(key, { severity: e.target.value as HunkVerdict['severity'] })}>
                          <option value="">{t('lab.severity')}</option>
                          {SEVERITIES.map((s) => (
                            <option key={s} value={s}>
                              {s}
                            </option>
                          ))}
                        </select>
                        <select aria-label={t('lab.dimension')} value={v.dimension} disabled={!open} onChange={(e) => setVerdict(key, { dimension: e.target.value as HunkVerdict['dimension'] })}>
                          <option value="">{t('lab.dimension')}</option>
                          {DIMENSIONS.map((d) => (
                            <option key={d} value={d}>
                              {d}
                            </option>
                          ))}
                        </select>
                      </div>
                      <input
                        className="lab-why"
                        aria-label={t('lab.why')}
                        placeholder={t('lab.whyHint')}
                        value={v.why}
                        readOnly={!open}
                        onChange={(e) => setVerdict(key, { why: e.target.value })}
                      />
                      {hints.length > 0 && (
                        <p className="lab-hints">
                          {hints.map((x) => (
                            <span key={x} className="lab-hint">
                              {t(`lab.tone.${x}`)}
                            </span>
                          ))}
                        </p>
                      )}
                    </div>
                  );
                })
              )}
            </div>
          )}
          <h4>{tf('lab.checklist', { n: ticked })}</h4>
          <div className="lab-checklist">
            {DIMENSIONS.map((d: Dimension) => (
              <label key={d} className="lab-check">
                <input type="checkbox" checked={rep.checks[d] === true} disabled={!open} onChange={(e) => patch((r) => ({ checks: { ...r.checks, [d]: e.target.checked } }))} />
                {t(`lab.check.${d}`)}
              </label>
            ))}
          </div>
          <label className="lab-field">
            <span>{t('lab.reviewNotes')}</span>
            <textarea rows={3} value={rep.reviewNotes} readOnly={!open} onChange={(e) => patch({ reviewNotes: e.target.value })} />
          </label>
          <p className="muted lab-tone-line">{t('lab.toneLine')}</p>
          <button type="button" onClick={() => void copyReviewPrompt()}>
            {copied === 'review' ? t('lab.copied') : t('lab.reviewPrompt')}
          </button>
        </Section>

        {/* ④ face-off */}
        {rep.pulled && (
          <Section title={t('lab.s4')}>
            <button type="button" onClick={() => void copyReviewPrompt()}>
              {copied === 'review' ? t('lab.copied') : t('lab.reviewPrompt')}
            </button>
            <label className="lab-field">
              <span>{t('lab.findings')}</span>
              <textarea
                rows={4}
                value={rep.findingsText}
                disabled={!canPaste || !open}
                placeholder={canPaste ? t('lab.findingsHint') : t('lab.findingsLocked')}
                onChange={(e) => patch({ findingsText: e.target.value })}
              />
            </label>
            {j.findings.length > 0 && (
              <div className="lab-faceoff" data-testid="lab-faceoff">
                <p className="lab-ok">{tf('lab.caught', { n: j.face.caught.length })}</p>
                <ul>
                  {j.face.caught.map((f, i) => (
                    <li key={i}>
                      <code>{f.file}</code> · {f.severity} · {f.dimension} — {f.claim}
                    </li>
                  ))}
                </ul>
                <p className="lab-bad">{tf('lab.missed', { n: j.face.missed.length })}</p>
                <ul>
                  {j.face.missed.map((f, i) => (
                    <li key={i}>
                      <code>{f.file}</code> · {f.severity} · {f.dimension} — {f.claim}
                    </li>
                  ))}
                </ul>
                <p className="lab-warn">{tf('lab.disputed', { n: j.face.disputed.length })}</p>
                <ul>
                  {j.face.disputed.map((f) => (
                    <li key={f.key}>
                      <code>{fileName(f.path)}</code> · {f.verdict.severity} · {f.verdict.dimension || '-'} — {f.verdict.why}
                    </li>
                  ))}
                </ul>
              </div>
            )}
            {j.face.missed.length > 0 && (
              <label className="lab-field">
                <span>{t('lab.reconcile')}</span>
                <textarea rows={2} value={rep.reconcile} readOnly={!open} placeholder={t('lab.reconcileHint')} onChange={(e) => patch({ reconcile: e.target.value })} />
              </label>
            )}
          </Section>
        )}

        {/* ⑤ reflect */}
        <Section title={t('lab.s5')}>
          <p data-testid="lab-hits">
            {tf('lab.hits', { hits: j.prediction.hits.length, total: rep.files.length, names: j.prediction.hits.length ? ` — ${j.prediction.hits.map((f) => fileName(f.path)).join(', ')}` : '' })}
          </p>
          <p>
            {tf('lab.surprises', {
              n: j.prediction.surprises.length,
              names: j.prediction.surprises.length ? ` — ${j.prediction.surprises.map((f) => fileName(f.path)).join(', ')}` : '',
            })}
          </p>
          <label className="lab-field">
            <span>{t('lab.reflection')}</span>
            <textarea rows={3} value={rep.reflection} readOnly={!open} placeholder={t('lab.reflectionHint')} onChange={(e) => patch({ reflection: e.target.value })} />
          </label>
        </Section>

        {/* ⑥ verdict */}
        {rep.pulled && (
          <Section title={t('lab.s6')}>
            <p className={j.score.overall >= 70 ? 'lab-score good' : 'lab-score'} data-testid="lab-score">
              {tf('lab.score', { score: rep.sealed && rep.sealedScore !== null ? rep.sealedScore : j.score.overall })}
            </p>
            <p className="lab-axes">
              {AXES.map((a) => (
                <span key={a}>
                  {t(`lab.axis.${a}`)} {pct(j.score.axes[a])}
                </span>
              ))}
            </p>
            <label className="lab-field">
              <span>{t('lab.rationale')}</span>
              <textarea rows={3} value={rep.rationale} readOnly={rep.sealed} placeholder={t('lab.rationaleHint')} onChange={(e) => patch({ rationale: e.target.value })} />
            </label>
            {rationale === 'short' || rationale === 'copied' ? <p className="lab-warn">{t(`lab.seal.gap.${rationale}`)}</p> : null}
            {rep.sealed ? (
              <p className="lab-ok" data-testid="lab-sealed">
                {tf('lab.sealed', { verdict: rep.sealVerdict ?? '', score: rep.sealedScore ?? 0 })}
              </p>
            ) : (
              <>
                {j.gaps.length > 0 && (
                  <p className="lab-warn" data-testid="lab-gaps">
                    {t('lab.seal.blocked')}
                    {j.gaps.map(gapText).join('')}
                  </p>
                )}
                <div className="lab-row">
                  {SEAL_VERDICTS.map((v) => (
                    <button key={v} type="button" className={`lab-verdict ${v}`} disabled={j.gaps.length > 0 || busy} onClick={() => void seal(v)}>
                      {t(`lab.verdict.${v}`)}
                    </button>
                  ))}
                </div>
              </>
            )}
          </Section>
        )}
      </aside>
    </div>
  );
}

export default Lab;
