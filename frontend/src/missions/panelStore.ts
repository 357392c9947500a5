// The panel's one store: the snapshot parts with their error lines, the live-update payload, the
// busy flag shared by every button, and the refresh rules (one snapshot load at a time, timers
// that do nothing while the document is hidden, events of other repositories ignored). Every
// timer and the event subscription end with `close`.

import type { ViewId } from './panelModel';
import { SCANNING_VIEWS, eventConcernsRepo } from './panelModel';
import type {
  MissionChangedEvent, MissionControlSnapshot, ParallelMissionScan, RegistryFile, RegistryWorkerUpdate, SnapshotPart,
  StateDoctorReport, VerificationCommands, VerificationRunRecord,
} from './types';
import { SNAPSHOT_PARTS } from './types';
import { splitCreated } from './records';
import { emptyRunForm, type RunForm } from './records/drafts';

export const CHANGED_EVENT = 'mission-control:changed';
export const FIRST_SCAN_DELAY_MS = 1200;
export const SCAN_INTERVAL_MS = 30_000;
export const SNAPSHOT_INTERVAL_MS = 15_000;

export type PartValues = { [K in SnapshotPart]: MissionControlSnapshot[K]['value'] };
export type ErrorLine = SnapshotPart | 'cleanup_write';

export interface PanelState {
  values: PartValues;
  errors: Partial<Record<ErrorLine, string>>;
  /** git's top level as the last snapshot resolved it. */
  resolvedRoot: string | null;
  liveEvent: MissionChangedEvent | null;
  busy: boolean;
  snapshotLoading: boolean;
  scanLoading: boolean;
  /** The runner result obtained since the panel opened. */
  sessionRun: VerificationRunRecord | null;
  /** The last outcome of each record section's actions, by the section's line name. */
  recordLines: Partial<Record<string, RecordLine>>;
  /** The completion-run form: the panel's, so it survives a change of view and resets after a save. */
  runForm: RunForm;
  /** What the runner offers for this repository; null before the first answer and after a failed one. */
  verificationCommands: VerificationCommands | null;
  /** The failure of the last commands load; the checklist then falls back to the fixed list. */
  verificationCommandsError: string | null;
  /** True once a snapshot answer has been applied. */
  snapshotApplied: boolean;
}

/** The record files a section writes through a create command. */
export type RecordPart = Exclude<SnapshotPart, 'scan' | 'registry' | 'state_doctor'>;

export interface RecordLine {
  /** What the line names: "Merge decision", "Review snapshot (final gate snapshot)" and so on. */
  kind: string;
  outcome: 'recorded' | 'saved' | 'error' | 'answered';
  message: string;
  /** The new record's id, from the answer's `created_id`. */
  id: string | null;
  /** The error line's lead; set on failure. */
  errorLead?: string;
  /** A failure after the record was written (its graph mirror): the file was reloaded, not retried. */
  stored?: boolean;
  /** Texts an answer carries that are shown as they are (a command, output tails). */
  details?: Array<{ label: string; text: string }>;
}

export interface RecordAction {
  /** The section's line name. */
  line: string;
  cmd: string;
  part: RecordPart;
  kind: string;
  outcome: 'recorded' | 'saved';
  message: string;
  errorLead: string;
}

/** The back end's words for a record written whose graph mirror then failed. */
export const MIRROR_FAILED = /was stored, but its graph mirror failed/;

export interface PanelDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
  isVisible(): boolean;
}

function emptyValues(): PartValues {
  return Object.fromEntries(SNAPSHOT_PARTS.map((part) => [part, null])) as PartValues;
}

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export interface SnapshotLoadOptions {
  includeScan?: boolean;
  quiet?: boolean;
}

export class MissionPanelStore {
  private state: PanelState;
  private readonly listeners = new Set<() => void>();
  private readonly timers: Array<ReturnType<typeof setTimeout>> = [];
  private scanTimers: Array<ReturnType<typeof setTimeout>> = [];
  // The scanning view's first scan, until it has run.
  private firstScan: (() => void) | null = null;
  private unsubscribe: Array<() => void> = [];
  private busyCount = 0;
  private resultsScanPending = false;
  private view: ViewId = 'overview';
  private closed = false;
  private commandsInFlight: Promise<void> | null = null;
  private commandsAgain = false;

  constructor(
    private readonly deps: PanelDeps,
    private readonly repoRoot: string | null,
    initial: Partial<PartValues> = {},
  ) {
    this.state = {
      values: { ...emptyValues(), ...initial },
      errors: {},
      resolvedRoot: null,
      liveEvent: null,
      busy: false,
      snapshotLoading: false,
      scanLoading: false,
      sessionRun: null,
      recordLines: {},
      runForm: emptyRunForm(),
      verificationCommands: null,
      verificationCommandsError: null,
      snapshotApplied: false,
    };
  }

  getState = (): PanelState => this.state;

  get verificationCommands(): VerificationCommands | null {
    return this.state.verificationCommands;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<PanelState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private setError(line: ErrorLine, error: string | null): void {
    const errors = { ...this.state.errors };
    if (error === null) delete errors[line];
    else errors[line] = error;
    this.set({ errors });
  }

  private async busyWhile<T>(quiet: boolean, work: () => Promise<T>): Promise<T> {
    if (!quiet) {
      this.busyCount += 1;
      this.set({ busy: true });
    }
    try {
      return await work();
    } finally {
      if (!quiet) {
        this.busyCount -= 1;
        this.set({ busy: this.busyCount > 0 });
      }
    }
  }

  /** Opens the panel in a view: the first load, the timers and the event subscription. */
  open(view: ViewId): void {
    this.view = view;
    // The records show first; the scan (git in every worktree) follows as soon as they are in,
    // rather than waiting out its timer's first delay. A refused snapshot keeps its message up
    // until then.
    void this.loadSnapshot({ includeScan: false }).then(() => {
      if (!this.state.errors.scan) this.firstScanNow();
    });
    this.timers.push(setInterval(() => {
      if (this.deps.isVisible()) void this.loadSnapshot({ includeScan: false, quiet: true });
    }, SNAPSHOT_INTERVAL_MS));
    this.startScanTimers();
    if (view === 'results') this.resultsOpened();
    this.unsubscribe.push(this.deps.listen<MissionChangedEvent>(CHANGED_EVENT, (payload) => this.onChanged(payload)));
  }

  /** A change of view: scanning timers follow it, and Read Results scans once on opening. */
  setView(view: ViewId): void {
    const before = this.view;
    this.view = view;
    if (SCANNING_VIEWS.has(before) !== SCANNING_VIEWS.has(view)) {
      void this.loadSnapshot({ includeScan: false });
      this.startScanTimers();
    }
    if (view === 'results' && before !== 'results') this.resultsOpened();
  }

  private resultsOpened(): void {
    if (!this.deps.isVisible()) return;
    // Read Results parses what this scan brings; skipped behind a running load, it would
    // leave the view empty, so it waits for that load instead.
    if (this.state.snapshotLoading) this.resultsScanPending = true;
    else void this.loadSnapshot({ includeScan: true, quiet: true });
  }

  private startScanTimers(): void {
    for (const timer of this.scanTimers) clearTimeout(timer);
    this.scanTimers = [];
    this.firstScan = null;
    if (this.closed || !SCANNING_VIEWS.has(this.view)) return;
    const tick = () => {
      if (this.deps.isVisible()) void this.scanRefresh(true);
    };
    this.firstScan = () => {
      this.firstScan = null;
      tick();
      this.scanTimers.push(setInterval(tick, SCAN_INTERVAL_MS));
    };
    this.scanTimers.push(setTimeout(() => this.firstScan?.(), FIRST_SCAN_DELAY_MS));
  }

  private firstScanNow(): void {
    if (this.closed || !this.firstScan) return;
    for (const timer of this.scanTimers) clearTimeout(timer);
    this.scanTimers = [];
    this.firstScan();
  }

  private onChanged(payload: MissionChangedEvent): void {
    if (this.closed || !payload || !eventConcernsRepo(payload, this.state.resolvedRoot)) return;
    this.set({ liveEvent: payload });
    if (!this.deps.isVisible()) return;
    void this.loadSnapshot({ includeScan: false, quiet: true });
    if (payload.kind === 'worktree_created' || payload.kind === 'worktree_remove') void this.scanRefresh(true);
  }

  close(): void {
    for (const timer of [...this.timers, ...this.scanTimers]) {
      clearTimeout(timer);
      clearInterval(timer);
    }
    this.scanTimers = [];
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    this.closed = true;
    this.listeners.clear();
  }

  private applySnapshot(snapshot: MissionControlSnapshot): void {
    const values = { ...this.state.values };
    const errors: Partial<Record<ErrorLine, string>> = { ...this.state.errors };
    for (const part of SNAPSHOT_PARTS) {
      const section = snapshot[part];
      if (!section) continue;
      if (section.value !== null && section.value !== undefined) (values as Record<string, unknown>)[part] = section.value;
      if (section.error) errors[part] = section.error;
      else delete errors[part];
    }
    this.set({ values, errors, resolvedRoot: snapshot.repo_root || this.state.resolvedRoot, snapshotApplied: true });
  }

  /** One snapshot load at a time; a second one asked for meanwhile is skipped. */
  async loadSnapshot(options: SnapshotLoadOptions = {}): Promise<void> {
    if (this.state.snapshotLoading || this.closed) return;
    const quiet = options.quiet ?? false;
    const includeScan = options.includeScan ?? !quiet;
    // The background reloads (timer, change event) leave the commands alone: they change only
    // with the repository's manifests, and detecting them reads those files.
    if (!quiet || includeScan) void this.loadVerificationCommands();
    this.set({ snapshotLoading: true, errors: {} });
    try {
      await this.busyWhile(quiet, async () => {
        try {
          const snapshot = await this.deps.invoke<MissionControlSnapshot>('parallel_mission_snapshot', {
            repoRoot: this.repoRoot, includeScan, includeStateDoctor: false,
          });
          this.applySnapshot(snapshot);
        } catch (error) {
          this.setError('scan', errorText(error));
        }
      });
    } finally {
      this.set({ snapshotLoading: false });
    }
    if (this.resultsScanPending) {
      this.resultsScanPending = false;
      if (!includeScan && this.view === 'results') this.resultsOpened();
    }
  }

  async scanRefresh(quiet = false): Promise<void> {
    if (this.state.scanLoading || this.closed) return;
    this.set({ scanLoading: true });
    this.setError('scan', null);
    try {
      await this.busyWhile(quiet, async () => {
        try {
          const scan = await this.deps.invoke<ParallelMissionScan>('parallel_mission_scan', { repoRoot: this.repoRoot });
          this.set({ values: { ...this.state.values, scan } });
        } catch (error) {
          this.setError('scan', errorText(error));
        }
      });
    } finally {
      this.set({ scanLoading: false });
    }
  }

  /** "Scan Worktrees" and "Refresh From Scan". */
  async refreshFromScan(): Promise<void> {
    let ok = false;
    await this.busyWhile(false, async () => {
      try {
        const registry = await this.deps.invoke<RegistryFile>('parallel_mission_registry_refresh_from_scan', { repoRoot: this.repoRoot });
        this.set({ values: { ...this.state.values, registry } });
        this.setError('registry', null);
        ok = true;
      } catch (error) {
        this.setError('registry', errorText(error));
      }
    });
    if (ok) await this.loadSnapshot({ includeScan: false });
  }

  /** A registry card's change of status, note or result flag. */
  async updateWorker(workerId: string, update: RegistryWorkerUpdate): Promise<boolean> {
    return this.busyWhile(false, async () => {
      try {
        const registry = await this.deps.invoke<RegistryFile>('parallel_mission_registry_update_worker', {
          repoRoot: this.repoRoot, workerId, update,
        });
        this.set({ values: { ...this.state.values, registry } });
        this.setError('registry', null);
        return true;
      } catch (error) {
        this.setError('registry', errorText(error));
        return false;
      }
    });
  }

  async runStateDoctor(): Promise<void> {
    await this.busyWhile(false, async () => {
      try {
        const report = await this.deps.invoke<StateDoctorReport>('parallel_mission_state_doctor', { repoRoot: this.repoRoot });
        this.set({ values: { ...this.state.values, state_doctor: report } });
        this.setError('state_doctor', null);
      } catch (error) {
        this.setError('state_doctor', errorText(error));
      }
    });
  }

  /**
   * The runner's commands for this repository. A load asked for while one runs is done again
   * after it (a script just written must show in the answer), and callers wait for that too.
   */
  loadVerificationCommands(): Promise<void> {
    if (this.commandsInFlight) {
      this.commandsAgain = true;
      return this.commandsInFlight;
    }
    this.commandsInFlight = (async () => {
      do {
        this.commandsAgain = false;
        try {
          const commands = await this.deps.invoke<VerificationCommands>('parallel_mission_verification_commands', { repoRoot: this.repoRoot });
          this.set({ verificationCommands: commands, verificationCommandsError: null });
        } catch (error) {
          this.set({ verificationCommands: null, verificationCommandsError: errorText(error) });
        }
      } while (this.commandsAgain && !this.closed);
    })().finally(() => {
      this.commandsInFlight = null;
    });
    return this.commandsInFlight;
  }

  /** Kept for the verification section: the runner result obtained in this session. */
  recordSessionRun(run: VerificationRunRecord): void {
    this.set({ sessionRun: run });
  }

  /** Lets a section run a command of its own under the shared busy flag. */
  withBusy<T>(work: () => Promise<T>): Promise<T> {
    return this.busyWhile(false, work);
  }

  setErrorLine(line: ErrorLine, error: string | null): void {
    this.setError(line, error);
  }

  setRecordLine(line: string, value: RecordLine | null): void {
    const recordLines = { ...this.state.recordLines };
    if (value === null) delete recordLines[line];
    else recordLines[line] = value;
    this.set({ recordLines });
  }

  /** Puts a record file the back end answered in place of the panel's copy. */
  setRecordFile(part: RecordPart, file: unknown): void {
    this.set({ values: { ...this.state.values, [part]: file } as PartValues });
  }

  /**
   * One record create: on success the answered file replaces the panel's copy and the status
   * line names the new record by `created_id`; on failure the copy stays and the line carries
   * the back end's text unchanged. A record stored whose graph mirror failed is in its file
   * already, so the file is reloaded rather than offered for a second store.
   */
  async submitRecord(action: RecordAction, draft: Record<string, unknown>): Promise<string | null> {
    return this.busyWhile(false, async () => {
      try {
        const answer = await this.deps.invoke<unknown>(action.cmd, { repoRoot: this.repoRoot, draft });
        const { file, createdId } = splitCreated(answer);
        this.setRecordFile(action.part, file);
        this.setRecordLine(action.line, { kind: action.kind, outcome: action.outcome, message: action.message, id: createdId });
        return createdId;
      } catch (error) {
        const text = errorText(error);
        const stored = MIRROR_FAILED.test(text);
        this.setRecordLine(action.line, { kind: action.kind, outcome: 'error', message: text, id: null, errorLead: action.errorLead, stored });
        if (stored) await this.reloadRecordFile(action.part, action.cmd);
        return null;
      }
    });
  }

  /** Reads one record file again through the read command of its create (`…_create` → `…s_read`). */
  private async reloadRecordFile(part: RecordPart, createCmd: string): Promise<void> {
    try {
      const file = await this.deps.invoke<unknown>(createCmd.replace(/_create$/, 's_read'), { repoRoot: this.repoRoot });
      this.setRecordFile(part, file);
      this.setError(part, null);
    } catch (error) {
      this.setError(part, errorText(error));
    }
  }

  /** A completion run's status changed (accepted or cancelled), the answered file kept. */
  updateRunStatus(line: string, kind: string, runId: string, status: string, message: string, errorLead: string): Promise<boolean> {
    return this.updateRun(line, kind, runId, { status }, message, errorLead);
  }

  /** A completion run changed (its status, phase, next actions or note), the answered file kept. */
  async updateRun(line: string, kind: string, runId: string, update: Record<string, unknown>, message: string, errorLead: string): Promise<boolean> {
    return this.busyWhile(false, async () => {
      try {
        const answer = await this.deps.invoke<unknown>('parallel_mission_completion_run_update', { repoRoot: this.repoRoot, runId, update });
        const { file, createdId } = splitCreated(answer);
        this.setRecordFile('completion_runs', file);
        this.setRecordLine(line, { kind, outcome: 'recorded', message, id: createdId });
        return true;
      } catch (error) {
        const text = errorText(error);
        const stored = MIRROR_FAILED.test(text);
        this.setRecordLine(line, { kind, outcome: 'error', message: text, id: null, errorLead, stored });
        if (stored) await this.reloadRecordFile('completion_runs', 'parallel_mission_completion_run_create');
        return false;
      }
    });
  }

  /**
   * A guarded repository command (worktree creation, physical merge) whose refusals are answers:
   * the answer is handed back and shown; only a failure of the command is an error.
   */
  async guarded<T extends { status: string; message: string }>(
    line: string,
    kind: string,
    cmd: string,
    request: Record<string, unknown>,
    errorLead: string,
  ): Promise<T | null> {
    return this.busyWhile(false, async () => {
      try {
        const answer = await this.deps.invoke<T>(cmd, { repoRoot: this.repoRoot, request });
        this.setRecordLine(line, { kind, outcome: 'answered', message: `${answer.status}: ${answer.message}`, id: null });
        return answer;
      } catch (error) {
        this.setRecordLine(line, { kind, outcome: 'error', message: errorText(error), id: null, errorLead });
        return null;
      }
    });
  }

  setRunForm(patch: Partial<RunForm>): void {
    this.set({ runForm: { ...this.state.runForm, ...patch } });
  }

  resetRunForm(): void {
    this.set({ runForm: emptyRunForm() });
  }

  setRegistry(registry: RegistryFile): void {
    this.set({ values: { ...this.state.values, registry } });
  }
}
