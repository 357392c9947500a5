// The small kit every widget screen is built from: buttons, inputs, stats, badges, the card frame
// and ten line icons. Screens render inside an element with "w-root" and the theme's class.
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode } from 'react';

type Variant = 'default' | 'primary' | 'ghost' | 'danger';

export function WButton({ variant = 'default', className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  const v = variant === 'default' ? '' : ` w-btn-${variant}`;
  return <button type="button" className={`w-btn${v}${className ? ` ${className}` : ''}`} {...rest} />;
}

export function WIconButton({ className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return <button type="button" className={`w-btn w-icon-btn${className ? ` ${className}` : ''}`} {...rest} />;
}

export function WInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input className={`w-input${className ? ` ${className}` : ''}`} {...rest} />;
}

export function WRow({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={`w-row${className ? ` ${className}` : ''}`}>{children}</div>;
}

export type Tone = 'default' | 'good' | 'bad' | 'accent';

export function WStat({ value, label, tone = 'default' }: { value: ReactNode; label: ReactNode; tone?: Tone }) {
  return (
    <div className="w-stat">
      <div className={`w-stat-num w-tone-${tone}`}>{value}</div>
      <div className="w-stat-label">{label}</div>
    </div>
  );
}

export function WBadge({ tone, children }: { tone: Exclude<Tone, 'default'>; children: ReactNode }) {
  return <span className={`w-badge w-tone-${tone}`}>{children}</span>;
}

export function WEmpty({ children }: { children: ReactNode }) {
  return <p className="w-empty">{children}</p>;
}

export function WSection({ children }: { children: ReactNode }) {
  return <h4 className="w-section">{children}</h4>;
}

export function WShell({ icon, title, subtitle, actions, children }: { icon?: ReactNode; title: ReactNode; subtitle?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="w-shell">
      <div className="w-shell-head">
        {icon !== undefined && <span className="w-shell-icon">{icon}</span>}
        <div className="w-shell-titles">
          <strong className="w-shell-title">{title}</strong>
          {subtitle !== undefined && <span className="w-shell-sub">{subtitle}</span>}
        </div>
        {actions !== undefined && <div className="w-shell-actions">{actions}</div>}
      </div>
      {children !== undefined && <div className="w-shell-body">{children}</div>}
    </div>
  );
}

const PATHS: Record<IconName, ReactNode> = {
  chart: <path d="M4 19V5M4 19h16M8 15l3-4 3 2 5-6" />,
  sliders: <path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M14 4v4M8 10v4M16 16v4" />,
  pen: <path d="M4 20l4-1 11-11-3-3L5 16l-1 4zM14 6l3 3" />,
  tag: <path d="M3 12V4h8l10 10-8 8L3 12zM7.5 7.5h.01" />,
  list: <path d="M9 6h11M9 12h11M9 18h11M4 6h.01M4 12h.01M4 18h.01" />,
  moon: <path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />,
  check: <path d="M5 12l5 5L20 7" />,
  checkSquare: <path d="M4 4h16v16H4zM8 12l3 3 5-6" />,
  plus: <path d="M12 5v14M5 12h14" />,
  x: <path d="M6 6l12 12M18 6L6 18" />,
};

export type IconName = 'chart' | 'sliders' | 'pen' | 'tag' | 'list' | 'moon' | 'check' | 'checkSquare' | 'plus' | 'x';

export const ICON_NAMES = Object.keys(PATHS) as IconName[];

export function WIcon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg className="w-icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {PATHS[name]}
    </svg>
  );
}
