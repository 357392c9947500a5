#include "graph/reply_body.hpp"

#include <cstdint>
#include <random>

namespace reply_body {

namespace {

const std::string& marker_key() {
  static const std::string key = [] {
    std::random_device rd;
    std::string k = "\xff";
    for (int i = 0; i < 16; ++i) k += static_cast<char>('a' + rd() % 26);
    return k;
  }();
  return key;
}

const nlohmann::json* marked(const nlohmann::json& reply) noexcept {
  if (!reply.is_object() || reply.size() != 1) return nullptr;
  const auto it = reply.find(marker_key());
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json pass_through(std::string encoded) {
  nlohmann::json out = nlohmann::json::object();
  out[marker_key()] = std::move(encoded);  // the string moves in: no copy of the text
  return out;
}

std::string* encoded_text(nlohmann::json& reply) noexcept {
  const nlohmann::json* m = marked(reply);
  if (!m || !m->is_string()) return nullptr;
  return &const_cast<nlohmann::json*>(m)->get_ref<std::string&>();
}

const std::string* encoded_text(const nlohmann::json& reply) noexcept {
  return encoded_text(const_cast<nlohmann::json&>(reply));
}

nlohmann::json store_list(capture::GraphStore& store, bool edges) {
  nlohmann::json out = nlohmann::json::object();
  out[marker_key()] = nlohmann::json::array(
      {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&store)), edges});
  return out;
}

capture::CompactSnapshot StoreList::snapshot() const {
  return edges ? store->edge_records() : store->records();
}

std::optional<StoreList> store_list_of(const nlohmann::json& reply) noexcept {
  const nlohmann::json* m = marked(reply);
  if (!m || !m->is_array() || m->size() != 2 || !(*m)[0].is_number_unsigned() || !(*m)[1].is_boolean())
    return std::nullopt;
  auto* store = reinterpret_cast<capture::GraphStore*>(static_cast<std::uintptr_t>((*m)[0].get<std::uint64_t>()));
  return StoreList{store, (*m)[1].get<bool>()};
}

std::optional<std::string> encoded_reply(nlohmann::json& reply) {
  if (std::string* text = encoded_text(reply)) return std::move(*text);
  if (const auto list = store_list_of(reply)) return records_reply(list->snapshot());
  return std::nullopt;
}

nlohmann::json value_of(const nlohmann::json& reply) {
  if (!marked(reply)) return reply;
  nlohmann::json copy = reply;
  const auto text = encoded_reply(copy);
  return text ? nlohmann::json::parse(*text).at("ok") : reply;
}

ListWriter::ListWriter(capture::CompactSnapshot records)
    : records_(std::move(records)), at_(records_->begin()) {}

bool ListWriter::next(std::string& out, std::size_t bytes) {
  if (stage_ == 2) return false;
  const std::size_t start = out.size();
  if (stage_ == 0) {
    out += "{\"ok\":[";
    stage_ = 1;
  } else {
    do {
      if (at_ == records_->end()) {
        out += "]}";
        stage_ = 2;
        break;
      }
      if (at_ != records_->begin()) out += ',';
      (*at_).dump_to(out);
      ++at_;
    } while (out.size() - start < bytes);
  }
  return true;
}

std::string records_reply(const capture::CompactSnapshot& records) {
  ListWriter w(records);
  std::string out;
  while (w.next(out, SIZE_MAX)) {
  }
  return out;
}

}  // namespace reply_body
