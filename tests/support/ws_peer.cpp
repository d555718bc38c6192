/*
 * Plays the client in HTTP upgrade and WebSocket exchanges over loopback. upgradeReply() sends a
 * handwritten handshake and returns the raw answer, while WsPeer::open() connects through Poco and
 * next() joins the received frames into messages. closed_ links the receiving methods: a close
 * frame, end of stream, an error or close() sets it, and from then on next() returns nothing at
 * once. splitFrames() stands apart and cuts a byte stream into bodies by their Content-Length.
 */
#include "support/ws_peer.h"

#include <unistd.h>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

using Poco::Net::WebSocket;

namespace qv::testing {

namespace {

std::string pageOrigin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

RawReply upgradeReply(int port, const std::string& target, const std::string& method,
                      const std::optional<std::string>& origin) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  // Without an origin given, the request claims the server's own page as its origin.
  sendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: " + origin.value_or(pageOrigin(port)) +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  RawReply r = readRawReply(fd, std::chrono::minutes(2));
  ::close(fd);
  return r;
}

WsPeer::WsPeer(std::unique_ptr<Poco::Net::HTTPClientSession> session, std::unique_ptr<WebSocket> ws)
    : session_(std::move(session)), ws_(std::move(ws)) {}

std::unique_ptr<WsPeer> WsPeer::open(int port, const std::string& target, std::string* error) {
  try {
    auto session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Origin", pageOrigin(port));
    Poco::Net::HTTPResponse resp;
    // The constructor performs the handshake and throws when the server refuses it, which ends in
    // the catch below with the reason in error.
    auto ws = std::make_unique<WebSocket>(*session, req, resp);
    // A frame announcing more than 64 MiB makes receiveFrame throw, which next() treats as a
    // closed connection.
    ws->setMaxPayloadSize(64 * 1024 * 1024);
    return std::unique_ptr<WsPeer>(new WsPeer(std::move(session), std::move(ws)));
  } catch (const Poco::Exception& e) {
    if (error) *error = e.displayText();
    return nullptr;
  }
}

bool WsPeer::sendFrame(std::string_view bytes, int flags) {
  try {
    return ws_->sendFrame(bytes.data(), static_cast<int>(bytes.size()), flags) >= 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

bool WsPeer::sendText(std::string_view text) { return sendFrame(text, WebSocket::FRAME_TEXT); }
bool WsPeer::sendBinary(std::string_view bytes) { return sendFrame(bytes, WebSocket::FRAME_BINARY); }

void WsPeer::close() {
  try {
    // Sends the close frame before the socket goes. A peer that has already left may make either
    // call throw, and the connection counts as closed all the same.
    ws_->shutdown();
    ws_->close();
  } catch (const Poco::Exception&) {
  }
  closed_ = true;
}

std::optional<WsPeer::Message> WsPeer::next(std::chrono::milliseconds limit) {
  if (closed_) return std::nullopt;
  // One deadline covers the whole message, so pings and further fragments do not extend the wait.
  auto until = std::chrono::steady_clock::now() + limit;
  Message m;
  bool inMessage = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    try {
      ws_->setReceiveTimeout(Poco::Timespan(left.count()));
      // This receiveFrame overload appends to its buffer, so every round starts with an empty one.
      Poco::Buffer<char> frame(0);
      int flags = 0;
      int n = ws_->receiveFrame(frame, flags);
      int op = flags & WebSocket::FRAME_OP_BITMASK;
      // Poco reports the end of the stream as no bytes and no flags. An empty final message still
      // carries the FIN flag, so it is not mistaken for that.
      if ((n == 0 && flags == 0) || op == WebSocket::FRAME_OP_CLOSE) {
        closed_ = true;
        return std::nullopt;
      }
      if (op == WebSocket::FRAME_OP_PING) {
        // The pong has to return the ping's payload. Control frames may arrive between fragments,
        // so m stays as it is.
        ws_->sendFrame(frame.begin(), static_cast<int>(frame.size()), int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PONG));
        continue;
      }
      if (op == WebSocket::FRAME_OP_PONG) continue;
      // Only the first frame names the type; continuation frames carry opcode 0 and would turn a
      // binary message into text.
      if (!inMessage) m.binary = op == WebSocket::FRAME_OP_BINARY;
      inMessage = true;
      m.data.append(frame.begin(), frame.size());
      if (flags & WebSocket::FRAME_FLAG_FIN) return m;
    } catch (const Poco::TimeoutException&) {
      // TimeoutException derives from Poco::Exception and is caught first: a timeout leaves the
      // peer open for another call, other errors close it.
      return std::nullopt;
    } catch (const Poco::Exception&) {
      closed_ = true;
      return std::nullopt;
    }
  }
}

bool WsPeer::closedWithin(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // next() also returns when a message arrives, so the loop repeats; messages received meanwhile
  // are dropped.
  while (!closed_ && std::chrono::steady_clock::now() < until)
    (void)next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  return closed_;
}

// Each body follows its header block. With "Content-Length: 2", a blank line and "hi", end is 17,
// the body starts at 21 and at moves to 23.
std::vector<std::string> splitFrames(const std::string& stream, std::string* rest) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string head = stream.substr(at, end - at);
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) break;
    size_t length = std::stoul(head.substr(cl + 16));
    // The body has not fully arrived: at still points to its header, so rest keeps header and
    // partial body together for a later call with more bytes.
    if (stream.size() < end + 4 + length) break;
    out.push_back(stream.substr(end + 4, length));
    at = end + 4 + length;
  }
  if (rest) *rest = stream.substr(at);
  return out;
}

}  // namespace qv::testing
