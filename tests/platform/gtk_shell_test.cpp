// The GTK window under Xvfb, driven through tools/gtk_shell_probe and looked at from the
// X server's side (tests/tools/x11_inspect.py): what opens, what the page renders, what
// reaches the bound object and the opener, and how the program ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/resources.h"
#include "common/python_child.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = std::string(QV_BINARY_DIR) + "/tools/gtk_shell_probe";
const std::string kTitle = "Quorvix 探针窗口";
// Upper limit for polling, not a delay: a wait ends as soon as its condition holds, so a slow
// machine costs time and not a failure.
constexpr auto kBound = 30s;

using qv::testing::RGB;
using qv::testing::XServer;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kBound) {
  return qv::testing::eventually(cond, limit);
}

// HOME and the XDG folders point into the test's own temporary folder, which keeps runs apart and
// lets a test check what was written there. No display is passed on as an empty name.
qv::EnvList environWith(const std::optional<std::string>& display, const qv::testing::TempDir& home) {
  qv::EnvList env = qv::testing::environWithDisplay(display.value_or(""));
  env.push_back("HOME=" + home.str());
  env.push_back("XDG_DATA_HOME=" + (home / "xdg-data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "xdg-cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "xdg-config").string());
  return env;
}

// The probe, its stdout collected line by line.
class Probe {
 public:
  // A failed start leaves its message in startError_ and starts no reader; tests compare
  // startError() with "" before they wait for output. Standard input is a pipe too, since send()
  // steers the running probe through it.
  Probe(const std::vector<std::string>& args, qv::EnvList env) {
    qv::SpawnOptions o;
    o.program = kProbe;
    o.args = args;
    o.env = std::move(env);
    o.stdIn = qv::Redirect::pipe();
    o.stdOut = qv::Redirect::pipe();
    auto p = qv::Process::start(o);
    if (!p) {
      startError_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
    // Started after proc_ has its final value, because the thread reads from that process's
    // descriptor. It runs until the output ends and wakes waitLine() for each line.
    reader_ = std::thread([this] {
      qv::LineReader r(proc_.stdoutFd());
      while (auto line = r.next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
        cv_.notify_all();
      }
    });
  }
  ~Probe() {
    // Killing comes before joining: the reader returns only at the end of the output, which a
    // living probe would keep open.
    if (proc_.valid()) {
      proc_.kill();
      (void)proc_.wait(qv::Context::withTimeout(qv::Context::background(), 10s));
    }
    if (reader_.joinable()) reader_.join();
  }

  const std::string& startError() const { return startError_; }

  // The first line (from the start) that begins with prefix, waiting up to limit for it.
  std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds limit = kBound) {
    // The search restarts at the first line on each wake-up, so output printed before the call
    // counts as well. Waiting twice for one prefix therefore finds the same line again; use
    // count() to tell repeated lines apart.
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // A failed write is ignored; the tests judge a command by the lines it makes the probe print or
  // by what the window does.
  void send(const std::string& command) { (void)proc_.writeStdin(command + "\n"); }
  void signal(int sig) { (void)proc_.signal(sig); }
  qv::Result<qv::ExitStatus> wait(std::chrono::seconds limit = 60s) {
    auto st = proc_.wait(qv::Context::withTimeout(qv::Context::background(), limit));
    // Joining the reader after the exit means that lines() and count() called from here on see the
    // whole output, including what was printed last.
    if (reader_.joinable()) reader_.join();
    return st;
  }

 private:
  qv::Process proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the reader thread appends while the test thread searches.
  std::vector<std::string> lines_;
  // Empty when the probe was started.
  std::string startError_;
};

json inspect(const std::vector<std::string>& args) {
  return qv::testing::x11Inspect(XServer::shared().display(), args);
}

json findWindows(const std::string& title) { return qv::testing::findWindows(XServer::shared().display(), title); }

// The one window with the title once cond holds for it.
std::optional<json> waitWindow(const std::string& title, const std::function<bool(const json&)>& cond) {
  // Two windows with the same title do not satisfy the wait, so a duplicate shows up as an empty
  // result after the limit.
  std::optional<json> found;
  eventually([&] {
    json all = findWindows(title);
    if (!all.is_array() || all.size() != 1 || !cond(all[0])) return false;
    found = all[0];
    return true;
  });
  return found;
}

std::vector<RGB> pixels(const json& window, const std::vector<std::pair<int, int>>& points) {
  return qv::testing::windowPixels(XServer::shared().display(), window, points);
}

bool near(const RGB& a, const RGB& b) { return qv::testing::nearColour(a, b); }

std::string windowId(const json& w) { return std::to_string(w["id"].get<long>()); }

// A loopback listener that only counts whether anybody connected.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept4() in anyoneConnected() returns at once when nobody is waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    // The port field stays zero, which lets the kernel choose a free one; getsockname() below
    // reads it back for port().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes a connection without accept(), so a pending one is found here.
  bool anyoneConnected() {
    // This takes one connection off the queue, so a second call tells only about further ones.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class GtkShellTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp() makes gtest skip the test body, so a missing probe or X server is
  // reported once instead of as a chain of time-outs.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProbe)) << "probe not built: " << kProbe;
    ASSERT_TRUE(XServer::shared().ok()) << "Xvfb did not start: " << XServer::shared().error();
  }
  qv::EnvList env() { return environWith(XServer::shared().display(), home_); }

  // Kept apart from data_ so a test can tell what went to the folder named by --data from what
  // leaked into the user's folders.
  qv::testing::TempDir home_;
  qv::testing::TempDir data_;
};

// Colours the probe's page is expected to paint; they are compared through near() rather than for
// equality.
const RGB kBackground = {20, 22, 24};
const RGB kMarker = {230, 60, 180};
const RGB kPassed = {0, 200, 0};

}  // namespace

TEST_F(GtkShellTest, PageRendersAndTalksToTheBoundObject) {
  // Its port is given to the page as an address the frame must not reach; whether anybody
  // connected is checked at the end.
  Listener foreign;
  Probe probe({"--data", data_.str(), "--port", std::to_string(foreign.port())}, env());
  ASSERT_EQ(probe.startError(), "");

  auto report = probe.waitLine("report ");
  ASSERT_TRUE(report) << ::testing::PrintToString(probe.lines());
  // "report " is seven characters long, and the JSON follows it. Exceptions are switched off, so
  // broken text gives a value that is not an object and fails the next assertion with the line
  // printed.
  json r = json::parse(report->substr(7), nullptr, false);
  ASSERT_TRUE(r.is_object()) << *report;
  EXPECT_EQ(r.value("error", ""), "");
  EXPECT_EQ(r["kind"], "gtk");
  EXPECT_EQ(r["tokenLength"], 64);
  EXPECT_EQ(r["echo"], true) << "Echo did not return its arguments unchanged";
  EXPECT_EQ(r["fail"], "探针失败: 坏了");
  // The event's payload carries "</script>" and U+2028 because both can break a script when JSON
  // is pasted into it unescaped.
  EXPECT_EQ(r["event"], json::array({"事件", 42, {{"k", "</script>\u2028"}}}));
  EXPECT_EQ(r["missingStatus"], 404);
  EXPECT_EQ(r["scriptStatus"], 200);
  EXPECT_EQ(r["scriptType"], "text/javascript; charset=utf-8");
  EXPECT_EQ(r["frameHasNative"], false) << "the bridge script reached a subframe";

  // A window can exist before it is shown, so being found by title is not enough: it has to be
  // mapped.
  auto win = waitWindow(kTitle, [](const json& w) { return w["mapped"] == true; });
  ASSERT_TRUE(win) << findWindows(kTitle).dump();
  EXPECT_EQ((*win)["width"], 1180);
  EXPECT_EQ((*win)["height"], 760);
  EXPECT_EQ((*win)["minWidth"], 920);
  EXPECT_EQ((*win)["minHeight"], 620);
  // An icon is expected exactly when one is embedded, so the test holds for builds with and
  // without that resource.
  EXPECT_EQ((*win)["icon"], qv::resources::find("resources/icon.png").has_value());

  // Marker block, status block (green when the page's own checks held), empty page area.
  std::vector<RGB> seen;
  // Painting may lag behind the report, hence the polling. The size check comes first because a
  // failed read may return fewer than three colours.
  bool rendered = eventually([&] {
    seen = pixels(*win, {{150, 100}, {450, 100}, {1100, 700}});
    return seen.size() == 3 && near(seen[0], kMarker) && near(seen[1], kPassed) && near(seen[2], kBackground);
  });
  EXPECT_TRUE(rendered) << ::testing::PrintToString(seen);

  EXPECT_TRUE(probe.waitLine("open https://example.invalid/opened?via=message"));
  // An absent line proves nothing by itself, so these counts follow the wait for an accepted
  // address, which shows that the opener's output arrives.
  EXPECT_EQ(probe.count("open file:"), 0) << "a non-web address reached the opener";
  EXPECT_EQ(probe.count("call Forged"), 0) << "a message with a wrong token was accepted";
  EXPECT_EQ(probe.count("startup"), 1);
  EXPECT_GE(probe.count("dom-ready"), 1);

  // The signal has to end in an orderly shutdown: exit code 0, one shutdown and a normal return
  // from run().
  probe.signal(SIGTERM);
  auto st = probe.wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text();
  EXPECT_EQ(probe.count("shutdown"), 1);
  EXPECT_EQ(probe.count("run-returned ok"), 1);
  EXPECT_EQ(probe.count("after-run"), 1) << "using the context after run() went wrong";
  auto lines = probe.lines();
  // Index of the first line equal to l, or the number of lines when there is none. The counts
  // above have already shown that both lines exist, so comparing the indexes compares their order.
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("shutdown"), at("run-returned ok"));

  // Checked after the probe has exited, so no navigation can still be on its way.
  EXPECT_FALSE(foreign.anyoneConnected()) << "a frame navigated to a non-quorvix address";
  // The engine keeps its data and cache where it was told, not in the user's folders.
  EXPECT_TRUE(fs::is_directory(data_ / "data/storage"));
  EXPECT_TRUE(fs::is_directory(data_ / "cache/WebKitCache"));
  EXPECT_FALSE(fs::exists(home_ / "xdg-data/gtk_shell_probe"));
  EXPECT_FALSE(fs::exists(home_ / "xdg-cache/gtk_shell_probe"));
}

TEST_F(GtkShellTest, LinksGoToTheOpenerAndClosingHides) {
  Probe probe({"--data", data_.str()}, env());
  ASSERT_EQ(probe.startError(), "");
  ASSERT_TRUE(probe.waitLine("report "));
  auto win = waitWindow(kTitle, [](const json& w) { return w["mapped"] == true; });
  ASSERT_TRUE(win);
  // The click below goes to this same point, so the link's block must be on screen first.
  ASSERT_TRUE(eventually([&] {
    auto p = pixels(*win, {{150, 350}});
    return p.size() == 1 && near(p[0], {48, 80, 208});
  })) << "link block not painted";

  // A user's click on a web link, and on one that asks for a new window.
  inspect({"click", windowId(*win), "150", "350"});
  EXPECT_TRUE(probe.waitLine("open https://example.invalid/clicked?from=link"));
  // The second link, 300 pixels to the right, asks for a new window; it too must end at the opener
  // and not in a window of its own.
  inspect({"click", windowId(*win), "450", "350"});
  EXPECT_TRUE(probe.waitLine("open https://example.invalid/new-window"));
  // The page itself stayed.
  auto still = pixels(*win, {{150, 100}});
  ASSERT_EQ(still.size(), 1u);
  // The marker block is still where it was, so neither click navigated the page away.
  EXPECT_TRUE(near(still[0], kMarker)) << ::testing::PrintToString(still);
  EXPECT_EQ(findWindows(kTitle).size(), 1u) << "a second window opened";

  // Closing must only unmap the window: it can still be found by its title, and the program goes
  // on running.
  inspect({"close", windowId(*win)});
  EXPECT_TRUE(waitWindow(kTitle, [](const json& w) { return w["mapped"] == false; })) << "closing did not hide";
  EXPECT_EQ(probe.count("shutdown"), 0) << "closing the window quit";

  // Brings back the same hidden window; waitWindow() would not accept a second one beside it.
  probe.send("show");
  EXPECT_TRUE(waitWindow(kTitle, [](const json& w) { return w["mapped"] == true; })) << "show did not bring it back";

  probe.signal(SIGINT);
  auto st = probe.wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text();
  EXPECT_EQ(probe.count("shutdown"), 1);
}

TEST_F(GtkShellTest, QuitFromTheContextRunsShutdownOnce) {
  Probe probe({"--data", data_.str()}, env());
  // Startup is awaited so that the two quits reach a running window. They are sent back to back,
  // and the second must not cause another shutdown.
  ASSERT_TRUE(probe.waitLine("startup"));
  probe.send("quit");
  probe.send("quit");
  auto st = probe.wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text();
  EXPECT_EQ(probe.count("shutdown"), 1);
  EXPECT_EQ(probe.count("after-run"), 1);
}

TEST_F(GtkShellTest, ErrorBoxes) {
  const std::string caption = "探针错误框";
  {
    SCOPED_TRACE("from another thread while the window runs: shown, returns once closed");
    Probe probe({"--data", data_.str()}, env());
    ASSERT_TRUE(probe.waitLine("report "));
    probe.send("error " + caption);
    auto box = waitWindow(caption, [](const json& w) { return w["mapped"] == true; });
    ASSERT_TRUE(box);
    // The call blocks its thread for as long as the box is open, so the line may appear only after
    // the close below.
    EXPECT_EQ(probe.count("error-returned"), 0) << "returned while the box was open";
    inspect({"close", windowId(*box)});
    EXPECT_TRUE(probe.waitLine("error-returned"));
    probe.signal(SIGTERM);
    auto st = probe.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  {
    SCOPED_TRACE("the loop is stuck: gives up after its limit instead of hanging");
    // The limit is cut to 300 ms so that giving up can be seen quickly.
    Probe probe({"--data", data_.str(), "--dialog-wait-ms", "300"}, env());
    ASSERT_TRUE(probe.waitLine("report "));
    probe.send("stall");
    // The loop must be known to be stuck before the box is requested; otherwise it might still
    // show it.
    ASSERT_TRUE(probe.waitLine("stalled"));
    probe.send("error " + caption);
    // The loop is still stalled here, since "unstall" follows later, so this return can only come
    // from the limit.
    EXPECT_TRUE(probe.waitLine("error-returned"));
    probe.send("unstall");
    // The box it gave up on must not pop up late: by "pong" the loop has passed it.
    probe.send("ping");
    ASSERT_TRUE(probe.waitLine("pong"));
    EXPECT_EQ(findWindows(caption).size(), 0u);
    probe.send("quit");
    auto st = probe.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  {
    SCOPED_TRACE("no window loop yet: the box runs on the calling thread");
    // In this mode the probe shows the box without a window or a running loop, under a title of
    // its own.
    Probe probe({"--error-only"}, env());
    auto box = waitWindow("探针启动失败", [](const json& w) { return w["mapped"] == true; });
    ASSERT_TRUE(box);
    EXPECT_EQ(probe.count("error-returned"), 0);
    inspect({"close", windowId(*box)});
    EXPECT_TRUE(probe.waitLine("error-returned"));
    auto st = probe.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
}

// A plain TEST and not the fixture, whose SetUp() demands a running X server.
TEST(GtkShellNoDisplay, RunFailsAndErrorBoxReturns) {
  ASSERT_TRUE(fs::exists(kProbe)) << "probe not built: " << kProbe;
  qv::testing::TempDir home, data;
  {
    // The version must be readable without a display, and the display check has to answer "no"
    // instead of failing.
    Probe probe({"--version"}, environWith(std::nullopt, home));
    auto version = probe.waitLine("version ");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->rfind("version WebKitGTK 2.", 0), 0u) << *version;
    EXPECT_TRUE(probe.waitLine("display no"));
    ASSERT_TRUE(probe.wait());
  }
  {
    // With nowhere to show a box the call must return by itself; nobody could close it. The limit
    // is therefore shorter than usual.
    Probe probe({"--error-only"}, environWith(std::nullopt, home));
    EXPECT_TRUE(probe.waitLine("error-returned", 10s));
    ASSERT_TRUE(probe.wait());
  }
  {
    // Without a display run() reports an error, the probe exits with 1, and startup is never
    // called.
    Probe probe({"--data", data.str()}, environWith(std::nullopt, home));
    auto st = probe.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(probe.count("run-returned error"), 1);
    EXPECT_EQ(probe.count("startup"), 0);
  }
}

TEST_F(GtkShellTest, DisplayCheckSeesTheServer) {
  Probe probe({"--version"}, env());
  EXPECT_TRUE(probe.waitLine("display yes"));
  ASSERT_TRUE(probe.wait());
}

// The developer service's frame: its origin, once handed over, may load in a subframe (any
// other stays blank), and a download started in it lands in the user's download folder.
TEST_F(GtkShellTest, AllowedServiceOriginLoadsInTheFrameAndItsDownloadsLand) {
  qv::testing::LoopbackHttp service;
  ASSERT_TRUE(service.started());
  // The framed page proves two things by itself: the message to its parent shows that it loaded
  // and ran, and the scripted click starts the download.
  service.on("/frame", qv::testing::LoopbackHttp::text(200, R"(<!doctype html><meta charset="utf-8"><body>
<a id="get" href="/files/report.txt">get</a>
<script>
  parent.postMessage({ type: 'framed' }, '*');
  document.getElementById('get').click();
</script>)", {{"Content-Type", "text/html; charset=utf-8"}}));
  // The attachment header turns the link into a download instead of a navigation. The text is four
  // characters of three bytes plus a newline, 13 bytes in UTF-8.
  service.on("/files/report.txt", qv::testing::LoopbackHttp::text(200, "报告内容\n",
      {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"report.txt\""}}));
  Listener foreign;
  // Lies under the probe's HOME, which environWith() points at home_.
  const fs::path downloads = home_ / "Downloads";

  // The page receives both ports: the one to be allowed and the one that must stay blank.
  Probe probe({"--data", data_.str(), "--start",
               "frame_probe.html?allowed=" + std::to_string(service.port()) + "&foreign=" + std::to_string(foreign.port())},
              env());
  ASSERT_EQ(probe.startError(), "");
  ASSERT_TRUE(probe.waitLine("allowed http://127.0.0.1:" + std::to_string(service.port())))
      << ::testing::PrintToString(probe.lines());
  auto report = probe.waitLine("report ");
  ASSERT_TRUE(report) << ::testing::PrintToString(probe.lines());
  // The comparison covers the whole report, so an additional entry would fail it too.
  EXPECT_EQ(json::parse(report->substr(7), nullptr, false), json({{"frame", "framed"}}));

  // The file may exist before it is complete, so the wait also asks for the full 13 bytes. The
  // error_code forms keep a file that is still missing from throwing.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(downloads / "report.txt", ec) && fs::file_size(downloads / "report.txt", ec) == 13;
  })) << "nothing downloaded into " << downloads;
  // One request means that the download was not fetched a second time by a navigation.
  EXPECT_EQ(service.count("/files/report.txt"), 1);
  // Only once the allowed frame's page and download are through: the other origin's frame
  // was refused before any request.
  EXPECT_FALSE(foreign.anyoneConnected());
  for (const auto& line : probe.lines()) EXPECT_NE(line.rfind("open ", 0), 0u) << "went to the opener: " << line;

  probe.send("quit");
  auto st = probe.wait();
  ASSERT_TRUE(st) << st.error().message();
}
