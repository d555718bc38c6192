#pragma once
// Text helpers for values that come from users and files.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Removes leading and trailing Unicode white space (ASCII blanks, vertical tab, U+0085,
// U+00A0 and the space separators), the way configuration values are trimmed everywhere.
std::string_view trimSpace(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at text[i] (i < text.size()), or 0
// when the byte there starts none (overlong forms, surrogates and values past U+10FFFF
// are not well formed).
size_t utf8SequenceLength(std::string_view text, size_t i);

// Where to cut text to at most n bytes (n < text.size()) without splitting a character: n,
// or fewer when a character's first byte stands within its last three bytes and the
// character would go on past n. Bytes that are no UTF-8 are cut at n.
size_t utf8CutBefore(std::string_view text, size_t n);

// Whether the whole text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// Characters (code points) in the text; a byte that starts no well-formed sequence counts
// as one.
size_t countCodePoints(std::string_view text);

// The text with every code point lower-cased as the "C.UTF-8" locale does, whatever locale
// the process runs in; bytes that start no well-formed sequence stay as they are.
std::string lowerUTF8(std::string_view text);

// Each byte of text percent-encoded ("%2F", upper-case digits) except ASCII letters, digits,
// "-", ".", "_", "~" and the bytes of alsoPlain.
std::string percentEncode(std::string_view text, std::string_view alsoPlain = {});

// text as a single-quoted Python string literal on one line: backslash, quote, newline and
// the other control bytes escaped, bytes from 0x80 kept as they are (UTF-8 stays UTF-8).
std::string pythonStringLiteral(std::string_view text);

}  // namespace qv
