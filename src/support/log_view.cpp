#include "support/log_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace log_view {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxLines = 4000;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The newest entry whose name begins with "runtime.log"; an unreadable time counts as oldest,
// equal times go to the later name so the choice does not depend on listing order.
std::optional<fs::path> newest_runtime_log(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  std::string best_name;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::utf8_lossy(it->path().filename().native());
    if (!name.starts_with("runtime.log")) continue;
    std::error_code time_ec;
    auto time = it->last_write_time(time_ec);
    if (time_ec) time = fs::file_time_type::min();
    if (!best || time > best_time || (time == best_time && name > best_name)) {
      best = it->path();
      best_time = time;
      best_name = name;
    }
  }
  return best;
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("read {}: {}", text::utf8_lossy(path.native()), reason));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string data;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

// Lines end at "\n" with an optional "\r" before it; a final line without an end counts, and
// the end of the last line starts no further empty one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string_view level_of(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLevels{{
      {" ERROR ", "ERROR"},
      {" WARN ", "WARN"},
      {" INFO ", "INFO"},
      {" DEBUG ", "DEBUG"},
      {" TRACE ", "TRACE"},
  }};
  for (const auto& [word, level] : kLevels)
    if (line.find(word) != std::string_view::npos) return level;
  return "";
}

bool mentions_problem(std::string_view line) {
  static constexpr std::string_view kWords[] = {"error",  "traceback", "exception",
                                                "panic",  "failed",    "warning"};
  const std::string lower = text::ascii_lower(line);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool on_path(std::string_view program, std::string_view path_var) {
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t colon = path_var.find(':', start);
    if (colon == std::string_view::npos) colon = path_var.size();
    std::string_view dir = path_var.substr(start, colon - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace

fs::path logs_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    return fs::path(state) / "VeskelAI" / "logs";
  // An empty HOME would turn the folder into a path relative to wherever we were started.
  if (const char* home = std::getenv("HOME"); home && *home && text::is_valid_utf8(home))
    return fs::path(home) / ".local" / "state" / "VeskelAI" / "logs";
  return fs::path("./logs");
}

void to_json(nlohmann::json& j, const LogLine& line) {
  j = nlohmann::json{{"level", line.level}, {"text", line.text}};
}

std::expected<std::vector<LogLine>, std::string> runtime_log_tail(
    const std::optional<std::string>& source, bool only_problems, std::uint64_t limit) {
  // Lines wait in the writer's queue; a loaded machine can hold them there for seconds, and a
  // tail that leaves out what was logged before it was asked for reads as if it never happened.
  logging::flush();
  return runtime_log_tail_in(logs_dir(), source, only_problems, limit);
}

std::expected<std::vector<LogLine>, std::string> runtime_log_tail_in(
    const fs::path& dir, const std::optional<std::string>& source, bool only_problems,
    std::uint64_t limit) {
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxLines);

  std::optional<fs::path> file;
  if (source == "brain_err") file = dir / "brain.err.log";
  else if (source == "brain_out") file = dir / "brain.out.log";
  else file = newest_runtime_log(dir);
  if (!file) return std::vector<LogLine>{};
  std::error_code ec;
  if (const auto st = fs::status(*file, ec); ec || !fs::exists(st)) return std::vector<LogLine>{};

  auto content = read_text(*file);
  if (!content) return std::unexpected(content.error());
  const auto lines = split_lines(*content);

  std::vector<LogLine> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < limit; ++it) {
    const std::string_view level = level_of(*it);
    if (only_problems && level != "ERROR" && level != "WARN" && !mentions_problem(*it)) continue;
    kept.push_back({std::string(level), std::string(*it)});
  }
  return kept;
}

void log_viruzezod_event(const std::string& id, const nlohmann::json& event) {
  if (!logging::enabled(logging::Level::Info, "viruzezod")) return;
  logging::event(logging::Level::Info, "viruzezod", "event",
                 {{"id", id},
                  {"event", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
}

void log_viruzezod_events(const std::string& id, const std::vector<nlohmann::json>& events) {
  for (const auto& event : events) log_viruzezod_event(id, event);
}

std::expected<void, std::string> open_notification_settings() {
  // The child gets the augmented PATH, so that is the one searched.
  if (!on_path("gnome-control-center", env_support::augmented_path()))
    return std::unexpected("failed to open notification settings: " + os_error(ENOENT));
  auto started = env_support::spawn_detached(
      env_support::child_spec({"gnome-control-center", "notifications"}));
  if (!started) return std::unexpected("failed to open notification settings: " + started.error());
  return {};
}

}  // namespace log_view
