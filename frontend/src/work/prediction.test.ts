import { describe, expect, it } from 'vitest';
import type { ActivityEntry } from './model';
import { composeAiRunPrompt, connectorCandidatePrompt, predictionPrompt, predictionRecord } from './prediction';

const filled = { problem: ' login loops ', hypothesis: 'cookie path', riskyFiles: '', verify: 'npm test' };

describe('prediction record', () => {
  it.each([
    [
      'modify mode',
      'modify' as const,
      'Rep type: modify existing\nProblem: login loops\nHypothesis: cookie path\nRisky files (predicted): (blank)\nVerification plan: npm test',
    ],
    [
      'create mode',
      'create' as const,
      'Rep type: new / greenfield\nBuilding: login loops\nDesign / approach: cookie path\nFiles/modules to create (predicted): (blank)\nVerification plan: npm test',
    ],
  ])('%s', (_, mode, expected) => {
    expect(predictionRecord(filled, mode)).toBe(expected);
  });

  it('the prompt lists only filled fields and is absent when all are empty', () => {
    const text = predictionPrompt(filled)!;
    expect(text.split('\n')).toEqual([
      'HUMAN PREDICTION — written by the human before you ran:',
      '- Problem: login loops',
      '- Hypothesis: cookie path',
      '- Verification plan: npm test',
      'When you finish, say where these guesses were right or wrong, and which concept the human misunderstood.',
    ]);
    expect(predictionPrompt(filled, 'create')!.split('\n')[0]).toContain('before you built anything');
    expect(predictionPrompt({ problem: ' ', hypothesis: '', riskyFiles: '', verify: '' })).toBeNull();
  });
});

describe('AI run prompt', () => {
  const act = (i: number, over: Partial<ActivityEntry> = {}): ActivityEntry => ({
    action_kind: 'agent_result', agent_pane_id: null, agent_role: null, artifact_type: null, body: '', created_at: '', evidence: null,
    evidence_kind: null, exit_code: null, node_id: `acme/action/${i}`, node_type: 'action', provenance: 'confirmed',
    runner_bridge_blocked_stages: [], runner_bridge_can_execute: null, runner_bridge_executor: null, runner_bridge_receipt_id: null,
    runner_bridge_runner: null, runner_bridge_status: null, title: `step ${i}`, transcript_path: null, uri: null,
    work_item_status_after: 'remembered', ...over,
  });
  const base = {
    workItemId: 'acme/work_item/w1', title: 'Fix login', domain: 'code', domainLabel: 'code - bugs', risk: 'high', status: '',
    body: 'Users loop', prediction: { problem: '', hypothesis: '', riskyFiles: '', verify: '' },
  };

  it('starts with the marker, names the item and caps each list at 8', () => {
    const facts = Array.from({ length: 10 }, (_, i) => ({ claim: `c${i}`, node_id: `n${i}`, provenance: 'inferred', created_at: '', evidence: null, node_type: 'x' }));
    const activity = [
      act(0, { node_type: 'artifact', action_kind: null, artifact_type: 'input_evidence', evidence_kind: 'url', uri: 'https://x', body: 'n'.repeat(400), work_item_status_after: null }),
      ...Array.from({ length: 9 }, (_, i) => act(i + 1)),
    ];
    const lines = composeAiRunPrompt({ ...base, facts, activity }).split('\n');
    expect(lines[0]).toBe('VESKEL WORKITEM AI RUN');
    expect(lines[1]).toContain('"parent_work_item_id": "acme/work_item/w1"');
    expect(lines).toContain('WorkItem ID: acme/work_item/w1');
    expect(lines).toContain('Domain: code (code - bugs)');
    expect(lines).toContain('Status: new');
    expect(lines.filter((l) => /^- c\d \[n\d\] \(inferred\)$/.test(l))).toHaveLength(8);
    expect(lines.filter((l) => / status->\S+ \[acme\/action\/\d\]$/.test(l))).toHaveLength(8);
    expect(lines).toContain('- input_evidence: step 0 status->- [acme/action/0]');
    expect(lines).toContain('  URI/path: https://x');
    expect(lines.find((l) => l.startsWith('  Note: '))).toBe(`  Note: ${'n'.repeat(360)}…`);
    expect(lines).toContain('Expected output:');
    expect(lines.some((l) => l.startsWith('HUMAN PREDICTION'))).toBe(false);
  });

  it('carries the prediction when there is one, and a connector candidate after it', () => {
    const prompt = composeAiRunPrompt({ ...base, facts: [], activity: [], prediction: filled });
    expect(prompt).toContain('HUMAN PREDICTION');
    const staged = connectorCandidatePrompt(prompt, {
      connectorId: 'support_inbox_mock', actionId: 'support_inbox_mock.draft_reply', title: 'Draft reply', description: 'd', risk: 'medium',
      requiresApproval: true, runner: 'manual/manual', permissions: 'p', input: { threadId: 't1' },
    });
    expect(staged.startsWith(prompt)).toBe(true);
    expect(staged).toContain('\nCONNECTOR ACTION CANDIDATE\n');
    expect(staged).toContain('Input: {"threadId":"t1"}');
  });
});
