// The three built-in widgets: a checklist, a spending tracker and a trading journal. Each loads
// its list from the context's store when shown and saves the whole list after every change.
import { useCallback, useEffect, useState } from 'react';
import { fillText } from '../i18n/areas';
import { useText } from '../i18n/TextProvider';
import { isPlainEnter } from '../shell/ui';
import type { ZoneStore } from '../areas/zoneStore';
import { AgentWorkCard } from './AgentWorkCard';
import { WBadge, WButton, WEmpty, WIcon, WIconButton, WInput, WRow, WSection, WShell, WStat } from './kit';
import {
  CATEGORIES,
  categoryOf,
  checklistDataKey,
  entryId,
  isMoney,
  isTodo,
  isTrade,
  makeTrade,
  moneyDataKey,
  moneyMonth,
  newestFirst,
  parseAmount,
  profitOf,
  readList,
  tradeStats,
  tradingDataKey,
  usd,
  won,
  writeList,
  type MoneyEntry,
  type Side,
  type TodoEntry,
  type Trade,
} from './ledger';
import type { WidgetContext, WidgetDefinition } from './types';

function useStoredList<T>(store: ZoneStore, key: string, valid: (e: unknown) => e is T): [T[], (next: T[]) => void] {
  const [list, setList] = useState<T[]>(() => readList(store, key, valid));
  useEffect(() => setList(readList(store, key, valid)), [store, key]); // eslint-disable-line react-hooks/exhaustive-deps
  const save = useCallback(
    (next: T[]) => {
      setList(next);
      writeList(store, key, next);
    },
    [store, key],
  );
  return [list, save];
}

const monthDay = (ts: number) => {
  const d = new Date(ts);
  return `${d.getMonth() + 1}/${d.getDate()}`;
};

// ---- Checklist --------------------------------------------------------------------------------

function ChecklistCard({ ctx }: { ctx: WidgetContext }) {
  const { t } = useText();
  const [items, save] = useStoredList<TodoEntry>(ctx.store, checklistDataKey(ctx.scopeId), isTodo);
  const [draft, setDraft] = useState('');
  const done = items.filter((i) => i.done).length;
  const add = () => {
    const text = draft.trim();
    if (!text) return;
    save([...items, { id: entryId('c'), text, done: false }]);
    setDraft('');
  };
  return (
    <WShell
      icon={<WIcon name="checkSquare" />}
      title={t('wck.label')}
      subtitle={fillText(t('wck.progress'), { done, total: items.length })}
      actions={items.length > 0 ? done === items.length ? <WBadge tone="good">{t('wck.clear')}</WBadge> : <WBadge tone="accent">{fillText(t('wck.left'), { n: items.length - done })}</WBadge> : undefined}
    >
      <WRow>
        <WInput value={draft} placeholder={t('wck.placeholder')} onChange={(e) => setDraft(e.target.value)} onKeyDown={(e) => isPlainEnter(e) && add()} />
        <WButton variant="primary" onClick={add}>
          {t('wck.add')}
        </WButton>
      </WRow>
      {items.length === 0 ? (
        <WEmpty>{t('wck.empty')}</WEmpty>
      ) : (
        <ul className="w-list">
          {items.map((i) => (
            <li key={i.id} className={i.done ? 'w-done' : undefined}>
              <label>
                <input type="checkbox" checked={i.done} onChange={() => save(items.map((x) => (x.id === i.id ? { ...x, done: !x.done } : x)))} />
                <span>{i.text}</span>
              </label>
              <WIconButton title={t('wck.remove')} aria-label={t('wck.remove')} onClick={() => save(items.filter((x) => x.id !== i.id))}>
                <WIcon name="x" />
              </WIconButton>
            </li>
          ))}
        </ul>
      )}
    </WShell>
  );
}

// ---- Money Out --------------------------------------------------------------------------------

function CategoryBars({ breakdown }: { breakdown: { cat: string; sum: number }[] }) {
  const { t } = useText();
  const top = breakdown[0]?.sum ?? 0;
  return (
    <ul className="w-bars">
      {breakdown.map((b) => {
        const c = categoryOf(b.cat);
        return (
          <li key={b.cat}>
            <span className="w-dot" style={{ background: c?.color ?? '#8d99a8' }} />
            <span className="w-bar-label">{c ? t(`wmo.cat.${c.key}`) : b.cat}</span>
            <span className="w-bar">
              <span style={{ width: `${top > 0 ? (b.sum / top) * 100 : 0}%`, background: c?.color ?? '#8d99a8' }} />
            </span>
            <span className="w-bar-amount">{won(b.sum)}</span>
          </li>
        );
      })}
    </ul>
  );
}

function MoneyCard({ ctx }: { ctx: WidgetContext }) {
  const { t } = useText();
  const [entries] = useStoredList<MoneyEntry>(ctx.store, moneyDataKey(ctx.scopeId), isMoney);
  const now = new Date();
  const m = moneyMonth(entries, now.getTime());
  return (
    <WShell icon={<WIcon name="tag" />} title={t('wmo.label')} subtitle={fillText(t('wmo.subtitle'), { year: now.getFullYear(), month: now.getMonth() + 1 })} actions={<WBadge tone="accent">{t('wmo.thisMonth')}</WBadge>}>
      <WStat value={won(m.total)} label={fillText(t('wmo.statLabel'), { n: m.entries.length })} tone="accent" />
      {m.entries.length === 0 ? <WEmpty>{t('wmo.cardEmpty')}</WEmpty> : <CategoryBars breakdown={m.breakdown.slice(0, 3)} />}
    </WShell>
  );
}

function MoneyScreen({ ctx }: { ctx: WidgetContext }) {
  const { t } = useText();
  const [entries, save] = useStoredList<MoneyEntry>(ctx.store, moneyDataKey(ctx.scopeId), isMoney);
  const [amount, setAmount] = useState('');
  const [memo, setMemo] = useState('');
  const [cat, setCat] = useState(CATEGORIES[0]!.key);
  const now = new Date();
  const m = moneyMonth(entries, now.getTime());
  const add = () => {
    const value = parseAmount(amount);
    if (value === null) return;
    save(newestFirst([...entries, { id: entryId('m'), amount: value, cat, memo: memo.trim(), ts: Date.now() }]));
    setAmount('');
    setMemo('');
  };
  const enter = (e: React.KeyboardEvent<HTMLInputElement>) => isPlainEnter(e) && add();
  return (
    <div className="w-screen">
      <WRow className="w-stats">
        <WStat value={won(m.total)} label={fillText(t('wmo.monthSpending'), { m: now.getMonth() + 1 })} tone="accent" />
        <WStat value={m.entries.length} label={t('wmo.entries')} />
        <WStat value={won(m.average)} label={t('wmo.average')} />
      </WRow>
      <WSection>{t('wmo.breakdown')}</WSection>
      {m.breakdown.length === 0 ? <WEmpty>{t('wmo.noData')}</WEmpty> : <CategoryBars breakdown={m.breakdown} />}
      <WSection>{t('wmo.record')}</WSection>
      <WRow>
        <WInput value={amount} inputMode="numeric" placeholder={t('wmo.amount')} aria-label={t('wmo.amount')} onChange={(e) => setAmount(e.target.value)} onKeyDown={enter} />
        <WInput value={memo} placeholder={t('wmo.memo')} aria-label={t('wmo.memo')} onChange={(e) => setMemo(e.target.value)} onKeyDown={enter} />
        <WButton variant="primary" onClick={add}>
          {t('wmo.add')}
        </WButton>
      </WRow>
      <WRow className="w-chips">
        {CATEGORIES.map((c) => (
          <button key={c.key} type="button" className={`w-chip${c.key === cat ? ' w-chip-on' : ''}`} aria-pressed={c.key === cat} onClick={() => setCat(c.key)}>
            <span className="w-dot" style={{ background: c.color }} /> {t(`wmo.cat.${c.key}`)}
          </button>
        ))}
      </WRow>
      <WSection>{t('wmo.all')}</WSection>
      {entries.length === 0 ? (
        <WEmpty>{t('wmo.none')}</WEmpty>
      ) : (
        <ul className="w-list w-entries">
          {newestFirst(entries).map((e) => {
            const c = categoryOf(e.cat);
            const catLabel = c ? t(`wmo.cat.${c.key}`) : '';
            return (
              <li key={e.id}>
                <span className="w-dot" style={{ background: c?.color ?? '#8d99a8' }} />
                <span className="w-entry-main">
                  <span>{e.memo || catLabel || t('wmo.spending')}</span>
                  <span className="w-dim">{`${catLabel} · ${monthDay(e.ts)}`}</span>
                </span>
                <span className="w-entry-amount">{won(e.amount)}</span>
                <WIconButton title={t('wmo.delete')} aria-label={t('wmo.delete')} onClick={() => save(entries.filter((x) => x.id !== e.id))}>
                  <WIcon name="x" />
                </WIconButton>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

// ---- Trading Journal --------------------------------------------------------------------------

// Handed to the agent as it is, in every interface language.
export const TRADING_PROMPT =
  'Organize my trading journal. From the trade records I give you (CSV, broker export, screenshot, or paste), extract the trades and lay out ticker, side (LONG/SHORT), entry price, exit price, and quantity, then calculate realized P&L, win rate, average win, and average loss. End with a 3-line review of this week.';

function TradingCard({ ctx }: { ctx: WidgetContext }) {
  const { t } = useText();
  const [trades] = useStoredList<Trade>(ctx.store, tradingDataKey(ctx.scopeId), isTrade);
  const s = tradeStats(trades);
  return (
    <WShell
      icon={<WIcon name="chart" />}
      title={t('wtr.label')}
      subtitle={fillText(t('wtr.count'), { n: s.count })}
      actions={s.count > 0 ? s.total >= 0 ? <WBadge tone="good">{t('wtr.profit')}</WBadge> : <WBadge tone="bad">{t('wtr.loss')}</WBadge> : undefined}
    >
      {s.count === 0 ? (
        <WEmpty>{t('wtr.cardEmpty')}</WEmpty>
      ) : (
        <>
          <WStat value={usd(s.total)} label={t('wtr.total')} tone={s.total >= 0 ? 'good' : 'bad'} />
          <p className="w-dim">{fillText(t('wtr.winLine'), { w: s.winRate, n: s.count })}</p>
        </>
      )}
    </WShell>
  );
}

function TradingScreen({ ctx }: { ctx: WidgetContext }) {
  const { t } = useText();
  const [trades, save] = useStoredList<Trade>(ctx.store, tradingDataKey(ctx.scopeId), isTrade);
  const [form, setForm] = useState({ ticker: '', entry: '', exit: '', qty: '', note: '' });
  const [side, setSide] = useState<Side>('long');
  const s = tradeStats(trades);
  const add = () => {
    const trade = makeTrade({ ...form, side }, Date.now());
    if (!trade) return;
    save(newestFirst([...trades, trade]));
    setForm({ ticker: '', entry: '', exit: '', qty: '', note: '' });
  };
  const field = (key: keyof typeof form, label: string, numeric = false) => (
    <WInput
      value={form[key]}
      placeholder={label}
      aria-label={label}
      inputMode={numeric ? 'decimal' : undefined}
      onChange={(e) => setForm({ ...form, [key]: e.target.value })}
      onKeyDown={(e) => isPlainEnter(e) && add()}
    />
  );
  const run = ctx.runAgent;
  const result =
    trades.length === 0 ? (
      <WEmpty>{t('wtr.none')}</WEmpty>
    ) : (
      <>
        <WRow className="w-stats">
          <WStat value={usd(s.total)} label={t('wtr.total')} tone={s.total >= 0 ? 'good' : 'bad'} />
          <WStat value={`${s.winRate}%`} label={t('wtr.winRate')} />
          <WStat value={s.count} label={t('wtr.tradeCount')} />
          <WStat value={usd(s.avgWin)} label={t('wtr.avgWin')} tone="good" />
          <WStat value={usd(s.avgLoss)} label={t('wtr.avgLoss')} tone="bad" />
        </WRow>
        <ul className="w-list w-entries">
          {newestFirst(trades).map((tr) => {
            const p = profitOf(tr);
            return (
              <li key={tr.id}>
                <span className="w-entry-main">
                  <span>
                    <strong>{tr.ticker}</strong> <WBadge tone={tr.side === 'long' ? 'good' : 'bad'}>{tr.side === 'long' ? t('wtr.long') : t('wtr.short')}</WBadge>
                  </span>
                  <span className="w-dim">{`${tr.qty} @ ${tr.entry} → ${tr.exit} · ${monthDay(tr.ts)}`}</span>
                  {tr.note && <span className="w-dim">{tr.note}</span>}
                </span>
                <span className={`w-entry-amount w-tone-${p >= 0 ? 'good' : 'bad'}`}>{usd(p)}</span>
                <WIconButton title={t('wtr.delete')} aria-label={t('wtr.delete')} onClick={() => save(trades.filter((x) => x.id !== tr.id))}>
                  <WIcon name="x" />
                </WIconButton>
              </li>
            );
          })}
        </ul>
      </>
    );
  const manual = (
    <div className="w-form">
      {field('ticker', t('wtr.ticker'))}
      <WRow>
        <WButton variant={side === 'long' ? 'primary' : 'ghost'} aria-pressed={side === 'long'} onClick={() => setSide('long')}>
          {t('wtr.long')}
        </WButton>
        <WButton variant={side === 'short' ? 'danger' : 'ghost'} aria-pressed={side === 'short'} onClick={() => setSide('short')}>
          {t('wtr.short')}
        </WButton>
      </WRow>
      {field('entry', t('wtr.entry'), true)}
      {field('exit', t('wtr.exit'), true)}
      {field('qty', t('wtr.qty'), true)}
      {field('note', t('wtr.note'))}
      <WButton variant="primary" onClick={add}>
        {t('wtr.add')}
      </WButton>
    </div>
  );
  return (
    <AgentWorkCard
      source={{ label: t('wtr.source') }}
      agentDoes={t('wtr.agentDoes')}
      youDo={t('wtr.youDo')}
      steps={[t('wtr.step1'), t('wtr.step2'), t('wtr.step3')]}
      prompt={TRADING_PROMPT}
      onRun={run ? () => run(TRADING_PROMPT) : undefined}
      result={result}
      manual={manual}
    />
  );
}

export const BUILT_IN_WIDGETS: readonly WidgetDefinition[] = [
  { type: 'checklist', emoji: '✅', label: 'Checklist', purpose: 'Track what needs to get done in this area', labelKey: 'wck.label', purposeKey: 'wck.purpose', render: (ctx) => <ChecklistCard ctx={ctx} /> },
  {
    type: 'money',
    emoji: '💸',
    label: 'Money Out',
    purpose: "Record spending by category and see this month's total",
    labelKey: 'wmo.label',
    purposeKey: 'wmo.purpose',
    render: (ctx) => <MoneyCard ctx={ctx} />,
    renderScreen: (ctx) => <MoneyScreen ctx={ctx} />,
  },
  {
    type: 'trading',
    emoji: '📈',
    label: 'Trading Journal',
    purpose: 'Record trades and see realized P&L and win rate',
    labelKey: 'wtr.label',
    purposeKey: 'wtr.purpose',
    render: (ctx) => <TradingCard ctx={ctx} />,
    renderScreen: (ctx) => <TradingScreen ctx={ctx} />,
  },
];
