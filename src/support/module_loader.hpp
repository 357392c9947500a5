// Shared modules of ours that the program opens only when it needs them (the desktop window,
// the keychain backend), so a run that never uses them does not pay for their libraries in the
// dynamic loader.
//
// A module is found, in this order: the file named by its environment override (only that one
// when set), `<program folder>/../lib/plorin/<file name>` (the installation and the build tree
// lay it out the same way: a folder of our own, so no other program's loader sees these files),
// then `Spec::build_path` when one is given. A module is never closed: toolkits do not survive
// being unloaded, and objects it made may outlive any owner.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace module_loader {

struct Spec {
  std::string file_name;      // "plorin-window.so"
  std::string env_override;   // variable naming the file to load instead; empty for none
  std::string build_path;     // a further file to try; empty for none
};

// The files tried for `spec`, in order (the override alone when it is set).
std::vector<std::filesystem::path> candidates(const Spec& spec);

struct Module {
  void* handle = nullptr;
  std::filesystem::path file;

  // The named entry point, or null.
  void* symbol(const char* name) const;
};

// Opens the first candidate that exists (RTLD_NOW | RTLD_LOCAL, so a missing symbol fails
// here and not later). Fails with "cannot load <file>: <reason>" for a file that exists but
// does not open, or "<file name> not found (looked in …)" when none exists. Thread-safe.
std::expected<Module, std::string> load(const Spec& spec);

}  // namespace module_loader
