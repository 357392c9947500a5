import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { addUserWidgetSpec, findWidgetDefinition, listWidgetDefinitions, loadUserWidgetSpecs, registerWidget, removeUserWidgetSpec, resetRegisteredWidgets, USER_WIDGET_SPECS_KEY } from './registry';
import type { WidgetDefinition } from './types';

afterEach(() => {
  cleanup();
  resetRegisteredWidgets();
});

const def = (type: string, label: string): WidgetDefinition => ({ type, emoji: '•', label, purpose: '', render: () => label });

describe('widget registry', () => {
  it('lists the built-ins, then registrations in order (the first of a type wins), then user units', () => {
    const store = memoryStore();
    registerWidget(def('run-ops', 'first'));
    registerWidget(def('email-support', 'mail'));
    registerWidget(def('run-ops', 'second'));
    registerWidget(def('money', 'shadow'));
    const spec = addUserWidgetSpec({ title: 'Invoice chaser', agentDoes: 'Chases invoices', steps: ['a'], prompt: 'Chase the invoices.' }, store, () => 36 ** 3);
    expect(spec.id).toMatch(/^1000-[0-9a-z]{3}$/);
    const list = listWidgetDefinitions(store);
    expect(list.map((d) => d.type)).toEqual(['checklist', 'money', 'trading', 'run-ops', 'email-support', `spec-${spec.id}`]);
    expect(findWidgetDefinition('run-ops', store)!.label).toBe('first');
    expect(findWidgetDefinition('money', store)!.label).toBe('Money Out');
    removeUserWidgetSpec(spec.id, store);
    expect(findWidgetDefinition(`spec-${spec.id}`, store)).toBeUndefined();
  });

  it('keeps only stored units of the right shape; an unreadable list reads as empty', () => {
    const ok = { id: 'a', title: 'T', agentDoes: 'D', prompt: 'P', steps: ['s', 3] };
    const store = memoryStore({ [USER_WIDGET_SPECS_KEY]: JSON.stringify([ok, { ...ok, id: 1 }, { ...ok, steps: 'x' }]) });
    expect(loadUserWidgetSpecs(store)).toEqual([{ ...ok, steps: ['s'] }]);
    expect(loadUserWidgetSpecs(memoryStore({ [USER_WIDGET_SPECS_KEY]: '[' }))).toEqual([]);
  });

  it('a user unit without an emoji shows 🤖, and without runAgent its screen runs in test mode', () => {
    const store = memoryStore();
    const spec = addUserWidgetSpec({ title: 'Chaser', agentDoes: 'Chases', steps: [], prompt: 'Chase now.' }, store);
    const d = findWidgetDefinition(`spec-${spec.id}`, store)!;
    expect(d.emoji).toBe('🤖');
    render(<TextProvider>{d.renderScreen!({ scopeId: '__factory__.x', entityId: null, store })}</TextProvider>);
    expect(screen.getByText(/Test mode — press it to preview/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Run the agent/ }));
    expect(screen.getByRole('status').textContent).toContain('Test mode — in a real Area this instruction goes to the dedicated agent');
    expect(screen.getByRole('status').textContent).toContain('“Chase now.”');
  });

  it('with runAgent the run button sends the prompt', () => {
    const store = memoryStore();
    const spec = addUserWidgetSpec({ title: 'Chaser', agentDoes: 'Chases', steps: ['one'], prompt: 'Chase now.', youDo: '' }, store);
    const sent: string[] = [];
    render(<TextProvider>{findWidgetDefinition(`spec-${spec.id}`, store)!.renderScreen!({ scopeId: 's.earn.w', entityId: null, store, runAgent: (t) => sent.push(t) })}</TextProvider>);
    expect(screen.getByText('Review / provide info')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Run the agent/ }));
    expect(sent).toEqual(['Chase now.']);
    expect(screen.getByRole('status').textContent).toContain('✓ Sent to the dedicated agent');
  });
});
