// The debugger bridge on "/dap/": a fake debugger for the relay's bytes, limits and ends,
// and the real debugpy of Debian's tool wheels for a whole debugging session.
#include "workspace/debug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tools.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "support/ws_peer.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testing::TempDir;
using qv::testing::WsPeer;
using qv::testing::eventually;

namespace {

constexpr auto limit = 60s;

// What the fake sends first on every connection: one message with a 100 KiB body.
std::string bigMessage() {
  std::string body(100 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Listens only once listen.go exists in its folder (the project's); on each connection
// sends the message above, records what comes to dap_<n>.bin, closes its side when
// "CLOSE-ME" arrives, and marks the end in dap_<n>.end.
constexpr const char* fakeDebugger = R"py(import os, socket, sys, time
address = sys.argv[sys.argv.index("--listen") + 1]
host, port = address.rsplit(":", 1)
while not os.path.exists("listen.go"):
    time.sleep(0.02)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, int(port)))
server.listen(4)
body = bytes(i % 251 for i in range(100 * 1024))
n = 0
while True:
    conn, _ = server.accept()
    n += 1
    conn.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    seen = b""
    with open("dap_%d.bin" % n, "wb") as rec:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            rec.write(data)
            rec.flush()
            seen = (seen + data)[-16:]
            if b"CLOSE-ME" in seen:
                break
    conn.close()
    open("dap_%d.end" % n, "w").close()
)py";

// A debugger shaped like debugpy: the run starts an adapter apart (a new session, forked once
// more, its standard streams let go) that listens on the debug port, echoes what a page sends,
// and never ends by itself; the run ends once end.go exists in its folder.
constexpr const char* fakeDebuggerWithAdapter = R"py(import os, subprocess, sys, time
address = sys.argv[sys.argv.index("--listen") + 1]
host, port = address.rsplit(":", 1)
adapter = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adapter")
subprocess.Popen([sys.executable, adapter, "--host", host, "--port", port]).wait()
while not os.path.exists("end.go"):
    time.sleep(0.02)
)py";

constexpr const char* fakeAdapter = R"py(import os, socket, sys
host = sys.argv[sys.argv.index("--host") + 1]
port = int(sys.argv[sys.argv.index("--port") + 1])
os.setsid()
if os.fork() != 0:
    sys.exit(0)
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, port))
server.listen(4)
while True:
    conn, _ = server.accept()
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.close()
)py";

class DebuggerBridge : public qv::testing::IsolatedPythonSuite {
 protected:

  void SetUp() override { ASSERT_FALSE(python.empty()); }
  void TearDown() override {
    if (service && service->status().running) (void)service->stop();
    if (service) service->close();
  }

  void startService(qv::developerServiceOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    o.debugPort = qv::testing::freeLoopbackPort();
    service = qv::newDeveloperService((dir / "projects").string(), "", std::move(o));
    service->python = python;
    service->sdkSource.clear();
    auto started = service->start();
    ASSERT_TRUE(started) << started.error().message();
  }

  void installFakeDebugger() {
    auto tool = service->developmentTools->developmentToolPath(python, qv::debugToolKind);
    ASSERT_TRUE(tool) << tool.error().message();
    qv::testing::writeFakeTool(*tool, "debugpy", "debugpy", service->developmentTools->pins().debugger,
                               {{"debugpy/__init__.py", ""}, {"debugpy/__main__.py", fakeDebugger}});
  }

  // A debugging run under the fake, listening at once, and the page's socket to it.
  std::unique_ptr<WsPeer> fakeSession() {
    startService();
    installFakeDebugger();
    dir.write("projects/dbg/main.py", "print('debugged')\n");
    dir.write("projects/dbg/listen.go", "");
    auto started = service->runEntry("dbg", false, true);
    EXPECT_TRUE(started) << started.error().message();
    return started ? openWhenListening() : nullptr;
  }

  void installFakeDebuggerWithAdapter() {
    auto tool = service->developmentTools->developmentToolPath(python, qv::debugToolKind);
    ASSERT_TRUE(tool) << tool.error().message();
    qv::testing::writeFakeTool(*tool, "debugpy", "debugpy", service->developmentTools->pins().debugger,
                               {{"debugpy/__init__.py", ""},
                                {"debugpy/__main__.py", fakeDebuggerWithAdapter},
                                {"debugpy/adapter/__main__.py", fakeAdapter}});
  }

  std::string target(const std::string& token) { return "/dap/session?token=" + token; }
  fs::path project() { return dir / "projects/dbg"; }

  std::unique_ptr<WsPeer> openWhenListening() {
    std::unique_ptr<WsPeer> peer;
    EXPECT_TRUE(eventually([&] { return (peer = WsPeer::open(service->port(), target(service->token))) != nullptr; },
                           limit));
    return peer;
  }

  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(DebuggerBridge, RefusalsComeInOrderAndARetryOnceTheDebuggerListensIsRelayed) {
  startService();
  installFakeDebugger();
  const std::string wrong = target(std::string(64, '0'));
  auto refused = [&](const std::string& t) { return qv::testing::upgradeReply(service->port(), t); };

  auto idle = refused(target(service->token));
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, "当前没有正在调试的 Python 工程\n");
  EXPECT_EQ(refused(wrong).status, 401);

  dir.write("projects/dbg/main.py", "print('debugged')\n");
  auto started = service->runEntry("dbg", false, true);
  ASSERT_TRUE(started) << started.error().message();
  auto early = refused(target(service->token));
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "debugpy 尚未就绪，请重试\n");
  auto badToken = refused(wrong);
  EXPECT_EQ(badToken.status, 401);
  EXPECT_EQ(badToken.body, "开发访问凭证无效\n");
  auto badOrigin = qv::testing::upgradeReply(service->port(), target(service->token), "GET", "http://other.example");
  EXPECT_EQ(badOrigin.status, 401);

  dir.write("projects/dbg/listen.go", "");
  auto peer = openWhenListening();
  ASSERT_TRUE(peer);
  auto first = peer->next(limit);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->binary);
}

TEST_F(DebuggerBridge, BytesPassBothWaysUnchangedAndTheRelayEndsAtThePagesNextMessage) {
  auto peer = fakeSession();
  ASSERT_TRUE(peer);

  const std::string expected = bigMessage();
  std::string joined;
  size_t messages = 0;
  while (joined.size() < expected.size()) {
    auto m = peer->next(limit);
    ASSERT_TRUE(m) << "after " << joined.size() << " bytes";
    EXPECT_TRUE(m->binary);
    EXPECT_LE(m->data.size(), qv::dapReadBuffer);
    joined += m->data;
    ++messages;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_GE(messages, 4u);

  const std::string text = "Content-Length: 9\r\n\r\n{\"中\":1}";
  const std::string binary("\0\x01\xff raw", 7);
  ASSERT_TRUE(peer->sendText(text));
  ASSERT_TRUE(peer->sendBinary(binary));
  EXPECT_TRUE(eventually([&] { return qv::testing::readFile(project() / "dap_1.bin") == text + binary; }, limit));

  // The debugger ends its side. The page's socket stays open until the page speaks again:
  // nothing may close it meanwhile (a close would come within moments of the debugger's).
  ASSERT_TRUE(peer->sendText("CLOSE-ME"));
  ASSERT_TRUE(eventually([&] { return fs::exists(project() / "dap_1.end"); }, limit));
  EXPECT_FALSE(peer->closedWithin(3s)) << "closed before the page's next message";
  (void)peer->sendText("after the end");
  EXPECT_TRUE(peer->closedWithin(limit));
}

TEST_F(DebuggerBridge, ThePageClosingEndsTheRelayAndTheDebuggersSide) {
  auto peer = fakeSession();
  ASSERT_TRUE(peer);
  peer->close();
  EXPECT_TRUE(eventually([&] { return fs::exists(project() / "dap_1.end"); }, limit)) << "the debugger's side is closed";
}

TEST_F(DebuggerBridge, APageMessageOverTheLimitEndsTheRelay) {
  auto peer = fakeSession();
  ASSERT_TRUE(peer);
  (void)peer->sendBinary(std::string(qv::dapMessageLimit + 1, 'x'));
  EXPECT_TRUE(peer->closedWithin(limit));
  EXPECT_TRUE(eventually([&] { return fs::exists(project() / "dap_1.end"); }, limit)) << "the debugger's side is closed";
  EXPECT_EQ(qv::testing::readFile(project() / "dap_1.bin"), "") << "nothing of the message was passed on";
}

// The adapter leaves the run's tree to outlive the run and would hold the debug port for ever:
// a stopped run takes it along; a run that ended by itself leaves it to the page still talking
// to it, and the page's going ends it.
TEST_F(DebuggerBridge, TheDebuggersAdapterEndsWithAStoppedRunOrWithTheLastPageOfAnEndedOne) {
  startService();
  installFakeDebuggerWithAdapter();
  const int port = service->options().debugPort;
  dir.write("projects/dbg/main.py", "print('debugged')\n");

  ASSERT_TRUE(service->runEntry("dbg", false, true));
  ASSERT_TRUE(eventually([&] { return !qv::testing::loopbackPortBinds(port); }, limit)) << "the adapter never listened";
  ASSERT_TRUE(service->stop());
  EXPECT_TRUE(qv::testing::loopbackPortBinds(port)) << "the adapter outlived the stopped run";

  ASSERT_TRUE(service->runEntry("dbg", false, true));
  auto peer = openWhenListening();
  ASSERT_TRUE(peer);
  dir.write("projects/dbg/end.go", "");
  ASSERT_TRUE(eventually([&] { return !service->status().running; }, limit));
  EXPECT_EQ(service->status().log.back(), "运行结束");
  // The run is over; the page still has its adapter.
  ASSERT_TRUE(peer->sendText("still there?"));
  auto echo = peer->next(limit);
  ASSERT_TRUE(echo) << "the page lost its adapter with the run";
  EXPECT_EQ(echo->data, "still there?");
  peer->close();
  EXPECT_TRUE(eventually([&] { return qv::testing::loopbackPortBinds(port); }, limit))
      << "the adapter outlived the last page of its ended run";
}

// ---------------------------------------------------------------- the real debugger

std::string dapFrame(const json& message) {
  std::string body = message.dump();
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(DebuggerBridge, ARealDebuggingSessionRunsTheProjectToItsEnd) {
  qv::testing::ToolWheelIndex wheels(false);
  if (!wheels.skipReason().empty()) GTEST_SKIP() << wheels.skipReason();
  qv::developerServiceOptions o;
  o.tools.pins = wheels.pins();
  startService(o);
  service->envs->setIndexes(wheels.index().simpleURL(), {}, "file://" + (dir / "no-mirror").string());
  dir.write("projects/dbg/main.py", "print('debugged output')\n");
  auto started = service->runEntry("dbg", false, true);
  ASSERT_TRUE(started) << started.error().message();
  auto peer = openWhenListening();
  ASSERT_TRUE(peer);

  std::string stream;
  std::vector<json> seen;
  // Reads binary messages until a protocol message matches.
  auto waitFor = [&](const std::function<bool(const json&)>& match) -> bool {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string rest;
      auto frames = qv::testing::splitFrames(stream, &rest);
      stream = rest;
      for (const auto& f : frames) seen.push_back(json::parse(f));
      for (const auto& j : seen)
        if (match(j)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      auto m = peer->next(limit);
      if (!m) return false;
      EXPECT_TRUE(m->binary);
      stream += m->data;
    }
  };
  auto response = [](const std::string& command) {
    return [command](const json& j) {
      return j.value("type", "") == "response" && j.value("command", "") == command && j.value("success", false);
    };
  };
  auto event = [](const std::string& name) {
    return [name](const json& j) { return j.value("type", "") == "event" && j.value("event", "") == name; };
  };

  ASSERT_TRUE(peer->sendText(dapFrame({{"seq", 1}, {"type", "request"}, {"command", "initialize"},
                                       {"arguments", {{"adapterID", "python"}, {"clientID", "studio-test"},
                                                      {"linesStartAt1", true}, {"columnsStartAt1", true},
                                                      {"pathFormat", "path"}}}})));
  ASSERT_TRUE(waitFor(response("initialize"))) << ::testing::PrintToString(seen.size());
  ASSERT_TRUE(peer->sendText(dapFrame({{"seq", 2}, {"type", "request"}, {"command", "attach"},
                                       {"arguments", {{"justMyCode", true}}}})));
  ASSERT_TRUE(waitFor(event("initialized")));
  ASSERT_TRUE(peer->sendText(dapFrame({{"seq", 3}, {"type", "request"}, {"command", "configurationDone"}})));
  EXPECT_TRUE(waitFor(response("configurationDone")));
  EXPECT_TRUE(waitFor(response("attach")));
  EXPECT_TRUE(waitFor(event("terminated")));

  ASSERT_TRUE(eventually([&] { return !service->status().running; }, limit));
  auto log = service->status().log;
  EXPECT_THAT(log, ::testing::Contains("debugged output"));
  EXPECT_EQ(log.back(), "运行结束") << ::testing::PrintToString(log);
  auto after = qv::testing::upgradeReply(service->port(), target(service->token));
  EXPECT_EQ(after.status, 409);
}

}  // namespace
