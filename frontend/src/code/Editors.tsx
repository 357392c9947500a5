// The two views of the drawer's main area on the code editor: one file (editable or read-only)
// and the side-by-side diff of a committed version against the working file.
import { useEffect, useRef } from 'react';
import { monaco } from './monaco';
import { languageOf } from './logic';

const OPTIONS = {
  minimap: { enabled: false },
  fontSize: 13,
  scrollBeyondLastLine: false,
  automaticLayout: true,
  renderLineHighlight: 'line' as const,
  theme: 'vs-dark',
};

type CodeEditor = ReturnType<typeof monaco.editor.create>;
type Model = ReturnType<typeof monaco.editor.createModel>;

function reveal(editor: CodeEditor, line: number | null) {
  if (line === null || line < 1) return;
  editor.revealLineInCenter(line);
  editor.setPosition({ lineNumber: line, column: 1 });
}

interface FileViewProps {
  path: string;
  text: string;
  readOnly: boolean;
  line: number | null;
  onChange?: (text: string) => void;
  onSave?: () => void;
}

export function FileView(p: FileViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<CodeEditor | null>(null);
  const model = useRef<Model | null>(null);
  const latest = useRef(p);
  latest.current = p;
  // Set while the view writes the model itself, so its own change is not reported as an edit.
  const writing = useRef(false);

  useEffect(() => {
    const ed = monaco.editor.create(host.current!, { ...OPTIONS, model: null, readOnly: latest.current.readOnly });
    editor.current = ed;
    const sub = ed.onDidChangeModelContent(() => {
      if (writing.current) return;
      const m = ed.getModel();
      if (m) latest.current.onChange?.(m.getValue());
    });
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => latest.current.onSave?.());
    return () => {
      sub.dispose();
      ed.dispose();
      model.current?.dispose();
      model.current = null;
      editor.current = null;
    };
  }, []);

  // One model per path, so the language follows the file name; the text is put in only when it
  // differs from what the model holds (a load, a reload, restored edits), never after typing.
  useEffect(() => {
    const ed = editor.current;
    if (!ed) return;
    const uri = monaco.Uri.from({ scheme: 'inmemory', authority: 'file', path: `/${p.path}` });
    let m = model.current;
    if (!m || m.uri.toString() !== uri.toString()) {
      m?.dispose();
      monaco.editor.getModel(uri)?.dispose();
      m = monaco.editor.createModel(p.text, undefined, uri);
      model.current = m;
      writing.current = true;
      ed.setModel(m);
      writing.current = false;
    } else if (m.getValue() !== p.text) {
      writing.current = true;
      m.setValue(p.text);
      writing.current = false;
    }
  }, [p.path, p.text]);

  useEffect(() => {
    editor.current?.updateOptions({ readOnly: p.readOnly });
  }, [p.readOnly]);

  useEffect(() => {
    if (editor.current) reveal(editor.current, p.line);
  }, [p.line, p.path]);

  return <div className="code-editor" data-testid="code-file-view" ref={host} />;
}

interface DiffViewProps {
  path: string;
  original: string;
  modified: string;
  line: number | null;
}

export function DiffView(p: DiffViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const diff = useRef<ReturnType<typeof monaco.editor.createDiffEditor> | null>(null);

  useEffect(() => {
    const d = monaco.editor.createDiffEditor(host.current!, {
      ...OPTIONS,
      readOnly: true,
      originalEditable: false,
      renderSideBySide: true,
      useInlineViewWhenSpaceIsLimited: false,
    });
    diff.current = d;
    return () => {
      const models = d.getModel();
      d.dispose();
      models?.original.dispose();
      models?.modified.dispose();
      diff.current = null;
    };
  }, []);

  useEffect(() => {
    const d = diff.current;
    if (!d) return;
    const language = languageOf(p.path);
    const old = d.getModel();
    d.setModel({
      original: monaco.editor.createModel(p.original, language),
      modified: monaco.editor.createModel(p.modified, language),
    });
    // The diff editor lets go of the previous pair a timeout later, cancelling a diff still
    // being computed for it only then; models disposed before that make that diff fail.
    if (old)
      setTimeout(() => {
        old.original.dispose();
        old.modified.dispose();
      }, 0);
  }, [p.path, p.original, p.modified]);

  useEffect(() => {
    const d = diff.current;
    if (d) reveal(d.getModifiedEditor(), p.line);
  }, [p.line, p.path, p.modified]);

  return <div className="code-editor" data-testid="code-diff-view" ref={host} />;
}
