#pragma once
// Pieces both of the studio's HTTP servers share (the loopback shell and the developer
// service): a listener whose sockets never leak into child processes, the mapping of a
// request path onto a static tree, and a WebSocket session with one sender at a time.
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::web {

// A listening socket opened close-on-exec, whose accepted connections are close-on-exec too
// (POCO opens both without it).
class CloexecServerSocket : public Poco::Net::ServerSocket {
 public:
  CloexecServerSocket();
};

// A request target made into a path inside a static tree: the part before "?" or "#",
// percent-decoded, without its leading "/". "" names the tree's start. Nothing when the
// target does not begin with "/", does not decode, or holds NUL, "\", "." or ".." segments.
std::optional<std::string> decodeTreePath(std::string_view target);

// A plain-text reply that is never cached.
void sendPlain(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& body);

// One accepted WebSocket. POCO's WebSocket may not send from two threads at once, so every
// send goes through one lock; close, abort and finish may come from any thread.
class WebSocketSession {
 public:
  // Completes the handshake; throws POCO's exception when the request is not one.
  WebSocketSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

  Poco::Net::WebSocket& socket() { return ws_; }

  bool send(std::string_view text, int flags = Poco::Net::WebSocket::FRAME_TEXT);
  // Runs fn under the send lock unless the session is closing; fn may call sendLocked.
  template <class Fn>
  bool withSendLock(Fn&& fn) {
    std::lock_guard lock(sendMu_);
    if (closing_) return false;
    return fn();
  }
  bool sendLocked(std::string_view text, int flags = Poco::Net::WebSocket::FRAME_TEXT);

  // Sends the close frame once and wakes the reader.
  void close(Poco::UInt16 code);
  // After a failed send: no close frame (it could stall as long again), just end it.
  void abort();
  // The reader is done with the socket.
  void finish();

 private:
  Poco::Net::WebSocket ws_;
  std::mutex sendMu_;
  bool closing_ = false;
};

enum class ReadResult { message, closed, timedOut, failed };

// Reads one whole data message of at most maxBytes into out; pings are answered and pongs
// skipped on the way. A close frame is answered and reported as closed.
ReadResult readMessage(WebSocketSession& s, std::string& out, size_t maxBytes);

}  // namespace qv::web
