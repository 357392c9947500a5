/*
 * Turns the sender line of a mail into a customer node. The recording function parses the line,
 * derives the node's id from the lower-cased address and appends the node to the store. Because
 * the id depends on just the startup and the address, a second mail from the same address leads to
 * the same node whatever display name it carries.
 */
#include "work/entity.hpp"

#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/text.hpp"

namespace entity {

using nlohmann::json;

std::optional<Sender> parse_sender(std::string_view sender) {
  const std::string_view t = graph_index::trim_unicode_space(sender);
  Sender out;
  const auto open = t.find('<');
  const auto close = open == std::string_view::npos ? open : t.find('>', open + 1);
  if (close != std::string_view::npos) {
    out.address = text::unicode_lower(graph_index::trim_unicode_space(t.substr(open + 1, close - open - 1)));
    std::string_view name = graph_index::trim_unicode_space(t.substr(0, open));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    // Trimmed a second time because removing the quotes can expose white space that stood inside
    // them.
    out.name = std::string(graph_index::trim_unicode_space(name));
  } else {
    out.address = text::unicode_lower(t);
  }
  // The sole test of the address is that it holds an "@"; it is not checked as a valid mailbox.
  if (out.address.empty() || out.address.find('@') == std::string::npos) return std::nullopt;
  return out;
}

std::string customer_slug(std::string_view address) {
  std::string out(address);
  for (auto& c : out)
    if (c == '.' || c == '/' || c == ':' || c == '@') c = '-';
  return out;
}

std::expected<json, std::string> upsert_customer(capture::GraphStore& store,
                                                 const std::string& startup_id,
                                                 const std::string& sender,
                                                 const work_items::Clock& clock) {
  if (graph_index::trim_unicode_space(startup_id).empty())
    return std::unexpected(std::string("startup_id is required"));
  const auto parsed = parse_sender(sender);
  if (!parsed) return std::unexpected(std::string("no parseable email in sender"));
  // The clock is read once so that created_at and first_seen in the evidence are the same instant.
  const std::string created_at = work_items::rfc3339(work_items::now_of(clock));
  const std::string node_id = fmt::format("{}/customer/{}", startup_id, customer_slug(parsed->address));
  json node = {
      {"body", fmt::format("이메일 {} 로 식별된 고객.", parsed->address)},
      {"created_at", created_at},
      {"domain", "support"},
      {"evidence", {{"email", parsed->address}, {"first_seen", created_at}, {"source", "connector"}}},
      {"node_id", node_id},
      {"node_type", "customer"},
      {"provenance", "confirmed"},
      {"schema_version", 1},
      {"startup_id", startup_id},
      {"title", parsed->name.empty() ? parsed->address
                                     : fmt::format("{} <{}>", parsed->name, parsed->address)}};
  // An id stored already is the same customer: nothing is written and the call succeeds.
  if (auto ok = store.append(startup_id, node); !ok)
    return std::unexpected(fmt::format("upsert customer: {}", ok.error()));
  // The answer is the same for a new and an already stored customer, so callers can link to
  // node_id either way.
  return json{{"email", parsed->address}, {"node_id", node_id}};
}

}  // namespace entity
