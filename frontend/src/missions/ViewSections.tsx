// The sections of each view, in the order the view shows them. The record and guidance sections
// are modules of their own, loaded only when a view that holds them opens.
import { lazy, Suspense, type ComponentType, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { CollisionHeatmap, ScannerWarnings, WorkerStatusBoard, WorkerTriageSection } from './DebugSections';
import { CanonicalMain, CurrentWorkers, StartHere, StateDoctorCard } from './OverviewSections';
import { CompletionGateMount, EvidenceBundleMount, MergeQueueMount, VerificationChecklistSection, WorktreeCleanupSection } from './gates/mounts';
import type { MissionSectionContext } from './sectionContext';
import type { ViewId } from './panelModel';
import { ResultWorkersSection } from './WorkerCards';

type Section = ComponentType<{ ctx: MissionSectionContext }>;

// Each lazy section waits behind a boundary of its own: one shared boundary would unmount the
// sections already shown (and what the user opened in them) while another module loads.
function lazySection(load: () => Promise<{ default: Section }>): Section {
  const Inner = lazy(load);
  return function LazySection({ ctx }: { ctx: MissionSectionContext }) {
    return (
      <Suspense fallback={<SectionLoading />}>
        <Inner ctx={ctx} />
      </Suspense>
    );
  };
}

function SectionLoading() {
  const { t } = useText();
  return <p className="muted mc-section">{t('mission.sectionLoading')}</p>;
}

const GuideSections = lazySection(() => import('./guide/GuideSections'));
const CompletionControlSystemSection = lazySection(() => import('./records/CompletionControlSection'));
const ResultInboxSection = lazySection(() => import('./records/ResultInboxSection'));
const FinalGateSection = lazySection(() => import('./records/FinalGateRecordSection'));
const ExternalApprovalSection = lazySection(() => import('./records/ActionSections').then((m) => ({ default: m.ExternalApprovalSection })));
const ExecutionReceiptSection = lazySection(() => import('./records/ActionSections').then((m) => ({ default: m.ExecutionReceiptSection })));
const LearningLedgerSection = lazySection(() => import('./records/LearningSections').then((m) => ({ default: m.LearningLedgerSection })));
const HumanAcceptanceSection = lazySection(() => import('./records/LearningSections').then((m) => ({ default: m.HumanAcceptanceSection })));

function sectionsOf(view: Exclude<ViewId, 'all'>, ctx: MissionSectionContext): ReactNode {
  switch (view) {
    case 'overview':
      return (
        <>
          <StartHere ctx={ctx} />
          <CanonicalMain ctx={ctx} />
          <CurrentWorkers ctx={ctx} />
          <StateDoctorCard ctx={ctx} />
        </>
      );
    case 'guide':
      return <GuideSections ctx={ctx} />;
    case 'plan':
      return (
        <>
          <WorktreeCleanupSection ctx={ctx} />
          <CompletionControlSystemSection ctx={ctx} />
        </>
      );
    case 'results':
      return (
        <>
          <ResultInboxSection ctx={ctx} />
          {/* Everything shows these cards in its Worker Triage already. */}
          {ctx.view === 'results' && <ResultWorkersSection ctx={ctx} />}
          <VerificationChecklistSection ctx={ctx} />
        </>
      );
    case 'merge':
      return (
        <>
          <MergeQueueMount ctx={ctx} />
          <FinalGateSection ctx={ctx} />
          <HumanAcceptanceSection ctx={ctx} />
          <EvidenceBundleMount ctx={ctx} />
          <CompletionGateMount ctx={ctx} />
        </>
      );
    case 'actions':
      return (
        <>
          <ExternalApprovalSection ctx={ctx} />
          <ExecutionReceiptSection ctx={ctx} />
          <LearningLedgerSection ctx={ctx} />
        </>
      );
    case 'raw':
      return (
        <>
          <WorkerTriageSection ctx={ctx} />
          <CollisionHeatmap ctx={ctx} />
          <WorkerStatusBoard ctx={ctx} />
          <ScannerWarnings ctx={ctx} />
        </>
      );
  }
}

const ALL_ORDER: ReadonlyArray<Exclude<ViewId, 'all'>> = ['overview', 'guide', 'plan', 'results', 'merge', 'actions', 'raw'];

export default function ViewSections({ ctx }: { ctx: MissionSectionContext }) {
  if (ctx.view === 'all') {
    return (
      <div className="mc-sections">
        {ALL_ORDER.map((view) => (
          <div key={view} className="mc-view-group" data-view={view}>
            {sectionsOf(view, ctx)}
          </div>
        ))}
      </div>
    );
  }
  return <div className="mc-sections">{sectionsOf(ctx.view, ctx)}</div>;
}
