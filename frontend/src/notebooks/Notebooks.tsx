// My phrases and My terms: the two notebook overlays. Every change is written to local storage
// at once; the restore button merges the newest user backup back in.
import './notebooks.css';
import { useRef, useState, type ReactNode } from 'react';
import { createUserBackup, restoreStatus, type RestoreOutcome } from '../backup/userBackup';
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import { storage, type KeyValueStore } from '../state/storage';
import type { InvokeFn } from '../summary/summaryState';
import {
  CHUNK_COLOURS,
  DEFAULT_STORY,
  PHRASE_STORIES_KEY,
  TERM_STORIES_KEY,
  buildPhrase,
  chunkHits,
  freshId,
  moveInStory,
  newStoryId,
  phraseMatches,
  priorLineList,
  priorLines,
  readChunks,
  readPhrases,
  readStories,
  readTerms,
  storyOf,
  termMatches,
  upsertTerm,
  writePhrases,
  writeStories,
  writeTerms,
  type PhraseChunk,
  type PhraseEntry,
  type Story,
  type TermEntry,
} from './notebookStore';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});
const composing = (e: React.KeyboardEvent) => e.nativeEvent.isComposing || e.keyCode === 229;

// The default story is stored as "Uncategorized" but shown in the interface language.
function useStoryName(stories: readonly Story[]) {
  const { t } = useText();
  const label = (s: Story) => (s.id === DEFAULT_STORY ? t('notebook.defaultStory') : s.name);
  const byId = (id: string) => {
    const s = stories.find((x) => x.id === id);
    return s ? label(s) : id;
  };
  return { label, byId };
}

// The known chunk kinds are named in the interface language; any other kind as the model wrote it.
const KIND_KEYS = new Map<string, TextKey>([
  ['collocation', 'notebook.kindCollocation'],
  ['phrasal verb', 'notebook.kindPhrasalVerb'],
  ['pattern', 'notebook.kindPattern'],
  ['idiom', 'notebook.kindIdiom'],
]);

// Chips "All" and one per story, "➕ Story" and the selected story's "✕".
function StoryChips<E extends { storyId?: string }>({
  stories,
  entries,
  filter,
  onFilter,
  onAdd,
  onDelete,
  placeholder,
}: {
  stories: Story[];
  entries: E[];
  filter: string | null;
  onFilter: (id: string | null) => void;
  onAdd: (name: string) => void;
  onDelete: (id: string) => void;
  placeholder: string;
}) {
  const { t } = useText();
  const { label } = useStoryName(stories);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  return (
    <div className="story-chips">
      <button type="button" className={filter === null ? 'chip active' : 'chip'} onClick={() => onFilter(null)}>
        {t('notebook.all')}
      </button>
      {stories.map((s) => (
        <span key={s.id} className={filter === s.id ? 'chip active' : 'chip'}>
          <button type="button" onClick={() => onFilter(s.id)}>
            📖 {label(s)} {entries.filter((e) => storyOf(e) === s.id).length}
          </button>
          {filter === s.id && s.id !== DEFAULT_STORY && (
            <button
              type="button"
              aria-label={`${t('notebook.deleteStoryPrefix')}${s.name}${t('notebook.deleteStorySuffix')}`}
              onClick={() => onDelete(s.id)}
            >
              ✕
            </button>
          )}
        </span>
      ))}
      {adding ? (
        <input
          autoFocus
          placeholder={placeholder}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => setAdding(false)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !composing(e) && name.trim() !== '') {
              onAdd(name.trim());
              setName('');
              setAdding(false);
            }
          }}
        />
      ) : (
        <button type="button" className="chip" onClick={() => setAdding(true)}>
          {t('notebook.addStory')}
        </button>
      )}
    </div>
  );
}

function Frame({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const { t } = useText();
  return (
    <Modal label={title} onClose={onClose} className="notebook full">
      <header className="modal-head">
        <h2>{title}</h2>
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      {children}
    </Modal>
  );
}

function RestoreButton({ invoke, store, onDone }: { invoke: InvokeFn; store: KeyValueStore; onDone: () => void }) {
  const { t } = useText();
  const [outcome, setOutcome] = useState<RestoreOutcome | null>(null);
  return (
    <span className="restore">
      <button
        type="button"
        onClick={() =>
          void createUserBackup({ invoke, store })
            .restore()
            .then((o) => {
              setOutcome(o);
              onDone();
            })
        }
      >
        {t('notebook.restore')}
      </button>
      {outcome && <span className="muted restore-status">{restoreStatus(outcome, t)}</span>}
    </span>
  );
}

// A corrected line with its chunks underlined in their kind's colour; a click opens the chunk.
export function CorrectedLine({ line, chunks }: { line: string; chunks: PhraseChunk[] }) {
  const { t } = useText();
  const [open, setOpen] = useState<PhraseChunk | null>(null);
  const parts: ReactNode[] = [];
  let at = 0;
  for (const h of chunkHits(line, chunks)) {
    if (h.start > at) parts.push(line.slice(at, h.start));
    const colour = CHUNK_COLOURS[h.chunk.kind] ?? 'var(--accent, #8ab4f8)';
    parts.push(
      <span
        key={h.start}
        className="chunk"
        style={{ textDecoration: `underline dotted ${colour}`, cursor: 'pointer' }}
        onClick={() => setOpen(open === h.chunk ? null : h.chunk)}
      >
        {line.slice(h.start, h.end)}
      </span>,
    );
    at = h.end;
  }
  if (at < line.length) parts.push(line.slice(at));
  return (
    <span className="corrected">
      {parts}{' '}
      <button type="button" title={t('notebook.copy')} onClick={() => copy(line)}>
        ⧉
      </button>
      {open && (
        <span className="chunk-box">
          <span className="muted">{KIND_KEYS.has(open.kind) ? t(KIND_KEYS.get(open.kind)!) : open.kind}</span> <strong>{open.chunk}</strong>{' '}
          <button type="button" title={t('notebook.copy')} onClick={() => copy(open.chunk)}>
            ⧉
          </button>{' '}
          {open.pattern !== undefined && open.pattern !== '' && <code>{open.pattern}</code>} <span>{open.note}</span>
        </span>
      )}
    </span>
  );
}

interface PhraseForm {
  ko: string;
  en: string;
  ctx: string;
  ai: string;
  chunks: PhraseChunk[];
  storyId: string | null;
}
const EMPTY_FORM: PhraseForm = { ko: '', en: '', ctx: '', ai: '', chunks: [], storyId: null };

export function MyPhrases({ invoke, onClose, store = storage }: { invoke: InvokeFn; onClose: () => void; store?: KeyValueStore }) {
  const { t } = useText();
  const [list, setList] = useState<PhraseEntry[]>(() => readPhrases(store));
  // The list as last committed, for answers that arrive later: the store is no source for it,
  // since a store that refuses writes (or reads) would hand back an older list, or none.
  const latest = useRef(list);
  const [stories, setStories] = useState<Story[]>(() => readStories(store, PHRASE_STORIES_KEY));
  const [filter, setFilter] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [form, setForm] = useState<PhraseForm>(EMPTY_FORM);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [recorrecting, setRecorrecting] = useState<Set<string>>(new Set());
  // A correction's answer is applied only while its sequence number is still the latest.
  const seq = useRef(0);

  const commit = (next: PhraseEntry[]) => {
    latest.current = next;
    setList(next);
    writePhrases(store, next);
  };
  const reload = () => {
    latest.current = readPhrases(store);
    setList(latest.current);
  };
  const formStory = () => form.storyId ?? filter ?? DEFAULT_STORY;
  const { label: storyLabel, byId: storyName } = useStoryName(stories);

  const correct = () => {
    if (form.ko.trim() === '' && form.en.trim() === '') return;
    const story = formStory();
    const mine = ++seq.current;
    setBusy(true);
    setError(null);
    invoke<{ line?: unknown; chunks?: unknown }>('correct_phrase', {
      ko: form.ko,
      en: form.en,
      context: form.ctx,
      story: priorLines(list, story, editing),
    }).then(
      (a) => {
        if (mine !== seq.current) return;
        setBusy(false);
        setForm((f) => ({ ...f, ai: typeof a?.line === 'string' ? a.line : f.ai, chunks: readChunks(a?.chunks) }));
      },
      (e) => {
        if (mine !== seq.current) return;
        setBusy(false);
        setError(errorText(e));
      },
    );
  };

  const clearForm = () => {
    seq.current += 1; // a pending answer no longer belongs to the form
    setBusy(false);
    setForm(EMPTY_FORM);
    setEditing(null);
  };

  const save = () => {
    if (form.ko.trim() === '' && form.en.trim() === '' && form.ai.trim() === '') return;
    const story = formStory();
    if (editing !== null && list.some((e) => e.id === editing)) commit(list.map((e) => (e.id === editing ? buildPhrase(e.id, form, story) : e)));
    else {
      commit([...list, buildPhrase(freshId(list, Date.now()), form, story)]);
    }
    clearForm();
  };

  const recorrect = (e: PhraseEntry) => {
    setRecorrecting((s) => new Set(s).add(e.id));
    invoke<{ line?: unknown; chunks?: unknown }>('correct_phrase', { ko: e.ko, en: e.en, context: e.ctx ?? '', story: priorLines(list, storyOf(e), e.id) })
      .then((a) => {
        const line = typeof a?.line === 'string' ? a.line.trim() : '';
        if (line === '') return;
        const chunks = readChunks(a.chunks);
        commit(latest.current.map((x) => (x.id === e.id ? { ...x, ai: line, ...(chunks.length > 0 ? { chunks } : {}) } : x)));
      })
      .catch(() => {})
      .finally(() =>
        setRecorrecting((s) => {
          const n = new Set(s);
          n.delete(e.id);
          return n;
        }),
      );
  };

  const prior = priorLineList(list, formStory(), editing);
  const priorCount = prior.length;
  const shown = (filter === null ? [...list].reverse() : list.filter((e) => storyOf(e) === filter)).filter((e) => phraseMatches(e, search));

  const onFormKey = (e: React.KeyboardEvent) => {
    if (composing(e)) return;
    if ((e.metaKey || e.ctrlKey) && e.key === 'Enter') {
      e.preventDefault();
      correct();
    } else if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 's') {
      e.preventDefault();
      save();
    }
  };

  return (
    <Frame title={t('notebook.phrasesTitle')} onClose={onClose}>
      <div className="notebook-form" onKeyDown={onFormKey}>
        <input placeholder={t('notebook.koPlaceholder')} value={form.ko} onChange={(e) => setForm({ ...form, ko: e.target.value })} />
        <input placeholder={t('notebook.enPlaceholder')} value={form.en} onChange={(e) => setForm({ ...form, en: e.target.value })} />
        <input placeholder={t('notebook.ctxPlaceholder')} value={form.ctx} onChange={(e) => setForm({ ...form, ctx: e.target.value })} />
        <select value={formStory()} onChange={(e) => setForm({ ...form, storyId: e.target.value })} aria-label={t('notebook.story')}>
          {stories.map((s) => (
            <option key={s.id} value={s.id}>
              {storyLabel(s)}
            </option>
          ))}
        </select>
        {priorCount > 0 && (
          <p className="muted" title={prior.join('\n')}>
            {t('notebook.priorPrefix')}
            {priorCount}
            {t(priorCount === 1 ? 'notebook.priorMiddleOne' : 'notebook.priorMiddleMany')}
            {storyName(formStory())}
            {t('notebook.priorSuffix')}
          </p>
        )}
        <div className="form-buttons">
          <button type="button" onClick={correct}>
            {busy ? t('notebook.correcting') : t('notebook.correct')}
          </button>
          <button type="button" onClick={save}>
            {editing !== null ? t('notebook.update') : t('notebook.save')}
          </button>
          {editing !== null && (
            <button type="button" onClick={clearForm}>
              {t('common.cancel')}
            </button>
          )}
          <RestoreButton invoke={invoke} store={store} onDone={reload} />
        </div>
        {form.ai !== '' && <CorrectedLine line={form.ai} chunks={form.chunks} />}
        {error && <p className="error-text">{error}</p>}
      </div>
      <StoryChips
        stories={stories}
        entries={list}
        filter={filter}
        onFilter={setFilter}
        placeholder={t('notebook.phraseStoryPlaceholder')}
        onAdd={(name) => {
          const next = [...stories.slice(1), { id: newStoryId(), name }];
          writeStories(store, PHRASE_STORIES_KEY, next);
          setStories(readStories(store, PHRASE_STORIES_KEY));
        }}
        onDelete={(id) => {
          commit(list.map((e) => (storyOf(e) === id ? { ...e, storyId: DEFAULT_STORY } : e)));
          writeStories(store, PHRASE_STORIES_KEY, stories.slice(1).filter((s) => s.id !== id));
          setStories(readStories(store, PHRASE_STORIES_KEY));
          setFilter(null);
        }}
      />
      <input className="notebook-search" placeholder={t('notebook.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
      <ul className="notebook-list">
        {shown.map((e) => (
          <li key={e.id} className="phrase-row">
            <div>
              {e.ai ? (
                <CorrectedLine line={e.ai} chunks={e.chunks ?? []} />
              ) : (
                <span className="copyable" title={t('notebook.copy')} onClick={() => copy(e.en)}>
                  {e.en}
                </span>
              )}
            </div>
            {e.ai && e.en && (
              <div className="muted">
                {t('notebook.draftLabel')}
                {e.en}
              </div>
            )}
            <div>{e.ko}</div>
            {e.ctx && <div className="muted">📍 {e.ctx}</div>}
            {filter === null && storyOf(e) !== DEFAULT_STORY && <div className="muted">📖 {storyName(storyOf(e))}</div>}
            <div className="row-buttons">
              <button
                type="button"
                title={t('notebook.edit')}
                onClick={() => {
                  seq.current += 1;
                  setBusy(false);
                  setEditing(e.id);
                  setForm({ ko: e.ko, en: e.en, ctx: e.ctx ?? '', ai: e.ai ?? '', chunks: e.chunks ?? [], storyId: storyOf(e) });
                }}
              >
                ✏
              </button>
              <button type="button" title={t('notebook.recorrect')} onClick={() => recorrect(e)}>
                {recorrecting.has(e.id) ? '…' : '✨'}
              </button>
              <button
                type="button"
                title={t('notebook.delete')}
                onClick={() => {
                  if (editing === e.id) clearForm();
                  commit(list.filter((x) => x.id !== e.id));
                }}
              >
                🗑
              </button>
              {filter !== null && search.trim() === '' && (
                <>
                  <button type="button" title={t('notebook.moveUp')} onClick={() => commit(moveInStory(list, e.id, -1))}>
                    ▲
                  </button>
                  <button type="button" title={t('notebook.moveDown')} onClick={() => commit(moveInStory(list, e.id, 1))}>
                    ▼
                  </button>
                </>
              )}
            </div>
          </li>
        ))}
      </ul>
    </Frame>
  );
}

export function MyTerms({ invoke, onClose, store = storage }: { invoke: InvokeFn; onClose: () => void; store?: KeyValueStore }) {
  const { t } = useText();
  const [list, setList] = useState<TermEntry[]>(() => readTerms(store));
  const [stories, setStories] = useState<Story[]>(() => readStories(store, TERM_STORIES_KEY));
  const [filter, setFilter] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [form, setForm] = useState({ term: '', meaning: '', example: '', storyId: null as string | null });
  const [editing, setEditing] = useState<string | null>(null);

  const commit = (next: TermEntry[]) => {
    setList(next);
    writeTerms(store, next);
  };
  const formStory = form.storyId ?? filter ?? DEFAULT_STORY;
  const save = () => {
    if (form.term.trim() === '') return;
    commit(upsertTerm(list, { ...form, storyId: formStory }, editing, Date.now()));
    setForm({ term: '', meaning: '', example: '', storyId: null });
    setEditing(null);
  };
  const shown = (filter === null ? [...list].reverse() : list.filter((e) => storyOf(e) === filter)).filter((e) => termMatches(e, search));
  const { label: storyLabel, byId: storyName } = useStoryName(stories);

  return (
    <Frame title={t('notebook.termsTitle')} onClose={onClose}>
      <div
        className="notebook-form"
        onKeyDown={(e) => {
          if (!composing(e) && (e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 's') {
            e.preventDefault();
            save();
          }
        }}
      >
        <input placeholder={t('notebook.termPlaceholder')} value={form.term} onChange={(e) => setForm({ ...form, term: e.target.value })} />
        <input placeholder={t('notebook.meaningPlaceholder')} value={form.meaning} onChange={(e) => setForm({ ...form, meaning: e.target.value })} />
        <input placeholder={t('notebook.examplePlaceholder')} value={form.example} onChange={(e) => setForm({ ...form, example: e.target.value })} />
        <select value={formStory} onChange={(e) => setForm({ ...form, storyId: e.target.value })} aria-label={t('notebook.story')}>
          {stories.map((s) => (
            <option key={s.id} value={s.id}>
              {storyLabel(s)}
            </option>
          ))}
        </select>
        <div className="form-buttons">
          <button type="button" onClick={save}>
            {editing !== null ? t('notebook.update') : t('notebook.save')}
          </button>
          <RestoreButton invoke={invoke} store={store} onDone={() => setList(readTerms(store))} />
        </div>
      </div>
      <StoryChips
        stories={stories}
        entries={list}
        filter={filter}
        onFilter={setFilter}
        placeholder={t('notebook.termStoryPlaceholder')}
        onAdd={(name) => {
          writeStories(store, TERM_STORIES_KEY, [...stories.slice(1), { id: newStoryId(), name }]);
          setStories(readStories(store, TERM_STORIES_KEY));
        }}
        onDelete={(id) => {
          commit(list.map((e) => (storyOf(e) === id ? { ...e, storyId: DEFAULT_STORY } : e)));
          writeStories(store, TERM_STORIES_KEY, stories.slice(1).filter((s) => s.id !== id));
          setStories(readStories(store, TERM_STORIES_KEY));
          setFilter(null);
        }}
      />
      <input className="notebook-search" placeholder={t('notebook.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
      <ul className="notebook-list">
        {shown.map((e) => (
          <li key={e.id} className="term-row">
            <strong className="copyable" title={t('notebook.copy')} onClick={() => copy(e.term)}>
              {e.term}
            </strong>{' '}
            <span>{e.meaning}</span>
            {e.example && (
              <div className="muted">
                {t('notebook.exampleLabel')}
                {e.example}
              </div>
            )}
            {filter === null && storyOf(e) !== DEFAULT_STORY && <div className="muted">📖 {storyName(storyOf(e))}</div>}
            <div className="row-buttons">
              <button
                type="button"
                title={t('notebook.edit')}
                onClick={() => {
                  setEditing(e.id);
                  setForm({ term: e.term, meaning: e.meaning, example: e.example ?? '', storyId: storyOf(e) });
                }}
              >
                ✏
              </button>
              <button type="button" title={t('notebook.delete')} onClick={() => commit(list.filter((x) => x.id !== e.id))}>
                🗑
              </button>
              {filter !== null && search.trim() === '' && (
                <>
                  <button type="button" title={t('notebook.moveUp')} onClick={() => commit(moveInStory(list, e.id, -1))}>
                    ▲
                  </button>
                  <button type="button" title={t('notebook.moveDown')} onClick={() => commit(moveInStory(list, e.id, 1))}>
                    ▼
                  </button>
                </>
              )}
            </div>
          </li>
        ))}
      </ul>
    </Frame>
  );
}
