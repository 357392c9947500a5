// The owner's engine tools: a local flag switched on by the owner's password (its SHA-256 digest
// is a build setting) and off again by ⌘⇧E. The owner cloud account is the cloud's own
// (cloud/account.ts).
import { useSyncExternalStore } from 'react';
import { storage as defaultStorage, type KeyValueStore } from './storage';

export const ENGINE_KEY = 'veskel_engine_reveal';
export const ENGINE_EVENT = 'veskel:engine-reveal';

// 64 lower-case hex characters, or empty: then no password unlocks the tools.
export const ENGINE_DIGEST: string = (import.meta.env.VITE_ENGINE_TOOLS_DIGEST ?? '').trim().toLowerCase();

export function readEngineTools(s: KeyValueStore = defaultStorage): boolean {
  return s.get(ENGINE_KEY) === '1';
}

export function setEngineTools(on: boolean, s: KeyValueStore = defaultStorage): void {
  s.set(ENGINE_KEY, on ? '1' : '0');
  window.dispatchEvent(new CustomEvent(ENGINE_EVENT));
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener(ENGINE_EVENT, onChange);
  return () => window.removeEventListener(ENGINE_EVENT, onChange);
}

export function useEngineTools(): boolean {
  return useSyncExternalStore(subscribe, () => readEngineTools(), () => false);
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The text is digested exactly as typed (a trailing blank is part of it).
export async function passwordUnlocks(text: string, digest: string = ENGINE_DIGEST): Promise<boolean> {
  if (!/^[0-9a-f]{64}$/.test(digest)) return false;
  try {
    return (await sha256Hex(text)) === digest;
  } catch {
    return false;
  }
}
