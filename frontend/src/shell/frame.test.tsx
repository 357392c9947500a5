import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createGuardedStorage, memoryStore } from '../state/storage';
import { ErrorBoundary } from './ErrorBoundary';
import { StorageBanner } from './StorageBanner';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('ErrorBoundary', () => {
  it('replaces a crashed tree by the error panel, logs it, and renders again on retry', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    // outside the language provider (the application's own boundary) the stored language holds
    localStorage.setItem('veskel.lang', 'ko');
    let crash = true;
    function Flaky() {
      if (crash) throw new Error('bad render');
      return <p>fine</p>;
    }
    render(
      <ErrorBoundary name="graph">
        <Flaky />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('화면 렌더 오류 · graph');
    expect(screen.getByText('bad render')).toBeTruthy();
    expect(error.mock.calls.some((c) => c[0] === '[ErrorBoundary graph] render crash:')).toBe(true);
    crash = false;
    fireEvent.click(screen.getByRole('button', { name: '다시 시도' }));
    expect(screen.getByText('fine')).toBeTruthy();
    localStorage.removeItem('veskel.lang');
  });

  function Broken(): never {
    throw new Error('overlay broke');
  }

  it.each([
    ['en', 'Render error · arch', 'Try again', 'Reload', 'Close'],
    ['ko', '화면 렌더 오류 · arch', '다시 시도', '새로고침', '닫기'],
  ] as const)('speaks the interface language inside the provider: %s', (lang, heading, retry, reload, close) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = memoryStore();
    store.set('veskel.lang', lang);
    render(
      <TextProvider store={store}>
        <ErrorBoundary name="arch" onClose={() => {}}>
          <Broken />
        </ErrorBoundary>
      </TextProvider>,
    );
    expect(screen.getByRole('heading').textContent).toBe(heading);
    for (const name of [retry, reload, close]) expect(screen.getByRole('button', { name })).toBeTruthy();
  });

  it("an overlay's boundary closes it with ✕ or Escape and asks for its script again on retry", () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const closed: string[] = [];
    const retried = vi.fn();
    const { unmount } = render(
      <ErrorBoundary name="graph" onClose={() => closed.push('x')} onRetry={retried}>
        <Broken />
      </ErrorBoundary>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toEqual(['x', 'x']);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(retried).toHaveBeenCalledTimes(1);
    unmount();
    // a boundary around no overlay has nothing to close and leaves Escape alone
    render(
      <ErrorBoundary name="app">
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    expect(fireEvent.keyDown(window, { key: 'Escape' })).toBe(true);
  });
});

describe('StorageBanner', () => {
  function brokenStorage() {
    return createGuardedStorage(() => ({
      getItem: () => null,
      setItem: () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
      removeItem: () => {},
      key: () => null,
      length: 0,
    }));
  }

  it('reports the first storage failure once, in the interface language, until dismissed', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = brokenStorage();
    render(
      <TextProvider>
        <StorageBanner store={store} />
      </TextProvider>,
    );
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => {
      store.set('veskel.startups.v1', '[]');
      store.set('veskel.activeStartupId.v1', 'x');
    });
    const banner = screen.getByRole('alert');
    expect(banner.textContent).toContain('The quota has been exceeded.');
    expect(store.firstFailure()).toMatchObject({ op: 'write', key: 'veskel.startups.v1' });
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    act(() => {
      store.set('veskel.startups.v1', '[]');
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('counts storage that cannot even be reached as a failure, reading as absent', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = createGuardedStorage(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(store.get('veskel.lang')).toBeNull();
    expect(store.keys()).toEqual([]);
    expect(store.firstFailure()).toEqual({ op: 'read', key: 'veskel.lang', error: 'denied' });
  });
});
