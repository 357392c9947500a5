// Importers: the raw material that seeds a startup's graph (a GitHub repository's open issues
// and pull requests, a local repository's history, the text and markdown files of a folder),
// read without changing anything, and the one writer that turns accepted import proposals into
// graph nodes. Paths come from the user and are used as given (no allowlist): the read commands
// only read, and the walk never follows a symlinked folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace capture {
class GraphStore;
}

namespace import_engine {

struct GithubItem {
  std::string external_id;  // the number in decimal
  std::string kind;         // "issue" or "pr"
  std::int64_t number = 0;
  std::string title, body, author, url, updated_at, state;
};
void to_json(nlohmann::json& j, const GithubItem& item);

struct GitCommitItem {
  std::string hash, subject, author, occurred_at;
};
void to_json(nlohmann::json& j, const GitCommitItem& item);

struct ImportFile {
  std::string path;
  std::string text;
  std::uint64_t bytes = 0;  // the size on disk
};
void to_json(nlohmann::json& j, const ImportFile& file);

struct SkippedFile {
  std::string path;
  std::string reason;
};
void to_json(nlohmann::json& j, const SkippedFile& file);

struct ScanResult {
  std::string root;  // the path as received
  std::vector<ImportFile> files;
  std::vector<SkippedFile> skipped;
  std::uint64_t total_bytes = 0;  // sum of `bytes` of `files`
  bool truncated = false;
};
void to_json(nlohmann::json& j, const ScanResult& result);

// One accepted proposal as the front end sends it (camelCase keys; others ignored).
struct ApplyProposal {
  std::string proposal_id;
  std::string title;
  std::string body;
  std::vector<std::string> source_item_ids;
  std::string proposed_node_type;
  std::optional<std::string> proposed_domain;
  std::string provenance;
  std::string created_at;
  // "missing field `{}`" for an absent required key, "invalid type: {}, expected {}" for a
  // value of the wrong type (null counts as absent only for `proposedDomain`).
  static std::expected<ApplyProposal, std::string> from_arg(const nlohmann::json& v);
};

// The scan's limits.
inline constexpr std::size_t kMaxFiles = 400;
inline constexpr std::uint64_t kMaxTotalBytes = 20'000'000;
inline constexpr std::uint64_t kMaxFileBytes = 1'000'000;
inline constexpr std::size_t kBinaryProbeBytes = 8192;
// git log is given this long before its process group is killed.
inline constexpr std::chrono::seconds kGitLogTimeout{60};

// The open issues and pull requests of owner/repo (trimmed, percent-encoded into the path), one
// page of `limit` (at most 100, default 50) from the GitHub REST API (connector::github_api_url).
// Errors: "owner/repo required (e.g. octocat / hello-world)", "GitHub token not set — add a
// read-only GITHUB_TOKEN to ~/.secrets/api-keys.env", "github request failed: {}",
// "github API {}: {}" (first 200 characters of the body), "github json: {}".
std::expected<std::vector<GithubItem>, std::string> import_github(const std::string& owner,
                                                                  const std::string& repo,
                                                                  std::optional<std::uint64_t> limit);

// The newest `limit` (at most 500, default 50) commits of the repository at `path`, newest
// first: `git -C path log -N --no-color --pretty=format:%H<US>%s<US>%an<US>%cI` with the
// inherited environment, killed after `timeout`. Errors: "git: {}" (cannot start),
// "git log failed: {}" (git's standard error, trimmed; or the time-out).
std::expected<std::vector<GitCommitItem>, std::string> import_git_log(
    const std::string& path, std::optional<std::uint64_t> limit,
    std::chrono::milliseconds timeout = kGitLogTimeout);

// The text and markdown files under `path` (or that one file), within the limits above.
// Errors: "path does not exist: {}", "not a text/markdown file" (a single file without a text
// extension). Problems with single files and folders become `skipped` entries.
std::expected<ScanResult, std::string> import_scan_path(const std::string& path);

// Walks `folder` depth first into `result`. `seen` holds the (device, inode) of every folder
// entered, so no folder is entered twice.
void walk(const std::filesystem::path& folder, ScanResult& result,
          std::set<std::pair<std::uint64_t, std::uint64_t>>& seen);

// One file as an ImportFile, or the reason it is skipped: "too large ({} bytes)",
// "binary file" (a zero byte among the first 8192) or the system's error text.
std::expected<ImportFile, std::string> read_text_file(const std::filesystem::path& path);

// Whether the extension, ASCII-lower-cased, is md, mdx, txt, rst, markdown or text.
bool has_text_ext(const std::filesystem::path& path);

// djb2 of the bytes (5381; ×33 + byte, wrapping), lower-case hex without leading zeros.
std::string import_hash(std::string_view text);

// The graph node of one proposal: "{startup}/import/{import_hash(proposalId)}".
nlohmann::json import_node(const std::string& startup_id, const ApplyProposal& proposal);

// Appends one node per proposal, in order; a node id already stored is not written again and
// still counts. A refused node ends the call with the store's text; nodes before it stay.
// Error first of all: "startup_id required (scope guard)" for a blank startup id.
std::expected<std::uint64_t, std::string> import_apply_proposals(
    capture::GraphStore& store, const std::string& startup_id,
    const std::vector<ApplyProposal>& proposals);

}  // namespace import_engine
