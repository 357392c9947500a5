// @vitest-environment node
// The shipped AI-brain service (ai-brain/server.py), started as its own process on a free
// loopback port, answers the few-shot classification the import and Sell screens send in a
// shape and on a scale their 0.3 threshold can use: the screens' own code reads the answers.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { FEWSHOT_CLASSES, classify, ruleClassify } from './importPipeline';
import { fewshotClasses, keywordCategory, pickCategory } from '../sell/sellModel';

const SERVER = fileURLToPath(new URL('../../../ai-brain/server.py', import.meta.url));
const TOKEN = 'contract-test-token';
let dir = '';
let port = 0;
let service: ChildProcess | null = null;

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const address = s.address();
      const p = typeof address === 'object' && address ? address.port : 0;
      s.close(() => resolve(p));
    });
  });
}

async function post(path: string, body: unknown): Promise<unknown> {
  const res = await fetch(`http://127.0.0.1:${port}/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Brain-Token': TOKEN },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'brain-contract-'));
  const tokenFile = join(dir, 'ai-brain.token');
  writeFileSync(tokenFile, TOKEN, { mode: 0o600 });
  port = await freePort();
  service = spawn('python3', [SERVER], {
    env: { ...process.env, VESKEL_AI_BRAIN_PORT: String(port), VESKEL_AI_BRAIN_TOKEN_FILE: tokenFile },
    stdio: 'ignore',
  });
  for (let i = 0; i < 300; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`, { headers: { 'X-Brain-Token': TOKEN } });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the AI-brain service did not start');
}, 60_000);

afterAll(() => {
  service?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

describe('the AI-brain service against the import screen', () => {
  const classifier = (text: string) => post('classify_fewshot', { text, classes: FEWSHOT_CLASSES });
  // Cases where the service, not the keyword rules, has to decide, and cases it must leave to them.
  const cases: Array<{ text: string; kind: string; byService: boolean }> = [
    { text: 'the CI build is failing on main again', kind: 'test_failure', byService: true },
    { text: "we're waiting on the API key before we can continue", kind: 'blocked_work', byService: true },
    { text: 'the security review may delay the launch', kind: 'release_risk', byService: true },
    { text: 'thanks for the lovely dinner yesterday', kind: ruleClassify('thanks for the lovely dinner yesterday').kind, byService: false },
  ];
  it.each(cases)('$text', async ({ text, kind, byService }) => {
    const answer = (await classifier(text)) as { ranked: Array<{ label: string; score: number }> };
    expect(answer.ranked.map((r) => r.label).sort()).toEqual(FEWSHOT_CLASSES.map((c) => c.label).sort());
    let previous = 1;
    for (const r of answer.ranked) {
      expect(r.score).toBeGreaterThanOrEqual(0);
      expect(r.score).toBeLessThanOrEqual(previous);
      previous = r.score;
    }
    const got = await classify(text, classifier);
    expect(got.kind).toBe(kind);
    if (byService) expect(ruleClassify(text).kind).not.toBe(kind);
  });
});

describe('the AI-brain service against the Sell reply desk', () => {
  const cases: Array<{ text: string; category: string; byService: boolean }> = [
    { text: 'where can I find the API documentation for webhooks', category: 'docs_question', byService: true },
    { text: 'we are a team of 50 looking to roll this out across the company', category: 'b2b_inbound', byService: true },
    { text: 'the app freezes every time I hit save', category: 'support_bug', byService: true },
    { text: 'happy new year to the whole team', category: keywordCategory('happy new year to the whole team'), byService: false },
  ];
  it.each(cases)('$text', async ({ text, category, byService }) => {
    const answer = await post('classify_fewshot', { text, classes: fewshotClasses() });
    expect(pickCategory(answer, text)).toBe(category);
    if (byService) expect(keywordCategory(text)).not.toBe(category);
  });
});
