#include "support/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace strict_json {
namespace {

using json = nlohmann::json;

// Hands the parser one byte at a time and notes how far it has read, so SAX events (which carry
// no position) can be placed: after a key or a closing brace the parser has read exactly that.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* begin, std::size_t* read)
      : p_(p), begin_(begin), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (read_) *read_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char* begin_;
  std::size_t* read_;
};

class Builder {
 public:
  Builder(Document& doc, const Options& options, const std::size_t& read, std::string_view text)
      : doc_(doc), options_(options), read_(read), text_(text) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool v) { return place(json(v)); }
  bool number_integer(json::number_integer_t v) { return place(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return place(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return place(json(v)); }
  bool string(json::string_t& v) { return place(json(std::move(v))); }
  bool binary(json::binary_t& v) { return place(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() {
    doc_.container_ends[frames_.back().node->get_ptr<const json::object_t*>()] = read_;
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    doc_.container_ends[frames_.back().node->get_ptr<const json::array_t*>()] = read_;
    frames_.pop_back();
    return true;
  }

  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    if (!options_.unique_key || options_.unique_key(path(), k)) {
      if (!f.seen.insert(k).second) {
        fail(Error::Kind::Duplicate, k, fmt::format("duplicate field `{}`{}", k, at(text_, read_)),
             path());
        return false;
      }
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." loses its tag.
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    fail(Error::Kind::Syntax, {}, std::move(what));
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  struct Frame {
    json* node;
    std::string key;  // objects: the member being read
    std::set<std::string> seen;
  };

  Path path() const {
    Path p;
    if (frames_.size() > 1) p.reserve(frames_.size() - 1);
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
      p.push_back(frames_[i].node->is_object() ? frames_[i].key : std::string());
    return p;
  }

  json* put(json&& v) {
    if (frames_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    json& top = *frames_.back().node;
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.get_ref<json::array_t&>().back();
    }
    json& slot = top.get_ref<json::object_t&>()[frames_.back().key];
    slot = std::move(v);
    return &slot;
  }
  bool place(json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (frames_.size() >= options_.max_depth) {
      fail(Error::Kind::TooDeep, {}, fmt::format("recursion limit exceeded{}", at(text_, read_)));
      return false;
    }
    // A container is only ever changed while it is the innermost one, so these pointers hold.
    frames_.push_back({put(std::move(container)), {}, {}});
    return true;
  }
  void fail(Error::Kind kind, std::string key, std::string message, Path where = {}) {
    if (error_) return;
    error_ = Error{kind, std::move(key), read_, std::move(message), std::move(where)};
  }

  Document& doc_;
  const Options& options_;
  const std::size_t& read_;
  std::string_view text_;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

}  // namespace

Position position_of(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  Position p;
  const std::string_view before = text.substr(0, offset);
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto nl = before.rfind('\n');
  p.column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return p;
}

std::string at(std::string_view text, std::size_t offset) {
  const auto p = position_of(text, offset);
  return fmt::format(" at line {} column {}", p.line, p.column);
}

std::size_t Document::end_of(const nlohmann::json& container, std::size_t fallback) const {
  const void* key = container.is_object()  ? static_cast<const void*>(container.get_ptr<const json::object_t*>())
                    : container.is_array() ? static_cast<const void*>(container.get_ptr<const json::array_t*>())
                                           : nullptr;
  if (!key) return fallback;
  const auto it = container_ends.find(key);
  return it == container_ends.end() ? fallback : it->second;
}

std::expected<Document, Error> decode(std::string_view text, const Options& options) {
  Document doc;
  std::size_t read = 0;
  Builder builder(doc, options, read, text);
  bool ok = false;
  try {
    const char* b = text.data();
    ok = json::sax_parse(CountingIterator(b, b, &read), CountingIterator(b + text.size(), b, nullptr),
                         &builder, json::input_format_t::json, !options.first_value_only);
  } catch (const std::exception& e) {
    return std::unexpected(Error{Error::Kind::Syntax, {}, read, e.what(), {}});
  }
  if (builder.error()) return std::unexpected(*builder.error());
  if (!ok) return std::unexpected(Error{Error::Kind::Syntax, {}, read, "invalid JSON" + at(text, read), {}});
  return doc;
}

}  // namespace strict_json
