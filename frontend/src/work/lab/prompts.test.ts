import { describe, expect, it } from 'vitest';
import { agentPrompt, contractText, lockBody, pullSnapshot, reviewPrompt } from './prompts';

const prediction = { problem: ' Login loops ', hypothesis: '', riskyFiles: 'session.ts', verify: 'npm test' };
const contract = { inScope: 'src/auth', outScope: 'migrations', criteria: 'login works\n\n  no loop  ' };

describe('lock texts', () => {
  it('stores the prediction record, the contract and the picked commands', () => {
    expect(lockBody(prediction, 'modify', contract, ['npm test', 'npm run lint'])).toBe(
      [
        'Rep type: modify existing',
        'Problem: Login loops',
        'Hypothesis: (blank)',
        'Risky files (predicted): session.ts',
        'Verification plan: npm test',
        '',
        'In-scope (only touch these): src/auth',
        'Out-of-scope (do NOT touch): migrations',
        'Acceptance criteria:',
        '- login works',
        '- no loop',
        'Verify commands:',
        '  $ npm test',
        '  $ npm run lint',
      ].join('\n'),
    );
    expect(contractText({ inScope: '', outScope: '', criteria: ' ' })).toBe(
      'In-scope (only touch these): (blank)\nOut-of-scope (do NOT touch): (blank)\nAcceptance criteria: (blank)',
    );
  });

  it('the agent prompt joins prediction and contract, each only when written', () => {
    const both = agentPrompt(prediction, 'create', contract);
    expect(both).toMatch(/^HUMAN PREDICTION — written by the human before you built anything:\n- Building: Login loops\n/);
    expect(both).toMatch(/\n\nHUMAN CONTRACT — locked by the human before you ran:\n/);
    expect(both.endsWith('If you must go out of scope, STOP and say so instead of doing it silently.')).toBe(true);
    const empty = { problem: '', hypothesis: '', riskyFiles: '', verify: '' };
    expect(agentPrompt(empty, 'modify', { inScope: '', outScope: '', criteria: '' })).toBe('');
    expect(agentPrompt(empty, 'modify', contract).startsWith('HUMAN CONTRACT')).toBe(true);
  });
});

describe('pull and review texts', () => {
  it('the review prompt lists the changed files and the agent summary', () => {
    const p = reviewPrompt([{ status: 'M', path: 'src/a.ts' }], '  did it  ');
    expect(p).toMatch(/\nChanged files:\n- M src\/a\.ts\n\nThe agent's own summary of what it did:\ndid it$/);
    expect(p).toContain('  FILE:LINE | severity | dimension | claim');
    expect(reviewPrompt([], '')).toMatch(/- \(no changed files detected\)\n\nThe agent's own summary of what it did:\n\(none\)$/);
  });

  it('the pull snapshot cuts the answer to 4000 characters before the changed files', () => {
    const s = pullSnapshot('한'.repeat(4100), [{ status: '??', path: 'new.ts' }]);
    expect(s.split('\n')).toEqual(['한'.repeat(4000), '', '--- changed files ---', '?? new.ts']);
  });
});
