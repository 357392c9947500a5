#include "support/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <system_error>

#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace logging {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Lines waiting for the writer; past this the oldest waiting line gives way, so a caller never
// blocks on the disk. The queue is built whole at start (each slot is ~400 bytes), and 8192
// slots cost the headless shell a tenth of its start-up in fresh pages.
constexpr std::size_t kQueueLines = 2048;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

spdlog::level::level_enum spdlog_level(Level level) noexcept {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Text that must be valid UTF-8 in the file: the viewer refuses a file that is not.
std::string valid_text(std::string_view s) {
  return text::is_valid_utf8(s) ? std::string(s) : text::utf8_lossy(s);
}

void append_message(std::string& out, std::string_view message) {
  for (char c : valid_text(message)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
}

// The viewer classifies a line by the first " ERROR ", " WARN ", … it contains, so a value
// must never hold one. Compact JSON has no spaces outside strings, so each such space sits
// inside a string literal, where \u0020 decodes to the same text.
void append_value(std::string& out, const nlohmann::json& value) {
  static constexpr std::string_view kWords[] = {"ERROR ", "WARN ", "INFO ", "DEBUG ", "TRACE "};
  const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view s = dumped;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool forged = false;
    if (s[i] == ' ')
      for (auto w : kWords)
        if (s.substr(i + 1).starts_with(w)) forged = true;
    if (forged) out += "\\u0020";
    else out += s[i];
  }
}

std::string timestamp(TimePoint at) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(at);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

int day_number(TimePoint at) {
  return static_cast<int>(std::chrono::floor<std::chrono::days>(at).time_since_epoch().count());
}

using unique_fd::write_all;

// Creates the missing folders of `dir` as 0700; failures are left for the file open to report.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    ::mkdir(p.c_str(), 0700);
  }
}

// The spdlog sink: formats with the logger's "%v" pattern (the line is complete already) and
// hands it to the daily file. Counts completed flushes so `flush()` can wait for one.
class DailySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DailySink(detail::DailyFile file) : file_(std::move(file)) {}

  std::uint64_t flushes() {
    std::lock_guard lock(flush_mutex_);
    return flushes_;
  }
  bool wait_flush_after(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(flush_mutex_);
    return flushed_.wait_for(lock, timeout, [&] { return flushes_ > seen; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    auto written = file_.write(std::string_view(buf.data(), buf.size()), msg.time);
    // The log cannot report its own failure in itself: stderr says when lines start being
    // lost and, once a line is stored again, how many were.
    if (!written) {
      if (dropped_++ == 0)
        std::fprintf(stderr, "plorin: log line not written (%s); log lines are dropped until writing works again\n",
                     written.error().c_str());
    } else if (dropped_ > 0) {
      std::fprintf(stderr, "plorin: log writing works again; %llu log line(s) were dropped\n",
                   static_cast<unsigned long long>(dropped_));
      dropped_ = 0;
    }
  }
  // Lines go out with one write(2) each and are never buffered here.
  void flush_() override {
    {
      std::lock_guard lock(flush_mutex_);
      ++flushes_;
    }
    flushed_.notify_all();
  }

 private:
  detail::DailyFile file_;
  std::uint64_t dropped_ = 0;  // lines lost since the last one written
  std::mutex flush_mutex_;
  std::condition_variable flushed_;
  std::uint64_t flushes_ = 0;
};

struct Installed {
  Filter filter;
  Clock clock;
  std::shared_ptr<DailySink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
  // Declared last so it goes first: its destructor writes out the queue and joins the thread.
  std::shared_ptr<spdlog::details::thread_pool> pool;
};

// Function-local so that nothing depends on the order of static initialisation.
struct Globals {
  std::atomic<std::shared_ptr<const Installed>> current;
  std::mutex install_mutex;
  bool installed_once = false;
  std::mutex flush_mutex;
};
Globals& globals() {
  static Globals g;
  return g;
}

void drain(const Installed& st) {
  std::lock_guard lock(globals().flush_mutex);
  const std::uint64_t seen = st.sink->flushes();
  // The flush request travels through the queue behind every earlier line. Under overflow it
  // can itself be dropped, so it is sent again; the bound keeps a stuck disk from hanging exit.
  for (int attempt = 0; attempt < 10; ++attempt) {
    st.logger->flush();
    if (st.sink->wait_flush_after(seen, std::chrono::seconds(1))) return;
  }
}

}  // namespace

// --- Filter ---------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::optional<Level> bare;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (part.empty()) return std::nullopt;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      bare = *level;
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      const std::string_view level_text = trim(part.substr(eq + 1));
      if (target.empty() || level_text.find('=') != std::string_view::npos) return std::nullopt;
      for (char c : target)
        if (is_space(c)) return std::nullopt;
      auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      bool replaced = false;
      for (auto& d : f.directives_)
        if (d.target == target) {
          d.level = *level;
          replaced = true;
        }
      if (!replaced) f.directives_.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (bare) f.default_level_ = *bare;
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  Level threshold = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    const bool match = target == d.target ||
                       (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                        target.substr(d.target.size(), 2) == "::");
    if (match && (!matched || d.target.size() > best)) {
      matched = true;
      best = d.target.size();
      threshold = d.level;
    }
  }
  return threshold != Level::Off && level >= threshold;
}

Filter filter_from_env() {
  if (const char* v = std::getenv("VESKEL_LOG"); v && *v)
    if (auto f = Filter::parse(v)) return *f;
  return Filter::default_filter();
}

// --- Lines ----------------------------------------------------------------------------------

std::string format_line(TimePoint at, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  std::string out = timestamp(at);
  out += ' ';
  out += level_name(level);
  out += ' ';
  append_message(out, target);
  out += ": ";
  append_message(out, message);
  for (const auto& [key, value] : fields) {
    out += ' ';
    append_message(out, key);
    out += '=';
    append_value(out, value);
  }
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return format_line(std::chrono::system_clock::now(), level, target, message, fields);
}

// --- The installed logger -------------------------------------------------------------------

bool enabled(Level level, std::string_view target) noexcept {
  const auto st = globals().current.load();
  return st && st->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const auto st = globals().current.load();
  if (!st || !st->filter.enabled(level, target)) return;
  try {
    // Stamped here, not on the writer thread, so the line and its file carry the event's time.
    const TimePoint at = st->clock();
    const std::string line = format_line(at, level, target, message, fields);
    st->logger->log(at, spdlog::source_loc{}, spdlog_level(level), line);
  } catch (...) {
    // Logging must never take its caller down; a line that cannot be built is lost.
  }
}

void flush() {
  if (const auto st = globals().current.load()) drain(*st);
}

struct Guard::Impl {
  std::shared_ptr<const Installed> state;
  ~Impl() {
    auto expected = state;
    globals().current.compare_exchange_strong(expected, nullptr);
    drain(*state);
    // Lines logged by a thread still holding the state are written when it lets go of it.
  }
};

Guard::Guard() noexcept = default;
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() = default;

std::expected<Guard, std::string> install(const std::filesystem::path& dir, const Filter& filter) {
  return install(dir, filter, Clock{});
}

std::expected<Guard, std::string> install(const std::filesystem::path& dir, const Filter& filter,
                                          Clock clock) {
  auto& g = globals();
  std::lock_guard lock(g.install_mutex);
  if (g.installed_once) return Guard{};
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };

  make_private_dirs(dir);
  detail::DailyFile file(dir);
  if (auto opened = file.open_for(clock()); !opened)
    return std::unexpected("failed to initialize the rolling log file: " + opened.error());

  auto st = std::make_shared<Installed>();
  st->filter = filter;
  st->clock = std::move(clock);
  st->sink = std::make_shared<DailySink>(std::move(file));
  st->pool = std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1, [] {
    pthread_setname_np(pthread_self(), "log-writer");
  });
  st->logger = std::make_shared<spdlog::async_logger>(
      "runtime", st->sink, st->pool, spdlog::async_overflow_policy::overrun_oldest);
  st->logger->set_level(spdlog::level::trace);  // our filter has decided already
  st->logger->set_pattern("%v");
  st->logger->flush_on(spdlog::level::off);

  std::shared_ptr<const Installed> shared = std::move(st);
  g.current.store(shared);
  g.installed_once = true;
  Guard guard;
  guard.impl_ = std::make_unique<Guard::Impl>();
  guard.impl_->state = std::move(shared);
  return guard;
}

void log_startup_events(const std::filesystem::path& log_dir) {
  event(Level::Info, "lifecycle", "tracing initialized", {{"log_dir", log_dir.string()}});
  event(Level::Info, "lifecycle", "VeskelAI starting", {{"version", "0.1.0"}});
}

// --- Daily files ----------------------------------------------------------------------------

namespace detail {

std::string daily_file_name(TimePoint at) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(at)};
  return fmt::format("runtime.log.{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

DailyFile::DailyFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyFile::DailyFile(DailyFile&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), day_(o.day_), fd_(o.fd_) {
  o.fd_ = -1;
}

DailyFile& DailyFile::operator=(DailyFile&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::move(o.dir_);
    path_ = std::move(o.path_);
    day_ = o.day_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DailyFile::~DailyFile() { close(); }

void DailyFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> DailyFile::open_for(TimePoint at) {
  const auto path = dir_ / daily_file_name(at);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), os_error(errno)));
  // A writer killed mid-line leaves a torn last line; end it so the next line stands alone.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n')
    write_all(fd, "\n");
  close();
  fd_ = fd;
  path_ = path;
  day_ = day_number(at);
  return {};
}

std::expected<void, std::string> DailyFile::write(std::string_view line, TimePoint at) {
  if (fd_ < 0 || day_number(at) != day_) {
    if (auto opened = open_for(at); !opened) return opened;
  }
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  if (write_all(fd_, line)) return {};
  const int err = errno;
  // A full disk takes part of a line: cut it off, so the file holds whole lines only.
  if (sized) (void)::ftruncate(fd_, st.st_size);
  std::string failure = fmt::format("{}: {}", path_.string(), os_error(err));
  close();  // reopened for the next line
  return std::unexpected(std::move(failure));
}

}  // namespace detail

}  // namespace logging
