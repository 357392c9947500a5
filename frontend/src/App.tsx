import { useEffect } from 'react';
import { invoke } from './ipc';
import { RuntimeLogPanel } from './log/RuntimeLogPanel';
import { text } from './text';

// Once per load of the page, whatever the renders.
let updateChecked = false;

// Interim shell: the application shell replaces it.
export function App() {
  useEffect(() => {
    if (updateChecked) return;
    updateChecked = true;
    // Loaded on its own after the first render; nothing waits for it.
    import('./updater/updater')
      .then((m) => m.checkForUpdate())
      .catch((e) => console.warn('[updater] check failed:', e));
  }, []);
  return (
    <div className="app">
      <header className="app-header">
        <h1>{text.appName}</h1>
      </header>
      <main>
        <RuntimeLogPanel invoke={invoke} />
      </main>
    </div>
  );
}
