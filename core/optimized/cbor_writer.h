// CborWriter: CBOR (RFC 8949) into a growing byte buffer, through libcbor's encoders.
//
// Every item gets the shortest head and a definite length. A container whose size is known
// only at its end (the IR document arrives as events) is written with a one-byte head that
// end_patched() widens in place once the count is known. A float takes the shortest of the
// half, single and double forms that gives back exactly the same double; NaN is written as
// the half-precision quiet NaN and the infinities as half-precision infinities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::cbor {

// The half-precision bits of `v` when it converts exactly (NaN to the quiet NaN 0x7E00).
std::optional<uint16_t> exact_half_bits(double v);

class CborWriter {
 public:
  explicit CborWriter(size_t capacity_hint = 256);
  // Continues after `prefix` (a header), with room for about `capacity_hint` bytes in all.
  CborWriter(std::vector<uint8_t> prefix, size_t capacity_hint);

  void uint(uint64_t v);
  void text(std::string_view s);  // the caller checks that s is UTF-8
  void boolean(bool v);
  void null();
  void real(double v);
  // Bytes as they are (a test composing a malformed item).
  void raw(std::span<const uint8_t> bytes);
  void array(uint64_t size);  // definite head; the caller writes `size` items
  void map(uint64_t pairs);   // definite head; the caller writes `pairs` key/value pairs

  enum class Major : uint8_t { Array, Map };
  // Opens a container whose count is not known yet; returns the position of its head.
  size_t begin_patched();
  // Writes the head of the container opened at `head` with its final count (items of an
  // array, pairs of a map), moving its content when the head needs more than one byte.
  void end_patched(size_t head, Major major, uint64_t count);

  std::vector<uint8_t> take() &&;

 private:
  unsigned char* room(size_t n);  // at least n writable bytes at the end
  void commit(size_t n) { used_ += n; }

  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

}  // namespace kestrune::cbor
