#include "common/format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kestrune {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation with no precision gives the shortest digits that read back to v,
  // written without an exponent (1e300 prints all its digits). 1100 chars covers the
  // longest such text (the smallest subnormal has 1074 decimals).
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  return std::string(buf, end);
}

}  // namespace kestrune
