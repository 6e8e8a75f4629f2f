// Number formatting of messages: shortest round-trip decimal in plain notation
// (never an exponent), whole values without a fractional part (2, not 2.0),
// NaN, inf, -inf and -0 spelled out.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

std::string format_float(double v);
inline std::string format_count(uint64_t v) { return std::to_string(v); }

}  // namespace kestrune
