// Claude Code transcript readers over a 200 MiB session (generated once in a temp HOME) in MB/s,
// against a bare read(2) of the same file: how far the per-line JSON work is from the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "agents/claude_transcript.hpp"
#include "agents/summary_cards.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one synthetic JSONL session on disk, then times three summarize readers over it, with a
// plain read loop as the yardstick. The first benchmark to call session() pays for generating the
// file, and the others reuse it through the same static object. Each benchmark makes that call
// before its timing loop, so generation is not measured. After the loop, report() turns the
// iteration count and the file size into a throughput figure.
constexpr std::size_t kTargetBytes = 200u << 20;

// A session shaped like Claude Code's: prompts, assistant text and tool calls with usage, tool
// results carrying file contents, snapshots, and a summary block at the end of each reply.
struct Session {
  Session() {
    const fs::path dir = home.path() / ".claude/projects/-home-dev-shop";
    fs::create_directories(dir);
    path = dir / "7d1c0e9a-1111-4a2b-9c3d-4e5f6a7b8c9d.jsonl";
    // The stream closes when the constructor returns, so a caller of session() finds the file
    // fully flushed.
    std::ofstream out(path, std::ios::binary);
    // The fixed seed and plain modulo, rather than a library distribution, give the same session
    // on every run, so results stay comparable.
    std::mt19937 rng(42);
    // The Korean comment puts multi-byte UTF-8 in the file: dump() leaves it unescaped, while the
    // line break becomes an escape and keeps each record on one line.
    const std::string code_line = "  const total = items.reduce((sum, item) => sum + item.price * item.qty, 0); // 한글 주석\n";
    std::size_t written = 0;
    // The size is checked only between turns, so the file ends on a complete turn, somewhat past
    // the target.
    for (int turn = 0; written < kTargetBytes; ++turn) {
      // Turn 3725 gives 10:02:05. The minutes wrap after 3600 turns, so timestamps repeat in a
      // long session and do not identify a turn.
      const std::string ts = fmt::format("2025-06-01T10:{:02}:{:02}.000Z", turn / 60 % 60, turn % 60);
      auto put = [&](const json& line) {
        // The newline is counted too, so the running total equals the file's size in bytes.
        const std::string s = line.dump() + "\n";
        out << s;
        written += s.size();
      };
      const json base = {{"parentUuid", "5f0c1e2a-0000-4000-8000-000000000001"}, {"isSidechain", false},
                         {"userType", "external"}, {"cwd", "/home/dev/shop"},
                         {"sessionId", "7d1c0e9a-1111-4a2b-9c3d-4e5f6a7b8c9d"}, {"version", "1.0.88"},
                         {"gitBranch", "main"}, {"timestamp", ts}, {"uuid", fmt::format("u-{}", turn)}};
      json prompt = base;
      prompt["type"] = "user";
      prompt["message"] = {{"role", "user"}, {"content", fmt::format("Please fix issue {} in the cart and explain.", turn)}};
      put(prompt);
      // Two to five tool calls per turn.
      const int steps = 2 + static_cast<int>(rng() % 4);
      for (int s = 0; s < steps; ++s) {
        json call = base;
        call["type"] = "assistant";
        call["requestId"] = fmt::format("req_{}_{}", turn, s);
        // The ids come from turn and step: step 1 of turn 7 has message msg_7_1 and tool call
        // toolu_7_1, which the result line below repeats to pair with its call.
        call["message"] = {
            {"id", fmt::format("msg_{}_{}", turn, s)}, {"type", "message"}, {"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"content", json::array({{{"type", "text"}, {"text", "Let me look at the file first."}},
                                     {{"type", "tool_use"}, {"id", fmt::format("toolu_{}_{}", turn, s)},
                                      {"name", s % 2 ? "Read" : "Bash"},
                                      {"input", {{"file_path", "/home/dev/shop/src/cart.ts"}}}}})},
            {"stop_reason", "tool_use"},
            {"usage", {{"input_tokens", 10 + s}, {"cache_creation_input_tokens", 200},
                       {"cache_read_input_tokens", 15000 + turn}, {"output_tokens", 120},
                       {"service_tier", "standard"}}}};
        put(call);
        std::string contents;
        // 20 to 139 lines, so tool results make up the bulk of the file.
        const std::size_t lines = 20 + rng() % 120;
        for (std::size_t l = 0; l < lines; ++l) contents += code_line;
        json result = base;
        result["type"] = "user";
        result["message"] = {{"role", "user"},
                             {"content", json::array({{{"tool_use_id", fmt::format("toolu_{}_{}", turn, s)},
                                                       {"type", "tool_result"}, {"content", contents}}})}};
        // A code line is 94 bytes, so byte 200 falls 12 bytes into the third, within ASCII text.
        // Changing the line or the cut could split a Korean character, and dump() throws on
        // invalid UTF-8.
        result["toolUseResult"] = {{"stdout", contents.substr(0, 200)}, {"stderr", ""}, {"interrupted", false}};
        put(result);
      }
      json reply = base;
      reply["type"] = "assistant";
      reply["message"] = {
          {"role", "assistant"},
          {"content", json::array({{{"type", "text"},
                                    {"text", fmt::format("Fixed issue {}: the discount now applies after tax.\n"
                                                         "<tv-summary>{{\"kind\":\"recap\",\"data\":{{\"headline\":"
                                                         "\"Issue {} fixed\",\"tone\":\"success\",\"changed\":[]}}}}"
                                                         "</tv-summary>",
                                                         turn, turn)}}})},
          {"usage", {{"input_tokens", 12}, {"cache_creation_input_tokens", 300},
                     {"cache_read_input_tokens", 17100}, {"output_tokens", 200}}}};
      put(reply);
      // This follows the reply, so the file's last line is not the one holding the summary.
      put({{"type", "file-history-snapshot"}, {"messageId", fmt::format("u-{}", turn)},
           {"snapshot", {{"trackedFileBackups", json::object()}, {"timestamp", ts}}}});
    }
    size = written;
  }
  test_support::TempHome home;
  fs::path path;
  std::size_t size = 0;
};

Session& session() {
  static Session s;
  return s;
}

// Call after the timing loop, when iterations() is final: three passes count as three file sizes.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session().size));
  state.counters["file_MiB"] = static_cast<double>(session().size) / (1 << 20);
}

void BM_BareRead(benchmark::State& state) {
  const auto& s = session();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    // Reopening on each pass starts again at offset zero.
    const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  report(state);
}

void BM_SessionUsage(benchmark::State& state) {
  const std::string path = session().path.string();
  for (auto _ : state) {
    auto r = summarize::session_usage(path);
    if (!r) state.SkipWithError(r.error().c_str());
    // The result is destroyed inside the loop, so freeing it is timed as well.
    benchmark::DoNotOptimize(r);
  }
  report(state);
}

void BM_ReadTranscript(benchmark::State& state) {
  const std::string path = session().path.string();
  for (auto _ : state) {
    auto r = summarize::read_transcript(path);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  report(state);
}

void BM_ReadInlineSummary(benchmark::State& state) {
  const std::string path = session().path.string();
  for (auto _ : state) {
    auto r = summarize::read_inline_summary(path);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  report(state);
}

BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SessionUsage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadInlineSummary)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
