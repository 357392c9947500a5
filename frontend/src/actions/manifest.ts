// Structural checks of connector manifests and action inputs, and contract look-up. Each check
// reports the first violation only, in a fixed order, so the same broken manifest always names
// the same fault.

import { isIdentifier, isNonBlank, isPlainObject, splitNamespacedId } from './model';
import type { ActionContract, Connector, ConnectorManifest, RootSchema } from './types';
import { PERMISSION_MODES, RISK_LEVELS, RUNNER_PROVIDERS, RUNNER_SURFACES } from './types';

export type Checked<K extends string, T> = ({ ok: true } & { [key in K]: T }) | { ok: false; error: string };

const SCHEMA_TYPES = ['string', 'number', 'boolean', 'object', 'array'];
const METADATA_FIELDS: ReadonlyArray<[string, 'array' | 'object']> = [
  ['sources', 'array'],
  ['provenance', 'object'],
  ['run', 'object'],
  ['risk', 'object'],
  ['writeIntent', 'object'],
];
const RUNNER_FLAGS = ['requiresObservation', 'requiresApprovalBeforeExecution', 'receiptRequired', 'graphMemoryRequired'];

function isStringArray(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

function checkRequiredList(path: string, required: unknown, properties: unknown): string | null {
  if (required === undefined) return null;
  if (!isStringArray(required)) return `${path}.required must be a string array`;
  if (!isPlainObject(properties)) return `${path}.properties required when required is set`;
  for (const key of required) {
    if (!Object.hasOwn(properties, key)) return `${path}.required references unknown property: ${key}`;
  }
  return null;
}

function checkPropertySchema(path: string, schema: unknown): string | null {
  if (!isPlainObject(schema)) return `${path} must be an object`;
  if (typeof schema.type !== 'string' || !SCHEMA_TYPES.includes(schema.type)) return `${path}.type invalid`;
  if (schema.description !== undefined && typeof schema.description !== 'string') return `${path}.description must be a string`;
  if (schema.enum !== undefined && !isStringArray(schema.enum)) return `${path}.enum must be a string array`;
  if (schema.type === 'array') {
    if (schema.items === undefined) return `${path}.items required for array`;
    const error = checkPropertySchema(`${path}.items`, schema.items);
    if (error) return error;
  }
  if (schema.type === 'object') {
    if (schema.properties !== undefined) {
      if (!isPlainObject(schema.properties)) return `${path}.properties must be an object`;
      for (const [key, child] of Object.entries(schema.properties)) {
        const error = checkPropertySchema(`${path}.properties.${key}`, child);
        if (error) return error;
      }
    }
    const error = checkRequiredList(path, schema.required, schema.properties);
    if (error) return error;
  }
  return null;
}

function checkRootSchema(path: string, schema: unknown): string | null {
  if (!isPlainObject(schema)) return `${path} must be an object`;
  if (schema.type !== 'object') return `${path}.type must be object`;
  if (!isPlainObject(schema.properties)) return `${path}.properties required`;
  if (schema.required !== undefined) {
    if (!isStringArray(schema.required)) return `${path}.required must be a string array`;
    for (const key of schema.required) {
      if (!Object.hasOwn(schema.properties, key)) return `${path}.required references unknown property: ${key}`;
    }
  }
  if (schema.additionalProperties !== undefined && typeof schema.additionalProperties !== 'boolean') {
    return `${path}.additionalProperties must be a boolean`;
  }
  for (const [key, child] of Object.entries(schema.properties)) {
    const error = checkPropertySchema(`${path}.properties.${key}`, child);
    if (error) return error;
  }
  return null;
}

function checkOutputMetadata(id: string, schema: Record<string, unknown>): string | null {
  const properties = schema.properties;
  const required = schema.required;
  if (!isPlainObject(properties) || !isStringArray(required)) return `${id}.outputSchema must require SDK metadata fields`;
  for (const [field, type] of METADATA_FIELDS) {
    if (!required.includes(field)) return `${id}.outputSchema.required must include ${field}`;
    const declared = properties[field];
    if (!isPlainObject(declared)) return `${id}.outputSchema.properties.${field} must be declared`;
    if (declared.type !== type) return `${id}.outputSchema.properties.${field} must be ${type}`;
  }
  return null;
}

function checkPermissions(connectorId: string, id: string, permissions: unknown[]): string | null {
  const seen = new Set<string>();
  for (const permission of permissions) {
    if (!isPlainObject(permission)) return `permission must be an object: ${id}`;
    if (!isNonBlank(permission.id)) return `permission id required: ${id}`;
    const permissionId = permission.id;
    const parts = splitNamespacedId(permissionId);
    if (!parts || parts[0] !== connectorId) return `permission id must be connector.permission lower_snake_case: ${permissionId}`;
    if (seen.has(permissionId)) return `duplicate permission id: ${permissionId}`;
    seen.add(permissionId);
    if (!isNonBlank(permission.label)) return `permission label required: ${id}`;
    if (permission.label.length > 80) return `permission label too long: ${permissionId}`;
    if (typeof permission.mode !== 'string' || !(PERMISSION_MODES as readonly string[]).includes(permission.mode)) {
      return `permission mode invalid: ${id}`;
    }
    if (!isNonBlank(permission.reason)) return `permission reason required: ${id}`;
    const reasonLength = permission.reason.trim().length;
    if (reasonLength < 12 || reasonLength > 240) return `permission reason length invalid: ${permissionId}`;
    if (typeof permission.required !== 'boolean') return `permission required boolean needed: ${id}`;
  }
  return null;
}

function checkRunner(id: string, runner: unknown): string | null {
  if (runner === undefined) return null;
  if (!isPlainObject(runner)) return `${id}.runner must be an object`;
  if (runner.provider !== undefined && !(RUNNER_PROVIDERS as readonly unknown[]).includes(runner.provider)) {
    return `${id}.runner.provider invalid`;
  }
  if (runner.surface !== undefined && !(RUNNER_SURFACES as readonly unknown[]).includes(runner.surface)) {
    return `${id}.runner.surface invalid`;
  }
  for (const flag of RUNNER_FLAGS) {
    if (runner[flag] !== undefined && typeof runner[flag] !== 'boolean') return `${id}.runner.${flag} must be boolean`;
  }
  if (runner.notes !== undefined && typeof runner.notes !== 'string') return `${id}.runner.notes must be a string`;
  if (runner.receiptRequired === false || runner.graphMemoryRequired === false) {
    return `${id}.runner must require receipts and graph memory`;
  }
  const provider = runner.provider ?? 'api_connector';
  const surface = runner.surface;
  if (surface !== undefined) {
    if (provider === 'computer_use' && surface !== 'browser_app') return `${id}.runner computer_use must use browser_app surface`;
    if (provider === 'api_connector' && surface !== 'official_api') return `${id}.runner api_connector must use official_api surface`;
    if ((provider === 'claude_code' || provider === 'codex') && surface !== 'local_agent') {
      return `${id}.runner local agent providers must use local_agent surface`;
    }
  }
  return null;
}

function checkAction(manifestId: string, action: unknown, seen: Set<string>): string | null {
  if (!isPlainObject(action)) return 'action must be an object';
  if (!isNonBlank(action.id)) return 'action id required';
  const id = action.id;
  if (seen.has(id)) return `duplicate action id: ${id}`;
  seen.add(id);
  if (action.connectorId !== manifestId) return `action connector mismatch: ${id}`;
  const parts = splitNamespacedId(id);
  if (!parts || parts[0] !== manifestId) return `action id must be connector.action lower_snake_case: ${id}`;
  if (!isNonBlank(action.title)) return `action title required: ${id}`;
  if (!isNonBlank(action.description)) return `action description required: ${id}`;
  const schemaError =
    checkRootSchema(`${id}.inputSchema`, action.inputSchema) ?? checkRootSchema(`${id}.outputSchema`, action.outputSchema);
  if (schemaError) return schemaError;
  const metadataError = checkOutputMetadata(id, action.outputSchema as Record<string, unknown>);
  if (metadataError) return metadataError;
  if (typeof action.risk !== 'string' || !(RISK_LEVELS as readonly string[]).includes(action.risk)) return `action risk invalid: ${id}`;
  if (!Array.isArray(action.permissions) || action.permissions.length === 0) return `action permissions required: ${id}`;
  const permissionError = checkPermissions(manifestId, id, action.permissions);
  if (permissionError) return permissionError;
  if (!action.permissions.some((permission) => (permission as { required: boolean }).required)) {
    return `at least one required permission needed: ${id}`;
  }
  if (!Array.isArray(action.domainTags) || !action.domainTags.every(isNonBlank)) return `action domainTags required: ${id}`;
  return checkRunner(id, action.runner);
}

function manifestError(manifest: unknown): string | null {
  if (!isPlainObject(manifest)) return 'manifest must be an object';
  if (!isNonBlank(manifest.id)) return 'id required';
  if (!isIdentifier(manifest.id)) return 'id must be a lower_snake_case connector id';
  if (!isNonBlank(manifest.title)) return 'title required';
  if (!isNonBlank(manifest.version)) return 'version required';
  if (!isNonBlank(manifest.description)) return 'description required';
  if (typeof manifest.mock !== 'boolean') return 'mock boolean required';
  if (!Array.isArray(manifest.actions) || manifest.actions.length === 0) return 'actions array required';
  const seen = new Set<string>();
  for (const action of manifest.actions) {
    const error = checkAction(manifest.id, action, seen);
    if (error) return error;
  }
  return null;
}

export function validateConnectorManifest(manifest: unknown): Checked<'manifest', ConnectorManifest> {
  const error = manifestError(manifest);
  return error === null ? { ok: true, manifest: manifest as ConnectorManifest } : { ok: false, error };
}

function checkValue(path: string, schema: Record<string, unknown>, value: unknown): string | null {
  if (isStringArray(schema.enum) && typeof value === 'string' && !schema.enum.includes(value)) {
    return `${path} must be one of: ${schema.enum.join(', ')}`;
  }
  switch (schema.type) {
    case 'string':
      return typeof value === 'string' ? null : `${path} must be a string`;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value) ? null : `${path} must be a number`;
    case 'boolean':
      return typeof value === 'boolean' ? null : `${path} must be a boolean`;
    case 'array': {
      if (!Array.isArray(value)) return `${path} must be an array`;
      if (!isPlainObject(schema.items)) return null;
      for (let i = 0; i < value.length; i += 1) {
        const error = checkValue(`${path}[${i}]`, schema.items, value[i]);
        if (error) return error;
      }
      return null;
    }
    case 'object': {
      if (!isPlainObject(value)) return `${path} must be an object`;
      for (const key of isStringArray(schema.required) ? schema.required : []) {
        if (value[key] === undefined) return `${path}.${key} required`;
      }
      for (const [key, child] of Object.entries(isPlainObject(schema.properties) ? schema.properties : {})) {
        if (value[key] === undefined || !isPlainObject(child)) continue;
        const error = checkValue(`${path}.${key}`, child, value[key]);
        if (error) return error;
      }
      return null;
    }
    default:
      return null;
  }
}

export function validateActionInput(inputSchema: RootSchema, input: unknown): Checked<'input', Record<string, unknown>> {
  if (!isPlainObject(input)) return { ok: false, error: 'input must be an object' };
  const properties: Record<string, unknown> = isPlainObject(inputSchema.properties) ? inputSchema.properties : {};
  for (const key of inputSchema.required ?? []) {
    if (input[key] === undefined) return { ok: false, error: `${key} required` };
  }
  if (inputSchema.additionalProperties === false) {
    for (const key of Object.keys(input)) {
      if (!Object.hasOwn(properties, key)) return { ok: false, error: `${key} is not allowed` };
    }
  }
  for (const [key, schema] of Object.entries(properties)) {
    if (input[key] === undefined || !isPlainObject(schema)) continue;
    const error = checkValue(key, schema, input[key]);
    if (error) return { ok: false, error };
  }
  return { ok: true, input };
}

/** Every contract of every connector, in catalogue order; malformed entries are passed over. */
export function listConnectorActions(connectors: readonly Connector[]): ActionContract[] {
  const actions: ActionContract[] = [];
  for (const connector of connectors) {
    const list = isPlainObject(connector) && isPlainObject(connector.manifest) ? connector.manifest.actions : undefined;
    if (!Array.isArray(list)) continue;
    for (const action of list) if (isPlainObject(action)) actions.push(action as ActionContract);
  }
  return actions;
}

/** The connector whose manifest lists the action, with that contract. */
export function findOwningConnector(
  connectors: readonly Connector[],
  actionId: string,
): { connector: Connector; action: ActionContract } | undefined {
  for (const connector of connectors) {
    const list = isPlainObject(connector) && isPlainObject(connector.manifest) ? connector.manifest.actions : undefined;
    if (!Array.isArray(list)) continue;
    const action = list.find((candidate) => isPlainObject(candidate) && candidate.id === actionId);
    if (action) return { connector, action: action as ActionContract };
  }
  return undefined;
}

export function findConnectorAction(connectors: readonly Connector[], actionId: string): ActionContract | undefined {
  return findOwningConnector(connectors, actionId)?.action;
}

export function requireConnectorAction(connectors: readonly Connector[], actionId: string): ActionContract {
  const action = findConnectorAction(connectors, actionId);
  if (!action) throw new Error(`Action not found: ${actionId}`);
  return action;
}
