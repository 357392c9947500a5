// Lookup plus argument reading for a small command, the per-call cost every invocation pays
// before its function runs.
#include <benchmark/benchmark.h>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"

namespace {

using nlohmann::json;

void BM_Lookup(benchmark::State& state) {
  commands::CommandTable table;
  const std::string_view names[] = {"pty_write", "graph_list", "runtime_log_tail",
                                    "parallel_mission_worktree_cleanup_receipts_read",
                                    "no_such_command_here"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(names[i++ % 5]));
  }
}
BENCHMARK(BM_Lookup);

void BM_LookupAndReadArgs(benchmark::State& state) {
  commands::CommandTable table;
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  const json args = {{"id", "pane-lq2x3k-ab12"}, {"input", "ls -la\r"}};
  for (auto _ : state) {
    const commands::CommandRow* row = table.find("pty_write");
    commands::Call call{row->name, args, app};
    auto a = commands::read_args(call, commands::arg<std::string>("id"),
                                 commands::arg<std::string>("input"));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_LookupAndReadArgs);

void BM_ArgumentError(benchmark::State& state) {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  const json args = {{"limit", 10}};
  for (auto _ : state) {
    commands::Call call{"runtime_log_tail", args, app};
    auto a = commands::read_args(call, commands::arg<bool>("onlyProblems"),
                                 commands::arg<std::uint64_t>("limit"));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ArgumentError);

}  // namespace

BENCHMARK_MAIN();
