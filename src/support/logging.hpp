// Structured runtime logging: one line per event, written by a background thread to the daily
// file "runtime.log.YYYY-MM-DD" (UTC) in the log folder.
//
// Line format: `<RFC 3339 UTC, microseconds>Z <LEVEL right-aligned in 5> <target>: <message>
// key=value ...`. Field values are written as compact JSON (strings quoted and escaped), so an
// event always stays on one line and no outside text can forge a level word.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr std::string_view kDefaultFilter = "info,corvane=debug,corvane_lib=debug";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Directives "level" or "target=level", comma separated; levels trace, debug, info, warn,
// error, off in any case; white space around a directive, its target and its level is ignored.
// A directive for `name` matches the target `name` and every `name::…` (not `namex`); the
// longest matching directive wins, then the bare level, then "error". A later directive for
// the same target replaces an earlier one. Anything else (an empty directive, an unknown level,
// an empty target, "a=b=c") does not parse.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();
  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // each target once
  Level default_level_ = Level::Error;
};

using Field = std::pair<std::string_view, nlohmann::json>;

// Formats one line (without the line end) stamped `at`, or the current time. Never throws for
// bad input: invalid UTF-8 in a value is replaced, line breaks in the message are escaped, and
// a level word inside a value gets its leading space written as \u0020 (still the same JSON).
std::string format_line(std::chrono::system_clock::time_point at, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// True when a logger is installed and its filter lets the event through.
bool enabled(Level level, std::string_view target) noexcept;

// Logs through the installed logger; does nothing before `install` or when filtered out.
// Never blocks: lines go to the writer thread's queue, which drops its oldest line when full.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Holds the writer thread; writes out every queued line and stops it when destroyed. After
// that, events do nothing.
class Guard {
 public:
  Guard() noexcept;  // empty: holds nothing
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

 private:
  friend std::expected<Guard, std::string> install(const std::filesystem::path&, const Filter&,
                                                   Clock);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the process-wide logger writing into `dir` (created 0700 when missing), once per
// process: when a logger has already been installed the call changes nothing and returns an
// empty guard. Opens today's file right away and fails with
// "failed to initialize the rolling log file: {path}: {reason}" when it cannot.
// `clock` (default: the system clock) stamps every event and so decides its file.
std::expected<Guard, std::string> install(const std::filesystem::path& dir, const Filter& filter);
std::expected<Guard, std::string> install(const std::filesystem::path& dir, const Filter& filter,
                                          Clock clock);

// The filter from VESKEL_LOG when it is set, non-empty and parses, else the default.
Filter filter_from_env();

// Returns once every line queued before the call is in its file (or was dropped by an
// overflowing queue). For tests and orderly exit; does nothing before `install`.
void flush();

// The two start-up events, target "lifecycle", level info: "tracing initialized" (log_dir),
// then "VeskelAI starting" (version "0.1.0").
void log_startup_events(const std::filesystem::path& log_dir);

namespace detail {

// "runtime.log.YYYY-MM-DD" for the UTC date of `at`.
std::string daily_file_name(std::chrono::system_clock::time_point at);

// The daily files of one folder. Each line goes to the file of the UTC date it is stamped
// with: the file changes at the first line of a new date, and old files are kept. Appends
// are whole lines in one write(2); a torn last line left by a crash gets its "\n" first.
// Not thread-safe (the writer thread is its only user). Move-only: owns the descriptor.
class DailyFile {
 public:
  explicit DailyFile(std::filesystem::path dir);
  DailyFile(DailyFile&&) noexcept;
  DailyFile& operator=(DailyFile&&) noexcept;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  ~DailyFile();

  // Opens (creating, 0600) the file for the date of `at`. Error: "{path}: {reason}".
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point at);
  // Appends `line` (which carries its own "\n"). A file that cannot be opened or written loses
  // the line (a part written before a full disk stopped it is cut off again); the next line
  // tries again. Error: "{path}: {reason}".
  std::expected<void, std::string> write(std::string_view line, std::chrono::system_clock::time_point at);
  // The file written last; empty before the first open.
  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  void close() noexcept;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  int day_ = 0;  // days since the epoch of the open file
  int fd_ = -1;
};

}  // namespace detail

}  // namespace logging
