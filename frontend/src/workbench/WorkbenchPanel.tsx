// "Parallel workbench": one small task board per business area, each task naming a branch, a
// worktree, an agent, conflict-risk files and tests, handed to the area's agent as a prompt.
// The git readout is fetched only on request, for the startup's granted folder.
import { useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import {
  AREAS,
  createTask,
  dispatchPrompt,
  isLinked,
  joinList,
  loadTasks,
  nextStatus,
  readout,
  removeTask,
  splitList,
  statusInfo,
  upsertTask,
  type GitSnapshot,
  type WorkbenchTask,
} from './store';
import './workbench.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const fill = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{(\w+)\}/g, (h, n: string) => (n in values ? String(values[n]) : h));

export function WorkbenchPanel({
  startupId,
  projectPath,
  onDispatch,
  invoke = ipcInvoke as InvokeFn,
}: {
  startupId: string;
  projectPath?: string | null;
  onDispatch: (zone: string, prompt: string) => void;
  invoke?: InvokeFn;
}) {
  const { t } = useText();
  const [tasks, setTasks] = useState<WorkbenchTask[]>(() => loadTasks(startupId));
  const [editing, setEditing] = useState<string | null>(null);
  const [snapshot, setSnapshot] = useState<GitSnapshot | null>(null);
  const [gitError, setGitError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    setTasks(loadTasks(startupId));
    setEditing(null);
  }, [startupId]);

  useEffect(() => {
    setSnapshot(null);
    setGitError(null);
    setLoading(false);
  }, [projectPath]);

  const refresh = () => {
    setGitError(null);
    setLoading(true);
    invoke<GitSnapshot>('workbench_git_snapshot', { cwd: projectPath || null }).then(
      (s) => {
        setSnapshot(s);
        setLoading(false);
      },
      (e) => {
        setSnapshot(null);
        setGitError(errorText(e));
        setLoading(false);
      },
    );
  };

  const upsert = (task: WorkbenchTask) => setTasks(upsertTask(task));

  let readoutText: string;
  if (snapshot) readoutText = fill(t('workbench.readout'), { ...readout(snapshot) });
  else if (loading) readoutText = t('workbench.checkingGit');
  else if (gitError !== null) readoutText = t('workbench.gitUnavailable');
  else readoutText = t('workbench.gitNotLoaded');

  return (
    <section className="workbench" aria-label={t('workbench.title')}>
      <header className="workbench-head">
        <h3>{t('workbench.title')}</h3>
        <span className="workbench-readout" data-testid="workbench-readout">
          {readoutText}
        </span>
        <span className="top-spacer" />
        {gitError !== null && (
          <span className="workbench-git-error" title={gitError}>
            {t('workbench.gitNotConnected')}
          </span>
        )}
        <button type="button" disabled={loading} onClick={refresh}>
          {loading ? t('workbench.checking') : t('workbench.refresh')}
        </button>
      </header>
      <div className="workbench-areas">
        {AREAS.map((area) => {
          const mine = tasks.filter((task) => task.zone === area.key);
          const label = t(`workbench.area.${area.key}`);
          return (
            <section key={area.key} className="workbench-area" aria-label={`${area.icon} ${label}`} data-zone={area.key}>
              <header>
                <strong>
                  {area.icon} {label}
                </strong>
                <button
                  type="button"
                  onClick={() => {
                    const task = createTask(startupId, area.key, projectPath, Date.now());
                    upsert(task);
                    setEditing(task.id);
                  }}
                >
                  {t('workbench.addTask')}
                </button>
              </header>
              {mine.length === 0 && <p className="muted workbench-idle">{t('workbench.idle')}</p>}
              {mine.map((task) => (
                <TaskCard
                  key={task.id}
                  task={task}
                  open={editing === task.id}
                  linked={isLinked(task, snapshot)}
                  onToggle={() => setEditing((e) => (e === task.id ? null : task.id))}
                  onChange={upsert}
                  onDispatch={() => onDispatch(task.zone, dispatchPrompt(task))}
                  onRemove={() => {
                    setTasks(removeTask(startupId, task.id));
                    if (editing === task.id) setEditing(null);
                  }}
                />
              ))}
            </section>
          );
        })}
      </div>
    </section>
  );
}

export default WorkbenchPanel;

function TaskCard({
  task,
  open,
  linked,
  onToggle,
  onChange,
  onDispatch,
  onRemove,
}: {
  task: WorkbenchTask;
  open: boolean;
  linked: boolean;
  onToggle: () => void;
  onChange: (task: WorkbenchTask) => void;
  onDispatch: () => void;
  onRemove: () => void;
}) {
  const { t } = useText();
  const status = statusInfo(task.status);
  const field = (key: 'title' | 'goal' | 'branch' | 'worktreePath' | 'agent', placeholder: string) => (
    <input
      aria-label={placeholder}
      placeholder={placeholder}
      value={task[key]}
      onChange={(e) => onChange({ ...task, [key]: e.target.value })}
    />
  );
  // The typed text is kept while the field is being edited, so a trailing comma survives typing.
  const listField = (key: 'riskFiles' | 'tests', placeholder: string) => (
    <ListInput placeholder={placeholder} items={task[key]} onItems={(items) => onChange({ ...task, [key]: items })} />
  );
  return (
    <article className="workbench-task" data-task-id={task.id} aria-label={task.title}>
      <div className="workbench-task-head">
        <button
          type="button"
          className="workbench-status"
          style={{ color: status.colour, borderColor: status.colour }}
          onClick={() => onChange({ ...task, status: nextStatus(task.status) })}
        >
          {t(status.label)}
        </button>
        <span className="top-spacer" />
        <button type="button" onClick={onToggle}>
          {open ? t('workbench.close') : t('workbench.configure')}
        </button>
      </div>
      {open ? (
        <div className="workbench-editor">
          {field('title', t('workbench.ph.title'))}
          {field('goal', t('workbench.ph.goal'))}
          {field('branch', t('workbench.ph.branch'))}
          {field('worktreePath', t('workbench.ph.worktree'))}
          {field('agent', t('workbench.ph.agent'))}
          {listField('riskFiles', t('workbench.ph.riskFiles'))}
          {listField('tests', t('workbench.ph.tests'))}
        </div>
      ) : (
        <div className="workbench-summary">
          <strong>{task.title}</strong>
          <div className={task.goal ? undefined : 'muted'}>{task.goal || t('workbench.noGoal')}</div>
          <div className={task.branch ? 'mono' : 'muted'}>{task.branch || t('workbench.noBranch')}</div>
          <div className="workbench-link" data-testid="workbench-link">
            <span style={{ color: linked ? '#3fb950' : undefined }} className={linked ? undefined : 'muted'}>
              {linked ? t('workbench.linked') : t('workbench.unlinked')}
            </span>
            {' · '}
            <span className={task.worktreePath ? 'mono' : 'muted'}>{task.worktreePath || t('workbench.noWorktree')}</span>
          </div>
        </div>
      )}
      <div className="workbench-task-actions">
        <button type="button" onClick={onDispatch}>
          {t('workbench.dispatch')}
        </button>
        <button type="button" className="danger" onClick={onRemove}>
          {t('workbench.remove')}
        </button>
      </div>
    </article>
  );
}

function ListInput({
  placeholder,
  items,
  onItems,
}: {
  placeholder: string;
  items: string[];
  onItems: (items: string[]) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <input
      aria-label={placeholder}
      placeholder={placeholder}
      value={typed ?? joinList(items)}
      onChange={(e) => {
        setTyped(e.target.value);
        onItems(splitList(e.target.value));
      }}
      onBlur={() => setTyped(null)}
    />
  );
}
