// The strict decoder and the writer of mission state: one field table per structure type
// (`Schema<T>`) drives the decoding of a state file's text (positioned errors), the decoding of a
// command argument already parsed into memory (no position), the pretty file form and the wire
// form. Internal to the missions module: records.cpp instantiates it for every record type.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "missions/records.hpp"
#include "support/json_words.hpp"

namespace parallel_mission::codec {

enum class Presence : unsigned char {
  Required,  // absent: missing-field error; needs its element in the array form
  Optional,  // absent: none; needs its element in the array form (null gives none)
  Default,   // absent, or past the end of the array form: the default value
};

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::*m) {
  return {key, m, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> opt(std::string_view key, M T::*m) {
  return {key, m, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> dflt(std::string_view key, M T::*m) {
  return {key, m, Presence::Default};
}

// Specialised per structure type: `static constexpr std::string_view name` (the short type
// name of the messages) and `static constexpr auto fields` (a tuple of Field, declared order).
template <class T>
struct Schema;

template <class T>
concept Structure = requires { Schema<T>::fields; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

// ---------------------------------------------------------------------------------------------
// Text decoding.

// One number token as JSON reads it.
struct Number {
  enum Kind : unsigned char { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string found() const;  // "integer `5`", "floating point `1.5`"
};

// The reader of one state file: the text, the next unread byte and the depth budget. Every
// failing step records one error (message and the length of the prefix it is positioned
// through) and returns false; nothing is read after that.
class TextReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space; true when the text has ended.
  bool at_end_after_ws() noexcept;
  char peek() const noexcept { return text_[pos_]; }
  // The byte at the read position without skipping white space, or -1 at the end.
  int raw() const noexcept {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  std::size_t pos() const noexcept { return pos_; }
  void bump() noexcept { ++pos_; }

  // A syntax error through the current byte, or through the whole text at its end.
  bool syntax(std::string_view message);
  // An error positioned through the first `prefix` bytes.
  bool fail_at(std::string message, std::size_t prefix);

  // Opening bracket at the current byte: spends one of the budget and consumes it.
  bool enter();
  void leave() noexcept { ++budget_; }

  // Readers of one token at the current byte (after white space was skipped).
  bool read_string(std::string& out);
  bool read_ident(std::string_view word);  // the rest after the first letter is checked
  bool read_number(Number& out);

  // Reads the value at the current byte only to name it, and fails with the invalid-type error
  // expecting `expected` (a syntax error when the value is malformed).
  bool invalid_type(std::string_view expected);

  // Reads one complete JSON value of any kind and keeps nothing; iterative, spends no budget.
  bool skip_value();
  // Reads one complete JSON value into a document, spending the budget on its containers.
  bool read_any(nlohmann::json& out);

  // The literal null at the current byte (after white space), consumed.
  bool read_null() { return read_ident("null"); }

  DecodeError error() const;

 private:
  bool read_key_colon(std::string& key);  // for skip/any: key at '"', then ':'
  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kDepthBudget;
  std::string message_;
  std::size_t prefix_ = 0;
};

bool decode(TextReader& r, std::string& out);
bool decode(TextReader& r, bool& out);
bool decode(TextReader& r, std::uint32_t& out);
bool decode(TextReader& r, std::int32_t& out);
bool decode(TextReader& r, std::int64_t& out);
bool decode(TextReader& r, U128& out);
bool decode(TextReader& r, nlohmann::json& out);

template <Structure T>
bool decode(TextReader& r, T& out);
template <class E>
bool decode(TextReader& r, std::vector<E>& out);

template <class X>
bool decode(TextReader& r, std::optional<X>& out) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  if (r.peek() == 'n') {
    if (!r.read_null()) return false;
    out.reset();
    return true;
  }
  X value{};
  if (!decode(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class E>
bool decode(TextReader& r, std::vector<E>& out) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a list");
  if (r.peek() == ']') {
    r.bump();
    r.leave();
    return true;
  }
  for (;;) {
    E element{};
    if (!decode(r, element)) return false;
    out.push_back(std::move(element));
    if (r.at_end_after_ws()) return r.syntax("EOF while parsing a list");
    const char c = r.peek();
    if (c == ']') {
      r.bump();
      r.leave();
      return true;
    }
    if (c != ',') return r.syntax("expected `,` or `]`");
    r.bump();
    if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
    if (r.peek() == ']') return r.syntax("trailing comma");
  }
}

// Position of `key` among T's fields, or -1. Length first, then the bytes.
template <Structure T>
int field_index(std::string_view key) {
  int found = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(Schema<T>::fields).key.size() == key.size() &&
                    std::get<I>(Schema<T>::fields).key == key
                ? (found = static_cast<int>(I), true)
                : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return found;
}

template <Structure T>
bool decode_field(TextReader& r, T& out, int index) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == index
                ? (ok = decode(r, out.*(std::get<I>(Schema<T>::fields).member)), true)
                : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return ok;
}

template <Structure T>
std::string struct_text() {
  return fmt::format("struct {}", Schema<T>::name);
}
template <Structure T>
std::string array_form_text() {
  return fmt::format("struct {} with {} elements", Schema<T>::name, field_count<T>());
}

template <Structure T>
bool decode_object_form(TextReader& r, T& out) {
  std::bitset<32> seen;
  std::string key;
  bool first = true;
  for (;;) {
    if (r.at_end_after_ws()) return r.syntax("EOF while parsing an object");
    const char c = r.peek();
    if (c == '}') break;
    if (!first) {
      if (c != ',') return r.syntax("expected `,` or `}`");
      r.bump();
      if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
      if (r.peek() == '}') return r.syntax("trailing comma");
    }
    if (r.peek() != '"') return r.syntax("key must be a string");
    key.clear();
    if (!r.read_string(key)) return false;
    const int index = field_index<T>(key);
    if (index >= 0 && seen[static_cast<std::size_t>(index)]) {
      (void)r.at_end_after_ws();
      return r.fail_at(fmt::format("duplicate field `{}`", key), r.pos());
    }
    if (r.at_end_after_ws()) return r.syntax("EOF while parsing an object");
    if (r.peek() != ':') return r.syntax("expected `:`");
    r.bump();
    if (index >= 0) {
      if (!decode_field(r, out, index)) return false;
      seen.set(static_cast<std::size_t>(index));
    } else if (!r.skip_value()) {
      return false;
    }
    first = false;
  }
  // At the closing brace: the first absent required field, in declaration order.
  const std::size_t close = r.pos();
  std::string_view missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && std::get<I>(Schema<T>::fields).presence == Presence::Required
                ? (missing = std::get<I>(Schema<T>::fields).key, true)
                : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>()>{});
  if (!missing.empty()) return r.fail_at(fmt::format("missing field `{}`", missing), close + 1);
  r.bump();
  return true;
}

template <Structure T>
bool decode_array_form(TextReader& r, T& out) {
  bool ended = false;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((ok = [&] {
              constexpr auto& field = std::get<I>(Schema<T>::fields);
              if (!ended) {
                if (r.at_end_after_ws()) return r.syntax("EOF while parsing a list");
                if (I > 0 && r.peek() != ']') {
                  if (r.peek() != ',') return r.syntax("expected `,` or `]`");
                  r.bump();
                  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
                  if (r.peek() == ']') return r.syntax("trailing comma");
                }
                if (r.peek() == ']') ended = true;
              }
              if (ended) {
                if (field.presence == Presence::Default) return true;
                return r.fail_at(fmt::format("invalid length {}, expected {}", I, array_form_text<T>()),
                                 r.pos() + 1);
              }
              return decode(r, out.*(field.member));
            }()) &&
           ...);
  }(std::make_index_sequence<field_count<T>()>{});
  if (!ok) return false;
  if (ended) {
    r.bump();
    return true;
  }
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a list");
  if (r.peek() == ']') {
    r.bump();
    return true;
  }
  if (r.peek() == ',') {
    r.bump();
    if (r.at_end_after_ws()) return r.syntax("trailing characters");
    if (r.peek() == ']') return r.syntax("trailing comma");
  }
  return r.syntax("trailing characters");
}

template <Structure T>
bool decode(TextReader& r, T& out) {
  if (r.at_end_after_ws()) return r.syntax("EOF while parsing a value");
  const char c = r.peek();
  if (c != '{' && c != '[') return r.invalid_type(struct_text<T>());
  if (!r.enter()) return false;
  const bool ok = c == '{' ? decode_object_form(r, out) : decode_array_form(r, out);
  if (ok) r.leave();
  return ok;
}

// The whole text of one state file as T, then nothing but white space.
template <Structure T>
std::expected<T, DecodeError> decode_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!decode(r, out)) return std::unexpected(r.error());
  if (!r.at_end_after_ws()) {
    r.syntax("trailing characters");
    return std::unexpected(r.error());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Argument decoding: a value already in memory. Objects are visited in key order (the order
// nlohmann keeps); messages carry no position.

using ArgResult = std::expected<void, std::string>;

ArgResult from_arg(const nlohmann::json& v, std::string& out);
ArgResult from_arg(const nlohmann::json& v, bool& out);
ArgResult from_arg(const nlohmann::json& v, std::uint32_t& out);
ArgResult from_arg(const nlohmann::json& v, std::int32_t& out);
ArgResult from_arg(const nlohmann::json& v, std::int64_t& out);
ArgResult from_arg(const nlohmann::json& v, U128& out);
ArgResult from_arg(const nlohmann::json& v, nlohmann::json& out);
template <Structure T>
ArgResult from_arg(const nlohmann::json& v, T& out);
template <class E>
ArgResult from_arg(const nlohmann::json& v, std::vector<E>& out);

template <class X>
ArgResult from_arg(const nlohmann::json& v, std::optional<X>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  X value{};
  if (auto r = from_arg(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class E>
ArgResult from_arg(const nlohmann::json& v, std::vector<E>& out) {
  if (!v.is_array()) return std::unexpected(json_words::type_error(v, "a sequence"));
  out.reserve(v.size());
  for (const auto& element : v) {
    E e{};
    if (auto r = from_arg(element, e); !r) return r;
    out.push_back(std::move(e));
  }
  return {};
}

template <Structure T>
ArgResult from_arg_field(const nlohmann::json& v, T& out, int index) {
  ArgResult result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == index
                ? (result = from_arg(v, out.*(std::get<I>(Schema<T>::fields).member)), true)
                : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return result;
}

template <Structure T>
ArgResult from_arg(const nlohmann::json& v, T& out) {
  constexpr std::size_t n = field_count<T>();
  if (v.is_object()) {
    std::bitset<32> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int index = field_index<T>(it.key());
      if (index < 0) continue;
      if (seen[static_cast<std::size_t>(index)])
        return std::unexpected(fmt::format("duplicate field `{}`", it.key()));
      if (auto r = from_arg_field(it.value(), out, index); !r) return r;
      seen.set(static_cast<std::size_t>(index));
    }
    std::string_view missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!seen[I] && std::get<I>(Schema<T>::fields).presence == Presence::Required
                  ? (missing = std::get<I>(Schema<T>::fields).key, true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!missing.empty()) return std::unexpected(fmt::format("missing field `{}`", missing));
    return {};
  }
  if (v.is_array()) {
    ArgResult result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((result = [&]() -> ArgResult {
                constexpr auto& field = std::get<I>(Schema<T>::fields);
                if (I >= v.size()) {
                  if (field.presence == Presence::Default) return {};
                  return std::unexpected(
                      fmt::format("invalid length {}, expected {}", I, array_form_text<T>()));
                }
                return from_arg(v[I], out.*(field.member));
              }()) &&
             ...);
    }(std::make_index_sequence<n>{});
    if (!result) return result;
    if (v.size() > n)
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {};
  }
  return std::unexpected(json_words::type_error(v, struct_text<T>()));
}

// ---------------------------------------------------------------------------------------------
// Writing.

// The pretty file form: two spaces per level, members in declared order, payload keys sorted.
class PrettyWriter {
 public:
  std::string out;
  int depth = 0;
  std::string fault;  // set once a value cannot be written

  void newline() {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void string(std::string_view s);
};

void write(PrettyWriter& w, const std::string& v);
void write(PrettyWriter& w, bool v);
void write(PrettyWriter& w, std::uint32_t v);
void write(PrettyWriter& w, std::int32_t v);
void write(PrettyWriter& w, std::int64_t v);
void write(PrettyWriter& w, const U128& v);
void write(PrettyWriter& w, const nlohmann::json& v);
template <Structure T>
void write(PrettyWriter& w, const T& v);
template <class E>
void write(PrettyWriter& w, const std::vector<E>& v);

template <class X>
void write(PrettyWriter& w, const std::optional<X>& v) {
  if (v) write(w, *v);
  else w.out += "null";
}

template <class E>
void write(PrettyWriter& w, const std::vector<E>& v) {
  if (v.empty()) {
    w.out += "[]";
    return;
  }
  w.out.push_back('[');
  ++w.depth;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.out.push_back(',');
    w.newline();
    write(w, v[i]);
  }
  --w.depth;
  w.newline();
  w.out.push_back(']');
}

template <Structure T>
void write(PrettyWriter& w, const T& v) {
  w.out.push_back('{');
  ++w.depth;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (I) w.out.push_back(',');
          w.newline();
          w.string(std::get<I>(Schema<T>::fields).key);
          w.out += ": ";
          write(w, v.*(std::get<I>(Schema<T>::fields).member));
        }(),
        ...);
  }(std::make_index_sequence<field_count<T>()>{});
  --w.depth;
  w.newline();
  w.out.push_back('}');
}

// The wire form: a JSON document (keys sorted, as every reply).
nlohmann::json wire(const std::string& v);
nlohmann::json wire(bool v);
nlohmann::json wire(std::uint32_t v);
nlohmann::json wire(std::int32_t v);
nlohmann::json wire(std::int64_t v);
nlohmann::json wire(const U128& v);
nlohmann::json wire(const nlohmann::json& v);
template <Structure T>
nlohmann::json wire(const T& v);
template <class E>
nlohmann::json wire(const std::vector<E>& v);

template <class X>
nlohmann::json wire(const std::optional<X>& v) {
  return v ? wire(*v) : nlohmann::json(nullptr);
}
template <class E>
nlohmann::json wire(const std::vector<E>& v) {
  auto out = nlohmann::json::array();
  for (const auto& e : v) out.push_back(wire(e));
  return out;
}
template <Structure T>
nlohmann::json wire(const T& v) {
  auto out = nlohmann::json::object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out[std::string(std::get<I>(Schema<T>::fields).key)] =
          wire(v.*(std::get<I>(Schema<T>::fields).member))),
     ...);
  }(std::make_index_sequence<field_count<T>()>{});
  return out;
}

// Containers nested in `v`, the value itself counting as one when it is a container; computed
// without recursion, so any depth is measured safely.
std::size_t nesting_depth(const nlohmann::json& v);

}  // namespace parallel_mission::codec
