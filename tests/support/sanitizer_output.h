#pragma once
// A sanitized build's children may write the sanitizer's own warnings to their standard
// error (a child started on a stack of its own draws one from AddressSanitizer); tests that
// compare a child's standard error compare what is left without them.
#include <string>
#include <string_view>

namespace qv::testing {

// The text without the lines a sanitizer wrote: those beginning "==<pid>==" and the two
// lines AddressSanitizer's stack warning goes on with.
std::string withoutSanitizerLines(std::string_view text);
// Whether one line (without its line feed) is such a line.
bool sanitizerLine(std::string_view line);

}  // namespace qv::testing
