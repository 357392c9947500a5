// The architecture map of the active startup's folder: areas grouped into containers with their
// churn, an area's files, the recently changed files and the synthesised runtime flows; and the
// one-time setup in which the user's own agent writes the names, summaries and flows.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { Modal } from '../shell/ui';
import {
  HOT_HOTSPOTS,
  HOT_STRUCTURE,
  MAX_POLLS,
  POLL_MS,
  areaFiles,
  barWidth,
  containersOf,
  deriveAreas,
  feedFiles,
  fileChurn,
  fileSymbols,
  flowColour,
  isHot,
  needsSetup,
  parseCursor,
  referenceMax,
  stepParts,
  type Area,
  type ArchFile,
  type ArchModel,
} from './model';
import './arch.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type SetupViaAgent = (prompt: string) => Promise<{ delivered: boolean; reason?: string }>;
type Tab = 'structure' | 'hotspots' | 'flow' | 'feed';
const TABS: readonly Tab[] = ['structure', 'hotspots', 'flow', 'feed'];

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const fill = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{(\w+)\}/g, (h, n: string) => (n in values ? String(values[n]) : h));

function parseModel(text: unknown): ArchModel {
  const parsed: unknown = typeof text === 'string' ? JSON.parse(text) : text;
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new Error('architecture model is not an object');
  return parsed as ArchModel;
}

const systemClipboard = (): ClipboardLike | null =>
  typeof navigator !== 'undefined' && navigator.clipboard ? navigator.clipboard : null;

export function ArchPanel({
  projectPath,
  label,
  startupId,
  onClose,
  onSetupViaAgent,
  invoke = ipcInvoke as InvokeFn,
  clipboard = systemClipboard,
}: {
  projectPath?: string | null;
  label?: string | null;
  startupId: string;
  onClose: () => void;
  onSetupViaAgent?: SetupViaAgent;
  invoke?: InvokeFn;
  clipboard?: () => ClipboardLike | null;
}) {
  const { t } = useText();
  const [model, setModel] = useState<ArchModel | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('structure');
  const [openArea, setOpenArea] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  // a dictionary key and its values, worded at render time
  const [message, setMessage] = useState<{ key: string; values?: Record<string, string | number> } | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const setBusyBoth = (b: boolean) => {
    busyRef.current = b;
    setBusy(b);
  };

  // Every load and every poll belongs to one generation of the inputs; a change of inputs or the
  // screen closing makes older answers stale.
  const generation = useRef(0);
  const pollToken = useRef(0);
  const pollTimer = useRef<number | null>(null);
  const title = `🧭 ${label || t('arch.defaultTitle')}`;
  const args = { path: projectPath ?? '', label: label || 'Project', scope: '.' };

  const stopPolling = useCallback(() => {
    pollToken.current += 1;
    if (pollTimer.current !== null) window.clearTimeout(pollTimer.current);
    pollTimer.current = null;
  }, []);

  useEffect(() => {
    const mine = ++generation.current;
    if (!projectPath) {
      setModel(null);
      setError(t('arch.noProject'));
      return;
    }
    setModel(null);
    setError(null);
    invoke<string>('arch_model', { path: projectPath, label: label || 'Project', scope: '.', meta: '' })
      .then(parseModel)
      .then(
        (m) => {
          if (mine === generation.current) setModel(m);
        },
        (e) => {
          if (mine === generation.current) setError(errorText(e));
        },
      );
    // `t` is left out on purpose: a language switch must not re-run the engine.
  }, [invoke, projectPath, label, round]);

  useEffect(
    () => () => {
      generation.current += 1;
      stopPolling();
    },
    [stopPolling],
  );

  const startPolling = () => {
    stopPolling();
    const token = pollToken.current;
    const gen = generation.current;
    let polls = 0;
    const once = () => {
      polls += 1;
      invoke<string>('arch_model', { ...args, meta: '' })
        .then(parseModel)
        .then(
          (m) => m,
          () => null,
        )
        .then((m) => {
          if (token !== pollToken.current || gen !== generation.current) return;
          if (m && typeof m.coverage === 'number' && m.coverage > 0) {
            setModel(m);
            setError(null);
            setMessage({ key: 'arch.msg.complete' });
            stopPolling();
            setBusyBoth(false);
            return;
          }
          if (polls >= MAX_POLLS) {
            stopPolling();
            setBusyBoth(false);
            setMessage({ key: 'arch.msg.slow' });
            return;
          }
          pollTimer.current = window.setTimeout(once, POLL_MS);
        });
    };
    pollTimer.current = window.setTimeout(once, POLL_MS);
  };

  const copy = async (text: string): Promise<boolean> => {
    const cb = clipboard();
    if (!cb) return false;
    try {
      await cb.writeText(text);
      return true;
    } catch {
      return false;
    }
  };

  const setup = async () => {
    if (busyRef.current || !projectPath) return;
    setBusyBoth(true);
    setMessage({ key: 'arch.msg.generating' });
    try {
      const prompt = String(await invoke<string>('arch_setup_prompt', args));
      if (!onSetupViaAgent) {
        setMessage({ key: (await copy(prompt)) ? 'arch.msg.copied' : 'arch.msg.written' });
        setBusyBoth(false);
        return;
      }
      setMessage({ key: 'arch.msg.booting' });
      const answer = await onSetupViaAgent(prompt);
      if (answer?.delivered) {
        setMessage({ key: 'arch.msg.delivered' });
        startPolling();
        return;
      }
      const reason = answer?.reason || '?';
      setMessage({ key: (await copy(prompt)) ? 'arch.msg.notDelivered' : 'arch.msg.deliveryFailed', values: { reason } });
      setBusyBoth(false);
    } catch (e) {
      setMessage({ key: 'arch.msg.failed', values: { error: errorText(e) } });
      setBusyBoth(false);
    }
  };

  const openFile = (f: ArchFile) => {
    const target = parseCursor(f.cursor);
    if (!target) return;
    window.dispatchEvent(new CustomEvent('veskel:open-code-at', { detail: target }));
  };

  const closeButton = (
    <button type="button" className="close-button" aria-label={t('arch.close')} title={t('arch.close')} onClick={onClose}>
      ✕
    </button>
  );
  const frame = (head: ReactNode, body: ReactNode) => (
    <Modal label={title} onClose={onClose} className="arch-panel full">
      <header className="modal-head arch-head">{head}</header>
      {body}
    </Modal>
  );

  if (error !== null)
    return frame(
      <>
        <h2>{title}</h2>
        <span className="top-spacer" />
        {closeButton}
      </>,
      <p className="arch-error" role="alert">
        ⚠ {error}
      </p>,
    );
  if (model === null)
    return frame(
      <>
        <h2>{title}</h2>
        <span className="top-spacer" />
        {closeButton}
      </>,
      <p className="muted">{t('arch.analysing')}</p>,
    );

  const areas = deriveAreas(model);
  const max = referenceMax(areas);
  const area = openArea !== null ? areas.find((a) => a.id === openArea) ?? null : null;
  const files = Array.isArray(model.files) ? model.files : [];
  const count = (v: unknown) => (Array.isArray(v) ? v.length : 0);
  const coverage = typeof model.coverage === 'number' ? String(model.coverage) : '?';
  const root = model.root || label || t('arch.defaultTitle');

  const fileRow = (f: ArchFile, extra?: { edge?: string; badges?: ReactNode; comp?: boolean }) => {
    const doc = typeof f.doc === 'string' && f.doc !== '' ? f.doc : null;
    const churn = fileChurn(f);
    return (
      <div
        key={f.id}
        className="arch-file"
        data-testid="arch-file"
        style={extra?.edge ? { borderLeftColor: extra.edge } : undefined}
      >
        <div className="arch-file-main">
          <div className="arch-file-name">
            {f.cursor ? (
              <a
                href="#"
                onClick={(e) => {
                  e.preventDefault();
                  openFile(f);
                }}
              >
                {f.label}
              </a>
            ) : (
              <span>{f.label}</span>
            )}
            {doc !== null &&
              (f.dsrc === 'doc' ? (
                <span className="arch-badge fact">{t('arch.fact')}</span>
              ) : (
                <span className="arch-badge ai">{t('arch.ai')}</span>
              ))}
            {extra?.badges}
            {extra?.comp && <span className="muted arch-comp">{f.comp}</span>}
          </div>
          <div className={doc ? 'arch-doc' : 'arch-doc muted'}>{doc ?? t('arch.noDescription')}</div>
        </div>
        <div className="arch-file-side">
          {churn !== 0 && <div>{churn}△</div>}
          <div className="muted">{fill(t('arch.sym'), { n: fileSymbols(f) })}</div>
        </div>
      </div>
    );
  };

  const areaCard = (a: Area, threshold: number) => {
    const hot = isHot(a.churn, max, threshold);
    return (
      <button
        key={a.id}
        type="button"
        className={`arch-area${hot ? ' hot' : ''}`}
        data-testid="arch-area"
        data-area={a.id}
        onClick={() => setOpenArea(a.id)}
      >
        <span className="arch-area-head">
          {hot && <span aria-label="hot">🔥</span>}
          <strong>{a.id}</strong>
          <span className="muted">{fill(t('arch.files'), { n: a.files.length })}</span>
          <span className="muted">{a.churn}△</span>
        </span>
        <span className="arch-bar">
          <span style={{ width: `${barWidth(a.churn, max)}%` }} />
        </span>
        <span className={a.description ? 'arch-doc' : 'arch-doc muted'}>{a.description ?? t('arch.noDescription')}</span>
      </button>
    );
  };

  let content: ReactNode;
  if (area) {
    content = <div className="arch-files">{areaFiles(area).map((f) => fileRow(f))}</div>;
  } else if (tab === 'structure' || tab === 'hotspots') {
    const threshold = tab === 'structure' ? HOT_STRUCTURE : HOT_HOTSPOTS;
    content = containersOf(areas).map((c) => (
      <section key={c.name} className="arch-container" aria-label={c.name}>
        <h3>
          {c.name} <span className="muted">{fill(t('arch.areas'), { n: c.areas.length })}</span>
        </h3>
        <div className="arch-areas">{c.areas.map((a) => areaCard(a, threshold))}</div>
      </section>
    ));
  } else if (tab === 'feed') {
    const feed = feedFiles(model);
    const changed = feed.filter((f) => f.changed).length;
    const stale = feed.filter((f) => f.stale && !f.changed).length;
    content =
      feed.length === 0 ? (
        <p className="arch-feed-empty">{t('arch.feed.empty')}</p>
      ) : (
        <>
          <p className="arch-feed-head">
            <span>{fill(t('arch.feed.changed'), { n: changed })}</span>
            {stale > 0 && <span>{fill(t('arch.feed.stale'), { n: stale })}</span>}
            <span className="muted">{t('arch.feed.basis')}</span>
          </p>
          <div className="arch-files">
            {feed.map((f) =>
              fileRow(f, {
                edge: f.changed ? 'var(--accent)' : '#f59e0b',
                comp: true,
                badges: (
                  <>
                    {f.changed && <span className="arch-badge changed">{t('arch.feed.changedBadge')}</span>}
                    {f.stale && <span className="arch-badge stale">{t('arch.feed.staleBadge')}</span>}
                  </>
                ),
              }),
            )}
          </div>
        </>
      );
  } else {
    content = <FlowView model={model} />;
  }

  const bannerShown = needsSetup(model) && area === null;
  const messageText = message ? fill(t(message.key), message.values ?? {}) : null;
  return frame(
    <>
      <nav className="arch-crumbs" aria-label="breadcrumb">
        {area ? (
          <>
            <button type="button" className="link" onClick={() => setOpenArea(null)}>
              {root}
            </button>
            <span> › </span>
            <strong>{area.id}</strong>
          </>
        ) : (
          <strong>{root}</strong>
        )}
      </nav>
      <span className="arch-live">{t('arch.live')}</span>
      <div className="arch-tabs" role="tablist" aria-label={t('arch.tabs')}>
        {TABS.map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            onClick={() => {
              setTab(k);
              setOpenArea(null);
            }}
          >
            {t(`arch.tab.${k}`)}
          </button>
        ))}
      </div>
      <span className="top-spacer" />
      <button type="button" title={t('arch.setupTitle')} aria-label={t('arch.setupTitle')} disabled={busy} onClick={() => void setup()}>
        {busy ? '⏳' : '🤖'}
      </button>
      <button
        type="button"
        title={t('arch.reanalyse')}
        aria-label={t('arch.reanalyse')}
        onClick={() => {
          setMessage(null);
          setRound((r) => r + 1);
        }}
      >
        🔄
      </button>
      {closeButton}
    </>,
    <>
      <p className="arch-counts muted" data-testid="arch-counts">
        {fill(t('arch.counts'), {
          files: files.length,
          symbols: count(model.symbols),
          containers: count(model.containers),
          areas: areas.length,
          coverage,
        })}
        {messageText !== null && <span data-testid="arch-message"> · {messageText}</span>}
      </p>
      {bannerShown && (
        <section className="arch-banner" aria-label={t('arch.banner.title')}>
          <h3>{t('arch.banner.title')}</h3>
          <p>
            {t('arch.banner.text1')} <b>{t('arch.banner.bold')}</b>
            {t('arch.banner.text2')}
          </p>
          <button type="button" disabled={busy} onClick={() => void setup()}>
            {busy ? t('arch.banner.busy') : t('arch.banner.button')}
          </button>
          {messageText !== null && <p className="muted">{messageText}</p>}
        </section>
      )}
      <div className="arch-content" data-startup={startupId}>
        {content}
      </div>
    </>,
  );
}

export default ArchPanel;

function FlowView({ model }: { model: ArchModel }) {
  const { t } = useText();
  const flow = model.flow;
  if (!flow || typeof flow !== 'object')
    return (
      <p className="arch-flow-none">
        {t('arch.flow.none1')}
        <code>.veskel/flow.json</code>
        {t('arch.flow.none2')}
      </p>
    );
  const layers = Array.isArray(flow.layers) ? flow.layers : [];
  const nodes = Array.isArray(flow.nodes) ? flow.nodes : [];
  const flows = Array.isArray(flow.flows) ? flow.flows : [];
  return (
    <div className="arch-flow">
      <p className="arch-flow-note">{t('arch.flow.note')}</p>
      <h3>{t('arch.flow.layers')}</h3>
      {layers.map((layer, i) => {
        const mine = nodes.filter((nd) => nd.layer === layer);
        if (mine.length === 0) return null;
        return (
          <div key={`${layer}-${i}`} className="arch-layer" data-testid="arch-layer">
            <div className="arch-layer-name">{layer}</div>
            <div className="arch-chips">
              {mine.map((nd) => (
                <span key={nd.id} className={`arch-chip kind-${nd.kind ?? 'other'}`} title={nd.note}>
                  {nd.label}
                </span>
              ))}
            </div>
            {i < layers.length - 1 && <div className="arch-down">↓</div>}
          </div>
        );
      })}
      <h3>{t('arch.flow.flows')}</h3>
      {flows.map((f, i) => {
        const steps = Array.isArray(f.steps) ? f.steps : [];
        const colour = flowColour(i);
        return (
          <section key={`${f.name}-${i}`} className="arch-flow-item" data-testid="arch-flow" style={{ borderLeftColor: colour }}>
            <h4 style={{ color: colour }}>
              {f.name} <span className="muted">{fill(t('arch.flow.steps'), { n: steps.length })}</span>
            </h4>
            <ol>
              {steps.map((s, j) => {
                const p = stepParts(String(s));
                return (
                  <li key={j} data-testid="arch-step">
                    {p.actor !== null && <strong className="arch-actor">{p.actor}</strong>}
                    {p.actor !== null && ' '}
                    <span>{p.action}</span>
                  </li>
                );
              })}
            </ol>
          </section>
        );
      })}
    </div>
  );
}
