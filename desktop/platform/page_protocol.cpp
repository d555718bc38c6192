/*
 * Stateless helpers that turn paths, addresses and call outcomes into what the page or the browser
 * expects. Scheme and extension matching folds ASCII letters by hand, so the process locale has no
 * influence on it. The message builders only shape JSON and leave sending to the caller;
 * openInBrowser alone acts on the outside world, and it passes through isWebURL first.
 */
#include "platform/page_protocol.h"

#include <utility>

#include "platform/shell.h"

namespace qv::page {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// prefix is lowercase.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // This test keeps the loop below within s, which may be shorter than the prefix.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (asciiLower(s[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

const char* contentType(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = asciiLower(c);
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"json", "application/json"},
      {"map", "application/json"},              {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},                 {"png", "image/png"},
      {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                     {"webp", "image/webp"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
      {"otf", "font/otf"},                      {"wasm", "application/wasm"},
  };
  for (auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

bool isWebURL(std::string_view url) {
  return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

nlohmann::json eventMessage(const std::string& event, const nlohmann::json& args) {
  // A lone value is wrapped, so 5 becomes [5] and an object becomes a list holding that one
  // object.
  nlohmann::json list = args.is_array()  ? args
                        : args.is_null() ? nlohmann::json::array()
                                         : nlohmann::json::array({args});
  return {{"type", "event"}, {"name", event}, {"args", std::move(list)}};
}

nlohmann::json resultMessage(const nlohmann::json& id, const Result<nlohmann::json>& result) {
  nlohmann::json m = {{"type", "result"}, {"id", id}};
  if (result) {
    m["ok"] = true;
    m["value"] = *result;
  } else {
    m["ok"] = false;
    m["error"] = result.error().message();
  }
  return m;
}

Status openInBrowser(const std::string& url) {
  // Refused here because openWithDesktop also takes folders and other targets.
  if (!isWebURL(url)) return fail("只能在浏览器中打开 http 或 https 地址");
  return openWithDesktop(url);
}

}  // namespace qv::page
