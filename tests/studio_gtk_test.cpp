// The real studio program under Xvfb: it opens its GTK window with the embedded page, as the
// X server sees it (title, size, minimum size, a screenshot of what the page painted), and a
// SIGTERM ends it through its shutdown hook with exit code 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using qv::testing::RGB;

namespace {

const std::string kStudio = std::string(QV_BINARY_DIR) + "/quorvix-studio";
const std::string kTitle = "QuorvixStudio";
// The studio's own watchdog gives the page 60 s; a loaded machine may need all of it.
constexpr auto kStartBound = 90s;
constexpr auto kBound = 30s;

const RGB kBackground = {21, 23, 25};  // the page's own background
const RGB kSidebar = {27, 30, 32};
const RGB kMarker = {47, 128, 237};  // the icon tile in the sidebar header, (12,12)-(48,48)

bool named(const std::string& entry, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (entry.rfind(n + "=", 0) == 0) return true;
  return false;
}

bool prefixed(const std::string& entry, const std::string& prefix) { return entry.rfind(prefix, 0) == 0; }

// A user's session confined to the temporary folder: the studio finds its base through
// QUORVIX_HOME and has no say from the environment on which shell to use.
qv::EnvList studioEnv(const std::string& display, const qv::testing::TempDir& home, const fs::path& base) {
  qv::EnvList env;
  for (auto& e : qv::testing::environWithDisplay(display))
    if (!named(e, {"HOME", "TMPDIR", "LOCALAPPDATA"}) && !prefixed(e, "XDG_") && !prefixed(e, "QUORVIX_"))
      env.push_back(e);
  env.push_back("HOME=" + home.str());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("TMPDIR=" + (home / "tmp").string());
  env.push_back("QUORVIX_HOME=" + base.string());
  return env;
}

// The one start-up log of the run, empty while there is none.
std::string startupLog(const fs::path& logs) {
  std::error_code ec;
  std::string found;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("startup-", 0) != 0 || entry.path().extension() != ".log") continue;
    if (!found.empty()) return {};
    found = entry.path().string();
  }
  return found;
}

// Kills the studio's whole tree if the test ends while it still runs.
struct TreeGuard {
  qv::Process& proc;
  ~TreeGuard() { proc.terminateTree(); }
};

}  // namespace

TEST(StudioGtk, OpensItsWindowWithThePageAndEndsCleanlyOnSigterm) {
  if (!qv::testing::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  auto& server = qv::testing::XServer::shared();
  ASSERT_TRUE(server.ok()) << "Xvfb did not start: " << server.error();
  ASSERT_TRUE(fs::exists(kStudio)) << kStudio;
  ASSERT_TRUE(qv::testing::findWindows(server.display(), kTitle).empty()) << "a window with the title is already open";

  qv::testing::TempDir home;
  const fs::path base = home / "base";
  home.write("base/python_env/bin/python3", "");
  fs::create_directories(home / "tmp");
  const fs::path output = home / "studio-output.txt";

  qv::SpawnOptions o;
  o.program = kStudio;
  o.env = studioEnv(server.display(), home, base);
  o.dir = home.str();
  o.stdOut = qv::Redirect::file(output.string());
  o.stdErr = qv::Redirect::toStdout();
  auto started = qv::Process::start(o);
  ASSERT_TRUE(started) << started.error().message();
  qv::Process studio = std::move(*started);
  TreeGuard guard{studio};
  const pid_t group = studio.pid();

  // Up: the window is mapped and the page has told the start-up session it is ready.
  const fs::path logs = home / "cache/QuorvixStudio/logs";
  std::string logPath;
  std::optional<json> win;
  bool exited = false;
  bool up = qv::testing::eventually(
      [&] {
        if (auto st = studio.tryWait(); st && *st) {
          exited = true;
          return true;
        }
        if (logPath.empty()) logPath = startupLog(logs);
        if (logPath.empty() ||
            qv::testing::readFile(logPath).find("startup: main window DOM ready") == std::string::npos)
          return false;
        json all = qv::testing::findWindows(server.display(), kTitle);
        if (!all.is_array() || all.size() != 1 || all[0]["mapped"] != true) return false;
        win = all[0];
        return true;
      },
      kStartBound);
  ASSERT_TRUE(up && !exited) << (exited ? "the studio exited early" : "not up in time") << "\noutput:\n"
                             << qv::testing::readFile(output) << "\nlog " << logPath << ":\n"
                             << qv::testing::readFile(logPath) << "\nwindows: "
                             << qv::testing::findWindows(server.display(), kTitle).dump();

  // The title is what find matched on; size and minimum size are what the window asked for.
  EXPECT_EQ((*win)["width"], 1180);
  EXPECT_EQ((*win)["height"], 760);
  EXPECT_EQ((*win)["minWidth"], 920);
  EXPECT_EQ((*win)["minHeight"], 620);

  // The page paints after it reports ready; wait for the marker, then judge the saved capture.
  const fs::path artifacts = fs::path(QV_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  const std::string png = (artifacts / "studio_gtk.png").string();
  fs::remove(png);
  // The icon tile at three points, the sidebar beside it, and the page background.
  const std::vector<std::pair<int, int>> points = {{16, 30}, {30, 16}, {44, 30}, {6, 6}, {6, 753}, {590, 400}, {1173, 753}};
  const std::vector<RGB> expected = {kMarker, kMarker, kMarker, kSidebar, kSidebar, kBackground, kBackground};
  qv::testing::Screenshot shot;
  bool painted = qv::testing::eventually(
      [&] {
        shot = qv::testing::screenshotWindow(server.display(), *win, png, points);
        return shot.pixels.size() == points.size() && qv::testing::nearColour(shot.pixels[0], kMarker);
      },
      kBound);
  EXPECT_TRUE(painted) << "the page's marker never showed";
  EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 0) << png;
  EXPECT_EQ(shot.width, 1180);
  EXPECT_EQ(shot.height, 760);
  ASSERT_EQ(shot.pixels.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i)
    EXPECT_TRUE(qv::testing::nearColour(shot.pixels[i], expected[i]))
        << "at " << points[i].first << "," << points[i].second << ": " << ::testing::PrintToString(shot.pixels[i])
        << " instead of " << ::testing::PrintToString(expected[i]) << " (see " << png << ")";

  // SIGTERM: shutdown runs, the process exits 0, its window and its helpers go with it.
  ASSERT_TRUE(studio.signal(SIGTERM));
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message() << "\nlog:\n" << qv::testing::readFile(logPath);
  EXPECT_EQ(st->code, 0) << st->text() << "\nlog:\n" << qv::testing::readFile(logPath);
  EXPECT_EQ(st->signal, 0) << st->text();
  EXPECT_TRUE(qv::testing::eventually(
      [&] {
        json all = qv::testing::findWindows(server.display(), kTitle);
        return all.is_array() && all.empty();
      },
      kBound))
      << "the window outlived the process";
  EXPECT_TRUE(qv::testing::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, kBound))
      << "processes of the studio's group still run after it exited";

  std::string log = qv::testing::readFile(logPath);
  std::vector<std::string> inOrder = {
      "startup: QuorvixStudio 2.0.33 (2033), pid=",
      "startup: WebView2 data folder=" + (home / "config/quorvix-studio").string(),
      "startup: WebView2 runtime=WebKitGTK ",
      "startup: initializing main window",
      "startup: main window DOM ready",
      "shutdown: closing",
  };
  size_t at = 0;
  for (const auto& line : inOrder) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("startup: FAILED"), std::string::npos) << log;
}
