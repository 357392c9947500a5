// The reference phrasebook: collapsible groups on the left, one item on the right, a search
// across everything. Escape clears the search first and closes on the next press. Loaded
// lazily by Phrasebook.tsx together with the content.
import { useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import type { InvokeFn } from '../summary/summaryState';
import { MyPhrases } from './Notebooks';
import { FIRST_GROUP, FIRST_ITEM, GROUPS, NOTEBOOK_ITEM, type Article, type Phrase, type Scenario } from './phrasebookData';
import { findItem, groupOf, itemLabel, searchBook } from './phrasebookIndex';

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

function Line({ p }: { p: Phrase }) {
  const { t } = useText();
  return (
    <li className="pb-line">
      <button type="button" className="pb-en" title={t('phrasebook.copy')} onClick={() => copy(p.en)}>
        {p.en}
      </button>
      {p.ko && <div className="muted">{p.ko}</div>}
      {p.when && (
        <div className="muted pb-when">
          {t('phrasebook.whenLabel')}
          {p.when}
        </div>
      )}
      {p.note && <div className="pb-note">{p.note}</div>}
      {p.example && (
        <div className="pb-example">
          {t('phrasebook.exampleLabel')}
          <button type="button" className="pb-en" title={t('phrasebook.copy')} onClick={() => copy(p.example!)}>
            {p.example}
          </button>
        </div>
      )}
    </li>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="pb-section" aria-label={title}>
      <h4>{title}</h4>
      {children}
    </section>
  );
}

function CopyItem({ text, mark }: { text: string; mark?: string }) {
  const { t } = useText();
  return (
    <li>
      {mark && `${mark} `}
      <button type="button" className="pb-en pb-small" title={t('phrasebook.copy')} onClick={() => copy(text)}>
        {text}
      </button>
    </li>
  );
}

function ScenarioView({ s }: { s: Scenario }) {
  const { t } = useText();
  return (
    <article>
      <h3>
        {s.icon} {s.title}
      </h3>
      <p className="muted">{s.titleKo}</p>
      <Section title={t('phrasebook.recognize')}>
        <p>
          <button type="button" className="pb-en" title={t('phrasebook.copy')} onClick={() => copy(s.recognizeEn)}>
            {s.recognizeEn}
          </button>
        </p>
        <p className="muted">{s.recognizeKo}</p>
      </Section>
      <Section title={t('phrasebook.flow')}>
        <ol>
          {s.flow.map((x, i) => (
            <CopyItem key={i} text={x} />
          ))}
        </ol>
      </Section>
      <Section title={t('phrasebook.senior')}>
        <ul>
          {s.senior.map((x, i) => (
            <CopyItem key={i} text={x} />
          ))}
        </ul>
      </Section>
      <Section title={t('phrasebook.delegate')}>
        <div className="pb-two">
          <div>
            <h5>{t('phrasebook.delegateAi')}</h5>
            <ul>
              {s.delegate.ai.map((x, i) => (
                <CopyItem key={i} text={x} />
              ))}
            </ul>
          </div>
          <div>
            <h5>{t('phrasebook.delegateYou')}</h5>
            <ul>
              {s.delegate.you.map((x, i) => (
                <CopyItem key={i} text={x} />
              ))}
            </ul>
          </div>
        </div>
      </Section>
      <Section title={t('phrasebook.sayIt')}>
        <ul className="pb-lines">
          {s.sayIt.map((p, i) => (
            <Line key={i} p={p} />
          ))}
        </ul>
      </Section>
      <Section title={t('phrasebook.pitfalls')}>
        <ul>
          {s.pitfalls.map((x, i) => (
            <CopyItem key={i} text={x} mark="⚠" />
          ))}
        </ul>
      </Section>
    </article>
  );
}

function ArticleView({ a, title }: { a: Article; title: string }) {
  const { t } = useText();
  return (
    <article>
      <h3>{title}</h3>
      {a.titleKo && !a.titleKey && <p className="muted">{a.titleKo}</p>}
      {a.sections.map((s, i) => {
        const lines = (
          <ul className="pb-lines">
            {s.lines.map((p, j) => (
              <Line key={j} p={p} />
            ))}
          </ul>
        );
        return s.heading ? (
          <Section key={i} title={t(s.heading)}>
            {lines}
          </Section>
        ) : (
          <div key={i}>{lines}</div>
        );
      })}
    </article>
  );
}

export default function PhrasebookBook({ invoke, onClose }: { invoke: InvokeFn; onClose: () => void }) {
  const { t, lang } = useText();
  const [search, setSearch] = useState('');
  const [openGroups, setOpenGroups] = useState<Set<string>>(() => new Set([FIRST_GROUP]));
  const [item, setItem] = useState(FIRST_ITEM);

  if (item === NOTEBOOK_ITEM) return <MyPhrases invoke={invoke} onClose={() => setItem(FIRST_ITEM)} />;

  const open = (id: string) => {
    const g = groupOf(id);
    if (g) setOpenGroups((s) => new Set(s).add(g.id));
    setItem(id);
    setSearch('');
  };

  let content: ReactNode = null;
  if (search.trim() !== '') {
    const hits = searchBook(search, lang, t);
    const total = hits.reduce((n, h) => n + h.lines.length, 0);
    content =
      hits.length === 0 ? (
        <p className="muted">{t('phrasebook.noMatch')}</p>
      ) : (
        <>
          <p className="muted">
            {t('phrasebook.matchesPrefix')}
            {total}
            {t('phrasebook.matchesSuffix')}
          </p>
          {hits.map((h) => {
            const g = groupOf(h.itemId);
            return (
              <section key={h.itemId} className="pb-hit">
                <h4>
                  <button type="button" className="pb-where" title={t('phrasebook.open')} onClick={() => open(h.itemId)}>
                    {g ? `${t(g.titleKey)} › ` : ''}
                    {itemLabel(h.itemId, lang, t)} ↗
                  </button>
                </h4>
                <ul className="pb-lines">
                  {h.lines.map((p, i) => (
                    <Line key={i} p={p} />
                  ))}
                </ul>
              </section>
            );
          })}
        </>
      );
  } else {
    const it = findItem(item);
    if (it?.kind === 'scenario') content = <ScenarioView s={it.scenario} />;
    else if (it?.kind === 'article') content = <ArticleView a={it.article} title={itemLabel(item, lang, t)} />;
    else if (it?.kind === 'phrases')
      content = (
        <article>
          <h3>{it.category.title}</h3>
          <p className="muted">{it.category.titleKo}</p>
          <ul className="pb-lines">
            {it.category.phrases.map((p, i) => (
              <Line key={i} p={p} />
            ))}
          </ul>
        </article>
      );
  }

  const title = t('phrasebook.title');
  return (
    <Modal label={title} onClose={() => (search !== '' ? setSearch('') : onClose())} className="phrasebook full">
      <header className="modal-head">
        <h2>{title}</h2>
        <input placeholder={t('phrasebook.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      <div className="pb-body">
        <nav className="pb-nav">
          {GROUPS.map((g) => (
            <div key={g.id}>
              <button
                type="button"
                className="pb-group"
                aria-expanded={openGroups.has(g.id)}
                onClick={() =>
                  setOpenGroups((s) => {
                    const n = new Set(s);
                    if (n.has(g.id)) n.delete(g.id);
                    else n.add(g.id);
                    return n;
                  })
                }
              >
                {openGroups.has(g.id) ? '▾' : '▸'} {t(g.titleKey)}
              </button>
              {openGroups.has(g.id) && (
                <ul>
                  {g.items.map((id) => (
                    <li key={id}>
                      <button type="button" className={id === item ? 'pb-item active' : 'pb-item'} onClick={() => open(id)}>
                        {itemLabel(id, lang, t)}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          ))}
        </nav>
        <div className="pb-content">{content}</div>
      </div>
    </Modal>
  );
}
