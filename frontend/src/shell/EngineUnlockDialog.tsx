// ⌘⇧E: the owner's password switches the engine tools on. A build without an owner-tools
// digest lets the owner set the password on this machine first (only its digest is kept).
import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { useText } from '../i18n/TextProvider';
import { newPasswordProblem, setMachinePassword, unlockSource, type InvokeFn, type UnlockSource } from '../owner/unlock';
import { ENGINE_DIGEST, passwordUnlocks, setEngineTools } from '../state/engine';
import { isPlainEnter, Modal } from './ui';

type Mode = 'loading' | 'unlock' | 'set' | 'change';

interface Props {
  onClose: () => void;
  digest?: string;
  invoke?: InvokeFn;
}

function PasswordField({
  label,
  value,
  invalid,
  autoFocus,
  onChange,
  onEnter,
}: {
  label: string;
  value: string;
  invalid?: boolean;
  autoFocus?: boolean;
  onChange: (v: string) => void;
  onEnter: () => void;
}) {
  return (
    <input
      type="password"
      autoFocus={autoFocus}
      value={value}
      aria-label={label}
      placeholder={label}
      aria-invalid={invalid}
      className={invalid ? 'invalid' : undefined}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (isPlainEnter(e)) {
          e.preventDefault();
          onEnter();
        }
      }}
    />
  );
}

export function EngineUnlockDialog({ onClose, digest = ENGINE_DIGEST, invoke = ipcInvoke }: Props) {
  const { t } = useText();
  const [source, setSource] = useState<UnlockSource | null>(null);
  const [mode, setMode] = useState<Mode>('loading');
  const [text, setText] = useState('');
  const [current, setCurrent] = useState('');
  const [repeat, setRepeat] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void unlockSource(invoke, digest).then((s) => {
      if (!live) return;
      setSource(s);
      setMode(s.kind === 'unset' ? 'set' : 'unlock');
    });
    return () => {
      live = false;
    };
  }, [invoke, digest]);

  const edit = (setter: (v: string) => void) => (v: string) => {
    setter(v);
    setProblem(null);
  };

  const unlock = async () => {
    const target = source && (source.kind === 'build' || source.kind === 'machine') ? source.digest : '';
    if (await passwordUnlocks(text, target)) {
      setEngineTools(true);
      onClose();
      return;
    }
    setProblem(t('unlock.wrong'));
    setText('');
  };

  const store = async () => {
    if (busy) return;
    const p = newPasswordProblem(text, repeat);
    if (p) {
      setProblem(t(p === 'empty' ? 'unlock.empty' : 'unlock.mismatch'));
      return;
    }
    setBusy(true);
    const done = await setMachinePassword(invoke, text, mode === 'change' ? current : undefined);
    setBusy(false);
    if (!done.ok) {
      setProblem(done.error === 'Wrong password' ? t('unlock.wrong') : `⚠ ${done.error}`);
      if (mode === 'change') setCurrent('');
      return;
    }
    setEngineTools(true);
    onClose();
  };

  const submit = () => void (mode === 'unlock' ? unlock() : mode === 'loading' ? undefined : store());
  const invalid = problem !== null;

  return (
    <Modal label={t('unlock.label')} onClose={onClose} className="prompt-dialog">
      <h2>{mode === 'change' ? t('unlock.changeTitle') : t('unlock.title')}</h2>
      {mode === 'loading' && <p>{t('unlock.loading')}</p>}
      {source?.kind === 'failed' && (
        <p className="problem">
          ⚠ {t('unlock.failed')}: {source.error}
        </p>
      )}
      {mode === 'unlock' && (
        <PasswordField
          label={t('unlock.password')}
          value={text}
          invalid={invalid}
          autoFocus
          onChange={edit(setText)}
          onEnter={submit}
        />
      )}
      {mode === 'set' && <p>{t('unlock.setIntro')}</p>}
      {mode === 'change' && (
        <PasswordField label={t('unlock.current')} value={current} invalid={invalid} autoFocus onChange={edit(setCurrent)} onEnter={submit} />
      )}
      {(mode === 'set' || mode === 'change') && (
        <>
          <PasswordField
            label={t('unlock.newPassword')}
            value={text}
            invalid={invalid}
            autoFocus={mode === 'set'}
            onChange={edit(setText)}
            onEnter={submit}
          />
          <PasswordField label={t('unlock.repeat')} value={repeat} invalid={invalid} onChange={edit(setRepeat)} onEnter={submit} />
        </>
      )}
      {problem && <p className="problem">{problem}</p>}
      <div className="dialog-actions">
        {mode === 'unlock' && source?.kind === 'machine' && (
          <button
            type="button"
            onClick={() => {
              setMode('change');
              setText('');
              setRepeat('');
              setProblem(null);
            }}
          >
            {t('unlock.change')}
          </button>
        )}
        <button type="button" onClick={onClose}>
          {t('unlock.cancel')}
        </button>
        {mode !== 'loading' && (
          <button type="button" className="primary" disabled={busy} onClick={submit}>
            {mode === 'set' ? t('unlock.set') : mode === 'change' ? t('unlock.save') : t('unlock.ok')}
          </button>
        )}
      </div>
    </Modal>
  );
}
