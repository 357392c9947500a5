// The first view: pick the company or personal space to work in, or create one.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { Entity, EntityKind, Startup } from '../state/store';
import { isPlainEnter } from './ui';

interface Props {
  entities: Entity[];
  startups: Startup[];
  activeEntityId: string | null;
  onSelect: (id: string) => void;
  onCreate: (kind: EntityKind) => void;
  onRename: (id: string, name: string) => void;
  onDelete: (id: string) => void;
}

function EntityCard({
  entity,
  count,
  active,
  onSelect,
  onRename,
  onDelete,
}: {
  entity: Entity;
  count: number;
  active: boolean;
  onSelect: () => void;
  onRename: (name: string) => void;
  onDelete: () => void;
}) {
  const { t } = useText();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(entity.name);

  const commit = () => {
    const name = text.trim();
    if (name) onRename(name);
    setEditing(false);
  };

  return (
    <div
      className={`entity-card${active ? ' active' : ''}`}
      role="button"
      tabIndex={0}
      onClick={() => !editing && onSelect()}
      onKeyDown={(e) => {
        if (!editing && e.key === 'Enter' && e.target === e.currentTarget) onSelect();
      }}
    >
      <div className="entity-emoji">{entity.emoji}</div>
      {editing ? (
        <input
          className="entity-name-input"
          autoFocus
          value={text}
          aria-label={t('entities.nameLabel')}
          onClick={(e) => e.stopPropagation()}
          onChange={(e) => setText(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (isPlainEnter(e)) commit();
            else if (e.key === 'Escape') {
              setText(entity.name);
              setEditing(false);
            }
          }}
        />
      ) : (
        <div className="entity-name">{entity.name}</div>
      )}
      <div className="muted">
        {`${t(entity.kind === 'company' ? 'entities.kindCompany' : 'entities.kindPersonal')} · ${t(count === 1 ? 'entities.serviceOne' : 'entities.serviceMany').replace('{n}', String(count))}`}
      </div>
      <div className="entity-actions">
        <button
          type="button"
          className="icon-button"
          title={t('entities.rename')}
          onClick={(e) => {
            e.stopPropagation();
            setText(entity.name);
            setEditing(true);
          }}
        >
          ✎
        </button>
        <button
          type="button"
          className="icon-button"
          title={t('entities.delete')}
          onClick={(e) => {
            e.stopPropagation();
            onDelete();
          }}
        >
          🗑
        </button>
      </div>
    </div>
  );
}

export function EntityPicker({ entities, startups, activeEntityId, onSelect, onCreate, onRename, onDelete }: Props) {
  const { t } = useText();
  return (
    <div className="entity-picker">
      <h1>{t('entities.heading')}</h1>
      <p className="muted">{t('entities.lead')}</p>
      <div className="entity-grid">
        {entities.map((e) => (
          <EntityCard
            key={e.id}
            entity={e}
            active={e.id === activeEntityId}
            count={startups.filter((s) => s.entityId === e.id).length}
            onSelect={() => onSelect(e.id)}
            onRename={(name) => onRename(e.id, name)}
            onDelete={() => onDelete(e.id)}
          />
        ))}
        <button type="button" className="entity-card create" onClick={() => onCreate('company')}>
          <div className="entity-emoji">🏢</div>
          <div className="entity-name">{t('entities.newCompany')}</div>
        </button>
        <button type="button" className="entity-card create" onClick={() => onCreate('personal')}>
          <div className="entity-emoji">🏠</div>
          <div className="entity-name">{t('entities.newPersonal')}</div>
        </button>
      </div>
    </div>
  );
}
