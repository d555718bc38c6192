// The shared server under hostile clients: frames RFC 6455 fails, heads too large to keep.
#include "base/web_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_client.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using Poco::Net::WebSocket;

constexpr size_t kMessageLimit = 1024;

// A body that lives as long as the program and never changes, as the embedded files do.
const std::string& bigBody() {
  static const std::string body(8 * 1024 * 1024, 'b');
  return body;
}

// Echoes every message back with its kind, as the studio's handlers read them; "/big" is a
// large file.
class EchoHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    if (req.getURI() == "/big") return qv::web::sendWhole(req, resp, bigBody(), qv::web::BodyLife::server);
    if (req.getURI() == "/big-file") return qv::web::sendWhole(req, resp, bigBody(), qv::web::BodyLife::embedded);
    if (req.getURI() != "/ws") {
      auto head = qv::web::requestHeadAsSent();
      std::string probe = head ? qv::web::headerAsSent(*head, "X-Probe").value_or("(none)") : "(unknown)";
      return qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_OK, "[" + probe + "]");
    }
    auto s = qv::web::acceptWebSocket(req, resp);
    if (!s) return;
    std::string text;
    bool binary = false;
    while (qv::web::readMessage(*s, text, kMessageLimit, &binary) == qv::web::ReadResult::message)
      s->send(text, binary ? WebSocket::FRAME_BINARY : WebSocket::FRAME_TEXT);
    s->finish();
  }
};

class EchoFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new EchoHandler;
  }
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(qv::web::ServerLimits limits) {
    if (server_) server_->stop();
    server_.reset();
    socket_ = qv::web::CloexecServerSocket();
    socket_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket_.listen(256);
    port_ = socket_.address().port();
    server_ = std::make_unique<qv::web::Server>(socket_, new EchoFactory, limits);
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  // A socket upgraded on /ws, or -1.
  int upgraded() {
    int fd = qv::testing::connectLoopback(port_);
    if (fd < 0) return -1;
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    qv::testing::sendAll(fd, "GET /ws HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    if (qv::testing::readRawReply(fd, 10s).status != 101) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  qv::web::CloexecServerSocket socket_;
  int port_ = 0;
  std::unique_ptr<qv::web::Server> server_;
};

// A client frame: first byte as given, masked unless told, the length in the shortest form
// unless a wider one is asked for.
std::string frame(unsigned char first, const std::string& payload, bool masked = true, int lengthBytes = 0) {
  std::string f(1, static_cast<char>(first));
  const unsigned char m = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (lengthBytes == 0) lengthBytes = n <= 125 ? 1 : n <= 0xffff ? 3 : 9;
  if (lengthBytes == 1) {
    f += static_cast<char>(m | n);
  } else {
    f += static_cast<char>(m | (lengthBytes == 3 ? 126 : 127));
    for (int i = lengthBytes - 2; i >= 0; --i) f += static_cast<char>(n >> (8 * i) & 0xff);
  }
  if (!masked) return f + payload;
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string closePayload(unsigned code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

struct ServerSaid {
  std::vector<std::string> messages;  // data frames, "text:" or "binary:" before each
  std::vector<std::string> pongs;
  std::optional<unsigned> closeCode;  // a close frame without a code reads as 0
};

// What the server sends until it closes (or limit passes).
ServerSaid readUntilClosed(int fd, std::chrono::milliseconds limit) {
  ServerSaid said;
  std::string in;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whole frames first: the server never masks, and sends nothing long here.
    while (in.size() >= 2) {
      size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = static_cast<unsigned char>(in[2]) << 8 | static_cast<unsigned char>(in[3]);
        at = 4;
      }
      if (in.size() < at + len) break;
      const unsigned op = static_cast<unsigned char>(in[0]) & 0x0f;
      std::string body = in.substr(at, len);
      in.erase(0, at + len);
      if (op == 1) said.messages.push_back("text:" + body);
      else if (op == 2) said.messages.push_back("binary:" + body);
      else if (op == 10) said.pongs.push_back(body);
      else if (op == 8)
        said.closeCode = body.size() >= 2 ? static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]) : 0;
    }
    if (said.closeCode) return said;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return said;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return said;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return said;
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(WebServerTest, FramesTheRfcFailsEndTheSessionWithTheirCode) {
  const std::string smuggled = frame(0x81, "SMUGGLED");
  const std::string closeFrame = frame(0x88, closePayload(1000));
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;  // echoed before the end
    unsigned closeCode;
  };
  const Row rows[] = {
      {"a text message in two fragments, then a close", frame(0x01, "hello ") + frame(0x80, "world") + closeFrame,
       {"text:hello world"}, 1000},
      {"a ping between fragments is answered, the message still whole",
       frame(0x01, "a") + frame(0x89, "p") + frame(0x80, "b") + closeFrame, {"text:ab"}, 1000},
      {"a character split between fragments", frame(0x01, "\xC3") + frame(0x80, "\xA9") + closeFrame,
       {"text:\xC3\xA9"}, 1000},
      {"a binary message is no text", frame(0x82, "\xff\xfe") + closeFrame, {"binary:\xff\xfe"}, 1000},
      {"a message of exactly the limit", frame(0x81, std::string(kMessageLimit, 'x')) + closeFrame,
       {"text:" + std::string(kMessageLimit, 'x')}, 1000},
      {"a first byte of zero: a continuation with no message begun", frame(0x00, "abc"), {}, 1002},
      {"a frame hidden in a continuation's payload", frame(0x00, smuggled) + smuggled, {}, 1002},
      {"a continuation with FIN and no message begun", frame(0x80, "x"), {}, 1002},
      {"a new text frame inside a fragmented message", frame(0x01, "a") + smuggled, {}, 1002},
      {"RSV1 without an extension", frame(0xC1, "x"), {}, 1002},
      {"RSV3 on a ping", frame(0x99, ""), {}, 1002},
      {"opcode 3", frame(0x83, "x"), {}, 1002},
      {"opcode 0xB", frame(0x8B, ""), {}, 1002},
      {"a ping without FIN", frame(0x09, "p"), {}, 1002},
      {"a close without FIN", frame(0x08, closePayload(1000)), {}, 1002},
      {"a ping of 126 bytes", frame(0x89, std::string(126, 'p')), {}, 1002},
      {"a ping of 5 bytes in the 16-bit length form", frame(0x89, "12345", true, 3), {}, 1002},
      {"a close of 126 bytes", frame(0x88, closePayload(1000, std::string(124, 'r'))), {}, 1002},
      {"a close with one byte", frame(0x88, "\x03"), {}, 1002},
      {"a close with code 1005", frame(0x88, closePayload(1005)), {}, 1002},
      {"a close with code 999", frame(0x88, closePayload(999)), {}, 1002},
      {"an unmasked frame", frame(0x81, "x", false), {}, 1002},
      {"a 64-bit length with its top bit set", std::string("\x81\xff\x80\0\0\0\0\0\0\x01", 10), {}, 1002},
      {"invalid UTF-8 in a text message", frame(0x81, "ok\xff"), {}, 1007},
      {"an overlong form", frame(0x81, "\xC0\xAF"), {}, 1007},
      {"a surrogate", frame(0x81, "\xED\xA0\x80"), {}, 1007},
      {"a character left unfinished at the last fragment", frame(0x01, "a") + frame(0x80, "\xE2\x82"), {}, 1007},
      {"invalid UTF-8 in a close reason", frame(0x88, closePayload(1000, "\xff")), {}, 1007},
      {"one byte over the limit", frame(0x81, std::string(kMessageLimit + 1, 'x')), {}, 1009},
      {"fragments that add up past the limit",
       frame(0x01, std::string(kMessageLimit / 2, 'x')) + frame(0x80, std::string(kMessageLimit / 2 + 1, 'x')), {}, 1009},
      {"a 64-bit length of 4 GiB announced", std::string("\x82\xff\0\0\0\x01\0\0\0\0", 10), {}, 1009},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = upgraded();
    ASSERT_GE(fd, 0);
    qv::testing::sendAll(fd, row.bytes);
    ServerSaid said = readUntilClosed(fd, 20s);
    ::close(fd);
    EXPECT_EQ(said.messages, row.messages);
    EXPECT_EQ(said.closeCode, std::optional<unsigned>(row.closeCode));
  }
}

TEST_F(WebServerTest, PingIsAnsweredWithItsPayload) {
  int fd = upgraded();
  ASSERT_GE(fd, 0);
  qv::testing::sendAll(fd, frame(0x89, "are you there") + frame(0x88, closePayload(1001, "bye")));
  ServerSaid said = readUntilClosed(fd, 20s);
  ::close(fd);
  EXPECT_EQ(said.pongs, std::vector<std::string>{"are you there"});
  EXPECT_EQ(said.closeCode, 1000u);
}

// Handlers read headers as the client sent them; a head too large to keep so is refused, never
// handed over with its values trimmed by the parser.
TEST_F(WebServerTest, HeadsAreKeptAsSentOrRefused) {
  auto padding = [](int lines) {
    std::string p;
    for (int i = 0; i < lines; ++i) p += "X-Pad-" + std::to_string(i) + ": " + std::string(7000, 'p') + "\r\n";
    return p;
  };
  struct Row {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"a small head keeps a trailing blank", "X-Probe: same-origin \r\n", 200, "[same-origin ]"},
      {"a head near 64 KiB keeps a trailing tab", padding(9) + "X-Probe: same-origin\t\r\n", 200, "[same-origin\t]"},
      {"a head over 64 KiB", padding(10) + "X-Probe: same-origin \r\n", 431, "431 request header fields too large\n"},
      {"a head over 64 KiB, the probe first", "X-Probe: same-origin \r\n" + padding(10), 431,
       "431 request header fields too large\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = qv::testing::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    qv::testing::sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n");
    auto r = qv::testing::readRawReply(fd, 20s);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    if (row.status == 431) {
      EXPECT_EQ(Poco::icompare(r.header("Connection"), "close"), 0) << r.header("Connection");
      char c;
      EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the connection stays after the refusal";
    }
    ::close(fd);
  }
}

// What a reader took of a reply until the server ended the connection, reading chunk bytes
// every pause; -1 when it was still open after limit.
long long readPaced(int fd, size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
  long long got = 0;
  std::vector<char> buf(chunk);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return got;
    got += n;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return -1;
}

std::string getBig(const std::string& target = "/big") { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Everything the server sends until it ends the connection.
std::string readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string all;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// The body of a reply read whole, after checking its head announces that length.
std::string bodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "(no head)";
  if (reply.find("Content-Length: " + std::to_string(bigBody().size()) + "\r\n") > end) return "(another length)";
  return reply.substr(end + 4);
}

// A reader slower than the floor loses its connection part way; one that reads as it can
// gets the whole reply. Shrunk limits: a floor of 64 KiB/s over 1 s windows.
TEST_F(WebServerTest, RepliesSlowerThanTheFloorLoseTheirConnection) {
  qv::web::ServerLimits limits;
  limits.sendRateFloor = 64 * 1024;
  limits.sendRateWindow = 1s;
  start(limits);
  int slow = qv::testing::stalledRequest(port_, getBig());
  int fast = qv::testing::connectLoopback(port_);
  ASSERT_GE(slow, 0);
  ASSERT_GE(fast, 0);
  qv::testing::sendAll(fast, "GET /big-file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string fastReply;
  std::thread reader([&] { fastReply = readToEnd(fast, 120s); });
  // 16 KiB/s, a quarter of the floor.
  const long long slowGot = readPaced(slow, 4096, 250ms, 120s);
  reader.join();
  EXPECT_GE(slowGot, 0) << "still open";
  EXPECT_LT(slowGot, static_cast<long long>(bigBody().size()));
  EXPECT_TRUE(bodyOf(fastReply) == bigBody()) << fastReply.substr(0, 200);
  ::close(slow);
  ::close(fast);
}

// Readers that hold their replies give their places back: the reply goes on without them
// on the server's sender, and a newcomer is served at once.
TEST_F(WebServerTest, HeldRepliesLeaveTheirWorkers) {
  qv::web::ServerLimits limits;
  limits.openConnections = 4;
  limits.workerSendTime = 200ms;
  start(limits);
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(qv::testing::stalledRequest(port_, getBig(i % 2 ? "/big-file" : "/big")));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(qv::testing::replyBegun(held.back(), 30s));
  }
  // None of them holds a connection of the server any more.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (server_->connections() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connections(), 0u);
  int fd = qv::testing::connectLoopback(port_);
  qv::testing::sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(qv::testing::readRawReply(fd, 20s).status, 200);
  ::close(fd);
  // Their replies still come whole to whoever reads them, from memory and from the file.
  EXPECT_TRUE(bodyOf(readToEnd(held[0], 60s)) == bigBody());
  EXPECT_TRUE(bodyOf(readToEnd(held[1], 60s)) == bigBody());
  for (int h : held) ::close(h);
}

}  // namespace
