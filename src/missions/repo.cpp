/*
 * Runs git in a child process and turns its outcome into text, a list of lines, a path or an error
 * message. git_stdout is the base that the repository lookup, status, branch and exclude helpers
 * build on, while git_outcome hands back the raw result for git_failure_text to describe. The
 * repository lookup also checks folder grants before and after asking git. The text helpers trim
 * white space and count or cut by code point, so a cut never splits a valid UTF-8 sequence. No
 * state is kept between calls.
 */
#include "missions/repo.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/env_support.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Unlike std::isspace, the answer does not depend on the locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII white space and the Unicode spaces git output or a pasted path may carry.
std::string_view trim(std::string_view s) {
  // Gives the byte length of the Unicode space at the chosen end, or 0 when there is none, so the
  // caller knows how many bytes to drop.
  auto unicode_space_len = [](std::string_view t, bool at_end) -> std::size_t {
    // U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::string_view kSpaces[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto sp : kSpaces)
      if (at_end ? t.ends_with(sp) : t.starts_with(sp)) return sp.size();
    return 0;
  };
  // One space goes per round because ASCII and Unicode spaces may alternate. An empty view matches
  // neither test, which ends the loop.
  for (;;) {
    if (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    else if (auto n = unicode_space_len(s, false)) s.remove_prefix(n);
    else break;
  }
  for (;;) {
    if (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    else if (auto n = unicode_space_len(s, true)) s.remove_suffix(n);
    else break;
  }
  return s;
}

// The result is meant for messages only: arguments are not quoted, so one that contains a space
// cannot be told from two.
std::string joined(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// Length of the UTF-8 sequence starting at s[i], or 1 for an ill-formed byte.
std::size_t seq_len(std::string_view s, std::size_t i) noexcept {
  // The caller must pass i < s.size(). The result is at least 1, which is what lets the loops that
  // step by it reach their end.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so 3 bytes are expected. A stray
  // continuation byte such as 0x80 fits no pattern and counts as 1.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // The bounds test comes before substr, so a sequence cut off at the end of the text counts byte
  // by byte.
  if (n == 1 || i + n > s.size() || !text::is_valid_utf8(s.substr(i, n))) return 1;
  return n;
}

}  // namespace

std::size_t char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += seq_len(s, i)) ++count;
  return count;
}

std::expected<std::string, std::string> git_stdout(const fs::path& folder,
                                                   std::span<const std::string> args,
                                                   const GitRun& run) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = env_support::child_spec(std::move(argv));
  spec.cwd = folder;
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  // Locks are left alone for a changing run, since git has to take them to write the index and
  // refs.
  if (!run.changes_repository) spec.env["GIT_OPTIONAL_LOCKS"] = "0";
  env_support::RunOptions options;
  options.timeout = run.timeout;
  options.hygiene = false;  // git gets the application's own environment
  auto result = env_support::run(std::move(spec), options);
  // Built from args, not argv, which was moved into the spec. The leading "git" is supplied by the
  // message formats.
  const std::string shown_args = joined(args);
  if (!result)
    return std::unexpected(
        fmt::format("git {} failed to start in {}: {}", shown_args, display(folder), result.error()));
  // Tested before the exit status, so a run ended by its time limit is reported as such and not as
  // an ordinary failure. A limit of 120000 ms prints as "120 s", one of 1500 ms as "1500 ms".
  if (result->timed_out)
    return std::unexpected(fmt::format(
        "git {} failed in {}: timed out after {}", shown_args, display(folder),
        run.timeout.count() % 1000 == 0 ? fmt::format("{} s", run.timeout.count() / 1000)
                                        : fmt::format("{} ms", run.timeout.count())));
  if (!result->success()) {
    const std::string err = text::utf8_lossy(result->err);
    std::string_view reason = trim(err);
    return std::unexpected(fmt::format("git {} failed in {}: {}", shown_args, display(folder),
                                       reason.empty() ? std::string_view("unknown error") : reason));
  }
  // Cut output is an error even when git succeeded, because a caller parsing a partial list would
  // take it for the complete one.
  if (result->out_truncated)
    return std::unexpected(
        fmt::format("git {} failed in {}: output too large", shown_args, display(folder)));
  return text::utf8_lossy(result->out);
}

std::expected<std::string, std::string> git_stdout(const fs::path& folder,
                                                   std::initializer_list<std::string_view> args,
                                                   const GitRun& run) {
  // Copies the views into strings that live until the call returns, as the span version needs real
  // std::string objects to point at.
  std::vector<std::string> owned(args.begin(), args.end());
  return git_stdout(folder, std::span<const std::string>(owned), run);
}

// Unlike git_stdout, a non-zero exit, a time-out or cut output is not an error here. Callers must
// look at those fields of the result themselves.
std::expected<env_support::RunResult, std::string> git_outcome(const fs::path& folder,
                                                               std::span<const std::string> args,
                                                               const GitRun& run) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = env_support::child_spec(std::move(argv));
  spec.cwd = folder;
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_MERGE_AUTOEDIT"] = "no";  // a merge never waits for an editor
  if (!run.changes_repository) spec.env["GIT_OPTIONAL_LOCKS"] = "0";
  env_support::RunOptions options;
  options.timeout = run.timeout;
  options.hygiene = false;
  options.output_cap = 1024 * 1024;
  options.keep_tail = true;
  return env_support::run(std::move(spec), options);
}

std::string git_failure_text(const env_support::RunResult& r) {
  const std::string err = text::utf8_lossy(r.err);
  // Text on stderr wins over the other reasons, so a timed-out run that printed something is
  // described by what it printed. The view points into the local err, hence the copy on return.
  if (const auto t = trim(err); !t.empty()) return std::string(t);
  if (r.timed_out) return "timed out";
  if (r.exit_code) return fmt::format("exited with {}", *r.exit_code);
  if (r.signal) return fmt::format("ended by signal {}", *r.signal);
  return "unknown error";
}

std::expected<fs::path, std::string> resolve_repo_root(paths::PathAllowlist& allowlist,
                                                       const std::optional<std::string>& repo_root) {
  fs::path start;
  // A value of white space only counts as absent and falls back to the working folder.
  if (repo_root && !trim(*repo_root).empty()) {
    start = std::string(trim(*repo_root));
  } else {
    std::error_code ec;
    start = fs::current_path(ec);
    if (ec) return std::unexpected(ec.message());
  }
  // git reads the configuration of the folder it starts in, so it never starts in a folder
  // nobody granted. A folder that does not resolve is left to git, which names the fault.
  std::error_code ec;
  // Remembers that the starting folder passed its check, so that a later refusal of the root can
  // be explained as a grant that is too narrow.
  bool start_granted = false;
  if (const fs::path canonical = fs::canonical(start, ec); !ec) {
    if (auto granted = paths::require_granted(allowlist, canonical, display(start)); !granted)
      return std::unexpected(std::move(granted.error()));
    start_granted = true;
  }
  auto out = git_stdout(start, {"rev-parse", "--show-toplevel"});
  if (!out) return std::unexpected(std::move(out.error()));
  fs::path root = std::string(trim(*out));
  // The grant check needs the path with symbolic links resolved, while the messages and the
  // returned value keep the spelling git printed.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(display(root) + " is not inside a granted project folder");
  if (auto granted = paths::require_granted(allowlist, canonical, display(root)); !granted) {
    // A granted package folder of a larger repository: missions work on the whole repository,
    // so name the folder to grant instead.
    if (start_granted)
      return std::unexpected(fmt::format("{}: the granted folder {} is inside the repository {}; grant {} to run missions",
                                         granted.error(), display(start), display(root), display(root)));
    return std::unexpected(std::move(granted.error()));
  }
  return root;
}

std::vector<std::string> status_lines(const fs::path& folder, std::vector<std::string>& warnings) {
  auto out = git_stdout(folder, {"status", "--short", "--branch"});
  if (!out) {
    warnings.push_back(std::move(out.error()));
    return {};
  }
  std::vector<std::string> lines;
  std::string_view rest = *out;
  while (!rest.empty()) {
    // Without a further newline, substr(0, npos) takes the whole rest as the last line. A final
    // newline adds no empty line: "a\nb\n" gives two lines.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

bool branch_exists(const fs::path& folder, std::string_view branch) {
  // The full ref name keeps a tag or commit id spelled like the branch from counting as one.
  return git_stdout(folder, {"rev-parse", "--verify", "refs/heads/" + std::string(branch)}).has_value();
}

std::string tail_chars(std::string_view text) {
  constexpr std::size_t kMax = 6000;
  const std::size_t total = char_count(text);
  if (total <= kMax) return std::string(text);
  // Skips whole code points from the front: 6005 characters give a skip of 5, and the 6000 after
  // them are kept. The marker line comes on top of that limit.
  std::size_t skip = total - kMax, i = 0;
  while (skip > 0) {
    i += seq_len(text, i);
    --skip;
  }
  return "[truncated]\n" + std::string(text.substr(i));
}

// Canonical paths have links and dot segments resolved, so two spellings of one existing folder
// compare equal. If just one side resolves, the paths differ.
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (ea && eb) return true;
  if (ea || eb) return false;
  return ca == cb;
}

std::string compact_multiline(std::span<const std::optional<std::string>> lines, std::size_t max_chars) {
  std::string joined_text;
  bool any = false;
  for (const auto& line : lines) {
    // Blank entries are dropped, but a kept one is added with its own leading and trailing spaces
    // untouched.
    if (!line || trim(*line).empty()) continue;
    if (any) joined_text.push_back('\n');
    joined_text += *line;
    any = true;
  }
  if (char_count(joined_text) <= max_chars) return joined_text;
  std::size_t i = 0;
  // Cannot run past the end: the text is known to hold more than max_chars code points, and each
  // step consumes exactly one.
  for (std::size_t k = 0; k < max_chars; ++k) i += seq_len(joined_text, i);
  return joined_text.substr(0, i) + "\u2026\n[truncated]";
}

std::string_view trim_white(std::string_view s) { return trim(s); }


std::string exclude_pattern_for(std::string_view relative_path) {
  // The leading slash anchors the pattern to the top of the work tree; without it, a bare name
  // would match in every folder.
  std::string out = "/";
  for (std::size_t i = 0; i < relative_path.size(); ++i) {
    const char c = relative_path[i];
    // The backslash is escaped too, since git would otherwise read it as an escape for the
    // character after it.
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    // a trailing space is dropped by git unless escaped
    if (c == ' ' && i + 1 == relative_path.size()) out += '\\';
    out += c;
  }
  return out;
}

std::expected<void, std::string> add_local_excludes(const fs::path& repo_root, std::span<const std::string> patterns) {
  auto common = git_stdout(repo_root, {"rev-parse", "--git-common-dir"});
  if (!common) return std::unexpected(std::move(common.error()));
  fs::path dir(std::string(trim(*common)));
  // git may print the common folder relative to where it ran, for example ".git", so it is joined
  // to that same folder.
  if (dir.is_relative()) dir = repo_root / dir;
  const fs::path file = dir / "info" / "exclude";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot update {}: {}", display(file), ec.message()));

  std::string existing;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      existing = std::move(all).str();
    }
  }
  // These views point into existing, which must stay unchanged while they are in use.
  std::vector<std::string_view> present;
  for (std::string_view rest = existing; !rest.empty();) {
    const auto nl = rest.find('\n');
    present.push_back(trim(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string add;
  for (const auto& p : patterns) {
    if (p.empty() || std::find(present.begin(), present.end(), std::string_view(p)) != present.end()) continue;
    if (add.find(p + "\n") != std::string::npos) continue;
    add += p;
    add += '\n';
  }
  if (add.empty()) return {};
  // If the file's last line has no newline, the first new pattern would be glued to it and spoil
  // both, so a newline goes in front.
  if (!existing.empty() && existing.back() != '\n') add.insert(add.begin(), '\n');

  // O_APPEND puts the text at the current end even if the file has grown since it was read.
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  unique_fd::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // The result of close counts as well, because some file systems report a failed write only then.
  if (!fd || !unique_fd::write_all(fd.get(), add) || !fd.close())
    return std::unexpected(fmt::format("cannot update {}: {}", display(file), std::strerror(errno)));
  return {};
}

}  // namespace parallel_mission
