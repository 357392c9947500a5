import { invoke } from './ipc';
import { RuntimeLogPanel } from './log/RuntimeLogPanel';
import { text } from './text';

// Interim shell: the application shell replaces it.
export function App() {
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
