// Well-formed UTF-8 (RFC 3629), the one text encoding the library hands to Python.
#pragma once

#include <string_view>

namespace kestrune {

// Whether s is well-formed UTF-8: no stray continuation bytes, no truncated sequences, no
// overlong forms, nothing above U+10FFFF and no surrogate code points U+D800..U+DFFF (a JSON
// escape such as "\udc00" on its own decodes to one; Python cannot turn it into a str).
bool is_valid_utf8(std::string_view s);

}  // namespace kestrune
