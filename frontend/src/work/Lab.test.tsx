import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { EvalPanel } from './EvalPanel';
import { Lab } from './Lab';
import type { InvokeFn } from './lab/pull';
import { createRepStore } from './lab/repStore';

afterEach(cleanup);

type Handler = (args: Record<string, unknown>) => unknown;

function backEnd(overrides: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers: Record<string, Handler> = {
    memory_query: () => [],
    graph_query: () => [{ node_id: 's/work_item/login', title: 'Fix the login loop', status: 'new' }],
    code_detect_commands: () => [{ label: 'test', command: 'npm test' }],
    workitem_create: () => ({ node_id: 's/work_item/lab-1' }),
    workitem_remember_action: () => ({}),
    workitem_attach_evidence: () => ({}),
    code_git_status: () => ({ branch: 'main', files: [{ status: 'M', path: 'src/api/user.ts' }] }),
    code_git_diff: () => ({ path: 'src/api/user.ts', original: 'a\nb\nc\n', modified: 'a\nB\nc\n', tracked: true }),
    pane_codex_rollout_path: () => '/rollout.jsonl',
    read_codex_transcript: () => ({ messages: [{ role: 'assistant', text: 'Fixed it.\nAll tests pass' }] }),
    ...overrides,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw new Error(`no ${cmd}`);
    return h(args);
  }) as InvokeFn;
  return { invoke, calls, of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

function mount(b: ReturnType<typeof backEnd>, paneId: string | null, store = createRepStore(), lang = 'en') {
  const status = createSessionStatusStore(memoryStore());
  status.setProvider('p1', 'codex');
  let closed = 0;
  const texts = memoryStore({ 'veskel.lang': lang });
  const ui = (pane: string | null) => (
    <TextProvider store={texts}>
      <Lab startupId="s" paneId={pane} invoke={b.invoke} status={status} store={store} copy={async () => true} onClose={() => closed++} />
    </TextProvider>
  );
  const r = render(ui(paneId));
  return { store, rerender: (pane: string | null) => r.rerender(ui(pane)), closed: () => closed };
}

const region = (name: string) => screen.getByRole('region', { name });
const field = (scope: HTMLElement, label: string) => within(scope).getByLabelText(label) as HTMLTextAreaElement;

describe('Lab drawer', () => {
  it('locks only a written prediction, on a new work item, and then reads it back only', async () => {
    const b = backEnd();
    mount(b, 'p1');
    const s1 = region('① Acceptance contract — before the AI runs');
    const lock = within(s1).getByRole('button', { name: '🔒 Lock prediction' }) as HTMLButtonElement;
    expect(lock.disabled).toBe(true);
    await within(s1).findByText('npm test');
    fireEvent.change(field(s1, 'Problem'), { target: { value: '  Login loops  ' } });
    fireEvent.change(field(s1, 'Risky files (predicted)'), { target: { value: 'api' } });
    fireEvent.click(within(s1).getByRole('checkbox'));
    expect(lock.disabled).toBe(false);
    fireEvent.click(lock);
    await within(s1).findByText(/Locked on s\/work_item\/lab-1/);
    expect(b.of('workitem_create')).toEqual([
      { startupId: 's', title: 'Login loops', body: expect.stringMatching(/^Rep type: modify existing\n[^]*\nVerify commands:\n {2}\$ npm test$/), domain: 'code', sourceKind: 'lab', risk: 'high' },
    ]);
    expect(b.of('workitem_remember_action')).toEqual([
      {
        startupId: 's',
        workItemId: 's/work_item/lab-1',
        actionKind: 'predict_lock',
        title: '예측/인수계약 잠금 (lock-before-reveal)',
        body: 'AI 결과를 보기 전에 잠근, 수정 불가한 falsifiable 계약.',
        artifactTitle: 'Locked contract + prediction',
        artifactBody: b.of('workitem_create')[0]!.body,
        artifactType: 'lab_contract',
      },
    ]);
    expect(field(s1, 'Problem').readOnly).toBe(true);
    expect((within(s1).getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);
    expect(within(s1).queryByLabelText('🔗 Start from a work item')).toBeNull();
    expect(lock.disabled).toBe(true);
  });

  it('a failed lock says so, and the retry records on the work item already made', async () => {
    let fail = true;
    const b = backEnd({
      workitem_remember_action: () => {
        if (fail) throw new Error('GraphStore is locked');
        return {};
      },
    });
    mount(b, 'p1');
    const s1 = region('① Acceptance contract — before the AI runs');
    fireEvent.change(field(s1, 'Out-of-scope (do NOT touch)'), { target: { value: 'migrations' } });
    fireEvent.click(within(s1).getByRole('button', { name: '🔒 Lock prediction' }));
    await screen.findByText('Lock failed: GraphStore is locked');
    fail = false;
    fireEvent.click(within(s1).getByRole('button', { name: '🔒 Lock prediction' }));
    await within(s1).findByText(/Locked on/);
    expect(b.of('workitem_create')).toHaveLength(1);
    expect(b.of('workitem_create')[0]!.title).toBe('Lab mission');
    expect(b.of('workitem_remember_action').map((a) => a.workItemId)).toEqual(['s/work_item/lab-1', 's/work_item/lab-1']);
  });

  it('starting from a work item copies its title and records on it', async () => {
    const b = backEnd();
    mount(b, 'p1');
    const s1 = region('① Acceptance contract — before the AI runs');
    const picker = within(s1).getByLabelText('🔗 Start from a work item') as HTMLSelectElement;
    await within(picker).findByText('Fix the login loop · new');
    fireEvent.change(picker, { target: { value: 's/work_item/login' } });
    expect(field(s1, 'Problem').value).toBe('Fix the login loop');
    fireEvent.click(within(s1).getByRole('button', { name: '🔒 Lock prediction' }));
    await within(s1).findByText(/Locked on s\/work_item\/login/);
    expect(b.of('workitem_create')).toEqual([]);
  });

  it('a pull without an active pane says so and still opens the later sections', async () => {
    const b = backEnd();
    const store = createRepStore();
    store.update('', (r) => ({ ...r, locked: true, missionId: 'm' }));
    mount(b, null, store);
    expect(screen.queryByRole('region', { name: '⑥ Verdict + score' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '⟳ Pull this session' }));
    await screen.findByText('(No active session — run the AI in a terminal pane, then press again.)');
    expect(screen.getByRole('region', { name: '🧪 Verify — AI claim ≠ evidence' })).toBeTruthy();
    expect(screen.getByRole('region', { name: "④ Face-off — your review vs the AI's" })).toBeTruthy();
    expect(screen.getByRole('region', { name: '⑥ Verdict + score' })).toBeTruthy();
    expect(b.of('workitem_attach_evidence')).toEqual([]);
  });

  it('switching to another pane and back restores the first pane’s rep; closing keeps it', async () => {
    const b = backEnd();
    const m = mount(b, 'p1');
    fireEvent.change(field(region('① Acceptance contract — before the AI runs'), 'Hypothesis'), { target: { value: 'seconds vs ms' } });
    m.rerender('p2');
    expect(field(region('① Acceptance contract — before the AI runs'), 'Hypothesis').value).toBe('');
    m.rerender('p1');
    expect(field(region('① Acceptance contract — before the AI runs'), 'Hypothesis').value).toBe('seconds vs ms');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(m.closed()).toBe(1);
    cleanup();
    mount(b, 'p1', m.store);
    expect(field(region('① Acceptance contract — before the AI runs'), 'Hypothesis').value).toBe('seconds vs ms');
  });

  it('pulls, reviews, faces off and seals a scored rep', async () => {
    const b = backEnd();
    const store = createRepStore();
    store.update('p1', (r) => ({ ...r, locked: true, missionId: 'm', prediction: { ...r.prediction, riskyFiles: 'api' } }));
    mount(b, 'p1', store);
    fireEvent.click(screen.getByRole('button', { name: '⟳ Pull this session' }));
    const s2 = region('② AI result — what this session actually did');
    await within(s2).findByText('Branch: main');
    expect(within(s2).getByTestId('lab-answer').textContent).toBe('Fixed it.\nAll tests pass');
    expect(within(within(s2).getByTestId('lab-claims')).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Fixed it.', 'All tests pass']);
    expect(b.of('workitem_attach_evidence')[0]).toEqual({
      startupId: 's',
      workItemId: 'm',
      title: 'AI 결과 + 변경 파일 스냅샷',
      body: 'Fixed it.\nAll tests pass\n\n--- changed files ---\nM src/api/user.ts',
      uri: '',
      evidenceKind: 'note',
    });

    const s4 = region("④ Face-off — your review vs the AI's");
    const paste = within(s4).getByRole('textbox') as HTMLTextAreaElement;
    expect(paste.disabled).toBe(true);

    fireEvent.click(within(s2).getByRole('button', { name: /src\/api\/user\.ts/ }));
    const hunk = await screen.findByRole('group', { name: 'Hunk 1/1' });
    expect(hunk.querySelector('pre')!.textContent).toBe('  a- b+ B  c');
    const s6 = region('⑥ Verdict + score');
    expect(within(s6).getByTestId('lab-gaps').textContent).toBe('🔒 Cannot seal yet — judge every hunk · write a rationale');
    fireEvent.change(within(hunk).getByLabelText('severity'), { target: { value: 'blocking' } });
    fireEvent.change(within(hunk).getByLabelText('dimension'), { target: { value: 'correct' } });
    fireEvent.change(within(hunk).getByLabelText('why'), { target: { value: 'blocking: upper-casing B breaks the lookup key → crash' } });
    expect(paste.disabled).toBe(false);
    fireEvent.change(paste, { target: { value: 'file | severity | dimension | claim\nsrc/api/user.ts:2 | blocking | correctness | key case\nsrc/db.ts:9 | consider | tests | no test' } });
    expect(within(s4).getByText('❌ You missed · 1')).toBeTruthy();
    expect(within(s6).getByTestId('lab-gaps').textContent).toBe('🔒 Cannot seal yet — reconcile the misses · write a rationale');
    fireEvent.change(within(s4).getByLabelText('Reconcile the misses — why did you miss them?'), { target: { value: 'never opened db.ts' } });
    const rationale = within(s6).getByLabelText('Rationale — your judgement in your own words');
    fireEvent.change(rationale, { target: { value: 'too few words here' } });
    expect(within(s6).getByTestId('lab-gaps').textContent).toBe('🔒 Cannot seal yet — Too short — write your judgement in at least 12 words.');
    fireEvent.change(rationale, { target: { value: 'The key change is wrong for mixed case users and nothing tests the lookup path yet' } });
    expect(within(s6).queryByTestId('lab-gaps')).toBeNull();
    // coverage 1, catch 1/2, precision 1, tone 1, predict 1
    expect(within(s6).getByTestId('lab-score').textContent).toBe('Score 90/100');

    await act(async () => fireEvent.click(within(s6).getByRole('button', { name: 'REQUEST-CHANGES' })));
    await within(s6).findByTestId('lab-sealed');
    expect(within(s6).getByTestId('lab-sealed').textContent).toBe('✓ Sealed: REQUEST-CHANGES (score 90). Saved to operating memory.');
    const card = [
      '평결: REQUEST-CHANGES',
      '점수 90/100 — 커버리지 100% · 캐치 50% · 정밀 100% · 말투 100% · 예측 100%',
      '놓친 차원: tests',
      '근거: The key change is wrong for mixed case users and nothing tests the lookup path yet',
      '놓침 반성: never opened db.ts',
    ].join('\n');
    expect(b.of('workitem_attach_evidence').at(-1)).toEqual({ startupId: 's', workItemId: 'm', title: '평결 REQUEST-CHANGES · 점수 90', body: card, uri: '', evidenceKind: 'note' });
    expect(b.of('workitem_remember_action').at(-1)).toEqual({
      startupId: 's',
      workItemId: 'm',
      actionKind: 'mark_done',
      title: 'Lab 평결: REQUEST-CHANGES (점수 90)',
      body: '놓친 차원: tests',
      artifactTitle: 'Lab scorecard',
      artifactBody: card,
      artifactType: 'lab_scorecard',
    });
    expect((rationale as HTMLTextAreaElement).readOnly).toBe(true);
    expect(within(s6).queryByRole('button', { name: 'ACCEPT' })).toBeNull();
  });

  it('names a diff too large to review and holds the seal on it', async () => {
    const big = Array.from({ length: 700 }, (_, i) => `line ${i}`).join('\n');
    const b = backEnd({ code_git_diff: () => ({ original: big, modified: `${big}\nnew`, tracked: true }) });
    const store = createRepStore();
    store.update('p1', (r) => ({ ...r, locked: true, pulled: true, files: [{ status: 'M', path: 'big.ts' }], rationale: 'x '.repeat(20) }));
    mount(b, 'p1', store);
    fireEvent.click(screen.getByRole('button', { name: /big\.ts/ }));
    await screen.findByText(/This diff is too large to review here \(1401 lines\)/);
    expect(screen.getByTestId('lab-gaps').textContent).toBe('🔒 Cannot seal yet — the open diff is too large to review here · ');
  });

  it('a failed diff shows one line', async () => {
    const b = backEnd({ code_git_diff: () => { throw new Error('path is outside the granted folder'); } });
    const store = createRepStore();
    store.update('p1', (r) => ({ ...r, locked: true, pulled: true, files: [{ status: 'M', path: 'x.ts' }] }));
    mount(b, 'p1', store);
    fireEvent.click(screen.getByRole('button', { name: /x\.ts/ }));
    await screen.findByText('diff failed: path is outside the granted folder');
  });

  it('speaks Korean after the interface language, with the seal waiting on a hunk and a rationale', async () => {
    const b = backEnd();
    const store = createRepStore();
    store.update('', (r) => ({ ...r, locked: true, missionId: 'm', files: [{ status: 'M', path: 'src/api/user.ts' }] }));
    mount(b, null, store, 'ko');
    fireEvent.click(screen.getByRole('button', { name: '⟳ 이 세션 불러오기' }));
    await screen.findByText('(활성 세션이 없어 — 터미널 pane에서 AI를 돌린 뒤 다시 눌러.)');
    fireEvent.click(within(region('② AI 결과 — 이 세션이 진짜 뭘 했나')).getByRole('button', { name: /src\/api\/user\.ts/ }));
    await screen.findByRole('group', { name: '헌크 1/1' });
    expect(screen.getByTestId('lab-gaps').textContent).toBe('🔒 봉인 불가 — 헌크 전부 평결 · 근거 작성');
    expect(screen.getByTestId('lab-hits').textContent).toBe('✅ 맞춘 파일 0 / 전체 1');
    expect(region('③ 리뷰 — 네가 먼저')).toBeTruthy();
  });

  it('shows the reviewer level from earlier scorecards', async () => {
    const body = '평결: ACCEPT\n점수 64/100 — …\n놓친 차원: tests\n근거: r\n놓침 반성: (없음)';
    const b = backEnd({ memory_query: (a) => ((a.query as { text: string }).text === '점수' ? [{ body }] : [{ title: '📓 배운 것', body: 'check the cookie path', created_at: 'x' }]) });
    mount(b, 'p1');
    await waitFor(() => expect(screen.getByTestId('lab-level').textContent).toBe('📈 Reviewer level — last 1 average 64/100 · 1 in total · often missed: tests (100%) → look there first this time'));
    expect(screen.getByText('📚 Learned in past reps · 1 — skim before you predict')).toBeTruthy();
    expect(b.of('memory_query')).toEqual([
      { query: { startup_id: 's', text: '점수', limit: 60 } },
      { query: { startup_id: 's', text: '배운 것', limit: 40 } },
    ]);
  });
});

describe('evaluation panel', () => {
  it('reads both lists in parallel, a failed one as empty, and reloads', async () => {
    const b = backEnd({
      graph_query: (a) => {
        if ((a.nodeTypes as string[])[0] === 'verification_receipt') throw new Error('down');
        return [{ artifact_type: 'lab_scorecard', body: '평결: ACCEPT\n점수 88/100 — 커버리지 100% · 캐치 100% · 정밀 100% · 말투 40% · 예측 100%', created_at: '2026-05-01T10:00:00Z' }];
      },
    });
    render(
      <TextProvider store={memoryStore({ 'veskel.lang': 'ko' })}>
        <EvalPanel startupId="s" invoke={b.invoke} onClose={() => {}} />
      </TextProvider>,
    );
    await screen.findByTestId('eval-summary');
    expect(screen.getByTestId('eval-summary').textContent).toBe('1회 봉인 · 평균 88/100');
    expect(screen.getByText('88/100')).toBeTruthy();
    expect(screen.getByText('영수증 0건')).toBeTruthy();
    expect(b.of('graph_query')).toEqual([
      { startupId: 's', nodeTypes: ['artifact'], limit: 1000 },
      { startupId: 's', nodeTypes: ['verification_receipt'], limit: 5000 },
    ]);
    fireEvent.click(screen.getByRole('button', { name: '↻ 새로고침' }));
    await screen.findByTestId('eval-summary');
    expect(b.of('graph_query')).toHaveLength(4);
  });
});
