import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { MissionControlPanel } from './MissionControlPanel';
import { HEAD, registryWorker, scanOf, scannedWorker } from './testFixtures';
import type { MissionChangedEvent } from './types';
import { SNAPSHOT_PARTS } from './types';

afterEach(cleanup);

const PASSING = `# W1 Result: Auth\nStatus: DONE_CANDIDATE\nCommit: ${HEAD.slice(0, 8)}\n## Changed files\n- \`src/app.ts\`\n## Verification\n- \`pnpm --filter @shop/web test\` - 12 tests passed\n## Risk\n- low\n## Known gaps\n- none`;
const HOSTILE = '# W2\nStatus: DONE\n<img src=x onerror="window.__pwned=1">\n<script>window.__pwned=2</script>\n## Verification\n- `pnpm --filter @shop/web test` - passed';
const file = [{ path: 'src/app.ts', status: 'modified', source: 'branch', shared_hub: false }];
const docOf = (id: string, markdown: string) => ({ present: true, path: `/work/shop-${id}/docs/parallel-work/2026-06-17-results/${id}-result.md`, markdown, read_error: null, truncated: false });

function setUp(view: 'raw' | 'all' | 'overview') {
  const scan = scanOf([
    scannedWorker('w1', { changed_files: file, result_doc: docOf('w1', PASSING) }),
    scannedWorker('w2', { changed_files: file, result_doc: docOf('w2', HOSTILE) }),
  ]);
  const registry = { schema_version: 1, repo_root: '/work/shop', registry_path: '/work/shop/.veskel/mission-control/registry.json', updated_at_ms: 1,
    workers: [registryWorker('w1', 'reviewing', { branch: 'parallel/w1-work' }), registryWorker('w2', 'reviewing', { branch: 'parallel/w2-work' })] };
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  let emit: (p: MissionChangedEvent) => void = () => {};
  const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
  const deps = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'parallel_mission_snapshot') return { ...parts, repo_root: '/work/shop', loaded_at_ms: 1, scan: { value: scan, error: null }, registry: { value: registry, error: null } } as T;
      if (cmd === 'parallel_mission_scan') return scan as T;
      if (cmd === 'parallel_mission_registry_update_worker') {
        const update = args?.update as { status?: string };
        return { ...registry, workers: registry.workers.map((w) => (w.id === args?.workerId ? { ...w, status: update.status ?? w.status } : w)) } as T;
      }
      throw new Error(`unexpected ${cmd}`);
    },
    listen: <T,>(_: string, handler: (p: T) => void) => {
      emit = handler as unknown as (p: MissionChangedEvent) => void;
      return () => {};
    },
    isVisible: () => true,
  };
  const view_ = render(<MissionControlPanel startupId="s1" repoRoot="/work/shop/" initialView={view} deps={deps} />);
  return { calls, emit: (p: MissionChangedEvent) => act(() => emit(p)), ...view_ };
}

const card = async (id: string) => within(await screen.findByRole('article', { name: id }, { timeout: 8000 }));

describe('the mission panel', () => {
  it('in Everything: marks a passing worker ready, blocks the hostile one and shows its markup as text', async () => {
    const { calls, container } = setUp('all');
    const w1 = await card('W1');
    const w2 = await card('W2');
    expect(w2.getByTestId('ready-blocked').textContent).toMatch(/^Ready blocked: Blocked by \d+ completion gate finding\(s\)\.$/);
    expect((w2.getByRole('button', { name: 'Mark Ready' }) as HTMLButtonElement).disabled).toBe(true);
    expect(w2.getByTestId('result-doc-text').textContent).toContain('<img src=x onerror="window.__pwned=1">');
    expect(container.querySelector('img, script')).toBeNull();
    const ready = w1.getByRole('button', { name: 'Mark Ready' }) as HTMLButtonElement;
    expect(ready.disabled).toBe(false);
    fireEvent.click(ready);
    await waitFor(async () => expect((await card('W1')).getByTestId('worker-status').textContent).toBe('ready'), { timeout: 8000 });
    expect(calls.find(([cmd]) => cmd === 'parallel_mission_registry_update_worker')?.[1]).toEqual({
      repoRoot: '/work/shop/', workerId: 'w1', update: { status: 'ready' },
    });
  });

  it('in Debug: parses no document, so every card says its report is read in Read Results and Mark Ready is off there', async () => {
    setUp('raw');
    for (const id of ['W1', 'W2']) {
      const c = await card(id);
      expect(c.getByTestId('ready-blocked').textContent).toBe(
        'Ready blocked: Result docs are not read in this view; open Read Results to read this report and mark the worker ready there. Open Results',
      );
      expect(c.getByText('not read in this view')).toBeDefined();
      expect(c.queryByText(/no readable result doc/)).toBeNull();
      expect((c.getByRole('button', { name: 'Mark Ready' }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.getByText('No same-file or shared-hub risks detected in parallel worker diffs.')).toBeDefined();
  });

  it('keeps the live-update line for its own repository only', async () => {
    const { emit } = setUp('overview');
    await screen.findByText(/Canonical main:/, {}, { timeout: 8000 });
    emit({ repo_root: '/work/other', kind: 'registry_worker_update', id: 'x', changed_at_ms: 1 });
    expect(screen.queryByTestId('mission-live')).toBeNull();
    emit({ repo_root: '/work/shop', kind: 'registry_worker_update', id: 'w1' });
    expect(screen.getByTestId('mission-live').textContent).toBe('Live update: registry_worker_update · w1');
  });

  it('shows the Start view with counters and hides the advanced views behind the toggle', async () => {
    setUp('overview');
    await screen.findByTestId('mission-counters');
    const views = screen.getByRole('navigation', { name: 'Mission views' });
    expect(within(views).queryByRole('button', { name: 'Debug' })).toBeNull();
    fireEvent.click(within(views).getByRole('button', { name: /Advanced views/ }));
    fireEvent.click(within(views).getByRole('button', { name: 'Debug' }));
    await screen.findByTestId('mission-triage', {}, { timeout: 8000 });
    expect(screen.getByText('2 worker item(s) need attention: 0 active, 2 review, 0 ready.')).toBeDefined();
  });
});

describe('a granted folder inside a larger repository', () => {
  it('names the repository and grants its top folder in one click', async () => {
    const refusal =
      '/work/mono is not inside a granted project folder: the granted folder /work/mono/web is inside the repository /work/mono; grant /work/mono to run missions';
    const deps = {
      invoke: async <T,>(cmd: string): Promise<T> => {
        if (cmd === 'parallel_mission_snapshot') throw refusal;
        throw new Error(`unexpected ${cmd}`);
      },
      listen: () => () => {},
      isVisible: () => true,
    };
    const asked: unknown[] = [];
    const onGrant = (e: Event) => asked.push((e as CustomEvent).detail);
    window.addEventListener('veskel:request-grant', onGrant);
    try {
      render(<MissionControlPanel startupId="s1" repoRoot="/work/mono/web" initialView="overview" deps={deps} />);
      const button = await screen.findByRole('button', { name: 'Grant /work/mono' }, { timeout: 8000 });
      fireEvent.click(button);
      expect(asked).toEqual([{ startupId: 's1', path: '/work/mono' }]);
    } finally {
      window.removeEventListener('veskel:request-grant', onGrant);
    }
  });
});

describe('back-end refusals in Korean', () => {
  it('reads the refusal in Korean, keeps the original in its tooltip and still offers the grant', async () => {
    const refusal =
      '/work/mono is not inside a granted project folder: the granted folder /work/mono/web is inside the repository /work/mono; grant /work/mono to run missions';
    const deps = {
      invoke: async <T,>(cmd: string): Promise<T> => {
        if (cmd === 'parallel_mission_snapshot') throw refusal;
        throw new Error(`unexpected ${cmd}`);
      },
      listen: () => () => {},
      isVisible: () => true,
    };
    const korean = { get: () => 'ko', set: () => true, remove: () => true, keys: () => [] };
    render(
      <TextProvider store={korean}>
        <MissionControlPanel startupId="s1" repoRoot="/work/mono/web" initialView="overview" deps={deps} />
      </TextProvider>,
    );
    const button = await screen.findByRole('button', { name: '/work/mono 폴더 권한 주기' }, { timeout: 8000 });
    const line = button.closest('[data-error]') as HTMLElement;
    expect(line.textContent).toContain('허용한 폴더 /work/mono/web은(는) 저장소 /work/mono 안에 있어요.');
    expect(line.textContent).not.toContain('is not inside');
    expect(line.querySelector('[data-backend-error="known"]')?.getAttribute('title')).toBe(`백엔드가 보낸 원문: ${refusal}`);
  });

  it('shows a message it does not know as it came, marked as outside text', async () => {
    const deps = {
      invoke: async <T,>(cmd: string): Promise<T> => {
        if (cmd === 'parallel_mission_snapshot') throw 'connection reset by peer';
        throw new Error(`unexpected ${cmd}`);
      },
      listen: () => () => {},
      isVisible: () => true,
    };
    const korean = { get: () => 'ko', set: () => true, remove: () => true, keys: () => [] };
    render(
      <TextProvider store={korean}>
        <MissionControlPanel startupId="s1" repoRoot="/work/shop" initialView="overview" deps={deps} />
      </TextProvider>,
    );
    const raw = await screen.findByText('connection reset by peer', {}, { timeout: 8000 });
    expect(raw.getAttribute('translate')).toBe('no');
    expect(raw.closest('[data-error]')?.textContent).toContain('스캔 실패.');
  });
});
