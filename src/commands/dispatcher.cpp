#include "commands/dispatcher.hpp"

#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <unordered_map>
#include <vector>

#include "support/logging.hpp"

namespace commands {

Reply not_implemented(const Call& call) {
  return std::unexpected(fmt::format("not implemented yet: {}", call.name));
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Nothing a wrapper throws leaves the dispatcher: it becomes the call's error answer.
Reply call_row(AppHandle app, const CommandRow& row, const nlohmann::json& args) {
  Call call{row.name, args, app};
  try {
    return row.wrapper(call);
  } catch (const std::exception& e) {
    logging::event(logging::Level::Error, "cmd", "command threw",
                   {{"cmd", row.name}, {"error", e.what()}});
    return std::unexpected(fmt::format("{} failed: {}", row.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} failed", row.name));
  }
}

}  // namespace

CommandTable::CommandTable()
    : CommandTable({startup_rows(), panes_rows(), agents_rows(), work_items_rows(),
                    missions_repo_rows(), mission_records_rows(), sources_rows(),
                    workspace_rows(), graph_rows(), ai_brain_rows(), page_state_rows(),
                    cloud_rows()}) {}

CommandTable::CommandTable(std::vector<std::span<const CommandRow>> groups) {
  for (auto group : groups)
    for (const auto& row : group) {
      all_.push_back(&row);
      if (row.name.size() >= kMinName && row.name.size() <= kMaxName)
        by_length_[row.name.size()].push_back(&row);
    }
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandRow* row : by_length_[name.size()])
    if (std::memcmp(row->name.data(), name.data(), name.size()) == 0) return row;
  return nullptr;
}

// The pane lane: one thread running pane input in delivery order. Calls naming the same pane
// are also kept in order against that pane's PaneControl on the pool: a keystroke or resize sent
// while its pane is still opening waits for it (instead of finding no pane and being dropped),
// and a pane reopened right after a kill opens only once the kill is done.
struct Dispatcher::PaneLane : std::enable_shared_from_this<PaneLane> {
  PaneLane(AppHandle a, runtime::Runtime& r) : app(a), runtime(r) {}

  struct Pane {
    std::size_t on_lane = 0;  // its input queued for or running on the lane
    bool opening = false;     // its PaneControl running on the pool
    std::deque<Job> held;     // delivered behind those and not startable yet, in order
  };
  // What to start once the mutex is released.
  struct Starts {
    std::vector<Job> opens;
    std::vector<Job> here;  // input after the lane thread is gone: answered on this thread
    bool woke = false;
  };

  AppHandle app;
  runtime::Runtime& runtime;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> ready;                         // for the lane thread, in order
  std::unordered_map<std::string, Pane> panes;  // only panes with a call in progress
  bool stopping = false;

  static bool opens(const Job& job) { return job.row->mode == Mode::PaneControl; }

  // The next four with the mutex held.
  bool can_start(const Pane& p, const Job& job) const {
    return opens(job) ? !p.opening && p.on_lane == 0 : !p.opening;
  }
  void start(Pane* p, Job job, Starts& out) {
    if (opens(job)) {
      if (p) p->opening = true;
      out.opens.push_back(std::move(job));
      return;
    }
    if (p) ++p->on_lane;
    if (stopping) {
      out.here.push_back(std::move(job));
    } else {
      ready.push_back(std::move(job));
      out.woke = true;
    }
  }
  void place(Job job, Starts& out) {
    if (!job.pane) return start(nullptr, std::move(job), out);  // no pane to keep in step with
    Pane& p = panes[*job.pane];
    if (p.held.empty() && can_start(p, job)) return start(&p, std::move(job), out);
    p.held.push_back(std::move(job));
  }
  void release(const std::string& id, Starts& out) {
    auto it = panes.find(id);
    if (it == panes.end()) return;
    Pane& p = it->second;
    while (!p.held.empty() && can_start(p, p.held.front())) {
      Job next = std::move(p.held.front());
      p.held.pop_front();
      start(&p, std::move(next), out);
    }
    if (!p.opening && p.on_lane == 0 && p.held.empty()) panes.erase(it);
  }

  void launch(Starts& out) {
    if (out.woke) wake.notify_one();
    for (auto& job : out.opens)
      runtime.spawn_blocking([self = shared_from_this(), j = std::make_shared<Job>(std::move(job))] {
        self->run(*j);
      });
    for (auto& job : out.here) run(job);
  }

  void submit(Job job) {
    Starts out;
    {
      std::lock_guard lock(mutex);
      place(std::move(job), out);
    }
    launch(out);
  }

  void run(Job& job) {
    run_job(app, job);
    if (!job.pane) return;
    Starts out;
    {
      std::lock_guard lock(mutex);
      if (auto it = panes.find(*job.pane); it != panes.end()) {
        if (opens(job)) it->second.opening = false;
        else --it->second.on_lane;
        release(*job.pane, out);
      }
    }
    launch(out);
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !ready.empty(); });
        if (ready.empty()) return;  // stopping, and everything ready has been answered
        job = std::move(ready.front());
        ready.pop_front();
      }
      run(job);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
  }
};

Dispatcher::Dispatcher(const CommandTable& table, AppHandle app, runtime::Runtime& runtime)
    : table_(table),
      app_(app),
      runtime_(runtime),
      panes_(std::make_shared<PaneLane>(app, runtime)),
      command_thread_([this] { command_loop(); }),
      pane_thread_([lane = panes_] { lane->loop(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  panes_->stop();
  command_thread_.join();
  pane_thread_.join();
}

Reply Dispatcher::call_now(const CommandRow& row, const nlohmann::json& args) {
  return call_row(app_, row, args);
}

// Static, with the handle by value: pool tasks run it after the dispatcher may be gone.
void Dispatcher::run_job(AppHandle app, Job& job) {
  Reply reply = call_row(app, *job.row, job.args);
  try {
    job.respond(std::move(reply));
  } catch (const std::exception& e) {
    logging::event(logging::Level::Error, "cmd", "answer could not be delivered",
                   {{"cmd", job.row->name}, {"error", e.what()}});
  }
}

bool Dispatcher::dispatch(std::string name, nlohmann::json args, Responder respond) {
  const CommandRow* row = table_.find(name);
  if (!row) return false;
  Job job{row, std::move(args), std::move(respond), std::nullopt};
  switch (row->mode) {
    case Mode::Sync: {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
      }
      wake_.notify_one();
      break;
    }
    case Mode::PaneInput:
    case Mode::PaneControl: {
      if (job.args.is_object())
        if (auto it = job.args.find("id"); it != job.args.end() && it->is_string())
          job.pane = it->get<std::string>();
      panes_->submit(std::move(job));
      break;
    }
    // Asynchronous wrappers are plain functions that wait for their work (an agent's summary,
    // a remote task) for up to minutes; on the runtime's few workers a handful of them would
    // starve its timers (the session-hook watcher, the capture), so they share the blocking pool.
    case Mode::Async:
    case Mode::SyncLong:
    case Mode::Blocking:
      runtime_.spawn_blocking(
          [app = app_, j = std::make_shared<Job>(std::move(job))] { run_job(app, *j); });
      break;
  }
  return true;
}

void Dispatcher::command_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything delivered has been answered
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_job(app_, job);
  }
}

}  // namespace commands
