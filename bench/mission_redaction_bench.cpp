// Redaction of verification output: 1 MiB and 16 MiB of mixed command output (plain log lines,
// vendor tokens, bearer headers, secret key-value lines, JSON members, addresses with a
// password) beside a bare byte-copy loop over the same bytes. The three passes are linear: the
// 16 MiB run should take about 16 times the 1 MiB run, and at least a fifth of the copy's speed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "missions/redaction.hpp"

namespace {

std::string mixed_output(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    switch (i % 8) {
      case 0: out += fmt::format("[{:06}] compiling src/module_{}.cpp (ok) in 12 ms\n", i, i % 97); break;
      case 1: out += fmt::format("export GITHUB_TOKEN=ghp_{:020}\n", i); break;
      case 2: out += fmt::format("curl -H 'Authorization: Bearer abcdefgh{:08}' https://api.example.test\n", i); break;
      case 3: out += fmt::format("{{\"password\": \"pw{}\", \"user\": \"bob\", \"count\": {}}}\n", i, i); break;
      case 4: out += fmt::format("cloning https://deploy:s3cret{}@git.example.test/repo.git\n", i); break;
      case 5: out += "test result: ok. 42 passed; 0 failed; key=value mode: fast\n"; break;
      case 6: out += fmt::format("warning: unused variable `sk_count_{}` in scope (see: docs/x.md)\n", i); break;
      default: out += "    at Object.<anonymous> (/srv/app/node_modules/lib/index.js:10:5)\n"; break;
    }
  }
  return out;
}

const std::string& text_of(std::int64_t mib) {
  static const std::string one = mixed_output(1u << 20);
  static const std::string sixteen = mixed_output(16u << 20);
  return mib == 1 ? one : sixteen;
}

void BM_RedactVerificationOutput(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    auto out = parallel_mission::redact_verification_output(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactVerificationOutput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The yardstick: every byte read and appended to a fresh output buffer, nothing else.
void BM_BareCopyLoop(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareCopyLoop)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
