#pragma once
// The editor's side of the studio's WebSockets, for tests: a client on 127.0.0.1 that sends
// the page's Origin, and the raw reply of an upgrade the server refuses.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.h"

namespace qv::testing {

// An upgrade request for target with the Origin of the server's own page (or origin when
// given), read to the end of its reply.
RawReply upgradeReply(int port, const std::string& target, const std::string& method = "GET",
                        const std::optional<std::string>& origin = std::nullopt);

class WsPeer {
 public:
  // Connected and upgraded, or nothing (why goes to *error when given).
  static std::unique_ptr<WsPeer> open(int port, const std::string& target, std::string* error = nullptr);

  bool sendText(std::string_view text);
  bool sendBinary(std::string_view bytes);
  // One raw frame (flags as POCO spells them), for fragmented messages.
  bool sendFrame(std::string_view bytes, int flags);
  void close();

  struct Message {
    bool binary = false;
    std::string data;
  };
  // The next data message, answering pings on the way; nothing when the server closed (then
  // closed() holds) or limit passed.
  std::optional<Message> next(std::chrono::milliseconds limit);
  // Waits up to limit for the server's close, dropping data messages meanwhile.
  bool closedWithin(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }

 private:
  WsPeer(std::unique_ptr<Poco::Net::HTTPClientSession> session, std::unique_ptr<Poco::Net::WebSocket> ws);
  std::unique_ptr<Poco::Net::HTTPClientSession> session_;
  std::unique_ptr<Poco::Net::WebSocket> ws_;
  bool closed_ = false;
};

// The bodies of the Content-Length frames in a byte stream; what follows the last whole
// frame stays in rest.
std::vector<std::string> splitFrames(const std::string& stream, std::string* rest = nullptr);

}  // namespace qv::testing
