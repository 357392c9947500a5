// The system pulse: its parsers on fixture texts, the assembly of one pulse from scripted
// inputs, and a pulse of the real machine.
#include "panes/system_pulse.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands/dispatcher.hpp"
#include "support/env_support.hpp"
#include "support/events.hpp"
#include "support/runtime.hpp"
#include "panes/session_backend.hpp"
#include "support/temp_home.hpp"

namespace system_pulse_test {
namespace {

using namespace syspulse;
using namespace std::chrono_literals;
using session_backend::SessionBackendPane;

constexpr const char* kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:          500000 kB\n"
    "MemAvailable:    8000000 kB\n"
    "Buffers:          100000 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        1048576 kB\n"
    "HugePages_Total:       0\n";

TEST(SystemPulseParse, Meminfo) {
  const auto m = parse_meminfo(kMeminfo);
  EXPECT_EQ(m.total_kib, 16000000u);
  EXPECT_EQ(m.available_kib, 8000000u);
  EXPECT_EQ(swap_total_mb(m), 2047u);  // 2097148 KiB = 2047.99 MiB, fraction cut off
  EXPECT_EQ(swap_used_mb(m), 1023u);   // 1048572 KiB = 1023.99 MiB

  const auto no_swap = parse_meminfo("MemTotal: 100 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(swap_total_mb(no_swap), 0u);
  EXPECT_EQ(swap_used_mb(no_swap), 0u);

  const auto junk = parse_meminfo("MemTotal: lots kB\nSwapTotal\n: 5\nSwapFree: 9999 kB\n");
  EXPECT_FALSE(junk.total_kib);
  EXPECT_EQ(swap_used_mb(junk), 0u);  // free without a total is no swap
  EXPECT_EQ(swap_total_mb(parse_meminfo("")), 0u);
}

TEST(SystemPulseParse, Loadavg) {
  auto l = parse_loadavg("0.52 1.25 3.00 2/812 12345\n");
  EXPECT_DOUBLE_EQ(l.load1, 0.52);
  EXPECT_DOUBLE_EQ(l.load5, 1.25);
  EXPECT_DOUBLE_EQ(l.load15, 3.0);
  l = parse_loadavg("x 0.5 y\n");
  EXPECT_DOUBLE_EQ(l.load1, 0.5);
  EXPECT_DOUBLE_EQ(l.load5, 0.0);
  l = parse_loadavg("");
  EXPECT_DOUBLE_EQ(l.load15, 0.0);
}

TEST(SystemPulseParse, Pressure) {
  const auto p = parse_pressure(
      "some avg10=12.50 avg60=3.00 avg300=1.00 total=123456\n"
      "full avg10=0.75 avg60=0.10 avg300=0.00 total=2345\n");
  EXPECT_EQ(p.some_avg10, 12.5);
  EXPECT_EQ(p.full_avg10, 0.75);
  // An older kernel writes no "full" line.
  const auto some_only = parse_pressure("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  EXPECT_EQ(some_only.some_avg10, 0.0);
  EXPECT_FALSE(some_only.full_avg10);
  EXPECT_FALSE(parse_pressure("some avg10=high\n").some_avg10);
}

TEST(SystemPulseParse, PressureLevels) {
  const MemInfo roomy{16000000, 8000000, 0, 0};
  struct Case {
    MemInfo mem;
    std::optional<MemoryPressure> stall;
    const char* want;
  } cases[] = {
      {roomy, MemoryPressure{0.0, 0.0}, "normal"},
      {roomy, std::nullopt, "normal"},  // no pressure file: memory alone decides
      {roomy, MemoryPressure{9.99, 9.99}, "normal"},
      {roomy, MemoryPressure{kWarnSomeAvg10, 0.0}, "warn"},
      {roomy, MemoryPressure{50.0, kCriticalFullAvg10}, "critical"},
      {roomy, MemoryPressure{std::nullopt, 20.0}, "critical"},
      {MemInfo{16000000, 1500000, 0, 0}, std::nullopt, "warn"},                 // 9.4 % available
      {MemInfo{16000000, 700000, 0, 0}, MemoryPressure{0.0, 0.0}, "critical"},  // 4.4 %
      {MemInfo{std::nullopt, 10, 0, 0}, std::nullopt, "normal"},                // no total: unknown
      {MemInfo{}, std::nullopt, "normal"},                                      // nothing readable
  };
  for (const auto& c : cases)
    EXPECT_EQ(pressure_level(c.mem, c.stall), c.want)
        << c.mem.available_kib.value_or(0)
        << " some=" << (c.stall && c.stall->some_avg10 ? *c.stall->some_avg10 : -1);
}

TEST(SystemPulseParse, IdleShells) {
  for (const char* idle : {"zsh", "-zsh", "sh", "bash", "-bash", "fish"})
    EXPECT_TRUE(is_idle_shell(idle)) << idle;
  for (const char* busy : {"ZSH", "Bash", "bash5.2", "-fish", "vim", "", "zsh "})
    EXPECT_FALSE(is_idle_shell(busy)) << busy;
}

// ---------------------------------------------------------------------------------------------
// One pulse from scripted inputs

PulseInputs tree_inputs() {
  PulseInputs in;
  in.meminfo = kMeminfo;
  in.loadavg = "1.5 1.0 0.5 1/100 42\n";
  in.pressure = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
  // Pane A: 10 with children 11, 12 (900 MiB); pane B: 20 (1536 KiB); pane C: 30 with 31
  // (900 MiB); 40 is its own parent.
  in.mem_kib = {{10, 100 * 1024}, {11, 500 * 1024}, {12, 300 * 1024}, {20, 1536},
                {30, 899 * 1024}, {31, 1024},       {40, 2048}};
  in.children = {{1, {10, 20, 30}}, {10, {11, 12}}, {30, {31}}, {40, {40}}};
  return in;
}

TEST(SystemPulseAssemble, LargestFirstStableForTies) {
  auto in = tree_inputs();
  in.panes = {{"a", 10, "claude", 1},
              {"b", 20, "zsh", 1},
              {"c", 30, "-bash", 1},
              {"d", 40, "vim", 1},
              {"e", 999, "fish", 1}};
  const auto p = assemble(in);
  ASSERT_EQ(p.panes.size(), 5u);
  EXPECT_EQ(p.panes[0].pane_id, "a");
  EXPECT_EQ(p.panes[0].mem_mb, 900u);
  EXPECT_EQ(p.panes[1].pane_id, "c");  // 900 too, listed after a
  EXPECT_EQ(p.panes[1].mem_mb, 900u);
  EXPECT_EQ(p.panes[2].pane_id, "d");  // 2 MiB, its own parent counted once
  EXPECT_EQ(p.panes[2].mem_mb, 2u);
  EXPECT_EQ(p.panes[3].pane_id, "b");
  EXPECT_EQ(p.panes[3].mem_mb, 1u);  // 1536 KiB
  EXPECT_EQ(p.panes[4].pane_id, "e");
  EXPECT_EQ(p.panes[4].mem_mb, 0u);  // not in the table
  EXPECT_EQ(p.pane_total_mb, 1803u);
  EXPECT_EQ(p.active_panes, 2u);  // claude and vim
  EXPECT_EQ(p.pressure, "normal");
  EXPECT_EQ(p.swap_used_mb, 1023u);
  EXPECT_DOUBLE_EQ(p.load1, 1.5);

  EXPECT_EQ(p.to_json().dump(),
            R"({"pressure":"normal","swapUsedMb":1023,"swapTotalMb":2047,"load1":1.5,)"
            R"("load5":1.0,"load15":0.5,"paneTotalMb":1803,"activePanes":2,"panes":[)"
            R"({"paneId":"a","pid":10,"command":"claude","memMb":900,"idle":false},)"
            R"({"paneId":"c","pid":30,"command":"-bash","memMb":900,"idle":true},)"
            R"({"paneId":"d","pid":40,"command":"vim","memMb":2,"idle":false},)"
            R"({"paneId":"b","pid":20,"command":"zsh","memMb":1,"idle":true},)"
            R"({"paneId":"e","pid":999,"command":"fish","memMb":0,"idle":true}]})");
}

TEST(SystemPulseAssemble, UnreadableSourcesGiveZerosButPanesStay) {
  PulseInputs in;
  in.panes = {{"a", 10, "zsh", 1}, {"b", 11, "zsh", 1}};
  in.mem_kib = {{10, 1536}, {11, 1536}};
  const auto p = assemble(in);
  EXPECT_EQ(p.pressure, "normal");
  EXPECT_EQ(p.swap_total_mb, 0u);
  EXPECT_DOUBLE_EQ(p.load5, 0.0);
  EXPECT_EQ(p.pane_total_mb, 2u);
  EXPECT_EQ(p.active_panes, 0u);
  EXPECT_EQ(assemble(PulseInputs{}).to_json()["panes"], nlohmann::ordered_json::array());
}

TEST(SystemPulseAssemble, SubtreeOfACycle) {
  const std::unordered_map<std::int32_t, std::uint64_t> mem{{1, 10}, {2, 20}, {3, 30}};
  const std::unordered_map<std::int32_t, std::vector<std::int32_t>> children{
      {1, {2}}, {2, {3}}, {3, {1}}};
  EXPECT_EQ(subtree_rss_kb(1, mem, children), 60u);
  EXPECT_EQ(subtree_rss_kb(7, mem, children), 0u);
}

// ---------------------------------------------------------------------------------------------
// The real machine

TEST(SystemPulseReal, ReadsProcAndTheProcessTable) {
  const auto in = read_inputs(nullptr);
  EXPECT_TRUE(parse_meminfo(in.meminfo).total_kib);
  EXPECT_FALSE(in.loadavg.empty());
  EXPECT_TRUE(in.mem_kib.contains(::getpid()));
  EXPECT_GT(in.mem_kib.at(::getpid()), 0u);
  EXPECT_TRUE(in.panes.empty());
  const auto p = assemble(in);
  EXPECT_TRUE(p.pressure == "normal" || p.pressure == "warn" || p.pressure == "critical");
  EXPECT_GE(p.load1, 0.0);
}

// A live tmux pane through the command row, on the blocking pool as the dispatcher runs it.
TEST(SystemPulseReal, CommandReportsALivePane) {
  test_support::TempHome home;
  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  auto tmux = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", "veskel"});
    env_support::RunOptions o;
    o.timeout = 10s;
    auto r = env_support::run(env_support::child_spec(args), o);
    return r && r->success();
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "veskel-pulse", "sh -c 'sleep 30 & sleep 30'"}));

  events::NullEmitter emitter;
  commands::StateRegistry states;
  runtime::Runtime rt(1, 1);
  commands::CommandTable table;
  std::optional<nlohmann::json> reply;
  {
    commands::Dispatcher dispatcher(table, commands::AppHandle{states, emitter}, rt);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ASSERT_TRUE(
        dispatcher.dispatch("system_pulse", nlohmann::json::object(), [&](commands::Reply r) {
          std::lock_guard lock(m);
          if (r) reply = *r;
          done = true;
          cv.notify_all();
        }));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
  }
  tmux({"kill-server"});
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["panes"].size(), 1u) << reply->dump();
  const auto& pane = (*reply)["panes"][0];
  EXPECT_EQ(pane["paneId"], "pulse");
  EXPECT_GT(pane["pid"].get<int>(), 0);
  EXPECT_EQ(pane["idle"], pane["command"] == "sh");
  EXPECT_EQ((*reply)["paneTotalMb"], pane["memMb"]);
  for (const char* key :
       {"pressure", "swapUsedMb", "swapTotalMb", "load1", "load5", "load15", "activePanes"})
    EXPECT_TRUE(reply->contains(key)) << key;
}

}  // namespace
}  // namespace system_pulse_test
