// The glossary overlay: the product's vocabulary in Korean or English. It opens in English
// every time; Escape and a click on the backdrop close it, and Escape stops at the overlay.
import { useState } from 'react';
import { useEscape } from '../shell/ui';
import { detectMac, keyLabel } from '../shortcuts/keys';
import { DEFAULT_AREAS, DEPRECATED_TERMS, GLOSSARY_CATEGORIES, HIERARCHY, TERM_COUNT } from './glossaryData';
import './owner.css';

type GlossaryLang = 'en' | 'ko';

export function GlossaryPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  // mounted afresh on every opening, so the language starts in English each time
  return <GlossaryBody onClose={onClose} />;
}

function GlossaryBody({ onClose }: { onClose: () => void }) {
  const [lang, setLang] = useState<GlossaryLang>('en');
  useEscape(true, onClose);
  const ko = lang === 'ko';
  const shortcut = keyLabel({ key: 'g', shift: true }, detectMac());
  return (
    <div className="glossary-backdrop" onClick={onClose}>
      <div className="glossary-panel" role="dialog" aria-modal="true" aria-label="Glossary" lang={lang} onClick={(e) => e.stopPropagation()}>
        <header className="glossary-head">
          <h2>{ko ? '📖 톨바네 용어집' : '📖 Veskel Glossary'}</h2>
          <button type="button" onClick={() => setLang(ko ? 'en' : 'ko')}>
            {ko ? '🇰🇷 한국어 · EN →' : '🇬🇧 English · 한 →'}
          </button>
          <span className="muted">{`${shortcut} · Esc`}</span>
        </header>
        <p className="muted">
          {ko ? `톨바네을 이해하는 데 필요한 용어 ${TERM_COUNT}개. 토글로 한국어 ↔ English.` : `${TERM_COUNT} terms to understand Veskel. Toggle Korean ↔ English.`}
        </p>

        <h3>Hierarchy — 4 levels</h3>
        <p>Entity → Service → Area → Widget</p>
        {HIERARCHY.map((h) => (
          <div key={h.code} className="glossary-row">
            <div>
              <strong>{h.ko}</strong>
              <small>{h.code}</small>
            </div>
            <div>
              <p>{h.def}</p>
              <p className="muted">{`e.g. ${h.ex}`}</p>
            </div>
          </div>
        ))}

        <div className="glossary-map">
          <strong>🗺️ Map = a service's main page</strong>
          <p>
            Not a separate level. The screen you land on when you open that service — an action surface that surfaces <b>"what actually needs handling right now"</b> across Areas.
          </p>
        </div>

        <h3>The default 7 Areas</h3>
        <div className="glossary-areas">
          {DEFAULT_AREAS.map((a) => (
            <span key={a.en}>
              {a.emoji} {a.ko} <span className="muted">{a.en}</span>
            </span>
          ))}
        </div>

        {GLOSSARY_CATEGORIES.map((c) => (
          <section key={c.titleEn} aria-label={c.titleEn}>
            <h3>{ko ? c.title : c.titleEn}</h3>
            {c.terms.map((term) => {
              const example = ko ? term.ex : term.exEn;
              return (
                <div key={term.code + term.ko} className="glossary-row" data-term="">
                  <div>
                    <strong>{ko ? term.ko : term.code}</strong>
                    <small>{ko ? term.code : term.ko}</small>
                  </div>
                  <div>
                    <p>{ko ? term.def : term.defEn}</p>
                    {example && <p className="muted">{`🔸 ${example}`}</p>}
                  </div>
                </div>
              );
            })}
          </section>
        ))}

        <section className="glossary-deprecated">
          <h3>⛔ Deprecated terms (do not use)</h3>
          {DEPRECATED_TERMS.map((d) => (
            <p key={d.term}>
              <s>{d.term}</s>
              {` — ${d.why}`}
            </p>
          ))}
        </section>
      </div>
    </div>
  );
}

export default GlossaryPanel;
