// The code drawer's whole-folder walk on a 100,000-file tree (most of it under node_modules and
// .git), beside a bare readdir walk of the same entries with the same skips, stopping at 8000
// paths and not sorting. Also one directory listing and one file read of the same tree.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench_dir.hpp"
#include "tools/code_files.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path path;
  paths::PathAllowlist allowlist;
  Tree() {
    path = bench_support::make_dir("plorin-code-bench");
    auto files = [&](const fs::path& dir, int n) {
      fs::create_directories(dir);
      for (int i = 0; i < n; ++i) ::close(::creat((dir / fmt::format("f{}.js", i)).c_str(), 0644));
    };
    for (int p = 0; p < 300; ++p) files(path / "node_modules" / fmt::format("pkg{}", p), 200);
    for (int o = 0; o < 100; ++o) files(path / ".git/objects" / fmt::format("{:02x}", o), 200);
    for (int s = 0; s < 100; ++s) files(path / "src" / fmt::format("mod{}", s), 200);
    std::ofstream(path / "src/mod0/f0.js") << std::string(64 * 1024, 'x');
    if (!allowlist.grant("bench", path.string())) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

bool skipped(const char* name) {
  for (const char* s : {".git", "dist", ".next", "build", ".venv", "target", ".turbo", ".vercel",
                        "__pycache__", "node_modules"})
    if (std::strcmp(name, s) == 0) return true;
  return false;
}

void bare_walk(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (out.size() < 8000) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    std::string rel = prefix.empty() ? e->d_name : prefix + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      if (!skipped(e->d_name)) bare_walk(dir + "/" + e->d_name, rel, out);
    } else {
      out.push_back(std::move(rel));
    }
  }
  ::closedir(d);
}

void BM_BareReaddirWalk(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    std::vector<std::string> out;
    bare_walk(t.path.string(), "", out);
    benchmark::DoNotOptimize(out);
    if (out.size() != 8000) state.SkipWithError("walk did not reach 8000");
  }
}

void BM_CodeListFiles(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto out = code_panel::list_files(t.allowlist, "bench");
    benchmark::DoNotOptimize(out);
    if (!out || out->size() != 8000) state.SkipWithError("list_files did not return 8000");
  }
}

void BM_CodeListDir(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto out = code_panel::list_dir(t.allowlist, "bench", "src/mod1");
    benchmark::DoNotOptimize(out);
  }
}

void BM_CodeReadFile(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto out = code_panel::read_file_in(t.allowlist, "bench", "src/mod0/f0.js");
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_BareReaddirWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeListFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeListDir)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodeReadFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
