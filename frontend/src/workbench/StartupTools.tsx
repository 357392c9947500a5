// The workbench and the secret-guard card where the startup view will carry them. Until the
// area agents exist, a dispatched prompt goes to the clipboard and the line below says so.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { SecretGuardCard } from './SecretGuardCard';
import { WorkbenchPanel } from './WorkbenchPanel';

const fill = (text: string, values: Record<string, string>) => text.replace(/\{(\w+)\}/g, (h, n: string) => values[n] ?? h);

export default function StartupTools({ startupId, projectPath }: { startupId: string; projectPath: string | null }) {
  const { t } = useText();
  const [note, setNote] = useState<string | null>(null);
  const onDispatch = (zone: string, prompt: string) => {
    const area = t(`workbench.area.${zone}`);
    const write = navigator.clipboard?.writeText(prompt) ?? Promise.reject(new Error('no clipboard'));
    write.then(
      () => setNote(fill(t('workbench.copied'), { area })),
      (e: unknown) => setNote(fill(t('workbench.copyFailed'), { area, error: e instanceof Error ? e.message : String(e) })),
    );
  };
  return (
    <div className="startup-tools">
      <WorkbenchPanel startupId={startupId} projectPath={projectPath} onDispatch={onDispatch} />
      {note && (
        <p className="workbench-note" role="status">
          {note}
        </p>
      )}
      <SecretGuardCard />
    </div>
  );
}
