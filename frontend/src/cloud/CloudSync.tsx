// The cloud sync's corner button and panel, and the loop that runs while an account is signed
// in. Signed out, the panel signs in; signed in, it shows how the last run went and signs out.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { BackendError } from '../i18n/BackendError';
import { backendErrorText, errorMessage } from '../i18n/backendErrors';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { cloudCall, signIn, signOut, useCloud, type InvokeFn } from './account';
import { startSyncLoop } from './loop';
import { cloudApi, syncOnce, type RunOutcome } from './sync';
import './cloud.css';

type Shown = Exclude<RunOutcome, { kind: 'idle' } | { kind: 'expired' }>;

export default function CloudSync({ invoke = ipcInvoke as InvokeFn }: { invoke?: InvokeFn }) {
  const { t, lang } = useText();
  const cloud = useCloud();
  const user = cloud.user;
  const [open, setOpen] = useState(false);
  const [outcome, setOutcome] = useState<Shown | null>(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // one run at a time, even across a sign-out and a new sign-in
  const running = useRef(false);

  const userId = user?.id ?? null;
  const userEmail = user?.email ?? '';
  useEffect(() => {
    setOutcome(null);
    if (!userId) return;
    const signedIn = { id: userId, email: userEmail };
    const api = cloudApi(cloudCall);
    let alive = true;
    const stop = startSyncLoop(async () => {
      if (running.current) return;
      running.current = true;
      try {
        const o = await syncOnce({ api, invoke, user: signedIn });
        if (alive && (o.kind === 'synced' || o.kind === 'error')) setOutcome(o);
      } finally {
        running.current = false;
      }
    });
    return () => {
      alive = false;
      stop();
    };
  }, [userId, userEmail, invoke]);

  let statusText: string | null = null;
  if (outcome?.kind === 'synced') statusText = t('cloud.synced').replace('{time}', new Date(outcome.at).toLocaleTimeString(lang));
  else if (outcome?.kind === 'error') {
    const why = outcome.key ? t(outcome.key) : outcome.message ? backendErrorText(outcome.message, lang).text : t('cloud.unknownError');
    statusText = t('cloud.error').replace('{error}', why);
  }

  const submit = () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    signIn(email.trim(), password)
      .then(() => {
        setPassword('');
        setOpen(false);
      })
      .catch((e) => setError(errorMessage(e)))
      .finally(() => setBusy(false));
  };
  const onEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    submit();
  };

  const label = user ? `☁ ${user.email || t('cloud.sync')}${t('cloud.on')}` : t('cloud.connect');
  const title = user ? (statusText ?? t('cloud.waiting')) : cloud.expired ? t('cloud.expired') : t('cloud.intro');
  return (
    <div className="cloud-sync">
      {open && (
        <div
          className="cloud-panel"
          role="dialog"
          aria-label={t('cloud.panelLabel')}
          onKeyDown={(e) => {
            if (e.key === 'Escape') setOpen(false);
          }}
        >
          {user ? (
            <>
              <p className="cloud-status" role="status">
                {statusText ?? t('cloud.waiting')}
              </p>
              <button type="button" onClick={() => void signOut()}>
                {t('cloud.signOut')}
              </button>
            </>
          ) : (
            <>
              {cloud.expired && (
                <p className="cloud-expired" role="status">
                  {t('cloud.expired')}
                </p>
              )}
              <p className="muted">{t('cloud.intro')}</p>
              <label>
                {t('cloud.email')}
                <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} onKeyDown={onEnter} />
              </label>
              <label>
                {t('cloud.password')}
                <input
                  type="password"
                  autoComplete="current-password"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  onKeyDown={onEnter}
                />
              </label>
              <button type="button" className="primary" disabled={busy} onClick={submit}>
                {busy ? t('cloud.signingIn') : t('cloud.signIn')}
              </button>
              {error && <BackendError as="p" className="error" message={error} />}
            </>
          )}
        </div>
      )}
      <button type="button" className="cloud-button" title={title} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {label}
      </button>
    </div>
  );
}
