// The shared full-screen layout of agent-driven units: where the data comes from, what the agent
// does and what the founder does, the steps, the run button with the instruction it sent, the
// result and an optional manual form.
import { useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { WButton, WSection } from './kit';

export interface AgentWorkCardProps {
  source?: { label: string; connected?: boolean; onConnect?: () => void };
  agentDoes: string;
  youDo: string;
  steps: readonly string[];
  runLabel?: string;
  prompt: string;
  onRun?: () => void;
  running?: boolean;
  result?: ReactNode;
  manual?: ReactNode;
}

export function AgentWorkCard(p: AgentWorkCardProps) {
  const { t } = useText();
  const [pressed, setPressed] = useState(false);
  const [manualOpen, setManualOpen] = useState(false);
  const run = () => {
    p.onRun?.();
    setPressed(true);
  };
  return (
    <div className="w-awc">
      {p.source && (
        <div className="w-awc-source w-row">
          <span>🔗</span>
          <span>{p.source.label}</span>
          {p.source.connected ? <span className="w-tone-good">{t('awc.connected')}</span> : <span className="w-dim">{t('awc.notConnected')}</span>}
          <WButton variant="ghost" disabled={!p.source.onConnect} onClick={p.source.onConnect}>
            {p.source.connected ? t('awc.reconnect') : t('awc.connect')}
          </WButton>
        </div>
      )}
      <div className="w-awc-boxes">
        <div className="w-awc-box w-awc-agent">
          <div className="w-awc-box-head">🤖 {t('awc.agentDoes')}</div>
          <p>{p.agentDoes}</p>
        </div>
        <div className="w-awc-box">
          <div className="w-awc-box-head">🧑 {t('awc.youDo')}</div>
          <p>{p.youDo}</p>
        </div>
      </div>
      {p.steps.length > 0 && (
        <>
          <WSection>{t('awc.steps')}</WSection>
          <ol className="w-awc-steps">
            {p.steps.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        </>
      )}
      <WButton variant="primary" className="w-awc-run" disabled={p.running} onClick={run}>
        🤖 {p.running ? t('awc.running') : (p.runLabel ?? t('awc.run'))}
      </WButton>
      {pressed ? (
        <div className="w-awc-sent" role="status">
          {p.onRun ? <span className="w-tone-good">{t('awc.sent')}</span> : <span className="w-tone-warn">{t('awc.testSent')}</span>}
          <p className="w-awc-prompt">“{p.prompt}”</p>
        </div>
      ) : (
        !p.onRun && <p className="w-dim">{t('awc.testHint')}</p>
      )}
      {p.result !== undefined && (
        <>
          <WSection>{t('awc.result')}</WSection>
          {p.result}
        </>
      )}
      {p.manual !== undefined && (
        <>
          <WButton variant="ghost" onClick={() => setManualOpen((o) => !o)} aria-expanded={manualOpen}>
            {t('awc.manual')}
            {manualOpen ? '▾' : '▸'}
          </WButton>
          {manualOpen && p.manual}
        </>
      )}
    </div>
  );
}
