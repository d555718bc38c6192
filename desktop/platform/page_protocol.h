#pragma once
// What the window shell and the loopback shell share in serving and talking to the page:
// the content types of the page tree, the addresses handed to the system browser, and the
// event and result messages sent to the page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::page {

// The content type of a page-tree file by its extension (letter case ignored);
// "application/octet-stream" when the extension is not one of the page's.
const char* contentType(std::string_view path);

// Whether the address is http or https (the scheme's letter case ignored): nothing else
// goes to the system browser.
bool isWebURL(std::string_view url);

// Opens an http or https address with the desktop's opener; anything else is refused. Waits
// for the opener's verdict (up to openerCheck), so call it off the shell's own loop.
Status openInBrowser(const std::string& url);

// {"type":"event","name":<event>,"args":[...]}: an array is the argument list, null none,
// any other value the one argument.
nlohmann::json eventMessage(const std::string& event, const nlohmann::json& args);

// The reply to a call: {"type":"result","id":<id>,"ok":true,"value":<value>}, or "ok" false
// with the error's message as "error".
nlohmann::json resultMessage(const nlohmann::json& id, const Result<nlohmann::json>& result);

}  // namespace qv::page
