/*
 * Trims, validates, repairs, counts, lower-cases and escapes UTF-8 text held as plain bytes.
 * Validation, repair, counting and lower-casing step through the text with utf8SequenceLength,
 * whose 0 marks a byte that starts no valid sequence: the validator stops there, the others deal
 * with that one byte and go on at the next. The two escapers work byte by byte and do not check
 * the encoding.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace qv {
namespace {

// Picks the shortest form for cp, six bits per continuation byte: 0x20AC becomes E2 82 AC.
// Surrogates and values beyond U+10FFFF are not rejected here.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// UTF-8 forms of the non-ASCII white space code points.
constexpr std::array<std::string_view, 19> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (std::string_view w : wideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (std::string_view w : wideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

// Takes one space character off per pass until the helpers return 0. The result is a view into the
// caller's bytes, so it must not outlive them.
std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

// Moves a cut at n back to the lead byte of the character it would split: for bytes 61 C3 A9 and n
// = 2 the answer is 1. Needs n < text.size(), because text[n] is read.
size_t utf8CutBefore(std::string_view text, size_t n) {
  auto continuation = [&](size_t k) { return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; };
  if (!continuation(n)) return n;
  // Three steps back are enough, as a sequence has at most four bytes. With no lead byte in reach
  // the bytes are malformed and n stands.
  for (size_t back = n; back > 0 && n - back < 3;) {
    --back;
    if (!continuation(back)) return static_cast<unsigned char>(text[back]) >= 0xC0 ? back : n;
  }
  return n;
}

// Needs i < s.size(). Returns 1 to 4, or 0 for a stray continuation byte, a bad lead or a sequence
// cut off by the end.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that byte(i + 1) is never read past the end.
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      // One U+FFFD per bad byte, so a cut-off E2 82 gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t countCodePoints(std::string_view text) {
  size_t n = 0;
  // A malformed byte counts as one, which matches the length of toValidUTF8's result and keeps the
  // loop moving.
  for (size_t i = 0; i < text.size(); ++n) i += std::max<size_t>(1, utf8SequenceLength(text, i));
  return n;
}

std::string lowerUTF8(std::string_view text) {
  // Made once and kept for the process, so the result does not depend on the program's current
  // locale. If it cannot be made, only ASCII letters are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    auto lead = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    if (n == 1) {
      out.push_back(lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead - 'A' + 'a') : static_cast<char>(lead));
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes.
    std::uint32_t cp = lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (utf8) cp = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    appendUTF8(out, cp);
    i += n;
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view alsoPlain) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the hex table index within 0 to 15; a two-byte é becomes %C3%A9.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || alsoPlain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string pythonStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += '\'';
  for (unsigned char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      // Python reads exactly two digits after \x, so a hex digit following in the text is not
      // swallowed.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

}  // namespace qv
