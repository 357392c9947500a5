// Customer entities: one "customer" node per startup and e-mail address, recorded when a reply
// to a mail is drafted. Recording is an upsert in the append-only sense: the first call writes
// the node, later calls find its id stored and write nothing, so it keeps its first-seen time.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "graph/capture.hpp"
#include "work/work_items.hpp"

namespace entity {

struct Sender {
  std::string address;  // lower-cased, contains "@"
  std::string name;     // display name without quotes; may be empty
};

// "Name <address>" or a bare address; nothing when no address with "@" is found.
std::optional<Sender> parse_sender(std::string_view sender);

// The address with ".", "/", ":" and "@" turned into "-".
std::string customer_slug(std::string_view address);

// {email, node_id}. Errors: "startup_id is required", "no parseable email in sender",
// "upsert customer: {store's text}".
std::expected<nlohmann::json, std::string> upsert_customer(capture::GraphStore& store,
                                                           const std::string& startup_id,
                                                           const std::string& sender,
                                                           const work_items::Clock& clock = {});

}  // namespace entity
