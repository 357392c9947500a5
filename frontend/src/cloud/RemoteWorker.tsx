// The remote task worker: while the owner is signed in, looks for a queued task every 5 s and
// runs one at a time. Draws nothing.
import { useEffect, useRef } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { cloudCall, isOwner, useCloud, type InvokeFn } from './account';
import { cloudApi } from './sync';
import { WORKER_EVERY_MS, workOnce } from './remoteWorker';

export default function RemoteWorker({ invoke = ipcInvoke as InvokeFn }: { invoke?: InvokeFn }) {
  const { lang } = useText();
  const langRef = useRef(lang);
  langRef.current = lang;
  // kept across sign-ins: a task still running from before holds the worker
  const busy = useRef(false);
  const cloud = useCloud();
  const owner = isOwner(cloud) ? cloud.user : null;
  const ownerId = owner?.id ?? null;
  const ownerEmail = owner?.email ?? '';
  useEffect(() => {
    if (!ownerId) return;
    const user = { id: ownerId, email: ownerEmail };
    const api = cloudApi(cloudCall);
    let alive = true;
    const pass = () => {
      if (!alive || busy.current) return;
      busy.current = true;
      void workOnce({ api, invoke, user, lang: langRef.current })
        .catch(() => {})
        .finally(() => (busy.current = false));
    };
    pass();
    const timer = setInterval(pass, WORKER_EVERY_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [ownerId, ownerEmail, invoke]);
  return null;
}
