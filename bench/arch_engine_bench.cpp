// The architecture model of a 10,000-file repository, through `arch::arch_model` with the engine
// the build ships (<build>/share/plorin/scripts): 100 areas over six languages (C++, Python,
// TypeScript, Go, Rust, Java), every file importing two others, and a history of 200 commits.
// Also the set-up prompt of the same repository. The commands allow the scripts ten minutes.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_dir.hpp"
#include "support/env_support.hpp"
#include "tools/arch.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kAreas = 100;
constexpr int kFilesPerArea = 100;
constexpr int kCommits = 200;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", repo.string(), "-c", "user.name=B", "-c",
                                "user.email=b@example.invalid", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  env_support::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto r = env_support::run(env_support::child_spec(argv), options);
  if (!r || !r->success()) std::abort();
}

// File `i` of area `a` in the area's language, importing files i+1 and i+2 of the same area
// and file i of the next area.
std::pair<std::string, std::string> source(int a, int i, int rev) {
  const int n = (a + 1) % kAreas;
  auto nx = [&](int k) { return (i + k) % kFilesPerArea; };
  switch (a % 6) {
    case 0:
      return {fmt::format("core/src/m{}/f{}.cpp", a, i),
              fmt::format("// Part {} of module {}.\n#include \"m{}/f{}.cpp\"\n#include \"m{}/f{}.cpp\"\n"
                          "#include \"m{}/f{}.cpp\"\nint fn_{}_{}(int x) {{\n  return x + {};\n}}\n",
                          i, a, a, nx(1), a, nx(2), n, i, a, i, rev)};
    case 1:
      return {fmt::format("svc/pkg{}/m{}/f{}.py", a, a, i),
              fmt::format("\"\"\"Part {} of module {}.\"\"\"\nfrom . import f{}\nfrom . import f{}\n\n"
                          "def fn_{}(x):\n    return x + {}\n\nclass C{}:\n    pass\n",
                          i, a, nx(1), nx(2), i, rev, i)};
    case 2:
      return {fmt::format("web/src/m{}/f{}.ts", a, i),
              fmt::format("// Part {} of module {}.\nimport {{ fn{} }} from './f{}';\nimport {{ fn{} }} from './f{}';\n"
                          "export function fn{}(x: number) {{ return x + {}; }}\n",
                          i, a, nx(1), nx(1), nx(2), nx(2), i, rev)};
    case 3:
      return {fmt::format("gosvc/internal/m{}/f{}.go", a, i),
              fmt::format("// Package m{} part {}.\npackage m{}\n\nimport \"example.com/gosvc/internal/m{}\"\n\n"
                          "func Fn{}(x int) int {{ return x + {} }}\n",
                          a, i, a, (a + 6) % kAreas, i, rev)};
    case 4:
      return {fmt::format("tool/src/m{}/f{}.rs", a, i),
              fmt::format("//! Part {} of module {}.\nuse super::f{};\npub fn fn_{}(x: i32) -> i32 {{ x + {} }}\n",
                          i, a, nx(1), i, rev)};
    default:
      return {fmt::format("app/src/main/java/com/acme/m{}/F{}.java", a, i),
              fmt::format("package com.acme.m{};\nimport com.acme.m{}.F{};\npublic class F{} {{\n"
                          "    public int fn(int x) {{ return x + {}; }}\n}}\n",
                          a, a, nx(1), i, rev)};
  }
}

struct Repo {
  fs::path path;
  paths::PathAllowlist allowlist;
  Repo() {
    path = bench_support::make_dir("plorin-arch-bench");
    put(path / "core/CMakeLists.txt", "project(core)\n");
    put(path / "svc/pyproject.toml", "[project]\nname='svc'\n");
    put(path / "web/package.json", "{}\n");
    put(path / "gosvc/go.mod", "module example.com/gosvc\n");
    put(path / "tool/Cargo.toml", "[package]\nname='tool'\n");
    put(path / "app/pom.xml", "<project/>\n");
    for (int a = 0; a < kAreas; ++a)
      for (int i = 0; i < kFilesPerArea; ++i) {
        auto [rel, text] = source(a, i, 0);
        put(path / rel, text);
      }
    git(path, {"init", "-q"});
    git(path, {"add", "-A"});
    git(path, {"commit", "-q", "-m", "first"});
    // each later commit edits 20 files of a few areas, so churn differs between areas
    for (int c = 1; c < kCommits; ++c) {
      for (int k = 0; k < 20; ++k) {
        const int a = (c * 7 + k) % (kAreas / 4);
        auto [rel, text] = source(a, (c + k) % kFilesPerArea, c);
        put(path / rel, text);
      }
      git(path, {"commit", "-q", "-am", fmt::format("change {}", c)});
    }
    if (!allowlist.grant("bench", path.string())) std::abort();
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

void use_shipped_scripts() {
  const fs::path share = fs::path(PLORIN_BINARY).parent_path().parent_path() / "share" / "plorin";
  ::setenv("PLORIN_RESOURCE_DIR", share.c_str(), 1);
}

void BM_ArchModel10kFiles(benchmark::State& state) {
  use_shipped_scripts();
  auto& r = repo();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto model = arch::arch_model(r.allowlist, r.path.string(), "Bench", ".", "");
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    bytes = model->size();
  }
  state.counters["model_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ArchModel10kFiles)->Unit(benchmark::kSecond)->Iterations(3);

void BM_ArchSetupPrompt10kFiles(benchmark::State& state) {
  use_shipped_scripts();
  auto& r = repo();
  for (auto _ : state) {
    auto prompt = arch::arch_setup_prompt(r.allowlist, r.path.string(), "Bench", ".");
    if (!prompt) {
      state.SkipWithError(prompt.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ArchSetupPrompt10kFiles)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
