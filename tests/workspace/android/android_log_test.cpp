// The run-log WebSocket over a real service on loopback, with POCO's WebSocket client and
// real project runs.
#include "workspace/android/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using Poco::Net::WebSocket;
using qv::testing::eventually;

namespace {

constexpr auto runLimit = std::chrono::seconds(60);
constexpr auto frameLimit = std::chrono::seconds(20);
// Long enough that only a wake-up, never the tick, can move a stream along.
constexpr auto noTick = std::chrono::hours(1);

struct Frame {
  int op = -1;  // -1: nothing came in time; 0: the peer closed the connection
  std::string data;
  nlohmann::json json() const { return nlohmann::json::parse(data, nullptr, false); }
};

class LogClient {
 public:
  LogClient(int port, const std::string& target, const std::string& origin, const std::string& cookie = "")
      : session_("127.0.0.1", static_cast<Poco::UInt16>(port)) {
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!origin.empty()) req.set("Origin", origin);
    if (!cookie.empty()) req.set("Cookie", cookie);
    Poco::Net::HTTPResponse resp;
    ws_ = std::make_unique<WebSocket>(session_, req, resp);
  }

  WebSocket& ws() { return *ws_; }

  Frame next(std::chrono::milliseconds limit = frameLimit) {
    Frame f;
    try {
      ws_->setReceiveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
      Poco::Buffer<char> buf(0);
      int flags = 0;
      int n = ws_->receiveFrame(buf, flags);
      f.op = (n == 0 && flags == 0) ? 0 : (flags & WebSocket::FRAME_OP_BITMASK);
      f.data.assign(buf.begin(), buf.size());
    } catch (const Poco::TimeoutException&) {
    } catch (const Poco::Exception&) {
      f.op = 0;  // a reset reads as the end too
    }
    return f;
  }

  // The next text message as JSON; a failure when anything else comes.
  nlohmann::json line() {
    Frame f = next();
    EXPECT_EQ(f.op, WebSocket::FRAME_OP_TEXT) << f.data;
    return f.json();
  }

 private:
  Poco::Net::HTTPClientSession session_;
  std::unique_ptr<WebSocket> ws_;
};

class RunLog : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds tick = noTick) {
    fs::create_directories(dir / "projects");
    qv::developerServiceOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.logTick = tick;
    service = qv::newDeveloperService((dir / "projects").string(), "", o);
    ASSERT_TRUE(service->start());
    service->python = "/usr/bin/python3";
    // Nothing may be fetched from outside.
    service->envs->setIndexes("http://127.0.0.1:1/simple", {}, "file://" + (dir / "no-mirror").string());
    service->onExit = [this](const std::string&, int) { exits.fetch_add(1); };
  }
  void TearDown() override {
    if (service) service->close();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }
  std::unique_ptr<LogClient> connect() {
    return std::make_unique<LogClient>(service->port(), "/log/?token=" + service->token, origin());
  }

  // Runs the project to its end with everything it printed in the ring.
  void runToEnd(const std::string& name, const std::string& code) {
    dir.write("projects/" + name + "/main.py", code);
    const int before = exits.load();
    ASSERT_TRUE(service->runEntry(name, false, false));
    ASSERT_TRUE(eventually([&] { return exits.load() > before && !service->status().running; }, runLimit));
  }

  qv::testing::TempDir dir;
  std::shared_ptr<qv::developerService> service;
  std::atomic<int> exits{0};
};

struct RawReply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
};

// One request written as given; the reply is read up to its headers' end and then as many
// bytes as its Content-Length says (a 101 has none: the socket stays open until it goes).
RawReply rawRequest(int port, const std::string& request) {
  Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
  sock.setReceiveTimeout(Poco::Timespan(20, 0));
  sock.sendBytes(request.data(), static_cast<int>(request.size()));
  std::string in;
  char buf[4096];
  RawReply r;
  size_t end = std::string::npos;
  try {
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) return r;
      in.append(buf, static_cast<size_t>(n));
    }
    r.head = in.substr(0, end + 2);
    r.body = in.substr(end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos) {
      const size_t want = std::stoul(r.head.substr(at + 16));
      while (r.body.size() < want) {
        int n = sock.receiveBytes(buf, sizeof buf);
        if (n <= 0) break;
        r.body.append(buf, static_cast<size_t>(n));
      }
    }
  } catch (const Poco::Exception& e) {
    ADD_FAILURE() << e.displayText();
  }
  return r;
}

// This process's own end of the connection the client holds: the service runs in it.
int serverSideOf(int servicePort, int clientPort) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    if (ntohs(local.sin_port) == servicePort && ntohs(peer.sin_port) == clientPort) return fd;
  }
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t n = sizeof value;
  return ::getsockopt(fd, level, name, &value, &n) == 0 ? value : -1;
}

bool isClock(const nlohmann::json& m) {
  return m["time"].is_string() && RE2::FullMatch(m["time"].get<std::string>(), R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)");
}

TEST(RunLogMessage, KeysInOrderEscapedAndTyped) {
  struct Case {
    std::string line;
    const char* type;
  };
  const Case cases[] = {
      {"plain", "i"},      {"ERROR: x", "e"},   {"an Error", "e"}, {"eRrOr", "e"}, {"出现错误", "e"},
      {"err or", "i"},     {"错 误", "i"},      {"", "i"},         {"errors", "e"}, {"ERRO", "i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::androidLogIsError(c.line), std::string(c.type) == "e") << c.line;
    auto m = nlohmann::json::parse(qv::androidLogMessage("p", c.line, "01:02:03"));
    EXPECT_EQ(m["type"], c.type) << c.line;
    EXPECT_EQ(m["msg"], c.line + "\n");
  }
  EXPECT_EQ(qv::androidLogMessage("a<b", "x & <y>", "23:59:00"),
            R"({"module":"a\u003cb","msg":"x \u0026 \u003cy\u003e\n","time":"23:59:00","type":"i"})");
}

TEST_F(RunLog, RefusesWithoutTheRightOriginOrTokenAndDoesNotUpgrade) {
  start();
  struct Case {
    const char* name;
    std::string origin;
    std::string query;
    std::string cookie;
    bool upgrades;
  };
  const std::string good = origin();
  const std::string token = service->token;
  const Case cases[] = {
      {"token in the query", good, "token=" + token, "", true},
      {"token in the cookie", good, "", "quorvix_dev_token=" + token, true},
      {"no Origin", "", "token=" + token, "", false},
      {"foreign Origin", "http://evil.example", "token=" + token, "", false},
      {"https Origin over plain HTTP", "https://127.0.0.1:" + std::to_string(service->port()), "token=" + token, "",
       false},
      {"wrong token", good, "token=" + token.substr(1) + "x", "", false},
      {"no token", good, "", "", false},
      {"wrong cookie", good, "", "quorvix_dev_token=nope", false},
  };
  for (const auto& c : cases) {
    std::string head = "GET /log/?" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service->port()) +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    if (!c.cookie.empty()) head += "Cookie: " + c.cookie + "\r\n";
    RawReply r = rawRequest(service->port(), head + "\r\n");
    if (c.upgrades) {
      EXPECT_EQ(r.status, 101) << c.name << ": " << r.body;
      EXPECT_NE(r.head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << r.head;
      continue;
    }
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "开发访问凭证无效\n") << c.name;
    EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("Upgrade"), std::string::npos) << c.name << ": " << r.head;
    EXPECT_EQ(r.head.find("Sec-WebSocket-Accept"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return service->logStreams->count() == 0; }, runLimit));

  // The right token on a request that is no WebSocket: refused, no stream.
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service->port()));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/log/?token=" + token, Poco::Net::HTTPMessage::HTTP_1_1);
  req.set("Origin", good);
  session.sendRequest(req);
  Poco::Net::HTTPResponse resp;
  session.receiveResponse(resp);
  EXPECT_EQ(resp.getStatus(), 400);
  EXPECT_EQ(service->logStreams->count(), 0u);
}

TEST_F(RunLog, WithoutARunItIsSilentAnswersPingsAndSendsLinesAppendedAfterThem) {
  start();
  auto c = connect();
  ASSERT_TRUE(eventually([&] { return service->logStreams->count() == 1; }, runLimit));
  // The kernel probes the page, so one that vanished without a word is found.
  const int server = serverSideOf(service->port(), c->ws().address().port());
  ASSERT_GE(server, 0);
  EXPECT_EQ(intOption(server, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(server, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  for (const std::string text : {"first", "second"}) {
    c->ws().sendFrame(text.data(), static_cast<int>(text.size()), int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PING));
    Frame pong = c->next();
    ASSERT_EQ(pong.op, WebSocket::FRAME_OP_PONG) << "nothing comes before the pong: " << pong.data;
    EXPECT_EQ(pong.data, text);
    // A line after the exchange goes out at once, though the tick is an hour away.
    service->appendLog("after the " + text + " pong");
    auto m = c->line();
    EXPECT_EQ(m["msg"], "after the " + text + " pong\n");
    EXPECT_EQ(m["module"], "");
    EXPECT_EQ(m["type"], "i");
    EXPECT_TRUE(isClock(m)) << m;
  }
  // What the page sends is read and left alone.
  const std::string chatter = "hello";
  c->ws().sendFrame(chatter.data(), static_cast<int>(chatter.size()));
  service->appendLog("still here");
  EXPECT_EQ(c->line()["msg"], "still here\n");
}

TEST_F(RunLog, ARealRunsBacklogThenEachNewLineOnce) {
  start();
  // 600 printed lines between the run's own first and last: the ring keeps the last 500.
  runToEnd("demo",
           "for i in range(599):\n"
           "    print(['%d ERROR', '%d Error', '%d 错误', '%d <ok> & fine'][i % 4] % i)\n"
           "print()\n");
  const auto st = service->status();
  ASSERT_EQ(st.log.size(), qv::developerLogLines);
  // The run's own line, 600 printed and the end line.
  ASSERT_EQ(st.logStart + st.log.size(), 602u);
  ASSERT_EQ(st.log.back(), "运行结束");

  // Two pages, each with its own cursor.
  auto a = connect();
  auto b = connect();
  for (auto* c : {a.get(), b.get()}) {
    for (int i = 101; i <= 600; ++i) {
      Frame f = c->next();
      ASSERT_EQ(f.op, WebSocket::FRAME_OP_TEXT) << i;
      auto m = f.json();
      if (i == 600) {
        EXPECT_EQ(m["msg"], "运行结束\n");
        continue;
      }
      if (i == 599) {
        EXPECT_EQ(m["msg"], "\n");
        EXPECT_EQ(m["type"], "i");
        continue;
      }
      static const char* forms[] = {"%d ERROR", "%d Error", "%d 错误", "%d <ok> & fine"};
      std::string want = forms[i % 4];
      want.replace(want.find("%d"), 2, std::to_string(i));
      ASSERT_EQ(m["msg"], want + "\n") << i;
      EXPECT_EQ(m["type"], i % 4 == 3 ? "i" : "e") << want;
      EXPECT_EQ(m["module"], "demo");
      EXPECT_TRUE(isClock(m)) << m;
      if (i == 103) {
        EXPECT_TRUE(RE2::FullMatch(f.data, R"(\{"module":"demo","msg":"103 \\u003cok\\u003e \\u0026 fine\\n",)"
                                           R"("time":"\d\d:\d\d:\d\d","type":"i"\})"))
            << f.data;
      }
    }
  }
  // Then only what is new, once.
  service->appendLog("late ERROR");
  service->appendLogLines({"batch 1", "batch 2"});
  for (auto* c : {a.get(), b.get()}) {
    auto m = c->line();
    EXPECT_EQ(m["msg"], "late ERROR\n");
    EXPECT_EQ(m["type"], "e");
    EXPECT_EQ(c->line()["msg"], "batch 1\n");
    EXPECT_EQ(c->line()["msg"], "batch 2\n");
  }
}

TEST_F(RunLog, AfterARestartOnlyTheNewRunsLinesFollow) {
  // The real tick: the run's own first line comes with no append to wake the stream.
  start(qv::developerLogTick);
  runToEnd("first", "for i in range(30):\n    print('old', i)\n");
  auto c = connect();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(c->next().op, WebSocket::FRAME_OP_TEXT) << i;

  // A live run of 300 lines: every one arrives once, in order, after the run's own line.
  runToEnd("second", "for i in range(300):\n    print('new', i, flush=True)\n");
  auto m = c->line();
  EXPECT_EQ(m["msg"], "运行 second/main.py\n");
  EXPECT_EQ(m["module"], "second");
  for (int i = 0; i < 300; ++i) {
    auto n = c->line();
    ASSERT_EQ(n["msg"], "new " + std::to_string(i) + "\n");
    EXPECT_EQ(n["module"], "second");
  }
  EXPECT_EQ(c->line()["msg"], "运行结束\n");
  service->appendLog("end mark");
  EXPECT_EQ(c->line()["msg"], "end mark\n") << "no old line came again";

  // A run that prints nothing still shows its own line, by the tick alone.
  dir.write("projects/quiet/main.py", "import time\ntime.sleep(30)\n");
  ASSERT_TRUE(service->runEntry("quiet", false, false));
  EXPECT_EQ(c->line()["msg"], "运行 quiet/main.py\n");
  EXPECT_TRUE(service->stop());
}

TEST_F(RunLog, TheServerSideEndsAtOnceWhenThePageGoes) {
  start();
  struct Case {
    const char* name;
    bool closeFrame;
  };
  for (const Case c : {Case{"close frame", true}, Case{"connection closed without one", false}}) {
    auto client = connect();
    ASSERT_TRUE(eventually([&] { return service->logStreams->count() == 1; }, runLimit)) << c.name;
    const auto closed = std::chrono::steady_clock::now();
    if (c.closeFrame) {
      client->ws().shutdown();
      Frame reply = client->next();
      EXPECT_EQ(reply.op, WebSocket::FRAME_OP_CLOSE) << c.name;
    } else {
      client->ws().close();
    }
    EXPECT_TRUE(eventually([&] { return service->logStreams->count() == 0; }, std::chrono::milliseconds(300)))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(300)) << c.name;
  }
  // A broken frame ends it as well (a text frame without the client's mask bit).
  auto client = connect();
  ASSERT_TRUE(eventually([&] { return service->logStreams->count() == 1; }, runLimit));
  const char unmasked[] = {static_cast<char>(0x81), 0x01, 'x'};
  ASSERT_EQ(::send(client->ws().impl()->sockfd(), unmasked, sizeof unmasked, 0), 3);
  EXPECT_TRUE(eventually([&] { return service->logStreams->count() == 0; }, runLimit));
}

// Any number of idle streams with the token leave the page its place: beyond the limit the
// stream open longest ends, and the page's authorised request is still answered.
TEST_F(RunLog, IdleStreamsBeyondTheLimitEndTheOldestAndNeverLockThePageOut) {
  start();
  const int opened = 150;
  auto idle = qv::testing::idleWebSockets(service->port(), "/log/?token=" + service->token, opened);
  EXPECT_EQ(idle.size(), static_cast<size_t>(opened)) << "every stream was upgraded";
  EXPECT_TRUE(eventually([&] { return service->logStreams->count() == qv::androidLogStreamLimit; }, runLimit));
  if (idle.size() > qv::androidLogStreamLimit) {
    // The oldest were ended by the server, the newest kept.
    EXPECT_GE(qv::testing::drainUntilClosed(idle.front(), runLimit), 0);
    EXPECT_GE(qv::testing::drainUntilClosed(idle[idle.size() - qv::androidLogStreamLimit - 1], runLimit), 0);
  }
  int fd = qv::testing::connectLoopback(service->port());
  qv::testing::sendAll(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                               service->token + "\r\n\r\n");
  auto status = qv::testing::readRawReply(fd, runLimit);
  ::close(fd);
  EXPECT_EQ(status.status, 200);
  // The streams kept still carry new lines.
  auto page = connect();
  service->appendLog("after");
  EXPECT_EQ(page->line()["msg"], "after\n");
  qv::testing::closeAll(idle);
}

TEST_F(RunLog, CloseEndsEveryStreamSilentOnesToo) {
  start();
  service->appendLog("kept");
  auto reading = connect();
  auto silent = connect();  // never reads nor writes
  EXPECT_EQ(reading->line()["msg"], "kept\n");
  ASSERT_TRUE(eventually([&] { return service->logStreams->count() == 2; }, runLimit));
  const auto begun = std::chrono::steady_clock::now();
  service->close();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, service->options().closeLimit)
      << "close waited for the streams instead of ending them";
  EXPECT_EQ(service->logStreams->count(), 0u);
  for (auto* c : {reading.get(), silent.get()}) {
    Frame f = c->next();
    if (f.op == WebSocket::FRAME_OP_TEXT) f = c->next();  // the silent one's backlog
    EXPECT_EQ(f.op, 0) << "the connection ended: " << f.data;
  }
}

}  // namespace
