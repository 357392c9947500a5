// The terminal theme picker: choosing a theme stores it and applies it to every open terminal at once.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import { applyTheme } from './registry';
import { readTheme, TERMINAL_THEMES, writeTheme } from './themes';

export function ThemePicker({ onClose }: { onClose: () => void }) {
  const { t: say } = useText();
  const [selected, setSelected] = useState(readTheme().id);
  const choose = (id: string) => {
    const th = TERMINAL_THEMES.find((t) => t.id === id)!;
    writeTheme(id);
    applyTheme(th);
    setSelected(id);
  };
  return (
    <Modal label={say('theme.title')} onClose={onClose}>
        <header className="modal-head">
          <h2>{say('theme.title')}</h2>
          <button type="button" aria-label={say('common.close')} onClick={onClose}>
            ✕
          </button>
        </header>
        <p className="muted">{say('theme.note')}</p>
        {TERMINAL_THEMES.map((t) => {
          const c = t.colors;
          const swatches = [c.red, c.yellow, c.green, c.cyan, c.blue, c.magenta, c.brightBlack];
          return (
            <div
              key={t.id}
              role="button"
              tabIndex={0}
              className={`theme-row${t.id === selected ? ' selected' : ''}`}
              data-theme-id={t.id}
              onClick={() => choose(t.id)}
              onKeyDown={(e) => e.key === 'Enter' && choose(t.id)}
            >
              <div className="theme-preview" style={{ background: c.background, color: c.foreground }}>
                <span style={{ color: c.green }}>~$</span> ls <span style={{ color: c.brightBlack }}>--muted</span>
                <div>
                  {swatches.map((s, i) => (
                    <span key={i} className="theme-swatch" style={{ background: s }} />
                  ))}
                </div>
              </div>
              <div>
                <div>{t.label}</div>
                <div className="muted">
                  {say('theme.background')}
                  {c.background}
                  {say('theme.contrast')}
                  {t.minimumContrastRatio}
                </div>
              </div>
              {t.id === selected && <span>{say('theme.applied')}</span>}
            </div>
          );
        })}
    </Modal>
  );
}
