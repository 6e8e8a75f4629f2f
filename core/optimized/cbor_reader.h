// CborReader: a pull reader over untrusted CBOR bytes, one item head at a time, through
// libcbor's streaming decoder (cbor_stream_decode), which reads exactly one head per call and
// never allocates.
//
// Nothing here trusts a declared length: a string's bytes must all be present before it is
// handed out, and an array or map count is only a promise the caller checks item by item
// (reserve no more elements than the bytes that remain could hold). Containers nest at most
// kMaxDepth levels; skipping an item is iterative. Items the artifact never holds are
// refused where they occur: indefinite lengths, text that is not well-formed UTF-8, and the
// reserved or unassigned simple values.
//
// Errors name their kind and the byte offset (a position in the whole artifact):
//   "unexpected end of data at offset 41"
//   "malformed item at offset 12"
//   "nesting deeper than 256 levels at offset 300"
//   "expected an unsigned integer, found text at offset 77 in runtime.BinaryRegressor.nodes[3].Branch.jump_index"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrune::cbor {

struct Item {
  enum class Type : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Float, Bool, Null, Undefined };
  Type type = Type::Null;
  uint64_t number = 0;     // Unsigned: the value; Negative: n for the value -1 - n; Array: items;
                           // Map: pairs; Tag: the tag number
  double real = 0.0;       // Float (half and single precision widened exactly)
  bool flag = false;       // Bool
  std::string_view bytes;  // Text, Bytes: the content (inside the input)
  size_t offset = 0;       // of the head
};

const char* type_name(Item::Type t);

// Keys of one map, for refusing a repeated key: compared pairwise while few (a record's
// handful, kept inline: a document has millions of small maps), hashed beyond.
class KeySet {
 public:
  // False when `key` was already inserted.
  bool insert(std::string_view key);

 private:
  static constexpr size_t kLinear = 16;
  std::array<std::string_view, kLinear> few_;
  size_t n_few_ = 0;
  std::unordered_set<std::string_view> many_;
};

class CborReader {
 public:
  static constexpr size_t kMaxDepth = 256;

  // Reads data[start..]; offsets in messages are positions in `data`.
  CborReader(std::span<const uint8_t> data, size_t start);

  // The next item's head (with a string's content). False with error() set on failure.
  bool next(Item& out);
  // Reads past the content of an item whose head was just read by next().
  bool skip(const Item& head);

  // Depth bookkeeping of arrays and maps: enter() fails beyond kMaxDepth.
  bool enter(const Item& container);
  void leave() { --depth_; }

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  // At most `count` elements, and no more than the remaining bytes hold at `min_bytes` each:
  // the capacity to reserve for an array whose head promises `count` items.
  size_t capacity_for(uint64_t count, size_t min_bytes) const;

  // Path of the item being read, for messages ("runtime.trees[2].Leaf").
  void push(std::string_view key) { path_.push_back({key, 0}); }
  void push_index(size_t i) { path_.push_back({{}, i}); }
  void set_index(size_t i) { path_.back().index = i; }
  void pop() { path_.pop_back(); }

  // Records "{what} at offset {offset}[ in {path}]" as the error; returns false.
  bool fail(std::string_view what, size_t offset);
  // Records `text` as it is; returns false.
  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // "expected {what}, found {type of item}" at the item.
  bool wrong_type(const Item& item, std::string_view what);
  const std::string& error() const { return error_; }

 private:
  struct Segment {
    std::string_view key;  // empty for an array element
    size_t index;
  };

  std::span<const uint8_t> data_;
  size_t pos_;
  size_t depth_ = 0;
  std::vector<Segment> path_;
  std::string error_;
};

}  // namespace kestrune::cbor
