// The studio's notification-area icon as a panel sees it: the real program under Xvfb on a
// private session bus with the panel stand-in (testing/tray/watcher.py) as its
// StatusNotifierWatcher. And without a session bus: no icon, and closing the window quits.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/runtime_support.h"
#include "support/store_standin.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kStudio = std::string(QV_BINARY_DIR) + "/quorvix-studio";
const std::string kWatcher = std::string(QV_SOURCE_DIR) + "/testing/tray/watcher.py";
// Windows are found by this title alone, so it has to match the studio's real window title, and
// only one studio may be open on the display at a time.
const std::string kTitle = "QuorvixStudio";
// Both bounds are ceilings: a wait returns as soon as its condition holds. This one has to stay
// above the 60000 ms tray wait that env() sets by default, because a start may use all of that.
constexpr auto kStartBound = 90s;
constexpr auto kBound = 30s;

// Looks for the same absolute paths that startPanel() runs, then has Python import the modules. A
// run that cannot start or that exits with failure both come out as false, so the caller skips its
// test instead of failing it.
bool hasPanelPython() {
  return ::access("/usr/bin/python3", X_OK) == 0 && ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         qv::run(qv::Context::background(), {.program = "/usr/bin/python3", .args = {"-c", "import dbus, gi"}})
             .map([](const qv::RunResult& r) { return r.status.success(); })
             .value_or(false);
}

// Lines from a child's output, each waited for with a bound.
class Lines {
 public:
  // Borrows the descriptor and never closes it; the child process that owns the pipe has to
  // outlive this reader.
  explicit Lines(int fd) : fd_(fd) {}
  // Returns a line without its newline, or nullopt on timeout, end of output or a read error. The
  // caller cannot tell these apart.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock is checked, so a line already read is returned
      // even with no time left. After reading "a\nb" this gives "a" and keeps "b" until its
      // newline arrives.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupting signal just goes round again; the deadline check above
      // decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      // Text left in the buffer without a final newline is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The next JSON line that satisfies pred.
  std::optional<json> until(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit) {
    // One deadline covers the whole search, so a chatty child cannot stretch the wait by sending
    // lines that do not match.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      // With exceptions turned off, a line that is not JSON parses to a discarded value and is
      // passed over. Lines that pred refuses are consumed as well and cannot be waited for later.
      json j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  // Bytes read beyond the last line returned. They live only here, so a second reader on the same
  // descriptor would miss them.
  std::string buf_;
};

// Ends the studio and its children on every way out of a test body, including the early return of
// a failed ASSERT. It holds a reference, so declare it after the process it guards: locals are
// destroyed in reverse order.
struct Guard {
  qv::Process& proc;
  ~Guard() { proc.terminateTree(); }
};

class StudioTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    auto& server = qv::testing::XServer::shared();
    ASSERT_TRUE(server.ok()) << server.error();
    display = server.display();
    // The X server is shared, so a window left by an earlier test would be mistaken for this
    // test's studio.
    ASSERT_TRUE(qv::testing::findWindows(display, kTitle).empty()) << "a window with the title is already open";
    auto runtime = qv::testing::makeServiceRuntime((home / "base/python_env").string());
    ASSERT_TRUE(runtime) << runtime.error().message();
    ASSERT_EQ(store.error(), "");
    fs::create_directories(home / "tmp");
    // Becomes XDG_RUNTIME_DIR in env(), which the XDG rules want open to its owner only, hence the
    // 0700 below.
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
  }

  // Also runs after a skipped or failed SetUp, when neither process exists, hence the checks. The
  // panel goes before the bus it is connected to.
  void TearDown() override {
    if (watcher) watcher->terminateTree();
    if (busDaemon) busDaemon->terminateTree();
  }

  qv::EnvList env(const std::string& bus, const std::string& trayStartMs = "60000") const {
    qv::EnvList e;
    // rfind(prefix, 0) only tries position 0, so it gives 0 for a match and npos otherwise.
    // "HOME=/x" yields 0, which is false, and is dropped; "PATH=/bin" yields npos for every prefix
    // and is kept. The dropped names would otherwise tie the studio to the developer's own
    // session; those the tests need are set again below.
    for (auto& v : qv::testing::environWithDisplay(display))
      if (v.rfind("HOME=", 0) && v.rfind("TMPDIR=", 0) && v.rfind("XDG_", 0) && v.rfind("QUORVIX_", 0) &&
          v.rfind("DBUS_", 0) && v.rfind("LOCALAPPDATA=", 0))
        e.push_back(v);
    e.push_back("HOME=" + home.str());
    e.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    e.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    e.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    e.push_back("TMPDIR=" + (home / "tmp").string());
    e.push_back("QUORVIX_HOME=" + (home / "base").string());
    e.push_back("QUORVIX_STORE_URL=" + store.url());
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    // A loaded machine can take far longer than the program's few seconds to bring the
    // indicator and the panel together; the wait still ends well inside kStartBound.
    e.push_back("QUORVIX_TRAY_REGISTER_MS=" + trayStartMs);
    return e;
  }

  // A private session bus with the panel stand-in on it; false (and a test failure) when
  // either does not come up.
  bool startPanel(bool hold) {
    bus = "unix:path=" + (home / "bus").string();
    qv::SpawnOptions daemon;
    daemon.program = "/usr/bin/dbus-daemon";
    // The daemon prints its address once it listens; the socket file shows up before that.
    daemon.args = {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=" + bus};
    daemon.stdOut = qv::Redirect::pipe();
    auto started = qv::Process::start(daemon);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return false;
    busDaemon.emplace(std::move(*started));
    // One line is all that is needed from the daemon, so this reader can be thrown away at once.
    if (!Lines(busDaemon->stdoutFd()).next(kBound)) {
      ADD_FAILURE() << "dbus-daemon never listened";
      return false;
    }

    qv::SpawnOptions panel;
    panel.program = "/usr/bin/python3";
    panel.args = {kWatcher};
    // With --hold the panel reports an item as held and takes it only on the "accept" command.
    if (hold) panel.args.push_back("--hold");
    panel.env = env(bus);
    panel.stdIn = qv::Redirect::pipe();
    panel.stdOut = qv::Redirect::pipe();
    panel.stdErr = qv::Redirect::file((home / "watcher-errors.txt").string());
    auto panelStarted = qv::Process::start(panel);
    EXPECT_TRUE(panelStarted) << panelStarted.error().message();
    if (!panelStarted) return false;
    watcher.emplace(std::move(*panelStarted));
    // Kept for the whole test, since one read may bring in several events and the later ones wait
    // in its buffer.
    said.emplace(watcher->stdoutFd());
    if (!said->until([](const json& j) { return j.value("event", "") == "ready"; }, kBound)) {
      ADD_FAILURE() << qv::testing::readFile(home / "watcher-errors.txt");
      return false;
    }
    return true;
  }

  // One command to the panel and its answer (events before the answer are passed over).
  json ask(const std::string& command) {
    // Events that come before the answer are consumed by the search below, so wait for an event
    // you need before asking anything. With no answer in time the result is a null JSON value,
    // which then fails the caller's comparison.
    EXPECT_TRUE(watcher->writeStdin(command + "\n"));
    return said->until([](const json& j) { return !j.contains("event"); }, kBound).value_or(json());
  }

  // The label the panel clicked, or its whole answer when it clicked nothing.
  std::string clicked(const std::string& label) {
    // With no answer at all this returns "null", so a failed comparison shows what the panel
    // really said.
    json answer = ask("click " + label);
    return answer.contains("clicked") ? answer["clicked"].get<std::string>() : answer.dump();
  }

  qv::Result<qv::Process> startStudio(const std::string& bus, const std::string& trayStartMs = "60000") {
    qv::SpawnOptions o;
    o.program = kStudio;
    o.env = env(bus, trayStartMs);
    o.dir = home.str();
    o.stdOut = qv::Redirect::file((home / "studio-output.txt").string());
    o.stdErr = qv::Redirect::toStdout();
    return qv::Process::start(o);
  }

  // Joins all the startup logs under the private cache folder. A folder that does not exist yet
  // gives an empty string rather than an exception, so this can be polled from the moment the
  // studio starts.
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "cache/QuorvixStudio/logs", ec))
      if (e.path().filename().string().rfind("startup-", 0) == 0) all += qv::testing::readFile(e.path());
    return all;
  }

  // As a user closes it: the window manager's delete request.
  void closeWindow() const {
    // Takes the first match without checking, so call it only once windowMapped() has confirmed
    // that the window exists.
    json win = qv::testing::findWindows(display, kTitle)[0];
    qv::testing::x11Inspect(display, {"close", std::to_string(win["id"].get<long>())});
  }

  // A hidden window must still exist and be unmapped. With no window at all this is false for
  // either argument, so windowMapped(false) does not mistake a closed window for a hidden one.
  bool windowMapped(bool mapped) const {
    json all = qv::testing::findWindows(display, kTitle);
    return all.is_array() && all.size() == 1 && all[0]["mapped"] == mapped;
  }

  // Looks in the private runtime folder, so icon folders of a studio running in the developer's
  // own session are not counted.
  std::vector<fs::path> iconFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "run", ec))
      if (e.path().filename().string().rfind("quorvixstudio-tray-", 0) == 0) out.push_back(e.path());
    return out;
  }

  std::string display;
  qv::testing::TempDir home;
  qv::testing::StoreStandIn store;
  std::string bus;
  std::optional<qv::Process> busDaemon, watcher;
  std::optional<Lines> said;
};

}  // namespace

TEST_F(StudioTray, ThePanelShowsTheItemAndItsMenuDrivesTheStudio) {
  if (!hasPanelPython()) GTEST_SKIP() << "dbus-daemon, python3-dbus or python3-gi missing (scripts/setup installs them)";
  ASSERT_TRUE(startPanel(false));

  auto started = startStudio(bus);
  ASSERT_TRUE(started) << started.error().message();
  qv::Process studio = std::move(*started);
  Guard studioGuard{studio};
  // Has to come before the first ask(), which would swallow this event.
  auto registered = said->until([](const json& j) { return j.value("event", "") == "registered"; }, kStartBound);
  ASSERT_TRUE(registered) << qv::testing::readFile(home / "studio-output.txt") << log();
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kStartBound)) << log();

  json item = ask("inspect");
  EXPECT_EQ(item["id"], "quorvix-studio");
  EXPECT_EQ(item["title"], "QuorvixStudio");
  EXPECT_EQ(item["status"], "Active");
  EXPECT_EQ(item["png"], true) << item.dump();
  std::vector<std::string> labels;
  for (const auto& e : item["menu"]) labels.push_back(e["label"]);
  EXPECT_THAT(labels, ::testing::ElementsAre("显示", "完全退出"));
  auto folders = iconFolders();
  ASSERT_EQ(folders.size(), 1u);
  // The path the panel is given must lie in that one folder, which is what ties the item to the
  // files on disk.
  EXPECT_EQ(fs::path(item["icon"].get<std::string>()).parent_path(), folders[0]);
  // The mask drops the setuid, setgid and sticky bits, leaving exactly 0700 to compare.
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  // Closing the window hides it; "显示" brings it back.
  closeWindow();
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(false); }, kBound));
  // tryWait() carries a status only once the process has ended, so an empty result means the
  // studio is still running.
  EXPECT_FALSE(studio.tryWait().value_or(std::nullopt)) << "closing with an icon must not quit";
  EXPECT_EQ(clicked("显示"), "显示");
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kBound));
  // A middle click on the item does what "显示" does.
  closeWindow();
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(false); }, kBound));
  EXPECT_EQ(ask("activate")["activated"], true);
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kBound));

  // The bridge child the page's update check started goes with the studio.
  std::vector<int> bridge;
  // The pids are gathered while the studio runs; after the quit there would be nothing left to
  // identify the children by.
  qv::testing::eventually(
      [&] {
        bridge = qv::testing::processesWithArgument((home / "base/user_data/runtime/store_service.py").string());
        return !bridge.empty();
      },
      kBound);

  EXPECT_EQ(clicked("完全退出"), "完全退出");
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text() << log();
  // The panel must see the item leave the bus, as well as the process ending.
  EXPECT_TRUE(said->until([](const json& j) { return j.value("event", "") == "unregistered"; }, kBound));
  EXPECT_THAT(iconFolders(), ::testing::IsEmpty());
  for (int pid : bridge) EXPECT_FALSE(qv::testing::processAlive(pid)) << "bridge child " << pid;
}

// A panel slower than the tray's start: the start gives up, the item waits on for the panel,
// and once the panel takes it the icon is there after all (closing the window hides it).
TEST_F(StudioTray, APanelSlowerThanTheStartStillGetsTheIcon) {
  if (!hasPanelPython()) GTEST_SKIP() << "dbus-daemon, python3-dbus or python3-gi missing (scripts/setup installs them)";
  ASSERT_TRUE(startPanel(true));

  // One second instead of the usual sixty, so the start times out while the panel is still holding
  // the item.
  auto started = startStudio(bus, "1000");
  ASSERT_TRUE(started) << started.error().message();
  qv::Process studio = std::move(*started);
  Guard studioGuard{studio};
  // Shows that the item reached the panel, so the timeout checked next comes from the panel
  // holding it and not from a missing item.
  ASSERT_TRUE(said->until([](const json& j) { return j.value("event", "") == "held"; }, kStartBound))
      << qv::testing::readFile(home / "studio-output.txt") << log();
  ASSERT_TRUE(qv::testing::eventually([&] { return log().find("启动系统托盘失败: 创建系统托盘超时") != std::string::npos; },
                                      kStartBound))
      << log();
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kStartBound)) << log();
  EXPECT_EQ(iconFolders().size(), 1u) << "the item waits on with its icon";

  // The answer counts the items taken; exactly one was being held.
  EXPECT_EQ(ask("accept")["accepted"], 1);
  ASSERT_TRUE(qv::testing::eventually(
      [&] { return log().find("tray: the icon came after its start timed out") != std::string::npos; }, kBound))
      << log();
  EXPECT_EQ(ask("inspect")["title"], "QuorvixStudio");

  // Hiding rather than quitting is the proof that the studio now counts the late icon as present.
  closeWindow();
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(false); }, kBound));
  EXPECT_FALSE(studio.tryWait().value_or(std::nullopt)) << "closing with an icon must not quit";
  EXPECT_EQ(clicked("显示"), "显示");
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kBound));

  EXPECT_EQ(clicked("完全退出"), "完全退出");
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text() << log();
  EXPECT_THAT(iconFolders(), ::testing::IsEmpty());
}

TEST_F(StudioTray, WithoutASessionBusClosingTheWindowQuits) {
  // Nothing listens at this path and startPanel() is not called, so connecting to the bus fails.
  // The fixture's bus and panel stay empty.
  auto started = startStudio("unix:path=" + (home / "no-bus-here").string());
  ASSERT_TRUE(started) << started.error().message();
  qv::Process studio = std::move(*started);
  Guard guard{studio};
  ASSERT_TRUE(qv::testing::eventually([&] { return windowMapped(true); }, kStartBound))
      << qv::testing::readFile(home / "studio-output.txt") << log();
  ASSERT_TRUE(qv::testing::eventually([&] { return log().find("启动系统托盘失败: ") != std::string::npos; }, kBound))
      << log();
  // The wait above accepts any reason for the failure, and this then checks which one it was. A
  // different reason fails here at once with the log shown, not after a full timeout.
  EXPECT_THAT(log(), ::testing::HasSubstr("启动系统托盘失败: 添加系统托盘图标失败: "));
  EXPECT_THAT(iconFolders(), ::testing::IsEmpty());
  // Checked before the close, so that the exit below can be put down to closing the window and not
  // to the failed tray.
  EXPECT_FALSE(studio.tryWait().value_or(std::nullopt)) << "the studio runs on without its icon";

  closeWindow();
  // The same close request that only hides the window in the other tests must end the process
  // here: without an icon there would be no way to bring a hidden window back.
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text() << log();
}
