/*
 * Brings messages from mail accounts, services and fixture files into the graph store as nodes,
 * and keeps the list of connections they come from. A sync looks up a credential, picks a fetcher
 * by kind, drops items already stored or repeated, turns the rest into nodes and appends them as
 * one batch. The connection list is a JSON file changed under a lock and read afresh by each pass,
 * while the fetcher table and the prewarm hook are process-wide state behind their own mutexes.
 * Manual and timed syncs share that path, then emit an event and prewarm the companies that gained
 * items.
 */
#include "sources/connector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/fetchers.hpp"
#include "sources/rules.hpp"
#include "sources/state_files.hpp"
#include "sources/vault.hpp"
#include "support/env_support.hpp"
#include "support/json_words.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/strict_json.hpp"
#include "support/source_checkout.hpp"
#include "support/text.hpp"
#include "sources/json_fields.hpp"

namespace connector {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

// Both kinds log in with the same app password and, through fetcher_key, end up at the same
// fetcher. A kind added here also needs an entry there, or fetcher_for refuses it.
bool is_mail_kind(std::string_view kind) { return kind == "imap" || kind == "gmail"; }

// --- fixture decoding ----------------------------------------------------------------------

constexpr std::string_view kItemFields[] = {"id",          "occurred_at", "summary",
                                            "content",     "in_reply_to", "references",
                                            "node_type",   "domain"};

// Guards the key check in parse_fixture, so names outside the table do not count as item fields.
bool is_item_field(std::string_view key) {
  return std::find(std::begin(kItemFields), std::end(kItemFields), key) != std::end(kItemFields);
}

// The order here must match kItemFields entry for entry, since read_item uses one index for both.
// Index 2 is "summary" there and item.summary here; reordering one list alone would silently store
// text in the wrong field.
std::string* field_of(SourceItem& item, std::size_t index) {
  std::string* fields[] = {&item.id,          &item.occurred_at, &item.summary, &item.content,
                           &item.in_reply_to, &item.references,  &item.node_type, &item.domain};
  return fields[index];
}

// Accepts an item in two shapes, an object with named fields or an array whose positions follow
// kItemFields. Fields that are left out stay empty strings. An error message ends with the
// position text worked out at the top.
std::expected<SourceItem, std::string> read_item(const strict_json::Document& doc,
                                                 const json& value, std::string_view text) {
  const auto where = strict_json::at(text, doc.end_of(value, text.size()));
  SourceItem item;
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(kItemFields); ++i) {
      const auto it = value.find(kItemFields[i]);
      if (it == value.end()) {
        // The first three table entries (id, occurred_at, summary) are required and the other five
        // may be absent. Moving entries in the table therefore changes which ones are mandatory.
        if (i < 3) return std::unexpected(fmt::format("missing field `{}`{}", kItemFields[i], where));
        continue;
      }
      // An optional field may be missing, but a null or a number in it is still an error.
      if (!it->is_string())
        return std::unexpected(json_words::type_error(*it, "a string") + where);
      *field_of(item, i) = it->get<std::string>();
    }
    return item;
  }
  if (value.is_array()) {
    // The array form may stop early once the required fields are there: ["m1", "2024-01-01", "Hi"]
    // fills id, occurred_at and summary. Two elements are too few, and nine would run past the end
    // of field_of's table.
    if (value.size() < 3)
      return std::unexpected(fmt::format("invalid length {}, expected struct SourceItem with 8 elements{}",
                                         value.size(), where));
    if (value.size() > 8)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array{}",
                                         value.size(), where));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string())
        return std::unexpected(json_words::type_error(value[i], "a string") + where);
      *field_of(item, i) = value[i].get<std::string>();
    }
    return item;
  }
  return std::unexpected(json_words::type_error(value, "struct SourceItem") + where);
}

// --- connections file ------------------------------------------------------------------------

// The list in the file; nullopt when the file exists but is not a readable JSON array.
std::optional<json> read_connections_file(const fs::path& path, std::string* why) {
  // Three outcomes are kept apart: a read error gives nullopt and a reason, a missing file is an
  // empty list, and present text must parse to an array. An existing file of zero bytes is
  // therefore "not JSON", not an empty list.
  auto text = state_files::read(path);
  if (!text) {
    if (why) *why = text.error();
    return std::nullopt;
  }
  if (!*text) return json::array();
  // With exceptions off, a parse failure comes back as a discarded value, which is_array() also
  // rejects, so one test covers both bad cases.
  json list = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    if (why) *why = list.is_discarded() ? "not JSON" : "not a JSON array";
    return std::nullopt;
  }
  return list;
}

// The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw from dump()
// in the middle of an update.
std::string connections_text(const json& list) {
  return list.dump(2, ' ', false, json::error_handler_t::replace);
}

// Kind and id together identify a connection; the company is not part of the key. Malformed
// records match nothing, so add and remove carry them over unchanged.
bool same_record(const json& record, const std::string& kind, const std::string& id) {
  if (!record.is_object()) return false;
  const auto k = record.find("kind");
  const auto i = record.find("id");
  return k != record.end() && k->is_string() && *k == kind && i != record.end() &&
         i->is_string() && *i == id;
}

// Reads, changes and writes the list under the file's lock.
std::expected<void, std::string> update_connections(const std::function<void(json&)>& change) {
  const auto path = connections_path();
  if (!path) return std::unexpected(std::string("no data dir"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // The lock is taken before the read and held until the function returns, after the replace.
  // Reading first would let two writers start from the same list and the later one wipe out the
  // earlier one's change.
  auto lock = locked_file::acquire(*path, state_files::lock_options("connections file"));
  if (!lock) return std::unexpected(lock.error());
  std::string why;
  auto list = read_connections_file(*path, &why);
  if (!list) {
    // An unreadable file is moved aside before a new list is started, so its contents are not
    // overwritten. If the move fails, the update stops and leaves the file where it is.
    if (auto moved = state_files::set_aside(*path, why, kLogTarget); !moved)
      return std::unexpected(moved.error());
    list = json::array();
  }
  change(*list);
  // Replacing the file as a whole means readers, which take no lock, do not see a half-written
  // list. Mode 0600 limits it to the owner.
  return locked_file::replace_atomically(*path, connections_text(*list), 0600);
}

// --- fetchers --------------------------------------------------------------------------------

std::mutex g_fetchers_mutex;
// Hands out a reference to the shared table, so callers must hold g_fetchers_mutex for as long as
// they use it.
std::map<std::string, Fetcher>& fetchers() {
  // Kinds whose fetchers this build has register here; the others answer "not supported".
  static std::map<std::string, Fetcher> table = {
      {"imap",
       [](const FetchRequest& r) { return fetch_imap_items_for(r.id, r.password.value_or("")); }},
  };
  return table;
}

// Guards the hook returned by prewarm_hook(); it is held to store or copy the hook, not while the
// hook runs.
std::mutex g_prewarm_mutex;
PrewarmHook& prewarm_hook() {
  static PrewarmHook hook;
  return hook;
}

// One wording for both refusals in fetcher_for: a kind with no key, and a key with no registered
// fetcher.
std::string not_supported(std::string_view kind) {
  return fmt::format("source kind '{}' is not supported in this build", kind);
}

// The title rule: trimmed, "(no subject)" when blank (the store refuses an empty title), at
// most 200 scalar values.
std::string item_title(std::string_view summary) {
  std::string t = trimmed(summary);
  if (t.empty()) return "(no subject)";
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts scalar values
    // and keeps the cut on a character boundary.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // Remembers where the 200th character starts. If a 201st turns up, the result is the first 199
    // plus the ellipsis, again 200 in total; a title of exactly 200 is returned whole.
    if (count == 199) cut = i;
    if (++count > 200) return t.substr(0, cut) + "…";
  }
  return t;
}

// Lazily computed rules of one pass: the whole graph is read at most once, and only when an
// item that is not yet stored lacks a domain.
struct PassRules {
  capture::GraphStore& store;
  std::optional<std::vector<rules::Rule>> rules;
  Now now;
  // Without a clock this gives nullopt, and item_node then stamps the node with the current time
  // itself. A clock passed to sync_all decides created_at for that pass.
  std::optional<std::string> stamp() const { return now ? std::optional(now()) : std::nullopt; }
  const std::vector<rules::Rule>& get() {
    // An empty rule list is cached as well, because the optional is set either way. Items appended
    // later in the same pass do not refresh the rules.
    if (!rules) rules = rules::active_rules(*store.records());
    return *rules;
  }
};

// The mail kinds' app password as the sync finds it: the lookup, then the vault (as stored).
std::optional<std::string> mail_password() {
  if (auto password = secret("GMAIL_APP_PASSWORD")) return password;
  return vault::get_value("GMAIL_APP_PASSWORD");
}

// Looks at the first line of the content alone: "From: Ann\nHello" gives "Ann". Content that opens
// with anything else gives an empty string, which the caller takes as no sender.
std::string sender_of(const std::string& content) {
  const auto nl = content.find('\n');
  std::string_view first(content.data(), nl == std::string::npos ? content.size() : nl);
  if (first.size() > 5 && first.starts_with("From: ")) return trimmed(first.substr(6));
  return {};
}

// Syncs one connection record and returns how many items the store accepted. A bad record, an
// unknown kind, a missing credential or a failed fetch is an error; a single rejected item is
// logged and left out of the count. The pass is handed in so that several records can share its
// rules and clock.
std::expected<std::uint64_t, std::string> sync_connection_with(const json& record,
                                                               capture::GraphStore& store,
                                                               PassRules& pass) {
  // A missing key, a non-string value and a record that is not an object all read as an empty
  // string, so the checks below need to test for emptiness only.
  auto text_or_empty = [&](const char* key) {
    const auto it = record.is_object() ? record.find(key) : record.end();
    return record.is_object() && it != record.end() && it->is_string() ? it->get<std::string>()
                                                                         : std::string();
  };
  const std::string kind = text_or_empty("kind");
  const std::string id = text_or_empty("id");
  // contains() must come first: operator[] on a const json has undefined behaviour when the key is
  // absent.
  const bool company_is_text =
      record.is_object() && record.contains("company") && record["company"].is_string();
  const std::string company = text_or_empty("company");
  if (!company_is_text || id.empty() || company.empty())
    return std::unexpected(std::string("connection missing id/company"));

  auto fetch = fetcher_for(kind);
  if (!fetch) return std::unexpected(fetch.error());
  FetchRequest request{kind, id, std::nullopt};
  if (is_mail_kind(kind)) {
    const auto password = mail_password();
    if (!password)
      return std::unexpected(
          fmt::format("no credential for {} (store its app-password in the vault)", id));
    // The same rule as the on-demand sync: a pasted "abcd efgh ijkl mnop" works everywhere.
    request.password = app_password(*password);
  }
  auto items = (*fetch)(request);
  if (!items) return std::unexpected(items.error());

  // The label becomes part of the node id: company "acme", kind "imap", id "box" and item "m1"
  // give "acme/imap:box/m1". Changing this format would make stored items look new and import them
  // again.
  const std::string label = kind + ":" + id;
  capture::Records nodes;
  std::vector<std::string> ids;
  // One id given twice in a fetch is one item: the store writes it once, so it counts once.
  std::unordered_set<std::string> queued;
  for (auto& item : *items) {
    std::string node_id = fmt::format("{}/{}/{}", company, label, item.id);
    // The store knows what earlier syncs wrote, while the set catches repeats inside this fetch,
    // which are not stored yet. Both tests come before classification, so known items never cause
    // the rules to be loaded.
    if (store.has(company, node_id) || !queued.insert(node_id).second) continue;
    // A domain supplied by the fetcher wins. Otherwise the sender is matched against the rules,
    // and if nothing matches the domain stays blank and item_node falls back to "support".
    if (trimmed(item.domain).empty() && !pass.get().empty())
      if (const auto sender = sender_of(item.content); !sender.empty())
        if (auto domain = rules::classify_sender(pass.get(), sender)) item.domain = *domain;
    // nodes and ids grow together, so ids[i] names the item behind outcomes[i] in the log below.
    // Anything that skips an item must skip both.
    nodes.push_back(item_node(company, label, item, pass.stamp()));
    ids.push_back(std::move(node_id));
  }
  if (nodes.empty()) return 0;
  const auto outcomes = store.append_batch(company, nodes);
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) {
      ++added;
      continue;
    }
    logging::event(logging::Level::Warn, kLogTarget,
                   "append rejected during connection sync — item dropped",
                   {{"company", company}, {"source", label}, {"node_id", ids[i]},
                    {"error", outcomes[i].error()}});
  }
  return added;
}

}  // namespace

// --- fixtures --------------------------------------------------------------------------------

std::expected<std::vector<SourceItem>, std::string> parse_fixture(std::string_view text) {
  // The predicate picks out "items" at the root and the known fields of an entry two levels down,
  // where the array step shows up as an empty path element. Other keys at those levels are not
  // covered.
  strict_json::Options options;
  options.unique_key = [](const strict_json::Path& path, std::string_view key) {
    if (path.empty()) return key == "items";
    return path.size() == 2 && path[0] == "items" && path[1].empty() && is_item_field(key);
  };
  auto doc = strict_json::decode(text, options);
  if (!doc) return std::unexpected(doc.error().message);
  const json& root = doc->value;
  if (!root.is_object())
    return std::unexpected(json_words::type_error(root, "struct FixturePayload") +
                           strict_json::at(text, doc->end_of(root, text.size())));
  std::vector<SourceItem> out;
  const auto items = root.find("items");
  // A payload without "items" is valid and yields an empty list; "items" holding something other
  // than an array is an error.
  if (items == root.end()) return out;
  if (!items->is_array())
    return std::unexpected(json_words::type_error(*items, "a sequence") +
                           strict_json::at(text, doc->end_of(*items, doc->end_of(root))));
  out.reserve(items->size());
  for (const auto& v : *items) {
    auto item = read_item(*doc, v, text);
    // One bad entry fails the whole fixture, so a caller never gets a partial list.
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// --- connections -----------------------------------------------------------------------------

std::optional<fs::path> connections_path() {
  const auto dir = paths::app_dir();
  // A relative app directory would make the file depend on the working directory, so it counts as
  // having no data directory at all.
  if (!dir.is_absolute()) return std::nullopt;
  return dir / "connections.json";
}

// Reading never fails for the caller: no data directory, a missing file and unreadable content all
// come back as an empty list. The file is left untouched here; setting a bad one aside is left to
// the write path.
json connections() {
  const auto path = connections_path();
  if (!path) return json::array();
  return read_connections_file(*path, nullptr).value_or(json::array());
}

// Replaces the whole list and ignores what was there. The value must be a JSON array, because the
// next read treats anything else as unreadable.
std::expected<void, std::string> write_connections(const json& list) {
  return update_connections([&](json& current) { current = list; });
}

std::expected<void, std::string> connection_add(const std::string& kind, const std::string& id,
                                                const std::string& company) {
  if (trimmed(kind).empty() || trimmed(id).empty() || trimmed(company).empty())
    return std::unexpected(std::string("kind/id/company is empty"));
  // Adding an existing kind and id replaces the record and moves it to the end, possibly under a
  // new company. Since default_company reads the first record, adding the first of two connections
  // again makes the other one's company the default.
  return update_connections([&](json& list) {
    json kept = json::array();
    for (auto& r : list)
      if (!same_record(r, kind, id)) kept.push_back(std::move(r));
    kept.push_back({{"company", company}, {"id", id}, {"kind", kind}});
    list = std::move(kept);
  });
}

// Removing a connection that is not listed succeeds, and the list is written back with the same
// records.
std::expected<void, std::string> connection_remove(const std::string& kind, const std::string& id) {
  return update_connections([&](json& list) {
    json kept = json::array();
    for (auto& r : list)
      if (!same_record(r, kind, id)) kept.push_back(std::move(r));
    list = std::move(kept);
  });
}

// Looks at the first record only. If that one is malformed or has no company text, the answer is
// nullopt even when later records have one.
std::optional<std::string> default_company() {
  const json list = connections();
  if (list.empty() || !list.front().is_object()) return std::nullopt;
  const auto it = list.front().find("company");
  if (it == list.front().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// --- credentials -----------------------------------------------------------------------------

std::optional<std::string> secret_in_file(std::string_view file_text, std::string_view name) {
  std::size_t start = 0;
  while (start <= file_text.size()) {
    auto end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(start, end - start);
    // Steps past the newline. On the last line end equals the text size, so start becomes size + 1
    // and the loop ends, also when the line is skipped by continue.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = graph_index::trim_unicode_space(line);
    // The size test comes first so that line[name.size()] is in range. Requiring '=' right after
    // the name keeps a search for KEY from matching KEY_OLD=x; "KEY =x" does not match either.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=')
      continue;
    // Quotes are stripped from the two ends separately, double before single, so KEY="abc" gives
    // abc and an unpaired quote goes too. The second trim removes spaces that stood inside the
    // quotes.
    std::string_view value = graph_index::trim_unicode_space(line.substr(name.size() + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    value = graph_index::trim_unicode_space(value);
    // An empty value does not end the search: with "KEY=" on one line and "KEY=abc" on a later
    // one, the result is abc.
    if (!value.empty()) return std::string(value);
    if (end == file_text.size()) break;
  }
  return std::nullopt;
}

// The environment comes before ~/.secrets/api-keys.env. A variable that is blank or not valid
// UTF-8 counts as unset and falls through to the file, and a file that cannot be used gives
// nullopt without an error.
std::optional<std::string> secret(std::string_view name) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && text::is_valid_utf8(v)) {
    std::string t = trimmed(v);
    if (!t.empty()) return t;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  auto text = state_files::read(fs::path(home) / ".secrets" / "api-keys.env");
  if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
  return secret_in_file(**text, name);
}

// An explicit GMAIL_ADDRESS wins; otherwise the id of the first mail connection with a text id
// serves as the account.
std::optional<std::string> gmail_account() {
  if (auto address = secret("GMAIL_ADDRESS")) return address;
  for (const auto& r : connections()) {
    if (!r.is_object()) continue;
    const auto kind = r.find("kind");
    const auto id = r.find("id");
    if (kind == r.end() || !kind->is_string() || !is_mail_kind(kind->get<std::string>())) continue;
    if (id == r.end() || !id->is_string()) continue;
    return id->get<std::string>();
  }
  return std::nullopt;
}

// Removes Unicode white space anywhere in the password, not just at the ends, because app
// passwords are often pasted in groups. Other bytes are copied as they are.
std::string app_password(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // Decode one scalar value to test it against the White_Space property.
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length, and a byte that cannot lead a sequence is taken as
    // one unit. A sequence cut off by the end of the text also drops to length 1, so the loop
    // below stays within raw.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > raw.size()) len = 1;
    // The mask keeps the lead byte's payload bits: a no-break space is C2 A0, where C2 & 0x1F is
    // 2, and (2 << 6) | 0x20 gives U+00A0, which is then dropped.
    char32_t cp = len == 1 ? c : static_cast<char32_t>(c & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
    if (!graph_index::is_unicode_space(cp)) out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

// Tries the cheap sources first: secret(), then the vault, and last a gh child process, which may
// take up to gh_timeout. A blank vault entry falls through to gh, and a failed or empty gh run
// means no token.
std::optional<std::string> github_token(std::chrono::milliseconds gh_timeout) {
  if (auto token = secret("GITHUB_TOKEN")) return token;
  if (auto stored = vault::get_value("GITHUB_TOKEN")) {
    std::string t = trimmed(*stored);
    if (!t.empty()) return t;
  }
  auto spec = env_support::child_spec({"gh", "auth", "token"});
  const char* inherited = std::getenv("PATH");
  // The two install directories go in front of the inherited PATH, so gh can be found even when
  // this process was started with a PATH that lacks them.
  spec.env["PATH"] = std::string("/opt/homebrew/bin:/usr/local/bin:") + (inherited ? inherited : "");
  env_support::RunOptions options;
  options.hygiene = false;  // its own PATH, as gh's installers put it
  options.timeout = gh_timeout;
  options.output_cap = 64 * 1024;
  auto result = env_support::run(std::move(spec), options);
  if (!result || !result->success()) return std::nullopt;
  std::string token = trimmed(text::utf8_lossy(result->out));
  if (token.empty()) return std::nullopt;
  return token;
}

// Lowercases ASCII letters, keeps digits and turns each other character into one dash, then trims
// dashes from both ends: " Acme Inc." becomes "acme-inc". Inner runs are kept, so "a & b" gives
// "a---b". Text without ASCII letters or digits gives an empty string, which callers must expect.
std::string slugify(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Stepping by whole UTF-8 characters makes a two-byte letter one dash instead of two; the min
    // below keeps i inside the text when the last sequence is cut short.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (c >= '0' && c <= '9') out += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c);
    else out += '-';
    i += std::min(len, text.size() - i);
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Maps a kind to the name its credential is stored under. Kinds without an entry, such as the
// calendar and sheets ones, give nullopt, so has_credential answers false for them.
std::optional<std::string> credential_name(std::string_view kind) {
  if (is_mail_kind(kind)) return "GMAIL_APP_PASSWORD";
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"github", "GITHUB_TOKEN"},      {"slack", "SLACK_BOT_TOKEN"},
      {"vercel", "VERCEL_TOKEN"},      {"sentry", "SENTRY_AUTH_TOKEN"},
      {"stripe", "STRIPE_API_KEY"},    {"linear", "LINEAR_API_KEY"},
  };
  for (const auto& [k, name] : kNames)
    if (kind == k) return std::string(name);
  return std::nullopt;
}

bool has_credential(std::string_view kind) {
  const auto name = credential_name(kind);
  if (!name) return false;
  // The same look-ups the fetchers make, so a yes here is a credential the sync will use.
  if (is_mail_kind(kind)) return mail_password().has_value();
  // This may start the gh child process, so the check can block for a while and should not be
  // treated as a plain lookup.
  if (kind == "github") return github_token().has_value();
  return service_credential(*name).has_value();
}

// --- fetchers --------------------------------------------------------------------------------

std::optional<std::string> fetcher_key(std::string_view kind) {
  if (kind == "imap" || kind == "gmail") return "imap";
  if (kind == "sheets" || kind == "google-sheets") return "sheets";
  if (kind == "calendar" || kind == "google-calendar") return "calendar";
  for (const char* k : {"slack", "github", "vercel", "sentry", "stripe", "linear"})
    if (kind == k) return std::string(k);
  return std::nullopt;
}

// Passing an empty function unregisters the key, after which fetcher_for reports the kind as not
// supported.
void set_fetcher(const std::string& key, Fetcher fetcher) {
  std::lock_guard lock(g_fetchers_mutex);
  if (fetcher) fetchers()[key] = std::move(fetcher);
  else fetchers().erase(key);
}

std::expected<Fetcher, std::string> fetcher_for(std::string_view kind) {
  const auto key = fetcher_key(kind);
  if (!key) return std::unexpected(not_supported(kind));
  std::lock_guard lock(g_fetchers_mutex);
  const auto it = fetchers().find(*key);
  if (it == fetchers().end()) return std::unexpected(not_supported(kind));
  // Returns a copy, so the caller runs the fetch after the mutex is released. A slow fetch then
  // does not block other lookups, and replacing the entry meanwhile does not affect it.
  return it->second;
}

// --- sync ------------------------------------------------------------------------------------

json item_node(const std::string& startup_id, const std::string& source_label,
               const SourceItem& item, std::optional<std::string> created_at) {
  // Blank text counts as missing for both fields, so a type of "  " becomes "issue" below. The
  // evidence block keeps the fetched values untrimmed, and the item id appears there as both
  // external_id and message_id.
  const std::string node_type = trimmed(item.node_type);
  const std::string domain = trimmed(item.domain);
  return json{
      {"body", trimmed(item.content)},
      {"created_at", created_at ? std::move(*created_at) : capture::now_rfc3339()},
      {"domain", domain.empty() ? "support" : domain},
      {"evidence",
       {{"external_id", item.id},
        {"in_reply_to", item.in_reply_to},
        {"message_id", item.id},
        {"occurred_at", item.occurred_at},
        {"references", item.references},
        {"source", source_label}}},
      {"node_id", fmt::format("{}/{}/{}", startup_id, source_label, item.id)},
      {"node_type", node_type.empty() ? "issue" : node_type},
      {"provenance", "inferred"},
      {"schema_version", 1},
      {"startup_id", startup_id},
      {"title", item_title(item.summary)},
  };
}

fs::path development_fixture() {
  // The development checkout is a build setting (empty in a packaged build, which then has none).
  const fs::path checkout = support::source_checkout();
  if (checkout.empty()) return {};
  return checkout / "tests" / "fixtures" / "sources" / "support_messages.json";
}

// Syncs one named source, which is either fetched or read from a fixture file. The fetch branches
// fill items directly, while the others set a fixture path that is read and parsed afterwards;
// from there both take the same route into the store.
std::expected<json, std::string> connector_sync(capture::GraphStore& store,
                                                const std::string& startup_id,
                                                const std::string& source) {
  if (trimmed(startup_id).empty()) return std::unexpected(std::string("startup_id is empty"));
  if (trimmed(source).empty()) return std::unexpected(std::string("source is empty"));

  std::vector<SourceItem> items;
  std::optional<fs::path> fixture;
  // Keeps the fetcher lookup and error handling in one place; on success it replaces items, and on
  // failure items stays as it was.
  auto fetch_kind = [&](const std::string& kind,
                        FetchRequest request) -> std::expected<void, std::string> {
    auto fetch = fetcher_for(kind);
    if (!fetch) return std::unexpected(fetch.error());
    auto got = (*fetch)(request);
    if (!got) return std::unexpected(got.error());
    items = std::move(*got);
    return {};
  };
  if (is_mail_kind(source)) {
    auto account = gmail_account();
    if (!account)
      return std::unexpected(std::string(
          "no connected Gmail account — connect one in the Connect panel (or set GMAIL_ADDRESS)"));
    const auto password = mail_password();
    if (!password)
      return std::unexpected(std::string(
          "no Gmail app-password — paste it in the Connect panel (or set GMAIL_APP_PASSWORD)"));
    if (auto ok = fetch_kind(source, {source, *account, app_password(*password)}); !ok)
      return std::unexpected(ok.error());
  } else if (source == "github") {
    // The request's id carries the repository for this source; an unset GITHUB_REPO is passed on
    // as an empty string for the fetcher to deal with.
    if (auto ok = fetch_kind(source, {source, secret("GITHUB_REPO").value_or(""), std::nullopt}); !ok)
      return std::unexpected(ok.error());
  } else if (source == "calendar" || source == "google-calendar") {
    if (auto ok = fetch_kind(source, {source, "", std::nullopt}); !ok)
      return std::unexpected(ok.error());
  } else if (source == "env") {
    const char* named = std::getenv("VESKEL_CONNECTOR_FIXTURE");
    if (!named)
      return std::unexpected(fmt::format("{} not set (env-source stand-in for a token)",
                                         "VESKEL_CONNECTOR_FIXTURE"));
    fixture = fs::path(named);
  } else if (source.starts_with("file:")) {
    // Drops the five characters of "file:", so "file:/tmp/a.json" reads /tmp/a.json.
    fixture = fs::path(source.substr(5));
  } else {
    // Every source name not matched above lands here and reads the checkout's fixture, whatever
    // the name is; the name still becomes the label in the node ids.
    fixture = development_fixture();
    if (fixture->empty())
      return std::unexpected(std::string(
          "read support_messages.json: this build has no development checkout"));
  }
  if (fixture) {
    auto text = state_files::read(*fixture);
    // The read has two ways to come up empty: an error carries its own text, while a missing file
    // has none and is reported with the system's wording for ENOENT.
    if (!text || !*text)
      return std::unexpected(fmt::format("read {}: {}", fixture->string(),
                                         text ? paths::os_error(ENOENT) : text.error()));
    if (!text::is_valid_utf8(**text))
      return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8",
                                         fixture->string()));
    auto parsed = parse_fixture(**text);
    if (!parsed) return std::unexpected(parsed.error());
    items = std::move(*parsed);
  }

  capture::Records nodes;
  std::vector<std::string> ids;
  std::unordered_set<std::string> queued;
  for (const auto& item : items) {
    // The id is part of the node id, so an item without one could not be told apart from others;
    // such items are logged and skipped without failing the sync.
    if (trimmed(item.id).empty() || trimmed(item.occurred_at).empty()) {
      logging::event(logging::Level::Warn, kLogTarget, "skipping item missing id/occurred_at",
                     {{"source", source}});
      continue;
    }
    // The middle part is the bare source here, as in "acme/github/7", where sync_connection_with
    // puts kind:id.
    std::string node_id = fmt::format("{}/{}/{}", startup_id, source, item.id);
    if (store.has(startup_id, node_id) || !queued.insert(node_id).second) continue;
    nodes.push_back(item_node(startup_id, source, item));
    ids.push_back(std::move(node_id));
  }
  std::uint64_t added = 0;
  if (!nodes.empty()) {
    const auto outcomes = store.append_batch(startup_id, nodes);
    for (const auto& outcome : outcomes) {
      if (outcome) {
        ++added;
        logging::event(logging::Level::Info, kLogTarget, "issue node",
                       {{"startup_id", startup_id}, {"source", source}});
      } else {
        logging::event(logging::Level::Warn, kLogTarget, "append rejected",
                       {{"startup_id", startup_id}, {"source", source}, {"error", outcome.error()}});
      }
    }
  }
  return json{{"added", added}};
}

std::expected<std::uint64_t, std::string> sync_connection(const json& record,
                                                          capture::GraphStore& store) {
  // The empty clock leaves the time stamp to item_node, and the rules live for this one call.
  PassRules pass{store, std::nullopt, {}};
  return sync_connection_with(record, store, pass);
}

// Runs every listed connection in order with one shared PassRules. A connection that fails is
// logged and skipped, so the others still sync. Two connections of "acme" that add 2 and 3 items
// give added 5 and scopes ["acme"].
json sync_all(capture::GraphStore& store, const Now& now) {
  PassRules pass{store, std::nullopt, now};
  std::uint64_t total = 0;
  json scopes = json::array();
  for (const auto& record : connections()) {
    std::optional<std::string> company;
    if (record.is_object())
      if (const auto it = record.find("company"); it != record.end() && it->is_string())
        company = it->get<std::string>();
    auto added = sync_connection_with(record, store, pass);
    if (!added) {
      logging::event(logging::Level::Warn, kLogTarget, "connection sync skipped",
                     {{"error", added.error()}});
      continue;
    }
    total += *added;
    // A company is listed once, and only if something was added, because announce prewarms each
    // scope it finds.
    if (*added > 0 && company && !company->empty() &&
        std::find(scopes.begin(), scopes.end(), *company) == scopes.end())
      scopes.push_back(*company);
  }
  return json{{"added", total}, {"scopes", std::move(scopes)}};
}

namespace {

// Needs both "added" and "scopes" in the result, since indexing a const json requires the key to
// exist. When nothing was added it stays silent: no event and no prewarming.
void announce(app_state::AppHandle app, const json& result) {
  if (result["added"].get<std::uint64_t>() == 0) return;
  app.emitter.emit("work:new", result);
  for (const auto& scope : result["scopes"]) prewarm_ci_diagnoses(app, scope.get<std::string>());
}

}  // namespace

json sync_now(app_state::AppHandle app, capture::GraphStore& store) {
  json result = sync_all(store);
  announce(app, result);
  return result;
}

// Unlike sync_now, this passes a failure back to the caller as well as logging it. The record is
// built from the arguments, so the connection need not be in the saved list.
std::expected<json, std::string> sync_one(app_state::AppHandle app, capture::GraphStore& store,
                                         const std::string& kind, const std::string& id,
                                         const std::string& company) {
  if (trimmed(company).empty()) return std::unexpected(std::string("startup_id is empty"));
  if (trimmed(kind).empty()) return std::unexpected(std::string("source is empty"));
  const json record{{"company", company}, {"id", id}, {"kind", kind}};
  auto added = sync_connection(record, store);
  if (!added) {
    logging::event(logging::Level::Warn, kLogTarget, "connection sync failed",
                   {{"source", kind + ":" + id}, {"error", added.error()}});
    return std::unexpected(added.error());
  }
  json scopes = json::array();
  if (*added > 0) scopes.push_back(company);
  // announce needs the scopes, so they are put into its copy of the result, while the caller gets
  // the count alone.
  announce(app, json{{"added", *added}, {"scopes", scopes}});
  return json{{"added", *added}};
}

// Turns the setting into whole minutes: "+30" gives 30, while unset, blank, "0", "1.5" and "-5"
// give the default of 15. A number above the cap is lowered to it, so "600000" becomes 527040.
std::uint64_t auto_sync_interval_mins(std::optional<std::string> value) {
  constexpr std::uint64_t kDefault = 15;
  // A year: longer periods would overflow the timer's milliseconds long before they mattered.
  constexpr std::uint64_t kMax = 366ULL * 24 * 60;
  if (!value || !text::is_valid_utf8(*value)) return kDefault;
  std::string_view t = graph_index::trim_unicode_space(*value);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap to a small, plausible number.
    // A value too large for 64 bits takes the default, not the cap.
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  if (n == 0) return kDefault;
  return std::min(n, kMax);
}

// Lists the graph files in a directory with their line counts, largest first. A directory that
// cannot be opened gives an empty array.
json list_scopes_in(const fs::path& graph_dir) {
  struct Scope {
    std::string id;
    std::uint64_t count;
  };
  std::vector<Scope> scopes;
  DIR* dir = ::opendir(graph_dir.c_str());
  if (!dir) return json::array();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const fs::path p = graph_dir / name;
    if (!text::is_valid_utf8(name) || !capture::is_startup_graph_file(p)) continue;
    std::uint64_t lines = 0;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[65536];
      // Starting as a newline makes an empty file count as 0 lines. A last line without a newline
      // is added after the loop, so "a\nb" counts as 2.
      char last = '\n';
      bool ok = true;
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is simply repeated. Other errors reset the count to 0, so
        // a partial count is not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        lines += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
        last = buffer[n - 1];
      }
      ::close(fd);
      if (!ok) lines = 0;
      else if (last != '\n') ++lines;
    }
    // A file that could not be opened or read is still listed, with count 0, so its scope does not
    // vanish from the list.
    scopes.push_back({p.stem().string(), lines});
  }
  ::closedir(dir);
  // The stable sort leaves scopes with equal counts in the order the directory returned them,
  // which is not alphabetical.
  std::stable_sort(scopes.begin(), scopes.end(),
                   [](const Scope& a, const Scope& b) { return a.count > b.count; });
  json out = json::array();
  for (auto& s : scopes) out.push_back({{"count", s.count}, {"id", std::move(s.id)}});
  return out;
}

json list_scopes() {
  const auto dir = paths::app_dir();
  if (!dir.is_absolute()) return json::array();
  return list_scopes_in(dir / "graph");
}

// Replaces the current hook; an empty one turns prewarming off, because prewarm_ci_diagnoses tests
// it before calling.
void set_prewarm_hook(PrewarmHook hook) {
  std::lock_guard lock(g_prewarm_mutex);
  prewarm_hook() = std::move(hook);
}

void prewarm_ci_diagnoses(app_state::AppHandle app, const std::string& startup_id) {
  PrewarmHook hook;
  {
    std::lock_guard lock(g_prewarm_mutex);
    // The hook is copied under the lock and called after it is released. A slow hook then blocks
    // nobody, and a hook that calls set_prewarm_hook does not deadlock.
    hook = prewarm_hook();
  }
  if (hook) hook(app, startup_id);
}

// Starts the repeating sync. The timer callback holds a reference to the runtime, which must
// outlive it. The interval variable is read once here, so changing it later has no effect on a
// running timer, and options.period overrides it.
void spawn_auto_sync(runtime::Runtime& runtime, app_state::AppHandle app, AutoSyncOptions options) {
  std::chrono::milliseconds period;
  if (options.period) {
    period = *options.period;
  } else {
    const char* v = std::getenv("VESKEL_MAIL_SYNC_MINS");
    period = std::chrono::minutes(auto_sync_interval_mins(v ? std::optional<std::string>(v)
                                                            : std::nullopt));
  }
  logging::event(logging::Level::Info, kLogTarget, "connector auto-sync scheduled",
                 {{"first_delay_ms", options.first_delay.count()}, {"period_ms", period.count()}});
  // Shared ownership keeps the flag alive for both the timer callback and a pass that is still
  // running.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  runtime.every(options.first_delay, period, [&runtime, app, busy, now = options.now] {
    // One pass at a time, and never on the timer's own worker: a pass waits on mail servers.
    if (busy->exchange(true)) return;
    runtime.spawn_blocking([app, busy, now] {
      // The destructor clears the flag on each way out, including the early returns and an
      // exception. Without that, one aborted pass would block all later ones.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
      } done{*busy};
      // The list is read again on each tick, so connections added or removed since the last pass
      // take effect without a restart.
      if (connections().empty()) return;
      auto* store = app.states.try_get<capture::GraphStore>();
      if (!store) return;
      const json result = sync_all(*store, now);
      logging::event(logging::Level::Info, kLogTarget, "connector auto-sync (all connections)",
                     {{"added", result["added"]}});
      announce(app, result);
    });
  });
}

}  // namespace connector
