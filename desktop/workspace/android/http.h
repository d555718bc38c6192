#pragma once
// Header texts of the Android-style API's replies.
#include <string>
#include <string_view>

namespace qv {

// The text in double quotes with backslash escapes: \" \\ \n and the like, other control
// bytes and bytes of no UTF-8 sequence as \xNN; printable UTF-8 is kept. Never holds CR or LF.
std::string quoteHeaderText(std::string_view text);
// Every byte but letters, digits and "-._~" as %XX.
std::string percentEncodeName(std::string_view text);
// "attachment; filename=<quoted>" and, when given, "; filename*=UTF-8''<encoded>".
std::string attachmentDisposition(std::string_view fileName, std::string_view utf8Name = {});

}  // namespace qv
