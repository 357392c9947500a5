// The Screen Factory: a request becomes a workflow screen draft, the draft is inspected, moved and
// resized on the design board, then saved to the catalogue or installed into the active area.
// It also browses every unit of the catalogue with a preview, installs the founder-ops pack and
// keeps the saved-screen storage's health, backups and imports in view. Messages of validation,
// storage and the critic are shown as they come; previews never write to the graph.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { listWorkflowTemplates, rankWorkflowTemplates, filterWorkflowTemplates, type WorkflowTemplate } from '../actions/workflows';
import { fillText } from '../i18n/areas';
import { useText } from '../i18n/TextProvider';
import { useEscape } from '../shell/ui';
import { storage } from '../state/storage';
import { readWidgetTheme, WIDGET_THEMES, widgetThemeClass, writeWidgetTheme, type WidgetThemeKey } from '../state/theme';
import { addUserWidgetSpec, listWidgetDefinitions, removeUserWidgetSpec } from '../widgets/registry';
import type { WidgetDefinition } from '../widgets/types';
import { ScreenSpecRenderer } from './ScreenSpecRenderer';
import {
  buildScreenFactoryHandoffPrompt,
  deriveScreenOperationalSummary,
  deriveScreenSpecDraftModel,
  generateScreenSpecDraft,
  refineScreenSpecDraft,
  TEMPLATE_DOMAIN_EMOJI,
  validateScreenSpecActionContracts,
  workflowTemplateToScreenSpec,
  type ScreenSpec,
} from './screenSpec';
import {
  addUserScreenSpec,
  exportUserScreenSpecBackup,
  importUserScreenSpecBackup,
  inspectUserScreenSpecStorage,
  removeUserScreenSpec,
  screenSpecLocalStorageAdapter,
  type ScreenSpecStorageAdapter,
  type ScreenSpecStorageState,
} from './storage';
import '../widgets/widgets.css';
import './factory.css';

export interface AgentHandoff {
  delivered: boolean;
  reason?: string;
}

export interface InstalledScreen {
  zone: string;
  scopeId: string;
  screenTitle: string;
}

export interface FactoryProps {
  onClose: () => void;
  activeStartupName?: string;
  onRunAgent?: (prompt: string) => Promise<AgentHandoff>;
  onInstallDraftToActiveArea?: (spec: ScreenSpec) => Promise<InstalledScreen> | InstalledScreen;
  onInstallWorkflowPackToActiveAreas?: (templates: readonly WorkflowTemplate[]) => Promise<{ count: number; zones: string[]; first?: InstalledScreen | null }> | { count: number; zones: string[]; first?: InstalledScreen | null };
  storageAdapter?: ScreenSpecStorageAdapter;
}

// ---- pure helpers -----------------------------------------------------------------------------

export const isUserUnit = (type: string) => type.startsWith('spec-') || type.startsWith('screen-');

export function filterFactoryCatalogUnits(units: readonly WidgetDefinition[], query: string, filter: 'all' | 'screen' | 'mine'): WidgetDefinition[] {
  const q = query.trim().toLowerCase();
  return units.filter((u) => {
    if (filter === 'screen' && !u.renderScreen) return false;
    if (filter === 'mine' && !isUserUnit(u.type)) return false;
    return q === '' || [u.type, u.label, u.purpose].join(' ').toLowerCase().includes(q);
  });
}

export function factoryRequestRoutingSummary(request: string, limit = 3) {
  const matches = rankWorkflowTemplates(request).slice(0, limit);
  if (request.trim() === '')
    return { matches, label: 'No request yet', detail: 'Type a workflow request to see which reusable workflow template Factory will use.' };
  if (matches.length === 0)
    return { matches, label: 'No catalog match', detail: 'Factory will fall back to a generic ScreenSpec draft. Add a workflow template when this becomes a repeated job.' };
  const top = matches[0]!;
  return {
    matches,
    label: `Best match: ${top.template.title}`,
    detail: [`score ${top.score}`, `terms: ${top.matchedTerms.length ? top.matchedTerms.join(', ') : 'no terms'}`, 'local catalog routing'].join(' · '),
  };
}

export function factoryAgentHandoffStatus(result: AgentHandoff, name?: string): string {
  if (result.delivered) return `Agent brief sent to ${name || 'active startup'} workitems agent.`;
  return `Agent brief was not delivered${result.reason ? `: ${result.reason}` : '.'}`;
}

const FEATURED = ['refund-review', 'invoice-reissue', 'instagram-content-planner', 'gdpr-delete-request', 'expense-review'];

export function featuredFactoryWorkflowTemplates(): WorkflowTemplate[] {
  const all = listWorkflowTemplates();
  return FEATURED.map((id) => all.find((t) => t.id === id)).filter((t): t is WorkflowTemplate => !!t);
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

const EXAMPLES: [string, string][] = [
  [
    'fac.exampleBilling',
    'Identify a VIP user whose payment failed, review their past payment amounts and support history, draft a tailored grace-period offer email, and make sure no money moves before I approve',
  ],
  ['fac.exampleWeekly', "Make a weekly report screen: gather this week's commits, test results, and WorkItem outcomes into a report draft and keep the evidence"],
  [
    'fac.exampleGdpr',
    'Make a GDPR delete-request screen: verify the requester from email, check the deletion scope across DB, billing, and mailing list, and after approval leave a receipt',
  ],
];

// ---- storage panel ----------------------------------------------------------------------------

function StoragePanel({ state, onRefresh, onCopy, onImport }: { state: ScreenSpecStorageState; onRefresh: () => void; onCopy: () => void; onImport: (text: string) => boolean }) {
  const { t } = useText();
  const [text, setText] = useState('');
  const recovery = state.health === 'recovery_required';
  return (
    <section className={`fac-section${recovery ? ' fac-storage-recovery' : ''}`} aria-label={t('fac.storage')} data-testid="storage-panel">
      <div className="fac-row">
        <h4>{t('fac.storage')}</h4>
        <strong className={`fac-health-${state.health}`} data-testid="storage-health">
          {state.health}
        </strong>
        <span className="fs-badge">{state.schemaVersion}</span>
        <span className="fs-badge">{state.backupAvailable ? t('fac.backup') : t('fac.noBackup')}</span>
        <span className="fs-badge">{fillText(t('fac.nScreens'), { n: state.specs.length })}</span>
        <button type="button" onClick={onRefresh}>
          {t('fac.refresh')}
        </button>
        <button type="button" disabled={state.specs.length === 0 && !state.backupAvailable} onClick={onCopy}>
          {t('fac.copyBackup')}
        </button>
      </div>
      {state.issues.slice(0, 4).map((i, n) => (
        <p key={`${i.code}-${n}`} className={`fac-status fac-issue-${i.severity}`}>{`${i.severity}: ${i.message}`}</p>
      ))}
      <textarea rows={3} aria-label={t('fac.backupJson')} placeholder={t('fac.backupJson')} value={text} onChange={(e) => setText(e.target.value)} />
      <div className="fac-row">
        <button
          type="button"
          disabled={text.trim() === ''}
          onClick={() => {
            if (onImport(text)) setText('');
          }}
        >
          {t('fac.importBackup')}
        </button>
      </div>
    </section>
  );
}

// ---- inspect panel ----------------------------------------------------------------------------

function InspectPanel({ draft, onDraft }: { draft: ScreenSpec; onDraft: (s: ScreenSpec) => void }) {
  const { t } = useText();
  const model = deriveScreenSpecDraftModel(draft);
  const validation = validateScreenSpecActionContracts(draft);
  const errors = validation.issues.filter((i) => i.severity === 'error').length;
  const warnings = validation.issues.filter((i) => i.severity === 'warning').length;
  const [labels, setLabels] = useState<Record<string, string>>({});
  useEffect(() => setLabels({}), [draft.id]);
  const stack = () => {
    const buttons = draft.blocks.filter((b) => b.kind === 'action_button');
    onDraft(refineScreenSpecDraft(draft, { layout: Object.fromEntries(buttons.map((b, i) => [b.id, { x: 8, y: 2 + 3 * i, w: 4, h: 3 }])) }));
  };
  return (
    <section className="fac-section" aria-label={t('fac.inspect')} data-testid="inspect-panel">
      <div className="fac-row">
        <h4>{t('fac.inspect')}</h4>
        <span className={`fs-badge ${errors ? 'fs-bad' : 'fs-good'}`}>{errors ? fillText(t('fac.contractErrors'), { n: errors }) : t('fac.contractsValid')}</span>
        {warnings > 0 && <span className="fs-badge fs-warn">{fillText(t('fac.warnings'), { n: warnings })}</span>}
        <button type="button" onClick={stack}>
          {t('fac.stackRail')}
        </button>
      </div>
      <p className="fs-dim">{`${model.title} · ${model.audience}`}</p>
      <div className="fac-inspect">
        <div>
          <strong>{t('fac.dataSources')}</strong>
          <ul>
            {model.dataSources.map((s) => (
              <li key={s.id}>{`${s.boundary} · ${s.binding}`}</li>
            ))}
          </ul>
        </div>
        <div>
          <strong>{t('fac.sections')}</strong>
          <ul>
            {model.sections.slice(0, 8).map((s) => (
              <li key={s.id}>{`${s.kind} · ${s.layout.x},${s.layout.y} ${s.layout.w}x${s.layout.h}`}</li>
            ))}
          </ul>
        </div>
        <div>
          <strong>{t('fac.approvalGates')}</strong>
          {model.approvalGates.length === 0 ? (
            <p className="fs-dim">{t('fac.noGates')}</p>
          ) : (
            <ul>
              {model.approvalGates.map((g) => (
                <li key={g.id}>{`${g.risk} · ${g.reason}`}</li>
              ))}
            </ul>
          )}
        </div>
      </div>
      <strong>{t('fac.actionContracts')}</strong>
      <p className="fs-dim">{t('fac.renameHint')}</p>
      {model.actions.length === 0 ? (
        <p className="fs-dim">{t('fac.noActions')}</p>
      ) : (
        model.actions.map((a) => (
          <div key={a.blockId} className="fac-action-row">
            <input
              aria-label={fillText(t('fac.actionLabel'), { id: a.blockId })}
              data-action-block={a.blockId}
              value={labels[a.blockId] ?? a.label}
              onChange={(e) => {
                const value = e.target.value;
                setLabels((l) => ({ ...l, [a.blockId]: value }));
                onDraft(refineScreenSpecDraft(draft, { actionLabels: { [a.blockId]: value } }));
              }}
            />
            <span className={`fs-badge ${a.contractStatus === 'bound' ? 'fs-good' : 'fs-bad'}`}>{a.contractStatus}</span>
            <span className="fs-badge">{a.runner}</span>
            <span className="fs-badge">{a.requiresApproval ? t('fac.approval') : t('fac.noApproval')}</span>
            {a.externalWrite && <span className="fs-badge fs-warn">{t('fac.externalWrite')}</span>}
            {a.permissionModes.map((m, i) => (
              <span key={`${m}-${i}`} className="fs-badge">
                {m}
              </span>
            ))}
          </div>
        ))
      )}
      <div className="fac-inspect">
        <div>
          <strong>{t('fac.emptyStates')}</strong>
          <ul>
            {model.emptyStates.map((s) => (
              <li key={s.id}>{`${s.label}: ${s.behavior}`}</li>
            ))}
          </ul>
        </div>
        <div>
          <strong>{t('fac.errorStates')}</strong>
          <ul>
            {model.errorStates.map((s) => (
              <li key={s.id}>{`${s.label}: ${s.behavior}`}</li>
            ))}
          </ul>
        </div>
      </div>
      {validation.issues.map((i, n) => (
        <p key={`${i.code}-${n}`} className={`fac-status fac-issue-${i.severity}`} data-testid="validation-issue">{`${i.severity}: ${i.message}`}</p>
      ))}
    </section>
  );
}

// ---- form fallback ----------------------------------------------------------------------------

function FormFallback({ onSaved, onCancel }: { onSaved: (type: string) => void; onCancel: () => void }) {
  const { t } = useText();
  const [f, setF] = useState({ emoji: '🤖', title: '', instruction: '', source: '', youDo: '', steps: '' });
  const ok = f.title.trim() !== '' && f.instruction.trim() !== '';
  const field = (key: keyof typeof f, label: string, area = false) => (
    <label className="fac-form-field">
      <span className="fs-dim">{label}</span>
      {area ? (
        <textarea rows={2} value={f[key]} onChange={(e) => setF({ ...f, [key]: e.target.value })} />
      ) : (
        <input value={f[key]} onChange={(e) => setF({ ...f, [key]: e.target.value })} />
      )}
    </label>
  );
  return (
    <div className="fac-section" data-testid="form-fallback">
      {field('emoji', t('fac.formIcon'))}
      {field('title', t('fac.formName'))}
      {field('instruction', t('fac.formInstruction'), true)}
      {field('source', t('fac.formSource'))}
      <details>
        <summary>{t('fac.formAdvanced')}</summary>
        {field('youDo', t('fac.formYouDo'), true)}
        {field('steps', t('fac.formSteps'), true)}
      </details>
      <div className="fac-row">
        <button
          type="button"
          className="fac-primary"
          disabled={!ok}
          onClick={() => {
            const instruction = f.instruction.trim();
            const saved = addUserWidgetSpec({
              emoji: f.emoji.trim() || '🤖',
              title: f.title.trim(),
              ...(f.source.trim() ? { sourceLabel: f.source.trim() } : {}),
              agentDoes: instruction,
              prompt: instruction,
              youDo: f.youDo.trim(),
              steps: f.steps.split('\n').map((s) => s.trim()).filter((s) => s !== ''),
            });
            onSaved(`spec-${saved.id}`);
          }}
        >
          {t('fac.formCreate')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('fac.cancel')}
        </button>
      </div>
    </div>
  );
}

// ---- the dialog -------------------------------------------------------------------------------

export function Factory(props: FactoryProps) {
  const { t } = useText();
  const adapter = props.storageAdapter ?? screenSpecLocalStorageAdapter;
  const [units, setUnits] = useState<WidgetDefinition[]>(() => listWidgetDefinitions());
  const [selected, setSelected] = useState<string | null>(() => units[0]?.type ?? null);
  const [previewMode, setPreviewMode] = useState<'card' | 'screen'>('card');
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<'all' | 'screen' | 'mine'>('all');
  const [theme, setTheme] = useState<WidgetThemeKey>(() => readWidgetTheme());
  const [defaultTheme, setDefaultTheme] = useState<WidgetThemeKey>(() => readWidgetTheme());
  const [createOpen, setCreateOpen] = useState(true);
  const [request, setRequest] = useState('');
  const [templateQuery, setTemplateQuery] = useState('');
  const [draft, setDraft] = useState<ScreenSpec | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [storageState, setStorageState] = useState<ScreenSpecStorageState>(() => inspectUserScreenSpecStorage(adapter));
  useEscape(true, props.onClose);

  const hasStartup = !!props.onInstallDraftToActiveArea;
  const name = props.activeStartupName;
  const templates = listWorkflowTemplates();
  const featured = featuredFactoryWorkflowTemplates();
  const shownUnits = filterFactoryCatalogUnits(units, search, filter);
  const unit = units.find((u) => u.type === selected) ?? null;
  const routing = factoryRequestRoutingSummary(request);
  const validation = draft ? validateScreenSpecActionContracts(draft) : null;
  const draftErrors = validation ? validation.issues.filter((i) => i.severity === 'error') : [];
  const visibleTemplates = useMemo(() => (templateQuery.trim() ? filterWorkflowTemplates(templateQuery) : [...templates]), [templateQuery, templates]);

  const refresh = useCallback(() => {
    const next = listWidgetDefinitions();
    setUnits(next);
    setStorageState(inspectUserScreenSpecStorage(adapter));
    return next;
  }, [adapter]);

  const showSaved = (type: string) => {
    refresh();
    setSelected(type);
    setPreviewMode('screen');
    setCreateOpen(false);
  };

  const chooseTemplate = (tpl: WorkflowTemplate) => {
    setRequest(tpl.description);
    setDraft(workflowTemplateToScreenSpec(tpl));
    setStatus(null);
    setCreateOpen(true);
  };

  const removeUnit = (type: string) => {
    try {
      if (type.startsWith('screen-')) removeUserScreenSpec(type.slice('screen-'.length), adapter);
      else if (type.startsWith('spec-')) removeUserWidgetSpec(type.slice('spec-'.length), storage);
      const next = refresh();
      if (selected === type) setSelected(next[0]?.type ?? null);
    } catch (e) {
      setStatus(fillText(t('fac.deleteBlocked'), { error: errText(e) }));
    }
  };

  const savePack = () => {
    try {
      let first: string | null = null;
      for (const tpl of templates) {
        const saved = addUserScreenSpec(workflowTemplateToScreenSpec(tpl), adapter);
        first ??= `screen-${saved.id}`;
      }
      setStatus(fillText(t('fac.packSaved'), { n: templates.length }));
      if (first) showSaved(first);
    } catch (e) {
      setStatus(fillText(t('fac.packSaveBlocked'), { error: errText(e) }));
    }
  };

  const installPack = async () => {
    if (!props.onInstallWorkflowPackToActiveAreas) return;
    try {
      const r = await props.onInstallWorkflowPackToActiveAreas(templates);
      setStatus(fillText(t('fac.packInstalled'), { count: r.count, name: name || t('fac.activeStartup'), zones: r.zones.join(', '), title: r.first?.screenTitle || t('fac.firstScreen') }));
      refresh();
    } catch (e) {
      setStatus(fillText(t('fac.packInstallBlocked'), { error: errText(e) }));
    }
  };

  const sendToAgent = async () => {
    if (!draft || !props.onRunAgent) return;
    setSending(true);
    setStatus(t('fac.sendingBrief'));
    try {
      setStatus(factoryAgentHandoffStatus(await props.onRunAgent(buildScreenFactoryHandoffPrompt(draft)), name));
    } catch (e) {
      setStatus(fillText(t('fac.sendFailed'), { error: errText(e) }));
    } finally {
      setSending(false);
    }
  };

  const install = async () => {
    if (!draft || !props.onInstallDraftToActiveArea) return;
    if (draftErrors.length > 0) {
      setStatus(fillText(t('fac.installBlocked'), { error: draftErrors.map((i) => i.message).join(' ') }));
      return;
    }
    try {
      const r = await props.onInstallDraftToActiveArea(draft);
      setStatus(fillText(t('fac.installed'), { title: r.screenTitle, name: name || t('fac.activeStartup'), zone: r.zone }));
    } catch (e) {
      setStatus(fillText(t('fac.installBlocked'), { error: errText(e) }));
      setStorageState(inspectUserScreenSpecStorage(adapter));
    }
  };

  const saveOnly = () => {
    if (!draft) return;
    if (draftErrors.length > 0) {
      setStatus(fillText(t('fac.saveBlocked'), { error: draftErrors.map((i) => i.message).join(' ') }));
      return;
    }
    try {
      const saved = addUserScreenSpec(draft, adapter);
      showSaved(`screen-${saved.id}`);
      setStatus(t('fac.savedToCatalog'));
    } catch (e) {
      setStatus(fillText(t('fac.saveBlocked'), { error: errText(e) }));
      setStorageState(inspectUserScreenSpecStorage(adapter));
    }
  };

  const copy = (text: string, done: string, fail: (e: unknown) => string) => {
    const p = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('no clipboard'));
    p.then(
      () => setStatus(done),
      (e: unknown) => setStatus(fail(e)),
    );
  };

  const summary = draft ? deriveScreenOperationalSummary(draft) : null;
  const installTitle = !hasStartup
    ? t('fac.installNoStartup')
    : draftErrors.length > 0
      ? t('fac.installFixFirst')
      : `${t('fac.installTitle')}${name ? ` (${name})` : ''}${t('fac.installTitleEnd')}`;

  const createPanel = (
    <>
      <section className="fac-section">
        <h4>{t('fac.newScreen')}</h4>
        <p className="fs-dim">{t('fac.newScreenHint')}</p>
      </section>
      <section className="fac-section" aria-label={t('fac.chat')}>
        <h4>{t('fac.chat')}</h4>
        <textarea rows={3} aria-label={t('fac.chat')} placeholder={t('fac.requestPlaceholder')} value={request} onChange={(e) => setRequest(e.target.value)} />
        <div className="fac-row">
          <button
            type="button"
            className="fac-primary"
            disabled={request.trim() === ''}
            onClick={() => {
              setDraft(generateScreenSpecDraft(request).spec);
              setStatus(null);
            }}
          >
            {t('fac.createDraft')}
          </button>
          {EXAMPLES.map(([key, text]) => (
            <button key={key} type="button" onClick={() => setRequest(text)}>
              {t(key)}
            </button>
          ))}
        </div>
      </section>
      <section className="fac-section" aria-label={t('fac.routing')} data-testid="routing">
        <h4>{t('fac.routing')}</h4>
        <strong>{routing.label}</strong>
        <span className="fs-dim">{routing.detail}</span>
        <div className="fac-row">
          {routing.matches.map((m) => (
            <button key={m.template.id} type="button" onClick={() => chooseTemplate(m.template)}>
              {`${m.template.title} · ${m.score}`}
              {draft?.id === m.template.id ? ` · ${t('fac.selected')}` : ''}
            </button>
          ))}
        </div>
      </section>
      <StoragePanel
        state={storageState}
        onRefresh={() => setStorageState(inspectUserScreenSpecStorage(adapter))}
        onCopy={() => {
          try {
            copy(exportUserScreenSpecBackup(adapter), t('fac.backupCopied'), (e) => fillText(t('fac.backupBlocked'), { error: errText(e) }));
          } catch (e) {
            setStatus(fillText(t('fac.backupBlocked'), { error: errText(e) }));
          }
        }}
        onImport={(text) => {
          try {
            const r = importUserScreenSpecBackup(text, { merge: false }, adapter);
            setStatus(fillText(r.importedCount === 1 ? t('fac.importedOne') : t('fac.imported'), { n: r.importedCount }));
            refresh();
            return true;
          } catch (e) {
            setStatus(fillText(t('fac.importBlocked'), { error: errText(e) }));
            return false;
          }
        }}
      />
      {status && !draft && (
        <p className="fac-status" role="status" data-testid="factory-status">
          {status}
        </p>
      )}
      <section className="fac-section" aria-label={t('fac.templates')}>
        <h4>{t('fac.templates')}</h4>
        <div className="fac-row">
          <span className="fs-dim">{fillText(t('fac.installAll'), { n: templates.length })}</span>
          <button type="button" onClick={savePack}>
            {t('fac.savePack')}
          </button>
          <button
            type="button"
            disabled={!props.onInstallWorkflowPackToActiveAreas}
            title={props.onInstallWorkflowPackToActiveAreas ? fillText(t('fac.installPackTitle'), { name: name || t('fac.activeStartup') }) : t('fac.installPackNoStartup')}
            onClick={() => void installPack()}
          >
            {t('fac.installPack')}
          </button>
        </div>
        <input aria-label={t('fac.templateSearch')} placeholder={t('fac.templateSearch')} value={templateQuery} onChange={(e) => setTemplateQuery(e.target.value)} />
        <div className="fac-templates">
          {visibleTemplates.map((tpl) => (
            <button key={tpl.id} type="button" className="fac-template" data-template-id={tpl.id} onClick={() => chooseTemplate(tpl)}>
              <strong>
                {TEMPLATE_DOMAIN_EMOJI[tpl.domain] ?? '🧩'} {tpl.title}
              </strong>
              <span className="fs-dim">{tpl.description}</span>
              <span className="fs-badges">
                <span className="fs-badge">{tpl.domain}</span>
                <span className={`fs-badge${tpl.risk === 'high' ? ' fs-bad' : ''}`}>{tpl.risk}</span>
                {tpl.approvalPolicy.required && <span className="fs-badge">{t('fac.approval')}</span>}
              </span>
            </button>
          ))}
        </div>
      </section>
      {draft && summary && (
        <section className="fac-section" aria-label={t('fac.designBoard')} data-testid="design-section">
          <div className="fac-row">
            <h4>{t('fac.designBoard')}</h4>
            {summary.badges.map((b) => (
              <span key={b} className="fs-badge">
                {b}
              </span>
            ))}
          </div>
          <div className="fac-row">
            <button type="button" onClick={() => copy(buildScreenFactoryHandoffPrompt(draft), t('fac.briefCopied'), (e) => errText(e))}>
              {t('fac.copyBrief')}
            </button>
            <button type="button" disabled={!props.onRunAgent || sending} title={props.onRunAgent ? t('fac.sendTitle') : t('fac.sendNoStartup')} onClick={() => void sendToAgent()}>
              {sending ? t('fac.sending') : t('fac.sendToAgent')}
            </button>
            <button type="button" className="fac-primary" disabled={!hasStartup || draftErrors.length > 0} title={installTitle} onClick={() => void install()}>
              {t('fac.installOpen')}
            </button>
            <button type="button" disabled={draftErrors.length > 0} title={t('fac.saveOnlyTitle')} onClick={saveOnly}>
              {t('fac.saveOnly')}
            </button>
            <button
              type="button"
              onClick={() => {
                setDraft(null);
                setStatus(t('fac.rejected'));
              }}
            >
              {t('fac.reject')}
            </button>
          </div>
          {status && (
            <p className="fac-status" role="status" data-testid="factory-status">
              {status}
            </p>
          )}
          <InspectPanel draft={draft} onDraft={setDraft} />
          <ScreenSpecRenderer spec={draft} mode="design" ctx={{}} onChange={setDraft} />
        </section>
      )}
      <section className="fac-section">
        <div className="fac-row">
          <button type="button" aria-expanded={formOpen} onClick={() => setFormOpen((o) => !o)}>
            {t('fac.formFallback')}
          </button>
          <span className="fs-dim">{t('fac.formNote')}</span>
        </div>
        {formOpen && (
          <FormFallback
            onSaved={(type) => {
              setFormOpen(false);
              showSaved(type);
            }}
            onCancel={() => {
              setFormOpen(false);
              setCreateOpen(false);
            }}
          />
        )}
      </section>
    </>
  );

  const scopeId = `__factory__.${unit?.type ?? 'none'}`;
  const previewCtx = { scopeId, entityId: null, store: storage };
  const preview = (
    <>
      <div className="fac-row">
        <strong>{t('fac.theme')}</strong>
        {WIDGET_THEMES.map((th) => (
          <button key={th.key} type="button" className={th.key === theme ? 'fac-tab-on' : undefined} title={th.note} onClick={() => setTheme(th.key)}>
            <span className="fac-theme-swatch" style={{ background: th.accent }} />
            {th.label}
            {th.key === defaultTheme ? ` ${t('fac.defaultMark')}` : ''}
          </button>
        ))}
        {theme !== defaultTheme && (
          <button
            type="button"
            onClick={() => {
              writeWidgetTheme(theme);
              setDefaultTheme(theme);
            }}
          >
            {t('fac.setDefault')}
          </button>
        )}
        <span className="fac-spacer" />
        <button type="button" className={previewMode === 'card' ? 'fac-tab-on' : undefined} onClick={() => setPreviewMode('card')}>
          {t('fac.card')}
        </button>
        <button type="button" className={previewMode === 'screen' ? 'fac-tab-on' : undefined} disabled={!unit?.renderScreen} onClick={() => setPreviewMode('screen')}>
          {t('fac.screen')}
        </button>
      </div>
      {status && (
        <p className="fac-status" role="status" data-testid="factory-status">
          {status}
        </p>
      )}
      <div className={`w-root ${widgetThemeClass(theme)}`} data-testid="unit-preview">
        {!unit ? (
          <p className="w-empty">{t('fac.noUnits')}</p>
        ) : previewMode === 'screen' && unit.renderScreen ? (
          <div style={{ maxWidth: 920 }}>{unit.renderScreen(previewCtx)}</div>
        ) : (
          <div style={{ maxWidth: 360 }}>{unit.render(previewCtx)}</div>
        )}
      </div>
      <p className="fac-footer">{fillText(t('fac.testScope'), { scope: scopeId })}</p>
    </>
  );

  return (
    <div className="fac-backdrop" onClick={props.onClose}>
      <div className="fac" role="dialog" aria-label="Screen Factory" onClick={(e) => e.stopPropagation()}>
        <header className="fac-head">
          <h2>Screen Factory</h2>
          <span className="fs-dim">{fillText(t('fac.nUnits'), { n: units.length })}</span>
          <button type="button" className={createOpen ? 'fac-tab-on' : undefined} title={t('fac.tabCreateTitle')} onClick={() => setCreateOpen(true)}>
            {t('fac.tabCreate')}
          </button>
          <button type="button" className={!createOpen ? 'fac-tab-on' : undefined} title={t('fac.tabBrowseTitle')} onClick={() => setCreateOpen(false)}>
            {t('fac.tabBrowse')}
          </button>
          <span className="fac-spacer" />
          <button type="button" onClick={props.onClose}>
            ✕ {t('common.close')}
          </button>
        </header>
        <div className="fac-main">
          <aside className="fac-left">
            <div className="fac-row">
              <strong>{t('fac.catalog')}</strong>
              <span className="fs-dim">{`${shownUnits.length}/${units.length}`}</span>
            </div>
            <input aria-label={t('fac.catalogSearch')} placeholder={t('fac.catalogSearch')} value={search} onChange={(e) => setSearch(e.target.value)} />
            <div className="fac-row">
              {(['all', 'screen', 'mine'] as const).map((f) => (
                <button key={f} type="button" className={filter === f ? 'fac-tab-on' : undefined} onClick={() => setFilter(f)}>
                  {t(`fac.filter.${f}`)}
                </button>
              ))}
            </div>
            <div className="fac-section">
              <div className="fac-row">
                <strong>{t('fac.workflowTemplates')}</strong>
                <span className="fs-badge">{templates.length}</span>
              </div>
              <p className="fs-dim">{t('fac.workflowTemplatesHint')}</p>
              {featured.map((tpl) => (
                <button
                  key={tpl.id}
                  type="button"
                  title={tpl.description}
                  onClick={() => {
                    setTemplateQuery(tpl.title);
                    setCreateOpen(true);
                  }}
                >
                  {TEMPLATE_DOMAIN_EMOJI[tpl.domain] ?? '🧩'} {tpl.title}
                </button>
              ))}
            </div>
            {shownUnits.length === 0 ? (
              <p className="fs-dim">{t('fac.noMatchingUnits')}</p>
            ) : (
              <ul className="fac-units" aria-label={t('fac.catalog')}>
                {shownUnits.map((u) => (
                  <li
                    key={u.type}
                    className={`fac-unit${u.type === selected ? ' fac-unit-on' : ''}`}
                    data-unit-type={u.type}
                    onClick={() => {
                      setSelected(u.type);
                      setCreateOpen(false);
                      if (!u.renderScreen) setPreviewMode('card');
                    }}
                  >
                    <span>{u.emoji}</span>
                    <span className="fac-unit-text">
                      <strong>{u.labelKey ? t(u.labelKey) : u.label}</strong>
                      <span className="fs-dim">{u.purposeKey ? t(u.purposeKey) : u.purpose}</span>
                      <span className="fs-badges">
                        <span className="fs-badge">{t('fac.card')}</span>
                        {u.renderScreen && <span className="fs-badge">{t('fac.screen')}</span>}
                        {isUserUnit(u.type) && <span className="fs-badge">{t('fac.mine')}</span>}
                      </span>
                    </span>
                    {isUserUnit(u.type) && (
                      <button
                        type="button"
                        aria-label={t('fac.delete')}
                        title={t('fac.delete')}
                        onClick={(e) => {
                          e.stopPropagation();
                          removeUnit(u.type);
                        }}
                      >
                        ✕
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </aside>
          <main className="fac-right">{createOpen ? createPanel : preview}</main>
        </div>
      </div>
    </div>
  );
}

export default Factory;
