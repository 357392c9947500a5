import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { TextProvider } from './i18n/TextProvider';
import { AppShell } from './shell/AppShell';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { runLayoutSanitizer } from './state/store';
import './index.css';
import './sell/register';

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
