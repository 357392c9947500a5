// Command rows of the start-up subsystem: the log viewer and the page's own log events.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "support/log_view.hpp"

namespace commands {
namespace {

// The source may be left out, but `onlyProblems` and `limit` must be sent, as no default is filled
// in here.
Reply runtime_log_tail(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("source"), arg<bool>("onlyProblems"),
                     arg<std::uint64_t>("limit"));
  if (!a) return std::unexpected(a.error());
  auto& [source, only_problems, limit] = *a;
  return to_reply(log_view::runtime_log_tail(source, only_problems, limit));
}

// The event is taken as raw JSON, so its shape is not checked here. Once the arguments are read,
// the reply is null.
Reply log_viruzezod_event(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<nlohmann::json>("event"));
  if (!a) return std::unexpected(a.error());
  auto& [id, event] = *a;
  log_view::log_viruzezod_event(id, event);
  return ok_null();
}

Reply log_viruzezod_events(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<std::vector<nlohmann::json>>("events"));
  if (!a) return std::unexpected(a.error());
  auto& [id, events] = *a;
  log_view::log_viruzezod_events(id, events);
  return ok_null();
}

Reply open_notification_settings(const Call&) {
  return to_reply(log_view::open_notification_settings());
}

// The two event rows use Mode::Sync, which keeps them on the command thread in delivery order. On
// the pool, later events could overtake earlier ones in the log.
constexpr CommandRow kStartupRows[] = {
    {"log_viruzezod_event", Mode::Sync, log_viruzezod_event},
    {"log_viruzezod_events", Mode::Sync, log_viruzezod_events},
    {"open_notification_settings", Mode::SyncLong, open_notification_settings},
    {"runtime_log_tail", Mode::SyncLong, runtime_log_tail},
};

}  // namespace

std::span<const CommandRow> startup_rows() { return kStartupRows; }

}  // namespace commands
