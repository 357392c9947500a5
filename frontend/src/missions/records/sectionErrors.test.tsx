// The record sections inside the real panel against a stand-in back end: every section shows a
// refused record in Korean with the back end's words in the tooltip; a saved run's phase, next
// actions and note are edited and saved; Human Acceptance saves with its preset evidence on a
// blocked gate; a drafted packet's acceptance is edited on the form and reaches its prompt.
import { cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { lookup, type Lang } from '../../i18n/dictionary';
import { TextProvider } from '../../i18n/TextProvider';
import { MissionControlPanel } from '../MissionControlPanel';
import type { ViewId } from '../panelModel';
import { scanOf } from '../testFixtures';
import { SNAPSHOT_PARTS } from '../types';

afterEach(cleanup);
configure({ asyncUtilTimeout: 10_000 });

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

const envelope = (key: string, records: unknown[], at = 1) => ({ schema_version: 1, repo_root: '/work/shop', state_path: '/work/shop/.veskel/mission-control/x.json', updated_at_ms: at, [key]: records });
const packet = { id: 'W01', title: 'UI', focus: 'f', risk_level: 'standard', suggested_files: [], acceptance: [], prompt: 'p' };
const run = (over: Record<string, unknown> = {}) => ({
  id: 'run-1', title: 'Ship it', source_request: null, outcome: 'o', risk_level: 'standard', status: 'intake', current_phase: 'intent', required_controls: [],
  human_approval_required: false, next_actions: ['Copy 1 worker packet prompt(s) into the selected session(s).'], captain_note: null, worker_packets: [packet],
  created_at_ms: 1, updated_at_ms: 1, ...over,
});
const keyValue = (lang: Lang) => ({ get: () => lang, set: () => true, remove: () => true, keys: () => [] });

function setUp(lang: Lang, view: ViewId, handle: Handler, values: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (cmd === 'parallel_mission_snapshot') {
      const extra = Object.fromEntries(Object.entries(values).map(([k, v]) => [k, { value: v, error: null }]));
      return { ...parts, repo_root: '/work/shop', loaded_at_ms: 1, scan: { value: scanOf([]), error: null }, ...extra };
    }
    if (cmd === 'parallel_mission_scan') return scanOf([]);
    return handle(cmd, args);
  };
  const deps = { invoke: invoke as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>, listen: () => () => {}, isVisible: () => true };
  render(
    <TextProvider store={keyValue(lang)}>
      <MissionControlPanel repoRoot="/work/shop" initialView={view} deps={deps} />
    </TextProvider>,
  );
  return { calls, sent: (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a) };
}

const ko = (key: string) => lookup('ko', key);
const region = async (key: string, lang: Lang = 'ko') => within(await screen.findByRole('region', { name: lookup(lang, key) }));
type Region = Awaited<ReturnType<typeof region>>;

async function pasted(s: Region) {
  fireEvent.click(s.getByRole('button', { name: ko('mrec.inbox.fallback') }));
  fireEvent.change(s.getByLabelText(ko('mrec.inbox.workerId')), { target: { value: 'w01' } });
  fireEvent.change(s.getByLabelText(ko('mrec.inbox.pasted')), { target: { value: '# W01 결과\nStatus: DONE\n## Changed files\n- `src/app.ts`' } });
}

const savedRuns = { completion_runs: envelope('runs', [run()]) };

// [what, view, section title key, preparation, button key, the back end's refusal, values loaded]
const CASES: Array<[string, ViewId, string, (s: Region) => Promise<void> | void, string, string, Record<string, unknown>?]> = [
  ['save a controlled run', 'plan', 'mrec.cc.title', (s) => {
    fireEvent.change(s.getByLabelText(ko('mrec.cc.runTitle')), { target: { value: '제목' } });
    fireEvent.change(s.getByLabelText(ko('mrec.cc.outcome')), { target: { value: '결과' } });
  }, 'mrec.cc.save', 'completion-control title must be 160 bytes or less'],
  ['mark a run accepted', 'plan', 'mrec.cc.title', () => {}, 'mrec.cc.markAccepted', 'completion-control run run-1 is not tracked', savedRuns],
  ['save a run\'s edit', 'plan', 'mrec.cc.title', () => {}, 'mrec.cc.saveEdit', 'completion-control phase is required', savedRuns],
  ['record a result request', 'results', 'mrec.inbox.title', () => {}, 'mrec.inbox.recordReissue', 'completion-control reissue event summary must be 2000 bytes or less', savedRuns],
  ['record the open requests', 'results', 'mrec.inbox.title', () => {}, 'mrec.inbox.recordOpen', 'unknown Davedaz Udedizo reissue event kind: open', savedRuns],
  ['save a pasted review snapshot', 'results', 'mrec.inbox.title', pasted, 'mrec.inbox.saveSnapshot', 'Davedaz Udedizo review snapshot status must be a short slug'],
  ['record a pasted review finding', 'results', 'mrec.inbox.title', pasted, 'mrec.inbox.recordFinding', 'Davedaz Udedizo review finding evidence list must be 20 items or fewer'],
  ['record a fix reissue', 'results', 'mrec.inbox.title', pasted, 'mrec.inbox.recordFix', 'completion-control reissue prompt excerpt must be 4000 bytes or less'],
  ['save a Final Gate snapshot', 'merge', 'mrec.gate.title', () => {}, 'mrec.gate.saveSnapshot', 'Davedaz Udedizo review snapshot payload must be 80000 bytes or less'],
  ['record a gate finding', 'merge', 'mrec.gate.title', () => {}, 'mrec.gate.recordFinding', 'completion-control review finding detail is required'],
  ['record a human decision', 'merge', 'mrec.gate.title', () => {}, 'mrec.gate.recordDecision', 'unknown Davedaz Udedizo merge decision status: blocked '],
  ['record a merge receipt', 'merge', 'mrec.gate.title', () => {}, 'mrec.gate.recordReceipt', 'merged receipt requires a merge commit hash'],
  ['record a human acceptance', 'merge', 'mrec.accept.title', () => {}, 'mrec.accept.record', 'Davedaz Udedizo review snapshot acceptance target id must be a safe single path segment'],
  ['record an external approval', 'actions', 'mrec.approval.title', () => {}, 'mrec.approval.record', 'approved medium/high/critical external approval requires a rollback plan'],
  ['record an execution receipt', 'actions', 'mrec.exec.title', () => {}, 'mrec.exec.record', 'executed medium/high/critical receipt requires a linked external approval id'],
  ['record a learning event', 'actions', 'mrec.learn.title', () => {}, 'mrec.learn.record', 'completion-control learning event lesson is required'],
];

describe('record sections on a Korean screen', () => {
  it.each(CASES)('%s: the refusal in Korean, the original in the tooltip', async (_, view, title, prepare, button, message, values = {}) => {
    setUp('ko', view, () => {
      throw message;
    }, values);
    const s = await region(title);
    await prepare(s);
    fireEvent.click(await s.findByRole('button', { name: ko(button) }));
    const alert = await s.findByRole('alert');
    const shown = alert.querySelector('[data-backend-error="known"]');
    expect(shown, alert.textContent ?? '').not.toBeNull();
    expect(shown!.getAttribute('title')).toBe(ko('backend.original').replace('{text}', message));
    expect(shown!.textContent).toMatch(/[\uac00-\ud7a3]/);
    expect(shown!.textContent).not.toContain(message.trim());
  });
});

describe('a saved run edited in the panel', () => {
  it.each(['en', 'ko'] as const)('%s: phase, next actions and note saved through the update, a success line, the form from the answer', async (lang) => {
    const t = (key: string) => lookup(lang, key);
    const { sent } = setUp(lang, 'plan', (cmd, args) => {
      expect(cmd).toBe('parallel_mission_completion_run_update');
      const u = args.update as { current_phase: string; next_actions: string[]; captain_note: string };
      return { ...envelope('runs', [run({ current_phase: u.current_phase.trim(), next_actions: u.next_actions, captain_note: u.captain_note.trim() || null, updated_at_ms: 2 })], 2), created_id: 'run-1' };
    }, savedRuns);
    await region('mrec.cc.title', lang);
    const card = within(await waitFor(() => document.querySelector<HTMLElement>('[data-run="run-1"]')!));
    expect((card.getByLabelText(t('mrec.cc.phase')) as HTMLInputElement).value).toBe('intent');
    fireEvent.change(card.getByLabelText(t('mrec.cc.phase')), { target: { value: ' 검증 ' } });
    fireEvent.change(card.getByLabelText(t('mrec.cc.nextActions')), { target: { value: 'W01 결과 문서 읽기\n\n  통합 검증 돌리기  \n' } });
    fireEvent.change(card.getByLabelText(t('mrec.cc.captainNote')), { target: { value: '머지 전에 캡틴이 본다' } });
    fireEvent.click(card.getByRole('button', { name: t('mrec.cc.saveEdit') }));
    await waitFor(() => expect(card.getAllByRole('status').map((e) => e.textContent)).toContain(`${t('mrec.kind.run')} ${t('mrec.outcome.recorded')}: ${t('mrec.cc.editMsg')} run-1`));
    expect(sent('parallel_mission_completion_run_update')).toEqual([
      { repoRoot: '/work/shop', runId: 'run-1', update: { current_phase: ' 검증 ', next_actions: ['W01 결과 문서 읽기', '통합 검증 돌리기'], captain_note: '머지 전에 캡틴이 본다' } },
    ]);
    // the card shows the stored run, and its form starts again from it
    await waitFor(() => expect((card.getByLabelText(t('mrec.cc.phase')) as HTMLInputElement).value).toBe('검증'));
    expect((card.getByLabelText(t('mrec.cc.nextActions')) as HTMLTextAreaElement).value).toBe('W01 결과 문서 읽기\n통합 검증 돌리기');
  });

  it('cuts a phase and next actions past their byte limits before sending them', async () => {
    const { sent } = setUp('ko', 'plan', () => ({ ...envelope('runs', [run({ updated_at_ms: 2 })], 2), created_id: 'run-1' }), savedRuns);
    await region('mrec.cc.title');
    const card = within(await waitFor(() => document.querySelector<HTMLElement>('[data-run="run-1"]')!));
    fireEvent.change(card.getByLabelText(ko('mrec.cc.phase')), { target: { value: '통합 검증 단계'.repeat(20) } });
    fireEvent.change(card.getByLabelText(ko('mrec.cc.nextActions')), { target: { value: '결과 문서를 읽는다 '.repeat(40) } });
    fireEvent.click(card.getByRole('button', { name: ko('mrec.cc.saveEdit') }));
    await waitFor(() => expect(sent('parallel_mission_completion_run_update')).toHaveLength(1));
    const update = sent('parallel_mission_completion_run_update')[0]!.update as { current_phase: string; next_actions: string[] };
    const bytes = (text: string) => new TextEncoder().encode(text).length;
    expect(bytes(update.current_phase)).toBeLessThanOrEqual(120);
    expect(update.next_actions.map(bytes).every((n) => n <= 300)).toBe(true);
  });
});

// What the back end checks of a human acceptance's evidence, with its messages.
function acceptanceEvidenceCheck(evidence: string[]): string | null {
  if (evidence.length === 0) return 'Davedaz Udedizo review finding requires at least one evidence item';
  if (evidence.length > 20) return 'Davedaz Udedizo review finding evidence list must be 20 items or fewer';
  for (const item of evidence) {
    if (item.trim() === '') return 'completion-control review finding evidence is required';
    if (new TextEncoder().encode(item.trim()).length > 2000) return 'completion-control review finding evidence must be 2000 bytes or less';
  }
  return null;
}

describe('Human Acceptance on a blocked gate', () => {
  it.each(['en', 'ko'] as const)('%s: "Needs changes" with the preset evidence saves, the form showing the joined item', async (lang) => {
    const t = (key: string) => lookup(lang, key);
    const { sent } = setUp(lang, 'merge', (cmd, args) => {
      expect(cmd).toBe('parallel_mission_human_acceptance_create');
      const wrong = acceptanceEvidenceCheck((args.draft as { evidence: string[] }).evidence);
      if (wrong) throw wrong;
      return { ...envelope('acceptances', [{ id: 'acceptance-needs-changes-1', ...(args.draft as object), created_at_ms: 2 }], 2), created_id: 'acceptance-needs-changes-1' };
    });
    const gate = await region('mrec.gate.title', lang);
    expect(gate.getByTestId('final-gate-status').textContent).toBe(t('mview.status.blocked'));
    const s = await region('mrec.accept.title', lang);
    expect((s.getByLabelText(t('mrec.status')) as HTMLSelectElement).value).toBe('needs_changes');
    const shown = (s.getByLabelText(t('mrec.evidence')) as HTMLTextAreaElement).value.split('\n');
    expect(shown).toHaveLength(20);
    expect(shown[19]).toContain('; ');
    fireEvent.click(s.getByRole('button', { name: t('mrec.accept.record') }));
    await waitFor(() => expect(s.getByRole('status').textContent).toContain('acceptance-needs-changes-1'));
    expect(s.queryByRole('alert')).toBeNull();
    expect((sent('parallel_mission_human_acceptance_create')[0]!.draft as { evidence: string[] }).evidence).toEqual(shown);
  });
});

describe('a drafted packet\'s acceptance on the form', () => {
  it('is edited one per line, reaches the packet prompt, and is saved as edited', async () => {
    const { sent } = setUp('en', 'plan', (cmd, args) => {
      expect(cmd).toBe('parallel_mission_completion_run_create');
      return { ...envelope('runs', [run({ title: (args.draft as { title: string }).title })]), created_id: 'run-1' };
    });
    const s = await region('mrec.cc.title', 'en');
    fireEvent.change(s.getByLabelText('Full request'), { target: { value: 'Fix the export button\nIt must keep the CSV format' } });
    fireEvent.click(s.getByRole('button', { name: 'Draft Plan From Request' }));
    const card = within(await waitFor(() => document.querySelector<HTMLElement>('[data-packet="W01"]')!));
    const area = card.getByLabelText('Packet acceptance (one per line)') as HTMLTextAreaElement;
    expect(area.value.split('\n')[0]).toMatch(/^Packet focus is satisfied: /);
    fireEvent.change(area, { target: { value: 'The export keeps the CSV header\n\nA test covers the export' } });
    fireEvent.click(s.getByRole('button', { name: 'Save Controlled Run' }));
    await waitFor(() => expect(sent('parallel_mission_completion_run_create')).toHaveLength(1));
    const saved = (sent('parallel_mission_completion_run_create')[0]!.draft as { worker_packets: Array<{ acceptance: string[]; prompt: string }> }).worker_packets[0]!;
    expect(saved.acceptance).toEqual(['The export keeps the CSV header', 'A test covers the export']);
    expect(saved.prompt).toContain('Acceptance:\n- The export keeps the CSV header\n- A test covers the export\n\n');
    expect(saved.prompt).not.toContain('Packet focus is satisfied');
  });
});
