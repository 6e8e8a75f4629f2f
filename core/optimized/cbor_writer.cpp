/*
 * Encodes items into a byte vector that grows on demand. Each method asks room() for writable
 * bytes at the logical end, fills them with a libcbor encoder or memcpy, and then commit()
 * advances used_ by the count actually written. buf_ is kept larger than used_, so take() trims
 * the slack before handing the vector out. Floats go through exact_half_bits() to pick the
 * narrowest form that round-trips. A container opened by begin_patched() reserves one byte, which
 * end_patched() widens by shifting everything written after it.
 */
#include "optimized/cbor_writer.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <cbor.h>

namespace kestrune::cbor {

namespace {
// Enough room for any head the writer emits.
constexpr size_t kMaxHead = 9;  // initial byte + 8-byte argument
constexpr uint16_t kHalfQuietNaN = 0x7E00;
constexpr uint16_t kHalfInfinity = 0x7C00;
}  // namespace

// Example: 1.5 gives frexp exponent 1, so e = 0 and scaled = 1536; the fraction is 512 and the
// bits are 0x3C00 | 0x200 = 0x3E00.
std::optional<uint16_t> exact_half_bits(double v) {
  if (std::isnan(v)) return kHalfQuietNaN;
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  if (std::isinf(a)) return static_cast<uint16_t>(sign | kHalfInfinity);
  if (a == 0.0) return sign;
  int exp = 0;
  std::frexp(a, &exp);  // a = m * 2^exp with m in [0.5, 1)
  const int e = exp - 1;  // a = 1.f * 2^e
  // Above the largest half exponent, so no exact half form exists.
  if (e > 15) return std::nullopt;
  if (e >= -14) {  // normal: 1.f with 10 fraction bits
    const double scaled = std::ldexp(a, 10 - e);  // in [1024, 2048)
    // A non-integer scaled value means more than 10 fraction bits are needed.
    if (scaled != std::floor(scaled)) return std::nullopt;
    const auto fraction = static_cast<uint16_t>(static_cast<uint32_t>(scaled) - 1024u);
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | fraction);
  }
  // Example: 2^-24 scales to 1 and gives 0x0001; anything smaller scales below 1 and is refused.
  const double scaled = std::ldexp(a, 24);  // subnormal: k * 2^-24 with k in 1..1023
  if (scaled < 1.0 || scaled != std::floor(scaled)) return std::nullopt;
  return static_cast<uint16_t>(sign | static_cast<uint16_t>(scaled));
}

// Gets at least 64 bytes up front, all of them unused.
CborWriter::CborWriter(size_t capacity_hint) : buf_(std::max<size_t>(capacity_hint, 64)) {}

// The prefix becomes the first used_ bytes, and new items follow it.
CborWriter::CborWriter(std::vector<uint8_t> prefix, size_t capacity_hint) : buf_(std::move(prefix)), used_(buf_.size()) {
  buf_.resize(std::max<size_t>(capacity_hint, used_ + 64));
}

unsigned char* CborWriter::room(size_t n) {
  // Growth doubles the buffer, which can move it; every pointer from room() must be used and
  // committed before the next room() call.
  if (buf_.size() - used_ < n) buf_.resize(std::max(buf_.size() * 2, used_ + n));
  return buf_.data() + used_;
}

// Each libcbor encoder returns the bytes it wrote, and that count is what commit() records.
void CborWriter::uint(uint64_t v) { commit(cbor_encode_uint(v, room(kMaxHead), kMaxHead)); }

void CborWriter::text(std::string_view s) {
  commit(cbor_encode_string_start(s.size(), room(kMaxHead), kMaxHead));
  // room() is called again after the head is committed, so the copy lands just behind the head.
  if (!s.empty()) std::memcpy(room(s.size()), s.data(), s.size());
  commit(s.size());
}

void CborWriter::boolean(bool v) { commit(cbor_encode_bool(v, room(1), 1)); }

void CborWriter::null() { commit(cbor_encode_null(room(1), 1)); }

void CborWriter::real(double v) {
  // The float conversion is only asked of values in float range (an out-of-range conversion
  // is undefined behaviour); every other finite double needs all eight bytes anyway.
  const bool float_range = std::isnan(v) || std::isinf(v) || std::fabs(v) <= static_cast<double>(FLT_MAX);
  // NaN is kept out of the cast; its encoding comes from exact_half_bits() instead.
  const float f = float_range && !std::isnan(v) ? static_cast<float>(v) : 0.0f;
  // Comparing bits also tells -0.0 from 0.0. For example, 0.1 changes on the trip through float,
  // so it takes all eight bytes.
  const bool exact_float = std::isnan(v) || (float_range && std::bit_cast<uint64_t>(static_cast<double>(f)) ==
                                                                std::bit_cast<uint64_t>(v));
  if (!exact_float) {
    commit(cbor_encode_double(v, room(kMaxHead), kMaxHead));
    return;
  }
  if (const std::optional<uint16_t> half = exact_half_bits(v)) {
    // Written here rather than with cbor_encode_half: libcbor 0.8 rounds half-precision
    // subnormals (2^-24 .. 2^-14) to a power of two, which would change the value.
    unsigned char* p = room(3);
    p[0] = 0xF9;  // major type 7, two-byte float
    p[1] = static_cast<unsigned char>(*half >> 8);
    p[2] = static_cast<unsigned char>(*half & 0xFF);
    commit(3);
    return;
  }
  // Exact as a float but not as a half: a 5-byte single.
  commit(cbor_encode_single(f, room(5), 5));
}

void CborWriter::raw(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

void CborWriter::array(uint64_t size) { commit(cbor_encode_array_start(size, room(kMaxHead), kMaxHead)); }

void CborWriter::map(uint64_t pairs) { commit(cbor_encode_map_start(pairs, room(kMaxHead), kMaxHead)); }

size_t CborWriter::begin_patched() {
  const size_t head = used_;
  // The placeholder byte is a count of 0, which is correct as it stands if the container stays
  // empty.
  room(1)[0] = 0;
  commit(1);
  return head;
}

void CborWriter::end_patched(size_t head, Major major, uint64_t count) {
  unsigned char bytes[kMaxHead];
  const size_t n = major == Major::Array ? cbor_encode_array_start(count, bytes, kMaxHead)
                                         : cbor_encode_map_start(count, bytes, kMaxHead);
  // Counts up to 23 fit the placeholder. An array of 30 needs 0x98 0x1E, so the content shifts up
  // by one byte.
  if (n > 1) {
    // Grown before the memmove, because room() may reallocate; buf_.data() is read only after it.
    room(n - 1);
    std::memmove(buf_.data() + head + n, buf_.data() + head + 1, used_ - head - 1);
    commit(n - 1);
  }
  std::memcpy(buf_.data() + head, bytes, n);
}

// Callable only on an rvalue; the writer is left moved-from.
std::vector<uint8_t> CborWriter::take() && {
  buf_.resize(used_);
  return std::move(buf_);
}

}  // namespace kestrune::cbor
