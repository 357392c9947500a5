import { describe, expect, it } from 'vitest';
import {
  buildWriteIntent,
  canonicalJson,
  createActionRunContext,
  createActionSuccess,
  deriveActionRunId,
  deriveRiskMetadata,
  executeConnectorAction,
  fingerprintActionInput,
  stableHash,
  validateActionInput,
  validateActionResult,
  validateConnectorManifest,
  validateExecutionReceipt,
  writeIntentKind,
} from './contracts';
import { shortHash } from './hash';
import { demoAction, demoConnector, demoManifest, echoHandler, OBSERVED_AT } from './testFixtures';
import type { ActionContract, ActionExecutionContext, ActionHandler, ConnectorManifest } from './types';
import { isUnhedgedClaim } from './wording';

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** Published FNV-1a 32-bit test vectors, written in base 36. */
const FNV_VECTORS: Array<[string, number]> = [
  ['', 0x811c9dc5],
  ['a', 0xe40c292c],
  ['foobar', 0xbf9cf968],
];

describe('hashes', () => {
  it.each(FNV_VECTORS)('FNV-1a of %j is the first half of stableHash and all of shortHash', (text, fnv) => {
    expect(shortHash(text)).toBe(fnv.toString(36));
    expect(stableHash(text).slice(0, 7)).toBe(fnv.toString(36).padStart(7, '0'));
    expect(stableHash(text)).toMatch(/^[0-9a-z]{14}$/);
  });

  it('the second half mixes in the updated first accumulator, so it differs from a plain second FNV', () => {
    // h2 starts from 73244475; without the h1 mix "a" would give fnv(73244475 ^ 97) * prime.
    const plain = (Math.imul(73244475 ^ 97, 16777619) >>> 0).toString(36).padStart(7, '0');
    const mixed = ((Math.imul(73244475 ^ 97, 16777619) ^ (0xe40c292c >>> 13)) >>> 0).toString(36).padStart(7, '0');
    expect(stableHash('a').slice(7)).toBe(mixed);
    expect(mixed).not.toBe(plain);
  });

  it('hashes UTF-16 code units, not bytes', () => {
    // U+D55C is one code unit: one round of FNV, as for any single character.
    const unit = (Math.imul(0x811c9dc5 ^ 0xd55c, 16777619) >>> 0).toString(36);
    expect(shortHash('한')).toBe(unit);
  });
});

describe('canonical JSON and run identity', () => {
  it('sorts keys by code unit, drops undefined members and keeps array order', () => {
    expect(canonicalJson({ b: 1, a: [3, { d: undefined, c: 'x"y' }], B: null, e: undefined, f: true })).toBe(
      '{"B":null,"a":[3,{"c":"x\\"y"}],"b":1,"f":true}',
    );
    expect(canonicalJson(null)).toBe('null');
  });

  it('gives the same fingerprint and run id for the same input in another key order', () => {
    const a = createActionRunContext({ connectorId: 'demo', actionId: 'demo.lookup', input: { x: 1, y: { p: 'q', r: [1, 2] } }, observedAt: OBSERVED_AT });
    const b = createActionRunContext({ connectorId: 'demo', actionId: 'demo.lookup', input: { y: { r: [1, 2], p: 'q' }, x: 1 }, observedAt: OBSERVED_AT });
    expect(a.inputFingerprint).toBe(b.inputFingerprint);
    expect(a.runId).toBe(b.runId);
    expect(a.runId).toMatch(/^run_demo_lookup_[0-9a-z]{14}$/);
    expect(fingerprintActionInput(undefined)).toBe(fingerprintActionInput(null));
  });

  it('changes the run id with any caller field and keeps the caller fields on the context', () => {
    const base = { connectorId: 'demo', actionId: 'demo.lookup', inputFingerprint: 'fp_x', observedAt: OBSERVED_AT };
    expect(deriveActionRunId(base)).not.toBe(deriveActionRunId({ ...base, workItemId: 'w1' }));
    const run = createActionRunContext({ connectorId: 'demo', actionId: 'demo.lookup', input: {}, now: () => new Date(OBSERVED_AT), actorId: 'me' });
    expect(run).toMatchObject({ observedAt: OBSERVED_AT, actorId: 'me', actionSegment: 'lookup' });
    expect('workItemId' in run).toBe(false);
  });

  it.each([
    [{ connectorId: 'Demo', actionId: 'Demo.lookup' }, 'connectorId must be lower_snake_case: Demo'],
    [{ connectorId: 'demo', actionId: 'other.lookup' }, 'actionId must be namespaced to connectorId: other.lookup'],
    [{ connectorId: 'demo', actionId: 'demo.look.up' }, 'actionId must be namespaced to connectorId: demo.look.up'],
    [{ connectorId: 'demo', actionId: 'demo.lookup', observedAt: 'yesterday' }, 'observedAt must be an ISO-compatible timestamp: yesterday'],
    [{ connectorId: 'demo', actionId: 'demo.lookup', observedAt: undefined, now: () => new Date(Number.NaN) }, 'observedAt must be an ISO-compatible timestamp: Invalid Date'],
    [{ connectorId: 'demo', actionId: 'demo.lookup', runId: 'ab' }, 'runId must be a safe action run id: ab'],
    [{ connectorId: 'demo', actionId: 'demo.lookup', runId: '-abc' }, 'runId must be a safe action run id: -abc'],
  ])('refuses %j', (options, message) => {
    expect(() => createActionRunContext({ input: {}, observedAt: OBSERVED_AT, ...options })).toThrow(message);
  });
});

describe('risk metadata and write intents', () => {
  const context = (action: ActionContract, mock = true) => ({
    connector: demoManifest({ mock }, action),
    action,
    run: createActionRunContext({ connectorId: 'demo', actionId: action.id, input: {}, observedAt: OBSERVED_AT }),
    riskMetadata: deriveRiskMetadata(action),
  });
  const drafting = demoAction({
    permissions: [
      { id: 'demo.read_records', label: 'Read', mode: 'read', reason: 'Needs the record to answer.', required: true },
      { id: 'demo.make_draft', label: 'Draft', mode: 'draft', reason: 'Prepares copy without sending it.', required: false },
    ],
  });

  it('a low-risk read-only action needs no approval and declares no write', () => {
    const ctx = context(demoAction());
    expect(ctx.riskMetadata).toMatchObject({ requiresApproval: false, mutatesExternalState: false, permissionModes: ['read'] });
    expect(ctx.riskMetadata.runner).toEqual({
      provider: 'api_connector', surface: 'official_api', requiresObservation: false, requiresApprovalBeforeExecution: false,
      receiptRequired: true, graphMemoryRequired: true,
    });
    expect(buildWriteIntent(ctx)).toMatchObject({
      kind: 'none', operation: 'read via demo.lookup', externalMutationIntended: false, externalMutationBlocked: false,
      approvalState: 'not_required', reason: 'Read-only connector output; no write intent declared.',
    });
  });

  it('one draft permission makes the action mutating and approval-gated', () => {
    const ctx = context(drafting);
    expect(ctx.riskMetadata).toMatchObject({ requiresApproval: true, mutatesExternalState: true, permissionModes: ['read', 'draft'] });
    expect(ctx.riskMetadata.runner.requiresApprovalBeforeExecution).toBe(true);
    expect(buildWriteIntent(ctx)).toMatchObject({ kind: 'draft', approvalState: 'pending', externalMutationBlocked: true });
  });

  it.each([
    [['read', 'draft', 'send'], 'send'],
    [['write', 'publish'], 'publish'],
    [['admin', 'read'], 'admin'],
    [['read'], 'none'],
  ])('write intent kind of %j is %s', (modes, kind) => {
    expect(writeIntentKind(modes)).toBe(kind);
  });

  it.each([
    ['a mock connector', true, {}, true, 'Mock connector output records intent only; it cannot mutate external systems.'],
    ['a real connector awaiting approval', false, {}, true, 'External mutation is blocked until approvalState=approved.'],
    ['an approved write with a receipt id', false, { approvalState: 'approved' as const, receiptId: ' r1 ' }, false, 'Approved connector write is represented by a connector or runner receipt.'],
    ['an approved write without a receipt', false, { approvalState: 'approved' as const }, true, 'Approved connector write still requires a real bridge receipt before it is trusted.'],
  ])('the write intent of %s', (_, mock, overrides, blocked, reason) => {
    const intent = buildWriteIntent(context(drafting, mock), overrides);
    expect(intent.externalMutationBlocked).toBe(blocked);
    expect(intent.reason).toBe(reason);
    if ('receiptId' in overrides) expect(intent.receiptId).toBe('r1');
  });
});

describe('validateConnectorManifest', () => {
  const withAction = (overrides: Record<string, unknown>) => demoManifest({}, { ...demoAction(), ...overrides } as ActionContract);
  const permission = (overrides: Record<string, unknown>) => ({
    id: 'demo.read_records', label: 'Read records', mode: 'read', reason: 'Needs the record to answer.', required: true, ...overrides,
  });
  const input = (properties: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({ inputSchema: { type: 'object', properties, ...extra } });
  const output = demoAction().outputSchema;

  it.each<[string, unknown, string]>([
    ['not an object', [], 'manifest must be an object'],
    ['no id', { ...demoManifest(), id: ' ' }, 'id required'],
    ['a camel-case id', demoManifest({ id: 'demoConnector' }), 'id must be a lower_snake_case connector id'],
    ['a blank title', demoManifest({ title: '  ' }), 'title required'],
    ['no version', { ...demoManifest(), version: undefined }, 'version required'],
    ['a string mock flag', { ...demoManifest(), mock: 'yes' }, 'mock boolean required'],
    ['no actions', demoManifest({ actions: [] }), 'actions array required'],
    ['a second action with the same id and no title', demoManifest({ actions: [demoAction(), demoAction({ title: '' })] }), 'duplicate action id: demo.lookup'],
    ['an action of another connector', withAction({ connectorId: 'other' }), 'action connector mismatch: demo.lookup'],
    ['an action id in camel case', withAction({ id: 'demo.lookUp' }), 'action id must be connector.action lower_snake_case: demo.lookUp'],
    ['an action id of three parts', withAction({ id: 'demo.look.up' }), 'action id must be connector.action lower_snake_case: demo.look.up'],
    ['no action description', withAction({ description: '' }), 'action description required: demo.lookup'],
    ['an array input root', withAction({ inputSchema: { type: 'array', properties: {} } }), 'demo.lookup.inputSchema.type must be object'],
    ['no input properties', withAction({ inputSchema: { type: 'object' } }), 'demo.lookup.inputSchema.properties required'],
    ['a required key not declared', withAction(input({ a: { type: 'string' } }, { required: ['ghost'] })), 'demo.lookup.inputSchema.required references unknown property: ghost'],
    ['a string additionalProperties', withAction(input({}, { additionalProperties: 'no' })), 'demo.lookup.inputSchema.additionalProperties must be a boolean'],
    ['an unknown property type', withAction(input({ note: { type: 'date' } })), 'demo.lookup.inputSchema.properties.note.type invalid'],
    ['a number enum', withAction(input({ note: { type: 'string', enum: [1] } })), 'demo.lookup.inputSchema.properties.note.enum must be a string array'],
    ['an array without items', withAction(input({ tags: { type: 'array' } })), 'demo.lookup.inputSchema.properties.tags.items required for array'],
    ['bad array items', withAction(input({ tags: { type: 'array', items: { type: 'list' } } })), 'demo.lookup.inputSchema.properties.tags.items.type invalid'],
    ['a nested bad property', withAction(input({ meta: { type: 'object', properties: { when: { type: 7 } } } })), 'demo.lookup.inputSchema.properties.meta.properties.when.type invalid'],
    ['nested required without properties', withAction(input({ meta: { type: 'object', required: ['x'] } })), 'demo.lookup.inputSchema.properties.meta.properties required when required is set'],
    ['an output without a required list', withAction({ outputSchema: { ...output, required: undefined } }), 'demo.lookup.outputSchema must require SDK metadata fields'],
    ['an output that does not require writeIntent', withAction({ outputSchema: { ...output, required: ['text', 'sources', 'provenance', 'run', 'risk'] } }), 'demo.lookup.outputSchema.required must include writeIntent'],
    ['an output whose sources are an object', withAction({ outputSchema: { ...output, properties: { ...output.properties, sources: { type: 'object' } } } }), 'demo.lookup.outputSchema.properties.sources must be array'],
    ['an undeclared run', withAction({ outputSchema: { ...output, properties: Object.fromEntries(Object.entries(output.properties).filter(([key]) => key !== 'run')) } }), 'demo.lookup.outputSchema.required references unknown property: run'],
    ['an unknown risk', withAction({ risk: 'urgent' }), 'action risk invalid: demo.lookup'],
    ['no permissions', withAction({ permissions: [] }), 'action permissions required: demo.lookup'],
    ['a permission that is a string', withAction({ permissions: ['read'] }), 'permission must be an object: demo.lookup'],
    ['a permission of another connector', withAction({ permissions: [permission({ id: 'other.read' })] }), 'permission id must be connector.permission lower_snake_case: other.read'],
    ['a repeated permission', withAction({ permissions: [permission({}), permission({ label: '' })] }), 'duplicate permission id: demo.read_records'],
    ['an 81-character label', withAction({ permissions: [permission({ label: 'x'.repeat(81) })] }), 'permission label too long: demo.read_records'],
    ['an unknown mode', withAction({ permissions: [permission({ mode: 'execute' })] }), 'permission mode invalid: demo.lookup'],
    ['a blank reason', withAction({ permissions: [permission({ reason: '   ' })] }), 'permission reason required: demo.lookup'],
    ['an 11-character reason', withAction({ permissions: [permission({ reason: ` ${'r'.repeat(11)} ` })] }), 'permission reason length invalid: demo.read_records'],
    ['a 241-character reason', withAction({ permissions: [permission({ reason: 'r'.repeat(241) })] }), 'permission reason length invalid: demo.read_records'],
    ['a string required flag', withAction({ permissions: [permission({ required: 'yes' })] }), 'permission required boolean needed: demo.lookup'],
    ['only optional permissions', withAction({ permissions: [permission({ required: false })] }), 'at least one required permission needed: demo.lookup'],
    ['a blank domain tag', withAction({ domainTags: ['ops', ''] }), 'action domainTags required: demo.lookup'],
    ['a runner that is a string', withAction({ runner: 'codex' }), 'demo.lookup.runner must be an object'],
    ['an unknown provider', withAction({ runner: { provider: 'robot' } }), 'demo.lookup.runner.provider invalid'],
    ['a string flag', withAction({ runner: { requiresObservation: 'yes' } }), 'demo.lookup.runner.requiresObservation must be boolean'],
    ['numeric notes', withAction({ runner: { notes: 5 } }), 'demo.lookup.runner.notes must be a string'],
    ['a runner without receipts', withAction({ runner: { receiptRequired: false } }), 'demo.lookup.runner must require receipts and graph memory'],
    ['computer use on the official API', withAction({ runner: { provider: 'computer_use', surface: 'official_api' } }), 'demo.lookup.runner computer_use must use browser_app surface'],
    ['the default provider on MCP', withAction({ runner: { surface: 'mcp' } }), 'demo.lookup.runner api_connector must use official_api surface'],
    ['codex on the manual surface', withAction({ runner: { provider: 'codex', surface: 'manual' } }), 'demo.lookup.runner local agent providers must use local_agent surface'],
  ])('%s', (_, manifest, error) => {
    expect(validateConnectorManifest(manifest)).toEqual({ ok: false, error });
  });

  it.each([
    ['a 12-character reason', withAction({ permissions: [permission({ reason: 'r'.repeat(12) })] })],
    ['a 240-character reason', withAction({ permissions: [permission({ reason: 'r'.repeat(240) })] })],
    ['no domain tags at all', withAction({ domainTags: [] })],
    ['a codex runner with defaults', withAction({ runner: { provider: 'codex' } })],
  ])('accepts %s', (_, manifest) => {
    expect(validateConnectorManifest(manifest).ok).toBe(true);
  });
});

describe('validateActionInput', () => {
  const schema = {
    type: 'object' as const,
    additionalProperties: false,
    required: ['id'],
    properties: {
      id: { type: 'string' as const },
      tone: { type: 'string' as const, enum: ['warm', 'brief'] },
      count: { type: 'number' as const },
      flag: { type: 'boolean' as const },
      tags: { type: 'array' as const, items: { type: 'string' as const } },
      meta: { type: 'object' as const, required: ['who'], properties: { who: { type: 'string' as const }, deep: { type: 'object' as const, properties: { n: { type: 'number' as const } } } } },
    },
  };

  it.each<[unknown, string]>([
    ['text', 'input must be an object'],
    [[], 'input must be an object'],
    [null, 'input must be an object'],
    [{}, 'id required'],
    [{ id: 'a', extra: 1 }, 'extra is not allowed'],
    [{ id: 'a', tone: 'loud' }, 'tone must be one of: warm, brief'],
    [{ id: 7 }, 'id must be a string'],
    [{ id: 'a', count: Number.NaN }, 'count must be a number'],
    [{ id: 'a', count: '3' }, 'count must be a number'],
    [{ id: 'a', flag: 'true' }, 'flag must be a boolean'],
    [{ id: 'a', tags: 'x' }, 'tags must be an array'],
    [{ id: 'a', tags: ['x', 2] }, 'tags[1] must be a string'],
    [{ id: 'a', meta: [] }, 'meta must be an object'],
    [{ id: 'a', meta: {} }, 'meta.who required'],
    [{ id: 'a', meta: { who: 'me', deep: { n: 'one' } } }, 'meta.deep.n must be a number'],
  ])('%j fails with "%s"', (input, error) => {
    expect(validateActionInput(schema, input)).toEqual({ ok: false, error });
  });

  it('allows undeclared keys unless additionalProperties is false', () => {
    expect(validateActionInput({ ...schema, additionalProperties: undefined }, { id: 'a', extra: 1 }).ok).toBe(true);
    const input = { id: 'a', tone: 'warm', tags: ['x'], meta: { who: 'me', other: 1 } };
    expect(validateActionInput(schema, input)).toEqual({ ok: true, input });
  });
});

/** A handler whose output is the echo result after a change made to a copy of it. */
function tampered(change: (result: Record<string, any>) => void): ActionHandler {
  return async (input, context) => {
    const result = clone(await echoHandler(input, context)) as unknown as Record<string, any>;
    change(result);
    return result as never;
  };
}

async function resultError(change: (result: Record<string, any>) => void, manifest: ConnectorManifest = demoManifest()) {
  const result = await executeConnectorAction([demoConnector(tampered(change), manifest)], manifest.actions[0]!.id, { recordId: 'r1' }, { observedAt: OBSERVED_AT });
  return result.ok ? null : result.error;
}

describe('validateActionResult', () => {
  it.each<[string, (r: Record<string, any>) => void, string]>([
    ['another connector id', (r) => { r.connectorId = 'other'; }, 'result connectorId mismatch'],
    ['another action id', (r) => { r.actionId = 'demo.other'; }, 'result actionId mismatch'],
    ['another run id', (r) => { r.runId = 'run_x'; }, 'result runId mismatch'],
    ['a shifted observation time', (r) => { r.run.observedAt = '2026-06-16T12:00:01.000Z'; }, 'result run metadata mismatch'],
    ['a raised risk', (r) => { r.risk = 'high'; }, 'result risk mismatch'],
    ['other runner notes', (r) => { r.riskMetadata.runner.notes = 'x'; }, 'result risk metadata mismatch'],
    ['a permission turned optional', (r) => { r.riskMetadata.permissions[0].required = false; }, 'result risk metadata mismatch'],
    ['no permissions', (r) => { r.permissions = []; }, 'result permissions mismatch'],
    ['no output', (r) => { r.output = null; }, 'result output must be an object'],
    ['no sources', (r) => { r.output.sources = []; }, 'output sources must be a non-empty array'],
    ['a source of another system', (r) => { r.output.sources[0].system = 'other'; }, 'output sources[0] system mismatch'],
    ['a blank item id', (r) => { r.output.sources[0].itemId = ' '; }, 'output sources[0].itemId required'],
    ['an unreadable source time', (r) => { r.output.sources[0].observedAt = 'soon'; }, 'output sources[0].observedAt invalid'],
    ['an unknown boundary', (r) => { r.output.sources[0].contentBoundary = 'trusted'; }, 'output sources[0].contentBoundary invalid'],
    ['a numeric label', (r) => { r.output.sources[0].label = 3; }, 'output sources[0].label must be a string'],
    ['live provenance on a mock', (r) => { r.output.provenance.source = 'connector'; }, 'output provenance source mismatch'],
    ['another provenance time', (r) => { r.output.provenance.observedAt = '2026-01-01T00:00:00.000Z'; }, 'output provenance observedAt mismatch'],
    ['another output fingerprint', (r) => { r.output.run.inputFingerprint = 'fp_x'; }, 'output run metadata mismatch'],
    ['another output risk', (r) => { r.output.risk.level = 'high'; }, 'output risk metadata mismatch'],
    ['no write intent', (r) => { delete r.output.writeIntent; }, 'output writeIntent must be an object'],
    ['a completed refund in the output', (r) => { r.output.text = 'Refund was completed'; }, 'guardrail mock_claimed_as_real: Refund was completed'],
    ['a claim deep in a list', (r) => { r.output.items = [{ note: 'Invoice voided for the customer.' }]; }, 'guardrail mock_claimed_as_real: Invoice voided for the customer.'],
    ['another top-level run id in provenance', (r) => { r.provenance.runId = 'run_x'; }, 'provenance runId mismatch'],
  ])('%s', async (_, change, message) => {
    expect(await resultError(change)).toEqual({ code: 'INVALID_ACTION_RESULT', message });
  });

  it('the claim scan skips the SDK metadata and honours hedges', async () => {
    expect(await resultError((r) => { r.output.text = 'Refund not completed'; })).toBeNull();
    // Claims inside the metadata pass the scan but not the guardrail, which reads every string.
    const guardrail = {
      code: 'INVALID_ACTION_RESULT',
      message: 'guardrail mock_claimed_as_real: Reword mock output as fixture, draft, simulated, planned, or blocked, or replace it with a real connector receipt.',
    };
    expect(await resultError((r) => { r.output.writeIntent.reason = 'Everything was deployed already.'; })).toEqual(guardrail);
    expect(await resultError((r) => { r.output.sources[0].label = 'Deployed yesterday'; })).toEqual(guardrail);
  });

  it('a failure result is checked for identity and its provenance only', async () => {
    const context = {
      connector: demoManifest(), action: demoAction(), riskMetadata: deriveRiskMetadata(demoAction()),
      run: createActionRunContext({ connectorId: 'demo', actionId: 'demo.lookup', input: {}, observedAt: OBSERVED_AT }),
    };
    const failure = { ...createActionSuccess(context, { text: 'x' }), ok: false, output: undefined, error: { code: 'X', message: 'Money moved' } };
    expect(validateActionResult(failure, context)).toBeNull();
    expect(validateActionResult({ ...failure, provenance: { ...failure.provenance, observedAt: 'x' } }, context)).toBe('provenance observedAt mismatch');
    expect(validateActionResult('nothing', context)).toBe('result connectorId mismatch');
  });

  it.each([
    ['Refund was completed', true],
    ['Refund not completed', false],
    ['REFUNDED in full', true],
    ['The sentinel posts a notice', false],
    ['Email successfully sent', true],
    ['Money  moved to the vendor', true],
    ['Live provider answered', true],
    ['Release notes drafted; publishing is pending', false],
    ['Deployed? not yet', false],
  ])('claim check of %j is %s', (text, claim) => {
    expect(isUnhedgedClaim(text)).toBe(claim);
  });
});

describe('write intents and execution receipts of a real connector', () => {
  const writer = demoAction({
    risk: 'medium',
    permissions: [
      { id: 'demo.read_records', label: 'Read', mode: 'read', reason: 'Needs the record to answer.', required: true },
      { id: 'demo.update_records', label: 'Update', mode: 'write', reason: 'Changes the record upstream.', required: true },
    ],
  });
  const manifest = demoManifest({ mock: false }, writer);
  const run = createActionRunContext({ connectorId: 'demo', actionId: 'demo.lookup', input: { recordId: 'r1' }, observedAt: OBSERVED_AT });
  const context = { connector: manifest, action: writer, run, riskMetadata: deriveRiskMetadata(writer) };
  const receipt = () => ({
    receiptId: 'rcpt_1', connectorId: 'demo', actionId: 'demo.lookup', runId: run.runId, inputFingerprint: run.inputFingerprint,
    provider: 'api_connector', surface: 'official_api', executedAt: OBSERVED_AT, source: 'provider_api', lifecycle: 'rollback_available',
    dryRun: false, externalMutation: true, approvalReceiptId: 'appr_1', rollbackPlanId: 'rb_1',
    evidence: { apiResponseId: 'resp_1', notes: ['upstream answered 200'] },
    executionCapability: { canExecute: true, source: 'adapter_enabled', capabilityId: 'cap_1', reason: 'Adapter capability was checked.' },
    rollbackCapability: { status: 'rollback_available', supported: true, required: true, planId: 'rb_1', reason: 'Rollback plan is attached.' },
    rateLimit: { status: 'ok', attempt: 0, maxAttempts: 3, backoffStrategy: 'none', reason: 'No rate limit is active.' },
    network: { state: 'online', canDispatch: true, reason: 'The provider network is online.' },
  });

  it('a fully evidenced approved write runs end to end', async () => {
    const handler: ActionHandler = (_, ctx) =>
      createActionSuccess(ctx, { text: 'Record update applied upstream per receipt rcpt_1' }, { fixtureId: 'f' }, {
        writeIntent: { approvalState: 'approved', executionReceipt: receipt() as never },
      });
    const result = await executeConnectorAction([{ manifest, handlers: { 'demo.lookup': handler } }], 'demo.lookup', { recordId: 'r1' }, { observedAt: OBSERVED_AT });
    expect(result.ok).toBe(true);
    if (result.ok) expect(result.output.writeIntent).toMatchObject({ receiptId: 'rcpt_1', externalMutationBlocked: false });
    expect(validateExecutionReceipt(receipt(), context, true)).toBeNull();
  });

  it.each<[string, (r: Record<string, any>) => void, boolean, string]>([
    ['no run id', (r) => { delete r.runId; }, false, 'executionReceipt runId required'],
    ['an unknown source', (r) => { r.source = 'guess'; }, false, 'executionReceipt source invalid'],
    ['another run', (r) => { r.runId = 'run_other'; }, false, 'executionReceipt runId mismatch'],
    ['an unknown provider', (r) => { r.provider = 'robot'; }, false, 'executionReceipt provider invalid'],
    ['another provider', (r) => { r.provider = 'codex'; }, false, 'executionReceipt provider mismatch'],
    ['an unreadable time', (r) => { r.executedAt = 'later'; }, false, 'executionReceipt executedAt invalid'],
    ['a string dry-run flag', (r) => { r.dryRun = 'no'; }, false, 'executionReceipt dryRun boolean required'],
    ['a blank rollback plan', (r) => { r.rollbackPlanId = ' '; }, false, 'executionReceipt rollbackPlanId required'],
    ['numeric notes', (r) => { r.evidence.notes = [1]; }, false, 'executionReceipt evidence.notes must be a string array'],
    ['a short capability reason', (r) => { r.executionCapability.reason = 'ok'; }, false, 'executionReceipt executionCapability.reason required'],
    ['a mock capability', (r) => { r.executionCapability.source = 'mock_fixture'; }, true, 'executionReceipt executionCapability cannot come from mock, unwired, or not-required source'],
    ['a capability that cannot execute', (r) => { r.executionCapability.canExecute = false; }, true, 'executionReceipt executionCapability.canExecute required for real provider execution'],
    ['a not-applicable rollback that is supported', (r) => { r.rollbackCapability.status = 'not_applicable'; }, false, 'executionReceipt rollbackCapability not_applicable must not be supported or required'],
    ['an unsupported rollback that is supported', (r) => { r.rollbackCapability.status = 'unsupported'; }, false, 'executionReceipt rollbackCapability unsupported cannot be supported'],
    ['a supported rollback without a plan', (r) => { delete r.rollbackCapability.planId; }, false, 'executionReceipt rollbackCapability.planId required when rollback is supported'],
    ['another rollback plan', (r) => { r.rollbackCapability.planId = 'rb_2'; }, false, 'executionReceipt rollbackCapability.planId must match rollbackPlanId'],
    ['a rollback still required', (r) => { r.rollbackCapability.status = 'rollback_required'; }, true, 'executionReceipt rollbackCapability.status must be rollback_available for trusted execution'],
    ['a negative attempt', (r) => { r.rateLimit.attempt = -1; }, false, 'executionReceipt rateLimit.attempt invalid'],
    ['zero attempts allowed', (r) => { r.rateLimit.maxAttempts = 0; }, false, 'executionReceipt rateLimit.maxAttempts invalid'],
    ['a negative retry delay', (r) => { r.rateLimit.retryAfterMs = -5; }, false, 'executionReceipt rateLimit.retryAfterMs invalid'],
    ['an active rate limit', (r) => { r.rateLimit.status = 'rate_limited'; }, true, 'executionReceipt rateLimit must be ok for trusted real provider execution'],
    ['an unreadable resume time', (r) => { r.network.resumeAfter = 'soon'; }, false, 'executionReceipt network.resumeAfter invalid'],
    ['a partitioned network', (r) => { r.network.state = 'partitioned'; }, true, 'executionReceipt network must be online and dispatchable for trusted real provider execution'],
    ['a dry-run source', (r) => { r.source = 'dry_run'; }, true, 'executionReceipt mock fixture or dry-run cannot verify real provider execution'],
    ['an executed lifecycle where rollback is required', (r) => { r.lifecycle = 'executed'; }, true, 'executionReceipt lifecycle must be rollback_available for rollback-required execution'],
    ['a dry run', (r) => { r.dryRun = true; }, true, 'executionReceipt dryRun must be false for unblocked external mutation'],
    ['no outside change', (r) => { r.externalMutation = false; }, true, 'executionReceipt externalMutation must be true for unblocked external mutation'],
    ['no approval receipt', (r) => { delete r.approvalReceiptId; }, true, 'executionReceipt approvalReceiptId required for approved external mutation'],
    ['no API response id', (r) => { delete r.evidence.apiResponseId; }, true, 'executionReceipt evidence.apiResponseId required'],
  ])('a receipt with %s', (_, change, strict, message) => {
    const broken = receipt() as Record<string, any>;
    change(broken);
    expect(validateExecutionReceipt(broken, context, strict)).toBe(message);
  });

  it('a blocked write holds its receipt to the shape rules only', () => {
    const staged = { ...receipt(), source: 'mock_fixture', lifecycle: 'planned', dryRun: true, externalMutation: false };
    expect(validateExecutionReceipt(staged, context, false)).toBeNull();
  });

  const intentError = async (change: (intent: Record<string, any>) => void, mock = false) => {
    const m = demoManifest({ mock }, writer);
    return resultError((r) => change(r.output.writeIntent), m);
  };

  it.each<[string, (w: Record<string, any>) => void, boolean, string]>([
    ['an unknown kind', (w) => { w.kind = 'delete'; }, false, 'output writeIntent kind invalid'],
    ['another target', (w) => { w.targetSystem = 'other'; }, false, 'output writeIntent targetSystem mismatch'],
    ['a blank operation', (w) => { w.operation = ''; }, false, 'output writeIntent operation required'],
    ['modes as text', (w) => { w.permissionModes = 'read'; }, false, 'output writeIntent permissionModes required'],
    ['modes out of order', (w) => { w.permissionModes = ['write', 'read']; }, false, 'output writeIntent permissionModes mismatch'],
    ['no approval needed', (w) => { w.requiresApproval = false; }, false, 'output writeIntent requiresApproval mismatch'],
    ['an unknown approval state', (w) => { w.approvalState = 'maybe'; }, false, 'output writeIntent approvalState invalid'],
    ['a blank receipt id', (w) => { w.receiptId = ' '; }, false, 'output writeIntent receiptId invalid'],
    ['a broken receipt', (w) => { w.executionReceipt = { receiptId: 'r' }; }, false, 'output writeIntent executionReceipt connectorId required'],
    ['another kind', (w) => { w.kind = 'send'; }, false, 'output writeIntent kind mismatch'],
    ['no intended change', (w) => { w.externalMutationIntended = false; }, false, 'output writeIntent externalMutationIntended mismatch'],
    ['an unblocked mock', (w) => { w.externalMutationBlocked = false; }, true, 'output writeIntent mock external mutation must be blocked'],
    ['an unblocked write awaiting approval', (w) => { w.externalMutationBlocked = false; }, false, 'output writeIntent approval gate must block external mutation'],
    ['an approved write without a receipt id', (w) => { w.externalMutationBlocked = false; w.approvalState = 'approved'; }, false, 'output writeIntent unblocked external mutation requires receiptId'],
    ['an approved write without a receipt', (w) => { w.externalMutationBlocked = false; w.approvalState = 'approved'; w.receiptId = 'r1'; }, false, 'output writeIntent unblocked external mutation requires executionReceipt'],
    ['a short reason', (w) => { w.reason = 'blocked'; }, false, 'output writeIntent reason required'],
  ])('a write intent with %s', async (_, change, mock, message) => {
    expect(await intentError(change, mock)).toEqual({ code: 'INVALID_ACTION_RESULT', message });
  });

  it('a receipt must agree with the intent', async () => {
    expect(await intentError((w) => { w.executionReceipt = { ...receipt(), receiptId: 'rcpt_2' }; w.receiptId = 'rcpt_1'; })).toEqual({
      code: 'INVALID_ACTION_RESULT', message: 'output writeIntent receiptId must match executionReceipt.receiptId',
    });
    expect(await intentError((w) => { w.executionReceipt = receipt(); })).toEqual({
      code: 'INVALID_ACTION_RESULT', message: 'output writeIntent executionReceipt approvalReceiptId requires approved approvalState',
    });
  });
});

describe('executeConnectorAction', () => {
  const run = (connectors = [demoConnector()], actionId = 'demo.lookup', input: unknown = { recordId: 'r1' }, options: Record<string, unknown> = {}) =>
    executeConnectorAction(connectors, actionId, input, { observedAt: OBSERVED_AT, ...options });

  it.each<[string, () => ReturnType<typeof run>, Record<string, unknown>, Record<string, unknown>]>([
    ['INVALID_ACTION_ID', () => run(undefined, 'demo'), { code: 'INVALID_ACTION_ID', message: 'Invalid action id: demo' }, { connectorId: 'unknown', actionId: 'demo', runActionId: 'unknown.invalid_action_id' }],
    ['ACTION_NOT_FOUND', () => run(undefined, 'demo.missing'), { code: 'ACTION_NOT_FOUND', message: 'Action not found: demo.missing' }, { connectorId: 'unknown', runActionId: 'unknown.action_not_found' }],
    ['INVALID_MANIFEST', () => run([demoConnector(echoHandler, demoManifest({ title: '' }))]), { code: 'INVALID_MANIFEST', message: 'title required' }, { connectorId: 'demo', runActionId: 'unknown.invalid_manifest' }],
    ['INVALID_RUN_CONTEXT', () => run(undefined, 'demo.lookup', { recordId: 'r1' }, { runId: 'ab' }), { code: 'INVALID_RUN_CONTEXT', message: 'runId must be a safe action run id: ab' }, { connectorId: 'demo', runActionId: 'demo.lookup' }],
    ['INVALID_INPUT', () => run(undefined, 'demo.lookup', {}), { code: 'INVALID_INPUT', message: 'recordId required' }, { connectorId: 'demo', runActionId: 'demo.lookup' }],
    ['HANDLER_NOT_FOUND', () => run([{ manifest: demoManifest(), handlers: {} }]), { code: 'HANDLER_NOT_FOUND', message: 'No handler for demo.lookup' }, { connectorId: 'demo', runActionId: 'demo.lookup' }],
    ['INVALID_ACTION_RESULT', () => run(undefined, 'demo.lookup', { recordId: 'r1', note: 'Refund was completed' }), { code: 'INVALID_ACTION_RESULT', message: 'guardrail mock_claimed_as_real: Refund was completed' }, { connectorId: 'demo', runActionId: 'demo.lookup' }],
  ])('%s', async (_, go, error, identity) => {
    const result = await go();
    expect(result.ok).toBe(false);
    if (result.ok) return;
    expect(result.error).toEqual(error);
    expect(result.connectorId).toBe(identity.connectorId);
    expect(result.run.actionId).toBe(identity.runActionId);
    if (identity.actionId) expect(result.actionId).toBe(identity.actionId);
    expect(result.runId).toBe(result.run.runId);
    if (identity.connectorId === 'unknown' || result.error.code === 'INVALID_MANIFEST') {
      expect(result.riskMetadata).toMatchObject({ level: 'low', requiresApproval: false, mutatesExternalState: false, permissions: [] });
      expect(result.riskMetadata.runner).toMatchObject({ provider: 'manual', surface: 'manual' });
      expect(result.permissions).toEqual([]);
    } else {
      expect(result.provenance?.source).toBe('mock');
    }
  });

  it('a refused run id is replaced by a derived one; a valid one is kept even before a contract is found', async () => {
    const refused = await run(undefined, 'demo.lookup', { recordId: 'r1' }, { runId: 'ab' });
    expect(refused.runId).toBe((await run()).runId);
    expect((await run(undefined, 'nope', {}, { runId: 'caller-run-1' })).runId).toBe('caller-run-1');
    expect((await run(undefined, 'nope', {}, { runId: 'x' })).runId).toMatch(/^run_unknown_invalid_action_id_/);
  });

  it('never throws for bad times, garbage connectors or garbage results', async () => {
    const badTime = await run(undefined, 'demo.lookup', { recordId: 'r1' }, { observedAt: 'yesterday' });
    expect(badTime.ok || badTime.error).toEqual({ code: 'INVALID_RUN_CONTEXT', message: 'observedAt must be an ISO-compatible timestamp: yesterday' });
    expect((await run(undefined, 'nope', {}, { observedAt: 'yesterday' })).ok).toBe(false);
    const garbage = [null, { manifest: 'x' }, { manifest: { actions: [null] } }] as never[];
    expect(await run([...garbage, demoConnector()])).toMatchObject({ ok: true });
    const junk = await run([demoConnector((() => 42) as never)]);
    expect(junk.ok || junk.error.message).toBe('result connectorId mismatch');
  });

  it('passes the run options and context to the handler and lets its exceptions through', async () => {
    let seen: ActionExecutionContext | undefined;
    const spy: ActionHandler = (input, context) => {
      seen = context;
      return echoHandler(input, context);
    };
    const result = await run([demoConnector(spy)], 'demo.lookup', { recordId: 'r1' }, { workItemId: 'w1', screen: 'board' });
    expect(result.ok).toBe(true);
    expect(seen).toMatchObject({ screen: 'board', workItemId: 'w1', run: { workItemId: 'w1' }, action: { id: 'demo.lookup' } });
    const crash: ActionHandler = () => {
      throw new Error('handler crashed');
    };
    await expect(run([demoConnector(crash)])).rejects.toThrow('handler crashed');
  });
});

describe('self-referencing values', () => {
  it('are hashed and scanned without recursing forever', async () => {
    const input: Record<string, unknown> = { recordId: 'r1' };
    input.self = input;
    const shared = { k: 1 };
    expect(canonicalJson({ a: shared, b: shared })).toBe('{"a":{"k":1},"b":{"k":1}}');
    expect(canonicalJson(input)).toBe('{"recordId":"r1","self":"[Circular]"}');
    const loose = demoManifest({}, demoAction({ inputSchema: { type: 'object', properties: { recordId: { type: 'string' } } } }));
    const cyclic = tampered((r) => {
      r.output.loop = r.output;
      r.output.text = 'Fixture record only.';
    });
    const result = await executeConnectorAction([demoConnector(cyclic, loose)], 'demo.lookup', input, { observedAt: OBSERVED_AT });
    expect(result.ok).toBe(true);
  });
});
