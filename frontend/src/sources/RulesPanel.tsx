// The mail rules screen: add "mail from X → area Y", see the active rules, remove one.
import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../shell/platform';
import { isPlainEnter } from '../shell/ui';
import { NOTHING, SourceFrame, SourceMessage, errorText, say, useFill, type Said } from './SourceFrame';
import './sources.css';

export const RULE_DOMAINS = ['sales', 'support', 'growth', 'product', 'marketing', 'ads', 'revenue', 'incident', 'security', 'legal'] as const;

interface RuleNode {
  node_id?: unknown;
  startup_id?: unknown;
  match_value?: unknown;
  target_domain?: unknown;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function RulesPanel({
  open,
  onClose,
  startupId,
  invoke = ipcInvoke,
}: {
  open: boolean;
  onClose: () => void;
  startupId: string | null;
  invoke?: InvokeFn;
}) {
  const f = useFill();
  const [rules, setRules] = useState<RuleNode[] | null>(null);
  const [pattern, setPattern] = useState('');
  const [domain, setDomain] = useState<string>(RULE_DOMAINS[0]);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const [message, setMessage] = useState<Said>(NOTHING);

  const load = () =>
    invoke<unknown>('list_rules')
      .then((list) => setRules(Array.isArray(list) ? (list as RuleNode[]) : []))
      .catch(() => setRules([]));

  useEffect(() => {
    if (!open) return;
    setRules(null);
    setMessage(NOTHING);
    void load();
  }, [open, invoke]);

  if (!open) return null;
  const canAdd = pattern.trim() !== '' && startupId !== null && !adding;

  const add = async () => {
    if (!canAdd || startupId === null) return;
    const p = pattern.trim();
    setAdding(true);
    try {
      await invoke('rule_set', { startupId, senderPattern: p, targetDomain: domain });
      setMessage(say('sources.rules.added', { pattern: p, domain }));
      setPattern('');
      await load();
    } catch (e) {
      setMessage(say('sources.rules.addFailed', { error: errorText(e) }));
    } finally {
      setAdding(false);
    }
  };

  const remove = async (r: RuleNode) => {
    const id = str(r.node_id);
    setRemoving(id);
    try {
      await invoke('rule_delete', { startupId: str(r.startup_id), ruleId: id });
      setRules((cur) => (cur ?? []).filter((x) => x !== r));
      setMessage(say('sources.rules.removed', { pattern: str(r.match_value) }));
    } catch (e) {
      setMessage(say('sources.rules.removeFailed', { error: errorText(e) }));
    } finally {
      setRemoving(null);
    }
  };

  return (
    <SourceFrame title={f('sources.rules.title')} onClose={onClose} className="rules-screen">
      <p className="muted">{f('sources.rules.line')}</p>
      <div className="source-add-row">
        <label htmlFor="rule-pattern">{f('sources.rules.mailFrom')}</label>
        <input
          id="rule-pattern"
          value={pattern}
          placeholder={f('sources.rules.placeholder')}
          onChange={(e) => setPattern(e.target.value)}
          onKeyDown={(e) => {
            if (isPlainEnter(e)) {
              e.preventDefault();
              void add();
            }
          }}
        />
        <span aria-hidden="true">→</span>
        <select aria-label={f('sources.rules.target')} value={domain} onChange={(e) => setDomain(e.target.value)}>
          {RULE_DOMAINS.map((d) => (
            <option key={d} value={d}>
              {f(`sources.rules.domain.${d}` as TextKey)}
            </option>
          ))}
        </select>
        <button type="button" className="primary" disabled={!canAdd} onClick={() => void add()}>
          {adding ? f('sources.busy') : f('sources.rules.add')}
        </button>
      </div>
      {startupId === null && <p className="muted">{f('sources.rules.noStartup')}</p>}
      <SourceMessage said={message} />
      {rules === null ? (
        <p className="muted">{f('sources.loading')}</p>
      ) : rules.length === 0 ? (
        <p className="muted source-empty">{f('sources.rules.empty')}</p>
      ) : (
        <ul className="source-list">
          {rules.map((r, i) => {
            const id = str(r.node_id);
            return (
              <li key={`${id}-${i}`} className="rule-row">
                <span className="rule-match">{str(r.match_value)}</span>
                <span aria-hidden="true">→</span>
                <span className="rule-domain">{str(r.target_domain)}</span>
                <button type="button" disabled={removing === id} onClick={() => void remove(r)}>
                  {removing === id ? f('sources.busy') : f('sources.rules.remove')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </SourceFrame>
  );
}

export default RulesPanel;
