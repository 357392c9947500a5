// "🪵 Logs": the tail of the application's own event log or of the AI brain's stderr, filtered,
// counted by level, refreshed every 4 s while open.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { KeyCap, Modal } from '../shell/ui';
import { useText } from '../i18n/TextProvider';
import {
  REFRESH_MS,
  countLevels,
  emptyText,
  filterLines,
  isProblem,
  levelColour,
  loadLog,
  type InvokeFn,
  type LogSource,
  type LogState,
} from './runtimeLog';

export function RuntimeLogsDialog({ onClose, invoke = ipcInvoke }: { onClose: () => void; invoke?: InvokeFn }) {
  const { t } = useText();
  const [source, setSource] = useState<LogSource>('runtime');
  const [onlyProblems, setOnlyProblems] = useState(true);
  const [autoRefresh, setAutoRefresh] = useState(true);
  const [filter, setFilter] = useState('');
  const [state, setState] = useState<LogState>({ status: 'loading' });
  const [copied, setCopied] = useState(false);

  const reload = useCallback(async () => {
    const next = await loadLog(invoke, source, onlyProblems);
    setState(next);
  }, [invoke, source, onlyProblems]);

  useEffect(() => {
    let current = true;
    setState({ status: 'loading' });
    void loadLog(invoke, source, onlyProblems).then((next) => {
      if (current) setState(next);
    });
    return () => {
      current = false;
    };
  }, [invoke, source, onlyProblems]);

  useEffect(() => {
    if (!autoRefresh) return;
    const timer = window.setInterval(() => void reload(), REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [autoRefresh, reload]);

  const lines = state.status === 'ready' ? state.lines : [];
  const shown = useMemo(() => filterLines(lines, filter), [lines, filter]);
  const counts = useMemo(() => countLevels(lines), [lines]);

  const copy = () => {
    const text = shown.map((l) => l.text).join('\n');
    void navigator.clipboard?.writeText(text).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };

  return (
    <Modal label={t('chrome.logs')} onClose={onClose} className="logs-dialog">
      <header className="modal-head">
        <h2>{t('chrome.logs')}</h2>
        <div className="segmented">
          <button type="button" aria-pressed={source === 'runtime'} onClick={() => setSource('runtime')}>
            {t('logs.runtime')}
          </button>
          <button
            type="button"
            aria-pressed={source === 'brain_err'}
            title={t('logs.brainTitle')}
            onClick={() => setSource('brain_err')}
          >
            {t('logs.brain')}
          </button>
        </div>
        <span className="log-counts">
          <span className="bad">{counts.errors}{t('logs.errors')}</span> · <span className="warn">{counts.warnings}{t('logs.warnings')}</span>
        </span>
        <button type="button" className="close-button" onClick={onClose}>
          {t('logs.close')} <KeyCap label="Esc" />
        </button>
      </header>
      <div className="log-tools">
        <input
          type="search"
          value={filter}
          placeholder={t('logs.filter')}
          aria-label={t('logs.filterLabel')}
          onChange={(e) => setFilter(e.target.value)}
        />
        <label>
          <input type="checkbox" checked={onlyProblems} onChange={(e) => setOnlyProblems(e.target.checked)} /> {t('logs.onlyProblems')}
        </label>
        <label>
          <input type="checkbox" checked={autoRefresh} onChange={(e) => setAutoRefresh(e.target.checked)} /> {t('logs.autoRefresh')}
        </label>
        <button type="button" onClick={() => void reload()}>
          {t('logs.refresh')}
        </button>
        <button type="button" onClick={copy} title={copied ? t('logs.copied') : undefined}>
          {t('logs.copy')}
        </button>
        <span className="muted">
          {shown.length}
          {t('logs.lines')}
          {state.status === 'ready' ? `${t('logs.updated')}${new Date(state.at).toLocaleTimeString()}` : ''}
        </span>
      </div>
      {state.status === 'failed' && (
        <p className="problem" role="alert">
          {t('logs.readFailed')}
          {state.error}
        </p>
      )}
      {state.status === 'loading' && <p className="muted">{t('logs.loading')}</p>}
      {state.status === 'ready' && shown.length === 0 && <p className="muted">{emptyText(filter, onlyProblems, t)}</p>}
      {shown.length > 0 && (
        <ol className="log">
          {shown.map((line, i) => {
            const colour = levelColour(line.level);
            return (
              <li
                key={i}
                data-testid="log-line"
                className={isProblem(line.level) ? 'problem-line' : undefined}
                style={{ color: colour, borderLeftColor: isProblem(line.level) ? colour : undefined }}
              >
                {line.text}
              </li>
            );
          })}
        </ol>
      )}
    </Modal>
  );
}

export default RuntimeLogsDialog;
