// Answers that list many stored records, written as JSON text straight from the compact
// records instead of being built as one JSON tree and then serialised.
//
// Such an answer travels inside the command's reply value as the only member of an object under
// a key that no other reply can hold (a leading byte that is never valid UTF-8, then bytes drawn
// at start): a reply built from parsed or stored JSON cannot carry it, and one that could would
// fail to serialise anyway. Two forms:
// - a pass-through text: the whole encoded reply ({"ok":…}), written ahead, handed on as it is;
// - a store list: every node (or edge) record of the store, written while it is sent, a piece
//   at a time, so the text of the whole list is never held either (the shell that streams it
//   takes the store's snapshot when it starts sending).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "graph/capture.hpp"
#include "graph/record.hpp"

namespace reply_body {

// A reply whose encoded form is `encoded` (a whole {"ok":…} text, as the reply encoder would
// write it).
nlohmann::json pass_through(std::string encoded);

// The encoded text of a pass-through reply, or null for any other value.
std::string* encoded_text(nlohmann::json& reply) noexcept;
const std::string* encoded_text(const nlohmann::json& reply) noexcept;

// A reply of every node record (`edges`: every edge record) of `store`, in the store's order.
// The store must outlive the reply (the program's store lives as long as the program).
nlohmann::json store_list(capture::GraphStore& store, bool edges);

struct StoreList {
  capture::GraphStore* store;
  bool edges;
  // The store's current snapshot of that kind.
  capture::CompactSnapshot snapshot() const;
};
// What a store-list reply names, or nothing for any other value.
std::optional<StoreList> store_list_of(const nlohmann::json& reply) noexcept;

// The encoded text of a written-ahead reply of either form, or nothing for any other value.
std::optional<std::string> encoded_reply(nlohmann::json& reply);

// The value the reply stands for: the "ok" value of a reply of either form, else the reply
// itself. For callers in the process that read a reply as a value.
nlohmann::json value_of(const nlohmann::json& reply);

// {"ok":[record,…]} for the records in order, each byte-equal to its nlohmann dump, written a
// piece at a time.
class ListWriter {
 public:
  explicit ListWriter(capture::CompactSnapshot records);
  // Appends the next piece of the text, of about `bytes` or one record, to `out`; false once
  // the whole text has been written (nothing appended).
  bool next(std::string& out, std::size_t bytes);

 private:
  capture::CompactSnapshot records_;
  graph_record::List::const_iterator at_;
  int stage_ = 0;  // 0: opening not written, 1: records, 2: done
};

// The whole text of ListWriter, in one string.
std::string records_reply(const capture::CompactSnapshot& records);

}  // namespace reply_body
