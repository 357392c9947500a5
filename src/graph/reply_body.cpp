#include "graph/reply_body.hpp"

#include <algorithm>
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

}  // namespace

nlohmann::json pass_through(std::string encoded) {
  nlohmann::json out = nlohmann::json::object();
  out[marker_key()] = std::move(encoded);  // the string moves in: no copy of the text
  return out;
}

std::string* encoded_text(nlohmann::json& reply) noexcept {
  if (!reply.is_object() || reply.size() != 1) return nullptr;
  const auto it = reply.find(marker_key());
  if (it == reply.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

const std::string* encoded_text(const nlohmann::json& reply) noexcept {
  return encoded_text(const_cast<nlohmann::json&>(reply));
}

nlohmann::json value_of(const nlohmann::json& reply) {
  if (const std::string* text = encoded_text(reply)) return nlohmann::json::parse(*text).at("ok");
  return reply;
}

std::string records_reply(const graph_record::List& records) {
  std::string out;
  // Room for the whole text, from the size of the first records: pages reserved and never
  // written take no memory, while growing past a guess copies the text so far.
  std::size_t sample = 0, sampled = 0;
  for (const graph_record::Value r : records) {
    if (sampled == 64) break;
    r.dump_to(out);
    ++sampled;
  }
  sample = out.size();
  out.clear();
  if (sampled) out.reserve(sample / sampled * records.size() * 2 + (1 << 16));
  out += "{\"ok\":[";
  bool first = true;
  for (const graph_record::Value r : records) {
    if (!first) out += ',';
    first = false;
    r.dump_to(out);
  }
  out += "]}";
  return out;
}

}  // namespace reply_body
