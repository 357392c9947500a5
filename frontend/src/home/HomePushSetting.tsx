// The home push, visible: where it goes (or that it is off), the last outcome, and a small
// dialog that sets or clears the master URL and its optional bearer secret (kept in the vault).
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import { storage } from '../state/storage';
import { formatDuration } from './duration';
import { hostOf, masterUrlProblem, PUSH_SECRET_NAME, pushOnce, readMasterUrl, usePushOutcome, writeMasterUrl, type InvokeFn } from './homePush';

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function HomePushSetting({ invoke, now }: { invoke: InvokeFn; now: number }) {
  const { t, lang } = useText();
  const outcome = usePushOutcome();
  const [url, setUrl] = useState(() => readMasterUrl(storage));
  const [open, setOpen] = useState(false);
  const [draftUrl, setDraftUrl] = useState('');
  const [secret, setSecret] = useState('');
  const [note, setNote] = useState<string | null>(null);

  const save = async () => {
    const problem = masterUrlProblem(draftUrl);
    if (problem) {
      setNote(`⚠ ${problem}`);
      return;
    }
    if (secret !== '') {
      try {
        await invoke('vault_set', { name: PUSH_SECRET_NAME, value: secret });
        setSecret('');
      } catch (e) {
        setNote(`⚠ ${errText(e)}`);
        return;
      }
    }
    writeMasterUrl(draftUrl, storage);
    setUrl(readMasterUrl(storage));
    setNote(null);
    setOpen(false);
    // an immediate push shows at once whether the address works
    void pushOnce({ invoke }).catch(() => {});
  };
  const clearSecret = () => {
    invoke('vault_delete', { name: PUSH_SECRET_NAME })
      .then(() => setNote(t('home.pushSecretCleared')))
      .catch((e: unknown) => setNote(`⚠ ${errText(e)}`));
  };

  const state = url === '' ? t('home.pushOff') : `${t('home.pushTo')} ${hostOf(url)}`;
  const last =
    url === '' ? null : outcome === null ? t('home.pushNever') : `${outcome.ok ? `✓ ${t('home.pushOk')}` : `⚠ ${t('home.pushFailed')}: ${outcome.detail}`} · ${formatDuration(now - outcome.at, lang)} ${t('time.ago')}`;
  return (
    <div className="home-push">
      <button
        type="button"
        className="link-button"
        onClick={() => {
          setDraftUrl(url);
          setNote(null);
          setOpen(true);
        }}
      >
        📡 {state}
      </button>
      {last && <span className={outcome && !outcome.ok ? 'error-text' : 'muted'}>{last}</span>}
      {open && (
        <Modal label={t('home.pushSetting')} onClose={() => setOpen(false)}>
          <header className="modal-head">
            <h2>📡 {t('home.pushSetting')}</h2>
            <button type="button" className="close-button" onClick={() => setOpen(false)}>
              ✕ {t('common.close')}
            </button>
          </header>
          <p className="muted">{t('home.pushHelp')}</p>
          <label className="home-push-field">
            <span>{t('home.pushUrl')}</span>
            <input value={draftUrl} placeholder="https://master.example.com" onChange={(e) => setDraftUrl(e.target.value)} />
          </label>
          <label className="home-push-field">
            <span>{t('home.pushSecret')}</span>
            <input type="password" autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
          </label>
          {note && <p className={note.startsWith('⚠') ? 'error-text' : 'muted'}>{note}</p>}
          <div className="dialog-actions start">
            <button type="button" onClick={() => void save()}>
              {t('home.pushSave')}
            </button>
            <button
              type="button"
              onClick={() => {
                writeMasterUrl('', storage);
                setUrl('');
                setOpen(false);
              }}
            >
              {t('home.pushClearUrl')}
            </button>
            <button type="button" onClick={clearSecret}>
              {t('home.pushClearSecret')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
