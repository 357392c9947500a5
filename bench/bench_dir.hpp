// A fresh folder for one benchmark's files: under PLORIN_BENCH_DIR when set (a real disk rather
// than a memory-backed /tmp), else the system temp folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench_support {

inline std::filesystem::path make_dir(std::string_view name) {
  const char* env = std::getenv("PLORIN_BENCH_DIR");
  const std::filesystem::path base =
      env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
  std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace bench_support
