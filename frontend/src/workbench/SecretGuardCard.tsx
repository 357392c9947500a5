// "Local Secret Guard": the pre-commit hook's status for the application's own checkout and its
// installation behind an explicit button and a confirmation. Nothing is installed otherwise.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { confirmBox } from '../shell/platform';
import './workbench.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface SecretGuardStatus {
  repoRoot: string;
  hookPath: string;
  hookExists: boolean;
  managedHook: boolean;
  installed: boolean;
  blockedByExistingHook: boolean;
  dryRun: boolean;
}

export const DRY_RUN_COMMAND = 'node scripts/install-secret-guard.mjs --install --dry-run';

const errorText = (e: unknown) =>
  typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string'
    ? (e as { message: string }).message
    : String(e);

export const canInstall = (s: SecretGuardStatus | null): boolean => !!s && !s.installed && !s.blockedByExistingHook;

export function confirmText(hookPath: string, t: (key: string) => string): string {
  return [t('guard.confirm1'), '', hookPath, '', t('guard.confirm2')].join('\n');
}

export function SecretGuardCard({
  initialStatus,
  invoke = ipcInvoke as InvokeFn,
  confirm = confirmBox,
}: {
  initialStatus?: SecretGuardStatus | null;
  invoke?: InvokeFn;
  confirm?: (text: string) => boolean;
}) {
  const { t } = useText();
  const [status, setStatus] = useState<SecretGuardStatus | null>(initialStatus ?? null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // a dictionary key, so a language switch re-words the line
  const [note, setNote] = useState(initialStatus ? 'guard.loaded' : 'guard.checkingStatus');
  const shown = useRef(true);
  useEffect(
    () => () => {
      shown.current = false;
    },
    [],
  );

  const check = useCallback(() => {
    setBusy(true);
    setError(null);
    invoke<SecretGuardStatus>('secret_guard_status').then(
      (s) => {
        if (!shown.current) return;
        setStatus(s);
        setNote('guard.checked');
        setBusy(false);
      },
      (e) => {
        if (!shown.current) return;
        setError(errorText(e));
        setNote('guard.unavailable');
        setBusy(false);
      },
    );
  }, [invoke]);

  const started = useRef(false);
  useEffect(() => {
    if (started.current || initialStatus) return;
    started.current = true;
    check();
  }, [check, initialStatus]);

  const install = () => {
    if (!status || !canInstall(status) || busy) return;
    if (!confirm(confirmText(status.hookPath, t))) return;
    setBusy(true);
    setError(null);
    invoke<SecretGuardStatus>('secret_guard_install').then(
      (s) => {
        if (!shown.current) return;
        setStatus(s);
        setNote(s.installed ? 'guard.installedByAction' : 'guard.installNoStatus');
        setBusy(false);
      },
      (e) => {
        if (!shown.current) return;
        setError(errorText(e));
        setNote('guard.installFailed');
        setBusy(false);
      },
    );
  };

  const readout = !status
    ? t('guard.checkingLocal')
    : status.installed
      ? t('guard.installed')
      : status.blockedByExistingHook
        ? t('guard.blocked')
        : t('guard.notInstalled');
  const installable = canInstall(status);
  return (
    <section className="secret-guard" aria-label={t('guard.title')}>
      <header className="secret-guard-head">
        <h3>{t('guard.title')}</h3>
        <span className="secret-guard-state" data-testid="guard-state">
          {readout}
        </span>
      </header>
      <ul className="secret-guard-lines">
        <li>{t('guard.line1')}</li>
        <li>{t('guard.line2')}</li>
        <li>{t('guard.line3')}</li>
      </ul>
      <p>
        {t('guard.hookPath')}
        <span className="mono" data-testid="guard-hook-path">
          {status ? status.hookPath : t('guard.hookChecking')}
        </span>
      </p>
      <p>
        {t('guard.dryRun')}
        <code>{DRY_RUN_COMMAND}</code>
      </p>
      {status?.blockedByExistingHook && <p className="secret-guard-warn">{t('guard.blockedNote')}</p>}
      {error !== null && (
        <p className="secret-guard-error" role="alert">
          {error}
        </p>
      )}
      <div className="secret-guard-actions">
        <button type="button" disabled={busy} onClick={check}>
          {busy ? t('guard.checkingButton') : t('guard.check')}
        </button>
        <button
          type="button"
          className={installable ? 'primary' : undefined}
          disabled={!installable || busy}
          title={status ? t('guard.installTitle') : t('guard.installTitleUnknown')}
          onClick={install}
        >
          {t('guard.install')}
        </button>
        <span className="muted" role="status" aria-live="polite" data-testid="guard-note">
          {t(note)}
        </span>
      </div>
    </section>
  );
}

export default SecretGuardCard;
