/*
 * Builds the shell script that checks a repository before mission merges, writes it once and can
 * commit it. The entry point at the end resolves the root, validates given content, asks the
 * detector for a proposal and hands the chosen text to `write_verify_script`, which creates the
 * file. One `VerifyScriptResult` is filled in along the way: path and status first, then content,
 * command and commit details. A script already on disk ends the work with "exists" and is neither
 * rewritten nor committed.
 */
#include "missions/verify_script.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "missions/repo.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

// `set -eu` makes the script stop at the first failing command or unset variable. The `cd` goes to
// the parent of the script's own folder, so the commands appended below run from the repository's
// top wherever the script is called from.
constexpr std::string_view kHeader =
    "#!/bin/sh\n"
    "# Full local verification for mission merges: the project's test command.\n"
    "# Written by Plorin from the project's own checks; add the others it should run.\n"
    "set -eu\n"
    "cd \"$(dirname \"$0\")/..\"\n";

constexpr std::string_view kReplaceMark = "# REPLACE the next line with the command that runs this project's tests.\n";

// Both ends of each line of `text` are trimmed, but `line` is compared as given. The whole line
// must match: "  npm test" holds "npm test", while "npm test -- --ci" does not.
bool has_line(std::string_view text, std::string_view line) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (trim_white(text.substr(0, nl)) == line) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

nlohmann::ordered_json VerifyScriptResult::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["path"] = path;
  j["command"] = command ? nlohmann::ordered_json(*command) : nullptr;
  j["content"] = content ? nlohmann::ordered_json(*content) : nullptr;
  j["committed"] = committed;
  j["commit"] = commit ? nlohmann::ordered_json(*commit) : nullptr;
  j["commit_error"] = commit_error ? nlohmann::ordered_json(*commit_error) : nullptr;
  return j;
}

std::string verify_script_text(const std::vector<std::string>& commands) {
  std::string text(kHeader);
  for (const auto& c : commands) text += c + "\n";
  return text;
}

// The setup commands go before the check. `check_command` carries the check alone, so callers can
// report it or search for it without the setup.
std::optional<VerifyScriptProposal> propose_verify_script(const RepositoryChecks& checks) {
  const DetectedCheck* check = primary_check(checks.checks);
  if (!check) return std::nullopt;
  std::vector<std::string> lines = check->setup;
  lines.push_back(check->command);
  return VerifyScriptProposal{check->command, verify_script_text(lines)};
}

std::string example_verify_script(const std::optional<std::string>& language) {
  std::string text(kHeader);
  const std::string_view lang = language ? std::string_view(*language) : std::string_view();
  // Configure and build come before the mark, so that for cmake too the marked line is the test
  // command itself.
  if (lang == "cmake") text += "cmake -S . -B build\ncmake --build build\n";
  text += kReplaceMark;
  if (lang == "python") text += "python3 -m unittest discover -s tests\n";
  else if (lang == "node") text += "npm test\n";
  else if (lang == "rust") text += "cargo test\n";
  else if (lang == "go") text += "go test ./...\n";
  else if (lang == "cmake") text += "ctest --test-dir build\n";
  else if (lang == "make") text += "make test\n";
  else text += "echo 'scripts/verify-local.sh: no test command yet' >&2; exit 1\n";
  return text;
}

// Content is only judged, not altered. The limit is inclusive: 65536 bytes pass, 65537 do not.
std::expected<void, std::string> validate_verify_script_content(std::string_view content) {
  if (trim_white(content).empty()) return std::unexpected(std::string("verify script content is empty"));
  if (content.size() > kVerifyScriptMaxBytes)
    return std::unexpected(fmt::format("verify script content must be {} bytes or less", kVerifyScriptMaxBytes));
  if (content.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("verify script content holds a NUL byte"));
  return {};
}

std::expected<VerifyScriptResult, std::string> write_verify_script(const fs::path& repo_root, std::string_view text) {
  const fs::path script = repo_root / kVerifyScriptPath;
  const fs::path dir = script.parent_path();
  VerifyScriptResult r;
  r.path = display(script);
  struct stat st {};
  // `lstat` does not follow links, so even a dangling link at the script's path counts as
  // "exists". If it fails for another reason, the steps below meet the error and report it.
  if (::lstat(script.c_str(), &st) == 0) {
    r.status = "exists";
    return r;
  }
  if (::lstat(dir.c_str(), &st) == 0) {
    // a link here could put the script outside the repository
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("cannot write {}: scripts is not a folder", r.path));
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  }
  // `O_EXCL` makes creation itself the final existence test: a file that appeared since the
  // `lstat` gives EEXIST and is reported as "exists" rather than overwritten.
  unique_fd::UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) {
    if (errno == EEXIST) {
      r.status = "exists";
      return r;
    }
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  }
  // the mode is asked for at creation; a umask may have narrowed it
  if (!unique_fd::write_all(fd.get(), text) || ::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
    return std::unexpected(fmt::format("cannot write {}: {}", r.path, std::strerror(errno)));
  // Reached only once write, chmod, fsync and close have all succeeded, so "created" means the
  // whole text was handed to disk with mode 0755.
  r.status = "created";
  r.content = std::string(text);
  return r;
}

std::expected<VerifyScriptResult, std::string> create_verify_script(const fs::path& repo_root,
                                                                    const std::optional<std::string>& command) {
  if (!command) {
    VerifyScriptResult r;
    r.path = display(repo_root / kVerifyScriptPath);
    struct stat st {};
    r.status = ::lstat((repo_root / kVerifyScriptPath).c_str(), &st) == 0 ? "exists" : "no-test-command";
    return r;
  }
  auto r = write_verify_script(repo_root, verify_script_text({*command}));
  if (r) r->command = command;
  return r;
}

namespace {

// Only the script goes into the commit: a pathspec commit leaves whatever else the captain staged.
void commit_verify_script(const fs::path& root, VerifyScriptResult& r) {
  const std::string path(kVerifyScriptPath);
  // A commit limited to a path fails on a file git does not yet track, so the new script is added
  // first. A failed add skips the commit and its error is moved into `done`, so both failures end
  // in `commit_error`.
  auto added = git_stdout(root, {"add", "--", path});
  auto done = added ? git_stdout(root, {"commit", "-q", "-m", "Add scripts/verify-local.sh: the full local check of mission merges",
                                        "--", path})
                    : std::move(added);
  if (!done) {
    r.commit_error = std::move(done.error());
    return;
  }
  auto head = git_stdout(root, {"rev-parse", "HEAD"});
  // The commit stands even if `rev-parse` fails; the hash is then just left null.
  r.committed = true;
  if (head) r.commit = std::string(trim_white(*head));
}

}  // namespace

std::expected<VerifyScriptResult, std::string> parallel_mission_verify_script_create(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const std::optional<std::string>& content, const CheckDetector& detect, bool commit) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (content)
    if (auto ok = validate_verify_script_content(*content); !ok) return std::unexpected(std::move(ok.error()));
  std::error_code ec;
  const fs::path canonical = fs::canonical(*root, ec);
  // Without a detector, or when the root cannot be canonicalized, detection is skipped and treated
  // as if no check was found. That is no error, since given content can still be written.
  const auto proposal = detect && !ec ? propose_verify_script(detect(canonical)) : std::nullopt;
  std::optional<std::string> command;
  if (proposal && (!content || has_line(*content, proposal->check_command))) command = proposal->check_command;
  std::expected<VerifyScriptResult, std::string> r;
  if (content) {
    r = write_verify_script(*root, *content);
  } else if (proposal) {
    r = write_verify_script(*root, proposal->text);
  } else {
    // With neither content nor proposal nothing is written; this call only tells "exists" from
    // "no-test-command".
    r = create_verify_script(*root, std::nullopt);
  }
  if (r) r->command = command;
  // Needs "created", so a script that was already there is not committed. A failed commit stays
  // inside the result and does not turn it into an error.
  if (r && commit && r->status == "created") commit_verify_script(*root, *r);
  return r;
}

}  // namespace parallel_mission
