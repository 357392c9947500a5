/*
 * Reads import material from GitHub issues, git history or a folder of text files, and turns
 * accepted proposals into stored graph nodes. The three readers share no state: each returns its
 * records or an error text, and the to_json overloads shape the records for output. A folder scan
 * passes one ScanResult down through walk, collect and read_text_file, and the totals it gathers
 * are what the limits are tested against. On the writing side, ApplyProposal::from_arg checks the
 * JSON, import_node builds the node, and import_apply_proposals checks each node before the
 * accepted ones reach the store in one batch.
 */
#include "sources/import_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/connector.hpp"
#include "sources/service_http.hpp"
#include "support/env_support.hpp"
#include "support/json_words.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace import_engine {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }

// File names are raw bytes on POSIX, while nlohmann's dump throws by default on invalid UTF-8. The
// result is for display: it can differ from the real name, so files are opened through the
// fs::path instead.
std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

// Compared with the exact name of each subfolder at every depth; the folder a scan starts from is
// not compared. The array size must follow the list, since too large a size would add empty names.
constexpr std::array<std::string_view, 10> kSkippedFolders = {
    ".git", "dist", "build", ".next", ".venv", "target", ".cache", ".turbo", "coverage", "node_modules"};

// Tested before a file is read, not after, so the total can pass its limit by one file: 19,999,999
// bytes gathered plus a file of 1,000,000 ends at 20,999,999.
bool over_limits(const ScanResult& r) {
  return r.files.size() >= kMaxFiles || r.total_bytes >= kMaxTotalBytes;
}

// Only a file that was read counts toward the limits. A failure becomes a skipped entry under the
// name `shown`, and the scan goes on.
void collect(const fs::path& path, std::string shown, ScanResult& result) {
  auto file = read_text_file(path);
  if (!file) {
    result.skipped.push_back({std::move(shown), std::move(file.error())});
    return;
  }
  result.total_bytes += file->bytes;
  result.files.push_back(std::move(*file));
}

}  // namespace

// --- result records --------------------------------------------------------------------------

void to_json(json& j, const GithubItem& i) {
  j = json{{"externalId", i.external_id}, {"kind", i.kind}, {"number", i.number},
           {"title", i.title}, {"body", i.body}, {"author", i.author}, {"url", i.url},
           {"updatedAt", i.updated_at}, {"state", i.state}};
}

// The key here is occurred_at, while GithubItem uses camelCase keys such as updatedAt. The key
// strings are the output format and do not follow a renaming of the members.
void to_json(json& j, const GitCommitItem& i) {
  j = json{{"hash", i.hash}, {"subject", i.subject}, {"author", i.author},
           {"occurred_at", i.occurred_at}};
}

void to_json(json& j, const ImportFile& f) {
  j = json{{"path", f.path}, {"text", f.text}, {"bytes", f.bytes}};
}

void to_json(json& j, const SkippedFile& f) { j = json{{"path", f.path}, {"reason", f.reason}}; }

// The two vectors are converted through the ImportFile and SkippedFile overloads, which nlohmann
// finds by argument-dependent lookup; they have to stay in the namespace of their types.
void to_json(json& j, const ScanResult& r) {
  j = json{{"root", r.root}, {"files", r.files}, {"skipped", r.skipped},
           {"total_bytes", r.total_bytes}, {"truncated", r.truncated}};
}

// The first problem found is the one reported: the string fields in table order, then
// sourceItemIds, then proposedDomain.
std::expected<ApplyProposal, std::string> ApplyProposal::from_arg(const json& v) {
  if (!v.is_object()) return std::unexpected(json_words::type_error(v, "struct ApplyProposal"));
  ApplyProposal p;
  struct Field {
    std::string_view key;
    std::string* text;
    bool required;
  };
  // The pointers lead into the local `p`, so the table is of use only inside this call. An absent
  // body leaves the string empty, but a body of null is a type error like any other non-string.
  const Field fields[] = {{"proposalId", &p.proposal_id, true},
                          {"title", &p.title, true},
                          {"body", &p.body, false},
                          {"proposedNodeType", &p.proposed_node_type, true},
                          {"provenance", &p.provenance, true},
                          {"createdAt", &p.created_at, true}};
  for (const auto& f : fields) {
    const auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return std::unexpected(fmt::format("missing field `{}`", f.key));
      continue;
    }
    if (!it->is_string()) return std::unexpected(json_words::type_error(*it, "a string"));
    *f.text = it->get<std::string>();
  }
  // Absent means no source items; null is refused because it is not an array.
  if (const auto it = v.find("sourceItemIds"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(json_words::type_error(*it, "a sequence"));
    for (const auto& id : *it) {
      if (!id.is_string()) return std::unexpected(json_words::type_error(id, "a string"));
      p.source_item_ids.push_back(id.get<std::string>());
    }
  }
  // An empty string is kept here as a present value; import_node later leaves it out of the node.
  if (const auto it = v.find("proposedDomain"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(json_words::type_error(*it, "a string"));
    p.proposed_domain = it->get<std::string>();
  }
  return p;
}

// --- GitHub ----------------------------------------------------------------------------------

std::expected<std::vector<GithubItem>, std::string> import_github(const std::string& owner,
                                                                  const std::string& repo,
                                                                  std::optional<std::uint64_t> limit) {
  const std::string o = trimmed(owner), r = trimmed(repo);
  if (o.empty() || r.empty())
    return std::unexpected(std::string("owner/repo required (e.g. octocat / hello-world)"));
  const auto token = connector::github_token();
  if (!token)
    return std::unexpected(std::string(
        "GitHub token not set — add a read-only GITHUB_TOKEN to ~/.secrets/api-keys.env"));
  // No limit gives 50, 250 gives 100, and 0 stays 0: the request is still sent, but the loop below
  // then takes nothing. That loop also stops at n should the answer hold more than was asked for.
  const std::uint64_t n = limit ? std::min<std::uint64_t>(*limit, 100) : 50;

  // Encoded, so an owner or name with "/", "?" or "#" cannot reach another API path.
  const auto request = connector::service_request(
      "GET",
      fmt::format("{}/repos/{}/{}/issues", connector::github_api_url(), http_client::percent_encode(o),
                  http_client::percent_encode(r)),
      {{"Authorization", "Bearer " + *token},
       {"Accept", "application/vnd.github+json"},
       {"User-Agent", "VeskelAI-import"},
       {"X-GitHub-Api-Version", "2022-11-28"}},
      {{"state", "open"}, {"per_page", std::to_string(n)}});
  auto answer = connector::request_json("github", request);
  if (!answer) return std::unexpected(std::move(answer.error()));

  std::vector<GithubItem> items;
  // Valid JSON that is not an array counts as no items, not as an error.
  if (!answer->is_array()) return items;
  for (std::size_t i = 0; i < answer->size() && i < n; ++i) {
    const json& e = (*answer)[i];
    GithubItem item;
    // GitHub's issues endpoint lists pull requests too and marks them with this key.
    item.kind = e.is_object() && e.contains("pull_request") ? "pr" : "issue";
    if (e.is_object()) {
      const auto num = e.find("number");
      // nlohmann counts unsigned values as integers as well. One above 9223372036854775807 would
      // turn negative as int64_t, so it is passed over and the number stays 0.
      if (num != e.end() && num->is_number_integer() &&
          (!num->is_number_unsigned() ||
           num->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        item.number = num->get<std::int64_t>();
      item.title = connector::text_of(e, "title");
      item.url = connector::text_of(e, "html_url");
      item.updated_at = connector::text_of(e, "updated_at");
      item.state = connector::text_of(e, "state");
      if (const auto user = e.find("user"); user != e.end()) item.author = connector::text_of(*user, "login");
      item.body = http_client::first_chars(connector::text_of(e, "body"), 2000);
    }
    // Must follow the number's assignment. An entry without a usable number, even one that is not
    // an object, still yields an item, with the id "0".
    item.external_id = std::to_string(item.number);
    items.push_back(std::move(item));
  }
  return items;
}

// --- git history -----------------------------------------------------------------------------

std::expected<std::vector<GitCommitItem>, std::string> import_git_log(
    const std::string& path, std::optional<std::uint64_t> limit, std::chrono::milliseconds timeout) {
  const std::uint64_t n = limit ? std::min<std::uint64_t>(*limit, 500) : 50;
  // The byte 0x1f separates the fields, and the newline that git puts between entries separates
  // the commits. The % after each \x1f also ends the hex escape, which would swallow a following
  // hex digit.
  auto spec = env_support::child_spec({"git", "-C", path, "log", fmt::format("-{}", n), "--no-color",
                                       "--pretty=format:%H\x1f%s\x1f%an\x1f%cI"});
  env_support::RunOptions options;
  options.hygiene = false;  // the inherited environment, PATH included
  options.timeout = timeout;
  auto run = env_support::run(std::move(spec), options);
  if (!run) return std::unexpected(fmt::format("git: {}", run.error()));
  // Tested before success, so the answer names the time limit and not whatever git had written to
  // standard error.
  if (run->timed_out)
    return std::unexpected(fmt::format("git log failed: timed out after {} ms", timeout.count()));
  if (!run->success())
    return std::unexpected(fmt::format("git log failed: {}", trimmed(text::utf8_lossy(run->err))));

  const std::string out = text::utf8_lossy(run->out);
  std::vector<GitCommitItem> items;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last commit has no newline after it. For "a\nb" the second round finds none, takes end
    // as 3 and sets start to 4, which ends the loop.
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Split at every separator; pieces past the fourth are dropped.
    std::array<std::string, 4> piece;
    for (std::size_t k = 0; k < piece.size(); ++k) {
      const auto sep = line.find('\x1f');
      piece[k] = std::string(line.substr(0, sep));
      // A line with too few separators leaves the remaining pieces empty: two fields fill the hash
      // and the subject only.
      if (sep == std::string_view::npos) break;
      line.remove_prefix(sep + 1);
    }
    items.push_back({std::move(piece[0]), std::move(piece[1]), std::move(piece[2]), std::move(piece[3])});
  }
  return items;
}

// --- folder scan -----------------------------------------------------------------------------

bool has_text_ext(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // ".md" alone is a hidden name without an extension, as is "..".
  if (dot == std::string::npos || dot == 0) return false;
  // Only the part after the last dot counts: "a.tar.TXT" gives "txt" and matches, while "notes."
  // gives an empty extension and does not.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return false;
  const std::string lower = text::ascii_lower(ext);
  for (const char* e : {"md", "mdx", "txt", "rst", "markdown", "text"})
    if (lower == e) return true;
  return false;
}

// The size from stat turns big files away before they are opened, and bounds the reserve below. It
// is also what `bytes` reports, so that can differ from the length of the text, for example after
// invalid UTF-8 was replaced.
std::expected<ImportFile, std::string> read_text_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(paths::os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileBytes) return std::unexpected(fmt::format("too large ({} bytes)", size));
  // Non-blocking, so a FIFO swapped in after the stat cannot hold the scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(paths::os_error(errno));
  std::string content;
  content.reserve(size);
  char buffer[65536];
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Turned into text before close, which may overwrite errno.
      failure = paths::os_error(errno);
      break;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // A file that grew past the limit since the stat is refused as well.
    if (content.size() > kMaxFileBytes) {
      // This is the amount read so far, not the file's full size. With full reads of 65,536 bytes,
      // the sixteenth passes the limit and the text says 1048576.
      failure = fmt::format("too large ({} bytes)", content.size());
      break;
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  // A zero byte further in is not looked for and stays in the text. UTF-16 text with ASCII letters
  // counts as binary, as half of those bytes are zero.
  const std::string_view probe = std::string_view(content).substr(0, kBinaryProbeBytes);
  if (probe.find('\0') != std::string_view::npos) return std::unexpected(std::string("binary file"));
  // Most files are valid UTF-8 already: checked a word at a time and moved, not re-copied.
  if (!text::is_valid_utf8(content)) content = text::utf8_lossy(content);
  return ImportFile{path_text(path), std::move(content), size};
}

void walk(const fs::path& folder, ScanResult& result,
          std::set<std::pair<std::uint64_t, std::uint64_t>>& seen) {
  // Setting `truncated` here also stops the callers, which test it after each descent.
  if (over_limits(result)) {
    result.truncated = true;
    return;
  }
  // The names are read first and the folder closed before descending, so deep trees hold no
  // descriptor per level.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      result.skipped.push_back({path_text(folder), "read_dir: " + paths::os_error(errno)});
      return;
    }
    struct stat st{};
    // Taken from the open descriptor, so the identity is that of the folder really being read.
    // Inode numbers are unique only within a device, hence the pair. If fstat fails, the folder is
    // read without the loop check.
    const bool known = ::fstat(::dirfd(dir), &st) == 0;
    if (known && !seen.emplace(static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)).second) {
      ::closedir(dir);
      return;  // entered already (a bind mount or other loop)
    }
    // The name is copied because the next readdir may overwrite the entry. Names come in no sorted
    // order, so which files a truncated scan holds depends on the file system.
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    const fs::path child = folder / name;
    struct stat st{};
    // lstat shows the link itself. For a link the stat below refills `st` with the target, which
    // the type tests then see. Entries that vanished and dangling links are passed over without a
    // skipped entry.
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link to a file is read like the file; a link to a folder is never entered.
      if (::stat(child.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end())
        continue;
      walk(child, result, seen);
      if (result.truncated) return;
    } else if (S_ISREG(st.st_mode) && has_text_ext(child)) {
      // Asked only once another candidate turns up, so a folder with exactly 400 small text files
      // and nothing after them is not marked truncated.
      if (over_limits(result)) {
        result.truncated = true;
        return;
      }
      collect(child, path_text(child), result);
    }
  }
}

std::expected<ScanResult, std::string> import_scan_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("path does not exist: {}", path));
  ScanResult result;
  result.root = path;
  if (S_ISREG(st.st_mode)) {
    if (!has_text_ext(path)) return std::unexpected(std::string("not a text/markdown file"));
    // A file that cannot be read is still a successful scan, with no files and one skipped entry.
    collect(path, path, result);
    return result;
  }
  // Whatever is not a regular file goes to walk. A FIFO or device fails to open as a folder there
  // and ends as a skipped entry.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  walk(path, result, seen);
  return result;
}

// --- applying proposals ----------------------------------------------------------------------

std::string import_hash(std::string_view text) {
  // "a" gives 5381 × 33 + 97 = 177670, written "2b606"; empty text gives "1505". The cast keeps
  // bytes from 0x80 up from being added as negative numbers where char is signed. Stored node ids
  // contain this hash, so changing it would give known proposals new ids.
  std::uint64_t h = 5381;
  for (const char c : text) h = h * 33 + static_cast<unsigned char>(c);
  return fmt::format("{:x}", h);
}

json import_node(const std::string& startup_id, const ApplyProposal& p) {
  // The id depends only on the startup and the proposal id, so the same proposal with a new title
  // or body keeps its id. Source ids are joined as in "12, 15"; with none, detail is an empty
  // string.
  json node{
      {"schema_version", 1},
      {"node_id", fmt::format("{}/import/{}", startup_id, import_hash(p.proposal_id))},
      {"startup_id", startup_id},
      {"node_type", p.proposed_node_type},
      {"provenance", p.provenance},
      {"created_at", p.created_at},
      {"title", p.title},
      {"evidence",
       {{"source", "connector"},
        {"detail", fmt::format("{}", fmt::join(p.source_item_ids, ", "))},
        {"occurred_at", p.created_at}}},
  };
  if (!p.body.empty()) node["body"] = p.body;
  if (p.proposed_domain && !p.proposed_domain->empty()) node["domain"] = *p.proposed_domain;
  return node;
}

std::expected<std::uint64_t, std::string> import_apply_proposals(
    capture::GraphStore& store, const std::string& startup_id,
    const std::vector<ApplyProposal>& proposals) {
  if (graph_index::trim_unicode_space(startup_id).empty())
    return std::unexpected(std::string("startup_id required (scope guard)"));
  // The nodes before the first one the store would refuse go in one batch (one lock, one
  // sync); the refusal is then the answer, as if they had been appended one by one.
  capture::Records nodes;
  // Held back until the nodes before it are written. If the third of five proposals is refused,
  // the first two are appended, the last two are never checked, and the caller gets the refusal
  // instead of a count.
  std::optional<std::string> refusal;
  for (const auto& p : proposals) {
    json node = import_node(startup_id, p);
    if (auto ok = capture::check_node_for(startup_id, node); !ok) {
      refusal = std::move(ok.error());
      break;
    }
    nodes.push_back(std::move(node));
  }
  std::uint64_t applied = 0;
  if (!nodes.empty()) {
    for (auto& outcome : store.append_batch(startup_id, nodes)) {
      // A failure from the store is returned ahead of a pending refusal, since it concerns an
      // earlier proposal.
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      ++applied;
    }
  }
  if (refusal) return std::unexpected(std::move(*refusal));
  return applied;
}

}  // namespace import_engine
