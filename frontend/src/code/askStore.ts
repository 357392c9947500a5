// The ask panel's remembered choices: the model typed or picked per provider and Claude's
// reasoning effort. Reads fall back member by member; writes ignore storage failures.
import { readJson, writeJson, type KeyValueStore } from '../state/storage';
import type { Provider } from './logic';

export const MODELS_KEY = 'veskel.codeAsk.models';
export const EFFORT_KEY = 'veskel.codeAsk.effort';

export type Models = Record<Provider, string>;
export const DEFAULT_MODELS: Models = { claude: 'claude-sonnet-4-6', codex: '', agy: '' };
export const EFFORTS = ['', 'low', 'medium', 'high'] as const;

export const SUGGESTIONS: Record<Provider, readonly string[]> = {
  claude: ['claude-sonnet-4-6', 'claude-haiku-4-5', 'claude-opus-4-8'],
  codex: ['o3'],
  agy: ['Gemini 3.5 Flash (Medium)', 'Gemini 3.5 Flash (Low)', 'Gemini 3.1 Pro (High)'],
};

export function readModels(s: KeyValueStore): Models {
  const v = readJson(s, MODELS_KEY);
  const obj = typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const pick = (p: Provider) => (typeof obj[p] === 'string' ? (obj[p] as string) : DEFAULT_MODELS[p]);
  return { claude: pick('claude'), codex: pick('codex'), agy: pick('agy') };
}

export function writeModels(s: KeyValueStore, models: Models): void {
  writeJson(s, MODELS_KEY, models);
}

export function readEffort(s: KeyValueStore): string {
  const v = s.get(EFFORT_KEY);
  return v !== null && (EFFORTS as readonly string[]).includes(v) ? v : '';
}

export function writeEffort(s: KeyValueStore, effort: string): void {
  s.set(EFFORT_KEY, effort);
}
