#include "base/web_server.h"

#include <sys/socket.h>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/URI.h>

#include <cerrno>

namespace qv::web {
namespace {

using Poco::Net::WebSocket;

class CloexecServerSocketImpl : public Poco::Net::ServerSocketImpl {
 public:
  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& client) override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd;
    do fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error();
    client = Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&addr), len);
    return new Poco::Net::StreamSocketImpl(fd);
  }

 protected:
  void init(int af) override {
    int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error();
    reset(fd);
  }
};

}  // namespace

CloexecServerSocket::CloexecServerSocket() : Poco::Net::ServerSocket(new CloexecServerSocketImpl, true) {}

std::optional<std::string> decodeTreePath(std::string_view target) {
  std::string raw(target.substr(0, target.find_first_of("?#")));
  if (raw.empty() || raw[0] != '/') return std::nullopt;
  std::string path;
  try {
    Poco::URI::decode(raw, path);
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  std::string rel = path.substr(1);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view seg(rel.data() + start, end - start);
    if (seg == ".." || seg == ".") return std::nullopt;
    start = end + 1;
  }
  return rel;
}

void sendPlain(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& body) {
  resp.setStatusAndReason(status);
  resp.setContentType("text/plain; charset=utf-8");
  resp.set("Cache-Control", "no-store");
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  resp.sendBuffer(body.data(), body.size());
}

WebSocketSession::WebSocketSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : ws_(request, response) {}

bool WebSocketSession::send(std::string_view text, int flags) {
  return withSendLock([&] { return sendLocked(text, flags); });
}

bool WebSocketSession::sendLocked(std::string_view text, int flags) {
  try {
    return ws_.sendFrame(text.data(), static_cast<int>(text.size()), flags) >= 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

void WebSocketSession::close(Poco::UInt16 code) {
  std::lock_guard lock(sendMu_);
  if (!closing_) {
    closing_ = true;
    try {
      ws_.shutdown(code);
    } catch (const Poco::Exception&) {
    }
  }
  try {
    ws_.shutdownReceive();
  } catch (const Poco::Exception&) {
  }
}

void WebSocketSession::abort() {
  std::lock_guard lock(sendMu_);
  closing_ = true;
  try {
    ws_.shutdownSend();
    ws_.shutdownReceive();
  } catch (const Poco::Exception&) {
  }
}

void WebSocketSession::finish() {
  std::lock_guard lock(sendMu_);
  closing_ = true;
  try {
    ws_.close();
  } catch (const Poco::Exception&) {
  }
}

ReadResult readMessage(WebSocketSession& s, std::string& out, size_t maxBytes) {
  out.clear();
  bool inMessage = false;
  try {
    for (;;) {
      Poco::Buffer<char> frame(0);
      int flags = 0;
      int n = s.socket().receiveFrame(frame, flags);
      if (n == 0 && flags == 0) return ReadResult::closed;
      switch (flags & WebSocket::FRAME_OP_BITMASK) {
        case WebSocket::FRAME_OP_CLOSE:
          s.close(WebSocket::WS_NORMAL_CLOSE);
          return ReadResult::closed;
        case WebSocket::FRAME_OP_PING:
          s.send(std::string_view(frame.begin(), frame.size()),
                 int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PONG));
          continue;
        case WebSocket::FRAME_OP_PONG:
          continue;
        case WebSocket::FRAME_OP_CONT:
          if (!inMessage) return ReadResult::failed;
          break;
        case WebSocket::FRAME_OP_TEXT:
        case WebSocket::FRAME_OP_BINARY:
          if (inMessage) return ReadResult::failed;
          inMessage = true;
          break;
        default:
          return ReadResult::failed;
      }
      out.append(frame.begin(), frame.size());
      if (out.size() > maxBytes) return ReadResult::failed;
      if (flags & WebSocket::FRAME_FLAG_FIN) return ReadResult::message;
    }
  } catch (const Poco::TimeoutException&) {
    return ReadResult::timedOut;
  } catch (const Poco::Exception&) {
    return ReadResult::failed;
  }
}

}  // namespace qv::web
