// What a unit of the registry is, and the context a unit is rendered in.
import type { ReactNode } from 'react';
import type { ZoneStore } from '../areas/zoneStore';

export interface WidgetContext {
  scopeId: string;
  entityId: null;
  store: ZoneStore;
  startupId?: string;
  zone?: string;
  runAgent?: (text: string) => void;
}

export interface WidgetDefinition {
  type: string;
  emoji: string;
  label: string;
  purpose: string;
  // Dictionary keys of the label and purpose, for units whose texts are the interface's own.
  labelKey?: string;
  purposeKey?: string;
  render: (ctx: WidgetContext) => ReactNode;
  renderScreen?: (ctx: WidgetContext) => ReactNode;
}

export interface UserWidgetSpec {
  id: string;
  emoji?: string;
  title: string;
  sourceLabel?: string;
  agentDoes: string;
  youDo?: string;
  steps: string[];
  prompt: string;
}

