// A request head as a client sends it: the server's parse, the event loop's reading of it,
// the head read as sent, the static tree's path and every form in which the token may come.
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <memory>
#include <sstream>

#include "base/web_server.h"
#include "fuzz/fuzz.h"
#include "workspace/developer.h"

namespace {

constexpr const char* token = "Qv7tok3nSecret";

qv::developerService& service() {
  static std::shared_ptr<qv::developerService> s = [] {
    auto root = qv::fuzz::freshFolder("projects");
    auto dev = qv::newDeveloperCore(root.string(), "");
    dev->token = token;
    return dev;
  }();
  return *s;
}

// The text with every %XX escape decoded; other bytes as they are.
std::string unescaped(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head = qv::fuzz::bytes(data, size);

  // The head as sent: a value is always bytes of the head itself.
  for (const char* name : {"Authorization", "Cookie", "Host", "Origin", "Content-Length"}) {
    if (auto v = qv::web::headerAsSent(head, name)) FUZZ_CHECK(head.find(*v) != std::string_view::npos);
  }

  // A head the event loop answers is one the parser reads the same: method, target, the tag
  // asked about, and no body.
  const auto quick = qv::web::readQuickRequest(head);
  Poco::Net::HTTPRequest req;
  try {
    std::istringstream in{std::string(head)};
    req.read(in);
  } catch (const Poco::Exception&) {
    FUZZ_CHECK(!quick);
    return 0;
  }
  if (quick) {
    FUZZ_CHECK(req.getMethod() == (quick->head ? "HEAD" : "GET"));
    FUZZ_CHECK(req.getURI() == quick->target);
    FUZZ_CHECK(req.get("If-None-Match", "") == quick->ifNoneMatch);
    FUZZ_CHECK(req.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1 && req.getKeepAlive());
    FUZZ_CHECK(!req.hasContentLength() && !req.getChunkedTransferEncoding() && !req.has("Upgrade"));
  }

  const std::string& target = req.getURI();
  if (auto rel = qv::web::decodeTreePath(target)) {
    FUZZ_CHECK(rel->find('\0') == std::string::npos && rel->find('\\') == std::string::npos);
    FUZZ_CHECK(qv::fuzz::lexicallyInside("/tree", "/tree/" + *rel));
  }

  // The parser joins folded lines, so the token may come split by a line break.
  std::string unfolded(head);
  std::erase_if(unfolded, [](char c) { return c == '\r' || c == '\n'; });
  (void)qv::firstCookie(req, qv::developerTokenCookie);
  (void)qv::firstQueryValue(req, "token");
  try {
    (void)qv::downloadTokenForms(req.getMethod(), Poco::URI(target).getPath());
  } catch (const Poco::Exception&) {
  }

  // No form of the token is accepted unless the token itself was sent, as it is or escaped.
  // The checks read the head as a Server hands it to them.
  const qv::web::HeadAsSent asSent{std::string(head)};
  const bool presents = service().presentsToken(req);
  const bool sent = unfolded.find(token) != std::string::npos || unescaped(unfolded).find(token) != std::string::npos;
  FUZZ_CHECK(!presents || sent);
  FUZZ_CHECK(!service().androidAuthorized(req, true) || sent);
  FUZZ_CHECK(!service().webSocketAuthorized(req) || sent);
  FUZZ_CHECK(!service().bearerAuthorized(req) || sent);
  return 0;
}
