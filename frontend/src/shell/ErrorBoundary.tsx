// A render error inside the boundary replaces its content by a full-window panel with the error,
// a retry and a reload, instead of a blank window. A boundary around an overlay also closes it
// (✕ or Escape), so a failing overlay never takes the shell down with it.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useTextAnywhere } from '../i18n/TextProvider';
import { useEscape } from './ui';

interface Props {
  name?: string;
  // Closes what the boundary wraps (an overlay): the panel then offers ✕ and takes Escape.
  onClose?: () => void;
  // Runs before a retry renders the content again (a lazily loaded screen whose load failed
  // asks for its script again).
  onRetry?: () => void;
  children: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function CrashPanel({ name, error, onRetry, onClose }: { name?: string; error: unknown; onRetry: () => void; onClose?: () => void }) {
  const { t } = useTextAnywhere();
  useEscape(onClose !== undefined, () => onClose?.());
  const stack = error instanceof Error ? error.stack : undefined;
  return (
    <div className="crash-panel" role="alert" data-boundary={name}>
      {onClose && (
        <button type="button" className="crash-close icon-button" title={t('common.close')} aria-label={t('common.close')} onClick={onClose}>
          ✕
        </button>
      )}
      <div className="crash-icon">⚠️</div>
      <h2>
        {t('crash.title')}
        {name ? ` · ${name}` : ''}
      </h2>
      <p className="crash-message">{messageOf(error)}</p>
      {stack && <pre className="crash-stack">{stack}</pre>}
      <div className="crash-actions">
        <button type="button" onClick={onRetry}>
          {t('crash.retry')}
        </button>
        <button type="button" onClick={() => window.location.reload()}>
          {t('crash.reload')}
        </button>
      </div>
    </div>
  );
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const tag = this.props.name ? `[ErrorBoundary ${this.props.name}]` : '[ErrorBoundary]';
    console.error(`${tag} render crash:`, error, info.componentStack);
  }

  private retry = () => {
    this.props.onRetry?.();
    this.setState({ error: null, failed: false });
  };

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <CrashPanel name={this.props.name} error={this.state.error} onRetry={this.retry} onClose={this.props.onClose} />;
  }
}
