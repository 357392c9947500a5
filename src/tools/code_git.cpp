/*
 * Builds the branch and change list, the diff of a file against HEAD and the diff of one commit by
 * running git in the granted folder and reshaping its output. The git helper turns a failed run
 * into nullopt, and committed_text builds on it to fetch one side of a diff under the viewer's
 * limits. The public functions first obtain the folder through the allowlist, then query git, then
 * fill a struct whose to_json gives the reply. The two diffs differ in their sources: git_diff
 * reads its modified side from disk, commit_file_diff takes both sides from commits.
 */
#include "tools/code_git.hpp"

#include <charconv>
#include <fmt/format.h>
#include <optional>

#include "agents/transcript_text.hpp"
#include "missions/repo.hpp"
#include "support/text.hpp"
#include "tools/code_files.hpp"

namespace code_panel {
namespace {

namespace fs = std::filesystem;

// The reason for a failure is dropped here, so callers can tell a failed run from empty output but
// cannot report why git failed.
std::optional<std::string> git(const fs::path& folder, std::initializer_list<std::string_view> args) {
  auto out = parallel_mission::git_stdout(folder, args);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The committed blob at `object` ("{rev}:./{rel}"): nullopt when it does not exist, an error
// when it is there but the viewer could not show it. The size is asked first so a large blob is
// never read.
std::expected<std::optional<std::string>, std::string> committed_text(const fs::path& folder,
                                                                      const std::string& object) {
  // A failed size query is taken to mean that the object does not exist, which covers an untracked
  // path as well as a revision that is not there.
  auto size_text = git(folder, {"cat-file", "-s", object});
  if (!size_text) return std::optional<std::string>{};
  const std::string_view s = transcript_text::trim(*size_text);
  unsigned long long size = 0;
  std::from_chars(s.data(), s.data() + s.size(), size);
  // The limit is 2097152 bytes: a blob of exactly that size goes on to be read, one byte more is
  // refused before "show" runs.
  if (size > kViewLimit)
    return std::unexpected(fmt::format("file too large to view ({} bytes)", size));
  auto body = git(folder, {"show", object});
  // The size query has shown that the object exists, so a failed "show" gives empty text and not
  // nullopt, which git_diff would take for an untracked file.
  if (!body) return std::optional<std::string>{std::string()};
  if (auto ok = viewable(*body); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<std::string>{std::move(*body)};
}

// Compares whole path components, so "a/../b" is caught while "a..b/c" passes. A trailing slash
// leaves an empty rest, which ends the loop.
bool has_dotdot(std::string_view rel) {
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

nlohmann::ordered_json GitChange::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["status"] = status;
  return j;
}

nlohmann::ordered_json GitStatus::to_json() const {
  nlohmann::ordered_json j;
  j["branch"] = branch;
  // Set to an array up front, so that a status without changes serialises as [] and not as null.
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) j["files"].push_back(f.to_json());
  return j;
}

nlohmann::ordered_json CodeDiff::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["original"] = original;
  j["modified"] = modified;
  j["tracked"] = tracked;
  return j;
}

// A record is two status characters, a space and the path. With the prefix "sub/", the record " M
// sub/a.txt" becomes path "a.txt" with status "M".
std::vector<GitChange> parse_status_z(std::string_view out, std::string_view prefix) {
  std::vector<GitChange> changes;
  std::size_t pos = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    if (pos >= out.size()) return std::nullopt;
    const auto nul = out.find('\0', pos);
    const auto end = nul == std::string_view::npos ? out.size() : nul;
    std::string_view field = out.substr(pos, end - pos);
    // Steps over the NUL. After a last field without one, pos ends up past the size, which the >=
    // test above takes as the end.
    pos = end + 1;
    return field;
  };
  while (auto rec = next_field()) {
    const std::string_view r = *rec;
    // A rename or copy is followed by a second field holding the old path. It must be consumed
    // before the length check can skip the record, or the old path would be parsed as a record of
    // its own.
    const bool moved = r.size() >= 2 && (r[0] == 'R' || r[0] == 'C' || r[1] == 'R' || r[1] == 'C');
    if (moved) next_field();  // the original path; the change is filed under the new one
    // Three characters of status and space plus at least one of path; this also keeps substr(3) in
    // range.
    if (r.size() < 4) continue;
    std::string status;
    if (r.substr(0, 2) == "??") {
      status = "?";
    } else {
      // The index and worktree columns shrink to one letter, the index one first: "MM" gives "M",
      // " D" gives "D" and "RM" gives "R".
      const std::string_view code = transcript_text::trim(r.substr(0, 2));
      status = code.empty() ? "?" : std::string(1, code.front());
    }
    std::string_view path = r.substr(3);
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    changes.push_back({std::string(path), std::move(status)});
  }
  return changes;
}

// Only a refused grant is an error. The three git queries are independent, and one that fails
// leaves its field empty, so a folder outside a repository gives an empty branch and no files.
std::expected<GitStatus, std::string> git_status(paths::PathAllowlist& allowlist,
                                                 const std::string& startup_id) {
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(std::move(root.error()));
  GitStatus status;
  if (auto b = git(*root, {"rev-parse", "--abbrev-ref", "HEAD"}))
    status.branch = std::string(transcript_text::trim(*b));
  // Porcelain paths are relative to the top level; the drawer's are relative to the grant.
  std::string prefix;
  if (auto p = git(*root, {"rev-parse", "--show-prefix"}))
    prefix = std::string(transcript_text::trim(*p));
  // The pathspec "." limits the report to the granted folder when the repository reaches above it.
  if (auto out = git(*root, {"status", "--porcelain", "-z", "--", "."}))
    status.files = parse_status_z(*out, prefix);
  return status;
}

std::expected<CodeDiff, std::string> git_diff(paths::PathAllowlist& allowlist,
                                              const std::string& startup_id,
                                              std::string_view rel_path) {
  auto c = confined(allowlist, startup_id, rel_path);
  if (!c) return std::unexpected(std::move(c.error()));
  auto disk = read_bytes_in(allowlist, startup_id, rel_path);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // The normalised relative path is used from here on, not the requested text, so the git object
  // and the reply name the file that was read.
  const std::string rel = disk->path;
  // read_bytes_in leaves the bytes unconverted, so a file with bad UTF-8 is refused here and not
  // shown with replaced characters.
  if (!text::is_valid_utf8(disk->text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  CodeDiff diff{rel, "", std::move(disk->text), true};
  // "./" makes git resolve the path from the folder it runs in; without it the path would count
  // from the repository's top level.
  auto committed = committed_text(c->root, "HEAD:./" + rel);
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (!*committed) diff.tracked = false;
  else diff.original = std::move(**committed);
  return diff;
}

// Nothing is read from the working tree, so a file deleted since the commit can still be shown.
// That is why the path is checked by its text and not resolved on disk.
std::expected<CodeDiff, std::string> commit_file_diff(paths::PathAllowlist& allowlist,
                                                      const std::string& startup_id,
                                                      std::string_view hash,
                                                      std::string_view rel_path) {
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::string clean;
  // Characters that are not hexadecimal are dropped, and what is left must have at least 7 digits.
  // A name such as "HEAD" shrinks to "EAD" and is refused.
  for (char ch : hash)
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))
      clean.push_back(ch);
  if (clean.size() < 7) return std::unexpected(std::string("invalid commit hash"));
  while (!rel_path.empty() && rel_path.front() == '/') rel_path.remove_prefix(1);
  if (has_dotdot(rel_path))
    return std::unexpected(std::string("path is outside the granted project folder"));
  const std::string rel(rel_path);
  auto modified = committed_text(*root, clean + ":./" + rel);
  if (!modified) return std::unexpected(std::move(modified.error()));
  // "~1" is the first parent, so a merge is compared with that side alone. A root commit has no
  // parent: the lookup gives nullopt and the file appears as wholly added.
  auto original = committed_text(*root, clean + "~1:./" + rel);
  if (!original) return std::unexpected(std::move(original.error()));
  // A side that does not exist becomes empty text: an added file has an empty original, a deleted
  // one an empty modified.
  CodeDiff diff{rel, original->value_or(""), modified->value_or(""), true};
  if (diff.original.empty() && diff.modified.empty())
    return std::unexpected(fmt::format("`{}` not found in commit {}", rel, clean.substr(0, 7)));
  return diff;
}

}  // namespace code_panel
