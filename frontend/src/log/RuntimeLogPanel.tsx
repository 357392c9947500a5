import { useEffect, useState } from 'react';
import { text } from '../text';
import { levelColour, loadRuntimeLog, type InvokeFn, type LogState } from './runtimeLog';

export function RuntimeLogPanel({ invoke }: { invoke: InvokeFn }) {
  const [state, setState] = useState<LogState>({ status: 'loading' });
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let current = true;
    setState({ status: 'loading' });
    void loadRuntimeLog(invoke).then((next) => {
      if (current) setState(next);
    });
    return () => {
      current = false;
    };
  }, [invoke, generation]);

  return (
    <section className="panel" aria-labelledby="runtime-log-title">
      <div className="panel-head">
        <h2 id="runtime-log-title">{text.runtimeLog}</h2>
        <button type="button" onClick={() => setGeneration((g) => g + 1)}>
          {text.refresh}
        </button>
      </div>
      {state.status === 'loading' && <p className="muted">{text.loading}</p>}
      {state.status === 'failed' && (
        <p className="problem" role="alert">
          {text.problemPrefix}
          {state.error}
        </p>
      )}
      {state.status === 'ready' && state.lines.length === 0 && <p className="muted">{text.empty}</p>}
      {state.status === 'ready' && state.lines.length > 0 && (
        <ol className="log">
          {state.lines.map((line, i) => (
            <li key={i} data-testid="log-line" style={{ color: levelColour(line.level) }}>
              {line.text}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
