// One counter tile of the panel.
export function Tile({ label, value, tone }: { label: string; value: string | number; tone?: string }) {
  return (
    <div className={`mc-tile${tone ? ` tone-${tone}` : ''}`}>
      <span className="mc-tile-value">{value}</span>
      <span className="mc-tile-label">{label}</span>
    </div>
  );
}
