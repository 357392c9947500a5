// The one background worker of the code editor (diff computation, word ranges), every language.
import 'monaco-editor/editor/editor.worker';
