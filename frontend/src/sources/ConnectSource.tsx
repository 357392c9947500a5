// The connection centre: pick a source, type its id (and optionally its secret, which goes to
// the vault and nowhere else), pick the area, connect; the first sync of that one connection
// starts in the background and its own result is shown. A blank secret is taken only when the
// program already finds the credential; otherwise nothing is connected.
import { Fragment, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { WithBackendError } from '../i18n/BackendError';
import { errorMessage } from '../i18n/backendErrors';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../shell/platform';
import type { Startup } from '../state/store';
import { SourceFrame, useFill } from './SourceFrame';
import {
  SOURCES,
  asConnections,
  asCredential,
  asSyncAdded,
  connectionId,
  credentialLine,
  vaultName,
  type Connection,
  type SourceKindKey,
} from './connectModel';
import './sources.css';

type StartupLike = Pick<Startup, 'id' | 'name' | 'emoji'>;

// A message as its keyed parts, so it follows a language switch while it shows: a value may be
// a text or another keyed text (a field's label); a part with `error` fills its "{error}" hole
// with the back end's message in the interface language, the original in the tooltip.
type Value = string | number | { key: TextKey };
interface Part {
  key: TextKey;
  values?: Record<string, Value>;
  error?: string;
}
const NOTHING: Part[] = [];
const say = (key: TextKey, values: Record<string, Value> = {}, error?: string): Part[] => [
  error === undefined ? { key, values } : { key, values, error },
];

function ConnectMessage({ parts }: { parts: Part[] }) {
  const f = useFill();
  if (parts.length === 0) return null;
  const text = (p: Part) =>
    f(p.key, Object.fromEntries(Object.entries(p.values ?? {}).map(([name, v]) => [name, typeof v === 'object' ? f(v.key) : v])));
  return (
    <p className="source-message" role="status">
      {parts.map((p, i) => (
        <Fragment key={i}>{p.error === undefined ? text(p) : <WithBackendError text={text(p)} message={p.error} />}</Fragment>
      ))}
    </p>
  );
}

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
  const [message, setMessage] = useState<Part[]>(NOTHING);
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
    const field = { key: k(kind, 'secret') };
    let storing = false;
    try {
      const typed = secret.trim();
      if (row.hasSecret && typed !== '') {
        storing = true;
        await invoke('vault_set', { name: vaultName(kind, cid), value: typed });
        storing = false;
        // the vault holds it now; the screen keeps no copy
        setSecret('');
      } else if (row.hasSecret) {
        // A blank secret falls back to what the program already has; with nothing there the
        // connection could only fail at every sync, so it is not made.
        const found = asCredential(await invoke<unknown>('connector_credential', { kind }));
        if (!found.found) {
          const name = found.name ?? vaultName(kind, cid);
          setMessage(say(kind === 'github' ? 'sources.connect.noCredentialGithub' : 'sources.connect.noCredential', { field, line: credentialLine(name) }));
          return;
        }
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
      // This connection alone, so the answer is its own count or its own failure.
      invoke<unknown>('connector_sync', { startupId: company, source: kind, id: cid })
        .then((r) => {
          if (!mounted.current) return;
          const added = asSyncAdded(r);
          setMessage(say(added === 1 ? 'sources.connect.addedOne' : 'sources.connect.addedMany', { n: added }));
        })
        .catch((e: unknown) => {
          if (mounted.current) setMessage(say('sources.connect.syncFailed', {}, errorMessage(e)));
        });
    } catch (e) {
      const failed = say('sources.connect.failed', {}, errorMessage(e));
      // The keychain could not keep the typed secret: the credentials file is the other way on.
      setMessage(storing ? [...failed, ...say('sources.connect.keychainLine', { field, line: credentialLine(vaultName(kind, cid)) })] : failed);
    } finally {
      setBusy(false);
    }
  };

  const disconnect = (c: Connection) =>
    invoke('connection_remove', { kind: c.kind, id: c.id })
      .then(() => mounted.current && setMessage(NOTHING))
      .catch((e: unknown) => mounted.current && setMessage(say('sources.connect.disconnectFailed', {}, errorMessage(e))))
      .then(reload);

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
      <ConnectMessage parts={message} />
      {ofArea.length > 0 && (
        <section className="connected-box">
          <h3>{f('sources.connect.box')}</h3>
          <ul className="source-list">
            {ofArea.map((c) => (
              <li key={`${c.kind}/${c.id}`} className="connection-row">
                <span>
                  {c.kind} · {c.id} → {startupName(c.company)}
                </span>
                <button type="button" onClick={() => void disconnect(c)}>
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
