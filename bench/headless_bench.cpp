// The headless shell as a page sees it: time from process start to the PLORIN_URL line, and
// the round trip of a trivial invocation over loopback (median and p99 reported as counters).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/plorin_process.hpp"

namespace {

void BM_StartupToUrl(benchmark::State& state, const std::string& binary) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    test_support::PlorinProcess s(binary);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (s.url().empty()) state.SkipWithError("no PLORIN_URL line");
  }
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  test_support::PlorinProcess s(PLORIN_BINARY);
  httplib::Client client("127.0.0.1", s.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers{{"X-Plorin-Token", s.token()}};
  const std::string body = R"({"cmd":"revoke_project_path","args":{"startupId":"bench"}})";
  std::vector<double> micros;
  micros.reserve(10000);
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 10000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = client.Post("/ipc/invoke", headers, body, "application/json");
      const auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200) {
        state.SkipWithError("invoke failed");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
}  // namespace

// PLORIN_BENCH_BASELINE names another build of the program (say, one from before a change): its
// start-up is measured in the same run, alternating with this build's, so the two see the same
// machine load.
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> programs = {{"", PLORIN_BINARY}};
  if (const char* other = std::getenv("PLORIN_BENCH_BASELINE"); other && *other)
    programs.emplace_back("/baseline", other);
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [suffix, binary] : programs)
      benchmark::RegisterBenchmark(("BM_StartupToUrl" + suffix).c_str(), BM_StartupToUrl, binary)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(20 / kRounds);
  benchmark::RegisterBenchmark("BM_InvokeRoundTrip", BM_InvokeRoundTrip)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
