// SDK desktop tools started through POST /api/sdk-tool: real tool processes of the SDK
// stand-in in a real project environment with their windows on a private X server, tools
// without a usable display, and the fault switch for tools that die at once.
#include "workspace/sdk_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <re2/re2.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "common/python_child.h"
#include "support/developer_world.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qv::testing::DeveloperWorld;

namespace {

// The display and the fault switch every tool of the suite's services is started with.
std::mutex toolEnvMu;
std::string display;
std::string fault;

// Given to the services as a function, not as a fixed list, so a display or fault set by a test
// applies to tools started later without restarting a service. The lock is needed because requests
// are handled on other threads than the test's.
qv::EnvList toolEnviron() {
  std::lock_guard lock(toolEnvMu);
  qv::EnvList env = qv::testing::environWithDisplay(display);
  env.push_back("QUORVIX_SDK_TOOL_FAULT=" + fault);
  return env;
}

// A status of 0 means that no HTTP answer was received; post has then already recorded the
// failure.
struct Reply {
  int status = 0;
  json body;
};

Reply post(qv::developerService& s, const json& body) {
  Reply r;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(s.port()));
    // The two arguments are seconds and microseconds, so this is two minutes; a start on a slow
    // machine may keep the request open for long.
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest req("POST", "/api/sdk-tool", Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + s.token);
    const std::string text = body.dump();
    // The length has to be set before sendRequest, which sends the headers. It counts the bytes of
    // the serialized text, not its characters.
    req.setContentLength(static_cast<std::streamsize>(text.size()));
    session.sendRequest(req) << text;
    Poco::Net::HTTPResponse resp;
    std::string got;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), got);
    r.status = resp.getStatus();
    r.body = json::parse(got, nullptr, false);
  } catch (const Poco::Exception& e) {
    ADD_FAILURE() << e.displayText();
  }
  return r;
}

// Uses lstat, so a link would report its own mode and not that of its target. A missing path gives
// 0, which matches none of the expected modes.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SDKTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::developerServiceOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.environ = toolEnviron;
    world = new DeveloperWorld(o);
    // The world object is kept even when it cannot be used, because SetUp reads the reason from
    // it.
    if (!world->unusable().empty()) return;
    env = world->environment("3.11");
    // A second service over the same folders whose start window is wide, for tools that
    // die at once: on a loaded machine even a failing interpreter may need its time.
    o.sdkToolWait = 120s;
    wide = qv::newDeveloperService(world->projectsRoot(), "", o);
    for (auto* s : {&world->service(), wide.get()}) {
      auto started = s->start();
      ASSERT_TRUE(started) << started.error().message();
    }
  }
  static void TearDownTestSuite() {
    // The second service works on folders that belong to the world, so it is closed and released
    // before the world is deleted.
    if (wide) wide->close();
    wide.reset();
    world->service().close();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    // An unusable environment is a failure here, not a skip, so the suite cannot pass without
    // having run a tool.
    if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
    ASSERT_FALSE(env.empty());
    auto& x = qv::testing::XServer::shared();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start: " << x.error();
    setDisplay(x.display());
    setFault("");
    // The test's own name serves as project name, so tests do not share a project folder or an SDK
    // copy.
    project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    world->makeProject(project, "{}");
    auto bound = world->service().bindProjectEnvironment(project, env);
    ASSERT_TRUE(bound) << bound.error().message();
    // The SDK's source tree, copied so a test may break it.
    sdk = (world->dir() / ("sdk-" + project)).string();
    fs::copy(std::string(QV_SOURCE_DIR) + "/testing/sdk/src", sdk, fs::copy_options::recursive);
    // Also undoes what an earlier test did to the source setting, since the services outlive the
    // single test.
    for (auto* s : {&world->service(), wide.get()}) s->sdkSource = sdk;
  }
  void TearDown() override {
    // Catches tools whose test stopped before closing their window; they would otherwise stay on
    // the shared X server.
    for (pid_t pid : started) ::kill(pid, SIGTERM);
  }

  // Takes the interpreter from the project's binding and uses the result unchecked, so it may be
  // called only after SetUp has bound the project.
  static std::string python() { return *world->service().pythonForProject(project); }
  // Both services write to this one log and it grows over the suite, so tests search it from the
  // end or compare it with an earlier copy.
  static fs::path logFile() { return world->dir() / "logs/sdk_tools.log"; }
  static std::string log() { return qv::testing::readFile(logFile()); }
  static void setFault(const std::string& value) {
    std::lock_guard lock(toolEnvMu);
    fault = value;
  }
  static void setDisplay(const std::string& value) {
    std::lock_guard lock(toolEnvMu);
    display = value;
  }
  // An ended process keeps its /proc entry until its parent collects it, so this turns true only
  // when the tool has been reaped, not merely when it has ended.
  static bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  static inline DeveloperWorld* world = nullptr;
  static inline std::shared_ptr<qv::developerService> wide;
  static inline std::string env;
  static inline std::string project;
  std::string sdk;
  std::vector<pid_t> started;
};

TEST_F(SDKTools, AStartedToolShowsItsWindowUntilTheUserClosesIt) {
  const std::string& x = qv::testing::XServer::shared().display();
  for (bool withSource : {true, false}) {
    SCOPED_TRACE(withSource ? "with the SDK source" : "from the installed SDK");
    // The second round clears the source, so the tool must come from the SDK installed in the
    // project's environment.
    if (!withSource) world->service().sdkSource.clear();
    Reply r = post(world->service(), {{"project", project}, {"tool", "colors"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["started"], true);
    EXPECT_EQ(r.body["tool"], "colors");
    const pid_t pid = r.body.value("pid", 0);
    ASSERT_GT(pid, 0);
    started.push_back(pid);
    EXPECT_EQ(::kill(pid, 0), 0) << "the tool outlives the request";

    std::string environ = qv::testing::readFile("/proc/" + std::to_string(pid) + "/environ");
    const std::string folder = (fs::path(world->projectsRoot()) / project).string();
    // Entries in this file end with a zero byte. Including it in the search pins the end of the
    // value, so a longer path that merely begins with the folder does not match.
    EXPECT_THAT(environ, HasSubstr(std::string("QUORVIX_PROJECT_ROOT=") + folder + '\0'));
    EXPECT_THAT(environ, HasSubstr("QUORVIX_PROJECT_NAME=" + project + '\0'));
    std::error_code ec;
    const std::string cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    // The working folder shows which SDK is meant: the source tree if one is set, otherwise the
    // folder of the interpreter.
    EXPECT_EQ(cwd, withSource ? sdk : fs::path(python()).parent_path().string());

    const std::string source = withSource ? sdk : "";
    const std::string header = "] tool=colors python=" + python() + " sdk_source=" + source + "\n";
    const std::string text = log();
    // The search runs backwards because earlier starts, among them the first round's, may be in
    // the same log.
    auto at = text.rfind(header);
    ASSERT_NE(at, std::string::npos) << text;
    auto open = text.rfind("\n[", at);
    ASSERT_NE(open, std::string::npos);
    // The match begins at the line feed, so two characters, the line feed and the bracket, are
    // skipped. What remains up to the closing bracket is the time, such as
    // 2030-01-02T03:04:05+08:00.
    const std::string stamp = text.substr(open + 2, at - open - 2);
    EXPECT_TRUE(RE2::FullMatch(stamp, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << stamp;

    // The window the user sees, named as the page names the tool; closing it ends the tool,
    // and the service reaps it.
    json windows;
    EXPECT_TRUE(qv::testing::eventually([&] {
      windows = qv::testing::findWindows(x, "图色检索");
      return windows.is_array() && windows.size() == 1 && windows[0].value("mapped", false);
    }, 60s)) << windows.dump() << "\n" << log();
    // The failure is already recorded; going on would index a window that may not exist.
    if (windows.size() != 1) continue;
    EXPECT_EQ(::kill(pid, 0), 0) << "the tool runs while its window is open";
    EXPECT_EQ(qv::testing::x11Inspect(x, {"close", std::to_string(windows[0]["id"].get<long>())}), json(true));
    EXPECT_TRUE(qv::testing::eventually([&] { return gone(pid); }, 60s)) << "the tool still runs after its window was closed";
    // No window may be left over, since the next round expects to find exactly one with this
    // title.
    EXPECT_EQ(qv::testing::findWindows(x, "图色检索"), json::array());
  }
  // The log and its folder are open to their owner alone.
  EXPECT_EQ(modeOf(logFile()), 0600u);
  EXPECT_EQ(modeOf(logFile().parent_path()), 0700u);
}

TEST_F(SDKTools, WithoutAUsableDisplayTheToolFailsWithItsReason) {
  const std::string prefix = "SDK 工具启动后立即退出: ";
  struct Case {
    const char* what;
    std::string display;
    std::string tool;
    std::string reason;
  } cases[] = {
      {"no display at all", "", "windows", "窗口查找无法打开窗口：没有可用的图形桌面（未设置 DISPLAY）"},
      // A display number no server of this machine serves.
      {"a display nobody serves", ":65000", "inspector", "控件检索无法打开窗口：无法连接图形桌面 :65000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setDisplay(c.display);
    // Goes to the service with the long start window, so a tool that takes a while to fail on a
    // loaded machine is still reported as having ended at once.
    Reply r = post(*wide, {{"project", project}, {"tool", c.tool}});
    ASSERT_EQ(r.status, 400) << r.body.dump();
    const std::string error = r.body.value("error", "");
    EXPECT_THAT(error, StartsWith(prefix + "["));
    // The reason must follow directly after the header line of this start, without a traceback or
    // other output in between.
    EXPECT_THAT(error, HasSubstr("] tool=" + c.tool + " python=" + python() + " sdk_source=" + sdk + "\n" + c.reason));
  }
}

TEST_F(SDKTools, AToolThatDiesAtOnceIsAFailureWithTheEndOfItsLog) {
  const std::string prefix = "SDK 工具启动后立即退出: ";
  // Output of an earlier start stays out of a later start's report.
  setFault("flood");
  Reply flood = post(*wide, {{"project", project}, {"tool", "inspector"}});
  ASSERT_EQ(flood.status, 400) << flood.body.dump();
  const std::string floodError = flood.body.value("error", "");
  ASSERT_THAT(floodError, StartsWith(prefix));
  const std::string tail = floodError.substr(prefix.size());
  EXPECT_LE(tail.size(), qv::sdkToolTailLimit);
  // The cut may fall inside a character, whose remaining bytes are then dropped. A UTF-8 character
  // has at most four bytes, so no more than three are lost.
  EXPECT_GE(tail.size(), qv::sdkToolTailLimit - 3);
  EXPECT_TRUE(qv::isValidUTF8(tail));
  // The log is trimmed before the comparison because the reported text does not carry the final
  // line feed.
  const std::string whole(qv::trimSpace(log()));
  EXPECT_TRUE(whole.ends_with(tail)) << "the last bytes of the log";
  EXPECT_THAT(tail, HasSubstr("工具输出"));

  setFault("traceback");
  Reply traceback = post(*wide, {{"project", project}, {"tool", "windows"}});
  ASSERT_EQ(traceback.status, 400) << traceback.body.dump();
  const std::string error = traceback.body.value("error", "");
  // The report begins with the bracket of this start's own header. The flood before it is in the
  // same log, and the last check of this part shows that none of it came along.
  EXPECT_THAT(error, StartsWith(prefix + "["));
  EXPECT_THAT(error, HasSubstr("] tool=windows python=" + python() + " sdk_source=" + sdk + "\n"));
  EXPECT_THAT(error, HasSubstr("ImportError: quorvix tool fault"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("工具输出")));

  setFault("exit");
  Reply quiet = post(*wide, {{"project", project}, {"tool", "colors"}});
  ASSERT_EQ(quiet.status, 400) << quiet.body.dump();
  // This fault leaves no message to look for, so the header line of the start is what the report
  // must at least contain.
  EXPECT_THAT(quiet.body.value("error", ""), StartsWith(prefix + "["));
}

TEST_F(SDKTools, RefusalsStartNoTool) {
  world->dir().write("projects/unbound/main.py", "");
  world->service().python = "/usr/bin/python3";  // a default interpreter does not stand in
  const std::string broken = (world->dir() / "broken-sdk").string();
  fs::copy(sdk, broken, fs::copy_options::recursive);
  // The copy is complete apart from this one module, so the refusal must come from a check of the
  // folder's content and not of its existence.
  fs::remove(fs::path(broken) / "quorvix/windows/ui/web_window.py");
  struct Case {
    const char* what;
    std::string project, tool;
    std::string sdkSource;
    std::string error;  // a prefix
  } cases[] = {
      {"a tool name in capitals", project, "Windows", sdk, "未知的 SDK 工具"},
      {"a blank project", "  ", "colors", sdk, "未选择工程"},
      {"a project name against the rule", "a/b", "colors", sdk, "工程名称只能包含"},
      {"a missing project", "nothing", "colors", sdk, "工程不存在"},
      {"an unbound project", "unbound", "colors", sdk, "当前工程的 Python 环境不可用: "},
      {"an SDK source without its window module", project, "colors", broken, "本地 SDK 源码目录不可用: " + broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, because one of them uses the broken copy and the others need the
    // complete one to reach the check they are about.
    world->service().sdkSource = c.sdkSource;
    // A start writes its header line to the log, so an unchanged log shows that no tool was
    // launched.
    const std::string before = log();
    Reply r = post(world->service(), {{"project", c.project}, {"tool", c.tool}});
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body.value("error", ""), StartsWith(c.error));
    EXPECT_EQ(log(), before) << "no start was logged";
  }
}

// Limits count bytes, and each of these Chinese characters takes three. For "中文" with a limit of 5
// the cut falls at byte 1, inside the first character, so the tail moves on to byte 3 and keeps 文.
// With "a中文" and 6 the cut at byte 1 is already a boundary and nothing more is dropped.
TEST(SDKToolTail, KeepsTheLastBytesFromACharacterBoundary) {
  struct Case {
    std::string text;
    size_t limit;
    std::string tail;
  } cases[] = {
      {"short", 10, "short"},
      {"abcdef", 3, "def"},
      {"a中文", 4, "文"},  // the cut falls inside 中: the whole character goes
      {"a中文", 6, "中文"},
      {"中文", 5, "文"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::utf8Tail(c.text, c.limit), c.tail) << c.text << " " << c.limit;
}

}  // namespace
