/*
 * Builds a per-startup activity report by folding three sources into counters keyed by startup and
 * local day: the hook-event log, the transcripts that log names, and the graph's change nodes. The
 * event pass comes first because it also fills the index of transcripts to read and the working
 * folder to fall back on. Transcripts are then read in parallel, each into its own accumulator,
 * and merged on the calling thread, so the shared startup map needs no lock. After the commit
 * pass, the counters are cut to windows ending today and written out as JSON rows. Times become
 * days through one conversion that caches zone offsets, so the time zone has to be loaded before
 * its first use.
 */
#include "tools/pulse.hpp"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "agents/claude_transcript.hpp"
#include "agents/hooks.hpp"
#include "agents/transcript_text.hpp"
#include "support/text.hpp"
#include "tools/usage_scan.hpp"

namespace pulse {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kDay = 86400;
// Dates outside the years ±262143 have no key, as in the calendar library the keys follow.
constexpr int kMaxYear = 262143;

// Rounds toward minus infinity, so times before 1970 land in the right bucket: floor_div(-1,
// 86400) is -1 where plain division gives 0. Exact multiples are left alone: -86400 gives -1, not
// -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::optional<std::int32_t> days_of(const std::tm& tm) {
  // tm_year counts from 1900; widening before the addition keeps a huge year from overflowing int
  // before the range test.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < -kMaxYear || year > kMaxYear) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(year)),
                                 date::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                 date::day(static_cast<unsigned>(tm.tm_mday))};
  return static_cast<std::int32_t>(date::sys_days(ymd).time_since_epoch().count());
}

// The local day number of Unix seconds. Offsets are looked up once per hour of time: within an
// hour whose two ends share an offset, the day follows by arithmetic; an hour with a change
// of offset inside is converted second by second.
class LocalDays {
 public:
  std::optional<std::int32_t> of(std::int64_t t) {
    // Beyond ±2^55 s the local-time conversion itself has no answer.
    if (t > (std::int64_t{1} << 55) || t < -(std::int64_t{1} << 55)) return std::nullopt;
    // Flooring matters for negative times: second -1 belongs to bucket -1, which spans -3600 to
    // -1.
    const std::int64_t bucket = floor_div(t, 3600);
    std::optional<long> offset;
    // Consecutive times in the same hour skip the map lookup.
    if (bucket == last_bucket_) {
      offset = last_offset_;
    } else {
      auto it = hours_.find(bucket);
      if (it == hours_.end()) {
        // The first and last second of the hour stand for the whole hour. If they differ, or
        // either cannot be converted, an empty offset is cached, and each time in that hour then
        // takes the slow path below.
        const auto start = gmtoff(bucket * 3600), end = gmtoff(bucket * 3600 + 3599);
        it = hours_.emplace(bucket, start && end && *start == *end ? start : std::nullopt).first;
      }
      offset = it->second;
      last_bucket_ = bucket;
      last_offset_ = offset;
    }
    if (offset) {
      // With an offset of 3600, t = 82800 (23:00 UTC on day 0) becomes 86400, which is day 1
      // locally.
      return in_range(floor_div(t + *offset, kDay));
    }
    // Reached when the hour has no single offset; the system conversion then decides the day for
    // this exact second.
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(t);
    if (!::localtime_r(&tt, &tm)) return std::nullopt;
    return days_of(tm);
  }

 private:
  static std::optional<long> gmtoff(std::int64_t t) {
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(t);
    if (!::localtime_r(&tt, &tm)) return std::nullopt;
    // A date without a day number yields no offset either, so the fast path is not used for it.
    if (!days_of(tm)) return std::nullopt;
    return tm.tm_gmtoff;
  }
  static std::optional<std::int32_t> in_range(std::int64_t day) {
    const date::year_month_day ymd{date::sys_days(date::days(day))};
    const int year = static_cast<int>(ymd.year());
    if (year < -kMaxYear || year > kMaxYear) return std::nullopt;
    return static_cast<std::int32_t>(day);
  }

  // An empty value means "convert each second", which is different from an hour that has no entry
  // yet.
  std::unordered_map<std::int64_t, std::optional<long>> hours_;
  // This start value cannot equal a real bucket, because of() rejects times beyond ±2^55 before
  // dividing by 3600.
  std::int64_t last_bucket_ = std::numeric_limits<std::int64_t>::min();
  std::optional<long> last_offset_;
};

// "%Y-%m-%d", with the sign the calendar library gives years outside 0 to 9999.
std::string day_key(std::int32_t day) {
  const date::year_month_day ymd{date::sys_days(date::days(day))};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  if (y >= 0 && y <= 9999) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  // The sign is printed apart from the digits so that padding applies to the digits alone: year -5
  // starts with "-0005", year 10000 with "+10000".
  return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "+", y < 0 ? -y : y, m, d);
}

std::optional<std::int64_t> truncated(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the
  // integer's range is undefined. Infinities and NaN were turned away above.
  if (seconds >= 9.2e18 || seconds <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(seconds);  // toward zero
}

std::optional<std::int64_t> iso_seconds(std::string_view text) {
  const auto ms = transcript_text::parse_rfc3339_ms(text);
  if (!ms) return std::nullopt;
  // Floors, unlike truncated(): -1 ms becomes second -1, so an instant just before midnight stays
  // on its own day.
  return floor_div(*ms, 1000);
}

enum class ToolClass : unsigned char { Explore, Produce, Other };

// Names are matched exactly, including case; a name in neither set counts as Other, so new tools
// still show up in the totals.
ToolClass tool_class(std::string_view name) {
  static const std::unordered_set<std::string_view> explore = {
      "Read", "Grep", "Glob", "WebFetch", "WebSearch", "ToolSearch", "NotebookRead"};
  static const std::unordered_set<std::string_view> produce = {"Edit", "Write", "MultiEdit",
                                                               "NotebookEdit", "Bash"};
  if (explore.contains(name)) return ToolClass::Explore;
  if (produce.contains(name)) return ToolClass::Produce;
  return ToolClass::Other;
}

// attribute() over one snapshot, with the folders' texts made once and each working folder's
// answer kept (the log repeats a handful of folders).
class Attributor {
 public:
  explicit Attributor(const Snapshot& snapshot) {
    // The texts are copies, so matching does not depend on the snapshot after construction.
    for (const auto& [id, folder] : snapshot) folders_.emplace_back(id, text::utf8_lossy(folder.native()));
  }
  const std::string& operator()(std::string_view cwd) {
    // The returned reference stays valid while further folders are added, since an unordered_map
    // does not move its elements on rehash. The memo has no lock, so one instance must stay on one
    // thread.
    if (auto it = memo_.find(cwd); it != memo_.end()) return it->second;
    return memo_.emplace(std::string(cwd), match(cwd)).first->second;
  }

 private:
  std::string match(std::string_view cwd) const {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& f : folders_) {
      const std::string& folder = f.second;
      // The length test comes first so that cwd[folder.size()] is inside the text.
      const bool hit = cwd == folder || (cwd.size() > folder.size() && cwd.starts_with(folder) &&
                                         cwd[folder.size()] == '/');
      // The strict comparison lets the first of two equally long folders stand.
      if (hit && (!best || folder.size() > best->second.size())) best = &f;
    }
    return best ? best->first : std::string("unassigned");
  }
  // Together with std::equal_to<>, the transparent hash lets find() take a string_view without
  // building a string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, std::string>> folders_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> memo_;
};

const json* member(const json& v, std::string_view key) { return transcript_text::member(v, key); }

// The folder comes from the first event that names the transcript, the time from the newest one.
struct IndexEntry {
  std::string cwd;
  double latest = 0;
};

// One transcript's counters, merged into its startup only once the file was read whole.
struct FileAcc {
  std::unordered_map<std::int32_t, DayAcc> days;
  std::vector<Turn> turns;
  // The day of the first dated assistant line since the last prompt; empty while the open turn has
  // none.
  std::optional<std::int32_t> open_day;
  // Assistant lines since the last prompt, counted whether or not they carry a date.
  std::uint64_t open_steps = 0;
};

// Walks one transcript as a small state machine: a prompt closes the open turn, and assistant
// lines extend it. On a failed read, acc may hold partial counts; ok is then false and the caller
// drops them.
void read_transcript(const fs::path& file, FileAcc& acc, std::optional<std::string>& first_cwd,
                     LocalDays& local, usage::ReadBuffer& buffer, bool& ok) {
  summarize::LineShape shape;
  int lines_seen = 0;
  auto read = usage::read_text_lines(file, [&](std::string_view line) {
    const bool parsed = usage::shape_line(line, shape);
    // The working folder is taken from the first eight lines at most, and unparsed lines use up
    // that allowance too. The parsed test guards the shape, which is reused from line to line.
    if (lines_seen < 8 && !first_cwd && parsed && shape.has_cwd) first_cwd = shape.cwd;
    ++lines_seen;
    if (!parsed) return;
    std::optional<std::int32_t> day;
    if (shape.has_timestamp)
      if (auto t = iso_seconds(shape.timestamp)) day = local.of(*t);
    if (shape.prompt) {
      // A turn is recorded once it has a dated assistant line. A prompt that was never answered
      // leaves no entry and so does not pull the mean down.
      if (acc.open_day) acc.turns.push_back({*acc.open_day, acc.open_steps});
      acc.open_day.reset();
      acc.open_steps = 0;
      if (day) {
        DayAcc& d = acc.days[*day];
        // Counted on the day of the prompt, while the recorded turn takes the day of its first
        // dated answer. For a prompt just before midnight the two can differ.
        ++d.turns;
        d.active = true;
      }
    } else if (shape.type == summarize::LineShape::Type::User) {
      // Errors are counted without marking the day active.
      if (day && shape.tool_errors > 0) acc.days[*day].tool_errors += shape.tool_errors;
    } else if (shape.type == summarize::LineShape::Type::Assistant) {
      // Counted before the date check, so an undated line still lengthens its turn. One undated
      // and one dated answer give a turn of 2 steps but add 1 step to the day.
      ++acc.open_steps;
      // Leaves the callback for this line only; reading goes on with the next one.
      if (!day) return;
      if (!acc.open_day) acc.open_day = day;
      DayAcc& d = acc.days[*day];
      ++d.steps;
      d.active = true;
      d.output += shape.output;
      for (const auto& name : shape.tool_uses) {
        switch (tool_class(name)) {
          case ToolClass::Explore: ++d.explore; break;
          case ToolClass::Produce: ++d.produce; break;
          case ToolClass::Other: ++d.other; break;
        }
      }
    }
  }, true, &buffer);
  ok = read.has_value();
  // The last turn has no following prompt to close it, so it is closed here.
  if (ok && acc.open_day) acc.turns.push_back({*acc.open_day, acc.open_steps});
}

// Commits and blocks are not added because transcripts never set them; those come from the commit
// and event passes. A counter newly filled by read_transcript has to be added here as well, or it
// is lost.
void merge(StartupAcc& into, FileAcc& file) {
  for (const auto& [day, d] : file.days) {
    DayAcc& t = into.days[day];
    t.output += d.output;
    t.turns += d.turns;
    t.steps += d.steps;
    t.tool_errors += d.tool_errors;
    t.explore += d.explore;
    t.produce += d.produce;
    t.other += d.other;
    t.active = t.active || d.active;
  }
  into.turns.insert(into.turns.end(), file.turns.begin(), file.turns.end());
}

double mean_one_decimal(std::uint64_t steps, std::uint64_t turns) {
  // Avoids dividing zero by zero, which would give NaN.
  if (turns == 0) return 0;
  const double mean = static_cast<double>(steps) / static_cast<double>(turns);
  // 7 steps over 3 turns is 2.333, scaled to 23.33, rounded to 23 and returned as 2.3.
  return std::round(mean * 10) / 10;  // halves away from zero
}

}  // namespace

std::string attribute(std::string_view cwd, const Snapshot& snapshot) {
  // The result is copied out of the memo before the temporary Attributor is destroyed.
  return Attributor(snapshot)(cwd);
}

std::optional<std::string> day_from_epoch(double seconds) {
  ::tzset();
  // A new cache per call holds no offsets from an earlier zone setting. The explicit tzset() is
  // needed because POSIX does not require localtime_r to read TZ itself.
  LocalDays local;
  const auto t = truncated(seconds);
  if (!t) return std::nullopt;
  const auto day = local.of(*t);
  if (!day) return std::nullopt;
  return day_key(*day);
}

std::optional<std::string> day_from_iso(std::string_view text) {
  ::tzset();
  LocalDays local;
  const auto t = iso_seconds(text);
  if (!t) return std::nullopt;
  const auto day = local.of(*t);
  if (!day) return std::nullopt;
  return day_key(*day);
}

std::expected<json, std::string> usage_pulse(const Snapshot& snapshot, const capture::RecordList& nodes,
                                             const Options& options) {
  // A path in the options takes precedence over the default one.
  std::optional<fs::path> log = options.events_path;
  if (!log) log = hooks::events_path();
  if (!log) return std::unexpected(std::string("no data dir for session events"));
  ::tzset();  // the zone is read afresh, so a changed TZ takes effect
  LocalDays local;
  Attributor attribute_cwd(snapshot);
  const auto now = options.now();
  const double now_s = static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // The window of 1296000 seconds is 15 days.
  const double cutoff = now_s - static_cast<double>(kTranscriptWindow);

  // Ordered by startup id, which later settles the order of rows with equal output.
  std::map<std::string, StartupAcc> startups;
  std::unordered_map<std::string, IndexEntry> index;
  std::optional<double> earliest;

  // Event pass. Lines that are not UTF-8 fail to parse one by one, so one bad line does not
  // blank the whole history.
  usage::EventShape ev;
  // Presence decides, not the value: a first field that is present but holds no text gives null
  // instead of the fallback.
  auto or_fallback = [](const usage::EventShape::Text& first, const usage::EventShape::Text& fallback) {
    const auto& v = first.present ? first.value : fallback.value;
    return v ? &*v : nullptr;
  };
  (void)usage::read_text_lines(
      *log,
      [&](std::string_view line) {
        if (!usage::event_shape(line, ev) || !ev.object) return;
        if (!ev.ts) return;
        const double ts = *ev.ts;
        // Taken before the folder and day checks, so each timestamped event counts towards the
        // start of the history.
        if (!earliest || ts < *earliest) earliest = ts;
        const std::string* cwd = ev.cwd.value ? &*ev.cwd.value : nullptr;
        const std::string* tpath = or_fallback(ev.tpath, ev.transcript_path);
        if (tpath && cwd && !tpath->empty() && !cwd->empty()) {
          // try_emplace keeps the folder of the first event; later events for the same transcript
          // only move its latest time forward.
          auto [it, added] = index.try_emplace(*tpath, IndexEntry{*cwd, ts});
          if (!added && ts > it->second.latest) it->second.latest = ts;
        }
        const auto t = truncated(ts);
        const auto day = t ? local.of(*t) : std::nullopt;
        if (!day) return;
        DayAcc& d = startups[attribute_cwd(cwd ? std::string_view(*cwd) : std::string_view())].days[*day];
        // Any event with a valid day makes that day active, whatever its kind; notifications alone
        // count as blocks.
        d.active = true;
        const std::string* event = or_fallback(ev.event, ev.hook_event_name);
        if (event && *event == "Notification") ++d.blocks;
      },
      false);

  // Transcript pass: the files side by side, merged in the order of the index.
  struct Job {
    // Points into the index, which is not changed after the event pass, so the pointers stay valid
    // through the merge.
    const std::string* path;
    const IndexEntry* entry;
    std::optional<fs::path> file;
    FileAcc acc;
    std::optional<std::string> first_cwd;
    bool ok = false;
  };
  std::vector<Job> jobs;
  for (const auto& [path, entry] : index) {
    // A transcript whose latest event falls exactly on the cutoff is still read.
    if (entry.latest < cutoff) continue;
    auto file = summarize::confine_transcript_path(path, "missing");
    if (!file) continue;
    jobs.push_back({&path, &entry, std::move(*file), {}, {}, false});
  }
  {
    // Guards the spare list alone. Each call writes only to its own jobs[i], and the vector no
    // longer grows, so the jobs themselves need no lock.
    std::mutex handed;
    std::vector<std::pair<std::unique_ptr<usage::ReadBuffer>, std::unique_ptr<LocalDays>>> spare;
    usage::parallel_for(jobs.size(), usage::reader_threads(), [&](std::size_t i) {
      // Buffers and day caches pass from one file to the next instead of being made anew.
      std::unique_ptr<usage::ReadBuffer> buffer;
      std::unique_ptr<LocalDays> days;
      {
        // Held just for the handover; keeping it during the read would make the files run one
        // after another.
        std::lock_guard lock(handed);
        if (!spare.empty()) {
          buffer = std::move(spare.back().first);
          days = std::move(spare.back().second);
          spare.pop_back();
        }
      }
      // New ones are made only when no spare is left, so there are never more pairs than calls
      // that ran at once.
      if (!buffer) buffer = std::make_unique<usage::ReadBuffer>();
      if (!days) days = std::make_unique<LocalDays>();
      Job& job = jobs[i];
      read_transcript(*job.file, job.acc, job.first_cwd, *days, *buffer, job.ok);
      std::lock_guard lock(handed);
      spare.emplace_back(std::move(buffer), std::move(days));
    });
  }
  for (auto& job : jobs) {
    // Skips the whole file, so a read that broke off halfway adds no partial counts.
    if (!job.ok) continue;
    // The folder recorded in the transcript itself wins over the one the event log gave.
    merge(startups[attribute_cwd(job.first_cwd ? *job.first_cwd : job.entry->cwd)], job.acc);
  }

  // Commit pass.
  for (const auto& node : nodes) {
    const std::string* type = transcript_text::str_member(node, "node_type");
    const std::string* startup = transcript_text::str_member(node, "startup_id");
    // Counts change nodes that name a startup; the occurred_at check below also drops those
    // without a usable time.
    if (!type || *type != "change" || !startup || startup->empty()) continue;
    const json* evidence = member(node, "evidence");
    const std::string* occurred = evidence ? transcript_text::str_member(*evidence, "occurred_at") : nullptr;
    if (!occurred) continue;
    const auto t = iso_seconds(*occurred);
    const auto day = t ? local.of(*t) : std::nullopt;
    if (!day) continue;
    // The node names its startup directly, so no folder matching takes place, and a startup with
    // commits alone still gets a row.
    DayAcc& d = startups[*startup].days[*day];
    ++d.commits;
    d.active = true;
  }

  const auto today_opt = local.of(static_cast<std::int64_t>(now_s));
  const std::int32_t today = today_opt.value_or(0);
  // With today = 100, a 7-day window covers days 94 to 100; days after today are left out.
  auto in_window = [&](std::int32_t day, int days) { return day <= today && day > today - days; };

  std::vector<std::pair<std::uint64_t, json>> rows;
  rows.reserve(startups.size());
  for (const auto& [id, acc] : startups) {
    std::optional<std::int32_t> latest;
    std::uint64_t active_14 = 0;
    DayAcc week;
    for (const auto& [day, d] : acc.days) {
      if (d.active) {
        // Looks at each active day rather than the window, so a startup last active 40 days ago
        // still reports 40.
        if (!latest || day > *latest) latest = day;
        if (in_window(day, 14)) ++active_14;
      }
      if (!in_window(day, 7)) continue;
      week.output += d.output;
      week.turns += d.turns;
      week.commits += d.commits;
      week.blocks += d.blocks;
      week.tool_errors += d.tool_errors;
      week.explore += d.explore;
      week.produce += d.produce;
      week.other += d.other;
    }
    std::uint64_t recent_steps = 0, recent_turns = 0, all_steps = 0;
    for (const auto& turn : acc.turns) {
      // The baseline covers all turns read, including the recent ones it is compared with.
      all_steps += turn.steps;
      if (in_window(turn.day, 7)) {
        recent_steps += turn.steps;
        ++recent_turns;
      }
    }
    json daily = json::array();
    // Runs from 13 days ago to today, giving 14 entries with the oldest first.
    for (int k = 13; k >= 0; --k) {
      const std::int32_t day = today - k;
      const auto it = acc.days.find(day);
      // A day without data becomes a row of zeros, so the series has no gaps.
      const DayAcc d = it == acc.days.end() ? DayAcc{} : it->second;
      daily.push_back({{"day", day_key(day)},
                       {"output", d.output},
                       {"turns", d.turns},
                       {"commits", d.commits},
                       {"blocks", d.blocks},
                       {"active", d.active}});
    }
    json row = {{"startup_id", id},
                {"output_week", week.output},
                {"active_days_14", active_14},
                {"days_since_active", latest ? json(static_cast<std::int64_t>(today) - *latest) : json(nullptr)},
                {"steps_recent", mean_one_decimal(recent_steps, recent_turns)},
                {"steps_baseline", mean_one_decimal(all_steps, acc.turns.size())},
                {"tool_explore", week.explore},
                {"tool_produce", week.produce},
                {"tool_other", week.other},
                {"blocks_week", week.blocks},
                {"tool_errors_week", week.tool_errors},
                {"turns_week", week.turns},
                {"commits_week", week.commits},
                {"daily", std::move(daily)}};
    rows.emplace_back(week.output, std::move(row));
  }
  // Highest weekly output first; being stable, the sort leaves ties in the order of their ids.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json list = json::array();
  for (auto& [unused, row] : rows) list.push_back(std::move(row));

  // Stays null when no event had a timestamp or the earliest one has no valid day.
  json since = nullptr;
  if (earliest)
    if (auto t = truncated(*earliest))
      if (auto day = local.of(*t)) since = day_key(*day);
  return json{{"generated_day", day_key(today)}, {"block_history_since", since}, {"startups", std::move(list)}};
}

}  // namespace pulse
