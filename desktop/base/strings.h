#pragma once
// Text helpers for values that come from users and files.
#include <string>
#include <string_view>

namespace qv {

// Removes leading and trailing Unicode white space (ASCII blanks, vertical tab, U+0085,
// U+00A0 and the space separators), the way configuration values are trimmed everywhere.
std::string_view trimSpace(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

}  // namespace qv
