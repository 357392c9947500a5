// The upcoming screen: calendar events from the graph, soonest first, in the local time zone.
import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { useText } from '../i18n/TextProvider';
import type { InvokeFn } from '../shell/platform';
import { SourceFrame, useFill } from './SourceFrame';
import { formatEventTime, upcomingEvents, type UpcomingList } from './upcoming';
import './sources.css';

export function UpcomingPanel({
  open,
  onClose,
  invoke = ipcInvoke,
  now = Date.now,
}: {
  open: boolean;
  onClose: () => void;
  invoke?: InvokeFn;
  now?: () => number;
}) {
  const f = useFill();
  const { lang } = useText();
  const [list, setList] = useState<UpcomingList | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setList(null);
    invoke<unknown>('memory_query', { query: { node_types: ['event'], limit: 200 } })
      .then((nodes) => live && setList(upcomingEvents(nodes, now())))
      .catch(() => live && setList(upcomingEvents([], now())));
    return () => {
      live = false;
    };
  }, [open, invoke, now]);

  if (!open) return null;
  const line =
    list === null
      ? undefined
      : list.total === 0
        ? f('sources.upcoming.fromCalendar')
        : list.ahead > 0
          ? f('sources.upcoming.ahead', { n: list.ahead })
          : f('sources.upcoming.noneAhead', { n: list.total });
  const locale = lang === 'ko' ? 'ko-KR' : 'en-US';
  return (
    <SourceFrame title={f('sources.upcoming.title')} line={line} onClose={onClose} className="upcoming-screen">
      {list === null ? (
        <p className="muted">{f('sources.loading')}</p>
      ) : list.total === 0 ? (
        <p className="muted source-empty">{f('sources.upcoming.empty')}</p>
      ) : (
        <ul className="source-list">
          {list.events.map((e) => (
            <li key={e.key} className="event-row">
              <time className="event-time" dateTime={e.time}>
                {formatEventTime(e.time, locale)}
              </time>
              <span className="event-title">{e.title}</span>
            </li>
          ))}
        </ul>
      )}
    </SourceFrame>
  );
}

export default UpcomingPanel;
