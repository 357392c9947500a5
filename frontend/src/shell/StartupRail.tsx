// The left rail: the active entity's startups, drag to reorder, right click or "⋯" for the
// context menu, and "+ New" at the foot.
import { useEffect, useRef, useState } from 'react';
import { detectMac, symbol } from '../shortcuts/keys';
import { startupsOfEntity, type Startup } from '../state/store';
import { isPlainEnter } from './ui';
import { useText } from '../i18n/TextProvider';

interface Props {
  startups: Startup[];
  activeEntityId: string | null;
  activeId: string | null;
  onSelect: (id: string) => void;
  onCreate: (typed: string, listedRows: number) => void;
  onContextMenu: (id: string, x: number, y: number) => void;
  // Listed-row indices; the shell maps them onto the full stored list.
  onReorder: (listed: Startup[], from: number, to: number) => void;
}

interface Drag {
  start: number;
  startY: number;
  dragging: boolean;
  target: number;
}

export const DRAG_THRESHOLD_PX = 5;

export function StartupRail({ startups, activeEntityId, activeId, onSelect, onCreate, onContextMenu, onReorder }: Props) {
  const { t } = useText();
  const listed = startupsOfEntity(startups, activeEntityId);
  const mac = detectMac();
  const [drag, setDrag] = useState<Drag | null>(null);
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState('');
  const suppressClick = useRef(false);
  const latest = useRef({ listed, onReorder });
  latest.current = { listed, onReorder };

  // The drag lives in a ref as well, so the pointer handlers act on the latest state and the
  // reorder runs once, outside any state updater.
  const dragRef = useRef<Drag | null>(null);
  const startDrag = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      const dragging = d.dragging || Math.abs(e.clientY - d.startY) >= DRAG_THRESHOLD_PX;
      const row = document.elementFromPoint?.(e.clientX, e.clientY)?.closest<HTMLElement>('[data-rail-index]');
      const target = row ? Number(row.dataset.railIndex) : d.target;
      if (dragging !== d.dragging || target !== d.target) startDrag({ ...d, dragging, target });
    };
    const up = () => {
      const d = dragRef.current;
      startDrag(null);
      if (!d?.dragging) return;
      // the click that follows this release must not also select the row
      suppressClick.current = true;
      window.setTimeout(() => {
        suppressClick.current = false;
      }, 0);
      if (d.target !== d.start) latest.current.onReorder(latest.current.listed, d.start, d.target);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
  }, [drag !== null]);

  const create = () => {
    onCreate(text, listed.length);
    setText('');
    setAdding(false);
  };

  return (
    <aside className="startup-rail" aria-label="Startups">
      <ol className="rail-list">
        {listed.map((s, i) => {
          const dragged = drag?.dragging && drag.start === i;
          const target = drag?.dragging && drag.target === i && drag.start !== i;
          return (
            <li
              key={s.id}
              data-rail-index={i}
              className={[
                'rail-row',
                s.id === activeId ? 'active' : '',
                dragged ? 'dragging' : '',
                target ? 'drop-target' : '',
              ].join(' ')}
              aria-current={s.id === activeId ? 'true' : undefined}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                if ((e.target as HTMLElement).closest('button')) return;
                startDrag({ start: i, startY: e.clientY, dragging: false, target: i });
              }}
              onClick={() => {
                if (suppressClick.current) {
                  suppressClick.current = false;
                  return;
                }
                onSelect(s.id);
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                onContextMenu(s.id, e.clientX, e.clientY);
              }}
            >
              <span className="rail-emoji">{s.emoji}</span>
              <span className="rail-name" title={s.name}>
                {s.name}
              </span>
              {i < 9 && <span className="rail-hint">{mac ? `⌃${i + 1}` : `${symbol('⌃', false)}+${i + 1}`}</span>}
              <button
                type="button"
                className="icon-button rail-more"
                aria-label={`Options for ${s.name}`}
                title={t('rail.optionsTitle')}
                onClick={(e) => {
                  e.stopPropagation();
                  const r = e.currentTarget.getBoundingClientRect();
                  onContextMenu(s.id, r.right, r.bottom);
                }}
              >
                ⋯
              </button>
            </li>
          );
        })}
      </ol>
      <div className="rail-foot">
        {adding ? (
          <input
            autoFocus
            value={text}
            placeholder={t('rail.startupName')}
            aria-label="startup name"
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (isPlainEnter(e)) {
                e.preventDefault();
                create();
              } else if (e.key === 'Escape') {
                e.stopPropagation();
                setText('');
                setAdding(false);
              }
            }}
            onBlur={() => {
              if (!text.trim()) setAdding(false);
            }}
          />
        ) : (
          <button type="button" title={t('rail.newTitle')} onClick={() => setAdding(true)}>
            {t('rail.new')}
          </button>
        )}
      </div>
    </aside>
  );
}
