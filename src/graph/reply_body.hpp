// Answers written as JSON text ahead of time: a command that lists many stored records writes
// its whole encoded reply straight from the compact records, and the shells pass the text
// through, so no JSON tree of the whole list is ever built.
//
// The text travels inside the command's reply value as the only member of an object under a
// key that no other reply can hold (a leading byte that is never valid UTF-8, then bytes drawn
// at start): a reply built from parsed or stored JSON cannot carry it, and one that could would
// fail to serialise anyway.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "graph/record.hpp"

namespace reply_body {

// A reply whose encoded form is `encoded` (a whole {"ok":…} text, as the reply encoder would
// write it).
nlohmann::json pass_through(std::string encoded);

// The encoded text of a pass-through reply, or null for any other value.
std::string* encoded_text(nlohmann::json& reply) noexcept;
const std::string* encoded_text(const nlohmann::json& reply) noexcept;

// The value the reply stands for: the parsed "ok" value of a pass-through reply, else the
// reply itself. For callers in the process that read a reply as a value.
nlohmann::json value_of(const nlohmann::json& reply);

// {"ok":[record,…]} for the records in order, each byte-equal to its nlohmann dump.
std::string records_reply(const graph_record::List& records);

}  // namespace reply_body
