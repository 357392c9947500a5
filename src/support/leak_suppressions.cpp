// The leak checker's suppressions, linked into every program of the sanitizer build (an object of
// its own, so no program depends on which archive members it happens to pull in).
#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime loses a few bytes of its own while it creates its environment; GLib (through the
// keychain module) keeps its type system and bus connection for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}
#endif
