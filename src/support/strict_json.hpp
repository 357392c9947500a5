// The strict JSON decoder: one SAX pass that builds the document and refuses what the plain
// parser lets through silently, a key given twice in one object and absurd nesting, with the
// place of each fault as line and column. Record readers build their "missing field" and
// "invalid type" messages on it with `at`, so every strict reader words its faults alike.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace strict_json {

// Line (from 1) and column (bytes of that line read so far) after `offset` bytes of `text`.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset) noexcept;

// " at line {} column {}" for the place after `offset` bytes of `text`.
std::string at(std::string_view text, std::size_t offset);

// The keys of the members enclosing an object, outermost first; "" stands for an array element.
// The members of the top-level object have an empty path.
using Path = std::vector<std::string>;

struct Options {
  std::size_t max_depth = 128;   // objects and arrays open at once
  bool first_value_only = false;  // decode the first value and ignore whatever follows it
  // Whether `key`, given twice in one object at `path`, is refused. Unset: every repeated key
  // is. A repeated key that is let through keeps its last value.
  std::function<bool(const Path& path, std::string_view key)> unique_key;
};

struct Error {
  enum class Kind { Syntax, Duplicate, TooDeep };
  Kind kind = Kind::Syntax;
  std::string key;          // Duplicate: the repeated key
  std::size_t offset = 0;   // bytes read when the fault was seen
  // "duplicate field `{}` at line {} column {}", "recursion limit exceeded at line {} column {}",
  // or the parser's own description of a syntax error (which names line and column).
  std::string message;
  Path path;  // Duplicate: the path of the object that repeats `key`
};

struct Document {
  nlohmann::json value;
  // Offset just past the closing bracket of every object and array of `value`, keyed by the
  // address of its map or vector.
  std::unordered_map<const void*, std::size_t> container_ends;
  // The end of `container` (an object or array inside `value`), or `fallback` for any other.
  std::size_t end_of(const nlohmann::json& container, std::size_t fallback = 0) const;
};

// Decodes `text` (which must be UTF-8). Never throws.
std::expected<Document, Error> decode(std::string_view text, const Options& options = {});

}  // namespace strict_json
