#include "work/work_packs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "graph/graph_index.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"

namespace work_packs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Check = std::expected<void, std::string>;

constexpr std::string_view kTarget = "work_packs";

std::string err(std::string s) { return s; }

std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

locked_file::LockOptions lock_options(std::string subject) {
  locked_file::LockOptions o;
  o.subject = std::move(subject);
  return o;
}

// The application folder (0700 when this creates it), then `dir` below it.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  const fs::path app = paths::app_dir();
  if (!app.parent_path().empty()) fs::create_directories(app.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(app.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(paths::os_error(errno));
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The whole file, read without following a link in its place. nullopt with errno set when it
// cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path, int& error) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_text(const json& v) { return v.is_string(); }

std::expected<std::string, std::string> id_field(const json& object, std::string_view key,
                                                 std::size_t max) {
  auto text = string_field(object, key, max);
  if (!text) return text;
  return clean_id(*text);
}

bool declared(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

constexpr std::string_view kActionKinds[] = {"copy",          "draft",         "mark_done",
                                             "run_tests",     "record_plan",   "create_branch",
                                             "commit_change", "external_apply", "create_followup"};

Check validate_domain(const json& d, std::vector<std::string>& values) {
  if (auto v = id_field(d, "value", 64); !v) return std::unexpected(v.error());
  if (auto v = string_field(d, "label", 160); !v) return std::unexpected(v.error());
  if (auto v = id_field(d, "cluster", 64); !v) return std::unexpected(v.error());
  auto risk = string_field(d, "risk", 16);
  if (!risk) return std::unexpected(risk.error());
  if (!risk_ok(*risk)) return std::unexpected(err("domain risk must be low, medium, or high"));
  if (auto v = string_field(d, "draftHint", 600); !v) return std::unexpected(v.error());
  if (auto v = string_field(d, "approvedCopyStarter", 1000); !v) return std::unexpected(v.error());
  values.push_back(d.at("value").get<std::string>());
  return {};
}

Check validate_source(const json& s, std::vector<std::string>& values) {
  if (auto v = id_field(s, "value", 64); !v) return std::unexpected(v.error());
  if (auto v = string_field(s, "label", 160); !v) return std::unexpected(v.error());
  values.push_back(s.at("value").get<std::string>());
  return {};
}

}  // namespace

fs::path packs_dir() { return paths::app_dir() / "work-packs"; }
fs::path pack_path(std::string_view clean_id) {
  return packs_dir() / (std::string(clean_id) + ".json");
}
fs::path bindings_path() { return paths::app_dir() / "work-pack-bindings.json"; }

std::expected<std::string, std::string> clean_id(std::string_view id) {
  const auto t = graph_index::trim_unicode_space(id);
  if (t.empty() || t.size() > 80) return std::unexpected(err("pack id must be 1-80 chars"));
  if (t.front() == '.') return std::unexpected(err("pack id cannot start with dot"));
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok)
      return std::unexpected(
          err("pack id may only contain letters, numbers, dash, underscore, dot"));
  }
  return std::string(t);
}

std::expected<std::string, std::string> string_field(const json& object, std::string_view key,
                                                     std::size_t max) {
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto t = graph_index::trim_unicode_space(it->get_ref<const std::string&>());
      if (!t.empty()) {
        if (t.size() > max) return std::unexpected(fmt::format("{} too long", key));
        return std::string(t);
      }
    }
  }
  return std::unexpected(fmt::format("{} required", key));
}

bool risk_ok(std::string_view risk) { return risk == "low" || risk == "medium" || risk == "high"; }

namespace {

Check validate_action(const json& a, const std::vector<std::string>& domains,
                      std::vector<std::string>& values) {
  if (auto v = id_field(a, "value", 64); !v) return std::unexpected(v.error());
  if (auto v = string_field(a, "label", 160); !v) return std::unexpected(v.error());
  auto kind = string_field(a, "kind", 32);
  if (!kind) return std::unexpected(kind.error());
  if (std::find(std::begin(kActionKinds), std::end(kActionKinds), *kind) == std::end(kActionKinds))
    return std::unexpected(err("bad action kind"));
  if (const auto it = a.find("requiresApproval"); it == a.end() || !it->is_boolean())
    return std::unexpected(err("action requiresApproval boolean required"));
  auto risk = string_field(a, "risk", 16);
  if (!risk) return std::unexpected(risk.error());
  if (!risk_ok(*risk)) return std::unexpected(err("action risk must be low, medium, or high"));
  if (auto v = string_field(a, "title", 180); !v) return std::unexpected(v.error());
  if (auto v = string_field(a, "body", 1000); !v) return std::unexpected(v.error());
  if (auto v = string_field(a, "artifactTitleSuffix", 80); !v) return std::unexpected(v.error());
  if (const auto it = a.find("domains"); it != a.end()) {
    if (!it->is_array()) return std::unexpected(err("action domains must be an array"));
    for (const auto& d : *it) {
      if (!is_text(d)) return std::unexpected(err("action domain values must be strings"));
      if (!declared(domains, d.get_ref<const std::string&>()))
        return std::unexpected(
            fmt::format("action references unknown domain: {}", d.get_ref<const std::string&>()));
    }
  }
  values.push_back(a.at("value").get<std::string>());
  return {};
}

Check validate_screen(const json& s, const std::vector<std::string>& domains,
                      const std::vector<std::string>& sources,
                      const std::vector<std::string>& actions) {
  if (auto v = id_field(s, "id", 64); !v) return std::unexpected(v.error());
  if (auto v = string_field(s, "title", 160); !v) return std::unexpected(v.error());
  if (auto v = string_field(s, "description", 400); !v) return std::unexpected(v.error());
  auto domain = string_field(s, "domain", 64);
  if (!domain) return std::unexpected(domain.error());
  if (!declared(domains, *domain))
    return std::unexpected(fmt::format("screen references unknown domain: {}", *domain));
  auto source = string_field(s, "source", 64);
  if (!source) return std::unexpected(source.error());
  if (!declared(sources, *source))
    return std::unexpected(fmt::format("screen references unknown source: {}", *source));
  auto action = string_field(s, "action", 64);
  if (!action) return std::unexpected(action.error());
  if (!declared(actions, *action))
    return std::unexpected(fmt::format("screen references unknown action: {}", *action));
  for (const char* key : {"defaultTitle", "defaultBody", "command"}) {
    const auto it = s.find(key);
    if (it != s.end() && !it->is_string())
      return std::unexpected(fmt::format("screen {} must be a string", key));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> validate_pack(const json& pack) {
  auto id = id_field(pack, "id", 80);
  if (!id) return id;
  if (auto v = string_field(pack, "title", 160); !v) return std::unexpected(v.error());
  {
    const auto it = pack.find("version");
    const bool whole = it != pack.end() && it->is_number_integer() &&
                       (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
    if (!whole) return std::unexpected(err("version number required"));
  }
  auto array_of = [&](const char* key) -> const json* {
    const auto it = pack.find(key);
    if (it == pack.end() || !it->is_array() || it->empty()) return nullptr;
    return &*it;
  };
  std::vector<std::string> domains, sources, actions;
  const json* ds = array_of("domains");
  if (!ds) return std::unexpected(err("domains array required"));
  for (const auto& d : *ds)
    if (auto ok = validate_domain(d, domains); !ok) return std::unexpected(ok.error());
  const json* ss = array_of("sources");
  if (!ss) return std::unexpected(err("sources array required"));
  for (const auto& s : *ss)
    if (auto ok = validate_source(s, sources); !ok) return std::unexpected(ok.error());
  const json* as = array_of("actions");
  if (!as) return std::unexpected(err("actions array required"));
  for (const auto& a : *as)
    if (auto ok = validate_action(a, domains, actions); !ok) return std::unexpected(ok.error());
  if (const auto it = pack.find("screens"); it != pack.end()) {
    if (!it->is_array()) return std::unexpected(err("screens must be an array"));
    for (const auto& s : *it)
      if (auto ok = validate_screen(s, domains, sources, actions); !ok)
        return std::unexpected(ok.error());
  }
  return id;
}

std::expected<std::vector<json>, std::string> work_packs_list() {
  const fs::path dir = packs_dir();
  if (auto ok = make_dirs(dir); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<json> packs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    int error = 0;
    const auto bytes = read_file(path, error);
    if (!bytes) continue;
    json pack;
    try {
      pack = json::parse(*bytes);
    } catch (const json::exception& e) {
      logging::event(logging::Level::Warn, kTarget, "skipping unreadable work pack",
                     {{"path", path.string()}, {"error", e.what()}});
      continue;
    }
    if (auto ok = validate_pack(pack); !ok) {
      logging::event(logging::Level::Warn, kTarget, "skipping invalid work pack",
                     {{"path", path.string()}, {"error", ok.error()}});
      continue;
    }
    packs.push_back(std::move(pack));
  }
  auto title = [](const json& p) -> std::string_view {
    const auto t = p.find("title");
    return t != p.end() && t->is_string() ? std::string_view(t->get_ref<const std::string&>())
                                          : std::string_view();
  };
  std::stable_sort(packs.begin(), packs.end(),
                   [&](const json& a, const json& b) { return title(a) < title(b); });
  return packs;
}

std::expected<json, std::string> work_pack_save(const json& pack) {
  auto id = validate_pack(pack);
  if (!id) return std::unexpected(std::move(id.error()));
  const fs::path dir = packs_dir();
  if (auto ok = make_dirs(dir); !ok) return std::unexpected(ok.error());
  const fs::path path = pack_path(*id);
  if (auto ok = locked_file::write_atomically(path, pretty(pack), lock_options("work pack")); !ok)
    return std::unexpected(ok.error());
  logging::event(logging::Level::Info, kTarget, "saved", {{"id", *id}, {"path", path.string()}});
  return pack;
}

std::expected<void, std::string> work_pack_delete(const std::string& id) {
  auto clean = clean_id(id);
  if (!clean) return std::unexpected(std::move(clean.error()));
  const fs::path path = pack_path(*clean);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // Under the file's lock, so a delete cannot interleave with a save's rename.
  auto lock = locked_file::acquire(path, lock_options("work pack"));
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(paths::os_error(errno));
  }
  locked_file::sync_parent_dir(path);
  logging::event(logging::Level::Info, kTarget, "deleted", {{"id", id}, {"path", path.string()}});
  return {};
}

std::expected<json, std::string> read_bindings() {
  const fs::path path = bindings_path();
  auto fail = [](std::string_view reason) {
    return std::unexpected(fmt::format("work pack bindings file could not be read: {}", reason));
  };
  int error = 0;
  const auto bytes = read_file(path, error);
  if (!bytes) {
    if (error == ENOENT) return json::object();
    return fail(paths::os_error(error));
  }
  json value;
  try {
    value = json::parse(*bytes);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!value.is_object()) return fail(fmt::format("it holds {}, not an object", value.type_name()));
  return value;
}

namespace {

std::vector<std::string> bound_ids(const json& bindings, const std::string& startup_id) {
  std::vector<std::string> out;
  const auto it = bindings.find(startup_id);
  if (it == bindings.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string())
      if (auto id = clean_id(v.get_ref<const std::string&>())) out.push_back(std::move(*id));
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> work_pack_bindings_get(
    const std::string& startup_id) {
  auto sid = clean_id(startup_id);
  if (!sid) return std::unexpected(std::move(sid.error()));
  auto bindings = read_bindings();
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  return bound_ids(*bindings, *sid);
}

std::expected<std::vector<std::string>, std::string> work_pack_bindings_set(
    const std::string& startup_id, const std::vector<std::string>& pack_ids) {
  auto sid = clean_id(startup_id);
  if (!sid) return std::unexpected(std::move(sid.error()));
  std::vector<std::string> ids;
  for (const auto& p : pack_ids) {
    auto id = clean_id(p);
    if (!id) return std::unexpected(std::move(id.error()));
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  const fs::path path = bindings_path();
  if (auto ok = make_dirs(path.parent_path()); !ok) return std::unexpected(ok.error());
  auto lock = locked_file::acquire(path, lock_options("work pack bindings"));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto bindings = read_bindings();
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  (*bindings)[*sid] = ids;
  if (auto ok = locked_file::replace_atomically(path, pretty(*bindings)); !ok)
    return std::unexpected(ok.error());
  lock->release();
  logging::event(logging::Level::Info, kTarget, "bindings_set",
                 {{"startup_id", *sid}, {"pack_ids", ids}});
  return ids;
}

}  // namespace work_packs
