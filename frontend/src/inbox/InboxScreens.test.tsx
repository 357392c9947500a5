import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LANG_KEY } from '../i18n/dictionary';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { findWidgetDefinition, listWidgetDefinitions, resetRegisteredWidgets } from '../widgets/registry';
import { ConnectorInboxCard, ConnectorInboxScreen, RunCard, RunScreen } from './InboxScreens';
import { INBOX_SCREENS, type GraphNode, type InvokeFn } from './inboxModel';
import { registerAreaScreens } from './registerAreaScreens';

const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
const HOSTILE = '<img src=x onerror="window.__hit=1">';

function backend(initial: GraphNode[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const nodes = [...initial];
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    graph_list: () => [...nodes, { node_id: 'x', startup_id: 'other', node_type: 'issue', domain: 'ci', title: 'CI 실패: foreign (main)', evidence: { source: 'github' } }],
    sync_now: () => ({ added: 0, scopes: [] }),
    'plugin:opener|open_url': () => null,
    ...extra,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw new Error(`unknown command: ${cmd}`);
    return h(args);
  }) as InvokeFn;
  return { nodes, calls, invoke, called: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const run = (id: string, title: string, minutes: number, body: unknown) => ({
  node_id: `s/github/${id}`,
  startup_id: 's',
  node_type: 'issue',
  domain: 'ci',
  title,
  body,
  created_at: ago(minutes),
  evidence: { source: 'github', occurred_at: ago(minutes) },
});

beforeEach(() => resetRegisteredWidgets());
afterEach(cleanup);

describe('the Run screen', () => {
  it('groups CI failures, diagnoses the linked workflow once, shows summaries and logs as text and opens only web links', async () => {
    const b = backend(
      [
        run('1', `[o/r] CI 실패: test (main) ${HOSTILE}`, 5, 'https://github.com/o/r/actions/runs/1'),
        run('2', '[o/r] CI 실패: test (dev)', 50, 'https://github.com/o/r/actions/runs/2'),
        run('3', '[o/r] CI 실패: lint (main)', 70, 'no link here'),
        { node_id: 's/vercel/d1', startup_id: 's', node_type: 'issue', domain: 'infra', title: 'Deploy failed', body: 'line one\nline two', created_at: ago(3), evidence: { source: 'vercel' } },
      ],
      {
        github_ci_diagnosis: (a) => {
          b.nodes.push({
            node_id: 's/ci-cause/1',
            startup_id: 's',
            node_type: 'learning',
            domain: 'ci',
            body: `문제: tests fail ${HOSTILE}\n해결: fix the fixture`,
            evidence: { workflow: a.workflow, failed_step: 'Run tests', error_lines: 'FAIL a.test.ts\n  expected 1' },
          });
          return { cached: false };
        },
      },
    );
    render(<RunScreen startupId="s" invoke={b.invoke} />);
    const region = screen.getByRole('region', { name: '⚙️ Run — Deploy · CI · incidents' });
    await within(region).findByText('⚠️ test 2 · lint 1 failing · latest 5m ago');
    const test = within(region).getByRole('article', { name: 'test' });
    await within(test).findByText(/문제: tests fail/);
    expect(within(test).getByText('Run tests').className).toContain('bad');
    expect(within(test).getByText('FAIL a.test.ts', { exact: false }).tagName).toBe('PRE');
    expect(within(test).getByText('🔁 failed 2×')).toBeTruthy();
    expect(b.called('github_ci_diagnosis').map((c) => c.args)).toEqual([{ startupId: 's', runUrl: 'https://github.com/o/r/actions/runs/1', workflow: 'test' }]);
    // the lint group's newest body is no link: never sent, and the screen says so
    const lint = within(region).getByRole('article', { name: 'lint' });
    expect(within(lint).getByText('Not diagnosed: the newest failure names no run to read.')).toBeTruthy();
    expect(within(lint).queryByText(/Analyzing the cause/)).toBeNull();
    // the incident keeps its body as text under its details
    expect(within(region).getByText('Deploy failed')).toBeTruthy();
    expect(within(region).getByText('Details · log ▾')).toBeTruthy();
    expect(region.querySelector('img')).toBeNull();

    // a later reload does not start a second diagnosis of the same workflow
    fireEvent.click(within(region).getByRole('button', { name: 'Sync now' }));
    await waitFor(() => expect(b.called('graph_list').length).toBeGreaterThanOrEqual(3));
    expect(b.called('github_ci_diagnosis')).toHaveLength(1);

    fireEvent.click(within(test).getAllByText('Open ↗')[0]!);
    expect(b.called('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: 'https://github.com/o/r/actions/runs/1' }]);
  });

  it('shows the error lines of a cause the agent did not answer and asks again for it; a failed call says why', async () => {
    const url = 'https://github.com/o/r/actions/runs/1';
    const failed = { node_id: 's/ci-cause/o-r-test-1', startup_id: 's', node_type: 'learning', domain: 'ci', body: 'FAIL a.test.ts', evidence: { workflow: 'test', failed_step: 'Run tests', error_lines: 'FAIL a.test.ts', run_url: url } };
    let answer: (() => void) | null = null;
    const b = backend([run('1', '[o/r] CI 실패: test (main)', 5, url), run('2', '[o/r] CI 실패: lint (main)', 6, 'https://github.com/o/r/actions/runs/2'), failed], {
      github_ci_diagnosis: (a) => {
        if (a.workflow === 'lint') return Promise.reject(new Error('github API 404: {"message":"Not Found"}'));
        return new Promise((resolve) => {
          answer = () => {
            b.nodes.push({ ...failed, node_id: 's/ci-cause/o-r-test-1/retry', body: '문제: the fixture lost a row' });
            resolve({ cached: false });
          };
        });
      },
    });
    render(<RunScreen startupId="s" invoke={b.invoke} />);
    const region = screen.getByRole('region', { name: '⚙️ Run — Deploy · CI · incidents' });
    const test = await within(region).findByRole('article', { name: 'test' });
    const noAnswer = await within(test).findByRole('status');
    expect(within(noAnswer).getByText("The agent gave no answer, so the cause kept is the failed job's error lines:")).toBeTruthy();
    expect(within(noAnswer).getByText('FAIL a.test.ts').tagName).toBe('PRE');
    expect(within(test).queryByText(/Analyzing the cause/)).toBeNull();
    expect(within(test).queryByText('View the actual log')).toBeNull();

    // the stored cause is not asked for on its own; the lint call fails and says why
    const lint = within(region).getByRole('article', { name: 'lint' });
    const why = await within(lint).findByRole('alert');
    expect(why.textContent).toBe('The diagnosis failed: github API 404: {"message":"Not Found"}Ask again');
    expect(b.called('github_ci_diagnosis').map((c) => c.args.workflow)).toEqual(['lint']);

    fireEvent.click(within(test).getByRole('button', { name: 'Ask again' }));
    await within(test).findByText('Analyzing the cause… (just once; instant from cache after that)');
    expect(b.called('github_ci_diagnosis').at(-1)!.args).toEqual({ startupId: 's', runUrl: url, workflow: 'test', refresh: true });
    answer!();
    await within(test).findByText('문제: the fixture lost a row');
    expect(within(test).queryByRole('button', { name: 'Ask again' })).toBeNull();
    expect(within(test).getByText('View the actual log')).toBeTruthy();
  });

  it('says so when empty, and its card counts the items to handle', async () => {
    const empty = backend([]);
    render(<RunScreen startupId="s" invoke={empty.invoke} />);
    expect(await screen.findByText('Connect Center')).toBeTruthy();
    cleanup();
    render(<RunCard startupId="s" invoke={empty.invoke} />);
    expect(await screen.findByText('All clear')).toBeTruthy();
    cleanup();
    render(<RunCard startupId="s" invoke={backend([run('1', 'CI 실패: a (b)', 1, 'x')]).invoke} />);
    expect(await screen.findByText('1 item to handle')).toBeTruthy();
  });
});

describe('the Run screen in Korean', () => {
  const korean = (ui: React.ReactNode) => render(<TextProvider store={memoryStore({ [LANG_KEY]: 'ko' })}>{ui}</TextProvider>);

  it('says its own texts in Korean and shows the records, the diagnosis and the log as they are', async () => {
    const b = backend([
      run('1', '[o/r] CI 실패: test (main)', 5, 'no link'),
      run('2', 'Deploy queue stuck', 8, 'no link'),
      { node_id: 's/vercel/d1', startup_id: 's', node_type: 'issue', domain: '', title: 'Deploy failed', body: 'line one', created_at: ago(3), evidence: { source: 'vercel' } },
      { node_id: 's/ci-cause/1', startup_id: 's', node_type: 'learning', domain: 'ci', body: 'The fixture lost a row', evidence: { workflow: 'test', failed_step: 'Run tests', error_lines: 'FAIL a.test.ts' } },
    ]);
    korean(<RunScreen startupId="s" invoke={b.invoke} />);
    const region = await screen.findByRole('region', { name: '⚙️ 돌리다 — 배포 · CI · 장애' });
    await within(region).findByText('⚠️ test 1 · 기타 1 실패 중 · 최근 5m 전');
    const test = within(region).getByRole('article', { name: 'test' });
    expect(within(test).getByText('🔁 1번 실패')).toBeTruthy();
    expect(within(test).getByText('The fixture lost a row')).toBeTruthy();
    expect(within(test).getByText('Run tests').className).toContain('bad');
    expect(within(test).getByText('실제 로그 보기')).toBeTruthy();
    expect(within(test).getByText('모두 보기 · 1개')).toBeTruthy();
    // a title without a workflow falls in the group the interface names; without a link it is not diagnosed
    const other = within(region).getByRole('article', { name: 'Other' });
    expect(within(other).getByText('기타', { selector: 'b' })).toBeTruthy();
    expect(within(other).getByText('진단하지 않았어요: 가장 최근 실패에 읽을 실행 링크가 없어요.')).toBeTruthy();
    // an incident without a domain gets the interface's word for it
    expect(within(region).getByText('운영')).toBeTruthy();
    expect(within(region).getByText('자세히 · 로그 ▾')).toBeTruthy();
    expect(within(region).getByText('Deploy failed')).toBeTruthy();
    expect(within(region).getByRole('button', { name: '지금 동기화' })).toBeTruthy();
  });

  it('says a cause without an answer, the button and a failed call in Korean', async () => {
    const b = backend(
      [
        run('1', '[o/r] CI 실패: test (main)', 5, 'https://github.com/o/r/actions/runs/1'),
        run('2', '[o/r] CI 실패: lint (main)', 6, 'https://github.com/o/r/actions/runs/2'),
        { node_id: 's/ci-cause/1', startup_id: 's', node_type: 'learning', domain: 'ci', body: 'E1', evidence: { workflow: 'test', error_lines: 'E1' } },
      ],
      { github_ci_diagnosis: () => Promise.reject(new Error('GitHub 자격증명 없음 (연결 센터에서 연결)')) },
    );
    korean(<RunScreen startupId="s" invoke={b.invoke} />);
    const region = await screen.findByRole('region', { name: '⚙️ 돌리다 — 배포 · CI · 장애' });
    const test = await within(region).findByRole('article', { name: 'test' });
    await within(test).findByText('에이전트가 답하지 않아서, 실패한 잡의 에러 라인을 원인으로 남겼어요:');
    expect(within(test).getByRole('button', { name: '다시 물어보기' })).toBeTruthy();
    const lint = within(region).getByRole('article', { name: 'lint' });
    const why = await within(lint).findByRole('alert');
    expect(why.textContent).toContain('진단하지 못했어요: GitHub 자격증명 없음 (연결 센터에서 연결)');
  });

  it('says the empty screen and the card in Korean', async () => {
    const empty = backend([]);
    korean(<RunScreen startupId="s" invoke={empty.invoke} />);
    expect(await screen.findByText('연결 센터')).toBeTruthy();
    cleanup();
    korean(<RunCard startupId="s" invoke={empty.invoke} />);
    expect(await screen.findByText('모두 정상')).toBeTruthy();
    expect(screen.getByText('⚙️ 배포 · CI · 장애')).toBeTruthy();
  });
});

describe('the connector inbox screens', () => {
  const earn = INBOX_SCREENS.find((d) => d.type === 'earn-money')!;

  it('syncs, reloads and lists the new item; a failed sync or load keeps the list', async () => {
    const refund = { node_id: 's/stripe/r1', startup_id: 's', node_type: 'work_item', domain: 'revenue', title: 'Refund requested', body: 'https://dashboard.stripe.test/r1', created_at: ago(90), evidence: { source: 'stripe' } };
    const b = backend([]);
    render(<ConnectorInboxScreen d={earn} startupId="s" invoke={b.invoke} />);
    expect(await screen.findByText(earn.empty)).toBeTruthy();
    b.nodes.push(refund);
    fireEvent.click(screen.getByRole('button', { name: 'Sync now' }));
    expect(screen.getByRole('button', { name: 'Syncing…' })).toHaveProperty('disabled', true);
    await screen.findByText('Refund requested');
    expect(screen.getByText('revenue')).toBeTruthy();
    expect(screen.getByText('1h ago')).toBeTruthy();
    expect(b.calls.map((c) => c.cmd)).toEqual(['graph_list', 'sync_now', 'graph_list']);

    cleanup();
    let fail = false;
    const flaky = backend([refund], { sync_now: () => Promise.reject(new Error('offline')) });
    const invoke = ((cmd: string, args?: Record<string, unknown>) => (cmd === 'graph_list' && fail ? Promise.reject(new Error('down')) : flaky.invoke(cmd, args))) as InvokeFn;
    render(<ConnectorInboxScreen d={earn} startupId="s" invoke={invoke} />);
    await screen.findByText('Refund requested');
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Sync now' }));
    await screen.findByRole('button', { name: 'Sync now' });
    expect(screen.getByText('Refund requested')).toBeTruthy();
  });

  it('cards read Empty or the count', async () => {
    render(<ConnectorInboxCard d={earn} startupId="s" invoke={backend([]).invoke} />);
    expect(await screen.findByText('Empty')).toBeTruthy();
  });
});

describe('the default area screens', () => {
  it('are registered in the areas’ order, once', () => {
    registerAreaScreens();
    registerAreaScreens();
    const types = listWidgetDefinitions().map((d) => d.type);
    const mine = ['email-support', 'run-ops', 'earn-money', 'build-product', 'guard-risk', 'steer-brief'];
    expect(types.filter((t) => mine.includes(t))).toEqual(mine);
    expect(findWidgetDefinition('run-ops')!.label).toBe('Deploy · CI · incidents');
    expect(findWidgetDefinition('guard-risk')!.purpose).toBe('Security alerts, backups, licenses, and legal risks pile up here.');
  });
});
