// The importers' read paths beside bare yardsticks of the same work:
// - import_scan_path over 400 markdown files of 50,000 bytes (20 MB) beside a plain
//   walk-and-read of the same files (target: at most 1.5x);
// - the error-line digest of a 10 MiB CI log beside a bare split of it into lines (target: at
//   most 2x). The log is the shape of a failed Actions job: plain progress lines with a few
//   failure lines, one near its end.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_dir.hpp"
#include "sources/ci_diagnosis.hpp"
#include "sources/import_engine.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 400;
constexpr std::size_t kFileBytes = 50'000;

const fs::path& scan_folder() {
  static const fs::path dir = [] {
    const fs::path d = bench_support::make_dir("plorin-import-bench");
    std::string body;
    while (body.size() < kFileBytes) body += "A line of notes about the product, in markdown. ";
    body.resize(kFileBytes);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path sub = d / fmt::format("part{}", i % 8);
      fs::create_directories(sub);
      std::ofstream(sub / fmt::format("note{:03}.md", i), std::ios::binary) << body;
    }
    return d;
  }();
  return dir;
}

// The yardstick: the same folders listed and every file read whole, nothing checked.
std::size_t bare_walk(const fs::path& folder) {
  std::size_t total = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path p = folder / name;
    if (fs::is_directory(p)) {
      total += bare_walk(p);
      continue;
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::string content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    total += content.size();
  }
  return total;
}

void BM_ImportScanPath(benchmark::State& state) {
  const auto& dir = scan_folder();
  for (auto _ : state) {
    auto r = import_engine::import_scan_path(dir.string());
    if (!r || r->files.size() != kFiles) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_ImportScanPath)->Unit(benchmark::kMillisecond);

void BM_BareWalkAndRead(benchmark::State& state) {
  const auto& dir = scan_folder();
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(dir));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_BareWalkAndRead)->Unit(benchmark::kMillisecond);

const std::string& ci_log() {
  static const std::string log = [] {
    std::string out;
    out.reserve(connector::kMaxLogBytes);
    for (int i = 0; out.size() < connector::kMaxLogBytes - 200; ++i) {
      if (i % 5000 == 4999)
        out += fmt::format("2024-05-01T10:00:{:02}.1234567Z npm ERR! code ELIFECYCLE step {}\n", i % 60, i);
      else
        out += fmt::format("2024-05-01T10:00:{:02}.1234567Z   compiling module {} of the workspace ... done\n",
                           i % 60, i);
    }
    out += "2024-05-01T10:01:00.0000000Z ##[error]Process completed with exit code 1.\n";
    return out;
  }();
  return log;
}

void BM_ErrorLineDigest(benchmark::State& state) {
  const auto& log = ci_log();
  for (auto _ : state) benchmark::DoNotOptimize(connector::error_line_digest(log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ErrorLineDigest)->Unit(benchmark::kMillisecond);

// The yardstick: every line of the log found and kept as a view.
void BM_BareLineSplit(benchmark::State& state) {
  const auto& log = ci_log();
  for (auto _ : state) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < log.size()) {
      const auto nl = log.find('\n', start);
      const auto end = nl == std::string::npos ? log.size() : nl;
      lines.emplace_back(log.data() + start, end - start);
      start = end + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_BareLineSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
