// The definition of a user agent-work unit made in the Factory's form.
import { useText } from '../i18n/TextProvider';
import { AgentWorkCard } from './AgentWorkCard';
import { WShell } from './kit';
import type { UserWidgetSpec, WidgetContext, WidgetDefinition } from './types';

function UserUnitCard({ spec }: { spec: UserWidgetSpec }) {
  const { t } = useText();
  return (
    <WShell icon={spec.emoji || '🤖'} title={spec.title} subtitle={t('awc.agentWork')}>
      <p className="w-dim">{spec.agentDoes}</p>
    </WShell>
  );
}

function UserUnitScreen({ spec, ctx }: { spec: UserWidgetSpec; ctx: WidgetContext }) {
  const { t } = useText();
  const run = ctx.runAgent;
  return (
    <AgentWorkCard
      source={spec.sourceLabel ? { label: spec.sourceLabel } : undefined}
      agentDoes={spec.agentDoes}
      youDo={spec.youDo || t('awc.defaultYouDo')}
      steps={spec.steps}
      prompt={spec.prompt}
      onRun={run ? () => run(spec.prompt) : undefined}
    />
  );
}

export function userUnitDefinition(spec: UserWidgetSpec): WidgetDefinition {
  return {
    type: `spec-${spec.id}`,
    emoji: spec.emoji || '🤖',
    label: spec.title,
    purpose: spec.agentDoes,
    render: () => <UserUnitCard spec={spec} />,
    renderScreen: (ctx) => <UserUnitScreen spec={spec} ctx={ctx} />,
  };
}
