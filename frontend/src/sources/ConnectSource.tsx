// The connection centre: pick a source, type its id (and optionally its secret, which goes to
// the vault and nowhere else), pick the area, connect; the first sync starts in the background.
import { useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../shell/platform';
import type { Startup } from '../state/store';
import { NOTHING, SourceFrame, SourceMessage, errorText, say, useFill, type Said } from './SourceFrame';
import { SOURCES, asConnections, connectionId, vaultName, type Connection, type SourceKindKey } from './connectModel';
import './sources.css';

type StartupLike = Pick<Startup, 'id' | 'name' | 'emoji'>;

export function ConnectSource({
  open,
  onClose,
  startups,
  defaultCompany,
  onConnected,
  invoke = ipcInvoke,
}: {
  open: boolean;
  onClose: () => void;
  startups: ReadonlyArray<StartupLike>;
  defaultCompany: string | null;
  onConnected: (startupId: string) => void;
  invoke?: InvokeFn;
}) {
  const f = useFill();
  const k = (kind: SourceKindKey, field: string) => `sources.connect.${kind}.${field}` as TextKey;
  const [kind, setKind] = useState<SourceKindKey>('gmail');
  const [id, setId] = useState('');
  const [secret, setSecret] = useState('');
  const [company, setCompany] = useState<string>(defaultCompany ?? startups[0]?.id ?? '');
  const [connections, setConnections] = useState<Connection[]>([]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Said>(NOTHING);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const reload = () =>
    invoke<unknown>('connections_list')
      .then((list) => mounted.current && setConnections(asConnections(list)))
      .catch(() => {
        // a failed load keeps the list shown
      });

  useEffect(() => {
    if (!open) return;
    setMessage(NOTHING);
    void reload();
  }, [open, invoke]);

  useEffect(() => {
    if (company === '' || !startups.some((s) => s.id === company)) setCompany(defaultCompany ?? startups[0]?.id ?? '');
  }, [startups, defaultCompany, company]);

  if (!open) return null;
  const row = SOURCES.find((s) => s.kind === kind)!;

  const choose = (next: SourceKindKey) => {
    setKind(next);
    setId('');
    setSecret('');
    setMessage(NOTHING);
  };

  const connect = async () => {
    const cid = connectionId(kind, id);
    if (cid === '' || company === '') {
      setMessage(say('sources.connect.fill'));
      return;
    }
    setBusy(true);
    setMessage(say('sources.connect.connecting'));
    try {
      const typed = secret.trim();
      if (row.hasSecret && typed !== '') {
        await invoke('vault_set', { name: vaultName(kind, cid), value: typed });
        // the vault holds it now; the screen keeps no copy
        setSecret('');
      }
      if (kind === 'calendar') {
        setMessage(say('sources.connect.signInCalendar'));
        await invoke('calendar_auth_start');
      } else if (kind === 'sheets') {
        setMessage(say('sources.connect.signInSheets'));
        await invoke('sheets_auth_start');
      }
      await invoke('connection_add', { kind, id: cid, company });
      setMessage(say('sources.connect.connected'));
      setSecret('');
      void reload();
      onConnected(company);
      invoke<{ added?: unknown } | null>('sync_now')
        .then((r) => {
          if (!mounted.current) return;
          const added = typeof r?.added === 'number' ? r.added : 0;
          setMessage(say(added === 1 ? 'sources.connect.addedOne' : 'sources.connect.addedMany', { n: added }));
        })
        .catch(() => {
          // the sync runs again on its timer
        });
    } catch (e) {
      setMessage(say('sources.connect.failed', { error: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };

  const ofArea = connections.filter((c) => c.company === company);
  const startupName = (sid: string) => startups.find((s) => s.id === sid)?.name ?? sid;

  return (
    <SourceFrame title={f('sources.connect.title')} line={f('sources.connect.line')} onClose={onClose} className="connect-screen">
      <div className="source-buttons" role="group" aria-label={f('sources.connect.sources')}>
        {SOURCES.map((s) => (
          <button
            key={s.kind}
            type="button"
            aria-pressed={s.kind === kind}
            disabled={!s.ready}
            className={s.kind === kind ? 'chosen' : ''}
            onClick={() => s.ready && choose(s.kind)}
          >
            {f(k(s.kind, 'label'))}
            {ofArea.some((c) => c.kind === s.kind) && <span className="source-check"> ✓</span>}
            {!s.ready && <span className="badge"> {f('sources.connect.soon')}</span>}
          </button>
        ))}
      </div>
      <p className="muted">{f(k(kind, 'hint'))}</p>
      <ol className="source-guide">
        {Array.from({ length: row.guideSteps }, (_, i) => (
          <li key={i}>{f(k(kind, `guide${i + 1}`))}</li>
        ))}
      </ol>
      <form
        className="source-fields"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void connect();
        }}
      >
        {row.hasId && (
          <label>
            <span>{f(k(kind, 'id'))}</span>
            <input value={id} placeholder={f(k(kind, 'idPlaceholder'))} onChange={(e) => setId(e.target.value)} autoComplete="off" />
          </label>
        )}
        {row.hasSecret && (
          <label>
            <span>
              {f(k(kind, 'secret'))} <span className="muted">{f('sources.connect.optional')}</span>
            </span>
            <input type="password" value={secret} onChange={(e) => setSecret(e.target.value)} autoComplete="new-password" />
            <small className="muted">{f(k(kind, 'secretHint'))}</small>
          </label>
        )}
        <label>
          <span>{f('sources.connect.whichArea')}</span>
          <select value={company} onChange={(e) => setCompany(e.target.value)}>
            {startups.map((s) => (
              <option key={s.id} value={s.id}>
                {s.emoji} {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? f('sources.connect.busy') : f('sources.connect.button')}
        </button>
      </form>
      <SourceMessage said={message} />
      {ofArea.length > 0 && (
        <section className="connected-box">
          <h3>{f('sources.connect.box')}</h3>
          <ul className="source-list">
            {ofArea.map((c) => (
              <li key={`${c.kind}/${c.id}`} className="connection-row">
                <span>
                  {c.kind} · {c.id} → {startupName(c.company)}
                </span>
                <button
                  type="button"
                  onClick={() =>
                    void invoke('connection_remove', { kind: c.kind, id: c.id })
                      .catch(() => {
                        // the list below shows what is still connected
                      })
                      .then(reload)
                  }
                >
                  {f('sources.connect.disconnect')}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </SourceFrame>
  );
}

export default ConnectSource;
