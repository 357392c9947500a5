// The code editor as the drawer loads it: the editor API with its features, the in-page
// tokenizers of the drawer's languages only, and one generic worker bundled with the program.
// Language services with workers of their own (TypeScript, JSON, CSS, HTML) stay out; a file
// of a language without a tokenizer shows as plain text. Nothing here reaches the network.
import * as monaco from 'monaco-editor/editor/editor.api';
import 'monaco-editor/features/register.all';
import 'monaco-editor/languages/definitions/typescript/register';
import 'monaco-editor/languages/definitions/javascript/register';
import 'monaco-editor/languages/definitions/rust/register';
import 'monaco-editor/languages/definitions/python/register';
import 'monaco-editor/languages/definitions/go/register';
import 'monaco-editor/languages/definitions/markdown/register';
import 'monaco-editor/languages/definitions/ini/register';
import 'monaco-editor/languages/definitions/yaml/register';
import 'monaco-editor/languages/definitions/css/register';
import 'monaco-editor/languages/definitions/html/register';
import 'monaco-editor/languages/definitions/shell/register';

globalThis.MonacoEnvironment = {
  getWorker: () =>
    new Worker(new URL('./editorWorker.ts', import.meta.url), { type: 'module', name: 'editor' }),
};

export { monaco };
