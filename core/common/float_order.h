// IEEE 754 total ordering: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
// Every "largest float" pick and every float sort in the library goes through these.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrune {

// Maps a double to a signed integer whose natural order is the IEEE total order.
inline int64_t total_order_key(double v) {
  int64_t bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Same order as an unsigned key (handy for radix sorts).
inline uint64_t total_order_ukey(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
inline bool total_greater(double a, double b) { return total_order_key(a) > total_order_key(b); }
inline bool total_greater_equal(double a, double b) { return total_order_key(a) >= total_order_key(b); }
// -1, 0, +1
inline int total_compare(double a, double b) {
  int64_t ka = total_order_key(a), kb = total_order_key(b);
  return (ka > kb) - (ka < kb);
}
inline bool bitwise_equal(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace kestrune
