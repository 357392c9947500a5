#include "graph/record.hpp"
#include "graph/graph_line_fast.hpp"
#include "support/huge_pages.hpp"
#include "support/side_by_side.hpp"
#include "support/text.hpp"

#include <sched.h>
#include <unistd.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace graph_record {
namespace {

using json = nlohmann::json;
namespace dom = simdjson::dom;

// Tape words (32 bits): the tag in the top four bits, a payload below. Strings and keys
// carry their arena offset. Integers that fit the payload are kept in it (kUintS, kIntS, the
// latter sign-extended); other numbers keep their 64 bits in the two words after the tag, low
// half first. Containers keep their member (element) count in the payload and the number of
// words of their contents in the word after. An object's contents are, per member, a key word
// and the member's value.
enum Tag : Word {
  kNull = 0, kFalse, kTrue, kStr, kKey, kUint, kInt, kDbl, kArr, kObj, kUintS, kIntS,
};
constexpr int kTagShift = 28;
constexpr Word kPayload = (Word{1} << kTagShift) - 1;

constexpr Tag tag_of(Word w) noexcept { return static_cast<Tag>(w >> kTagShift); }
constexpr Word payload_of(Word w) noexcept { return w & kPayload; }
constexpr Word word(Tag t, std::uint64_t payload = 0) noexcept {
  return static_cast<Word>((static_cast<Word>(t) << kTagShift) | static_cast<Word>(payload));
}
constexpr std::int64_t signed_payload(Word w) noexcept {
  const std::int64_t p = payload_of(w);
  return p >= (std::int64_t{1} << (kTagShift - 1)) ? p - (std::int64_t{1} << kTagShift) : p;
}

template <class T>
void dump_integer(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Byte equality of two short runs without a library call: most compared strings are keys
// and short repeated values of a dozen bytes.
inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > 32) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <std::size_t N>
inline bool is_key(std::string_view k, const char (&lit)[N]) noexcept {
  return k.size() == N - 1 && std::memcmp(k.data(), lit, N - 1) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Block and Value

std::string_view Block::string_at(std::uint64_t offset) const noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(arena_.data()) + offset;
  std::size_t len = 0;
  int shift = 0;
  while (*p & 0x80) {
    len |= static_cast<std::size_t>(*p++ & 0x7F) << shift;
    shift += 7;
  }
  len |= static_cast<std::size_t>(*p++) << shift;
  return {reinterpret_cast<const char*>(p), len};
}

std::uint64_t Block::bits_at(std::uint32_t at) const noexcept {
  return static_cast<std::uint64_t>(tape_[at + 1]) | (static_cast<std::uint64_t>(tape_[at + 2]) << 32);
}

std::uint32_t Block::skip(std::uint32_t at) const noexcept {
  const Word w = tape_[at];
  switch (tag_of(w)) {
    case kUint:
    case kInt:
    case kDbl: return at + 3;
    case kArr:
    case kObj: return at + 2 + static_cast<std::uint32_t>(tape_[at + 1]);
    default: return at + 1;
  }
}

Type Value::type() const noexcept {
  if (!block_) return Type::Null;
  switch (tag_of(block_->tape_[at_])) {
    case kNull: return Type::Null;
    case kFalse:
    case kTrue: return Type::Boolean;
    case kStr:
    case kKey: return Type::String;
    case kUint:
    case kUintS: return Type::Unsigned;
    case kInt:
    case kIntS: return Type::Integer;
    case kDbl: return Type::Float;
    case kArr: return Type::Array;
    case kObj: return Type::Object;
  }
  return Type::Null;
}

std::optional<Value> Value::find(std::string_view key) const noexcept {
  if (!block_) return std::nullopt;
  const Word w = block_->tape_[at_];
  if (tag_of(w) != kObj) return std::nullopt;
  std::uint32_t at = at_ + 2;
  const auto first = key.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(key[0]));
  for (std::uint64_t n = payload_of(w); n > 0; --n) {
    const std::string_view k = block_->string_at(payload_of(block_->tape_[at]));
    // Keys are in ascending byte order: most are passed or ruled out by their first byte.
    const auto c = k.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(k[0]));
    if (c > first) break;
    if (c == first) {
      if (same_bytes(k, key)) return Value(block_, at + 1);
      if (k > key) break;
    }
    at = block_->skip(at + 1);
  }
  return std::nullopt;
}

Value Value::operator[](std::string_view key) const noexcept {
  auto v = find(key);
  return v ? *v : Value();
}

Value Value::operator[](std::size_t index) const noexcept {
  if (!block_) return {};
  const Word w = block_->tape_[at_];
  if (tag_of(w) != kArr || index >= payload_of(w)) return {};
  std::uint32_t at = at_ + 2;
  for (std::size_t i = 0; i < index; ++i) at = block_->skip(at);
  return Value(block_, at);
}

std::size_t Value::size() const noexcept {
  if (!block_) return 0;
  const Word w = block_->tape_[at_];
  const Tag t = tag_of(w);
  return t == kArr || t == kObj ? static_cast<std::size_t>(payload_of(w)) : 0;
}

std::string_view Value::str(std::string_view fallback) const noexcept {
  if (!block_) return fallback;
  const Word w = block_->tape_[at_];
  return tag_of(w) == kStr ? block_->string_at(payload_of(w)) : fallback;
}

bool Value::boolean(bool fallback) const noexcept {
  if (!block_) return fallback;
  const Tag t = tag_of(block_->tape_[at_]);
  return t == kTrue ? true : t == kFalse ? false : fallback;
}

std::optional<std::int64_t> Value::int64() const noexcept {
  if (!block_) return std::nullopt;
  const Word w = block_->tape_[at_];
  switch (tag_of(w)) {
    case kUintS: return static_cast<std::int64_t>(payload_of(w));
    case kIntS: return signed_payload(w);
    case kInt: return static_cast<std::int64_t>(block_->bits_at(at_));
    case kUint: {
      const std::uint64_t bits = block_->bits_at(at_);
      if (bits <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(bits);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::uint64() const noexcept {
  if (!block_) return std::nullopt;
  const Word w = block_->tape_[at_];
  switch (tag_of(w)) {
    case kUintS: return payload_of(w);
    case kIntS:
      if (signed_payload(w) >= 0) return static_cast<std::uint64_t>(signed_payload(w));
      return std::nullopt;
    case kUint: return block_->bits_at(at_);
    case kInt:
      if (static_cast<std::int64_t>(block_->bits_at(at_)) >= 0) return block_->bits_at(at_);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<double> Value::number() const noexcept {
  if (!block_) return std::nullopt;
  const Word w = block_->tape_[at_];
  switch (tag_of(w)) {
    case kUintS: return static_cast<double>(payload_of(w));
    case kIntS: return static_cast<double>(signed_payload(w));
    case kUint: return static_cast<double>(block_->bits_at(at_));
    case kInt: return static_cast<double>(static_cast<std::int64_t>(block_->bits_at(at_)));
    case kDbl: return std::bit_cast<double>(block_->bits_at(at_));
    default: return std::nullopt;
  }
}

Value::Members Value::members() const noexcept {
  if (!is_object()) return {nullptr, 0, 0};
  return {block_, at_ + 2, static_cast<std::uint32_t>(payload_of(block_->tape_[at_]))};
}

Value::Elements Value::elements() const noexcept {
  if (!is_array()) return {nullptr, 0, 0};
  return {block_, at_ + 2, static_cast<std::uint32_t>(payload_of(block_->tape_[at_]))};
}

Value::MemberIterator Value::Members::begin() const noexcept { return {block, first, count}; }
Value::MemberIterator Value::Members::end() const noexcept { return {block, 0, 0}; }
Value::ElementIterator Value::Elements::begin() const noexcept { return {block, first, count}; }
Value::ElementIterator Value::Elements::end() const noexcept { return {block, 0, 0}; }

Value::MemberIterator& Value::MemberIterator::operator++() noexcept {
  at_ = block_->skip(at_ + 1);
  --left_;
  return *this;
}

Value::ElementIterator& Value::ElementIterator::operator++() noexcept {
  at_ = block_->skip(at_);
  --left_;
  return *this;
}

std::string_view Value::Member::key() const noexcept {
  return block_->string_at(payload_of(block_->tape_[at_]));
}
std::uint64_t Value::Member::key_place() const noexcept { return payload_of(block_->tape_[at_]); }
Value Value::Member::value() const noexcept { return Value(block_, at_ + 1); }

void Value::dump_to(std::string& out) const {
  if (!block_) {
    out += "null";
    return;
  }
  const Word w = block_->tape_[at_];
  switch (tag_of(w)) {
    case kNull: out += "null"; return;
    case kFalse: out += "false"; return;
    case kTrue: out += "true"; return;
    case kStr:
    case kKey: text::append_json_string(out, block_->string_at(payload_of(w))); return;
    case kUintS: dump_integer(out, payload_of(w)); return;
    case kIntS: dump_integer(out, signed_payload(w)); return;
    case kUint: dump_integer(out, block_->bits_at(at_)); return;
    case kInt: dump_integer(out, static_cast<std::int64_t>(block_->bits_at(at_))); return;
    // nlohmann's shortest round-trip form ("1.0", "1e+100", "null" for non-finite values)
    case kDbl: out += json(std::bit_cast<double>(block_->bits_at(at_))).dump(); return;
    case kArr: {
      out.push_back('[');
      bool first = true;
      for (const Value v : elements()) {
        if (!first) out.push_back(',');
        first = false;
        v.dump_to(out);
      }
      out.push_back(']');
      return;
    }
    case kObj: {
      out.push_back('{');
      bool first = true;
      for (const auto m : members()) {
        if (!first) out.push_back(',');
        first = false;
        text::append_json_string(out, m.key());
        out.push_back(':');
        m.value().dump_to(out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

json Value::to_json() const {
  if (!block_) return nullptr;
  const Word w = block_->tape_[at_];
  switch (tag_of(w)) {
    case kNull: return nullptr;
    case kFalse: return false;
    case kTrue: return true;
    case kStr:
    case kKey: return std::string(block_->string_at(payload_of(w)));
    case kUintS: return static_cast<std::uint64_t>(payload_of(w));
    case kIntS: return signed_payload(w);
    case kUint: return block_->bits_at(at_);
    case kInt: return static_cast<std::int64_t>(block_->bits_at(at_));
    case kDbl: return std::bit_cast<double>(block_->bits_at(at_));
    case kArr: {
      json out = json::array();
      auto& vec = out.get_ref<json::array_t&>();
      vec.reserve(size());
      for (const Value v : elements()) vec.push_back(v.to_json());
      return out;
    }
    case kObj: {
      json out = json::object();
      auto& map = out.get_ref<json::object_t&>();
      for (const auto m : members()) map.emplace_hint(map.end(), std::string(m.key()), m.value().to_json());
      return out;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Building

namespace {

// simdjson needs this much readable space past a text's end.
constexpr std::size_t kKeptLineBytes = 1 << 20;
// Strings at most this long are looked for among the strings at the same place of the
// records before (a record's node type, provenance, startup id repeat line after line).
constexpr std::size_t kSharedValueBytes = 48;
constexpr std::size_t kSlots = 64;
// simdjson's nesting cap, below the line parser's (128): lines that come near it take the
// exact parser, which words the refusal of the ones past it.
constexpr std::size_t kFastDepth = 120;
constexpr std::size_t kPairs = 256;
// Arena offsets must fit a word's payload; a block that reaches this is sealed.
constexpr std::size_t kArenaLimit = std::size_t{1} << 28;

// Whether `text` may hold the number "-0" (which nlohmann keeps signed and simdjson does not
// tell from 0): an occurrence of "-0" that starts a token and ends one.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char before = at == 0 ? ' ' : text[at - 1];
    const char after = at + 2 < text.size() ? text[at + 2] : ' ';
    const auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if ((is_sep(before) || before == ':' || before == ',' || before == '[') &&
        (is_sep(after) || after == ',' || after == ']' || after == '}'))
      return true;
  }
  return false;
}

}  // namespace

struct BlockBuilder::State {
  State() {
    if (parser.allocate(1 << 12, kFastDepth)) {}  // on failure parse() allocates on demand
  }
  dom::parser parser;
  // Pairs of key offsets met in ascending order, so most members are known to be in order
  // without comparing their keys' bytes.
  std::array<std::pair<std::uint64_t, std::uint64_t>, kPairs> pairs{};
  std::vector<char> buffer;
  // The arena offset of the string last seen at each value ordinal of a record (0: none yet;
  // offset 0 is never handed out, the arena starts with one unused byte).
  std::array<std::uint64_t, kSlots> slots{};
  std::unordered_map<std::string, std::uint64_t> keys;
  std::uint32_t ordinal = 0;     // of the next string in the current record
  std::size_t last_tape = 0, last_arena = 0;  // where the last record began
  std::vector<Word> scratch;
};

BlockBuilder::BlockBuilder() : block_(std::make_shared<Block>()), state_(std::make_unique<State>()) {
  block_->arena_.push_back('\0');
}
BlockBuilder::~BlockBuilder() = default;

namespace {

void put_varint(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::uint64_t append_string(std::string& arena, std::string_view s) {
  const std::uint64_t at = arena.size();
  put_varint(arena, s.size());
  arena.append(s);
  return at;
}

}  // namespace

// Writes values of one source (a simdjson element or an nlohmann value) onto the tape.
struct TapeWriter {
  Block& block;
  std::array<std::uint64_t, kSlots>& slots;
  std::unordered_map<std::string, std::uint64_t>& keys;
  std::uint32_t& ordinal;
  std::vector<Word>& scratch;
  std::array<std::pair<std::uint64_t, std::uint64_t>, kPairs>& pairs;
  std::string_view line;
  int negative_zero = -1;  // unknown until a zero is met

  bool ascending(std::uint64_t prev, std::uint64_t cur) {
    auto& slot = pairs[(prev * 31 + cur) % kPairs];
    if (slot.first == prev && slot.second == cur) return true;
    if (!(at(prev) < at(cur))) return false;
    slot = {prev, cur};
    return true;
  }

  std::string_view at(std::uint64_t offset) const { return block.string_at(offset); }

  std::uint64_t value_string(std::string_view s) {
    const std::uint32_t slot = ordinal++ % kSlots;
    if (s.size() <= kSharedValueBytes) {
      const std::uint64_t prev = slots[slot];
      if (prev != 0 && same_bytes(at(prev), s)) return prev;
      const std::uint64_t off = append_string(block.arena_, s);
      slots[slot] = off;
      return off;
    }
    return append_string(block.arena_, s);
  }

  std::uint64_t key_string(std::string_view s) {
    const std::uint32_t slot = ordinal++ % kSlots;
    const std::uint64_t prev = slots[slot];
    if (prev != 0 && same_bytes(at(prev), s)) return prev;
    auto it = keys.find(std::string(s));
    std::uint64_t off;
    if (it != keys.end()) {
      off = it->second;
    } else {
      off = append_string(block.arena_, s);
      keys.emplace(std::string(s), off);
    }
    slots[slot] = off;
    return off;
  }

  void number(Tag t, std::uint64_t bits) {
    if (t == kUint && bits <= kPayload) {
      block.tape_.push_back(word(kUintS, bits));
      return;
    }
    if (t == kInt) {
      const auto v = static_cast<std::int64_t>(bits);
      if (v >= -(std::int64_t{1} << (kTagShift - 1)) && v < (std::int64_t{1} << (kTagShift - 1))) {
        block.tape_.push_back(word(kIntS, static_cast<std::uint64_t>(v) & kPayload));
        return;
      }
    }
    block.tape_.push_back(word(t));
    block.tape_.push_back(static_cast<Word>(bits));
    block.tape_.push_back(static_cast<Word>(bits >> 32));
  }

  // Puts an object's members (written from `first`, `count` of them) in ascending key order
  // with the last of equal keys kept, as nlohmann's map holds them.
  std::uint64_t order_members(std::size_t first, std::uint64_t count) {
    auto& tape = block.tape_;
    struct Span {
      std::string_view key;
      std::uint32_t begin, end;
      std::uint32_t seq;
    };
    std::vector<Span> spans;
    spans.reserve(count);
    std::uint32_t i = static_cast<std::uint32_t>(first);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t end = block.skip(i + 1);
      spans.push_back({at(payload_of(tape[i])), i, end, k});
      i = end;
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.key < b.key; });
    scratch.clear();
    std::uint64_t kept = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      if (k + 1 < spans.size() && spans[k + 1].key == spans[k].key) continue;  // a later one wins
      scratch.insert(scratch.end(), tape.begin() + spans[k].begin, tape.begin() + spans[k].end);
      ++kept;
    }
    tape.resize(first);
    tape.insert(tape.end(), scratch.begin(), scratch.end());
    return kept;
  }

  // False when simdjson's value would not be nlohmann's (a zero that may have been "-0").
  bool put(dom::element e) {
    auto& tape = block.tape_;
    switch (e.type()) {
      case dom::element_type::OBJECT: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        std::uint64_t count = 0;
        bool ordered = true;
        std::uint64_t prev = 0;
        for (const auto field : dom::object(e)) {
          const std::uint64_t key = key_string(field.key);
          if (count > 0 && ordered && !ascending(prev, key)) ordered = false;
          prev = key;
          tape.push_back(word(kKey, key));
          if (!put(field.value)) return false;
          ++count;
        }
        if (!ordered) count = order_members(head + 2, count);
        tape[head] = word(kObj, count);
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return true;
      }
      case dom::element_type::ARRAY: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        std::uint64_t count = 0;
        for (const auto child : dom::array(e)) {
          if (!put(child)) return false;
          ++count;
        }
        tape[head] = word(kArr, count);
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return true;
      }
      case dom::element_type::STRING:
        tape.push_back(word(kStr, value_string(std::string_view(e.get_string().value_unsafe()))));
        return true;
      case dom::element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v == 0) {
          if (negative_zero < 0) negative_zero = may_hold_negative_zero(line) ? 1 : 0;
          if (negative_zero == 1) return false;
        }
        if (v >= 0) number(kUint, static_cast<std::uint64_t>(v));
        else number(kInt, static_cast<std::uint64_t>(v));
        return true;
      }
      case dom::element_type::UINT64: number(kUint, e.get_uint64().value_unsafe()); return true;
      case dom::element_type::DOUBLE:
        number(kDbl, std::bit_cast<std::uint64_t>(e.get_double().value_unsafe()));
        return true;
      case dom::element_type::BOOL:
        tape.push_back(word(e.get_bool().value_unsafe() ? kTrue : kFalse));
        return true;
      case dom::element_type::NULL_VALUE: tape.push_back(word(kNull)); return true;
    }
    return false;
  }

  void put(Value v) {
    auto& tape = block.tape_;
    switch (v.type()) {
      case Type::Object: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        for (const auto m : v.members()) {
          tape.push_back(word(kKey, key_string(m.key())));
          put(m.value());
        }
        tape[head] = word(kObj, v.size());
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return;
      }
      case Type::Array: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        for (const Value e : v.elements()) put(e);
        tape[head] = word(kArr, v.size());
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return;
      }
      case Type::String: tape.push_back(word(kStr, value_string(v.str()))); return;
      case Type::Boolean: tape.push_back(word(v.boolean() ? kTrue : kFalse)); return;
      case Type::Unsigned: number(kUint, *v.uint64()); return;
      case Type::Integer: number(kInt, static_cast<std::uint64_t>(*v.int64())); return;
      case Type::Float: number(kDbl, std::bit_cast<std::uint64_t>(*v.number())); return;
      case Type::Null: tape.push_back(word(kNull)); return;
    }
  }

  void put(const json& v) {
    auto& tape = block.tape_;
    switch (v.type()) {
      case json::value_t::object: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        for (const auto& [k, child] : v.items()) {
          tape.push_back(word(kKey, key_string(k)));
          put(child);
        }
        tape[head] = word(kObj, v.size());
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return;
      }
      case json::value_t::array: {
        const std::size_t head = tape.size();
        tape.push_back(0);
        tape.push_back(0);
        for (const auto& child : v) put(child);
        tape[head] = word(kArr, v.size());
        tape[head + 1] = static_cast<Word>(tape.size() - head - 2);
        return;
      }
      case json::value_t::string:
        tape.push_back(word(kStr, value_string(v.get_ref<const std::string&>())));
        return;
      case json::value_t::boolean: tape.push_back(word(v.get<bool>() ? kTrue : kFalse)); return;
      case json::value_t::number_unsigned: number(kUint, v.get<std::uint64_t>()); return;
      case json::value_t::number_integer:
        number(kInt, static_cast<std::uint64_t>(v.get<std::int64_t>()));
        return;
      case json::value_t::number_float: number(kDbl, std::bit_cast<std::uint64_t>(v.get<double>())); return;
      default: tape.push_back(word(kNull)); return;
    }
  }
};

Value BlockBuilder::add(const json& value) {
  State& s = *state_;
  if (!block_->roots_.empty() && !room_for(value.size() * 64)) seal();
  s.last_tape = block_->tape_.size();
  s.last_arena = block_->arena_.size();
  s.ordinal = 0;
  TapeWriter w{*block_, s.slots, s.keys, s.ordinal, s.scratch, s.pairs, {}};
  w.put(value);
  block_->roots_.push_back(static_cast<std::uint32_t>(s.last_tape));
  return Value(block_.get(), static_cast<std::uint32_t>(s.last_tape));
}

Value BlockBuilder::add(Value value) {
  State& s = *state_;
  if (!block_->roots_.empty() && !room_for(value.dump().size())) seal();
  s.last_tape = block_->tape_.size();
  s.last_arena = block_->arena_.size();
  s.ordinal = 0;
  TapeWriter w{*block_, s.slots, s.keys, s.ordinal, s.scratch, s.pairs, {}};
  w.put(value);
  block_->roots_.push_back(static_cast<std::uint32_t>(s.last_tape));
  return Value(block_.get(), static_cast<std::uint32_t>(s.last_tape));
}

void BlockBuilder::drop_last() {
  State& s = *state_;
  if (block_->roots_.empty()) return;
  block_->roots_.pop_back();
  block_->tape_.resize(s.last_tape);
  if (block_->arena_.size() > s.last_arena) {
    block_->arena_.resize(s.last_arena);
    for (auto& slot : s.slots)
      if (slot >= s.last_arena) slot = 0;
    std::erase_if(s.keys, [&](const auto& kv) { return kv.second >= s.last_arena; });
    for (auto& p : s.pairs)
      if (p.first >= s.last_arena || p.second >= s.last_arena) p = {};
  }
}

graph_index::Result<Value> BlockBuilder::add_line(std::string_view line, std::size_t readable_after) {
  State& s = *state_;
  const std::string_view t = graph_index::trim_unicode_space(line);
  const auto slow = [&]() -> graph_index::Result<Value> {
    auto parsed = graph_index::parse_jsonl_value_exact(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return add(*parsed);
  };
  // Empty lines take the exact parser, which words their error; so does whatever simdjson
  // declines, lines nested near the cap included (simdjson's own cap is set below it).
  if (t.empty()) return slow();
  if (!room_for(t.size())) {
    if (!block_->roots_.empty()) seal();
    if (!room_for(t.size()))
      return std::unexpected(graph_index::GraphIndexError::invalid_json(
          fmt::format("line of {} bytes is too long to keep", t.size())));
  }

  // A huge line gets a parser of its own, freed with it, so it does not pin its buffers.
  std::unique_ptr<dom::parser> once;
  std::vector<char> once_buffer;
  if (t.size() > kKeptLineBytes) {
    once = std::make_unique<dom::parser>();
    if (once->allocate(t.size(), kFastDepth)) return slow();
  }
  dom::parser& parser = once ? *once : s.parser;
  std::vector<char>& buffer = once ? once_buffer : s.buffer;
  // simdjson reads up to its padding past the text; what lies there does not matter. A line
  // followed by that many readable bytes of its own text is parsed where it is.
  const char* at = t.data();
  const std::size_t after = readable_after + static_cast<std::size_t>(line.data() + line.size() - (t.data() + t.size()));
  if (after < simdjson::SIMDJSON_PADDING) {
    const std::size_t need = t.size() + simdjson::SIMDJSON_PADDING;
    if (buffer.size() < need) buffer.resize(std::max(need, buffer.size() * 2));
    std::memcpy(buffer.data(), t.data(), t.size());
    std::memset(buffer.data() + t.size(), ' ', simdjson::SIMDJSON_PADDING);
    at = buffer.data();
  }
  auto parsed = parser.parse(at, t.size(), false);
  if (parsed.error()) return slow();

  s.last_tape = block_->tape_.size();
  s.last_arena = block_->arena_.size();
  s.ordinal = 0;
  TapeWriter w{*block_, s.slots, s.keys, s.ordinal, s.scratch, s.pairs, t};
  if (!w.put(parsed.value_unsafe())) {
    block_->roots_.push_back(0);  // so drop_last takes back exactly what was written
    drop_last();
    return slow();
  }
  block_->roots_.push_back(static_cast<std::uint32_t>(s.last_tape));
  return Value(block_.get(), static_cast<std::uint32_t>(s.last_tape));
}

void BlockBuilder::reserve(std::size_t text_bytes) {
  // A line's strings never take more than its bytes, nor its values more words than a
  // quarter of its bytes. Pages past what is written are never touched, so reserving the
  // bound costs address space, not memory.
  block_->arena_.reserve(block_->arena_.size() + text_bytes);
  block_->tape_.reserve(block_->tape_.size() + text_bytes / 4);
  block_->roots_.reserve(block_->roots_.size() + text_bytes / 64);
  // Large blocks are filled front to back once: huge pages take one fault where small
  // pages take five hundred.
  huge_pages::advise(block_->arena_.data(), block_->arena_.capacity());
  huge_pages::advise(block_->tape_.data(), block_->tape_.capacity() * sizeof(Word));
}

namespace {

// Trims small containers, whose spare room shares pages with other allocations. A large one
// is a mapping of its own (the process maps allocations past 1 MiB) whose untouched tail
// takes no memory, and trimming it would copy all of it.
template <class C>
void trim(C& c) {
  if (c.capacity() * sizeof(typename C::value_type) < (1u << 20)) c.shrink_to_fit();
}

}  // namespace

void BlockBuilder::seal() {
  trim(block_->arena_);
  trim(block_->tape_);
  trim(block_->roots_);
  sealed_.push_back(std::move(block_));
  block_ = std::make_shared<Block>();
  block_->arena_.push_back('\0');
  state_->slots.fill(0);
  state_->pairs.fill({});
  state_->keys.clear();
}

bool BlockBuilder::room_for(std::size_t bytes) const noexcept {
  // A line's strings take at most its bytes plus a length prefix each; its words at most one
  // a byte.
  return block_->arena_.size() + 2 * bytes + 16 < kArenaLimit &&
         block_->tape_.size() + bytes + 16 < std::numeric_limits<std::uint32_t>::max();
}

Blocks BlockBuilder::finish() {
  if (!block_->roots_.empty() || sealed_.empty()) seal();
  Blocks out = std::move(sealed_);
  sealed_.clear();
  return out;
}

std::shared_ptr<const Block> block_of(const json& value) {
  BlockBuilder b;
  b.add(value);
  return b.finish().back();
}

// ---------------------------------------------------------------------------------------------
// Validation, mirroring graph_index's checks on the same record

namespace {

using graph_index::GraphIndexError;
using graph_index::Result;


// Absent or null: nothing; a string: it; otherwise WrongType.
Result<std::optional<std::string_view>> optional_str(Value object, std::string_view key) {
  const auto v = object.find(key);
  if (!v || v->is_null()) return std::optional<std::string_view>();
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type(std::string(key)));
  return std::optional<std::string_view>(v->str());
}




Result<void> check_evidence_fields(const std::optional<Value>& ev) {
  if (!ev) return {};
  if (auto s = optional_str(*ev, "source"); !s) return std::unexpected(s.error());
  if (auto o = optional_str(*ev, "occurred_at"); !o) return std::unexpected(o.error());
  return {};
}

#define GR_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

}  // namespace

namespace {

// The members validation reads, found in one pass over the record (keys are unique and in
// order, so each is met at most once).
struct Fields {
  std::optional<Value> schema_version, node_id, startup_id, node_type, provenance, evidence,
      domain, created_at, title, body, edge_id, from, to, kind;
};

Fields fields_of(Value record) {
  Fields f;
  for (const auto m : record.members()) {
    const std::string_view k = m.key();
    std::optional<Value>* slot = nullptr;
    switch (k.size()) {
      case 2: if (is_key(k, "to")) slot = &f.to; break;
      case 4:
        if (is_key(k, "from")) slot = &f.from;
        else if (is_key(k, "kind")) slot = &f.kind;
        else if (is_key(k, "body")) slot = &f.body;
        break;
      case 5: if (is_key(k, "title")) slot = &f.title; break;
      case 6: if (is_key(k, "domain")) slot = &f.domain; break;
      case 7:
        if (is_key(k, "node_id")) slot = &f.node_id;
        else if (is_key(k, "edge_id")) slot = &f.edge_id;
        break;
      case 8: if (is_key(k, "evidence")) slot = &f.evidence; break;
      case 9: if (is_key(k, "node_type")) slot = &f.node_type; break;
      case 10:
        if (is_key(k, "startup_id")) slot = &f.startup_id;
        else if (is_key(k, "provenance")) slot = &f.provenance;
        else if (is_key(k, "created_at")) slot = &f.created_at;
        break;
      case 14: if (is_key(k, "schema_version")) slot = &f.schema_version; break;
      default: break;
    }
    if (slot) *slot = m.value();
  }
  return f;
}

Result<std::string_view> required(const std::optional<Value>& v, std::string_view key) {
  if (!v) return std::unexpected(GraphIndexError::missing(std::string(key)));
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type(std::string(key)));
  return v->str();
}

Result<std::optional<std::string_view>> optional(const std::optional<Value>& v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string_view>();
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type(std::string(key)));
  return std::optional<std::string_view>(v->str());
}

std::optional<GraphIndexError> check_schema(const std::optional<Value>& v) {
  if (!v) return GraphIndexError::missing("schema_version");
  const auto n = v->uint64();
  if (!n) return GraphIndexError::wrong_type("schema_version");
  if (*n != 1) return GraphIndexError::unsupported_schema(*n);
  return std::nullopt;
}

Result<std::string_view> provenance_of(const std::optional<Value>& v) {
  if (!v) return std::unexpected(GraphIndexError::missing("provenance"));
  if (!v->is_string()) return std::unexpected(GraphIndexError::wrong_type("provenance"));
  const std::string_view s = v->str();
  if (s == "confirmed" || s == "inferred" || s == "hypothesis") return s;
  return std::unexpected(GraphIndexError::bad_provenance(std::string(s)));
}

Result<std::optional<Value>> evidence_of(const std::optional<Value>& v) {
  if (!v || v->is_null()) return std::optional<Value>();
  if (!v->is_object()) return std::unexpected(GraphIndexError::wrong_type("evidence"));
  return v;
}

}  // namespace

Result<std::string_view> check_node(Value record) {
  using graph_index::kNodeTypes;
  if (!record.is_object()) return std::unexpected(GraphIndexError::not_an_object());
  const Fields f = fields_of(record);
  if (auto e = check_schema(f.schema_version)) return std::unexpected(*e);
  GR_TRY(node_id, required(f.node_id, "node_id"));
  GR_TRY(startup_id, required(f.startup_id, "startup_id"));
  (void)startup_id;
  GR_TRY(node_type, required(f.node_type, "node_type"));
  if (std::find(std::begin(kNodeTypes), std::end(kNodeTypes), node_type) == std::end(kNodeTypes))
    return std::unexpected(GraphIndexError::bad_node_type(std::string(node_type)));
  GR_TRY(prov, provenance_of(f.provenance));
  GR_TRY(ev, evidence_of(f.evidence));
  if (prov == "confirmed" && !ev) return std::unexpected(GraphIndexError::confirmed_without_evidence());
  GR_TRY(domain, optional(f.domain, "domain"));
  if (domain && domain->size() > graph_index::kMaxDomainBytes)
    return std::unexpected(GraphIndexError::wrong_type("domain"));
  GR_TRY(created_at, required(f.created_at, "created_at"));
  (void)created_at;
  if (!f.title) return std::unexpected(GraphIndexError::missing("title"));
  if (!f.title->is_string() || graph_index::trim_unicode_space(f.title->str()).empty())
    return std::unexpected(GraphIndexError::wrong_type("title"));
  GR_TRY(body, optional(f.body, "body"));
  (void)body;
  if (auto e = check_evidence_fields(ev); !e) return std::unexpected(e.error());
  return node_id;
}

Result<std::string_view> check_edge(Value record, std::optional<std::string_view> caller) {
  using graph_index::kEdgeKinds;
  if (!record.is_object()) return std::unexpected(GraphIndexError::not_an_object());
  const Fields f = fields_of(record);
  if (auto e = check_schema(f.schema_version)) return std::unexpected(*e);
  GR_TRY(edge_id, required(f.edge_id, "edge_id"));
  GR_TRY(from, required(f.from, "from"));
  GR_TRY(to, required(f.to, "to"));
  GR_TRY(kind, required(f.kind, "kind"));
  if (std::find(std::begin(kEdgeKinds), std::end(kEdgeKinds), kind) == std::end(kEdgeKinds))
    return std::unexpected(GraphIndexError::bad_edge_kind(std::string(kind)));
  GR_TRY(prov, provenance_of(f.provenance));
  GR_TRY(ev, evidence_of(f.evidence));
  if (prov == "confirmed" && !ev) return std::unexpected(GraphIndexError::confirmed_without_evidence());
  if (!caller) {
    GR_TRY(own, optional(f.startup_id, "startup_id"));
    if (!own) {
      const auto before_slash = [](std::string_view s) { return s.substr(0, s.find('/')); };
      const auto a = before_slash(from), b = before_slash(to);
      if (a.empty() || b.empty() || a != b)
        return std::unexpected(GraphIndexError::missing("startup_id"));
    }
  }
  GR_TRY(created_at, optional(f.created_at, "created_at"));
  (void)created_at;
  if (auto e = check_evidence_fields(ev); !e) return std::unexpected(e.error());
  return edge_id;
}

#undef GR_TRY

namespace {

// Adds the valid records of `text`'s lines to `b`; `readable_after` bytes past the text's end
// may be read.
void add_valid(BlockBuilder& b, bool edges, std::string_view text, std::size_t readable_after,
               std::optional<std::string_view> startup_id) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto line = graph_index::next_line(text, pos);
    auto v = b.add_line(line.text, text.size() - line.end + readable_after);
    if (!v) continue;
    const bool ok = edges ? check_edge(*v, startup_id).has_value() : check_node(*v).has_value();
    if (!ok) b.drop_last();
  }
}

}  // namespace

Blocks read_valid(bool edges, std::string_view text,
                                        std::optional<std::string_view> startup_id) {
  BlockBuilder b;
  b.reserve(std::min<std::size_t>(text.size(), kArenaLimit));
  add_valid(b, edges, text, 0, startup_id);
  return b.finish();
}

List list_of(const std::vector<nlohmann::json>& values) {
  BlockBuilder b;
  for (const auto& v : values) b.add(v);
  List out;
  for (auto& block : b.finish()) out.append_run(std::move(block));
  return out;
}

std::shared_ptr<const Block> merged(const Block& a, const Block& b) {
  BlockBuilder builder;
  builder.reserve(a.bytes() + b.bytes());
  for (std::size_t i = 0; i < a.size(); ++i) builder.add(a[i]);
  for (std::size_t i = 0; i < b.size(); ++i) builder.add(b[i]);
  auto out = builder.finish();
  return out.size() == 1 ? out.front() : nullptr;
}

namespace {

// Texts this large are cut into stretches read side by side: parsing and building the
// records is nearly all of a cold read, and each line stands alone.
constexpr std::size_t kParallelBytes = 1u << 20;
constexpr std::size_t kStretchBytes = 512u << 10;
constexpr unsigned kMaxWorkers = 8;

// The cores this process may run on (its affinity): the machine's count put eight threads on
// two cores when the program was confined to them, each with a block of its own.
unsigned usable_cores() {
  static const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return cores;
}

}  // namespace

Blocks read_valid_parallel(bool edges, std::string_view text,
                           std::optional<std::string_view> startup_id) {
  std::size_t parts = 1;
  if (text.size() >= kParallelBytes) {
    parts = std::min<std::size_t>({usable_cores(), kMaxWorkers, text.size() / kStretchBytes});
  }
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t at = std::max(starts.back(), text.size() * k / parts);
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos || nl + 1 >= text.size()) break;
    if (nl + 1 > starts.back()) starts.push_back(nl + 1);
  }
  if (starts.size() == 1) return read_valid(edges, text, startup_id);
  std::vector<Blocks> out(starts.size());
  side_by_side::run(starts.size(), [&](std::size_t k) {
    const std::size_t b = starts[k];
    const std::size_t e = k + 1 < starts.size() ? starts[k + 1] : text.size();
    out[k] = read_valid(edges, text.substr(b, e - b), startup_id);
  });
  Blocks all;
  for (auto& blocks : out)
    for (auto& b : blocks)
      if (!b->empty()) all.push_back(std::move(b));
  return all;
}

namespace {

// No end: the last stretch reads on to the end of the file.
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// One stretch of a streamed file read: the lines that start in [from, to), read through a
// buffer of its own.
struct Stretch {
  Blocks blocks;
  std::string last;      // the last bytes of its complete lines
  std::string rest;      // bytes after the file's last line feed, when this stretch met the end
  std::uint64_t whole_end = 0;  // the offset just past its last complete line (0: none)
  std::uint64_t ended_at = 0;   // where it met the end of the file
  bool at_end = false;
  bool utf8 = true;
  int error = 0;
};

void read_stretch(int fd, std::uint64_t from, std::uint64_t to, bool edges,
                  std::optional<std::string_view> startup_id, const FileReadOptions& options,
                  std::uint64_t size, Stretch& out) {
  // simdjson reads up to its padding past a line; lines are parsed where they lie in the buffer.
  constexpr std::size_t kPad = simdjson::SIMDJSON_PADDING;
  // A small file needs no buffer of the full size (room for all of it and the end).
  const std::uint64_t span = to != kToTheEnd ? to - from : (size > from ? size - from : 0);
  const std::size_t chunk = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(options.chunk_bytes, span + 4096)));
  std::vector<char> buf(chunk + kPad);
  std::size_t have = 0;
  // A stretch after the first starts at the first line start at or after `from`: just past
  // the first line feed from the byte before it.
  std::uint64_t base = from == 0 ? 0 : from - 1;  // the file offset of buf[0]
  bool synced = from == 0;
  BlockBuilder b;
  b.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(span, kArenaLimit)));
  auto keep_last = [&](std::string_view lines) {
    const std::size_t want = options.last_bytes;
    if (lines.size() >= want) {
      out.last.assign(lines.substr(lines.size() - want));
    } else {
      out.last.append(lines);
      if (out.last.size() > want) out.last.erase(0, out.last.size() - want);
    }
  };
  for (bool eof = false; !eof;) {
    if (buf.size() - kPad - have < chunk) buf.resize(have + chunk + kPad);
    const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - kPad - have, static_cast<off_t>(base + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      return;
    }
    if (n == 0) {
      eof = true;
      out.at_end = true;
      out.ended_at = base + have;
    }
    // Bytes kept from before hold no line feed: only the new ones are searched for one.
    const std::size_t fresh = have;
    have += static_cast<std::size_t>(n);
    const std::string_view text(buf.data(), have);
    std::size_t pos = 0;
    if (!synced) {
      const std::size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        base += have;  // none of these bytes starts a line of this stretch
        have = 0;
        continue;
      }
      pos = nl + 1;
      synced = true;
    }
    // The complete lines read, cut after the line that holds the byte before `to`.
    const std::size_t search_from = std::max(pos, fresh);
    const std::size_t nl = text.substr(search_from).rfind('\n');
    std::size_t end = nl == std::string_view::npos ? pos : search_from + nl + 1;
    bool done = false;
    if (to != kToTheEnd) {
      if (base + pos >= to) {
        end = pos;  // the next line starts in the next stretch
        done = true;
      } else if (const std::uint64_t t = to - base; t - 1 < end) {
        end = text.find('\n', static_cast<std::size_t>(t - 1)) + 1;
        done = true;
      }
    }
    const std::string_view lines = text.substr(pos, end - pos);
    if (!lines.empty()) {
      if (!simdjson::validate_utf8(lines.data(), lines.size())) {
        out.utf8 = false;
        return;
      }
      add_valid(b, edges, lines, buf.size() - end, startup_id);
      keep_last(lines);
      out.whole_end = base + end;
    }
    if (done) break;
    if (eof) {
      out.rest.assign(text.substr(end));
      if (!simdjson::validate_utf8(out.rest.data(), out.rest.size())) {
        out.utf8 = false;
        return;
      }
      break;
    }
    if (end > 0) std::memmove(buf.data(), buf.data() + end, have - end);
    base += end;
    have -= end;
  }
  out.blocks = b.finish();
}

}  // namespace

FileRead read_valid_file(bool edges, int fd, std::uint64_t size, std::optional<std::string_view> startup_id,
                         FileReadOptions options) {
  std::size_t parts = options.parts;
  if (parts == 0) {
    parts = 1;
    if (size >= kParallelBytes)
      parts = std::min<std::size_t>({usable_cores(), kMaxWorkers, static_cast<std::size_t>(size / kStretchBytes)});
  }
  parts = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(parts, size)));
  std::vector<Stretch> stretch(parts);
  side_by_side::run(parts, [&](std::size_t k) {
    const std::uint64_t from = size * k / parts;
    const std::uint64_t to = k + 1 < parts ? size * (k + 1) / parts : kToTheEnd;
    read_stretch(fd, from, to, edges, startup_id, options, size, stretch[k]);
  });
  FileRead out;
  for (const auto& s : stretch) {
    if (s.error && !out.error) out.error = s.error;
    if (!s.utf8) out.utf8 = false;
  }
  if (out.error || !out.utf8) return out;
  // A stretch that met the end of the file before its size, or before a later stretch found
  // lines, read a file that changed under it.
  for (std::size_t k = 0; k < parts; ++k) {
    const Stretch& s = stretch[k];
    if (s.at_end && s.ended_at < size) out.changed = true;
    if (s.at_end && k + 1 < parts)
      for (std::size_t j = k + 1; j < parts; ++j)
        if (stretch[j].whole_end != 0 || !stretch[j].rest.empty()) out.changed = true;
  }
  if (out.changed) return out;
  for (auto& s : stretch) {
    for (auto& block : s.blocks)
      if (!block->empty()) out.blocks.push_back(std::move(block));
    if (s.whole_end != 0) out.whole = s.whole_end;
    if (s.at_end && !s.rest.empty()) out.rest = std::move(s.rest);
  }
  // The last bytes of the complete lines, gathered back from the stretches that hold them.
  for (std::size_t k = parts; k-- > 0 && out.last_bytes.size() < options.last_bytes;) {
    const std::string& last = stretch[k].last;
    out.last_bytes.insert(0, last.substr(last.size() - std::min(last.size(), options.last_bytes - out.last_bytes.size())));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// List

std::size_t List::run_of(std::size_t i) const noexcept {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::size_t List::index_of(Value v) const noexcept {
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const Block& b = *runs_[r];
    if (v.block() != &b) continue;
    const auto it = std::lower_bound(b.roots_.begin(), b.roots_.end(), v.position());
    if (it == b.roots_.end() || *it != v.position()) return npos;
    return starts_[r] + static_cast<std::size_t>(it - b.roots_.begin());
  }
  return npos;
}

std::size_t List::shared_prefix(const List& older) const noexcept {
  std::size_t n = 0;
  for (std::size_t r = 0; r < runs_.size() && r < older.runs_.size(); ++r) {
    if (runs_[r] != older.runs_[r]) break;
    n += runs_[r]->size();
  }
  return n;
}

void List::append_run(Run run) {
  if (!run || run->empty()) return;
  starts_.push_back(size_);
  size_ += run->size();
  runs_.push_back(std::move(run));
}

}  // namespace graph_record
