// The command table and the dispatcher: exact-name lookup, and each invocation run on the
// thread its mode asks for, with exactly one answer. Typing never waits behind another command:
// pane input has a lane of its own, and whatever may wait runs on the blocking pool.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/context.hpp"
#include "support/runtime.hpp"

namespace commands {

// A row's lane follows from what its function may wait on. Anything beyond memory (a lock file,
// a child process, the network, the AI brain, a disk sync, a read of a whole store or log) is
// SyncLong; only quick in-memory work is Sync, since the command thread runs one call at a time;
// PaneInput is for keystrokes and resizes alone. Rows still answering "not implemented yet"
// choose when their function is written.
enum class Mode : unsigned char {
  Sync,       // quick and in memory: one at a time, in delivery order, on the command thread
  SyncLong,   // synchronous for the page, but may wait: runs on the blocking pool instead
  Async,      // a task on the runtime's workers
  Blocking,   // handed whole to the runtime's blocking pool
  PaneInput,  // input to the pane named by `id`: on the pane lane, in delivery order
  PaneControl,  // opens, kills or switches the pane named by `id`, running tmux: on the blocking
                // pool, so no other pane's typing waits for it; that pane's later calls wait
                // for it, and it waits for that pane's earlier ones
};

using Wrapper = Reply (*)(const Call&);

struct CommandRow {
  std::string_view name;
  Mode mode;
  Wrapper wrapper;
};

// The rows of each subsystem, one file each under commands/.
std::span<const CommandRow> startup_rows();
std::span<const CommandRow> panes_rows();
std::span<const CommandRow> agents_rows();
std::span<const CommandRow> work_items_rows();
std::span<const CommandRow> missions_repo_rows();
std::span<const CommandRow> mission_records_rows();
std::span<const CommandRow> sources_rows();
std::span<const CommandRow> workspace_rows();
std::span<const CommandRow> graph_rows();
std::span<const CommandRow> ai_brain_rows();
std::span<const CommandRow> page_state_rows();
std::span<const CommandRow> cloud_rows();

// Answer of a command that is in the table but whose subsystem is not built yet.
Reply not_implemented(const Call& call);

// Exact, case-sensitive lookup over the whole table without allocation: names are bucketed by
// length once, then compared byte for byte within the bucket.
class CommandTable {
 public:
  static constexpr std::size_t kMinName = 8;
  static constexpr std::size_t kMaxName = 48;

  CommandTable();  // every subsystem's rows
  explicit CommandTable(std::vector<std::span<const CommandRow>> groups);

  const CommandRow* find(std::string_view name) const noexcept;
  std::span<const CommandRow* const> rows() const noexcept { return all_; }

 private:
  std::vector<const CommandRow*> all_;
  std::array<std::vector<const CommandRow*>, kMaxName + 1> by_length_;
};

// The one-shot channel back to the page.
using Responder = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, AppHandle app, runtime::Runtime& runtime);
  // Answers the calls queued for the command thread and the pane lane, then stops both. Calls
  // still running on the pool answer later (through `app`, which must outlive the pool), and
  // pane input waiting for them is answered on the pool thread.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Hands one invocation to its command. Returns false, without calling `respond`, when the
  // name is not in the table (the shell answers "Command {} not found"). Otherwise `respond`
  // is called exactly once, on whichever thread the command ran.
  bool dispatch(std::string name, nlohmann::json args, Responder respond);

  // Runs the wrapper on the calling thread (for tests and benchmarks).
  Reply call_now(const CommandRow& row, const nlohmann::json& args);

  const CommandTable& table() const noexcept { return table_; }

 private:
  struct Job {
    const CommandRow* row = nullptr;
    nlohmann::json args;
    Responder respond;
    std::optional<std::string> pane;  // PaneInput and PaneControl: the pane acted on, when named
  };
  struct PaneLane;  // shared with pool tasks, which may outlive the dispatcher
  static void run_job(AppHandle app, Job& job);
  void command_loop();

  const CommandTable& table_;
  AppHandle app_;
  runtime::Runtime& runtime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::shared_ptr<PaneLane> panes_;
  std::thread command_thread_;
  std::thread pane_thread_;
};

std::string not_found(std::string_view name);

}  // namespace commands
