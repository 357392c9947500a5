// Command rows of the page's stored state: its local-storage keys kept in the application folder.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "tools/page_state.hpp"

namespace commands {
namespace {

// An entry without a value is sent as null next to its revision, for example {"value": null,
// "rev": 7}. Both arms of the conditional are wrapped in json because a string and a null have no
// common type. Loaded keys and refused changes share this form.
nlohmann::json entry_json(const page_state::Entry& e) {
  return {{"value", e.value ? nlohmann::json(*e.value) : nlohmann::json(nullptr)}, {"rev", e.rev}};
}

// One element of `changes`: {key, value (text, or null to remove), baseRev}.
struct ChangeArg {
  page_state::Change change;
  static std::expected<ChangeArg, std::string> from_arg(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(type_error(v, "a change {key, value, baseRev}"));
    ChangeArg out;
    const auto key = v.find("key");
    // The end test comes first in both conditions, so the iterator is not dereferenced when the
    // key is absent, and a missing key and a key of the wrong type get different messages.
    if (key == v.end() || !key->is_string())
      return std::unexpected(key == v.end() ? std::string("a change has no key") : type_error(*key, "a string key"));
    out.change.key = key->get<std::string>();
    const auto value = v.find("value");
    // A removal has to be spelled out as null. A change that leaves `value` out is an error, so a
    // forgotten field cannot delete a key.
    if (value == v.end()) return std::unexpected("change of " + out.change.key + " has no value");
    if (value->is_string()) out.change.value = value->get<std::string>();
    else if (!value->is_null()) return std::unexpected(type_error(*value, "a string or null value"));
    const auto base = v.find("baseRev");
    if (base == v.end()) return std::unexpected("change of " + out.change.key + " has no baseRev");
    // Accepts a whole number from zero up, whether the JSON library holds it as unsigned or
    // signed. So 3 passes, while -1 and 3.0 are turned down before the conversion to unsigned
    // could wrap or truncate them.
    if (!base->is_number_unsigned() && !(base->is_number_integer() && base->get<std::int64_t>() >= 0))
      return std::unexpected(type_error(*base, "a revision number"));
    out.change.base_rev = base->get<std::uint64_t>();
    return out;
  }
};

Reply page_state_load(const Call&) {
  auto loaded = page_state::load(paths::app_dir());
  if (!loaded) {
    logging::event(logging::Level::Warn, "cmd", "page_state_load failed", {{"error", loaded.error()}});
    return std::unexpected(loaded.error());
  }
  // Starts as an object because a default json is null: with no stored keys the page gets {} and
  // not null.
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& [key, e] : loaded->keys) keys[key] = entry_json(e);
  logging::event(logging::Level::Info, "cmd", "page_state_load",
                 {{"exists", loaded->exists}, {"keys", loaded->keys.size()}, {"damaged", loaded->damaged.has_value()}});
  // Damage is reported inside a successful reply, as a path or null, and does not fail the load.
  return nlohmann::json{{"exists", loaded->exists},
                        {"keys", std::move(keys)},
                        {"damaged", loaded->damaged ? nlohmann::json(loaded->damaged->string()) : nlohmann::json(nullptr)}};
}

Reply page_state_write(const Call& c) {
  auto a = read_args(c, arg<std::vector<ChangeArg>>("changes"));
  if (!a) return std::unexpected(a.error());
  std::vector<page_state::Change> changes;
  changes.reserve(std::get<0>(*a).size());
  for (auto& ch : std::get<0>(*a)) changes.push_back(std::move(ch.change));
  // An error here means the write as a whole failed. Changes that are refused one by one come back
  // in a successful reply: an accepted key carries its new revision, a refused one the entry it
  // clashed with, so the caller has to look at both maps.
  auto result = page_state::write(paths::app_dir(), changes);
  if (!result) {
    logging::event(logging::Level::Warn, "cmd", "page_state_write failed",
                   {{"changes", changes.size()}, {"error", result.error()}});
    return std::unexpected(result.error());
  }
  nlohmann::json accepted = nlohmann::json::object(), refused = nlohmann::json::object();
  for (const auto& [key, rev] : result->accepted) accepted[key] = rev;
  for (const auto& [key, e] : result->refused) refused[key] = entry_json(e);
  logging::event(logging::Level::Info, "cmd", "page_state_write",
                 {{"changes", changes.size()}, {"refused", result->refused.size()}});
  return nlohmann::json{{"accepted", std::move(accepted)}, {"refused", std::move(refused)}};
}

// Both wait on the file's lock and the write syncs the disk: the blocking pool.
constexpr CommandRow kPageStateRows[] = {
    {"page_state_load", Mode::SyncLong, page_state_load},
    {"page_state_write", Mode::SyncLong, page_state_write},
};

}  // namespace

std::span<const CommandRow> page_state_rows() { return kPageStateRows; }

}  // namespace commands
