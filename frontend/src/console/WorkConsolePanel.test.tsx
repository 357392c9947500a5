import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { LANG_KEY } from '../i18n/dictionary';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import WorkConsolePanel from './WorkConsolePanel';
import { deriveWorkConsoleModel, type PaneInput } from './workConsole';

afterEach(cleanup);

const S = 'acme';
const node = (id: string, extra: Record<string, unknown> = {}) => ({ node_id: `${S}/${id}`, startup_id: S, node_type: 'change', title: `Record ${id}`, provenance: 'confirmed', created_at: '2026-03-01T00:00:00Z', ...extra });

// One model per next best action, together reaching every fixed text the model writes.
const NODES: Record<string, unknown[]> = {
  needs: [
    node('a', { node_type: 'work_item', status: 'needs_user' }),
    node('b', { node_type: 'work_item', status: 'new', risk: 'high' }),
    node('c', { body: 'The deploy failed at step 3' }),
    node('d', { body: 'assistant result: drafted the FAQ' }),
    node('e', { body: 'command_output of npm test' }),
    node('f', { node_type: 'action', title: '', action_kind: 'verification', exit_code: 0 }),
    node('g', { node_type: 'learning', body: 'lesson learned' }),
    node('h', { node_type: 'work_item', status: 'ready_to_apply' }),
    node('i', { node_type: 'work_item', status: 'in_progress' }),
    node('j', { node_type: 'work_item', status: 'closed' }),
    node('k', { body: 'human_approval needed before review' }),
  ],
  failed: [node('c', { body: 'The deploy failed at step 3' })],
  review: [node('d', { body: 'assistant result: drafted the FAQ' })],
  waiting: [],
  empty: [],
  history: [node('j', { node_type: 'work_item', status: 'closed' })],
};
const PANES: Record<string, PaneInput[]> = {
  needs: [{ paneId: 'pane-1-wxyz', status: { state: 'blocked', updatedAt: 10, provider: 'claude' } }],
  waiting: [{ paneId: 'pane-2-work', status: { state: 'tool-call', updatedAt: 20, provider: 'codex', lastTool: 'Bash' } }],
};

function shown(lang: 'en' | 'ko', lane: string) {
  const model = deriveWorkConsoleModel({ startupId: S, nodes: NODES[lane]!, panes: PANES[lane] ?? [] });
  const { container } = render(
    <TextProvider store={memoryStore({ [LANG_KEY]: lang })}>
      <WorkConsolePanel startupName="Acme" model={model} loading={false} error={null} onOpenWorkItems={() => {}} onOpenPane={() => {}} />
    </TextProvider>,
  );
  // the page's own words: everything but the parts marked as record data
  const own = container.cloneNode(true) as HTMLElement;
  own.querySelectorAll('[translate="no"]').forEach((el) => el.remove());
  // the hover texts of headings and buttons (a card's hover text is its record's detail)
  const titles = [...own.querySelectorAll('h4[title], button[title]')].map((el) => el.getAttribute('title') ?? '');
  return { model, all: container.textContent ?? '', own: [own.textContent ?? '', ...titles].join('\n') };
}

const LANES = Object.keys(NODES);

describe('WorkConsolePanel', () => {
  it.each(LANES)('in Korean says the model\'s fixed texts in Korean and keeps the records\' own (%s)', (lane) => {
    const { model, all, own } = shown('ko', lane);
    const fixed = [
      model.next_best_action.label,
      model.next_best_action.cta,
      ...Object.values(model)
        .filter(Array.isArray)
        .flat()
        .flatMap((c) => [c.actionLabel, c.lane === 'needs_user' && c.kind === 'agent_session' ? c.title : '']),
    ].filter(Boolean);
    expect(fixed.filter((text) => own.includes(text))).toEqual([]);
    // English words of three letters or more, outside record data and key-like names
    const words = own.replace(/Davedaz Udedizo|WorkItems?|claude|codex|Bash|wxyz|work\b/g, ' ').match(/\b[A-Za-z]{3,}\b/g) ?? [];
    expect(words).toEqual([]);
    // the records the panel lists keep their own titles
    for (const c of [...model.needs_user, ...model.approval_queue, ...model.recent_agent_outputs, ...model.failed_or_blocked, ...model.learning_followups])
      if (c.kind !== 'agent_session' && c.title !== '(untitled)') expect(all).toContain(c.title);
  });

  it('in English says the given texts as they are', () => {
    const needs = shown('en', 'needs');
    for (const text of ['Agent pane wxyz needs input', 'Agent is waiting for input.', 'Answer or approve what is waiting', 'Open WorkItems', 'Check risk', 'High-risk WorkItem should not move without review.', '(untitled)', 'action from confirmed'])
      expect(needs.all).toContain(text);
    cleanup();
    const waiting = shown('en', 'waiting');
    expect(waiting.all).toContain('Let the agent finish or inspect progress');
    expect(waiting.all).toContain('Agent pane work is working');
    cleanup();
    expect(shown('en', 'empty').all).toContain('No WorkItems are recorded for this workspace yet.');
  });
});
