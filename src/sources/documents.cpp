#include "sources/documents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "graph/graph_index.hpp"
#include "graph/record_access.hpp"
#include "sources/opener.hpp"
#include "support/hashing.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace documents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr const char* kTarget = "corvane_lib::documents";
constexpr const char* kVersionsDir = ".veskel-versions";

// The whole file, or the system's description of why not.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(paths::os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(paths::os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(paths::os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces `target` by `content` through a temporary file beside it, given the mode and owner
// of the file it replaces (umask aside). The old file stays whole until the rename.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view content,
                                              const struct stat* old) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path tmp = locked_file::temp_path_for(target, micros);
  unique_fd::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(paths::os_error(errno));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  if (auto w = write_all(fd.get(), content); !w) return fail(w.error());
  if (old) {
    if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
      // Another owner is only possible for root; the mode below still holds.
    }
    if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return fail(paths::os_error(errno));
  }
  if (::fsync(fd.get()) != 0) return fail(paths::os_error(errno));
  fd = unique_fd::UniqueFd(-1);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(paths::os_error(errno));
  locked_file::sync_parent_dir(target);
  return {};
}

// Copies `source` into the versions folder under the first free name of that second.
std::expected<fs::path, std::string> make_backup(const fs::path& source, const fs::path& dir,
                                                 const std::string& name, const std::string& stamp,
                                                 mode_t mode) {
  auto content = read_whole(source);
  if (!content) return std::unexpected(content.error());
  for (int n = 1; n < 1000; ++n) {
    const fs::path candidate =
        dir / (n == 1 ? fmt::format("{}.{}.bak", name, stamp) : fmt::format("{}.{}_{:03}.bak", name, stamp, n));
    unique_fd::UniqueFd fd(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(paths::os_error(errno));
    }
    auto written = write_all(fd.get(), *content);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(paths::os_error(errno));
    if (!written) {
      ::unlink(candidate.c_str());
      return std::unexpected(written.error());
    }
    locked_file::sync_parent_dir(candidate);
    return candidate;
  }
  return std::unexpected(std::string("too many backups within one second"));
}

std::shared_ptr<std::mutex> document_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& slot = mutexes[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

std::string stamp_of(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string absolute_required(const std::string& p) { return fmt::format("document path must be absolute: {}", p); }

}  // namespace

std::string normalize(std::string_view path) {
  const std::string_view trimmed = graph_index::trim_unicode_space(path);
  if (trimmed.empty()) return {};
  std::string out = fs::path(trimmed).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// One reading for both record forms (the store's compact snapshot, or JSON values).
template <class Nodes>
bool connected_in(const Nodes& nodes, std::string_view path) {
  const std::string wanted = normalize(path);
  for (const auto& node : nodes) {
    const auto type = graph_record::str_at(node, "node_type");
    if (!type || *type != "document") continue;
    const auto p = graph_record::str_at(node, "path");
    if (p && normalize(*p) == wanted) return true;
  }
  return false;
}

}  // namespace

bool is_connected(const capture::RecordList& nodes, std::string_view path) { return connected_in(nodes, path); }
bool is_connected(const graph_record::List& nodes, std::string_view path) { return connected_in(nodes, path); }

std::expected<json, std::string> doc_connect(capture::GraphStore& store, const std::string& startup_id,
                                             const std::string& path) {
  if (graph_index::trim_unicode_space(startup_id).empty() || graph_index::trim_unicode_space(path).empty())
    return std::unexpected(std::string("startup_id and path are required"));
  const std::string p = normalize(path);
  // A relative path would name whatever the program's working folder happens to hold.
  if (!p.starts_with('/')) return std::unexpected(absolute_required(p));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(fmt::format("no file at {}", p));
  const std::string now = capture::now_rfc3339();
  const std::string name = fs::path(p).filename().string();
  const std::string node_id = fmt::format("{}/document/{}", startup_id, hashing::fnv1a64_hex(p));
  const json node{{"body", ""},
                  {"created_at", now},
                  {"doc_kind", "file"},
                  {"domain", "docs"},
                  {"evidence", {{"occurred_at", now}, {"source", "user"}}},
                  {"node_id", node_id},
                  {"node_type", "document"},
                  {"path", p},
                  {"provenance", "confirmed"},
                  {"schema_version", 1},
                  {"startup_id", startup_id},
                  {"title", fmt::format("📄 {}", name.empty() ? p : name)}};
  if (auto appended = store.append(startup_id, node); !appended) return std::unexpected(appended.error());
  logging::event(logging::Level::Info, kTarget, "document connected", {{"node_id", node_id}});
  return json{{"node_id", node_id}, {"path", p}};
}

json doc_list(capture::GraphStore& store) {
  const auto all = store.records();
  std::vector<graph_record::Value> docs;
  for (const graph_record::Value node : *all)
    if (const auto type = node["node_type"]; type.is_string() && type.str() == "document") docs.push_back(node);
  std::stable_sort(docs.begin(), docs.end(), [](graph_record::Value a, graph_record::Value b) {
    return a["created_at"].str() > b["created_at"].str();
  });
  json out = json::array();
  for (const graph_record::Value d : docs) out.push_back(d.to_json());
  return out;
}

std::expected<std::string, std::string> doc_read(capture::GraphStore& store, const std::string& path) {
  const std::string p = normalize(path);
  if (!is_connected(*store.records(), p)) return std::unexpected(std::string("not a connected document"));
  auto content = read_whole(p);
  if (!content) return std::unexpected(fmt::format("read {}: {}", p, content.error()));
  if (!text::is_valid_utf8(*content))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", p));
  return content;
}

std::expected<void, std::string> doc_open(capture::GraphStore& store, const std::string& path) {
  const std::string p = normalize(path);
  if (!is_connected(*store.records(), p)) return std::unexpected(std::string("not a connected document"));
  if (!p.starts_with('/')) return std::unexpected(fmt::format("open {}: {}", p, absolute_required(p)));
  if (auto opened = opener::open(p); !opened) return std::unexpected(fmt::format("open {}: {}", p, opened.error()));
  return {};
}

json doc_versions(const std::string& path) {
  const fs::path p(normalize(path));
  json out = json::array();
  if (p.empty() || !p.has_relative_path()) return out;
  const fs::path parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string prefix = p.filename().string() + ".";
  const fs::path dir = parent / kVersionsDir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::pair<std::string, std::string>> found;  // name, lossy name
  while (const dirent* e = ::readdir(d)) {
    const std::string raw = e->d_name;
    const std::string name = text::utf8_lossy(raw);
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".bak")) continue;
    found.emplace_back(raw, name);
  }
  ::closedir(d);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [raw, name] : found) {
    const fs::path backup = dir / raw;
    struct stat st {};
    const std::uint64_t bytes = ::stat(backup.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.push_back({{"backup", text::utf8_lossy(backup.string())}, {"bytes", bytes}, {"name", name}});
  }
  return out;
}

std::expected<json, std::string> apply_doc_edit(const std::string& path, const std::string& content,
                                                const EditOptions& options) {
  const fs::path p(normalize(path));
  if (!p.is_absolute()) return std::unexpected(absolute_required(p.string()));
  std::error_code ec;
  const fs::path resolved = fs::exists(p, ec) ? fs::canonical(p, ec) : p;
  const fs::path target = ec ? p : resolved;
  // Two approvals of one document at the same moment: one backup and one replacement each.
  const auto mutex = document_mutex(target.string());
  std::lock_guard lock(*mutex);

  json backup = nullptr;
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) {
    const fs::path dir = p.parent_path() / kVersionsDir;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create versions dir: {}", ec.message()));
    const std::string name = p.filename().empty() ? "doc" : p.filename().string();
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    auto made = make_backup(target, dir, name, stamp_of(now), st.st_mode);
    if (!made) return std::unexpected(fmt::format("backup {}: {}", path, made.error()));
    backup = made->string();
  }
  if (auto written = replace_file(target, content, existed ? &st : nullptr); !written)
    return std::unexpected(fmt::format("write {}: {}", path, written.error()));
  logging::event(logging::Level::Info, kTarget, "document edited",
                 {{"path", target.string()}, {"bytes", content.size()}});
  return json{{"backup", backup}, {"bytes", content.size()}, {"path", path}};
}

}  // namespace documents
