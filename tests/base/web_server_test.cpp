// The shared server under hostile clients: frames RFC 6455 fails, heads too large to keep.
#include "base/web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Poco::Net::WebSocket;
using qv::testing::KeptAlive;
using qv::testing::withoutDate;

constexpr size_t kMessageLimit = 1024;

// A body that lives as long as the program and never changes, as the embedded files do.
const std::string& bigBody() {
  static const std::string body(8 * 1024 * 1024, 'b');
  return body;
}

// What the quick responder gives for "/q..." (its body names the target) and "/q-big"; the
// handlers send the same through sendQuickReply. Nothing for any other target.
std::optional<qv::web::QuickReply> quickReplyFor(std::string_view target, std::string_view ifNoneMatch) {
  static std::mutex mu;
  static auto* bodies = new std::map<std::string, std::string, std::less<>>;
  if (!target.starts_with("/q")) return std::nullopt;
  qv::web::QuickReply r;
  r.fields.emplace_back("X-Kind", "quick");
  if (ifNoneMatch == "\"same\"") {
    r.status = Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
    return r;
  }
  r.fields.emplace_back("Content-Type", "text/plain");
  if (target == "/q-big") {
    r.body = bigBody();
  } else {
    std::lock_guard lock(mu);
    auto it = bodies->find(target);
    if (it == bodies->end()) it = bodies->emplace(std::string(target), "quick " + std::string(target)).first;
    r.body = it->second;
  }
  return r;
}

// Echoes every message back with its kind, as the studio's handlers read them; "/big" is a
// large file.
class EchoHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    if (auto quick = quickReplyFor(req.getURI(), req.get("If-None-Match", "")))
      return qv::web::sendQuickReply(req, resp, *quick);
    if (req.getMethod() == "POST") {
      std::string body(static_cast<size_t>(req.getContentLength64()), '\0');
      req.stream().read(body.data(), static_cast<std::streamsize>(body.size()));
      return qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_OK, "posted " + body);
    }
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

// ---------------------------------------------------------------- the event loop's path

// Whether the peer ends the connection within limit (reading and dropping what comes).
bool endsWithin(int fd, std::chrono::milliseconds limit) {
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// A server whose quick responder answers "/q..." and counts what it answered: only the event
// loop asks it, so the count shows which path served.
class QuickServerTest : public WebServerTest {
 protected:
  void SetUp() override { start(quickLimits()); }
  qv::web::ServerLimits quickLimits() {
    qv::web::ServerLimits limits;
    limits.quick = [this](const qv::web::QuickRequest& q) {
      auto r = quickReplyFor(q.target, q.ifNoneMatch);
      if (r) ++answered;
      return r;
    };
    return limits;
  }
  // A connection whose first request (always a worker's) is answered: it waits on a loop now.
  KeptAlive parked() {
    KeptAlive c{qv::testing::connectLoopback(port_), ""};
    qv::testing::sendAll(c.fd, get("/q-first"));
    EXPECT_EQ(c.next().status, 200);
    return c;
  }
  std::atomic<int> answered{0};
};

// Each kind of reply the loop gives is the handlers' one, byte for byte but for Date; the
// Date is the HTTP form.
TEST_F(QuickServerTest, LoopRepliesAreTheHandlersReplies) {
  struct Row {
    const char* name;
    std::string request;
    bool head;
    int status;
  };
  const Row rows[] = {
      {"GET", get("/q1"), false, 200},
      {"HEAD", "HEAD /q1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, 200},
      {"a tag that is current", get("/q1", "If-None-Match:  \"same\"\t\r\n"), false, 304},
      {"a large body from the file copy", get("/q-big"), false, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh connection's first request is the handlers'; the next one on it the loop's.
    KeptAlive c{qv::testing::connectLoopback(port_), ""};
    qv::testing::sendAll(c.fd, row.request);
    auto byWorker = c.next(row.head);
    const int before = answered.load();
    qv::testing::sendAll(c.fd, row.request);
    auto byLoop = c.next(row.head);
    EXPECT_EQ(answered.load(), before + 1) << "not answered on the loop";
    EXPECT_EQ(byLoop.status, row.status);
    EXPECT_EQ(withoutDate(byLoop.head), withoutDate(byWorker.head));
    EXPECT_TRUE(byLoop.body == byWorker.body) << byLoop.body.size() << " bytes against " << byWorker.body.size();
    EXPECT_THAT(byLoop.header("Date"),
                ::testing::MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
    ::close(c.fd);
  }
}

// Requests sent together are answered in the order sent, whichever path each takes: the loop
// gives the first it cannot answer, and what follows, back to a worker, which reads them as
// sent (a header keeps its trailing blank) and hands the connection back after.
TEST_F(QuickServerTest, PipelinedRequestsAreAnsweredInOrderAcrossBothPaths) {
  KeptAlive c = parked();
  qv::testing::sendAll(c.fd, get("/q1") + get("/echo", "X-Probe: a \r\n") +
                                 "HEAD /q2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                                 "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nxy" +
                                 get("/q3") + get("/q?token=1"));
  EXPECT_EQ(c.next().body, "quick /q1");
  EXPECT_EQ(c.next().body, "[a ]");
  auto head = c.next(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("quick /q2").size()));
  EXPECT_EQ(c.next().body, "posted xy");
  EXPECT_EQ(c.next().body, "quick /q3");
  EXPECT_EQ(c.next().body, "quick /q?token=1");
  EXPECT_GE(answered.load(), 1);
  // Parked again once the worker is done: the next request is the loop's.
  const int before = answered.load();
  qv::testing::sendAll(c.fd, get("/q4"));
  EXPECT_EQ(c.next().body, "quick /q4");
  EXPECT_EQ(answered.load(), before + 1);
  ::close(c.fd);
}

// A parked connection that asks for a WebSocket gets one from the handlers, as do requests
// sent a byte at a time.
TEST_F(QuickServerTest, WhatTheLoopDoesNotAnswerGoesToTheHandlers) {
  KeptAlive c = parked();
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (char ch : upgrade) {
    qv::testing::sendAll(c.fd, std::string(1, ch));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c.next(true);
  ASSERT_EQ(r.status, 101) << r.head;
  qv::testing::sendAll(c.fd, frame(0x81, "over the loop") + frame(0x88, closePayload(1000)));
  auto said = readUntilClosed(c.fd, 20s);
  EXPECT_EQ(said.messages, std::vector<std::string>{"text:over the loop"});
  EXPECT_EQ(said.closeCode, 1000u);
  ::close(c.fd);
}

// A parked connection is held to the keep-alive wait (one that proved the token too, which no
// deadline of the guard holds), and a head begun there to the header limit; drain and stop
// end those that wait.
TEST_F(QuickServerTest, ParkedConnectionsEndByTheirLimitsAndWithTheServer) {
  auto limits = quickLimits();
  limits.keepAliveTimeout = 300ms;
  limits.headerTimeout = 300ms;
  limits.proves = [](const Poco::Net::HTTPServerRequest& req) { return req.has("X-Proof"); };
  start(limits);
  KeptAlive idle{qv::testing::connectLoopback(port_), ""};
  qv::testing::sendAll(idle.fd, get("/q-first", "X-Proof: 1\r\n"));
  ASSERT_EQ(idle.next().status, 200);
  KeptAlive halfHead = parked();
  qv::testing::sendAll(halfHead.fd, "GET /q1 HTTP/1.1\r\nHost: 12");
  EXPECT_TRUE(endsWithin(idle.fd, 20s)) << "an idle parked connection outlived keep-alive";
  EXPECT_TRUE(endsWithin(halfHead.fd, 20s)) << "a half head outlived its deadline";
  EXPECT_TRUE(qv::testing::eventually([&] { return server_->connections() == 0; }, 20s));
  ::close(idle.fd);
  ::close(halfHead.fd);

  for (bool draining : {true, false}) {
    SCOPED_TRACE(draining ? "drain" : "stop");
    start(quickLimits());
    std::vector<KeptAlive> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(parked());
    if (draining) server_->drain();
    else server_->stop();
    for (auto& w : waiting) {
      EXPECT_TRUE(endsWithin(w.fd, 20s));
      ::close(w.fd);
    }
    EXPECT_TRUE(qv::testing::eventually([&] { return server_->connections() == 0; }, 20s));
  }
}

// A loop's reply that the socket does not take at once goes on as the reader takes it: one
// slower than the floor loses its connection, others are answered meanwhile, and a reader
// that keeps up gets it whole with its connection kept. Shrunk: 64 KiB/s over 1 s windows,
// no hand-off to the sender.
TEST_F(QuickServerTest, SlowReadersOfLoopRepliesLoseThemAtTheFloor) {
  auto limits = quickLimits();
  limits.sendRateFloor = 64 * 1024;
  limits.sendRateWindow = 1s;
  limits.workerSendTime = 600s;
  start(limits);
  KeptAlive slow = parked(), fast = parked(), other = parked();
  int small = 4096;
  ::setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  qv::testing::sendAll(slow.fd, get("/q-big"));
  std::atomic<bool> slowDone{false};
  long long slowGot = -2;
  std::thread slowReader([&] {
    slowGot = readPaced(slow.fd, 4096, 250ms, 120s);
    slowDone = true;
  });
  qv::testing::sendAll(fast.fd, get("/q-big"));
  auto whole = fast.next();
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bigBody()) << whole.body.size();
  qv::testing::sendAll(fast.fd, get("/q-after"));
  EXPECT_EQ(fast.next().body, "quick /q-after") << "the connection was not kept after the long reply";
  int served = 0;
  while (!slowDone && served < 10000) {
    qv::testing::sendAll(other.fd, get("/q-other"));
    ASSERT_EQ(other.next().body, "quick /q-other");
    ++served;
  }
  slowReader.join();
  EXPECT_GE(slowGot, 0) << "still open";
  EXPECT_LT(slowGot, static_cast<long long>(bigBody().size()));
  EXPECT_GT(served, 0);
  for (int fd : {slow.fd, fast.fd, other.fd}) ::close(fd);
}

// A loop's reply held past the worker send time goes on from the server's sender: the place
// comes free, and the reply still comes whole to whoever reads it.
TEST_F(QuickServerTest, HeldLoopRepliesLeaveForTheSender) {
  auto limits = quickLimits();
  limits.workerSendTime = 200ms;
  start(limits);
  KeptAlive held = parked();
  qv::testing::sendAll(held.fd, get("/q-big"));
  EXPECT_TRUE(qv::testing::eventually([&] { return server_->connections() == 0; }, 30s));
  auto r = held.next();
  EXPECT_TRUE(r.body == bigBody()) << r.body.size();
  ::close(held.fd);
}

// The loop's reading of a head: what it takes and what it leaves to the handlers.
TEST(QuickRequest, OnlyPlainHeadsAreTheLoops) {
  struct Row {
    const char* head;
    bool quick;
    const char* target;
    const char* ifNoneMatch;
  };
  const Row rows[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "/a", ""},
      {"HEAD /a%20b HTTP/1.1\r\n\r\n", true, "/a%20b", ""},
      {"GET /a HTTP/1.1\r\nif-none-match: \t\"t\" \r\n\r\n", true, "/a", "\"t\""},
      {"GET /a?token=x HTTP/1.1\r\n\r\n", false, "", ""},
      {"POST /a HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.0\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nCookie: t=1\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nIf-None-Match: a\r\nIf-None-Match: b\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\nHost: x\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nBad Name: 1\r\n\r\n", false, "", ""},
      {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", false, "", ""},
      {"GET a HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /a b HTTP/1.1\r\n\r\n", false, "", ""},
      {"\r\nGET /a HTTP/1.1\r\n\r\n", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head);
    auto q = qv::web::readQuickRequest(row.head);
    ASSERT_EQ(q.has_value(), row.quick);
    if (!q) continue;
    EXPECT_EQ(q->target, row.target);
    EXPECT_EQ(q->ifNoneMatch, row.ifNoneMatch);
  }
}

}  // namespace
