import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { TextProvider } from './i18n/TextProvider';
import { registerAreaScreens } from './inbox/registerAreaScreens';
import { AppShell } from './shell/AppShell';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { windowPageState } from './state/pageStateWindow';
import { runLayoutSanitizer } from './state/store';
import './index.css';

async function boot(): Promise<void> {
  registerAreaScreens();
  // The back end's copy of the page's state goes into local storage before anything reads it;
  // without an answer the page runs from what local storage holds, and the banner says so.
  await windowPageState().start();
  // Before anything renders: two startups must never share a pane id.
  runLayoutSanitizer();

  const root = document.getElementById('root');
  if (!root) throw new Error('#root is missing from the page');
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary name="app">
        <TextProvider>
          <AppShell />
        </TextProvider>
      </ErrorBoundary>
    </StrictMode>,
  );
}

void boot();
