/*
 * Builds the header text that names a download. The quoting walks the text one UTF-8 sequence at a
 * time, copies printable sequences and writes the rest as visible backslash escapes, so the result
 * is a single line in double quotes. The attachment header puts such a quoted name first and can
 * add a percent-encoded one for clients that read the extended form.
 */
#include "workspace/android/http.h"

#include <cstdint>

#include "base/strings.h"

namespace qv {

std::string quoteHeaderText(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8SequenceLength(text, i);
    // No sequence starts here: just this byte is escaped, and the scan resumes at the next one.
    if (n == 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    if (n > 1) {
      // C1 controls and the line and paragraph separators are no printable text.
      std::string_view seq = text.substr(i, n);
      if ((c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA1) || seq == "\xE2\x80\xA8" ||
          seq == "\xE2\x80\xA9") {
        std::uint32_t cp = n == 2 ? ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)
                                  : (seq == "\xE2\x80\xA8" ? 0x2028 : 0x2029);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string percentEncodeName(std::string_view text) { return percentEncode(text); }

std::string attachmentDisposition(std::string_view fileName, std::string_view utf8Name) {
  std::string out = "attachment; filename=" + quoteHeaderText(fileName);
  if (!utf8Name.empty()) out += "; filename*=UTF-8''" + percentEncodeName(utf8Name);
  return out;
}

}  // namespace qv
