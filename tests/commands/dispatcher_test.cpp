/*
 * Tests the command table, the argument reader, the state registry and the dispatcher, which picks
 * the lane a command runs on from its mode. The table tests walk the real rows, the argument tests
 * call two small commands directly, and most dispatcher tests go through Harness, which joins a
 * table of test rows to a runtime and turns each answer into a future. The test commands note what
 * happened in globals, so a test that reads one of these clears it first. A held command ends only
 * after its test opens the gate.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace dispatcher_test {
namespace {

using commands::Call;
using commands::CommandRow;
using commands::CommandTable;
using commands::Dispatcher;
using commands::Mode;
using commands::Reply;
using nlohmann::json;

// Pins the command list: adding or removing a row changes the count, and moving one into or out of
// the Async or Blocking lane changes an exact set. A row moved between Sync and SyncLong is not
// noticed here; the next test covers that.
TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  CommandTable table;
  std::set<std::string_view> names;
  std::set<std::string_view> async, blocking;
  for (const CommandRow* row : table.rows()) {
    // insert reports false when the name is already in the set, which is how a second row of the
    // same name shows up.
    EXPECT_TRUE(names.insert(row->name).second) << "duplicate " << row->name;
    // The lookup test further down uses names just outside these bounds, one of 7 characters and
    // one of 49, so a change to either limit belongs in both places.
    EXPECT_GE(row->name.size(), 8u) << row->name;
    EXPECT_LE(row->name.size(), 48u) << row->name;
    for (char c : row->name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    // Compares addresses, so find must hand back the table's own row, not a copy or another row
    // with the same name.
    EXPECT_EQ(table.find(row->name), row);
    if (row->mode == Mode::Async) async.insert(row->name);
    if (row->mode == Mode::Blocking) blocking.insert(row->name);
  }
  // The 177 application commands and our own: home_push, parallel_mission_verify_script_create,
  // owner_digest_get, owner_digest_set, install_in_pane, connector_credential, page_state_load,
  // page_state_write, parallel_mission_verification_commands, backup_missing_settings, and the
  // hosted database client's ten: cloud_config, cloud_session, cloud_sign_in, cloud_sign_out,
  // cloud_select, cloud_upsert, cloud_insert, cloud_update, cloud_delete, cloud_rpc.
  EXPECT_EQ(names.size(), 197u);
  EXPECT_EQ(async, (std::set<std::string_view>{
                       "capture_now", "code_ask", "correct_phrase", "draft_reply", "memory_answer",
                       "memory_judge_cluster", "read_antigravity_inline_summary",
                       "run_remote_task", "summarize_codex_last_response", "summarize_session",
                       "workitem_execute_action"}));
  EXPECT_EQ(blocking, (std::set<std::string_view>{"ai_usage", "claude_breakdown", "system_pulse",
                                                  "usage_pulse"}));
}

// Which lane each implemented row takes, decided by what its function may wait on.
TEST(CommandTable, OnlyQuickInMemoryRowsStayOnTheCommandThread) {
  CommandTable table;
  std::set<std::string_view> sync, pane_input, pane_control;
  for (const CommandRow* row : table.rows()) {
    // A row that still has the placeholder function waits on nothing, so its mode says nothing yet
    // about the lane it needs.
    if (row->wrapper == commands::not_implemented) continue;
    if (row->mode == Mode::Sync) sync.insert(row->name);
    if (row->mode == Mode::PaneInput) pane_input.insert(row->name);
    if (row->mode == Mode::PaneControl) pane_control.insert(row->name);
  }
  // Pane input is handled one call after another, so a row that waits would hold up typing in the
  // other panes too. The exact set makes a new entry here a deliberate choice.
  EXPECT_EQ(pane_input, (std::set<std::string_view>{"pty_resize", "pty_write"}));
  // These run tmux (~10 ms): on the pool, so typing into another pane never waits for them.
  EXPECT_EQ(pane_control, (std::set<std::string_view>{"pty_kill", "pty_spawn", "scroll_mode"}));
  // A row that waits on this lane stalls each Sync command queued behind it. An implemented row
  // switched from SyncLong to Sync fails here even when it is not among the samples below.
  EXPECT_EQ(sync, (std::set<std::string_view>{"grant_project_path", "log_viruzezod_event",
                                              "log_viruzezod_events", "pane_name",
                                              "register_pane_startup", "revoke_project_path"}));
  struct Waits {
    std::string_view name;
    const char* on;
  };
  // A sample of the rows that wait, not the full list. The second field is only printed when the
  // check fails; nothing tests that the reason is still true.
  for (const Waits w : {Waits{"memory_add_edge", "a graph lock file and fsync"},
                        Waits{"memory_add_node", "a graph lock file and the embedding model"},
                        Waits{"memory_supersede", "a graph lock file"},
                        Waits{"assistant_log_turn", "a graph lock file"},
                        Waits{"graph_query", "the AI brain"},
                        Waits{"graph_list", "a read of every graph file"},
                        Waits{"ai_brain_health", "the AI brain"},
                        Waits{"pane_capture_text", "a tmux child"},
                        Waits{"close_pane_session", "a tmux child"},
                        Waits{"remote_start", "a child and its lock"},
                        Waits{"user_backup_write", "a disk sync"},
                        Waits{"runtime_log_tail", "a read of the log files"},
                        Waits{"cloud_select", "the hosted database and the keychain"}}) {
    const CommandRow* row = table.find(w.name);
    ASSERT_NE(row, nullptr) << w.name;
    EXPECT_EQ(row->mode, Mode::SyncLong) << w.name << " waits on " << w.on;
  }
}

// Covers a wrong capital, one letter too few, one too many, a leading space, the empty name, and
// names one character below and above the lengths the real rows have.
TEST(CommandTable, MatchesOnlyTheExactName) {
  CommandTable table;
  for (std::string_view miss : {"Graph_list", "graph_lis", "graph_listx", " graph_list", "",
                                "abcdefg", "a234567890123456789012345678901234567890123456789"})
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  ASSERT_NE(table.find("graph_list"), nullptr);
  EXPECT_EQ(table.find("graph_list")->name, "graph_list");
}

// A command reading the same arguments as the log tail, answering what it read.
Reply read_three(const Call& c) {
  // The arguments are checked in the order listed, and the first failure is the answer: with
  // onlyProblems given as "yes" and limit absent, the error names onlyProblems and does not
  // mention limit.
  auto a = commands::read_args(c, commands::arg<std::optional<std::string>>("source"),
                               commands::arg<bool>("onlyProblems"),
                               commands::arg<std::uint64_t>("limit"));
  if (!a) return std::unexpected(a.error());
  auto& [source, only, limit] = *a;
  // A missing source and an explicit null both arrive as an empty optional, so both are answered
  // as null.
  return json{{"source", source ? json(*source) : json(nullptr)}, {"only", only}, {"limit", limit}};
}

// Covers what read_three does not: integers narrower than 64 bits and a list of strings. For the
// line argument, 4294967295 is the largest value accepted and 4294967296 is refused.
Reply read_sizes(const Call& c) {
  auto a = commands::read_args(c, commands::arg<std::uint16_t>("cols"),
                               commands::arg<std::uint32_t>("line"),
                               commands::arg<std::vector<std::string>>("liveIds"));
  if (!a) return std::unexpected(a.error());
  return json{{"cols", std::get<0>(*a)}, {"line", std::get<1>(*a)}, {"ids", std::get<2>(*a)}};
}

// args has to be valid JSON in failing cases too, because the test parses it before it calls the
// command; malformed text would throw there instead of reaching the argument reader.
struct ArgCase {
  const char* wrapper;  // "three" or "sizes"
  const char* args;
  const char* expected;  // the reply as JSON, or the error text
  bool ok;
};

// GoogleTest finds this by the type's namespace and uses it to name the failing case. Without it
// the parameter would be printed as raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.wrapper << " " << c.args; }

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentReading, AnswersTheValueOrTheExactError) {
  const auto& tc = GetParam();
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  const json args = json::parse(tc.args);
  const bool three = std::string_view(tc.wrapper) == "three";
  // The name only supplies the text quoted in errors. The function is chosen on the next line, so
  // the real commands of these names do not run here.
  Call call{three ? "runtime_log_tail" : "pty_resize", args, app};
  Reply r = three ? read_three(call) : read_sizes(call);
  if (tc.ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    // Both sides are compared as parsed JSON, so key order and spacing in the expected text do not
    // matter.
    EXPECT_EQ(*r, json::parse(tc.expected));
  } else {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error(), tc.expected);
  }
}

// An integer argument takes only JSON integers, so 10.0 is refused although its value is whole,
// while 18446744073709551615, the largest 64-bit value, passes. An unknown key such as extra is
// ignored. An array in place of the object has no keys: the optional source passes and
// onlyProblems is reported missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentReading,
    ::testing::Values(
        ArgCase{"three", R"({"onlyProblems":true,"limit":10})",
                R"({"source":null,"only":true,"limit":10})", true},
        ArgCase{"three", R"({"source":null,"onlyProblems":false,"limit":0,"extra":[1]})",
                R"({"source":null,"only":false,"limit":0})", true},
        ArgCase{"three", R"({"source":"brain_err","onlyProblems":true,"limit":18446744073709551615})",
                R"({"source":"brain_err","only":true,"limit":18446744073709551615})", true},
        ArgCase{"three", R"({"limit":10})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: command "
                "runtime_log_tail missing required key onlyProblems",
                false},
        ArgCase{"three", R"([true, 10])",
                "invalid args `onlyProblems` for command `runtime_log_tail`: command "
                "runtime_log_tail missing required key onlyProblems",
                false},
        ArgCase{"three", R"({"source":5,"onlyProblems":true,"limit":1})",
                "invalid args `source` for command `runtime_log_tail`: invalid type: integer `5`, "
                "expected a string",
                false},
        ArgCase{"three", R"({"onlyProblems":null,"limit":1})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: invalid type: null, "
                "expected a boolean",
                false},
        // The first failing argument is the answer, even when a later one is missing too.
        ArgCase{"three", R"({"onlyProblems":"yes"})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: invalid type: string "
                "\"yes\", expected a boolean",
                false},
        ArgCase{"three", R"({"onlyProblems":true,"limit":-1})",
                "invalid args `limit` for command `runtime_log_tail`: invalid type: integer `-1`, "
                "expected u64",
                false},
        ArgCase{"three", R"({"onlyProblems":true,"limit":1.5})",
                "invalid args `limit` for command `runtime_log_tail`: invalid type: floating point "
                "`1.5`, expected u64",
                false},
        ArgCase{"three", R"({"onlyProblems":true,"limit":10.0})",
                "invalid args `limit` for command `runtime_log_tail`: invalid type: floating point "
                "`10.0`, expected u64",
                false},
        ArgCase{"three", R"({"onlyProblems":[],"limit":1})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: invalid type: "
                "sequence, expected a boolean",
                false},
        ArgCase{"three", R"({"onlyProblems":{},"limit":1})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: invalid type: map, "
                "expected a boolean",
                false},
        ArgCase{"three", R"({"onlyProblems":true,"limit":true})",
                "invalid args `limit` for command `runtime_log_tail`: invalid type: boolean "
                "`true`, expected u64",
                false},
        ArgCase{"three", R"({"source":"a\"b\n","onlyProblems":1,"limit":1})",
                "invalid args `onlyProblems` for command `runtime_log_tail`: invalid type: "
                "integer `1`, expected a boolean",
                false},
        ArgCase{"sizes", R"({"cols":0,"line":4294967295,"liveIds":["a","b"]})",
                R"({"cols":0,"line":4294967295,"ids":["a","b"]})", true},
        ArgCase{"sizes", R"({"cols":65536,"line":1,"liveIds":[]})",
                "invalid args `cols` for command `pty_resize`: invalid type: integer `65536`, "
                "expected u16",
                false},
        ArgCase{"sizes", R"({"cols":80.5,"line":1,"liveIds":[]})",
                "invalid args `cols` for command `pty_resize`: invalid type: floating point "
                "`80.5`, expected u16",
                false},
        ArgCase{"sizes", R"({"cols":80,"line":4294967296,"liveIds":[]})",
                "invalid args `line` for command `pty_resize`: invalid type: integer "
                "`4294967296`, expected u32",
                false},
        ArgCase{"sizes", R"({"cols":80,"line":1,"liveIds":"a"})",
                "invalid args `liveIds` for command `pty_resize`: invalid type: string \"a\", "
                "expected a sequence",
                false},
        ArgCase{"sizes", R"({"cols":80,"line":1,"liveIds":["a",7]})",
                "invalid args `liveIds` for command `pty_resize`: invalid type: integer `7`, "
                "expected a string",
                false}));

TEST(ArgumentReading, DescribesStringsOnOneLine) {
  // The quote, the backslash and the newline in the input each come out as two characters, so the
  // description stays on one line inside an error text.
  EXPECT_EQ(commands::describe_found(json("a\"b\\c\nd")), "string \"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(commands::describe_found(json(false)), "boolean `false`");
  EXPECT_EQ(commands::describe_found(json(-3)), "integer `-3`");
}

TEST(ArgumentReading, RawPayloadIsRefusedForAValue) {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  const json args = json::object();
  // The last field marks the payload as raw bytes. With the same empty object and no mark, the
  // optional source would read as null and onlyProblems would be the first error; with it, even
  // source is refused.
  Call call{"runtime_log_tail", args, app, true};
  EXPECT_EQ(read_three(call).error(),
            "invalid args `source` for command `runtime_log_tail`: command runtime_log_tail "
            "expected a value for key source but the IPC call used a bytes payload");
}

TEST(StateRegistry, KeepsTheFirstValueAndNamesMissingState) {
  commands::StateRegistry states;
  auto first = std::make_shared<int>(1);
  EXPECT_TRUE(states.manage(first));
  // A second value of the same type is turned down and the first stays in use, so a caller that
  // ignores the result may be holding an object the commands never see.
  EXPECT_FALSE(states.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*states.get<int>("n", "cmd_name").value(), 1);
  // State is looked up by type, so the registered int does not answer a request for a double. The
  // two strings only fill in the error text.
  EXPECT_EQ(states.get<double>("allowlist", "grant_project_path").error(),
            "state not managed for field `allowlist` on command `grant_project_path`. You must "
            "call `.manage()` before using this command");
}

// Rows for exercising the threads and answers.
std::atomic<int> g_running{0};
// The highest value g_running has reached. It is not lowered when calls end, so the test sets it
// to zero before it starts.
std::atomic<int> g_max_running{0};
std::vector<int> g_order;
// Guards g_order and g_sync_threads while commands run. The test reads both without it, but only
// after collecting the answer to each call it made, when no command is left to write them.
std::mutex g_order_mutex;
std::set<std::thread::id> g_sync_threads;

Reply record_order(const Call& c) {
  const int n = c.args.at("n").get<int>();
  std::lock_guard lock(g_order_mutex);
  g_order.push_back(n);
  g_sync_threads.insert(std::this_thread::get_id());
  return json(n);
}

Reply overlap(const Call&) {
  const int now = ++g_running;
  int seen = g_max_running.load();
  // A failed exchange reloads seen, so the loop stops once this call has stored its count or
  // another has stored one at least as high. If 2 is stored first, the call holding 1 rereads 2
  // and leaves it.
  while (now > seen && !g_max_running.compare_exchange_weak(seen, now)) {
  }
  // Keeps this call counted long enough for the second to arrive. Without the pause the first
  // could finish before the other starts, and the maximum would stay at 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  --g_running;
  return json(nullptr);
}

Reply throws(const Call&) { throw std::runtime_error("boom"); }

// An asynchronous command that waits for its work, as the agent-backed ones do.
std::promise<void> g_release;
// Shared so that several commands can wait on one release. The promise can be set only once and
// then stays ready, so a further test using waiting_async would find its commands no longer
// waiting.
std::shared_future<void> g_released = g_release.get_future().share();
Reply waits(const Call&) {
  g_released.wait();
  return json(nullptr);
}

// A gate that held commands wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals since the last reset and does not go down when calls are let through, so
  // wait_for_waiters(2) means that two calls have reached the gate.
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    // The test and the held commands wait on the same condition variable. Waking just one could
    // pick another held command and leave the test asleep in wait_for_waiters.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Stays open until reset, so a held call that starts after the release passes straight
    // through, as the queued call in the last test does.
    open = true;
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    waiting = 0;
  }
};
Gate g_gate;

Reply held(const Call& c) {
  g_gate.pass();
  // Echoes the arguments, so a test can tell that each future got the answer to its own call.
  return c.args;
}

// What the pane rows saw, in the order they ran: "<name>:<id>:<n>" and the thread.
struct PaneLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::thread::id> threads;
  void add(const Call& c) {
    std::lock_guard lock(mutex);
    // A call without a pane id is logged with a dash, and one without a number with -1: {"n": 5}
    // sent to pane_key_cmd becomes "pane_key_cmd:-:5".
    calls.push_back(fmt::format("{}:{}:{}", c.name, c.args.value("id", std::string("-")),
                                c.args.value("n", -1)));
    threads.insert(std::this_thread::get_id());
  }
  std::vector<std::string> take() {
    // Empties the log as well as returning it, so tests also call this at their start to drop
    // entries from an earlier one.
    std::lock_guard lock(mutex);
    threads.clear();
    return std::exchange(calls, {});
  }
};
PaneLog g_panes;

Reply pane_key(const Call& c) {
  g_panes.add(c);
  return json(nullptr);
}
Reply pane_control(const Call& c) {
  // The gate comes before the log entry, so the entry marks the end of the opening. Logged on
  // entry instead, it would come first even if input had not waited for the opening to finish.
  if (c.args.value("hold", false)) g_gate.pass();
  g_panes.add(c);
  return json(nullptr);
}

// The same held function sits under Sync and SyncLong, so a test can block the command thread and
// a pool thread in the same way and tell the lanes apart by what still gets answered.
constexpr CommandRow kTestRows[] = {
    {"held_sync_cmd", Mode::Sync, held},
    {"held_long_cmd", Mode::SyncLong, held},
    {"pane_key_cmd", Mode::PaneInput, pane_key},
    {"pane_control_cmd", Mode::PaneControl, pane_control},
    {"record_order", Mode::Sync, record_order},
    {"overlap_async", Mode::Async, overlap},
    {"waiting_async", Mode::Async, waits},
    {"throwing_cmd", Mode::Sync, throws},
    {"missing_impl", Mode::Sync, commands::not_implemented},
};

struct Harness {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  // The timer test starts four waiting commands to match these sizes; change them together, or it
  // no longer fills the workers.
  runtime::Runtime rt{4, 4};
  CommandTable table{{std::span<const CommandRow>(kTestRows)}};
  // Kept last so that it is destroyed first, before the runtime, table, emitter and registry it
  // was built from.
  Dispatcher dispatcher{table, commands::AppHandle{states, emitter}, rt};

  std::future<Reply> call(const std::string& name, json args) {
    // Shared because either side may have to answer: the callback when the row exists, or the line
    // after dispatch when no row matched and the callback will not run.
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    const bool found = dispatcher.dispatch(name, std::move(args), [p, count](Reply r) {
      // A second answer would be a fault: set_value would throw.
      EXPECT_EQ(++*count, 1);
      p->set_value(std::move(r));
    });
    if (!found) p->set_value(std::unexpected(commands::not_found(name)));
    return f;
  }
};

TEST(Dispatcher, RunsSynchronousCommandsInDeliveryOrderOnOneThread) {
  Harness h;
  g_order.clear();
  g_sync_threads.clear();
  std::vector<std::future<Reply>> answers;
  for (int i = 0; i < 200; ++i) answers.push_back(h.call("record_order", json{{"n", i}}));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(answers[i].get().value(), json(i));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(g_order, expected);
  EXPECT_EQ(g_sync_threads.size(), 1u);
  // The one thread is not the caller's either, so dispatch hands a Sync command over instead of
  // running it in place.
  EXPECT_FALSE(g_sync_threads.contains(std::this_thread::get_id()));
}

TEST(Dispatcher, AsynchronousCommandsOverlapAndEachGetsItsAnswer) {
  Harness h;
  g_max_running = 0;
  auto a = h.call("overlap_async", json::object());
  auto b = h.call("overlap_async", json::object());
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  // Two calls were made, so 2 is the most there can be; 1 would mean that they ran one after the
  // other.
  EXPECT_EQ(g_max_running.load(), 2);
}

TEST(Dispatcher, WaitingAsynchronousCommandsLeaveTheRuntimesTimersRunning) {
  Harness h;
  // As many waiting commands as the runtime has workers: the timers must still tick.
  std::vector<std::future<Reply>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(h.call("waiting_async", json::object()));
  auto ticked = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The timer keeps firing until the harness is destroyed, which happens after the locals declared
  // below it are gone, so the callback shares ownership of what it uses. The flag lets only the
  // first tick set the promise; a second set_value would throw.
  h.rt.every(std::chrono::milliseconds(0), std::chrono::milliseconds(10), [ticked, once] {
    if (!once->exchange(true)) ticked->set_value();
  });
  auto tick = ticked->get_future();
  const bool ran = tick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before the result is checked, so the commands end whether or not the timer ticked.
  // Otherwise the get calls below would wait for good.
  g_release.set_value();
  for (auto& w : waiting) EXPECT_TRUE(w.get().has_value());
  EXPECT_TRUE(ran) << "a timer did not run while asynchronous commands waited";
}

TEST(Dispatcher, AnswersFailuresAndRefusesUnknownNames) {
  Harness h;
  EXPECT_EQ(h.call("throwing_cmd", json::object()).get().error(), "throwing_cmd failed: boom");
  EXPECT_EQ(h.call("missing_impl", json::object()).get().error(),
            "not implemented yet: missing_impl");
  // Names are case-sensitive. dispatch only reports that no row matched; the error text is
  // supplied by Harness::call.
  EXPECT_EQ(h.call("Record_order", json::object()).get().error(),
            "Command Record_order not found");
  // The table still serves after a failure.
  EXPECT_EQ(h.call("record_order", json{{"n", 7}}).get().value(), json(7));
}

TEST(Dispatcher, RealRowsReadArgumentsBeforeDoingAnything) {
  test_support::TempHome home;
  commands::StateRegistry states;
  events::NullEmitter emitter;
  runtime::Runtime rt{2, 2};
  CommandTable table;
  Dispatcher d{table, commands::AppHandle{states, emitter}, rt};

  // call_now returns the reply directly, so the steps below run strictly in turn. No state is
  // registered yet, and the answer still names the bad argument, which shows that arguments are
  // read first.
  auto tail = d.call_now(*table.find("runtime_log_tail"), json{{"limit", 10}});
  EXPECT_EQ(tail.error(),
            "invalid args `onlyProblems` for command `runtime_log_tail`: command "
            "runtime_log_tail missing required key onlyProblems");

  const auto grant = table.find("grant_project_path");
  // Both arguments are valid this time, so the call gets as far as the missing state.
  auto no_state = d.call_now(*grant, json{{"startupId", "s"}, {"requestedPath", "/"}});
  EXPECT_EQ(no_state.error(),
            "state not managed for field `allowlist` on command `grant_project_path`. You must "
            "call `.manage()` before using this command");

  // Registered after the dispatcher was built, and the next grant finds it: state is looked up at
  // each call, not collected when the dispatcher is made.
  states.manage(std::make_shared<paths::PathAllowlist>());
  std::filesystem::create_directories(home.path() / "proj");
  test_support::write_file(home.path() / "file.txt", "x");
  auto ok = d.call_now(*grant, json{{"startupId", "s"}, {"requestedPath", (home.path() / "proj").string()}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The reply is the canonical path, so the expected value is resolved too; the raw path would
  // differ if the temporary folder were reached through a symbolic link.
  EXPECT_EQ(*ok, json(std::filesystem::canonical(home.path() / "proj").string()));
  EXPECT_EQ(d.call_now(*grant, json{{"startupId", "s"}, {"requestedPath", (home.path() / "file.txt").string()}})
                .error(),
            "granted path is not a directory");
  // Revoking an id that was never granted succeeds with null, so a caller need not track whether a
  // grant took place.
  EXPECT_EQ(d.call_now(*table.find("revoke_project_path"), json{{"startupId", "nobody"}}).value(),
            json(nullptr));
  EXPECT_EQ(d.call_now(*table.find("list_pane_sessions"), json::object()).error(),
            "state not managed for field `startups` on command `list_pane_sessions`. You must call "
            "`.manage()` before using this command");
}

// Waits with a limit, so a call stuck behind a held one is reported as a failure instead of
// hanging on get. The reply stays in the future for the caller to collect.
bool answered(std::future<Reply>& f, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(Dispatcher, PaneInputRunsInOrderOnItsOwnLaneWhileOtherLanesAreHeld) {
  g_gate.reset();
  g_panes.take();
  Harness h;
  // One call waits on the command thread and one on the pool, as a lock wait would.
  auto on_thread = h.call("held_sync_cmd", json{{"n", 1}});
  auto on_pool = h.call("held_long_cmd", json{{"n", 2}});
  // Both lanes must really be blocked before any input is sent; otherwise the keys could finish
  // first and the test would prove nothing.
  g_gate.wait_for_waiters(2);
  std::vector<std::future<Reply>> keys;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    // Mixes two panes, starting b:0, a:1, a:2, b:3, so the comparison below also catches input
    // grouped by pane instead of kept in delivery order.
    const std::string id = i % 3 == 0 ? "b" : "a";
    keys.push_back(h.call("pane_key_cmd", json{{"id", id}, {"n", i}}));
    expected.push_back(fmt::format("pane_key_cmd:{}:{}", id, i));
  }
  for (auto& k : keys) ASSERT_TRUE(answered(k)) << "pane input waited behind a held command";
  // Still unanswered after all 300 keys, so the input overtook both held calls and did not merely
  // run once they had ended.
  EXPECT_EQ(on_thread.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(on_pool.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(g_panes.mutex);
    EXPECT_EQ(g_panes.calls, expected);  // delivery order across panes too
    EXPECT_EQ(g_panes.threads.size(), 1u);
    EXPECT_FALSE(g_panes.threads.contains(std::this_thread::get_id()));
  }
  g_gate.release();
  EXPECT_EQ(on_thread.get().value(), json({{"n", 1}}));
  EXPECT_EQ(on_pool.get().value(), json({{"n", 2}}));
}

TEST(Dispatcher, APanesCallsWaitForItsOpeningAndItsOpeningForThem) {
  g_gate.reset();
  g_panes.take();
  Harness h;
  // Pane "a" is opening on the pool (held); its input waits, pane "b"'s does not.
  auto open_a = h.call("pane_control_cmd", json{{"id", "a"}, {"n", 0}, {"hold", true}});
  // The opening has to be under way before input for the pane is sent, so that the input finds
  // something to wait for.
  g_gate.wait_for_waiters(1);
  auto key_a1 = h.call("pane_key_cmd", json{{"id", "a"}, {"n", 1}});
  auto key_b = h.call("pane_key_cmd", json{{"id", "b"}, {"n", 2}});
  // Waiting here also fixes the log order: entry b:2 is written before the input without an id is
  // even sent, which the last check relies on.
  ASSERT_TRUE(answered(key_b));
  EXPECT_EQ(key_a1.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A second opening of "a" waits for the input before it, and the input after it for it.
  auto reopen_a = h.call("pane_control_cmd", json{{"id", "a"}, {"n", 3}});
  auto key_a4 = h.call("pane_key_cmd", json{{"id", "a"}, {"n", 4}});
  // Input without a pane id has nothing to wait for.
  auto no_id = h.call("pane_key_cmd", json{{"n", 5}});
  ASSERT_TRUE(answered(no_id));
  g_gate.release();
  for (auto* f : {&open_a, &key_a1, &reopen_a, &key_a4}) ASSERT_TRUE(answered(*f));
  const auto calls = g_panes.take();
  const std::vector<std::string> pane_a_expected = {"pane_control_cmd:a:0", "pane_key_cmd:a:1",
                                                    "pane_control_cmd:a:3", "pane_key_cmd:a:4"};
  // Picks out pane "a", whose four calls must run exactly in the order they were sent: opening,
  // key, reopening, key.
  std::vector<std::string> pane_a;
  for (const auto& c : calls)
    if (c.find(":a:") != std::string::npos) pane_a.push_back(c);
  EXPECT_EQ(pane_a, pane_a_expected);
  // "b" and the unnamed input ran while "a" was still opening.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{"pane_key_cmd:b:2", "pane_key_cmd:-:5"}));
}

TEST(Dispatcher, CallsStillOnThePoolAreAnsweredAfterTheDispatcherIsGone) {
  g_gate.reset();
  g_panes.take();
  commands::StateRegistry states;
  events::NullEmitter emitter;
  runtime::Runtime rt{2, 2};
  CommandTable table{{std::span<const CommandRow>(kTestRows)}};
  // Held by pointer so that the test can destroy it while calls are still running. The table,
  // runtime, emitter and registry are declared before it and live on to the end.
  auto dispatcher = std::make_unique<Dispatcher>(table, commands::AppHandle{states, emitter}, rt);
  auto call = [&](const std::string& name, json args) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    EXPECT_TRUE(
        dispatcher->dispatch(name, std::move(args), [p](Reply r) { p->set_value(std::move(r)); }));
    return f;
  };
  // Both pool threads held: one by a long call, one by a pane still opening.
  auto long_call = call("held_long_cmd", json{{"n", 1}});
  auto opening = call("pane_control_cmd", json{{"id", "a"}, {"n", 2}, {"hold", true}});
  g_gate.wait_for_waiters(2);
  // One call waits for a pool thread, one keystroke for its pane.
  auto queued = call("held_long_cmd", json{{"n", 4}});
  // This key waits on the opening of its pane, not on a free thread, so something other than the
  // dispatcher has to start it once the opening ends.
  auto key = call("pane_key_cmd", json{{"id", "a"}, {"n", 3}});
  dispatcher.reset();  // freed: what runs on the pool from now on must not reach into it
  g_gate.release();
  for (auto* f : {&long_call, &opening, &queued, &key}) ASSERT_TRUE(answered(*f));
  EXPECT_EQ(long_call.get().value(), json({{"n", 1}}));
  EXPECT_EQ(queued.get().value(), json({{"n", 4}}));
  EXPECT_TRUE(key.get().has_value()) << "input waiting for its pane was not run";
  // The key ran after its pane's opening even though the dispatcher was already gone. The two
  // held_long_cmd calls leave no entry, because held does not write to this log.
  EXPECT_EQ(g_panes.take(), (std::vector<std::string>{"pane_control_cmd:a:2", "pane_key_cmd:a:3"}));
}

}  // namespace
}  // namespace dispatcher_test
