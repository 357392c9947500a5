// The store's compact, immutable record: a block of records is one string arena plus one flat
// tape of 64-bit words, built straight from simdjson's parse of the lines. A record costs a few
// words a value and its strings' bytes once (keys and short repeated values are shared within
// a block), instead of a tree of small allocations. Values are cheap handles into their block;
// blocks are shared (shared_ptr) and never change, so handles stay valid while the block lives.
//
// A value reads as the parsed line would through nlohmann::json: the same types (unsigned for
// non-negative integers, signed for negative ones, double otherwise), object keys in ascending
// byte order with the last of duplicate keys kept, and `dump()` byte-equal to nlohmann's compact
// `dump()`. `to_json()` builds the nlohmann value, for the command edge only.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_index.hpp"

namespace graph_record {

class Block;
struct TapeWriter;
using Word = std::uint32_t;

enum class Type : std::uint8_t { Null, Boolean, Unsigned, Integer, Float, String, Array, Object };

class Value {
 public:
  // A null value that belongs to no block (what a missing key reads as).
  Value() = default;

  Type type() const noexcept;
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_boolean() const noexcept { return type() == Type::Boolean; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }
  bool is_number() const noexcept {
    const Type t = type();
    return t == Type::Unsigned || t == Type::Integer || t == Type::Float;
  }
  bool is_number_integer() const noexcept {
    return type() == Type::Unsigned || type() == Type::Integer;
  }
  bool is_number_unsigned() const noexcept { return type() == Type::Unsigned; }
  bool is_number_float() const noexcept { return type() == Type::Float; }

  // Members and elements: a missing key, an index past the end or a value that is not an
  // object (array) reads as null.
  Value operator[](std::string_view key) const noexcept;
  Value operator[](const char* key) const noexcept { return (*this)[std::string_view(key)]; }
  Value operator[](std::size_t index) const noexcept;
  std::optional<Value> find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key).has_value(); }
  // Members of an object, elements of an array, else 0.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Typed reads: the value itself when it has that type, else `fallback`.
  std::string_view str(std::string_view fallback = {}) const noexcept;
  bool boolean(bool fallback = false) const noexcept;
  // Integers of either sign; a float or another type gives `fallback`.
  std::optional<std::int64_t> int64() const noexcept;
  std::optional<std::uint64_t> uint64() const noexcept;
  // Any number as a double.
  std::optional<double> number() const noexcept;
  // A member's string, or `fallback` when absent or not a string.
  std::string_view str(std::string_view key, std::string_view fallback) const noexcept {
    return (*this)[key].str(fallback);
  }

  // Members in key order.
  class Member;
  class MemberIterator;
  struct Members {
    MemberIterator begin() const noexcept;
    MemberIterator end() const noexcept;
    const Block* block;
    std::uint32_t first, count;
  };
  Members members() const noexcept;
  class ElementIterator;
  struct Elements {
    ElementIterator begin() const noexcept;
    ElementIterator end() const noexcept;
    const Block* block;
    std::uint32_t first, count;
  };
  Elements elements() const noexcept;

  // Compact JSON, byte-equal to nlohmann::json::dump() of the same value.
  std::string dump() const;
  void dump_to(std::string& out) const;
  nlohmann::json to_json() const;

  // Whether both handles name the same stored value.
  bool same(const Value& other) const noexcept { return block_ == other.block_ && at_ == other.at_; }
  const Block* block() const noexcept { return block_; }
  std::uint32_t position() const noexcept { return at_; }

 private:
  friend class Block;
  friend class BlockBuilder;
  Value(const Block* block, std::uint32_t at) noexcept : block_(block), at_(at) {}
  const Block* block_ = nullptr;
  std::uint32_t at_ = 0;
};

class Value::Member {
 public:
  std::string_view key() const noexcept;
  // Where the key's bytes are kept in its block: one place always holds the same bytes (a
  // block keeps each key once, so a walk over many records can classify a place once).
  std::uint64_t key_place() const noexcept;
  Value value() const noexcept;

 private:
  friend class MemberIterator;
  Member(const Block* b, std::uint32_t at) noexcept : block_(b), at_(at) {}
  const Block* block_;
  std::uint32_t at_;  // the key's word
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  Member operator*() const noexcept { return Member(block_, at_); }
  MemberIterator& operator++() noexcept;
  MemberIterator operator++(int) noexcept {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) noexcept {
    return a.left_ == b.left_;
  }

 private:
  friend struct Members;
  MemberIterator(const Block* b, std::uint32_t at, std::uint32_t left) noexcept
      : block_(b), at_(at), left_(left) {}
  const Block* block_ = nullptr;
  std::uint32_t at_ = 0;
  std::uint32_t left_ = 0;
};

class Value::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  Value operator*() const noexcept { return Value(block_, at_); }
  ElementIterator& operator++() noexcept;
  ElementIterator operator++(int) noexcept {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) noexcept {
    return a.left_ == b.left_;
  }

 private:
  friend struct Elements;
  ElementIterator(const Block* b, std::uint32_t at, std::uint32_t left) noexcept
      : block_(b), at_(at), left_(left) {}
  const Block* block_ = nullptr;
  std::uint32_t at_ = 0;
  std::uint32_t left_ = 0;
};

// An immutable list of records; what a read hands out, shared.
class Block {
 public:
  std::size_t size() const noexcept { return roots_.size(); }
  bool empty() const noexcept { return roots_.empty(); }
  Value operator[](std::size_t i) const noexcept { return Value(this, roots_[i]); }
  // Bytes written (arena, tape, record index), for memory figures; reserved room past them
  // is never touched and so takes no memory.
  std::size_t bytes() const noexcept {
    return arena_.size() + tape_.size() * sizeof(Word) +
           roots_.size() * sizeof(std::uint32_t);
  }

 private:
  friend class Value;
  friend class BlockBuilder;
  friend class List;
  friend struct TapeWriter;
  std::string_view string_at(std::uint64_t offset) const noexcept;
  std::uint32_t skip(std::uint32_t at) const noexcept;  // the word after the value at `at`
  std::uint64_t bits_at(std::uint32_t at) const noexcept;  // a long number's 64 bits
  std::string arena_;               // each string: varint byte length, then its bytes
  std::vector<Word> tape_;  // tag in the top 4 bits; see record.cpp
  std::vector<std::uint32_t> roots_;
};

using Blocks = std::vector<std::shared_ptr<const Block>>;

// Builds blocks of records. Not thread-safe; one builder per thread.
class BlockBuilder {
 public:
  BlockBuilder();
  ~BlockBuilder();
  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  // Parses one line as `graph_index::parse_jsonl_value` does (trimmed, nesting cap, same
  // errors) and adds its value as the next record; the record, or the parse error. A line
  // whose strings would not fit one block (256 MiB) is refused as invalid JSON.
  // `readable_after`: how many bytes past the line's end may be read (its text goes on), which
  // spares copying the line when there are enough.
  graph_index::Result<Value> add_line(std::string_view line, std::size_t readable_after = 0);
  // Adds `value` as the next record.
  Value add(const nlohmann::json& value);
  // Adds a copy of a record of another block.
  Value add(Value value);
  // Room for the records of `text_bytes` of lines, so the block grows without copying.
  void reserve(std::size_t text_bytes);
  // Takes back the record added last (one that failed validation).
  void drop_last();
  // Records in the block being built.
  std::size_t size() const noexcept { return block_->roots_.size(); }
  // The blocks built, in order (one unless a block filled up: a block's strings are capped at
  // 256 MiB); the builder starts anew.
  Blocks finish();

 private:
  struct State;
  void seal();
  bool room_for(std::size_t bytes) const noexcept;
  Blocks sealed_;
  std::shared_ptr<Block> block_;
  std::unique_ptr<State> state_;
};

// An immutable list of records made of shared blocks (the store's snapshot): a snapshot taken
// after an append shares every block of the one before. Reads like a const vector of values.
class List {
 public:
  using Run = std::shared_ptr<const Block>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    Value operator*() const noexcept { return (*list_->runs_[run_])[at_]; }
    const_iterator& operator++() noexcept {
      if (++at_ == list_->runs_[run_]->size()) {
        at_ = 0;
        ++run_;
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.run_ == b.run_ && a.at_ == b.at_;
    }

   private:
    friend class List;
    const_iterator(const List* list, std::size_t run) noexcept : list_(list), run_(run) {}
    const List* list_ = nullptr;
    std::size_t run_ = 0, at_ = 0;
  };

  List() = default;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Value operator[](std::size_t i) const noexcept {
    const std::size_t r = run_of(i);
    return (*runs_[r])[i - starts_[r]];
  }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, runs_.size()); }

  // The position of `v` in this list, or npos when it is not one of its records.
  std::size_t index_of(Value v) const noexcept;
  // How many leading records this list shares with `older` (the same blocks in the same places).
  std::size_t shared_prefix(const List& older) const noexcept;
  // Adds `run` at the end (an empty run is dropped).
  void append_run(Run run);
  const std::vector<Run>& runs() const noexcept { return runs_; }

 private:
  std::size_t run_of(std::size_t i) const noexcept;
  std::vector<Run> runs_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
};

// The verdicts of graph_index::check_node / check_edge on a record of a block: its id, or the
// same error.
graph_index::Result<std::string_view> check_node(Value record);
graph_index::Result<std::string_view> check_edge(Value record,
                                                 std::optional<std::string_view> startup_id = {});

// The valid records of a file's text, in line order, as the store's read keeps them (lines
// split at "\n", a "\r" before it dropped; empty, unparseable and invalid lines left out).
Blocks read_valid(bool edges, std::string_view text,
                                        std::optional<std::string_view> startup_id = {});

// A block of one record, for values made in the process (appends, tests).
std::shared_ptr<const Block> block_of(const nlohmann::json& value);

// A list of `values` in order, for values made in the process (tests, callers holding JSON).
List list_of(const std::vector<nlohmann::json>& values);

// The records of both blocks, in order, in one block.
std::shared_ptr<const Block> merged(const Block& a, const Block& b);

// `read_valid` over a large text in stretches read side by side (each cut after a "\n"); the
// blocks of all stretches, in order.
Blocks read_valid_parallel(bool edges, std::string_view text,
                           std::optional<std::string_view> startup_id = {});

// A file's valid records read side by side in stretches, each streamed through a small buffer
// of its own (no copy of the whole file), with the file's UTF-8 check on the way: the records
// of its complete lines are those read_valid gives for the text up to its last "\n".
struct FileRead {
  Blocks blocks;
  std::uint64_t whole = 0;  // bytes of complete lines: through the file's last "\n"
  std::string rest;         // the bytes after it (an unterminated last line)
  std::string last_bytes;   // the last (at most FileReadOptions::last_bytes) bytes of the whole lines
  bool utf8 = true;         // false: some byte of the file is not UTF-8 (nothing else is set)
  bool changed = false;     // the file ended before `size`: read it again whole
  int error = 0;            // errno of a failed read (nothing else is set)
};
struct FileReadOptions {
  std::size_t parts = 0;  // 0: as read_valid_parallel cuts a text of the file's size
  std::size_t chunk_bytes = std::size_t{1} << 20;
  std::size_t last_bytes = 64;
};
// Reads the open file `fd` from its start to its end (which may lie past `size`, its size when
// the read began, if it grows meanwhile).
FileRead read_valid_file(bool edges, int fd, std::uint64_t size, std::optional<std::string_view> startup_id = {},
                         FileReadOptions options = {});

}  // namespace graph_record
