// A search index over one list of node records (a graph-store snapshot): every node's matching
// text (graph_commands::value_text) laid end to end in one lower-cased arena, with the bounds of
// each field, the filter fields as small codes and the nodes' order newest first. A text query
// scans the arena once per term with memmem instead of building every node's text, so it finds
// exactly the substring matches a per-node scan finds.
//
// Growing: append() takes records past size() of a list whose first size() records are the ones
// already indexed, so a snapshot that only grew at its end is indexed by appending its new tail.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/record.hpp"

namespace graph_search {

// The string member `key` of a record, or an empty string when it is missing or not a string.
const std::string& str_of(const nlohmann::json& v, std::string_view key);
std::string_view str_of(graph_record::Value v, std::string_view key);

// Where a term occurs in one node's text, one bit per field group.
enum Field : std::uint8_t {
  kInId = 1,
  kInTitle = 2,
  kInDomain = 4,
  kDomainEqual = 8,  // the whole domain is the term
  kInKinds = 16,     // node_type, artifact_type or action_kind
  kInStatus = 32,
  kInOther = 64,  // body or risk
};

// A string field of the records as codes: 0 where the field is missing or not a string, else the
// same code for the same (optionally ASCII-lower-cased) value.
class Column {
 public:
  std::uint32_t code(std::size_t node) const { return codes_[node]; }
  // The code of `value`, or nothing when no node holds it.
  std::optional<std::uint32_t> find(const std::string& value) const;
  std::size_t code_count() const { return values_.size() + 1; }
  // Per code, whether `pred` holds for its value (never for code 0).
  template <typename Pred>
  std::vector<char> codes_where(Pred pred) const {
    std::vector<char> out(code_count(), 0);
    for (const auto& [value, code] : values_) out[code] = pred(value) ? 1 : 0;
    return out;
  }
  void push(const nlohmann::json& record, std::string_view key, bool lower);
  void push(graph_record::Value record, std::string_view key, bool lower);
  // The next node's value: nothing where the field is missing or not a string.
  void push(std::optional<std::string_view> value, bool lower);
  void reserve(std::size_t nodes);
  // Appends the codes of `part`, a column of the nodes that follow, as this column's codes
  // for the same values: new values take codes in the order `part` met them, which is the
  // order pushing those nodes here would have given.
  void absorb(const Column& part);

 private:
  // Looked up by view, so a value already coded costs no allocation.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::uint32_t code_of(std::string_view value);
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> values_;
  std::vector<std::uint32_t> codes_;
  std::string scratch_;
  // The last value coded and its code: neighbouring nodes often share one, which spares the
  // hash look-up.
  std::string last_;
  std::uint32_t last_code_ = 0;
};

// A term's points from the fields its mask marks: the id, the title, the domain (whole or in
// part) and the kinds. The text's own points and the all-terms bonus are the query's, which
// decides what "in the text" means for a work item.
constexpr std::uint32_t field_points(std::uint8_t m) {
  std::uint32_t p = 0;
  if (m & kInId) p += 30;
  if (m & kInTitle) p += 24;
  if (m & kDomainEqual) p += 14;
  else if (m & kInDomain) p += 8;
  if (m & kInKinds) p += 8;
  return p;
}

// A query's filter on one column as a set of its codes; code 0 (not a string) never passes.
class CodeFilter {
 public:
  CodeFilter() = default;  // no filter: every node passes
  CodeFilter(const Column& column, const std::vector<std::string>& values)
      : active_(true), allowed_(column.code_count(), 0) {
    for (const auto& v : values)
      if (auto c = column.find(v)) allowed_[*c] = 1;
  }
  bool pass(std::uint32_t code) const { return !active_ || allowed_[code]; }

 private:
  bool active_ = false;
  std::vector<char> allowed_;
};

class SearchIndex {
 public:
  // Indexes records[size()..]: the caller guarantees the first size() records are unchanged.
  // Any list with size() and operator[] (a store snapshot). A large tail is indexed in ranges
  // side by side on `threads` threads (0: one per core this process may use, at most four);
  // the index is the same whatever the count.
  // `beside`, when given, is called once the new nodes' texts, columns and ids are in, on a
  // thread of its own while their order is made: it may read all of the index but its order
  // (newest_first, rank), which is in place when append returns.
  using Beside = std::function<void(const SearchIndex&)>;
  template <typename List>
  void append(const List& records, std::size_t threads = 0, const Beside& beside = {}) {
    const std::size_t from = size();
    if (records.size() <= from) return;
    const std::size_t tail = records.size() - from;
    if (const std::size_t parts = build_parts(tail, threads); parts > 1) {
      const FieldsAt at = [](const void* list, std::size_t i, KeySlots& keys) {
        return fields_of((*static_cast<const List*>(list))[i], keys);
      };
      add_in_ranges(&records, at, tail, parts);
      sort_tail_beside(from, beside);
      return;
    }
    // Room for the whole tail before filling, so no array is copied while it grows: the
    // per-node arrays from the count, the texts from the bytes a first stretch of nodes took.
    reserve_nodes(tail);
    const std::size_t probe = from + std::min(tail, kProbeNodes);
    std::size_t i = from;
    KeySlots keys;
    for (; i < probe; ++i) add_fields(fields_of(records[i], keys));
    reserve_text(tail, probe - from);
    for (; i < records.size(); ++i) add_fields(fields_of(records[i], keys));
    sort_tail(from);
    if (beside) beside(*this);
  }
  std::size_t size() const { return starts_.size() - 1; }

  // For each node, the Field bits of the places `term` occurs (0 where it does not). `term` is
  // not empty and holds neither a blank nor a line feed, so no match spans two fields or nodes.
  // `masks` is resized to size().
  void find(std::string_view term, std::vector<std::uint8_t>& masks) const;

  // find() for each of `terms` (none empty, none with a blank or a line feed), masks[k] for
  // terms[k]; a few terms are found in one pass over the texts.
  void find_all(const std::vector<std::string>& terms, std::vector<std::vector<std::uint8_t>>& masks) const;

  // For each node, 1 where `term` occurs in its text (the same rule as find(), without asking
  // where): the arena is scanned once, skipping to the next node at each match.
  void occurs(std::string_view term, std::vector<std::uint8_t>& hits) const;

  // The node's matching text, and the same without its status (ending in the blank before it).
  std::string_view text(std::size_t node) const;
  std::string_view text_before_status(std::size_t node) const;

  // Positions by created_at, latest first (bytewise), equal times in list order.
  std::span<const std::uint32_t> newest_first() const {
    return std::span<const std::uint32_t>(order_).subspan(order_front_);
  }
  // The node's place in newest_first(): a lower rank sorts first.
  std::uint32_t rank(std::size_t node) const { return rank_[node] + shift_; }

  bool is_work_item(std::size_t node) const { return work_item_[node] != 0; }
  const Column& startup_ids() const { return startup_; }
  const Column& node_types() const { return node_type_; }
  const Column& provenances() const { return provenance_; }
  const Column& domains() const { return domain_; }  // ASCII-lower-cased
  const Column& exact_domains() const { return domain_exact_; }
  // 64-bit FNV-1a of the node's node_id as stored (of "" when it is missing or not a string):
  // equal ids give equal hashes, so a look-up by id checks the few nodes whose hash matches.
  std::uint64_t id_hash(std::size_t node) const { return id_hash_[node]; }
  // Positions of the nodes whose id hash is `hash`, in list order.
  std::vector<std::uint32_t> with_id_hash(std::uint64_t hash) const;

 private:
  static constexpr std::size_t kFields = 9;
  // What the index keeps of one record: value_text's fields, then the other columns' (each
  // nothing where the member is missing or not a string).
  struct Fields {
    std::optional<std::string_view> text[kFields];
    std::optional<std::string_view> created_at, startup_id, provenance;
  };
  static constexpr std::size_t kProbeNodes = 1024;
  // The field each key place of a block stands for (see Member::key_place), learnt on first
  // sight: a build then reads a key's bytes once a block instead of once a member. Lives no
  // longer than one build, while the blocks it names are held by the list being indexed (a
  // freed block's address may come back holding other keys).
  struct KeySlots {
    static constexpr std::size_t kWays = 256;
    struct Entry {
      const void* block = nullptr;
      std::uint64_t place = 0;
      std::int8_t slot = -1;
    };
    std::array<Entry, kWays> entries{};
  };
  static Fields fields_of(const nlohmann::json& record, KeySlots&);
  static Fields fields_of(graph_record::Value record, KeySlots& keys);
  void add_fields(const Fields& fields);
  // The i-th record of the tail being indexed, read off an opaque list.
  using FieldsAt = Fields (*)(const void* list, std::size_t i, KeySlots& keys);
  // How many ranges a tail of `tail` records is indexed in (1: in this thread).
  static std::size_t build_parts(std::size_t tail, std::size_t threads);
  // Indexes list[size() + 0 .. size() + tail) in `parts` ranges side by side: each range's
  // bytes are counted first, so every range writes its texts straight into its own place of
  // the arrays, which are sized once and never copied.
  void add_in_ranges(const void* list, FieldsAt at, std::size_t tail, std::size_t parts);
  void reserve_nodes(std::size_t tail);
  // `probed` nodes of a `tail` were added: room for the rest at the bytes a node they took.
  void reserve_text(std::size_t tail, std::size_t probed);
  void sort_tail(std::size_t from);
  void sort_tail_beside(std::size_t from, const Beside& beside);
  std::string_view created(std::size_t node) const;
  // The distinct times of nodes [first, last) as groups (group_of, from `first`) and the groups
  // newest first (by_time); the packed form answers false when a time is too long for it.
  void group_by_text(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& group_of,
                     std::vector<std::uint32_t>& by_time) const;
  bool group_packed(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& group_of,
                    std::vector<std::uint32_t>& by_time) const;
  // The node whose text holds arena offset `at`, searching on from `node` (an earlier hit's).
  std::size_t node_at(std::size_t at, std::size_t node) const;
  // Calls on_hit(node, offset) for the term's occurrences in the arena, in order; on_hit
  // answers the offset to search on from.
  template <class OnHit>
  void each_hit(std::string_view term, OnHit on_hit) const;
  // Calls scan(first, last) for ranges of nodes covering all, side by side on a large index.
  template <class Scan>
  void in_ranges(Scan scan) const;
  // Marks the field of node `node` that the match at arena offset `at` lies in; returns the
  // offset to search on from (the field's end).
  std::size_t mark(std::size_t node, std::size_t at, std::size_t term_size, std::uint8_t* masks) const;
  static constexpr std::size_t kTogether = 4;
  void clear_marks(std::vector<std::uint8_t>& marks) const;
  void scan_together(const std::vector<std::string>& terms, const std::vector<std::uint8_t*>& out,
                     std::size_t first_node, std::size_t last_node) const;

  std::string arena_;                   // node texts, each followed by '\n'
  std::vector<std::size_t> starts_{0};  // node i is arena_[starts_[i], starts_[i+1] - 1)
  // kFields field ends per node, from the node's start, in 16 bits: 4 bytes a field took 36 MB
  // at a million nodes. A node whose text is longer has kLongText in all of them and its ends
  // in long_ends_.
  using FieldEnds = std::array<std::uint32_t, kFields>;
  static constexpr std::uint16_t kLongText = 0xFFFF;
  FieldEnds field_ends(std::size_t node) const;
  std::vector<std::uint16_t> ends_;
  std::unordered_map<std::uint32_t, FieldEnds> long_ends_;
  std::string created_;                 // created_at values end to end
  std::vector<std::size_t> created_starts_{0};
  std::vector<std::uint32_t> order_;  // newest first from order_front_ on
  std::size_t order_front_ = 0;
  std::vector<std::uint32_t> rank_;  // each rank less shift_ (modulo 2^32)
  std::uint32_t shift_ = 0;
  std::vector<char> work_item_;
  std::vector<std::uint64_t> id_hash_;
  Column startup_, node_type_, provenance_, domain_, domain_exact_;
};

}  // namespace graph_search
