// The sections of each view, in the order the view shows them. The record and guidance sections
// are modules of their own, loaded only when a view that holds them opens.
import { lazy, type ReactNode } from 'react';
import { CollisionHeatmap, ScannerWarnings, WorkerStatusBoard, WorkerTriageSection } from './DebugSections';
import { CanonicalMain, CurrentWorkers, StartHere, StateDoctorCard } from './OverviewSections';
import { CompletionGateMount, EvidenceBundleMount, MergeQueueMount, VerificationChecklistSection, WorktreeCleanupSection } from './gates/mounts';
import type { MissionSectionContext } from './sectionContext';
import type { ViewId } from './panelModel';

const GuideSections = lazy(() => import('./guide/GuideSections'));
const CompletionControlSystemSection = lazy(() => import('./records/CompletionControlSection'));
const ResultInboxSection = lazy(() => import('./records/ResultInboxSection'));
const FinalGateSection = lazy(() => import('./records/FinalGateRecordSection'));
const ExternalApprovalSection = lazy(() => import('./records/ActionSections').then((m) => ({ default: m.ExternalApprovalSection })));
const ExecutionReceiptSection = lazy(() => import('./records/ActionSections').then((m) => ({ default: m.ExecutionReceiptSection })));
const LearningLedgerSection = lazy(() => import('./records/LearningSections').then((m) => ({ default: m.LearningLedgerSection })));
const HumanAcceptanceSection = lazy(() => import('./records/LearningSections').then((m) => ({ default: m.HumanAcceptanceSection })));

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
