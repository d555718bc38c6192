// The AI link against the AI service stand-in over real TLS on loopback, with a real
// developer service behind it.
#include "ai/connection.h"
#include "ai/python.h"
#include "ai/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/crypto.h"
#include "base/files.h"
#include "support/ai_standin.h"
#include "support/hostile_json.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace qv {
namespace {

using qv::testing::AIStandIn;
using qv::testing::eventually;
using Event = AIStandIn::Event;
using namespace std::chrono_literals;

// Ceiling for waits that are expected to succeed. The one wait that is expected to fail, in the
// rejection test, uses a bound of its own so that a passing run does not cost the full 30 seconds.
constexpr auto kBound = 30s;
// Has the form of the ids the link makes itself, 32 lower-case hex digits. A state file that
// already holds it must keep it through pairing and restart.
const char* kDeviceId = "00112233445566778899aabbccddeeff";

// The service's answer to a claim or a resume. The defaults are what later expectations rely on:
// "tok-1" in the state file, "Demo" as the shown name, and "p1" both in request params and in
// localName.
Event accepted(const std::string& token = "tok-1", const std::string& name = "Demo", const std::string& id = "p1") {
  return {{"type", "pair.accepted"}, {"resumeToken", token}, {"project", {{"name", name}, {"id", id}}}};
}

AIStandIn::Match helloOnConnAfter(int conn) {
  return [conn](const Event& e) {
    if (e.value("event", "") != "message" || e.value("conn", 0) <= conn) return false;
    auto b = AIStandIn::body(e);
    return b.is_object() && (b["type"] == "pair.claim" || b["type"] == "pair.resume");
  };
}

// Matches by request id alone, so a test needs a new id for each request or a start index taken
// before it was sent.
AIStandIn::Match responseTo(const std::string& id) {
  return [id](const Event& e) {
    if (e.value("event", "") != "message") return false;
    auto b = AIStandIn::body(e);
    return b.is_object() && b.value("type", "") == "rpc.response" && b.value("id", "") == id;
  };
}

class AIConnectionTest : public ::testing::Test {
 protected:
  // The developer service gets its project folder inside the temporary directory, which is why
  // tests write project files under "projects/" in dir.
  void SetUp() override {
    ASSERT_TRUE(peer.ready()) << peer.error();
    dev = newDeveloperService((dir.path() / "projects").string(), "");
  }
  // Stops a running project before closing the links, so that its end still meets live hooks.
  // Waiting for each link's threads matters because onStatus captures this. Tests may have closed
  // a link already, so close must accept a second call.
  void TearDown() override {
    // A failed SetUp may have made nothing.
    if (dev && dev->status().running) (void)dev->stop();
    for (auto& l : links) {
      l->close();
      EXPECT_TRUE(l->waitThreads(kBound));
    }
  }

  // The number of the stand-in's latest connection. Its upgrade report is written before the
  // link is connected but may be read here later; a command's answer always comes after it.
  int latestConn() {
    // The command changes no setting. It serves as a barrier: once it is answered, the upgrade
    // report of a link that is already connected is in the record.
    EXPECT_TRUE(peer.command({{"cmd", "set"}}));
    auto upgrades = peer.all(AIStandIn::event("upgrade"));
    // With no upgrade on record the result is -1, which makes helloOnConnAfter match a hello on
    // whichever connection comes first.
    return upgrades.empty() ? -1 : upgrades.back()["conn"].get<int>();
  }

  // A retry delay of 300ms lets tests watch reconnects quickly, and the fixed host name makes the
  // hello text predictable to the byte.
  aiConnectionOptions options() {
    aiConnectionOptions o;
    o.endpoint = aiDeviceEndpoint(peer.host());
    o.retryDelay = 300ms;
    o.hostName = [] { return std::optional<std::string>("test-host"); };
    return o;
  }
  std::string statePath() const { return (dir.path() / "data" / "ai_connection.json").string(); }

  // Makes a link on the shared state file and wires its hooks. A test that makes several links
  // shares one status history between them, and dev->onLog then feeds the link made last.
  std::shared_ptr<aiConnection> make(aiConnectionOptions o) {
    auto l = newAIConnection(statePath(), dev, std::move(o));
    // Called from the link's own threads as well as from the test's, hence the lock around the
    // history.
    l->onStatus = [this](const AIStatus& s) {
      std::lock_guard lock(statusMu);
      statuses.push_back(s);
    };
    // dev holds this hook and the link is given dev. A shared pointer captured here would keep the
    // link alive for as long as the hook is set, so the hook takes a weak one and drops the lines
    // once the link is gone.
    dev->onLog = [w = std::weak_ptr<aiConnection>(l)](const std::string& p, std::span<const std::string> lines) {
      if (auto s = w.lock()) s->sendProjectLog(p, lines);
    };
    links.push_back(l);
    return l;
  }
  std::shared_ptr<aiConnection> make() { return make(options()); }

  // Returns a copy, so callers can search it without holding statusMu while more reports arrive.
  std::vector<std::string> statusTexts() {
    std::lock_guard lock(statusMu);
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.status);
    return out;
  }
  // Searches the history, so a state that lasted a moment still counts. To wait for a second
  // occurrence of the same text, a test must clear statuses first.
  bool sawStatus(const std::string& text) {
    return eventually([&] {
      auto all = statusTexts();
      return std::find(all.begin(), all.end(), text) != all.end();
    }, kBound);
  }
  // Looks at the present state, in contrast to sawStatus: a state that comes and goes between two
  // polls can be missed here.
  bool reaches(aiConnection& l, const std::string& text) {
    return eventually([&] { return l.status().status == text; }, kBound);
  }
  // Pairs a fresh link through the stand-in's automatic answer.
  std::shared_ptr<aiConnection> paired() {
    // The automatic answer is set before the dial so that the claim finds it. It stays set
    // afterwards, so hellos from later reconnects are accepted too until a test changes it.
    EXPECT_TRUE(peer.command({{"cmd", "set"}, {"auto", accepted()}}));
    auto l = make();
    EXPECT_TRUE(l->connect("123456"));
    EXPECT_TRUE(reaches(*l, "已连接"));
    // The status hook runs after the state has changed: wait for its report too.
    EXPECT_TRUE(sawStatus("已连接"));
    return l;
  }
  // Must give the same folder name the link uses for the paired project. The zero byte keeps the
  // two parts apart: without it, "ab" with "c" would hash like "a" with "bc". The result is "ai_"
  // and the first 32 of 64 hex digits, 35 characters in all.
  std::string localName(const std::string& projectId = "p1") {
    std::string input = aiDeviceEndpoint(peer.host());
    input.push_back('\0');
    input += projectId;
    return "ai_" + crypto::sha256Hex(input).substr(0, 32);
  }
  // Sends a request and waits for its answer's body.
  Event request(const std::string& id, const std::string& method, const std::optional<Event>& params) {
    Event cmd = {{"cmd", "request"}, {"id", id}, {"method", method}};
    // No value leaves params out of the message, while a null Event sends "params": null. The link
    // answers these two cases with different errors.
    if (params) cmd["params"] = *params;
    // Taken before the command, so the answer cannot slip in ahead of the search and an earlier
    // answer with the same id is not picked up.
    size_t from = peer.size();
    EXPECT_TRUE(peer.command(cmd));
    auto r = peer.waitFor(responseTo(id), from);
    // A timeout gives null rather than a failure here, so the caller's check of the body is what
    // reports it.
    return r ? AIStandIn::body(*r) : Event(nullptr);
  }
  int tcpCount() { return static_cast<int>(peer.all(AIStandIn::event("tcp")).size()); }

  // The AI branch's preparation as the runtime leaves it: an environment on the system's
  // interpreter, bound to the project. Other projects run on the system's interpreter. After
  // the link is made, which sets the exit hook.
  void prepareRuns() {
    dev->python = "/usr/bin/python3";
    dev->ensureAIRuntime = [this](const Ctx&, const std::string& project, const pythonProgress& progress) -> Status {
      progress("准备运行环境", 50, "");
      // The same id names the folder, goes into environment.json and is what the project is bound
      // to; the three have to agree.
      const std::string id(32, 'a');
      const auto folder = dir.path() / "python" / "environments" / id;
      std::error_code ec;
      std::filesystem::create_directories(folder / "venv" / "bin");
      // The error code overload does not throw when the link is already there, so a second
      // preparation in the same test passes through here again.
      std::filesystem::create_symlink("/usr/bin/python3", folder / "venv" / "bin" / "python3", ec);
      pythonEnvironment env{id, "Python 3", "3.11", (folder / "venv" / "bin" / "python3").string(),
                            "2026-01-01T00:00:00Z"};
      // The record has to exist before the project is bound to its id; a failed write returns
      // early and leaves the project unbound.
      if (auto st = writeJSONFile(folder / "environment.json", env.toJSON()); !st) return st;
      return dev->bindProjectEnvironment(project, id);
    };
    // Counts ends after the link has sent its event.
    dev->onExit = [inner = dev->onExit, this](const std::string& project, int code) {
      if (inner) inner(project, code);
      std::lock_guard lock(statusMu);
      exits.emplace_back(project, code);
    };
  }
  // Counts ends from all projects, so a test with several runs waits for 1, then 2.
  size_t exitCount() {
    std::lock_guard lock(statusMu);
    return exits.size();
  }
  // Starts a project whose build.qv is empty and whose main.py is script.
  void startRun(const std::string& name, const std::string& script) {
    dir.write("projects/" + name + "/build.qv", "{}");
    dir.write("projects/" + name + "/main.py", script);
    auto st = dev->runEntry(name, false, false);
    // ASSERT leaves just this helper. The calling test goes on after a failed start and fails at
    // its next wait.
    ASSERT_TRUE(st) << st.error().message();
  }
  bool runPrinted(const std::string& line) {
    return eventually([&] {
      auto log = dev->status().log;
      return std::find(log.begin(), log.end(), line) != log.end();
    }, kBound);
  }
  // The bodies of the device events from report index from on.
  std::vector<Event> deviceEvents(size_t from = 0) {
    std::vector<Event> out;
    size_t at = 0;
    for (const auto& e : peer.all([](const Event&) { return true; })) {
      // The index counts reports of every kind because from comes from peer.size(). With from at
      // 3, reports 0, 1 and 2 are skipped whether or not they are device events. The increment
      // stands first in the condition so that it runs for each report.
      if (at++ < from || e.value("event", "") != "message") continue;
      auto b = AIStandIn::body(e);
      if (b.is_object() && b.value("type", "") == "device.event") out.push_back(b);
    }
    return out;
  }

  // Declaration order matters here: peer works inside dir, and trust takes its path from peer.
  // Destruction runs in reverse, so the folder goes last.
  qv::testing::TempDir dir;
  AIStandIn peer{dir.path()};
  qv::testing::ScopedEnv trust{"SSL_CERT_FILE", peer.caFile()};
  std::shared_ptr<developerService> dev;
  // Guards statuses and exits, which are filled by hooks on other threads.
  std::mutex statusMu;
  std::vector<AIStatus> statuses;
  std::vector<std::pair<std::string, int>> exits;
  // Keeps each link made by a test, so that TearDown can close it even when the test returned
  // early on a failed ASSERT.
  std::vector<std::shared_ptr<aiConnection>> links;
};

// Goes through the whole life of a pairing: claim, storage, close and resume by a second link on
// the same file. The device id from the older file must appear in the hello, the saved state and
// the resume.
TEST_F(AIConnectionTest, PairsStoresThePairingSafelyAndResumesAfterARestart) {
  // An older file, readable by everyone.
  std::filesystem::create_directories(dir.path() / "data");
  dir.write("data/ai_connection.json", std::string("{\"deviceId\":\"") + kDeviceId + "\"}");
  ::chmod(statePath().c_str(), 0644);
  // Starts before the link is made, so the token would be counted if pairing itself logged it.
  qv::testing::LogCapture logs;

  auto l = paired();
  auto hello = peer.waitFor(helloOnConnAfter(0));
  ASSERT_TRUE(hello);
  // Compares the raw text, not the parsed body, because key order and the closing newline are part
  // of what is checked.
  EXPECT_EQ((*hello)["text"],
            std::string("{\"code\":\"123456\",\"device\":{\"appVersion\":\"2.0.33\",\"capabilities\":[\"project.sync\","
                        "\"project.prepare\",\"project.run\",\"project.logs\",\"tools.colors\",\"tools.inspector\","
                        "\"mcp.windows.v1\",\"python.eval\",\"python.invoke\"],\"id\":\"") +
                kDeviceId +
                "\",\"name\":\"test-host\",\"platform\":\"windows\",\"syncProtocolVersion\":2,"
                "\"windowsVersion\":\"Windows\"},\"type\":\"pair.claim\"}\n");
  auto texts = statusTexts();
  // A text that is missing gets the index texts.size(). The ASSERT below therefore proves that the
  // final state was reported, and a missing earlier state makes its EXPECT_LT fail.
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  ASSERT_LT(at("已连接"), static_cast<long>(texts.size()));
  EXPECT_LT(at("正在连接"), at("正在验证连接"));
  EXPECT_LT(at("正在验证连接"), at("已连接"));
  EXPECT_EQ(l->status(), (AIStatus{true, "已连接", "Demo"}));

  // The file has its own key order, with deviceId first, unlike the sorted keys of the hello.
  EXPECT_EQ(qv::testing::readFile(statePath()),
            std::string("{\"deviceId\":\"") + kDeviceId + "\",\"resumeToken\":\"tok-1\",\"project\":\"Demo\",\"projectId\":\"p1\"}");
  struct stat st {};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions. The file began as 0644,
  // so saving must narrow it to its owner rather than keep the old mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A restart: the new link resumes with what the file holds.
  l->close();
  // close ends the connection but keeps the pairing, so the project name stays in the status;
  // disconnect empties it.
  EXPECT_EQ(l->status(), (AIStatus{false, "未连接", "Demo"}));
  ASSERT_TRUE(l->waitThreads(kBound));
  // Used as a connection number: with one connection made so far this is 1, and the resume must
  // come on a higher one.
  int before = tcpCount();
  auto again = make();
  // A new link shows no project name until it is accepted, although the file already holds "Demo".
  EXPECT_EQ(again->status(), (AIStatus{false, "未连接", ""}));
  // An empty code with a saved token makes the link send pair.resume instead of pair.claim.
  again->startConnection("", again->saved().resumeToken);
  auto resume = peer.waitFor(helloOnConnAfter(before));
  ASSERT_TRUE(resume);
  auto body = AIStandIn::body(*resume);
  EXPECT_EQ(body["type"], "pair.resume");
  EXPECT_EQ(body["resumeToken"], "tok-1");
  EXPECT_EQ(body["device"]["id"], kDeviceId);
  EXPECT_FALSE(body.contains("code"));
  EXPECT_TRUE(reaches(*again, "已连接"));

  // The token belongs in the file and the hello; the captured log and the status texts must not
  // contain it.
  EXPECT_EQ(logs.count("tok-1"), 0u);
  for (const auto& s : statusTexts()) EXPECT_EQ(s.find("tok-1"), std::string::npos);
}

// The device id identifies the installation, not the pairing. disconnect writes back empty token
// and project fields but keeps the id, and the next link on the same file finds it.
TEST_F(AIConnectionTest, MakesADeviceIdOnceAndKeepsItThroughDisconnect) {
  auto l = paired();
  std::string id = l->saved().deviceId;
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  l->disconnect();
  EXPECT_EQ(l->status(), (AIStatus{false, "未连接", ""}));
  EXPECT_EQ(qv::testing::readFile(statePath()),
            "{\"deviceId\":\"" + id + "\",\"resumeToken\":\"\",\"project\":\"\",\"projectId\":\"\"}");
  ASSERT_TRUE(l->waitThreads(kBound));
  auto again = make();
  EXPECT_EQ(again->saved(), (aiSavedState{id, "", "", ""}));
}

// A file that does not parse, has a field of the wrong type or is not an object is dropped as a
// whole. In the second case even the readable "abc" is replaced by a new id, not kept.
TEST_F(AIConnectionTest, AnUnreadableStateFileStartsAFreshPairing) {
  for (const char* content : {"not json", "{\"deviceId\":\"abc\",\"resumeToken\":5}", "[]"}) {
    SCOPED_TRACE(content);
    dir.write("data/ai_connection.json", content);
    auto l = make();
    // The id is random, so the expected state borrows it; the comparison then proves that the
    // other three fields are empty.
    auto saved = l->saved();
    EXPECT_TRUE(RE2::FullMatch(saved.deviceId, "[0-9a-f]{32}")) << saved.deviceId;
    EXPECT_EQ(saved, (aiSavedState{saved.deviceId, "", "", ""}));
    EXPECT_EQ(qv::testing::readFile(statePath()),
              "{\"deviceId\":\"" + saved.deviceId + "\",\"resumeToken\":\"\",\"project\":\"\",\"projectId\":\"\"}");
  }
}

// Both checks come before connect touches anything: the file, the status history and the
// connection count must be the same after each refusal.
TEST_F(AIConnectionTest, ConnectRefusesBadCodesAndAMissingHostWithoutDialling) {
  auto l = make();
  auto noHost = options();
  noHost.endpoint = "";
  auto unconfigured = make(noHost);
  // The code must be exactly six digits over the whole string. The case with a trailing newline
  // catches a pattern whose end anchor also matches just before a final line break.
  struct Case {
    std::shared_ptr<aiConnection> link;
    const char* code;
    const char* message;
  } cases[] = {
      {l, "12345", "请输入六位数字连接码"},     {l, "12a456", "请输入六位数字连接码"},
      {l, " 123456", "请输入六位数字连接码"},   {l, "1234567", "请输入六位数字连接码"},
      {l, "123456\n", "请输入六位数字连接码"},  {unconfigured, "123456", "未配置 AI 服务地址"},
  };
  // Read after both links exist, because making a link can itself write a new device id.
  std::string file = qv::testing::readFile(statePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto st = c.link->connect(c.code);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(c.link->status(), (AIStatus{false, "未连接", ""}));
  }
  EXPECT_EQ(qv::testing::readFile(statePath()), file);
  EXPECT_TRUE(statusTexts().empty());
  EXPECT_EQ(tcpCount(), 0);
}

// The first case has a good certificate from an unknown CA, the second a trusted CA but a
// certificate for another host. Both have to stop at TLS, before the HTTP upgrade carries anything
// to the peer.
TEST_F(AIConnectionTest, UnverifiablePeersFailTheDialBeforeAnyUpgradeAndAreRetried) {
  qv::testing::TempDir empty;
  // An empty certificate file leaves the library with no CA to trust. Pointing the variable at it
  // replaces the fixture's value for the length of one case.
  std::string noCA = empty.write("none.pem", "").string();
  struct Case {
    const char* name;
    bool trustCA;
    const char* leaf;
  } cases[] = {{"CA not trusted", false, "localhost"}, {"leaf for other.test", true, "other.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::ScopedEnv file("SSL_CERT_FILE", c.trustCA ? peer.caFile() : noCA);
    // The certificate folder is a second source of trust; an empty one keeps the system's CAs out
    // of the result.
    qv::testing::ScopedEnv folder("SSL_CERT_DIR", empty.str());
    ASSERT_TRUE(peer.command({{"cmd", "set"}, {"leaf", c.leaf}}));
    int before = tcpCount();
    auto l = make();
    ASSERT_TRUE(l->connect("123456"));
    // rfind with start position 0 tests for a prefix; the rest of the text is the cause, checked
    // on its own below.
    ASSERT_TRUE(eventually([&] { return l->status().status.rfind("连接失败：", 0) == 0; }, kBound))
        << l->status().status;
    EXPECT_NE(l->status().status.find("certificate verify failed"), std::string::npos) << l->status().status;
    // The retry dials again.
    EXPECT_TRUE(eventually([&] { return tcpCount() >= before + 2; }, kBound));
    l->close();
    // The threads have to end inside this scope, since the next case changes the environment and
    // the certificate they would otherwise dial with.
    ASSERT_TRUE(l->waitThreads(kBound));
    EXPECT_TRUE(peer.all(AIStandIn::event("upgrade")).empty());
  }
}

// However reading fails, the link must drop the connection, report it and come back with its token
// rather than the code. One link goes through all cases, so each also proves that the last
// recovery was complete.
TEST_F(AIConnectionTest, ReadFailuresEndTheConnectionAndResume) {
  // The read limit is 24 MiB, 24 * 1048576 = 25165824 bytes. The last case sends one byte more;
  // the test that follows sends exactly the limit and stays connected.
  struct Case {
    const char* name;
    Event cmd;
  } cases[] = {
      {"abrupt close", {{"cmd", "abort"}}},
      {"not JSON", {{"cmd", "send"}, {"text", "this is not json"}}},
      {"numeric id", {{"cmd", "send"}, {"text", "{\"type\":\"rpc.request\",\"id\":7,\"method\":\"device.info\"}"}}},
      {"over the read limit", {{"cmd", "send"}, {"json", {{"type", "noise"}}}, {"size", 25165825}}},
  };
  auto l = paired();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reaches(*l, "已连接"));
    // Taken before the failure is provoked, so the hello awaited below must belong to the
    // reconnect.
    int conn = latestConn();
    {
      // Without clearing, the drop reported in the previous case would satisfy sawStatus at once.
      std::lock_guard lock(statusMu);
      statuses.clear();
    }
    peer.command(c.cmd);  // a send into a dropped connection may fail at the stand-in
    EXPECT_TRUE(sawStatus("连接已断开，正在重试"));
    auto hello = peer.waitFor(helloOnConnAfter(conn));
    ASSERT_TRUE(hello);
    EXPECT_EQ(AIStandIn::body(*hello)["type"], "pair.resume");
    EXPECT_TRUE(reaches(*l, "已连接"));
  }
}

// The counterpart to the failures above. A message of 25165824 bytes with an unknown type is
// passed over, and a request in a binary frame is handled like one in a text frame.
TEST_F(AIConnectionTest, AcceptsAMessageOfExactlyTheReadLimitAndBinaryJSON) {
  auto l = paired();
  int conn = latestConn();
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"type", "noise"}}}, {"size", 25165824}}));
  size_t from = peer.size();
  Event req = {{"type", "rpc.request"}, {"id", "b1"}, {"method", "device.info"}, {"params", {{"projectId", "p1"}}}};
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", req}, {"binary", true}}));
  auto r = peer.waitFor(responseTo("b1"), from);
  ASSERT_TRUE(r);
  // The same connection number shows that the answer did not come from a link that had dropped and
  // resumed in between.
  EXPECT_EQ((*r)["conn"], conn);
  EXPECT_TRUE(AIStandIn::body(*r)["ok"].get<bool>());
  EXPECT_EQ(l->status().status, "已连接");
  auto texts = statusTexts();
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), "连接已断开，正在重试") == texts.end());
}

// A request whose params nest to depth levels of lists (the message itself adds two).
std::string nestedRequest(const std::string& id, size_t depth) {
  return "{\"type\":\"rpc.request\",\"id\":\"" + id +
         "\",\"method\":\"device.info\",\"params\":{\"projectId\":\"p1\",\"x\":" +
         qv::testing::nestedLists(depth) + "}}";
}

TEST_F(AIConnectionTest, DeepMessagesUpToTheLimitAreAnsweredDeeperOnesEndTheConnectionAndItResumes) {
  auto l = paired();
  // Two levels come from the message and its params, so maxDepth - 2 lists reach exactly maxDepth
  // and are answered, while maxDepth - 1 lists reach maxDepth + 1 and end the connection. The last
  // case repeats the accepted depth to show that two drops leave no trace.
  struct Case {
    size_t depth;
    bool answered;
  } cases[] = {{1, true}, {100, true}, {json::maxDepth - 2, true}, {json::maxDepth - 1, false},
               {50000, false}, {json::maxDepth - 2, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    ASSERT_TRUE(reaches(*l, "已连接"));
    int conn = latestConn();
    {
      std::lock_guard lock(statusMu);
      statuses.clear();
    }
    const std::string id = "deep" + std::to_string(++n);
    size_t from = peer.size();
    ASSERT_TRUE(peer.command({{"cmd", "send"}, {"text", nestedRequest(id, c.depth)}}));
    if (c.answered) {
      auto r = peer.waitFor(responseTo(id), from);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["conn"], conn);
      EXPECT_TRUE(AIStandIn::body(*r)["ok"].get<bool>()) << (*r)["text"];
      // An empty history after the answer means the link did not drop and recover on the way.
      EXPECT_TRUE(statusTexts().empty());
      continue;
    }
    EXPECT_TRUE(sawStatus("连接已断开，正在重试"));
    auto hello = peer.waitFor(helloOnConnAfter(conn));
    ASSERT_TRUE(hello);
    EXPECT_EQ(AIStandIn::body(*hello)["type"], "pair.resume");
    ASSERT_TRUE(reaches(*l, "已连接"));
    // The resumed link answers, and the message that ended the last one got no answer.
    auto r = request(id + "-after", "device.info", Event{{"projectId", "p1"}});
    EXPECT_EQ(r["ok"], true) << r;
    // Checked after a later request has been answered, so an answer to the deep message would
    // already be on record.
    EXPECT_TRUE(peer.all(responseTo(id)).empty());
  }
}

// An empty message falls back to a fixed text. A rejection clears token and project but keeps the
// device id, and unlike a lost connection it ends the retries.
TEST_F(AIConnectionTest, ARejectionWithoutMessageClearsThePairingAndStops) {
  auto l = paired();
  std::string id = l->saved().deviceId;
  int before = tcpCount();
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"type", "pair.rejected"}, {"message", ""}}}}));
  ASSERT_TRUE(reaches(*l, "配对失败"));
  EXPECT_EQ(l->status(), (AIStatus{false, "配对失败", ""}));
  EXPECT_EQ(l->saved(), (aiSavedState{id, "", "", ""}));
  EXPECT_EQ(qv::testing::readFile(statePath()),
            "{\"deviceId\":\"" + id + "\",\"resumeToken\":\"\",\"project\":\"\",\"projectId\":\"\"}");
  // Several retry intervals pass without a dial.
  EXPECT_FALSE(eventually([&] { return tcpCount() > before; }, 1500ms));
}

// Trimming covers Unicode spaces such as the ideographic space, the no-break space and the em
// space, not just ASCII ones. A space inside the message stays.
TEST_F(AIConnectionTest, ARejectionWithAMessageShowsItWithoutSurroundingWhiteSpace) {
  struct Case {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"  连接码已过期 \n", "连接码已过期"},
      {"\u3000连接码已过期\u3000\u3000", "连接码已过期"},
      {"\u00a0\t连接码 已过期\u2003\r\n", "连接码 已过期"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // A rejection clears the pairing, so each case needs a link that has been paired anew.
    auto l = paired();
    ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"type", "pair.rejected"}, {"message", c.sent}}}}));
    EXPECT_TRUE(reaches(*l, c.shown)) << l->status().status;
    l->close();
    ASSERT_TRUE(l->waitThreads(kBound));
  }
}

// A claim does not give up the existing pairing until the service accepts it. After the code's
// attempt fails, the retry falls back to the stored token, so an unsuccessful code costs the user
// nothing.
TEST_F(AIConnectionTest, ConnectWhilePairedClaimsAndARefusedUpgradeRetriesWithTheOldToken) {
  auto l = paired();
  int before = latestConn();
  // With no automatic answer the claim stays open, and the saved token is still "tok-1" when the
  // next attempt starts.
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"auto", nullptr}}));
  ASSERT_TRUE(l->connect("654321"));
  auto claim = peer.waitFor(helloOnConnAfter(before));
  ASSERT_TRUE(claim);
  EXPECT_EQ(AIStandIn::body(*claim)["type"], "pair.claim");
  EXPECT_EQ(AIStandIn::body(*claim)["code"], "654321");
  // The service does not answer; the next attempt's upgrade is refused.
  int claimConn = (*claim)["conn"];
  // Must be set before the second connect, or that attempt could get through its upgrade.
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"refuse", true}}));
  ASSERT_TRUE(l->connect("654321"));
  ASSERT_TRUE(eventually([&] { return l->status().status.rfind("连接失败：", 0) == 0; }, kBound));
  // The HTTP status of the refused upgrade has to appear in the text shown to the user.
  EXPECT_NE(l->status().status.find("403"), std::string::npos) << l->status().status;
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"refuse", false}, {"auto", accepted("tok-2")}}));
  auto resume = peer.waitFor(helloOnConnAfter(claimConn));
  ASSERT_TRUE(resume);
  EXPECT_EQ(AIStandIn::body(*resume)["type"], "pair.resume");
  EXPECT_EQ(AIStandIn::body(*resume)["resumeToken"], "tok-1");
  // The hello is recorded before the service's answer reaches the link, so the new token has to be
  // waited for.
  EXPECT_TRUE(eventually([&] { return l->saved().resumeToken == "tok-2"; }, kBound));
}

TEST_F(AIConnectionTest, DisconnectDuringAStalledHandshakeStaysDisconnected) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"stall", true}}));
  auto l = make();
  ASSERT_TRUE(l->connect("123456"));
  // The TCP report shows that the dial has left the connect step and is waiting in the handshake,
  // the state this test needs.
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("tcp")));
  EXPECT_EQ(l->status().status, "正在连接");
  l->disconnect();
  EXPECT_EQ(l->status(), (AIStatus{false, "未连接", ""}));
  ASSERT_TRUE(l->waitThreads(kBound));
  // Asked again once the threads have ended: the interrupted dial must not write its own result
  // over the disconnected state.
  EXPECT_EQ(l->status(), (AIStatus{false, "未连接", ""}));
  EXPECT_EQ(tcpCount(), 1);
  EXPECT_EQ(statusTexts().back(), "未连接");
}

TEST_F(AIConnectionTest, CloseAndDisconnectEndTheLinkWithANormalClose) {
  for (bool unpair : {false, true}) {
    SCOPED_TRACE(unpair ? "disconnect" : "close");
    auto l = paired();
    // The loop closes two connections, and the index keeps the second round from finding the close
    // report of the first.
    const size_t from = peer.size();
    unpair ? l->disconnect() : l->close();
    // The service saw a close frame, not a dropped connection (1006).
    auto closed = peer.waitFor(AIStandIn::event("ws_closed"), from);
    ASSERT_TRUE(closed);
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(closed->value("code", 0), 1000);
  }
}

// A closing handshake waits for the peer's own close frame, and a peer that has stopped reading
// does not send one. closeLimit bounds that wait.
TEST_F(AIConnectionTest, AServiceThatNeverAnswersTheCloseHoldsItOnlyForItsLimit) {
  auto o = options();
  o.closeLimit = 200ms;
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"auto", accepted()}}));
  auto l = make(o);
  ASSERT_TRUE(l->connect("123456"));
  ASSERT_TRUE(reaches(*l, "已连接"));
  ASSERT_TRUE(peer.command({{"cmd", "stop_reading"}}));
  // Without its limit the close would wait for an answer that never comes.
  auto closing = std::async(std::launch::async, [&] { l->close(); });
  EXPECT_EQ(closing.wait_for(kBound), std::future_status::ready);
  closing.wait();
  EXPECT_EQ(l->status(), (AIStatus{false, "未连接", "Demo"}));
  EXPECT_TRUE(peer.command({{"cmd", "resume_reading"}}));
}

TEST_F(AIConnectionTest, CloseWakesASleepingRetry) {
  auto o = options();
  o.endpoint = "wss://127.0.0.1:1/api/device";  // nothing listens there
  // Much longer than kBound, so the threads can end in time only if close wakes the sleeping
  // retry.
  o.retryDelay = 1h;
  auto l = make(o);
  ASSERT_TRUE(l->connect("123456"));
  ASSERT_TRUE(eventually([&] { return l->status().status.rfind("连接失败：", 0) == 0; }, kBound));
  l->close();
  EXPECT_TRUE(l->waitThreads(kBound));
}

// Shows the gates in order: pairing first, then decoding of params, then the project id, then the
// method. No automatic answer is set, so the link stays connected but not accepted until the test
// says so.
TEST_F(AIConnectionTest, GatesRequestsBeforeRouting) {
  auto l = make();
  ASSERT_TRUE(l->connect("123456"));
  auto hello = peer.waitFor(helloOnConnAfter(0));
  ASSERT_TRUE(hello);
  // Before "pair.accepted": dropped without an answer.
  ASSERT_TRUE(peer.command({{"cmd", "request"}, {"id", "early"}, {"method", "device.info"}, {"params", {{"projectId", "p1"}}}}));
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", accepted()}}));
  ASSERT_TRUE(reaches(*l, "已连接"));

  // Null params decode to an empty object and so fail on the project id, while a list or a missing
  // value fails in decoding. A numeric project id counts as a mismatch, not as a decoding error.
  // "tools.call" passes the gate and fails on its own argument.
  struct Case {
    const char* name;
    const char* method;
    std::optional<Event> params;
    bool ok;
    std::string message;
  } cases[] = {
      {"params null", "device.info", Event(nullptr), false, "设备工程授权不匹配，请重新配对"},
      {"params a list", "device.info", Event::array({1}), false, "params: cannot decode array into an object"},
      {"params missing", "device.info", std::nullopt, false, "params: unexpected end of JSON input"},
      {"wrong project id", "device.info", Event{{"projectId", "p2"}}, false, "设备工程授权不匹配，请重新配对"},
      {"numeric project id", "device.info", Event{{"projectId", 1}}, false, "设备工程授权不匹配，请重新配对"},
      {"unknown method", "project.frobnicate", Event{{"projectId", "p1"}}, false, "不支持的设备指令：project.frobnicate"},
      {"threaded method", "tools.call", Event{{"projectId", "p1"}}, false, "图色会话编号无效"},
      {"device.status", "device.status", Event{{"projectId", "p1"}}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("r" + std::to_string(++n), c.method, c.params);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ok"], c.ok);
    if (!c.ok) {
      // Compares the whole error object, so a further field in it would fail as well.
      EXPECT_EQ(r["error"], (Event{{"message", c.message}}));
    } else {
      EXPECT_FALSE(r.contains("error"));
    }
  }
  // Checked last, when later requests on the same connection have been answered and an answer to
  // "early" would be on record.
  EXPECT_TRUE(peer.all(responseTo("early")).empty());
}

TEST_F(AIConnectionTest, DeviceInfoReportsTheProjectInSortedKeys) {
  auto l = paired();
  // The folder exists but has no build.qv yet. projectExists depends on that file, so the first
  // answer says false and the second, after the write, true.
  std::filesystem::create_directories(dir.path() / "projects" / localName());
  {
    size_t from = peer.size();
    ASSERT_TRUE(peer.command({{"cmd", "request"}, {"id", "i1"}, {"method", "device.info"}, {"params", {{"projectId", "p1"}}}}));
    auto r = peer.waitFor(responseTo("i1"), from);
    ASSERT_TRUE(r);
    // Needs the raw text: parsing into an Event would hide the key order that is being checked.
    EXPECT_EQ((*r)["text"],
              "{\"id\":\"i1\",\"ok\":true,\"result\":{\"capabilities\":[\"mcp.windows.v1\",\"python.eval\",\"python.invoke\"],"
              "\"environmentReady\":false,\"project\":\"Demo\",\"projectExists\":false,\"pythonBusy\":false,"
              "\"running\":false,\"taskId\":\"\",\"toolSessions\":0},\"type\":\"rpc.response\"}\n");
  }
  dir.write("projects/" + localName() + "/build.qv", "{}");
  auto r = request("i2", "device.info", Event{{"projectId", "p1"}});
  EXPECT_EQ(r["result"]["projectExists"], true);
}

TEST_F(AIConnectionTest, ANewProjectNameIsStoredAndShownTheSameNameIsNot) {
  auto l = paired();
  // Comparing content would not show a needless save, as it would write the same bytes. The inode
  // does, as long as a save puts a new file in place of the old one.
  auto inode = [&] {
    struct stat st {};
    ::stat(statePath().c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  size_t shown = statusTexts().size();
  auto same = request("s1", "device.status", Event{{"projectId", "p1"}, {"projectName", "Demo"}});
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(statusTexts().size(), shown);

  auto renamed = request("s2", "device.status", Event{{"projectId", "p1"}, {"projectName", "Renamed"}});
  EXPECT_EQ(renamed["result"]["project"], "Renamed");
  EXPECT_EQ(l->status(), (AIStatus{true, "已连接", "Renamed"}));
  EXPECT_EQ(l->saved().project, "Renamed");
  EXPECT_NE(qv::testing::readFile(statePath()).find("\"project\":\"Renamed\""), std::string::npos);
  std::lock_guard lock(statusMu);
  ASSERT_GT(statuses.size(), shown);
  // Read without waiting, so the link has to store and report the new name before it answers the
  // request that brought it.
  EXPECT_EQ(statuses.back(), (AIStatus{true, "已连接", "Renamed"}));
}

// A limit of 0 refuses the first threaded request already. It gets an answer instead of silence,
// and requests handled on the reader itself are not counted against the limit.
TEST_F(AIConnectionTest, ThreadedRequestsBeyondTheLimitAreAnswered) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"auto", accepted()}}));
  auto o = options();
  o.maxThreadedRequests = 0;
  auto l = make(o);
  ASSERT_TRUE(l->connect("123456"));
  ASSERT_TRUE(reaches(*l, "已连接"));
  auto r = request("t1", "python.eval", Event{{"projectId", "p1"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"]["message"], "设备请求过多，请稍后重试");
  auto inline_ = request("t2", "device.info", Event{{"projectId", "p1"}});
  EXPECT_EQ(inline_["ok"], true);
}

// The log owner as the developer service's runs set it.
void ownLog(developerService& dev, const std::string& project) {
  // Runs and log calls on other threads read the project under the same mutex.
  std::lock_guard lock(dev.mu);
  dev.project = project;
}

// Drives the log and exit hooks directly, without a process. Lines and exits of another project
// must be dropped, and those of the paired one go out in call order under the project's shown
// name.
TEST_F(AIConnectionTest, SendsThePairedProjectsLogLinesAndExitCode) {
  auto l = paired();
  auto logs = [&](size_t from) {
    std::vector<Event> out;
    for (const auto& e : peer.all(AIStandIn::messageOfType("device.event")))
      if (e.value("event", "") == "message") out.push_back(AIStandIn::body(e));
    // Clamps the start, so an index beyond the events gives an empty list instead of an iterator
    // past the end.
    return std::vector<Event>(out.begin() + static_cast<long>(std::min(from, out.size())), out.end());
  };
  ownLog(*dev, "other_project");
  dev->appendLog("not ours");
  dev->onExit("other_project", 1);
  ownLog(*dev, localName());
  // 16384 bytes is the line limit. This line goes out whole; the next has 16385, so its final "c"
  // is cut and the mark is put in its place.
  const std::string exact(16384, 'a');
  const std::string over = std::string(16384, 'b') + "c";
  dev->appendLog(exact);
  dev->appendLog(over);
  dev->appendLog("bad \xff byte <&>");
  dev->onExit(localName(), 3);
  dev->onExit(localName(), -1);
  ASSERT_TRUE(eventually([&] { return logs(0).size() >= 5; }, kBound));
  auto got = logs(0);
  // The wait accepts five or more; this check then rules out a sixth, such as one from the other
  // project. Five is three lines and two exits.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["event"], "project.log");
  EXPECT_EQ(got[0]["data"]["message"], exact + "\n");
  EXPECT_EQ(got[0]["data"]["level"], "i");
  EXPECT_EQ(got[0]["data"]["module"], "Demo");
  EXPECT_TRUE(RE2::FullMatch(got[0]["data"]["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << got[0]["data"]["time"];
  EXPECT_EQ(got[1]["data"]["message"], std::string(16384, 'b') + "\n[日志内容过长，已截断]\n");
  // The byte 0xff is not valid UTF-8 and arrives as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(got[2]["data"]["message"], "bad \xef\xbf\xbd byte <&>\n");
  EXPECT_EQ(got[3], (Event{{"data", {{"exitCode", 3}, {"module", "Demo"}}}, {"event", "project.exit"}, {"type", "device.event"}}));
  EXPECT_EQ(got[4]["data"]["exitCode"], -1);
  // The raw text escapes markup characters.
  auto raw = peer.all(AIStandIn::messageOfType("device.event"));
  // Index 2 is the same event as got[2]. In the parsed body the escapes have turned back into the
  // characters, so they show in the raw text alone.
  EXPECT_NE(raw[2]["text"].get<std::string>().find("\\u003c\\u0026\\u003e"), std::string::npos);

  // Disconnected: nothing goes out.
  l->close();
  dev->appendLog("while closed");
  dev->onExit(localName(), 0);
  ASSERT_TRUE(l->waitThreads(kBound));
  // Counted after the link's threads have ended, so no late write can add a sixth event.
  EXPECT_EQ(logs(0).size(), 5u);
}

// Once the peer stops reading, the socket buffers fill and a write blocks. The write limit must
// turn that into a lost connection, and the project that produces the output must not be held up
// by it.
TEST_F(AIConnectionTest, APeerThatStopsReadingDropsTheLinkWithinTheWriteLimit) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"auto", accepted()}}));
  auto o = options();
  o.client.writeLimit = 1s;
  auto l = make(o);
  ASSERT_TRUE(l->connect("123456"));
  ASSERT_TRUE(reaches(*l, "已连接"));
  int conn = latestConn();
  ASSERT_TRUE(peer.command({{"cmd", "stop_reading"}, {"conn", conn}}));
  ownLog(*dev, localName());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // One line would fit into the buffers, so lines of 4000 bytes are written until a write gets
  // stuck.
  std::thread flood([&] {
    const std::string line(4000, 'z');
    while (!stop) {
      dev->appendLog(line);
      ++written;
    }
  });
  // EXPECT, not ASSERT, while the flood runs: an early return would destroy a joinable
  // std::thread, which terminates the program.
  EXPECT_TRUE(sawStatus("连接已断开，正在重试"));
  // The project's output goes on.
  int seen = written;
  // More than 100 further lines show that appendLog keeps returning after the link was dropped.
  EXPECT_TRUE(eventually([&] { return written > seen + 100; }, kBound));
  stop = true;
  flood.join();
  auto hello = peer.waitFor(helloOnConnAfter(conn));
  ASSERT_TRUE(hello);
  EXPECT_EQ(AIStandIn::body(*hello)["type"], "pair.resume");
  EXPECT_TRUE(reaches(*l, "已连接"));
}

// Takes the three cases in turn: nothing running, another project running, the paired project
// running. All answer running false, since the answer speaks for the paired project and not for
// the machine.
TEST_F(AIConnectionTest, ProjectStopEndsOnlyThePairedProjectsRun) {
  auto l = paired();
  prepareRuns();
  const Event params{{"projectId", "p1"}};
  const Event stopped{{"running", false}};

  auto idle = request("x1", "project.stop", params);
  EXPECT_EQ(idle["ok"], true) << idle;
  EXPECT_EQ(idle["result"], stopped);

  startRun("plain", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  ASSERT_TRUE(runPrinted("up"));
  auto other = request("x2", "project.stop", params);
  EXPECT_EQ(other["ok"], true) << other;
  EXPECT_EQ(other["result"], stopped);
  // The other project must have survived the request, although the answer said that nothing is
  // running.
  auto still = dev->status();
  EXPECT_TRUE(still.running);
  EXPECT_EQ(still.project, "plain");
  ASSERT_TRUE(dev->stop());

  // The script sleeps for 120 seconds, longer than kBound, so an end within the test comes from
  // the stop.
  startRun(localName(), "import time\nprint('ai up', flush=True)\ntime.sleep(120)\n");
  ASSERT_TRUE(runPrinted("ai up"));
  ASSERT_TRUE(dev->status().running);
  auto ours = request("x3", "project.stop", params);
  EXPECT_EQ(ours["ok"], true) << ours;
  EXPECT_EQ(ours["result"], stopped);
  // stop has waited for the end.
  EXPECT_FALSE(dev->status().running);
  EXPECT_EQ(dev->status().log.back(), "进程退出: exit status 1");

  // The gate still holds for this method.
  auto foreign = request("x4", "project.stop", Event{{"projectId", "p2"}});
  EXPECT_EQ(foreign["error"]["message"], "设备工程授权不匹配，请重新配对");
}

TEST_F(AIConnectionTest, ARealRunOfTheAIProjectSendsItsLinesAndExitCode) {
  auto l = paired();
  prepareRuns();
  size_t from = peer.size();
  startRun(localName(),
           "import sys\n"
           "out = sys.stdout.buffer\n"
           "out.write(b'a' * 16384 + b'\\n')\n"
           "out.write(b'b' * 16384 + b'c\\n')\n"
           "out.write(b'bad \\xff byte <&>\\n')\n"
           "out.flush()\n"
           "sys.exit(3)\n");
  ASSERT_TRUE(eventually([&] { return exitCount() == 1; }, kBound));
  std::vector<Event> events;
  ASSERT_TRUE(eventually([&] {
    events = deviceEvents(from);
    return !events.empty() && events.back().value("event", "") == "project.exit";
  }, kBound));

  std::vector<std::string> messages;
  for (const auto& e : events)
    if (e["event"] == "project.log") {
      EXPECT_EQ(e["data"]["module"], "Demo");
      messages.push_back(e["data"]["message"]);
    }
  const std::vector<std::string> printed{std::string(16384, 'a') + "\n",
                                         std::string(16384, 'b') + "\n[日志内容过长，已截断]\n",
                                         "bad \xef\xbf\xbd byte <&>\n"};
  // The run can add lines of its own around the script's. The search asks for the three printed
  // lines next to each other and in order, wherever they start.
  auto first = std::search(messages.begin(), messages.end(), printed.begin(), printed.end());
  EXPECT_NE(first, messages.end()) << "the printed lines are not among the events in order";
  EXPECT_EQ(messages.back(), "进程退出: exit status 3\n");
  EXPECT_EQ(events.back(), (Event{{"data", {{"exitCode", 3}, {"module", "Demo"}}},
                                  {"event", "project.exit"},
                                  {"type", "device.event"}}));

  // Another project's run sends nothing; what its end wrote is on the wire before the answer
  // to a later request.
  size_t before = peer.size();
  startRun("plain", "print('not for the service')\n");
  ASSERT_TRUE(eventually([&] { return exitCount() == 2; }, kBound));
  ASSERT_TRUE(runPrinted("not for the service"));
  auto r = request("after", "device.status", Event{{"projectId", "p1"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(deviceEvents(before).empty()) << deviceEvents(before).front();
}

// A reader that has lost its connection cancels that connection's Python call; a newer
// connection, which begins under mu, cannot start its own call between the reader's check of
// its generation and that cancel.
TEST_F(AIConnectionTest, ALostConnectionCancelsItsCallBeforeANewerConnectionCanBegin) {
  auto l = paired();
  // A call made by hand, with a context of its own, takes the place of a running Python request.
  // The link's reader finds it in pythonCall and cancels it.
  auto lost = std::make_shared<aiPythonCall>();
  lost->ctx = Context::withCancel(Context::background());
  // Shared with the callback, which may still run after a failed ASSERT has left the test's frame.
  auto newerCouldBegin = std::make_shared<std::promise<bool>>();
  auto seen = newerCouldBegin->get_future();
  lost->ctx->onDone([l, newerCouldBegin] {
    // Runs on the reader, inside its cancel: tried from another thread, as a retry would.
    std::thread([&] {
      // Asks from a second thread because a thread may not try a std::mutex it already holds. The
      // join keeps the cancel waiting until the result is set, so the answer describes the moment
      // of the cancel.
      std::unique_lock lock(l->mu, std::try_to_lock);
      newerCouldBegin->set_value(lock.owns_lock());
    }).join();
  });
  // The callback holds the link and the link holds the call, a cycle that clearing pythonCall
  // breaks. As a destructor it also runs when an ASSERT returns early.
  struct Installed {
    aiConnection& link;
    ~Installed() {
      std::lock_guard lock(link.pythonMu);
      link.pythonCall = nullptr;
    }
  } installed{*l};
  {
    std::lock_guard lock(l->pythonMu);
    l->pythonCall = lost;
  }
  int conn = latestConn();
  ASSERT_TRUE(peer.command({{"cmd", "abort"}, {"conn", conn}}));
  ASSERT_EQ(seen.wait_for(kBound), std::future_status::ready) << "the lost connection's call was not cancelled";
  // False means that mu was held during the cancel, so a retry would have had to wait for it to
  // finish.
  EXPECT_FALSE(seen.get()) << "a newer connection could begin while the lost one was still cancelling";
  EXPECT_TRUE(sawStatus("连接已断开，正在重试"));
  EXPECT_TRUE(reaches(*l, "已连接"));
}

TEST_F(AIConnectionTest, TaskRecordsAndManifestEntriesKeepTheirOwnKeyOrderOnTheWire) {
  auto l = paired();
  prepareRuns();
  const std::string project = "projects/" + localName() + "/";
  dir.write(project + "build.qv", "{}");
  dir.write(project + "b.py", "print(1)\n");
  std::filesystem::create_directories(dir.path() / project / "a");
  // Returns the text as sent, since a parsed body no longer tells in which order the keys were
  // written.
  auto raw = [&](const std::string& id, const std::string& method, const Event& params) {
    size_t from = peer.size();
    EXPECT_TRUE(peer.command({{"cmd", "request"}, {"id", id}, {"method", method}, {"params", params}}));
    auto r = peer.waitFor(responseTo(id), from);
    return r ? (*r)["text"].get<std::string>() : std::string();
  };

  // Entries are sorted by path. A directory has size 0 and no sha256 key on the wire; "print(1)\n"
  // is 9 bytes and "{}" is 2.
  const std::vector<manifestEntry> entries{{"a", "directory", 0, ""},
                                           {"b.py", "file", 9, crypto::sha256Hex("print(1)\n")},
                                           {"build.qv", "file", 2, crypto::sha256Hex("{}")}};
  EXPECT_EQ(raw("m1", "project.manifest", Event{{"projectId", "p1"}}),
            "{\"id\":\"m1\",\"ok\":true,\"result\":{\"entries\":["
            "{\"path\":\"a\",\"type\":\"directory\",\"size\":0},"
            "{\"path\":\"b.py\",\"type\":\"file\",\"size\":9,\"sha256\":\"" + entries[1].sha256 + "\"},"
            "{\"path\":\"build.qv\",\"type\":\"file\",\"size\":2,\"sha256\":\"" + entries[2].sha256 + "\"}],"
            "\"manifestSha256\":\"" + manifestHash(entries) + "\"},\"type\":\"rpc.response\"}\n");

  // Starts a preparation and polls until its state is no longer running. An answer without a state
  // counts as running, so the poll goes on.
  auto taskOf = [&](const std::string& id) {
    auto started = request(id, "project.prepare", Event{{"projectId", "p1"}});
    std::string taskId = started["result"].value("taskId", "");
    EXPECT_TRUE(eventually([&] {
      // The record grows with each request, so its size gives every poll a new id.
      auto r = request(id + "-poll" + std::to_string(peer.size()), "project.task", Event{{"projectId", "p1"}, {"taskId", taskId}});
      return r["result"].value("state", "running") != "running";
    }, kBound));
    return taskId;
  };
  std::string taskId = taskOf("k1");
  EXPECT_EQ(raw("k1-record", "project.task", Event{{"projectId", "p1"}, {"taskId", taskId}}),
            "{\"id\":\"k1-record\",\"ok\":true,\"result\":{\"taskId\":\"" + taskId +
                "\",\"state\":\"completed\",\"message\":\"工程环境已就绪\",\"progress\":100,"
                "\"result\":{\"completed\":true,\"running\":false}},\"type\":\"rpc.response\"}\n");

  // Replaced once the first task is over. The failure comes after a report of 72 percent, and the
  // record must keep that number while its message and error both take the failure's text.
  dev->ensureAIRuntime = [](const Ctx&, const std::string&, const pythonProgress& progress) -> Status {
    progress("安装 quorvix SDK", 72, "");
    return fail("安装 quorvix SDK 失败: <boom>");
  };
  taskId = taskOf("k2");
  EXPECT_EQ(raw("k2-record", "project.task", Event{{"projectId", "p1"}, {"taskId", taskId}}),
            "{\"id\":\"k2-record\",\"ok\":true,\"result\":{\"taskId\":\"" + taskId +
                "\",\"state\":\"failed\",\"message\":\"安装 quorvix SDK 失败: \\u003cboom\\u003e\",\"progress\":72,"
                "\"error\":\"安装 quorvix SDK 失败: \\u003cboom\\u003e\"},\"type\":\"rpc.response\"}\n");

  // Other answers stay sorted.
  EXPECT_EQ(raw("s1", "project.stop", Event{{"projectId", "p1"}}),
            "{\"id\":\"s1\",\"ok\":true,\"result\":{\"running\":false},\"type\":\"rpc.response\"}\n");
}

// While the SDK installs, the task's message is the installer's latest line, as in the log.
TEST_F(AIConnectionTest, TheTaskMessageFollowsEveryProgressReportTheInstallersLinesIncluded) {
  auto l = paired();
  dir.write("projects/" + localName() + "/build.qv", "{}");
  // message is what the task should show: the detail when there is one, otherwise the text of the
  // step.
  struct Report {
    std::string text;
    int percent;
    std::string detail, message;
  };
  const std::vector<Report> reports{
      {"安装 quorvix SDK", 72, "", "安装 quorvix SDK"},
      {"安装 quorvix SDK", 72, "Collecting quorvix", "Collecting quorvix"},
      {"安装 quorvix SDK", 72, "Downloading quorvix-1.3.36-py3-none-any.whl (12 kB)",
       "Downloading quorvix-1.3.36-py3-none-any.whl (12 kB)"},
      {"检查并安装 build.qv 工程依赖", 96, "", "检查并安装 build.qv 工程依赖"},
  };
  // The preparation reports one step, then waits until the test has seen it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    size_t seen = 0;
    void let(size_t n) {
      std::lock_guard lock(mu);
      seen = n;
      cv.notify_all();
    }
  };
  // Shared with the preparation, which runs on another thread and may outlast the test's frame.
  auto gate = std::make_shared<Gate>();
  // Opens the gate for good on every way out of the test. SIZE_MAX is above each index, so a
  // preparation still waiting after a failed ASSERT goes on at once.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->let(SIZE_MAX); }
  } release{gate};
  dev->ensureAIRuntime = [gate, reports](const Ctx&, const std::string&, const pythonProgress& progress) -> Status {
    for (size_t i = 0; i < reports.size(); ++i) {
      progress(reports[i].text, reports[i].percent, reports[i].detail);
      std::unique_lock lock(gate->mu);
      // Report i passes once seen is at least i + 1: the first needs let(1). The bound turns a
      // test that stopped checking into a failed task instead of a hang.
      if (!gate->cv.wait_for(lock, kBound, [&] { return gate->seen > i; })) return fail("never seen");
    }
    return ok();
  };
  auto started = request("p", "project.prepare", Event{{"projectId", "p1"}});
  const std::string taskId = started["result"].value("taskId", "");
  ASSERT_FALSE(taskId.empty()) << started;
  int n = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].message);
    Event record;
    EXPECT_TRUE(eventually([&] {
      record = request("q" + std::to_string(++n), "project.task", Event{{"projectId", "p1"}, {"taskId", taskId}})["result"];
      return record.value("message", "") == reports[i].message;
    }, kBound)) << record;
    EXPECT_EQ(record.value("progress", -1), reports[i].percent);
    gate->let(i + 1);
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually([&] {
    lines.clear();
    for (const auto& e : deviceEvents())
      if (e.value("event", "") == "project.log") lines.push_back(e["data"].value("message", ""));
    // Further log lines may follow the reports, so the wait asks for enough lines and the
    // comparison below looks at the first ones.
    return lines.size() >= reports.size();
  }, kBound));
  std::vector<std::string> want;
  for (const auto& r : reports) want.push_back("[环境] " + r.message + "\n");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), want.size())), want);
}

TEST(AIWireTest, DecodesDeviceMessages) {
  // Key names match in either case, text after the first JSON value is ignored, and null counts as
  // an absent field. A field of the wrong type or a top level that is neither an object nor null
  // is an error, as is empty text.
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* id;
  } cases[] = {
      {R"({"type":"rpc.request","id":"a","method":"m","params":{"x":1}})", true, "rpc.request", "a"},
      {R"({"TYPE":"pair.accepted","resumeToken":"t","project":{"name":"n","id":"i"}} trailing)", true, "pair.accepted", ""},
      {R"({"type":"x","id":null})", true, "x", ""},
      {"null", true, "", ""},
      {R"({"type":"x","id":7})", false, "", ""},
      {R"({"type":"x","project":"p"})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = decodeDeviceMessage(c.text);
    ASSERT_EQ(bool(m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->id, c.id);
  }
  auto m = decodeDeviceMessage(R"({"type":"pair.accepted","resumeToken":"t","project":{"name":"n","id":"i"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->resumeToken, "t");
  EXPECT_EQ(m->project.name, "n");
  EXPECT_EQ(m->project.id, "i");
  // Params that are absent stay unset, which keeps them apart from params sent as null.
  EXPECT_FALSE(m->params);
}

TEST(AIWireTest, EndpointFromTheServiceHost) {
  // Accepts a host with an optional port from 1 to 65535 and nothing else. A scheme, user, path,
  // space or empty port gives an empty endpoint, the same value that makes connect report a
  // missing service address.
  struct Case {
    const char* host;
    const char* endpoint;
  } cases[] = {
      {"ai.example.com", "wss://ai.example.com/api/device"},
      {"localhost:8443", "wss://localhost:8443/api/device"},
      {"10.0.0.2:9", "wss://10.0.0.2:9/api/device"},
      {"", ""},
      {"ai.example.com/evil", ""},
      {"user@ai.example.com", ""},
      {"ai.example.com:", ""},
      {"ai.example.com:0", ""},
      {"https://ai.example.com", ""},
      {" ai.example.com", ""},
      {"ai.example.com:70000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aiDeviceEndpoint(c.host), c.endpoint) << c.host;
}

// The event as a tree through the general writer: what the direct writer must match byte for byte.
std::string projectLogThroughTree(const std::string& module, const std::string& line, const std::string& time) {
  // The limit counts bytes and may cut through a character; the JSON writer then replaces the
  // partial bytes. The mark comes after the cut and the newline after both, so neither counts
  // towards the limit.
  std::string message = line.size() > aiLogLineLimit ? line.substr(0, aiLogLineLimit) + aiLogCutMark : line;
  message.push_back('\n');
  json::Value event = json::Value::object();
  event["type"] = "device.event";
  event["event"] = "project.log";
  event["data"] = json::Value{{"time", time}, {"module", module}, {"message", message}, {"level", "i"}};
  return aiMessageText(event);
}

TEST(AIWireTest, ProjectLogEventIsWrittenAsTheJSONWriterWritesIt) {
  const std::string chinese = "中文日志：运行完成";
  struct Case {
    std::string name, module, line;
  };
  // The last three cases move the cut through a Chinese character of three bytes: limit - 1 keeps
  // one of its bytes, limit - 2 keeps two and limit - 3 keeps it whole. The control characters are
  // given with a length because a leading zero byte would otherwise end the string.
  const std::vector<Case> cases{
      {"empty", "Demo", ""},
      {"plain", "Demo", "hello world"},
      {"quotes and backslashes", "Demo", R"(say "hi" \ C:\path\to)"},
      {"html characters", "<b>&amp;</b>", "a <tag> & more"},
      {"control characters", "Demo", std::string("\0\x01\b\t\n\v\f\r\x1b\x1f\x7f", 12)},
      {"line and paragraph separators", "Demo", "a\u2028b\u2029c"},
      {"chinese", "演示工程", chinese},
      {"emoji", "Demo", "\U0001F600 done"},
      {"lone bytes", "Demo", "bad \xff \x80 \xc0\xc1 \xf5 byte"},
      {"cut sequences", "\xe4\xb8", "\xe4\xb8x \xf0\x9f\x98 y \xe4"},
      {"overlong and surrogate", "Demo", "\xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80"},
      {"invalid then separator", "Demo", "\xf0\xe2\x80\xa8"},
      {"exactly at the limit", "Demo", std::string(aiLogLineLimit, 'a')},
      {"one byte past the limit", "Demo", std::string(aiLogLineLimit + 1, 'b')},
      {"escapes past the limit", "Demo", std::string(aiLogLineLimit + 10, '"')},
      {"limit cuts a character", "Demo", std::string(aiLogLineLimit - 1, 'a') + chinese},
      {"limit cuts after a character's second byte", "Demo", std::string(aiLogLineLimit - 2, 'a') + chinese},
      {"limit falls after a whole character", "Demo", std::string(aiLogLineLimit - 3, 'a') + chinese},
  };
  for (const auto& c : cases)
    for (const std::string time : {"2026-12-16T10:00:00Z", "2026-12-16T18:00:00+08:00"})
      EXPECT_EQ(aiProjectLogText(c.module, c.line, time), projectLogThroughTree(c.module, c.line, time)) << c.name;

  // Short strings of mostly non-ASCII bytes reach every branch of the UTF-8 check.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string alphabet = "\x80\x8f\x90\x9f\xa0\xa8\xbf\xc0\xc2\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff a\"<\n";
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 6, enough for a sequence to be cut off, followed by another or to end
    // the line.
    std::string line(next() % 7, ' ');
    // The lowest bit of this generator simply alternates, as multiplier and increment are both
    // odd. Dropping the low 8 bits keeps such short cycles out of the choice of characters.
    for (char& ch : line) ch = alphabet[(next() >> 8) % alphabet.size()];
    ASSERT_EQ(aiProjectLogText("m", line, "t"), projectLogThroughTree("m", line, "t")) << ::testing::PrintToString(line);
  }
}

TEST(AIWireTest, ParamsHoldDoublesAndAreWrittenWithSortedKeysAndWholeNumbers) {
  // Each number is decoded as a double, 100 and 2 included, so code that reads params has a single
  // number type to handle.
  auto p = decodeRequestParams(json::Value::parse(R"({"z":100,"a":{"y":1.5,"b":[2,-3]},"m":"<x>"})"));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)["z"].is_number_float());
  EXPECT_TRUE((*p)["a"]["b"][0].is_number_float());
  // A double with a whole value is written without a fraction, 100 and not 100.0, so decoding to
  // doubles does not show on the wire.
  EXPECT_EQ(aiMessageText(*p), "{\"a\":{\"b\":[2,-3],\"y\":1.5},\"m\":\"\\u003cx\\u003e\",\"z\":100}\n");
  EXPECT_EQ(aiMessageText(json::Value::parse("[1e300, 0.0, -0.5]")), "[1e+300,0,-0.5]\n");
}

}  // namespace
}  // namespace qv
