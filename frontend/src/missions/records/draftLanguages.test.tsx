// The Plan and Results views with a drafted run, a saved run and a pasted result, rendered in
// each language and walked text by text: Korean mode shows no English sentence the panel wrote,
// English mode no Hangul; the worker-facing prompts stay English in both, under a label in the
// interface's language.
import { cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { lookup, type Lang } from '../../i18n/dictionary';
import { TextProvider } from '../../i18n/TextProvider';
import { MissionControlPanel } from '../MissionControlPanel';
import type { ViewId } from '../panelModel';
import { scanOf } from '../testFixtures';
import { SNAPSHOT_PARTS } from '../types';
import { draftRequest } from '../drafting/requestDraft';

afterEach(cleanup);
configure({ asyncUtilTimeout: 10_000 });

const HANGUL = /[\uac00-\ud7a3]/;
// three English words in a row: a sentence, or a label of one
const ENGLISH = /\b[A-Za-z]{2,}\b(\s+\b[A-Za-z]{2,}\b){2,}/;
// Names and codes that stand in both languages, and the worker-facing words a Korean screen shows
// as data (a status marker, a request kind).
const KEPT = /Davedaz Udedizo|RE Rud Evuv EZ|ZI Ruruzedide Dariruz|State Doctor|Final Gate|Completion Gate|DONE_CANDIDATE|BLOCKED_REQUEST|SCOPE_CHANGE|scripts\/verify-local\.sh/g;

const REQUESTS: Record<Lang, string> = {
  en: 'Split the frontend, backend and test work in parallel\nYou must keep the current tests passing\nIf possible keep each packet small\nDo not touch the release scripts',
  ko: '프론트엔드 frontend, backend, test 작업을 병렬로 나눠 주세요\n반드시 지금의 테스트가 통과해야 해\n가능하면 패킷을 작게 나눠 주세요\n릴리스 스크립트는 하지 말 것',
};
const PASTED: Record<Lang, string> = {
  en: '# W01 Result\nStatus: DONE\n## Changed files\n- `src/app.ts`\n## Verification\n- `rm -rf build` - passed',
  ko: '# W01 결과\nStatus: DONE\n## Changed files\n- `src/app.ts`\n## Verification\n- `rm -rf build` - passed',
};

function korean(lang: Lang) {
  return { get: () => lang, set: () => true, remove: () => true, keys: () => [] };
}

// A saved run as the back end returns it: the draft of the request, saved as drafted.
function savedRun(lang: Lang) {
  const d = draftRequest(REQUESTS[lang]);
  return {
    id: 'run-1', title: d.title, source_request: REQUESTS[lang], outcome: d.outcome, risk_level: d.riskLevel, status: 'intake', current_phase: 'intent',
    required_controls: [], human_approval_required: true, next_actions: [], captain_note: d.captainNote, created_at_ms: 1, updated_at_ms: 1,
    worker_packets: d.workerPackets,
  };
}

function renderIn(lang: Lang, view: ViewId) {
  const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
  const runs = { schema_version: 1, repo_root: '/work/shop', state_path: '/work/shop/.veskel/mission-control/completion-control.json', updated_at_ms: 1, runs: [savedRun(lang)] };
  const deps = {
    invoke: async <T,>(cmd: string): Promise<T> => {
      if (cmd === 'parallel_mission_snapshot')
        return { ...parts, repo_root: '/work/shop', loaded_at_ms: 1, scan: { value: scanOf([]), error: null }, completion_runs: { value: runs, error: null } } as T;
      if (cmd === 'parallel_mission_scan') return scanOf([]) as T;
      throw new Error(`unexpected ${cmd}`);
    },
    listen: () => () => {},
    isVisible: () => true,
  };
  render(
    <TextProvider store={korean(lang)}>
      <MissionControlPanel repoRoot="/work/shop" initialView={view} deps={deps} />
    </TextProvider>,
  );
}

// Each element's own text (its text children joined), form fields' contents left out: what the
// captain types is data in any language.
function ownTexts(root: Element): string[] {
  const out: string[] = [];
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (el.closest('textarea, input, select, [translate="no"]')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent ?? '').join('').trim();
    if (own) out.push(own);
  }
  return out;
}

const englishIn = (texts: string[], data: string[]) =>
  texts.filter((t) => {
    let rest = t.replace(KEPT, ' ');
    for (const d of data) rest = rest.split(d).join(' ');
    return ENGLISH.test(rest);
  });

async function draftAndPaste(lang: Lang) {
  const t = (key: string) => lookup(lang, key);
  const plan = within(await screen.findByRole('region', { name: 'RE Rud Evuv EZ' }));
  fireEvent.change(plan.getByLabelText(t('mrec.cc.request')), { target: { value: REQUESTS[lang] } });
  fireEvent.click(plan.getByRole('button', { name: t('mrec.cc.draft') }));
  await plan.findByTestId('draft-workers');
  return plan;
}

describe('the Plan view in each language', () => {
  it.each(['en', 'ko'] as const)('%s: the drafted plan, its packets and the saved run read in one language', async (lang) => {
    renderIn(lang, 'plan');
    const plan = await draftAndPaste(lang);
    const root = plan.getByTestId('draft-workers').closest('section')!;
    await within(root as HTMLElement).findByText(lang === 'ko' ? /원래 요청: / : /source: /);
    const texts = ownTexts(root);
    // the captain's own request lines stand as typed
    const data = REQUESTS[lang].split('\n');
    if (lang === 'ko') {
      expect(englishIn(texts, data)).toEqual([]);
      // the fixed constraints and packet titles the draft wrote are shown in Korean
      expect(texts).toContain('워커는 DONE을 선언할 수 없어요. 증거와 함께 DONE_CANDIDATE만 낼 수 있어요.');
      expect(texts.some((x) => x.startsWith('W01 ') && HANGUL.test(x))).toBe(true);
    } else {
      expect(texts.filter((x) => HANGUL.test(x))).toEqual([]);
    }
    // the prompts the workers get are English in both modes, under a label in the interface's language
    const prompt = plan.getByLabelText(lookup(lang, 'mrec.cc.prompt')) as HTMLTextAreaElement;
    expect(prompt.value).toBe(draftRequest(REQUESTS[lang]).runPrompt);
    expect(prompt.value).toContain('Required behavior:');
    expect(plan.getByTestId('agent-text-note').textContent).toBe(lookup(lang, 'mdraft.run.agentText'));
  });
});

describe('the Results view in each language', () => {
  it.each(['en', 'ko'] as const)('%s: the pasted-result review reads in one language, the fix packet stays English', async (lang) => {
    const t = (key: string) => lookup(lang, key);
    renderIn(lang, 'results');
    const inbox = within(await screen.findByRole('region', { name: t('mrec.inbox.title') }));
    fireEvent.click(inbox.getByRole('button', { name: t('mrec.inbox.fallback') }));
    fireEvent.change(inbox.getByLabelText(t('mrec.inbox.workerId')), { target: { value: 'w01' } });
    fireEvent.change(inbox.getByLabelText(t('mrec.inbox.pasted')), { target: { value: PASTED[lang] } });
    const card = await waitFor(() => {
      const el = document.querySelector('[data-card="pasted-review"]');
      expect(el).not.toBeNull();
      return el!;
    });
    // the whole inbox: the saved run's expected results and the review card
    const texts = ownTexts(card.closest('section')!);
    // the pasted document's own lines (a heading, a status line, a command) and the saved run's
    // packet paths are data
    const data = ['Status: DONE', 'rm -rf build', 'src/app.ts', 'W01'];
    if (lang === 'ko') {
      expect(englishIn(texts, data)).toEqual([]);
      expect(texts.join('\n')).toContain('워커가 DONE을 직접 선언했어요');
    } else {
      expect(texts.filter((x) => HANGUL.test(x.replace('W01 결과', '')))).toEqual([]);
      expect(texts.join('\n')).toContain('Worker declared DONE directly');
    }
    expect(screen.getByRole('button', { name: t('mrec.inbox.copyFix') })).toBeDefined();
  });
});

describe('the Approvals view in Korean', () => {
  it('names the latest record\'s action kind and learning kind by the form\'s own words', async () => {
    const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
    const env = (key: string, records: unknown[]) => ({ schema_version: 1, repo_root: '/work/shop', state_path: 's', updated_at_ms: 1, [key]: records });
    const approval = { id: 'ap-1', status: 'needs_changes', action_kind: 'deploy_release', target: null, risk_level: 'high', summary: '배포 검토', approval_note: null, rollback_plan: null, evidence: [], payload: {}, created_at_ms: 1 };
    const event = { id: 'le-1', kind: 'follow_up', status: 'open', source: null, run_id: null, worker_id: null, summary: '다시 보기', lesson: 'l', follow_up: null, evidence: [], payload: {}, created_at_ms: 1 };
    const deps = {
      invoke: async <T,>(cmd: string): Promise<T> => {
        if (cmd === 'parallel_mission_snapshot')
          return {
            ...parts, repo_root: '/work/shop', loaded_at_ms: 1, scan: { value: scanOf([]), error: null },
            external_approvals: { value: env('approvals', [approval]), error: null }, learning_events: { value: env('events', [event]), error: null },
          } as T;
        if (cmd === 'parallel_mission_scan') return scanOf([]) as T;
        throw new Error(`unexpected ${cmd}`);
      },
      listen: () => () => {},
      isVisible: () => true,
    };
    render(
      <TextProvider store={korean('ko')}>
        <MissionControlPanel repoRoot="/work/shop" initialView="actions" deps={deps} />
      </TextProvider>,
    );
    expect((await screen.findByTestId('approval-latest')).textContent).toBe(
      `${lookup('ko', 'mrec.latest')}${lookup('ko', 'mview.status.needs_changes')} · ${lookup('ko', 'mrec.kindOf.deploy_release')} · ${lookup('ko', 'mview.status.high')} · 배포 검토`,
    );
    // The learning record's line can come a render after the approval's (a loaded machine showed it).
    expect((await screen.findByTestId('learning-latest')).textContent).toContain(lookup('ko', 'mrec.learn.followUpKind'));
  });
});
