// The sections of each view, in the order the view shows them. Sections that arrive with later
// updates stand here as titled placeholders taking the same context.
import type { ReactNode } from 'react';
import { CollisionHeatmap, ScannerWarnings, WorkerStatusBoard, WorkerTriageSection } from './DebugSections';
import { CanonicalMain, CurrentWorkers, StartHere, StateDoctorCard } from './OverviewSections';
import { SectionPlaceholder } from './SectionPlaceholder';
import { CompletionGateMount, EvidenceBundleMount, FinalGateMount, MergeQueueMount, VerificationChecklistSection, WorktreeCleanupSection } from './gates/mounts';
import type { MissionSectionContext } from './sectionContext';
import type { ViewId } from './panelModel';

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
      return (
        <>
          <SectionPlaceholder title="Hardening Checklist" ctx={ctx} />
          <SectionPlaceholder title="Guided Smoke Checklist" ctx={ctx} />
          <SectionPlaceholder title="Captain Next Actions" ctx={ctx} />
        </>
      );
    case 'plan':
      return (
        <>
          <WorktreeCleanupSection ctx={ctx} />
          <SectionPlaceholder title="Completion Control" ctx={ctx} />
        </>
      );
    case 'results':
      return (
        <>
          <SectionPlaceholder title="Result Inbox" ctx={ctx} />
          <VerificationChecklistSection ctx={ctx} />
        </>
      );
    case 'merge':
      return (
        <>
          <MergeQueueMount ctx={ctx} />
          <FinalGateMount ctx={ctx} />
          <SectionPlaceholder title="Human Acceptance" ctx={ctx} />
          <EvidenceBundleMount ctx={ctx} />
          <CompletionGateMount ctx={ctx} />
        </>
      );
    case 'actions':
      return (
        <>
          <SectionPlaceholder title="External Approvals" ctx={ctx} />
          <SectionPlaceholder title="Execution Receipts" ctx={ctx} />
          <SectionPlaceholder title="Learning Ledger" ctx={ctx} />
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
