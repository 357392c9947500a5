#include "graph/graph_search.hpp"

#include <string.h>

#include <algorithm>

namespace graph_search {
namespace {

using nlohmann::json;

const std::string kEmpty;

void append_lower(std::string& out, std::string_view s) {
  const auto at = out.size();
  out.append(s);
  for (auto i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// value_text's fields, in its order.
constexpr std::string_view kKeys[] = {"node_id",   "title",         "body",
                                      "domain",    "node_type",     "artifact_type",
                                      "action_kind", "risk",        "status"};
constexpr std::uint8_t kFieldBits[] = {kInId,    kInTitle, kInOther, kInDomain, kInKinds,
                                       kInKinds, kInKinds, kInOther, kInStatus};
constexpr std::size_t kDomainField = 3;

}  // namespace

const std::string& str_of(const json& v, std::string_view key) {
  if (!v.is_object()) return kEmpty;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

std::optional<std::uint32_t> Column::find(const std::string& value) const {
  auto it = values_.find(value);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Column::push(const json& record, std::string_view key, bool lower) {
  std::uint32_t code = 0;
  if (record.is_object())
    if (auto it = record.find(key); it != record.end() && it->is_string()) {
      std::string v;
      if (lower) append_lower(v, it->get_ref<const std::string&>());
      else v = it->get_ref<const std::string&>();
      code = values_.try_emplace(std::move(v), static_cast<std::uint32_t>(values_.size() + 1))
                 .first->second;
    }
  codes_.push_back(code);
}

void SearchIndex::append(const capture::RecordList& records) {
  const std::size_t from = size();
  if (records.size() <= from) return;
  for (std::size_t i = from; i < records.size(); ++i) {
    const json& r = records[i];
    const std::size_t start = arena_.size();
    for (std::size_t f = 0; f < kFields; ++f) {
      if (f) arena_ += ' ';
      append_lower(arena_, str_of(r, kKeys[f]));
      ends_.push_back(static_cast<std::uint32_t>(arena_.size() - start));
    }
    arena_ += '\n';
    starts_.push_back(arena_.size());
    created_ += str_of(r, "created_at");
    created_starts_.push_back(created_.size());
    work_item_.push_back(str_of(r, "node_type") == "work_item");
    startup_.push(r, "startup_id", false);
    node_type_.push(r, "node_type", false);
    provenance_.push(r, "provenance", false);
    domain_.push(r, "domain", true);
  }

  auto created = [this](std::uint32_t i) {
    return std::string_view(created_).substr(created_starts_[i],
                                              created_starts_[i + 1] - created_starts_[i]);
  };
  auto newer = [&](std::uint32_t a, std::uint32_t b) {
    const auto ca = created(a), cb = created(b);
    if (ca != cb) return ca > cb;
    return a < b;
  };
  // The new tail is sorted on its own and merged, so growing costs its own sort plus one pass.
  const auto old_size = static_cast<std::ptrdiff_t>(order_.size());
  for (std::size_t i = from; i < records.size(); ++i) order_.push_back(static_cast<std::uint32_t>(i));
  std::sort(order_.begin() + old_size, order_.end(), newer);
  std::inplace_merge(order_.begin(), order_.begin() + old_size, order_.end(), newer);
  rank_.resize(order_.size());
  for (std::size_t k = 0; k < order_.size(); ++k) rank_[order_[k]] = static_cast<std::uint32_t>(k);
}

void SearchIndex::find(std::string_view term, std::vector<std::uint8_t>& masks) const {
  masks.assign(size(), 0);
  if (term.empty()) return;
  const char* base = arena_.data();
  const std::size_t total = arena_.size();
  std::size_t pos = 0;
  std::size_t node = 0;
  while (pos + term.size() <= total) {
    const void* hit = memmem(base + pos, total - pos, term.data(), term.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (starts_[node + 1] <= at)
      node = static_cast<std::size_t>(
                 std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(node + 1),
                                  starts_.end(), at) -
                 starts_.begin()) -
             1;
    const std::size_t off = at - starts_[node];
    const std::uint32_t* ends = &ends_[node * kFields];
    std::size_t f = 0;
    while (off >= ends[f]) ++f;  // the term holds no blank, so it ends inside this field
    std::uint8_t bits = kFieldBits[f];
    if (f == kDomainField && off == ends[f - 1] + 1 && ends[f] - off == term.size())
      bits |= kDomainEqual;
    masks[node] |= bits;
    // Later matches in the same field add nothing.
    pos = starts_[node] + ends[f];
  }
}

std::string_view SearchIndex::text(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], starts_[node + 1] - 1 - starts_[node]);
}

std::string_view SearchIndex::text_before_status(std::size_t node) const {
  return std::string_view(arena_).substr(starts_[node], ends_[node * kFields + kFields - 2] + 1);
}

}  // namespace graph_search
