// The page chips above the panes; ⌘N (Ctrl+Shift+N elsewhere) adds a page.
import { useEffect, useRef } from 'react';
import { detectMac, keyLabel, toPress, translate } from '../shortcuts/keys';
import { isTextEntry } from '../shortcuts/mainHandler';
import type { PagedLayout } from '../state/layout';
import { KeyCap } from './ui';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';

interface Props {
  layout: PagedLayout | null;
  onSwitch: (index: number) => void;
  onAdd: () => void;
  onClose: (index: number) => void;
}

export function PageTabs({ layout, onSwitch, onAdd, onClose }: Props) {
  const { t } = useText();
  const mac = detectMac();
  const addKey = keyLabel({ key: 'n' }, mac);
  const prevKey = keyLabel({ key: 'ArrowLeft', alt: true }, mac);
  const nextKey = keyLabel({ key: 'ArrowRight', alt: true }, mac);
  const latestAdd = useRef(onAdd);
  latestAdd.current = onAdd;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const p = translate(toPress(e), mac);
      if (!(p.meta && !p.ctrl && !p.alt && !p.shift && p.key.toLowerCase() === 'n')) return;
      if (isTextEntry(e.target as Element | null)) return;
      e.preventDefault();
      e.stopPropagation();
      latestAdd.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mac]);

  const count = layout?.pages.length ?? 0;
  const addChip = (
    <button type="button" className="page-chip add" title={`${t('pages.addTitle')} (${addKey})`} onClick={onAdd}>
      {t('pages.add')} <KeyCap label={addKey} />
    </button>
  );
  if (count <= 1) return <div className="page-tabs">{addChip}</div>;
  return (
    <div className="page-tabs" role="tablist">
      {layout!.pages.map((_, i) => {
        const active = i === layout!.active;
        return (
          <span key={i} className={`page-chip${active ? ' active' : ''}`} role="tab" aria-selected={active}>
            <button
              type="button"
              className="chip-label"
              title={fill(t('pages.chipTitle'), { n: i + 1, prev: prevKey, next: nextKey })}
              onClick={() => onSwitch(i)}
            >
              📄 {i + 1}
            </button>
            {active && (
              <button type="button" className="chip-close" title={t('pages.closeTitle')} onClick={() => onClose(i)}>
                ×
              </button>
            )}
          </span>
        );
      })}
      {addChip}
      <span className="muted page-hint" title={fill(t('pages.hintTitle'), { prev: prevKey, next: nextKey })}>
        {fill(t('pages.hint'), { prev: prevKey })}
      </span>
    </div>
  );
}
