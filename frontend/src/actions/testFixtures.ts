// Small connectors for the action tests: one well-formed manifest that each test breaks in one place.

import { actionOutputSchema, createActionSuccess } from './contracts';
import type { ActionContract, ActionHandler, Connector, ConnectorManifest } from './types';

export const OBSERVED_AT = '2026-06-16T12:00:00.000Z';

export function demoAction(overrides: Partial<ActionContract> = {}): ActionContract {
  return {
    id: 'demo.lookup',
    connectorId: 'demo',
    title: 'Look up record',
    description: 'Reads one fixture record.',
    risk: 'low',
    domainTags: ['ops'],
    permissions: [{ id: 'demo.read_records', label: 'Read records', mode: 'read', reason: 'Needs the record to answer.', required: true }],
    inputSchema: {
      type: 'object',
      additionalProperties: false,
      required: ['recordId'],
      properties: { recordId: { type: 'string' }, note: { type: 'string' } },
    },
    outputSchema: actionOutputSchema({ text: { type: 'string' } }, ['text']),
    ...overrides,
  };
}

export function demoManifest(overrides: Partial<ConnectorManifest> = {}, action: ActionContract = demoAction()): ConnectorManifest {
  return { id: 'demo', title: 'Demo', version: '0.1.0', description: 'Test connector.', mock: true, actions: [action], ...overrides };
}

/** A handler that echoes `input.note` as its text, so a test controls the wording of the output. */
export const echoHandler: ActionHandler = (input, context) =>
  createActionSuccess(context, { text: String(input.note ?? 'Fixture record only.') }, { fixtureId: 'demo-fixture' });

export function demoConnector(handler: ActionHandler = echoHandler, manifest: ConnectorManifest = demoManifest()): Connector {
  return { manifest, handlers: { [manifest.actions[0]?.id ?? 'demo.lookup']: handler } };
}
