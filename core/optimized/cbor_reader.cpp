/*
 * Decodes CBOR one item head at a time. A fixed libcbor callback table writes each decoded head
 * into the Item that a per-call Heard record points to. next() turns the decoder status and the
 * indefinite and break flags into errors, then advances the position by the bytes read. skip()
 * walks past a container's content with an explicit stack of counts, using the same depth counter
 * that callers drive through enter() and leave(). fail() formats every error with the offset and,
 * once callers have pushed path segments, a path cut down to its first and last six segments.
 */
#include "optimized/cbor_reader.h"

#include <algorithm>

#include <cbor.h>

#include "common/utf8.h"

namespace kestrune::cbor {

namespace {

// What one cbor_stream_decode call saw: exactly one callback runs per decoded head.
struct Heard {
  // The Item that next() is filling; the callbacks write only through this pointer.
  Item* item;
  // Set by any head that opens an indefinite-length string, array or map; next() refuses such an
  // item.
  bool indefinite = false;
  // Set by the break code 0xFF; next() refuses it, since no indefinite container can be open.
  bool brk = false;
};

// Recovers the Heard that next() passes to the decoder as its context pointer.
Heard& heard(void* context) { return *static_cast<Heard*>(context); }

// The head's width (1, 2, 4 or 8 bytes) is lost here: every width arrives widened to uint64_t.
void unsigned_value(void* c, uint64_t v) {
  heard(c).item->type = Item::Type::Unsigned;
  heard(c).item->number = v;
}
// The decoder passes n for the value -1 - n, and n is stored unchanged, so -5 is stored as 4.
void negative_value(void* c, uint64_t v) {
  heard(c).item->type = Item::Type::Negative;
  heard(c).item->number = v;
}
template <typename T>
void on_uint(void* c, T v) {
  unsigned_value(c, v);
}
template <typename T>
void on_negint(void* c, T v) {
  negative_value(c, v);
}
// The view takes the decoder's pointer, which lies inside the input, so it stays valid only as
// long as the caller's bytes.
void on_bytes(void* c, cbor_data data, size_t n) {
  heard(c).item->type = Item::Type::Bytes;
  heard(c).item->bytes = std::string_view(reinterpret_cast<const char*>(data), n);
}
void on_text(void* c, cbor_data data, size_t n) {
  heard(c).item->type = Item::Type::Text;
  heard(c).item->bytes = std::string_view(reinterpret_cast<const char*>(data), n);
}
void on_indefinite(void* c) { heard(c).indefinite = true; }
void on_break(void* c) { heard(c).brk = true; }
// n is only the declared count; skip() and capacity_for() weigh it against the remaining bytes.
void on_array(void* c, size_t n) {
  heard(c).item->type = Item::Type::Array;
  heard(c).item->number = n;
}
// n counts pairs, so 2n items follow.
void on_map(void* c, size_t n) {
  heard(c).item->type = Item::Type::Map;
  heard(c).item->number = n;
}
void on_tag(void* c, uint64_t tag) {
  heard(c).item->type = Item::Type::Tag;
  heard(c).item->number = tag;
}
// Both float2 and float4 arrive here as float; widening to double is exact.
void on_float(void* c, float v) {
  heard(c).item->type = Item::Type::Float;
  heard(c).item->real = static_cast<double>(v);
}
void on_double(void* c, double v) {
  heard(c).item->type = Item::Type::Float;
  heard(c).item->real = v;
}
void on_undefined(void* c) { heard(c).item->type = Item::Type::Undefined; }
void on_null(void* c) { heard(c).item->type = Item::Type::Null; }
void on_bool(void* c, bool v) {
  heard(c).item->type = Item::Type::Bool;
  heard(c).item->flag = v;
}

// libcbor's field comments swap "definite" and "indefinite" in places; the names are right:
// `string` and `byte_string` carry a definite string, `*_start` open an indefinite one.
cbor_callbacks make_callbacks() {
  // Starting from cbor_empty_callbacks leaves every callback not assigned below as a no-op.
  cbor_callbacks cb = cbor_empty_callbacks;
  cb.uint8 = on_uint<uint8_t>;
  cb.uint16 = on_uint<uint16_t>;
  cb.uint32 = on_uint<uint32_t>;
  cb.uint64 = on_uint<uint64_t>;
  cb.negint8 = on_negint<uint8_t>;
  cb.negint16 = on_negint<uint16_t>;
  cb.negint32 = on_negint<uint32_t>;
  cb.negint64 = on_negint<uint64_t>;
  cb.byte_string = on_bytes;
  cb.byte_string_start = on_indefinite;
  cb.string = on_text;
  cb.string_start = on_indefinite;
  cb.array_start = on_array;
  cb.indef_array_start = on_indefinite;
  cb.map_start = on_map;
  cb.indef_map_start = on_indefinite;
  cb.tag = on_tag;
  cb.float2 = on_float;
  cb.float4 = on_float;
  cb.float8 = on_double;
  cb.undefined = on_undefined;
  cb.null = on_null;
  cb.boolean = on_bool;
  cb.indef_break = on_break;
  return cb;
}

// Built once at static initialization and shared read-only by every reader.
const cbor_callbacks kCallbacks = make_callbacks();

// A key of a path: at most 40 bytes of it, cut at a character boundary (keys are checked
// UTF-8 before they reach the path, and the message must stay UTF-8).
std::string quoted_key(std::string_view key) {
  constexpr size_t kShown = 40;
  if (key.size() <= kShown) return std::string(key);
  // Steps back over UTF-8 continuation bytes (10xxxxxx): if byte 40 of a 50-byte key continues a
  // character, the cut moves back to that character's lead byte, so the output holds only whole
  // characters before "...".
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return std::string(key.substr(0, cut)) + "...";
}

}  // namespace

// Gives the phrase that follows "found" in wrong_type() messages.
const char* type_name(Item::Type t) {
  switch (t) {
    case Item::Type::Unsigned: return "an unsigned integer";
    case Item::Type::Negative: return "a negative integer";
    case Item::Type::Bytes: return "a byte string";
    case Item::Type::Text: return "text";
    case Item::Type::Array: return "an array";
    case Item::Type::Map: return "a map";
    case Item::Type::Tag: return "a tag";
    case Item::Type::Float: return "a float";
    case Item::Type::Bool: return "a boolean";
    case Item::Type::Null: return "null";
    case Item::Type::Undefined: return "undefined";
  }
  // Reached only for a value outside the enumerators.
  return "an item";
}

bool KeySet::insert(std::string_view key) {
  // Once the hash set holds anything, every key lives there and few_ is no longer consulted.
  if (!many_.empty()) return many_.insert(key).second;
  // Scans only the n_few_ filled slots.
  if (std::find(few_.begin(), few_.begin() + n_few_, key) != few_.begin() + n_few_) return false;
  if (n_few_ < kLinear) {
    few_[n_few_++] = key;
    return true;
  }
  // The 17th distinct key moves all 16 inline keys, plus itself, into the hash set. Each view
  // borrows the caller's key bytes, which must outlive the set.
  many_.insert(few_.begin(), few_.end());
  many_.insert(key);
  return true;
}

CborReader::CborReader(std::span<const uint8_t> data, size_t start) : data_(data), pos_(start) {}

bool CborReader::next(Item& out) {
  // Resets every field, so nothing from the previous item survives. The offset is recorded before
  // decoding so that errors point at the head.
  out = Item{};
  out.offset = pos_;
  // An exhausted input is reported without calling the decoder.
  if (pos_ >= data_.size()) return fail("unexpected end of data", pos_);
  Heard h{&out};
  // r.read covers the head plus a definite string's content, never an array's or map's items.
  const cbor_decoder_result r = cbor_stream_decode(data_.data() + pos_, data_.size() - pos_, &kCallbacks, &h);
  // NEDATA means the head or a string's content runs past the end.
  if (r.status == CBOR_DECODER_NEDATA) return fail("unexpected end of data", pos_);
  // A finished decode that read zero bytes would leave pos_ unchanged, so it counts as malformed
  // too.
  if (r.status != CBOR_DECODER_FINISHED || r.read == 0) return fail("malformed item", pos_);
  if (h.indefinite) return fail("indefinite-length item (the artifact uses definite lengths only)", pos_);
  if (h.brk) return fail("unexpected break", pos_);
  // The position moves before the UTF-8 check, so the text error uses out.offset, the head's
  // position.
  pos_ += r.read;
  if (out.type == Item::Type::Text && !is_valid_utf8(out.bytes)) return fail("text is not valid UTF-8", out.offset);
  return true;
}

bool CborReader::enter(const Item& container) {
  // depth_ counts open containers; with 256 already open, the next enter() fails.
  if (depth_ >= kMaxDepth) return fail("nesting deeper than 256 levels", container.offset);
  ++depth_;
  return true;
}

size_t CborReader::capacity_for(uint64_t count, size_t min_bytes) const {
  // Example: a count of 1,000,000 with 300 bytes left and min_bytes 2 gives 150. A min_bytes of 0
  // is treated as 1.
  return static_cast<size_t>(std::min<uint64_t>(count, remaining() / std::max<size_t>(min_bytes, 1)));
}

// next() has already consumed a string's content, so only arrays, maps and tags leave anything to
// read.
bool CborReader::skip(const Item& head) {
  std::vector<uint64_t> open;  // items still to read in each open container
  auto start = [&](const Item& it) {
    uint64_t items = 0;
    switch (it.type) {
      case Item::Type::Array: items = it.number; break;
      case Item::Type::Map:
        // Checked before doubling, so 2 * number cannot overflow; a map needs at least two bytes
        // per pair anyway.
        if (it.number > remaining()) return fail("unexpected end of data", data_.size());
        items = 2 * it.number;
        break;
      // A tag wraps exactly one item.
      case Item::Type::Tag: items = 1; break;
      default: return true;
    }
    // Every item takes at least one byte, so a count beyond the remaining bytes is a lie.
    if (items > remaining()) return fail("unexpected end of data", data_.size());
    // Each nested container counts against kMaxDepth, the same counter that callers use.
    if (!enter(it)) return false;
    open.push_back(items);
    return true;
  };
  if (!start(head)) return false;
  // Trace of [1,[2]]: {2} → read 1 → {1} → read [2] → {0,1} → read 2 → {0,0} → both pops, each
  // calling leave().
  while (!open.empty()) {
    if (open.back() == 0) {
      open.pop_back();
      leave();
      continue;
    }
    // The count is taken before the child is read, so a nested container's own count is pushed
    // above it.
    --open.back();
    Item it;
    if (!next(it) || !start(it)) return false;
  }
  return true;
}

// Array segments render as "[i]" and key segments are joined by dots, as in nodes[3].Branch.
bool CborReader::fail(std::string_view what, size_t offset) {
  error_.assign(what);
  error_ += " at offset ";
  error_ += std::to_string(offset);
  if (path_.empty()) return false;
  // A deeply nested path shows its first and last segments.
  constexpr size_t kEnds = 6;
  error_ += " in ";
  for (size_t i = 0; i < path_.size(); ++i) {
    // With more than 12 segments, segment 6 triggers the jump: 20 segments print 0–5, "...", then
    // 14–19.
    if (path_.size() > 2 * kEnds && i == kEnds) {
      error_ += "...";
      i = path_.size() - kEnds;
    }
    const Segment& s = path_[i];
    // An empty key marks an array element, as pushed by push_index().
    if (s.key.empty()) {
      error_ += '[';
      error_ += std::to_string(s.index);
      error_ += ']';
    } else {
      // No dot before the first key, and "[i]" is never preceded by one.
      if (i > 0) error_ += '.';
      error_ += quoted_key(s.key);
    }
  }
  return false;
}

// The message becomes "expected {what}, found {type}" at the item's head offset.
bool CborReader::wrong_type(const Item& item, std::string_view what) {
  std::string text = "expected ";
  text += what;
  text += ", found ";
  text += type_name(item.type);
  return fail(text, item.offset);
}

}  // namespace kestrune::cbor
