// The language-server bridge on "/lsp": real pylsp from Debian's tool wheels for the
// protocol, and a fake server (in the interpreter's tool folder) for framing and ends.
#include "workspace/python_lsp.h"

#include <signal.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tools.h"
#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "support/ws_peer.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testing::RawReply;
using qv::testing::TempDir;
using qv::testing::WsPeer;
using qv::testing::eventually;

namespace {

// An upper bound for waiting, not a delay: waitFor, eventually and closedWithin return as soon as
// their condition holds, so a generous value costs time just when a test is failing.
constexpr auto limit = 60s;

// A pid of zero or below counts as gone before kill is called, because kill would take such a
// number as a process group. Signal 0 delivers nothing and merely probes. sessionPid gives 0 for
// "no session", which therefore reads as gone here.
bool processGone(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return true;
  // A process that ended but was not yet reaped still answers kill, so its state letter decides.
  // If the process vanishes between the two checks, the text has no bracket and the pid counts as
  // gone.
  std::string stat = qv::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in brackets and may itself contain blanks or brackets, so the last one
  // is searched. In "42 (python3) Z 1" it is at index 11 and the state letter at 13, two further
  // on.
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Port 0 lets the system pick a free port, which tests read back with port(). The interpreter and
// the empty SDK source are set before start. A failed start is recorded as a test failure, but the
// service is still returned.
std::shared_ptr<qv::developerService> startService(const fs::path& projects, const std::string& python,
                                                   qv::developerServiceOptions o = {}) {
  o.host = "127.0.0.1";
  o.port = 0;
  auto s = qv::newDeveloperService(projects.string(), "", std::move(o));
  s->python = python;
  s->sdkSource.clear();
  auto started = s->start();
  EXPECT_TRUE(started) << started.error().message();
  return s;
}

// Gives 0 both when the project has no session and when its session has no process yet, so a test
// that needs a live server must check for a value above 0. The session map is shared with the
// service's own threads, hence the lock.
pid_t sessionPid(qv::developerService& s, const std::string& project) {
  std::lock_guard lock(s.lspMu);
  auto it = s.lspSessions.find(project);
  return it == s.lspSessions.end() || !it->second->cmd ? 0 : it->second->cmd->pid();
}

std::string lspTarget(qv::developerService& s, const std::string& project) {
  return "/lsp?project=" + project + "&token=" + s.token;
}

// The id makes this a request that the server answers; reply(id) picks out that answer. A message
// built by notify has no id and gets none.
std::string rpc(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string notify(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

// Reads messages until one matches; each must be one JSON text message.
std::optional<json> waitFor(WsPeer& peer, const std::function<bool(const json&)>& match) {
  // The deadline is fixed once for the whole search, so a stream of other messages cannot extend
  // it. Messages that do not match are thrown away: a test has to wait for answers in the order in
  // which they arrive.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = peer.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    EXPECT_FALSE(m->binary);
    // Parsing without exceptions turns bad text into a discarded value, which the next line
    // records as a failure instead of ending the test with a throw.
    json j = json::parse(m->data, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << m->data;
    if (match(j)) return j;
  }
  return std::nullopt;
}

// The server numbers its own requests too, so an equal id is not enough: {"id":1,"method":...} is
// a question from the server, while the answer to our request 1 has no method.
auto reply(int id) {
  return [id](const json& j) { return j.contains("id") && j["id"] == id && !j.contains("method"); };
}

// ---------------------------------------------------------------- real pylsp

class RealLanguageServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wheels = new qv::testing::ToolWheelIndex(false);
    if (!wheels->skipReason().empty()) return;
    data = new TempDir();
    python = qv::testing::isolatedPython(data->path() / "venv");
    auto s = makeService();
    // Installed once for the suite; each test's service shares the data folder and finds it.
    auto folder = s->projectPath("demo");
    fs::create_directories(*folder);
    auto tool = qv::ensurePythonLanguageServer(*s, "demo", *folder, python);
    // The error is kept as text instead of being raised here, so that SetUp can report it in the
    // tests that depend on the install.
    if (!tool) installError = tool.error().message();
  }
  static void TearDownTestSuite() {
    delete data;
    delete wheels;
    data = nullptr;
    wheels = nullptr;
  }
  void SetUp() override {
    if (!wheels->skipReason().empty()) GTEST_SKIP() << wheels->skipReason();
    ASSERT_TRUE(installError.empty()) << installError;
    service = makeService();
    // Project folders are removed after a test, so the demo project has to be written again for
    // the next one. The installed tool lies outside them and stays.
    write("demo/main.py", "print('hi')\n");
  }
  void TearDown() override {
    if (service) service->close();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data->path() / "projects", ec)) fs::remove_all(entry.path(), ec);
  }

  static std::shared_ptr<qv::developerService> makeService() {
    qv::developerServiceOptions o;
    o.tools.pins = wheels->pins();
    // Deletion waits this long for a session to end; a loaded machine must not cut it short.
    o.languageServerWait = limit;
    auto s = startService(data->path() / "projects", python, o);
    // Packages come from the suite's own index, and the mirror address points to a folder that
    // nothing here creates, so an install cannot succeed by way of a mirror.
    s->envs->setIndexes(wheels->index().simpleURL(), {}, "file://" + (data->path() / "no-mirror").string());
    return s;
  }

  void write(const std::string& rel, const std::string& content) { data->write("projects/" + rel, content); }

  // A refused handshake is recorded with its reason and gives a null pointer. The failure does not
  // stop the caller, which must check the pointer before using it.
  std::unique_ptr<WsPeer> open(const std::string& project) {
    std::string why;
    auto peer = WsPeer::open(service->port(), lspTarget(*service, project), &why);
    EXPECT_TRUE(peer) << why;
    return peer;
  }

  // initialize answered with capabilities, then initialized.
  void initialize(WsPeer& peer, const std::string& project) {
    // The root comes from the service's own configuration, as an editor would get it, so both
    // sides name the project folder by the same encoded address. An ASSERT in this helper leaves
    // the helper alone; the calling test goes on.
    auto config = qv::languageServerConfig(*service, project);
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE(peer.sendText(rpc(1, "initialize", {{"processId", nullptr}, {"rootUri", (*config)["rootUri"]},
                                                    {"capabilities", json::object()}})));
    auto answer = waitFor(peer, reply(1));
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*answer)["result"]["capabilities"].is_object()) << answer->dump();
    EXPECT_TRUE((*answer)["result"]["capabilities"].contains("completionProvider")) << answer->dump();
    // The protocol wants this notification after the answer to initialize and before ordinary
    // requests, so callers may open documents as soon as this method returns.
    ASSERT_TRUE(peer.sendText(notify("initialized", json::object())));
  }

  static inline qv::testing::ToolWheelIndex* wheels = nullptr;
  static inline TempDir* data = nullptr;
  static inline std::string python;
  static inline std::string installError;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(RealLanguageServer, DiagnosticsCompletionAndHoverComeFromTheProjectsServer) {
  auto peer = open("demo");
  ASSERT_TRUE(peer);
  initialize(*peer, "demo");
  // The document's address is built from the configured root, so the server sees the file as part
  // of its workspace.
  const std::string uri = (*qv::languageServerConfig(*service, "demo"))["rootUri"].get<std::string>() + "/main.py";
  const std::string text = "import os\nprint(undefined_name)\nos.pa";
  ASSERT_TRUE(peer->sendText(notify("textDocument/didOpen",
                                    {{"textDocument", {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}})));
  // Diagnostics may be published more than once for a document. A set that does not mention the
  // name is passed over and the wait goes on.
  auto diagnostics = waitFor(*peer, [](const json& j) {
    if (j.value("method", "") != "textDocument/publishDiagnostics") return false;
    for (const auto& d : j["params"]["diagnostics"])
      if (d.value("message", "").find("undefined_name") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(diagnostics) << "pyflakes names the undefined name";

  ASSERT_TRUE(peer->sendText(rpc(2, "textDocument/completion",
                                 {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 2}, {"character", 5}}}})));
  auto completion = waitFor(*peer, reply(2));
  ASSERT_TRUE(completion);
  const json& result = (*completion)["result"];
  // The protocol allows two shapes for a completion result: a bare array, or an object with the
  // array under "items".
  const json& items = result.is_array() ? result : result["items"];
  bool path = false;
  // Comparing the beginning of the label accepts one that has more text after the name.
  for (const auto& item : items) path = path || item.value("label", "").starts_with("path");
  EXPECT_TRUE(path) << completion->dump().substr(0, 2000);

  // In "import os" the module name takes characters 7 and 8, so the position falls inside it.
  ASSERT_TRUE(peer->sendText(rpc(3, "textDocument/hover",
                                 {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 0}, {"character", 8}}}})));
  auto hover = waitFor(*peer, reply(3));
  ASSERT_TRUE(hover);
  EXPECT_FALSE((*hover)["result"]["contents"].empty()) << hover->dump();

  // Closing the socket ends the server.
  const pid_t pid = sessionPid(*service, "demo");
  ASSERT_GT(pid, 0);
  peer->close();
  // The pid was read before the close because the session, once removed, no longer gives it. Both
  // ends are awaited together: the process must be gone and the service must have dropped its
  // entry, in whichever order that happens.
  EXPECT_TRUE(eventually([&] { return processGone(pid) && sessionPid(*service, "demo") == 0; }, limit));
}

TEST_F(RealLanguageServer, ASecondSocketForTheProjectEndsTheFirstAndKeepsWorking) {
  auto first = open("demo");
  ASSERT_TRUE(first);
  initialize(*first, "demo");
  const pid_t old = sessionPid(*service, "demo");
  ASSERT_GT(old, 0);

  auto second = open("demo");
  ASSERT_TRUE(second);
  // The first socket is closed by the service, not by the test, which does nothing to it after
  // opening the second one.
  EXPECT_TRUE(first->closedWithin(limit));
  EXPECT_TRUE(eventually([&] { return processGone(old); }, limit));
  // A full handshake on the second socket shows that ending the old session did not take the new
  // one with it.
  initialize(*second, "demo");
  // Differing from the old pid is not enough, because 0 for "no session" would differ as well; the
  // next check rules that out.
  EXPECT_NE(sessionPid(*service, "demo"), old);
  EXPECT_NE(sessionPid(*service, "demo"), 0);
}

TEST_F(RealLanguageServer, DeletionEndsTheSessionBeforeTheFolderGoesAndCloseEndsEveryOne) {
  write("gone/main.py", "x = 1\n");
  write("kept/main.py", "y = 2\n");
  auto gone = open("gone");
  ASSERT_TRUE(gone);
  initialize(*gone, "gone");
  const pid_t gonePid = sessionPid(*service, "gone");
  ASSERT_GT(gonePid, 0);

  ASSERT_TRUE(service->deleteProject("gone"));
  // Checked at once and not through eventually: the process must already have ended when
  // deleteProject returns, as it works inside the folder that is being removed. The socket's close
  // may reach the client a little later, so that one is awaited.
  EXPECT_TRUE(processGone(gonePid)) << "the server ended before the deletion returned";
  EXPECT_FALSE(fs::exists(data->path() / "projects/gone"));
  EXPECT_TRUE(gone->closedWithin(limit));

  // Two different projects are needed, because a second socket for the same project would end the
  // first session.
  auto a = open("demo");
  auto b = open("kept");
  ASSERT_TRUE(a && b);
  initialize(*a, "demo");
  initialize(*b, "kept");
  // Both pids are taken before close, since the session map can no longer give them afterwards.
  const pid_t pa = sessionPid(*service, "demo"), pb = sessionPid(*service, "kept");
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  service->close();
  EXPECT_TRUE(eventually([&] { return processGone(pa) && processGone(pb); }, limit));
  EXPECT_TRUE(a->closedWithin(limit));
  EXPECT_TRUE(b->closedWithin(limit));
}

// Quitting while a language server is being installed for the editor: close cancels the
// install after its limit instead of waiting for it.
TEST_F(RealLanguageServer, CloseDuringTheInstallCancelsItAndReturns) {
  // A separate data folder and interpreter, so that the server installed for the suite is not
  // found and opening the editor has to install one.
  TempDir fresh;
  const std::string interpreter = qv::testing::isolatedPython(fresh.path() / "venv");
  ASSERT_FALSE(interpreter.empty());
  qv::developerServiceOptions o;
  o.tools.pins = wheels->pins();
  auto slow = startService(fresh.path() / "projects", interpreter, o);
  slow->envs->setIndexes(wheels->index().simpleURL(), {}, "file://" + (fresh.path() / "no-mirror").string());
  fresh.write("projects/demo/main.py", "");
  // The index is shared by the suite. The guard sets its speed back even when an ASSERT leaves the
  // test early; otherwise later tests would inherit the slow downloads.
  struct unthrottling {
    qv::testing::PackageIndex& index;
    ~unthrottling() { (void)index.control({{"throttle", 0}}); }
  } guard{wheels->index()};
  // The counters are reset together with the slowdown, because wheel requests from the suite's own
  // install would satisfy the wait below at once.
  ASSERT_TRUE(wheels->index().control({{"throttle", 1000}, {"reset_stats", true}}));

  // The upgrade request is written by hand and its answer is not read, so the test can go on while
  // the service is still busy with the install.
  int editor = qv::testing::connectLoopback(slow->port());
  qv::testing::sendAll(editor, "GET " + lspTarget(*slow, "demo") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(slow->port()) + "\r\nOrigin: http://127.0.0.1:" +
                                   std::to_string(slow->port()) +
                                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // A wheel is on its way, at a crawl.
  ASSERT_TRUE(eventually(
      [&] {
        // Statistics that are not yet in the expected shape count as "not yet" and are asked for
        // again. Requests for index pages do not count either; a path must end in .whl to show
        // that a download has begun.
        auto stats = wheels->index().stats();
        if (!stats.is_object() || !stats["requests"].is_object()) return false;
        for (const auto& [path, n] : stats["requests"].items())
          if (path.ends_with(".whl")) return true;
        return false;
      },
      limit));

  std::promise<void> closed;
  auto done = closed.get_future();
  // close runs on its own thread, so that one that hangs shows up as a timeout with a message
  // instead of blocking the whole test run.
  std::thread closing([&] {
    slow->close();
    closed.set_value();
  });
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "close waited for the install";
  // Cancelled, not left to run on: a failed install leaves no tool folder behind.
  auto tool = slow->developmentTools->developmentToolPath(interpreter, qv::languageServerToolKind);
  ASSERT_TRUE(tool);
  EXPECT_TRUE(eventually([&] { return !fs::exists(*tool); }, limit)) << "the install went on";
  (void)wheels->index().control({{"throttle", 0}});
  // The slowdown is lifted before the join, so that a close which did wait for the install can
  // still come to its end and the thread can be joined.
  closing.join();
  {
    // The interrupted upgrade must not leave an entry behind in the session map once close has
    // returned.
    std::lock_guard lock(slow->lspMu);
    EXPECT_TRUE(slow->lspSessions.empty());
  }
  ::close(editor);
}

// ---------------------------------------------------------------- a fake server

// The fake records its stdin to stdin.bin in the project folder, writes stderr.bin from
// there to its stderr and then frames.bin to its stdout, starts a grandchild and puts both
// pids in pids.txt.
constexpr const char* fakeServer = R"py(import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open("pids.tmp", "w") as f:
    f.write("%d %d\n" % (os.getpid(), child.pid))
os.rename("pids.tmp", "pids.txt")
if os.path.exists("stderr.bin"):
    with open("stderr.bin", "rb") as f:
        sys.stderr.buffer.write(f.read())
    sys.stderr.buffer.flush()
if os.path.exists("frames.bin"):
    with open("frames.bin", "rb") as f:
        sys.stdout.buffer.write(f.read())
    sys.stdout.buffer.flush()
with open("stdin.bin", "wb") as rec:
    while True:
        chunk = sys.stdin.buffer.read1(1 << 20)
        if not chunk:
            break
        rec.write(chunk)
        rec.flush()
time.sleep(600)
)py";

// Runs the bridge against the scripted server above. That server sleeps on after its input ends,
// and so does its grandchild, so when both pids are gone something must have killed them; a bridge
// that merely closed the pipes would leave them running.
class FakeLanguageServer : public qv::testing::IsolatedPythonSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(python.empty());
    service = startService(dir / "projects", python);
    auto tool = service->developmentTools->developmentToolPath(python, qv::languageServerToolKind);
    ASSERT_TRUE(tool) << tool.error().message();
    // The fake is written to the path where the service looks for the tool and carries the pinned
    // version, so it is taken as the installed server and no package index is needed.
    qv::testing::writeFakeTool(*tool, "python_lsp_server", "python-lsp-server",
                               service->developmentTools->pins().languageServer,
                               {{"pylsp/__init__.py", ""}, {"pylsp/python_lsp.py", ""}, {"pylsp/__main__.py", fakeServer},
                                {"jedi/__init__.py", ""},
                                // The parser's grammars name the versions the editor is told can complete.
                                {"parso/python/grammar36.txt", ""}, {"parso/python/grammar311.txt", ""},
                                {"parso/python/grammar312.txt", ""}});
    dir.write("projects/demo/main.py", "");
  }
  void TearDown() override {
    if (service) service->close();
    // Both processes would otherwise sleep for ten minutes after a failed test. In the normal case
    // they have already ended and the signals find nobody.
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }

  fs::path project(const std::string& name = "demo") { return dir / "projects" / name; }

  // Gives both pids or an empty list. The fake writes a temporary file and renames it, so a reader
  // sees the complete line or no file, not half of it.
  std::vector<pid_t> pids(const std::string& name = "demo") {
    std::ifstream in(project(name) / "pids.txt");
    pid_t a = 0, b = 0;
    in >> a >> b;
    return a > 0 && b > 0 ? std::vector<pid_t>{a, b} : std::vector<pid_t>{};
  }

  // Opens the bridge and waits for the fake to be up.
  std::unique_ptr<WsPeer> openAndWait(const std::string& name = "demo") {
    std::string why;
    auto peer = WsPeer::open(service->port(), lspTarget(*service, name), &why);
    EXPECT_TRUE(peer) << why;
    // A pids.txt left by an earlier session would satisfy this at once, so a test that opens the
    // same project twice removes the file in between.
    EXPECT_TRUE(eventually([&] { return pids(name).size() == 2; }, limit));
    return peer;
  }

  // The fake opens this file for writing anew at each start, so it holds the input of the latest
  // server for the demo project.
  std::string recorded() { return qv::testing::readFile(project() / "stdin.bin"); }

  // False while either process runs, and also when there are no pids to look at, so a server that
  // did not start is not mistaken for one that ended.
  bool allGone() {
    auto p = pids();
    return p.size() == 2 && processGone(p[0]) && processGone(p[1]);
  }

  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

// The protocol counts the length in bytes, which is what size() gives: the two characters 中文 add
// 6, not 2.
std::string framed(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

TEST_F(FakeLanguageServer, TextMessagesReachTheServerFramedAndBinaryOnesNotAtAll) {
  auto peer = openAndWait();
  ASSERT_TRUE(peer);
  const std::string one = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"t":"中文 text"}})";
  const std::string two = R"({"jsonrpc":"2.0","method":"fragmented"})";
  // Sent first on purpose: if binary messages were passed on, these bytes would stand at the start
  // of the record and the exact comparison at the end would fail.
  ASSERT_TRUE(peer->sendBinary("binary is dropped"));
  ASSERT_TRUE(peer->sendText(one));
  // One message in two frames is joined before it is framed.
  ASSERT_TRUE(peer->sendFrame(two.substr(0, 10), Poco::Net::WebSocket::FRAME_OP_TEXT));
  // The first part went out without the final flag, so the message is still open; this
  // continuation frame closes it. The cut at 10 falls right after the key "jsonrpc", so neither
  // half is valid JSON by itself.
  ASSERT_TRUE(peer->sendFrame(two.substr(10), int(Poco::Net::WebSocket::FRAME_FLAG_FIN) | int(Poco::Net::WebSocket::FRAME_OP_CONT)));
  const std::string expected = framed(one) + framed(two);
  // Waiting for at least the expected size lets extra bytes through, and the comparison that
  // follows then reports them.
  EXPECT_TRUE(eventually([&] { return recorded().size() >= expected.size(); }, limit));
  EXPECT_EQ(recorded(), expected);
}

TEST_F(FakeLanguageServer, ServerFramesArriveAsOneTextMessageEach) {
  const std::string a = R"({"id":1,"result":"lower-case header"})";
  const std::string b = R"({"id":2,"result":"two headers, the later length wins"})";
  // The first header is in lower case. The second frame names 3 and then the true length with
  // blanks around it; taking the 3 would cut the body to {"i, which is not JSON and would end the
  // session.
  dir.write("projects/demo/frames.bin", "content-length: " + std::to_string(a.size()) + "\r\n\r\n" + a +
                                            "Content-Type: application/vscode-jsonrpc\r\nContent-Length: 3\r\n"
                                            "Content-Length:  " + std::to_string(b.size()) + " \r\n\r\n" + b);
  auto peer = openAndWait();
  ASSERT_TRUE(peer);
  auto first = peer->next(limit);
  auto second = peer->next(limit);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, a);
  EXPECT_FALSE(first->binary);
  EXPECT_EQ(second->data, b);
  EXPECT_FALSE(allGone());
}

TEST_F(FakeLanguageServer, AFeatureTheServerLogsAsFailedIsToldToTheEditor) {
  // Megabytes of log before its frames: a server whose log is not read would stall there.
  std::string flood;
  while (flood.size() < 2 * 1024 * 1024) flood += "Traceback line of the server's log\n";
  // The telling line sits between two floods, so it has to be found in the middle of the stream
  // and the log must still be drained after it. The fake writes its frames after the log; a full
  // pipe would keep them from being sent.
  dir.write("projects/demo/stderr.bin",
            flood + "2026-12-17 04:00:52,170 UTC - WARNING - pylsp.config.config - Failed to load hook pylsp_completions: "
                    "Python version 3.13 is currently not supported.\n" + flood);
  const std::string frame = R"({"id":1,"result":null})";
  dir.write("projects/demo/frames.bin", framed(frame));
  auto peer = openAndWait();
  ASSERT_TRUE(peer);
  std::optional<json> notice;
  bool framesArrived = false;
  // Both come, in either order: they travel on two pipes.
  while (!(notice && framesArrived)) {
    // The match accepts whatever comes next, so the loop sees the messages one at a time and sorts
    // them itself.
    auto m = waitFor(*peer, [](const json&) { return true; });
    ASSERT_TRUE(m) << "notice " << notice.has_value() << ", frame " << framesArrived;
    if (m->value("method", "") == "window/showMessage") {
      EXPECT_FALSE(notice) << "told twice";
      notice = m;
    } else {
      EXPECT_EQ(*m, json::parse(frame));
      framesArrived = true;
    }
  }
  // Type 1 is the protocol's number for an error message.
  EXPECT_EQ((*notice)["params"]["type"], 1);
  // The notice quotes the reason from the log line without its time, logger and hook name. The
  // versions come from the grammar files the fixture wrote: 3.11 and 3.12 are offered, while the
  // 3.6 grammar is not mentioned.
  EXPECT_EQ((*notice)["params"]["message"],
            "Python 语言服务无法提供补全: Python version 3.13 is currently not supported. "
            "本机的语言服务可为 Python 3.11、3.12 补全：请在环境菜单中为工程换用其中一个版本的环境。");
  EXPECT_FALSE(allGone());
}

TEST_F(FakeLanguageServer, ABadFrameOrAnOversizedMessageEndsTheSessionAndItsWholeTree) {
  // A case uses one of two triggers: bytes the server writes, or the size of a message the editor
  // sends. The limits are passed narrowly: 8388609 is 8 × 1024 × 1024 + 1, and 16400 padding bytes
  // exceed 16384. The oversized length must be refused from its header, as just two body bytes
  // follow it.
  struct Case {
    const char* what;
    std::string frames;         // what the server writes
    size_t editorMessage = 0;   // else: the size of a text message the editor sends
  } cases[] = {
      {"no length", "Content-Type: x\r\n\r\n{}"},
      {"negative length", "Content-Length: -2\r\n\r\n{}"},
      {"a length that is no number", "Content-Length: 2x\r\n\r\n{}"},
      {"over 8 MiB", "Content-Length: 8388609\r\n\r\n{}"},
      {"zero", "Content-Length: 0\r\n\r\n"},
      {"not JSON", "Content-Length: 5\r\n\r\nhello"},
      {"headers over 16 KiB", "X-Pad: " + std::string(16400, 'p') + "\r\nContent-Length: 2\r\n\r\n{}"},
      {"an editor message of 8 MiB and one byte", "", qv::lspMessageLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Without this, openAndWait would return on the pids of the previous case and allGone would
    // look at processes that had already ended.
    fs::remove(project() / "pids.txt", ec);
    // The last case writes no frames of its own and must not be ended by those of the case before
    // it.
    fs::remove(project() / "frames.bin", ec);
    if (!c.frames.empty()) dir.write("projects/demo/frames.bin", c.frames);
    auto peer = openAndWait();
    ASSERT_TRUE(peer);
    // The result is ignored, because the service may close the socket while the message is still
    // being sent, and the send may then fail.
    if (c.editorMessage) (void)peer->sendText(std::string(c.editorMessage, 'a'));
    EXPECT_TRUE(peer->closedWithin(limit));
    EXPECT_TRUE(eventually([&] { return allGone(); }, limit));
    EXPECT_TRUE(eventually([&] { return sessionPid(*service, "demo") == 0; }, limit));
  }
}

// An editor that stops reading holds up only its own bridge: the deletion of its project,
// the file requests of the service and close go on, and the session ends with its tree.
TEST_F(FakeLanguageServer, AnEditorThatStopsReadingHoldsNoLockOthersWait) {
  // One message larger than what both ends of the socket buffer: its send cannot finish.
  const std::string body = "\"" + std::string(qv::lspMessageLimit - 2, 'f') + "\"";
  // Two quotes and the filler give a JSON string of exactly the permitted size, so the bridge
  // accepts the frame and tries to send it on instead of ending the session for its length.
  dir.write("projects/demo/frames.bin", framed(body) + framed(body));
  dir.write("projects/other/main.py", "");
  // This client finishes the handshake and then reads nothing more.
  int stalled = qv::testing::stalledWebSocket(service->port(), lspTarget(*service, "demo"));
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(eventually([&] { return pids().size() == 2; }, limit));
  // The bridge is inside the send of the first message.
  ASSERT_TRUE(eventually([&] { return qv::testing::serverSendQueue(stalled) > 256 * 1024; }, limit));
  // Kept in a variable because pids.txt disappears with the project folder; TearDown would then
  // find no pids, which is why the test also kills these two itself at its end.
  const auto fakePids = pids();

  auto ask = [&](const std::string& method, const std::string& target) {
    int fd = qv::testing::connectLoopback(service->port());
    qv::testing::sendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer " + service->token + "\r\n\r\n");
    // The time limit turns a request that is stuck behind a lock into a failed status instead of a
    // test that hangs.
    RawReply r = qv::testing::readRawReply(fd, 30s);
    ::close(fd);
    return r;
  };
  std::thread deleting;
  RawReply deleted;
  // The deletion runs beside the file listing of another project, so the listing is answered while
  // the stalled session is being taken down. The reply is read after the join, when the thread no
  // longer writes it.
  deleting = std::thread([&] { deleted = ask("DELETE", "/api/projects?name=demo"); });
  RawReply listed = ask("GET", "/api/files?project=other");
  deleting.join();
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(project()));
  EXPECT_TRUE(eventually([&] { return processGone(fakePids[0]) && processGone(fakePids[1]); }, limit));
  EXPECT_EQ(sessionPid(*service, "demo"), 0);
  ::close(stalled);
  for (pid_t pid : fakePids) ::kill(pid, SIGKILL);
}

TEST_F(FakeLanguageServer, AnEditorMessageOfExactlyTheLimitPasses) {
  auto peer = openAndWait();
  ASSERT_TRUE(peer);
  // The filler is two bytes short to leave room for the quotes, so the message has exactly the
  // permitted size. Together with the case of one byte more it fixes the limit from both sides.
  const std::string big = "\"" + std::string(qv::lspMessageLimit - 2, 'b') + "\"";
  ASSERT_TRUE(peer->sendText(big));
  const std::string header = "Content-Length: " + std::to_string(qv::lspMessageLimit) + "\r\n\r\n";
  EXPECT_TRUE(eventually([&] { return recorded().size() >= header.size() + big.size(); }, limit));
  std::string got = recorded();
  EXPECT_EQ(got.size(), header.size() + big.size());
  EXPECT_TRUE(got.starts_with(header));
  EXPECT_FALSE(allGone());
  EXPECT_FALSE(peer->closed());
}

TEST_F(FakeLanguageServer, RefusalsStartNothing) {
  dir.write("elsewhere/linked/main.py", "");
  // The target is a real folder with a main.py, so the refusal must come from the link itself and
  // not from something missing behind it.
  fs::create_directory_symlink(dir / "elsewhere/linked", project("linked"));
  const std::string ai = "ai_0123456789abcdef0123456789abcdef";
  dir.write("projects/" + ai + "/main.py", "");
  const std::string token = "&token=" + service->token;
  // A wrong method, a foreign origin and a wrong token share one status and text, so the reply
  // does not tell which of them failed. The remaining cases carry the right token and get as far
  // as the checks of the project.
  struct Case {
    const char* what;
    std::string target;
    std::string method;
    std::optional<std::string> origin;
    int status;
    std::string body;
  } cases[] = {
      {"POST with the right token", "/lsp?project=demo" + token, "POST", std::nullopt, 401, "开发访问凭证无效"},
      {"another origin", "/lsp?project=demo" + token, "GET", "http://evil.example", 401, "开发访问凭证无效"},
      {"a wrong token", "/lsp?project=demo&token=" + std::string(64, '0'), "GET", std::nullopt, 401, "开发访问凭证无效"},
      {"a blank in the name", "/lsp?project=a%20b" + token, "GET", std::nullopt, 400,
       "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
      {"a missing folder", "/lsp?project=nothing" + token, "GET", std::nullopt, 404, "工程不存在"},
      {"a linked folder", "/lsp?project=linked" + token, "GET", std::nullopt, 404, "工程不存在"},
      {"an AI project without a binding", "/lsp?project=" + ai + token, "GET", std::nullopt, 503,
       "工程尚未配置 Python 环境"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawReply r = qv::testing::upgradeReply(service->port(), c.target, c.method, c.origin);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");  // a plain-text refusal ends with a line feed
  }
  // No pids.txt means that the fake was not started in these folders. The empty session map below
  // shows that no refused request left an entry.
  for (const auto& name : {std::string("demo"), std::string("linked"), ai}) EXPECT_TRUE(pids(name).empty()) << name;
  std::lock_guard lock(service->lspMu);
  EXPECT_TRUE(service->lspSessions.empty());
}

TEST_F(FakeLanguageServer, OpeningTheEditorLeavesARunningProjectItsLog) {
  dir.write("projects/runner/main.py", "import time\nprint('running', flush=True)\ntime.sleep(120)\n");
  ASSERT_TRUE(service->runEntry("runner", false, false));
  // Waiting for the program's own output makes sure that it really runs and owns the log before
  // the editor is opened.
  ASSERT_TRUE(eventually([&] {
    auto log = service->status().log;
    return std::find(log.begin(), log.end(), "running") != log.end();
  }, limit));
  auto peer = openAndWait();
  ASSERT_TRUE(peer);
  // The editor session is up for demo, yet the status still names the running project.
  EXPECT_EQ(service->status().project, "runner");
  ASSERT_TRUE(service->stop());
  peer->close();
  // With nothing running, the editor's project takes the log.
  fs::remove(project() / "pids.txt");
  // The log changes hands when an editor is opened, so the socket from before the stop is closed
  // and a new one is needed. Its server starts in the same folder, hence the removal of the old
  // pids.
  auto again = openAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(service->status().project, "demo");
}

TEST_F(FakeLanguageServer, TheWorkspaceAPIServesTheConfiguration) {
  auto get = [&](const std::string& target) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service->port()));
    Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + service->token);
    session.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), body);
    return std::make_pair(static_cast<int>(resp.getStatus()), json::parse(body, nullptr, false));
  };
  auto [status, body] = get("/api/lsp/config?project=demo");
  ASSERT_EQ(status, 200) << body.dump();
  // The whole object is compared, so an additional field in the answer would fail as well.
  EXPECT_EQ(body, json({{"rootUri", qv::fileURI(project().string())}, {"pythonPath", python}}));
  auto [missing, error] = get("/api/lsp/config?project=nothing");
  // The same missing project gives 404 on the socket route but 400 here, where the text comes
  // wrapped in a JSON error.
  EXPECT_EQ(missing, 400);
  EXPECT_EQ(error, json({{"error", "工程不存在"}}));
}

TEST(LanguageServerConfig, GivesTheEncodedRootAndTheInterpreter) {
  TempDir dir;
  // The expected address below contains the temporary folder's path unchanged, which holds just as
  // long as no character of it needs encoding.
  ASSERT_EQ(dir.str().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._/"),
            std::string::npos);
  const fs::path projects = dir / "my 工程/projects";
  // The service is not started: the configuration is worked out from the folders and the
  // interpreter alone.
  auto s = qv::newDeveloperService(projects.string(), "");
  s->python = "/usr/bin/python3";
  dir.write("my 工程/projects/demo/main.py", "");
  dir.write("elsewhere/main.py", "");
  fs::create_directory_symlink(dir / "elsewhere", projects / "linked");

  auto config = qv::languageServerConfig(*s, "demo");
  ASSERT_TRUE(config) << config.error().message();
  // The blank becomes %20, and each Chinese character is encoded byte by byte from its UTF-8 form:
  // 工 gives E5 B7 A5 and 程 gives E7 A8 8B. The slashes stay as they are.
  EXPECT_EQ((*config)["rootUri"], "file://" + dir.str() + "/my%20%E5%B7%A5%E7%A8%8B/projects/demo");
  EXPECT_EQ((*config)["pythonPath"], "/usr/bin/python3");

  // A linked folder gets the same answer as a missing one, although a real folder stands behind
  // the link.
  for (const char* name : {"linked", "missing"}) {
    auto refused = qv::languageServerConfig(*s, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "工程不存在");
  }
  // Colon, at sign and slash may stand in a path and stay. The percent sign must be encoded so it
  // is not read as an escape, and ? and # because they would start a query or a fragment.
  EXPECT_EQ(qv::fileURI("/a:b/c@d/100%/x?y#z"), "file:///a:b/c@d/100%25/x%3Fy%23z");
}

}  // namespace
