// Well-formed UTF-8: the check every text of a model document passes before Python sees it.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace kestrune {
namespace {

// One case per input: the bytes, the expected verdict, and a label that is streamed into any
// failure message so the failing input names itself.
struct Utf8Case {
  const char* what;
  // Held as std::string, so a case built with an explicit length, like the NUL case, keeps its
  // embedded zero byte.
  std::string bytes;
  bool valid;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Classifies) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid) << GetParam().what;
}

// Valid cases sit on the edges of the accepted range: the highest code point and either side of
// the surrogate block. Each invalid case breaks one rule: truncation, a bad continuation, an
// overlong form, a surrogate, a value past the top, or a lead byte that never occurs.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(
        Utf8Case{"empty", "", true}, Utf8Case{"ascii with NUL", std::string("a\0b", 3), true},
        Utf8Case{"two bytes", "caf\xC3\xA9", true}, Utf8Case{"three bytes", "\xE4\xB8\xAD", true},
        Utf8Case{"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
        Utf8Case{"first after surrogates U+E000", "\xEE\x80\x80", true},
        Utf8Case{"lone continuation", "\x80", false}, Utf8Case{"truncated two", "\xC3", false},
        Utf8Case{"truncated four", "\xF0\x9F\x98", false}, Utf8Case{"bad continuation", "\xE4\x41\xAD", false},
        Utf8Case{"overlong two (C0)", "\xC0\xAF", false}, Utf8Case{"overlong three (E0 80)", "\xE0\x80\xAF", false},
        Utf8Case{"overlong four (F0 80)", "\xF0\x80\x80\xAF", false},
        Utf8Case{"low surrogate U+DC00", "\xED\xB0\x80", false},
        Utf8Case{"high surrogate U+D800", "\xED\xA0\x80", false},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false}, Utf8Case{"F5 lead", "\xF5\x80\x80\x80", false},
        Utf8Case{"FF byte", "ok\xFF", false}));

}  // namespace
}  // namespace kestrune
