#include "commands/dispatcher.hpp"

#include <cstring>
#include <exception>
#include <fmt/format.h>

#include "support/logging.hpp"

namespace commands {

Reply not_implemented(const Call& call) {
  return std::unexpected(fmt::format("not implemented yet: {}", call.name));
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandTable::CommandTable()
    : CommandTable({startup_rows(), panes_rows(), agents_rows(), work_items_rows(),
                    missions_repo_rows(), mission_records_rows(), sources_rows(),
                    workspace_rows(), graph_rows(), ai_brain_rows()}) {}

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

Dispatcher::Dispatcher(const CommandTable& table, AppHandle app, runtime::Runtime& runtime)
    : table_(table), app_(app), runtime_(runtime), command_thread_([this] { command_loop(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  command_thread_.join();
}

Reply Dispatcher::call_now(const CommandRow& row, const nlohmann::json& args) {
  Call call{row.name, args, app_};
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

void Dispatcher::run_job(Job& job) {
  Reply reply = call_now(*job.row, job.args);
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
  Job job{row, std::move(args), std::move(respond)};
  switch (row->mode) {
    case Mode::Sync: {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
      }
      wake_.notify_one();
      break;
    }
    // Asynchronous wrappers are plain functions that wait for their work (an agent's summary,
    // a remote task) for up to minutes; on the runtime's few workers a handful of them would
    // starve its timers (the session-hook watcher, the capture), so they share the blocking pool.
    case Mode::Async:
    case Mode::SyncLong:
    case Mode::Blocking:
      runtime_.spawn_blocking([this, j = std::make_shared<Job>(std::move(job))] { run_job(*j); });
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
    run_job(job);
  }
}

}  // namespace commands
