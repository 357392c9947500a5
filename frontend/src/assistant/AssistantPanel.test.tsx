import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { AssistantPanel } from './AssistantPanel';
import { bridge } from '../testing/mockBridge';

afterEach(cleanup);

const NOW = new Date('2026-03-05T12:00:00Z');
const MEMORY = { node_id: 's/decision/price', startup_id: 's', node_type: 'decision', title: 'Team plan is 59', body: 'We charge 59 a month.', created_at: '2026-03-01T00:00:00Z' };

// A back end that stores turns as assistant_run does: the user's turn first, the reply only on success.
function world(opts: { reply?: string; fail?: string; proposalsAfter?: unknown[]; recalled?: unknown[] } = {}) {
  const turns: Record<string, unknown>[] = [];
  let ran = false;
  const b = bridge({
    assistant_conversations: () =>
      turns.length === 0 ? [] : [{ conversation_id: turns[0]!.conversation_id, title: turns[0]!.body, started_at: '', last_at: '', turn_count: turns.length }],
    assistant_history: (a) => turns.filter((t) => t.conversation_id === a.conversationId),
    graph_list: () => [MEMORY, { node_id: 's/assistant/x', startup_id: 's', node_type: 'assistant_turn', title: 'x' }],
    list_all_proposals: () => (ran ? (opts.proposalsAfter ?? []) : [{ node_id: 'p-old', title: 'old' }]),
    ...(opts.recalled ? { memory_semantic_search: () => opts.recalled } : {}),
    assistant_run: (a) => {
      turns.push({ node_id: `n${turns.length}`, conversation_id: a.conversationId, role: 'user', body: a.message, created_at: '1' });
      ran = true;
      if (opts.fail) throw opts.fail;
      turns.push({ node_id: `n${turns.length}`, conversation_id: a.conversationId, role: 'assistant', body: opts.reply ?? 'ok', created_at: '2' });
      return { conversation_id: a.conversationId, node_id: 'n', reply: opts.reply ?? 'ok' };
    },
  });
  return b;
}

function mount(b: ReturnType<typeof bridge>, props: Partial<Parameters<typeof AssistantPanel>[0]> = {}, lang = 'en') {
  return render(
    <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
      <AssistantPanel open startupId="s" onClose={() => {}} onSendToAgent={() => true} invoke={b.invoke} now={() => NOW} {...props} />
    </TextProvider>,
  );
}

const ask = async (text: string, label = 'Message') => {
  const box = await screen.findByRole('textbox', { name: label });
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
};

describe('AssistantPanel', () => {
  it('starts a conversation, lists it, opens the cited memory and points at a new proposal in Approvals', async () => {
    const onOpenApprovals = vi.fn();
    const onOpenNode = vi.fn();
    const b = world({ reply: 'It is 59 [price].', proposalsAfter: [{ node_id: 'p-old' }, { node_id: 'p-new', title: 'Rule' }] });
    mount(b, { onOpenApprovals, onOpenNode });
    await screen.findByText('No conversations yet.');
    await ask('What does it cost?');
    await screen.findByText('It is 59 [price].');
    expect(b.called('assistant_run')[0]!.args).toEqual({ startupId: 's', conversationId: `conv-${NOW.getTime()}`, agent: 'claude', message: 'What does it cost?' });
    const nav = screen.getByRole('navigation', { name: 'Conversations' });
    await within(nav).findByRole('button', { name: /What does it cost\?.*2 turns/ });

    fireEvent.click(screen.getByRole('button', { name: 'Team plan is 59' }));
    const detail = screen.getByRole('complementary', { name: 'Cited memory' });
    expect(within(detail).getByText('We charge 59 a month.')).toBeTruthy();
    fireEvent.click(within(detail).getByRole('button', { name: '📊 Open in the graph' }));
    expect(onOpenNode).toHaveBeenCalledWith('s/decision/price');

    expect(screen.getByText('📥 1 proposed change waits for you in Approvals.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Approvals' }));
    expect(onOpenApprovals).toHaveBeenCalledOnce();

    // the next message continues the same conversation
    await ask('And yearly?');
    await waitFor(() => expect(b.called('assistant_run')).toHaveLength(2));
    expect(b.called('assistant_run')[1]!.args.conversationId).toBe(`conv-${NOW.getTime()}`);
  });

  it.each([
    ['codex', 'Codex chat is coming soon — pick Claude for now.'],
    ['claude', 'claude failed: rate limited'],
  ])('a failed %s run shows the message and keeps the stored user turn', async (agent, error) => {
    const b = world({ fail: error });
    mount(b);
    fireEvent.change(await screen.findByRole('combobox', { name: 'Agent' }), { target: { value: agent } });
    await ask('Hello?');
    expect((await screen.findByRole('alert')).textContent).toBe(`⚠️ ${error}`);
    expect(b.called('assistant_run')[0]!.args.agent).toBe(agent);
    await waitFor(() => expect(screen.getAllByText('Hello?').length).toBeGreaterThan(0));
    expect(document.querySelectorAll('.assistant-turn[data-role="user"]')).toHaveLength(1);
    expect(document.querySelectorAll('.assistant-turn[data-role="assistant"]')).toHaveLength(0);
  });

  it.each([
    [
      'en',
      'Cited memory',
      '⚠️ Claude Code is not signed in, so it could not answer. Sign in with `claude` in a pane (type /login there), then ask again. (It said: Not logged in · Please run /login)',
      '🔤 Found by keyword, without an agent:',
    ],
    [
      'ko',
      '인용된 기억',
      '⚠️ Claude Code에 로그인되어 있지 않아 답하지 못했어요. pane에서 `claude`를 실행해 로그인(/login)한 뒤 다시 물어보세요. (Claude Code의 말: Not logged in · Please run /login)',
      '🔤 에이전트 없이 키워드로 찾았어요:',
    ],
  ])('an agent that cannot answer says why and what to do (%s), and the memory found without it is listed', async (lang, cited, alert, head) => {
    const b = world({ fail: 'claude failed: Not logged in · Please run /login', recalled: [{ ...MEMORY, provenance: 'confirmed', _recall: 'keyword' }] });
    mount(b, {}, lang);
    await ask('What does the team plan cost?', lang === 'en' ? 'Message' : '메시지');
    expect((await screen.findByRole('alert')).textContent).toBe(alert);
    expect(b.called('memory_semantic_search').map((c) => c.args)).toEqual([{ query: { text: 'What does the team plan cost?', startup_id: 's', k: 10 } }]);
    const found = await screen.findByTestId('keyword-recall');
    await within(found).findByText(head);
    expect(within(found).getByText('confirmed · 2026-03-01')).toBeTruthy();
    fireEvent.click(within(found).getByRole('button', { name: 'Team plan is 59' }));
    expect(within(screen.getByRole('complementary', { name: cited })).getByText('We charge 59 a month.')).toBeTruthy();
    // a new conversation starts clean
    fireEvent.click(screen.getByRole('button', { name: lang === 'en' ? '＋ New conversation' : '＋ 새 대화' }));
    expect(screen.queryByTestId('keyword-recall')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    [true, '✓ Sent to the active pane'],
    [false, 'Not sent — no agent is running in the active pane.'],
  ])('send to agent hands over the reply and says whether it was delivered (%s)', async (delivered, text) => {
    const onSendToAgent = vi.fn(async () => delivered);
    mount(world({ reply: 'Run the tests.' }), { onSendToAgent });
    await ask('What next?');
    await screen.findByText('Run the tests.');
    fireEvent.click(screen.getByRole('button', { name: '➡️ Send to agent' }));
    await screen.findByText(text);
    expect(onSendToAgent).toHaveBeenCalledWith('Run the tests.');
  });

  it('filters the conversations by the UTC day or month', async () => {
    const b = world();
    mount(b);
    const range = await screen.findByRole('combobox', { name: 'Which conversations' });
    fireEvent.change(range, { target: { value: 'today' } });
    await waitFor(() => expect(b.called('assistant_conversations').at(-1)!.args).toEqual({ startupId: 's', day: '2026-03-05' }));
    fireEvent.change(range, { target: { value: 'month' } });
    await waitFor(() => expect(b.called('assistant_conversations').at(-1)!.args).toEqual({ startupId: 's', month: '2026-03' }));
  });

  it('opens with the text another screen hands it', async () => {
    mount(world(), { initialText: 'Edit the connected document /d.md: ' });
    expect(((await screen.findByRole('textbox', { name: 'Message' })) as HTMLTextAreaElement).value).toBe('Edit the connected document /d.md: ');
  });
});
