// The real studio program under Xvfb: it opens its GTK window with the embedded page, as the
// X server sees it (title, size, minimum size, a screenshot of what the page painted), and a
// SIGTERM ends it through its shutdown hook with exit code 0. Driven like a user with xdotool on
// a real base folder and the store stand-in: a search opens the app page, the sidebar and a tab
// open the developer options; screenshots of each land in <build>/artifacts/.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/store_standin.h"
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
const RGB kSurface = {32, 36, 39};
const RGB kSurface2 = {42, 47, 51};
const RGB kAccent = {56, 168, 123};
const RGB kAccentDisabled = {37, 89, 69};  // the accent at a disabled button's opacity over the background
const RGB kMarker = {47, 128, 237};        // the icon tile in the sidebar header, (12,12)-(48,48)
const RGB kStoreLogo = {47, 111, 235};     // the store stand-in's app logo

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
  env.push_back("QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:0");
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

// The studio started in home with its output in home/studio-output.txt.
qv::Result<qv::Process> startStudio(qv::EnvList env, const qv::testing::TempDir& home) {
  fs::create_directories(home / "tmp");
  qv::SpawnOptions o;
  o.program = kStudio;
  o.env = std::move(env);
  o.dir = home.str();
  o.stdOut = qv::Redirect::file((home / "studio-output.txt").string());
  o.stdErr = qv::Redirect::toStdout();
  return qv::Process::start(o);
}

// Waits until the window is mapped and the page has told the start-up session it is ready.
struct Up {
  bool ok = false;
  std::string logPath;
  json window;
  std::string failure;  // what went wrong, with the output and the log
};
Up waitUntilUp(qv::Process& studio, const std::string& display, const qv::testing::TempDir& home) {
  const fs::path logs = home / "cache/QuorvixStudio/logs";
  Up up;
  bool exited = false;
  bool done = qv::testing::eventually(
      [&] {
        if (auto st = studio.tryWait(); st && *st) {
          exited = true;
          return true;
        }
        if (up.logPath.empty()) up.logPath = startupLog(logs);
        if (up.logPath.empty() ||
            qv::testing::readFile(up.logPath).find("startup: main window DOM ready") == std::string::npos)
          return false;
        json all = qv::testing::findWindows(display, kTitle);
        if (!all.is_array() || all.size() != 1 || all[0]["mapped"] != true) return false;
        up.window = all[0];
        return true;
      },
      kStartBound);
  up.ok = done && !exited;
  if (!up.ok)
    up.failure = std::string(exited ? "the studio exited early" : "not up in time") + "\noutput:\n" +
                 qv::testing::readFile(home / "studio-output.txt") + "\nlog " + up.logPath + ":\n" +
                 qv::testing::readFile(up.logPath) + "\nwindows: " + qv::testing::findWindows(display, kTitle).dump();
  return up;
}

// Where a test keeps a screenshot: in the build folder, never in the sources.
std::string artifact(const std::string& name) {
  const fs::path dir = fs::path(QV_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  fs::remove(dir / name);
  return (dir / name).string();
}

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

  auto started = startStudio(studioEnv(server.display(), home, base), home);
  ASSERT_TRUE(started) << started.error().message();
  qv::Process studio = std::move(*started);
  TreeGuard guard{studio};
  const pid_t group = studio.pid();

  Up up = waitUntilUp(studio, server.display(), home);
  ASSERT_TRUE(up.ok) << up.failure;
  const json& win = up.window;
  const std::string& logPath = up.logPath;

  // The title is what find matched on; size and minimum size are what the window asked for.
  EXPECT_EQ(win["width"], 1180);
  EXPECT_EQ(win["height"], 760);
  EXPECT_EQ(win["minWidth"], 920);
  EXPECT_EQ(win["minHeight"], 620);

  // The page paints after it reports ready; wait for the marker, then judge the saved capture.
  const std::string png = artifact("studio_gtk.png");
  // The icon tile at three points, the sidebar beside it, and the page background.
  const std::vector<std::pair<int, int>> points = {{16, 30}, {30, 16}, {44, 30}, {6, 6}, {6, 753}, {590, 400}, {1173, 753}};
  const std::vector<RGB> expected = {kMarker, kMarker, kMarker, kSidebar, kSidebar, kBackground, kBackground};
  qv::testing::Screenshot shot;
  bool painted = qv::testing::eventually(
      [&] {
        shot = qv::testing::screenshotWindow(server.display(), win, png, points);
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

// ------------------------------------------------------------------ driven like a user

namespace {

bool xdotoolInstalled() { return fs::exists("/usr/bin/xdotool"); }

// A base folder with a real service runtime (scripts/make-demo-base), built once per test
// program; empty with the reason in *why when this machine cannot build one.
fs::path demoBase(std::string* why) {
  static std::unique_ptr<qv::testing::TempDir> dir;
  static std::string reason;
  if (!dir && reason.empty()) {
    if (qv::testing::pyenvPython("3.11").empty()) {
      reason = "no pyenv CPython 3.11 on this machine, so scripts/make-demo-base cannot build a base";
    } else {
      auto made = std::make_unique<qv::testing::TempDir>();
      qv::SpawnOptions o;
      o.program = std::string(QV_SOURCE_DIR) + "/scripts/make-demo-base";
      o.args = {(made->path() / "base").string()};
      o.stdErr = qv::Redirect::toStdout();
      auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), 180s), o);
      if (r && r->status.success()) dir = std::move(made);
      else reason = "scripts/make-demo-base failed: " + (r ? r->status.text() + "\n" + r->out : r.error().message());
    }
  }
  if (why) *why = reason;
  return dir ? dir->path() / "base" : fs::path();
}

// One xdotool command against the display (XTEST input, as a user's devices give it).
bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  qv::SpawnOptions o;
  o.program = "/usr/bin/xdotool";
  o.args = args;
  o.env = qv::testing::environWithDisplay(display);
  o.stdErr = qv::Redirect::toStdout();
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), 10s), o);
  return r && r->status.success();
}

// A place of a window and the colour a page paints there: a point where nothing but that colour
// is painted, or a box (x1, y1 > 0) in one row of which the colour runs for at least run pixels.
// A button or a box holding text is judged by a box: glyphs and their metrics are the fonts',
// and a point inside a label falls on a stroke in one font and beside it in another, while the
// fill around the label shows as a run in some row whatever font draws it.
struct Spot {
  int x, y;
  RGB colour;
  const char* what;
  int x1 = 0, y1 = 0, run = 0;
  bool box() const { return run > 0; }
};

Spot fill(int x0, int y0, int x1, int y1, RGB colour, int run, const char* what) {
  return {x0, y0, colour, what, x1, y1, run};
}

// The same place in another colour.
Spot recoloured(Spot s, RGB colour, const char* what) {
  s.colour = colour;
  s.what = what;
  return s;
}

std::vector<std::pair<int, int>> pointsOf(const std::vector<Spot>& spots) {
  std::vector<std::pair<int, int>> points;
  for (const auto& s : spots) {
    if (!s.box()) {
      points.emplace_back(s.x, s.y);
      continue;
    }
    for (int y = s.y; y <= s.y1; ++y)
      for (int x = s.x; x <= s.x1; ++x) points.emplace_back(x, y);
  }
  return points;
}

// The longest run of pixels in the colour among consecutive points.
int longestRun(const std::vector<RGB>& pixels, const RGB& colour) {
  int best = 0, run = 0;
  for (const auto& p : pixels) {
    run = qv::testing::nearColour(p, colour) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The spots of a capture that do not show their colour, one line each; empty when all do.
std::string mismatches(const qv::testing::Screenshot& shot, const std::vector<Spot>& spots) {
  if (shot.pixels.size() != pointsOf(spots).size()) return "no capture";
  std::string out;
  size_t at = 0;
  for (const auto& s : spots) {
    if (!s.box()) {
      const RGB& p = shot.pixels[at++];
      if (!qv::testing::nearColour(p, s.colour))
        out += std::string(s.what) + " at " + std::to_string(s.x) + "," + std::to_string(s.y) + ": " +
               ::testing::PrintToString(p) + " instead of " + ::testing::PrintToString(s.colour) + "\n";
      continue;
    }
    const size_t width = static_cast<size_t>(s.x1 - s.x + 1);
    int best = 0;
    for (int y = s.y; y <= s.y1; ++y, at += width)
      best = std::max(best, longestRun(std::vector<RGB>(shot.pixels.begin() + static_cast<std::ptrdiff_t>(at),
                                                        shot.pixels.begin() + static_cast<std::ptrdiff_t>(at + width)),
                                       s.colour));
    if (best < s.run)
      out += std::string(s.what) + " in " + std::to_string(s.x) + "," + std::to_string(s.y) + "-" +
             std::to_string(s.x1) + "," + std::to_string(s.y1) + ": " + std::to_string(best) + " px of " +
             ::testing::PrintToString(s.colour) + " in a row, not " + std::to_string(s.run) + "\n";
  }
  return out;
}

class StudioWindow {
 public:
  StudioWindow(std::string display, json window) : display_(std::move(display)), window_(std::move(window)) {}

  // Saves the window to png until every spot shows its colour, at most for the bound; the
  // mismatches of the last capture, empty when it held.
  std::string waitFor(const std::string& png, const std::vector<Spot>& spots) {
    std::string missing;
    qv::testing::eventually(
        [&] {
          missing = mismatches(qv::testing::screenshotWindow(display_, window_, png, pointsOf(spots)), spots);
          return missing.empty();
        },
        kBound);
    return missing.empty() ? missing : missing + "(see " + png + ")";
  }
  qv::testing::Screenshot capture(const std::string& png, const std::vector<std::pair<int, int>>& points) {
    return qv::testing::screenshotWindow(display_, window_, png, points);
  }

  // A left click at a window point; the pointer then leaves the window, so no hover state
  // or tooltip gets into the next capture.
  bool click(int x, int y) { return clickAndStay(x, y) && park(); }
  // Clicks at a window point and leaves the pointer there: keys go to what is under it.
  bool clickAndStay(int x, int y) {
    int left = window_["x"].get<int>(), top = window_["y"].get<int>();
    return xdotool(display_, {"mousemove", "--sync", std::to_string(left + x), std::to_string(top + y), "click", "1"});
  }
  bool keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"key", "--clearmodifiers", "--delay", "30"};
    args.insert(args.end(), names.begin(), names.end());
    return xdotool(display_, args);
  }
  bool type(const std::string& text) { return xdotool(display_, {"type", "--delay", "30", text}); }
  bool park() {
    int right = window_["x"].get<int>() + window_["width"].get<int>();
    int bottom = window_["y"].get<int>() + window_["height"].get<int>();
    return xdotool(display_, {"mousemove", "--sync", std::to_string(right + 100), std::to_string(bottom + 100)});
  }

 private:
  std::string display_;
  json window_;
};

// The horizontal extents of ink (anything far from the background) across the rows of a band,
// pieces closer than gap merged: the labels of a row of tabs.
std::vector<std::pair<int, int>> inkSpans(const std::vector<RGB>& pixels, const std::vector<int>& xs, size_t rows,
                                          int gap) {
  std::vector<std::pair<int, int>> spans;
  for (size_t c = 0; c < xs.size(); ++c) {
    bool ink = false;
    for (size_t r = 0; r < rows && !ink; ++r) ink = !qv::testing::nearColour(pixels[r * xs.size() + c], kBackground, 40);
    if (!ink) continue;
    if (!spans.empty() && xs[c] - spans.back().second <= gap) spans.back().second = xs[c];
    else spans.emplace_back(xs[c], xs[c]);
  }
  return spans;
}

// The studio on a base folder with the store stand-in, its window up; its tree is killed
// when the test ends while it still runs.
struct StoreStudio {
  qv::testing::StoreStandIn store;
  qv::testing::TempDir home;
  std::optional<qv::Process> studio;
  Up up;
  // Empty once the window is up, else what went wrong.
  std::string start(const std::string& display, const fs::path& base) {
    if (!store.error().empty()) return "the store stand-in: " + store.error();
    qv::EnvList env = studioEnv(display, home, base);
    env.push_back("QUORVIX_STORE_URL=" + store.url());
    auto started = startStudio(std::move(env), home);
    if (!started) return started.error().message();
    studio = std::move(*started);
    up = waitUntilUp(*studio, display, home);
    return up.ok ? std::string() : up.failure;
  }
  ~StoreStudio() {
    if (studio) studio->terminateTree();
  }
};

bool cacheHolds(const fs::path& stateFile, int id) {
  json state = json::parse(qv::testing::readFile(stateFile), nullptr, false);
  if (!state.is_object() || !state["searchCache"].is_array()) return false;
  for (const auto& item : state["searchCache"])
    if (item.is_object() && item.value("id", 0) == id) return true;
  return false;
}

}  // namespace

// Driven like a user: xdotool under Xvfb, on the demo base folder with fresh user data.
class StudioGtkDriven : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    if (!xdotoolInstalled()) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    std::string why;
    base = demoBase(&why);
    if (base.empty() && why.rfind("no pyenv", 0) == 0) GTEST_SKIP() << why;
    ASSERT_FALSE(base.empty()) << why;
    fs::remove_all(base / "user_data");
  }
  fs::path base;
};

TEST_F(StudioGtkDriven, SearchOpensTheAppPageAndTheSidebarTheDeveloperOptions) {
  const fs::path stateFile = base / "user_data/store_state.json";

  auto& server = qv::testing::XServer::shared();
  ASSERT_TRUE(server.ok()) << "Xvfb did not start: " << server.error();
  ASSERT_TRUE(qv::testing::findWindows(server.display(), kTitle).empty()) << "a window with the title is already open";
  StoreStudio run;
  ASSERT_EQ(run.start(server.display(), base), "");
  auto& store = run.store;
  qv::Process& studio = *run.studio;
  const Up& up = run.up;
  StudioWindow win(server.display(), up.window);
  std::vector<std::string> shots;

  // The store landing: the search box holds the launcher's default id, so the search button
  // is enabled; the app page's logo place is empty background. The button and the box are
  // judged by their fill around the text.
  const Spot searchButton = fill(1000, 165, 1100, 218, kAccent, 40, "the search button");
  const Spot logoPlace = {332, 116, kStoreLogo, "the app's logo"};
  shots.push_back(artifact("studio_gtk_store_landing.png"));
  std::string missing = win.waitFor(shots.back(), {fill(600, 172, 990, 210, kSurface, 200, "the search box"),
                                                   searchButton,
                                                   {logoPlace.x, logoPlace.y, kBackground, "the empty place of the logo"}});
  ASSERT_EQ(missing, "") << "the store landing never showed";
  ASSERT_EQ(store.requests("/apps/1001"), 0) << "the store was asked before anybody searched";
  ASSERT_FALSE(cacheHolds(stateFile, 1001));

  // Emptied, the search button goes disabled: the keys reach the box. Typed, it comes back.
  const std::string scratch = artifact("studio_gtk_scratch.png");
  ASSERT_TRUE(win.clickAndStay(700, 191));
  ASSERT_TRUE(win.keys({"ctrl+a", "BackSpace"}));
  missing = win.waitFor(scratch, {recoloured(searchButton, kAccentDisabled, "the disabled search button")});
  ASSERT_EQ(missing, "") << "emptying the search box did not reach the page";
  ASSERT_TRUE(win.type("1001"));
  missing = win.waitFor(scratch, {searchButton});
  ASSERT_EQ(missing, "") << "typing into the search box did not reach the page";
  fs::remove(scratch);
  EXPECT_EQ(store.requests("/apps/1001"), 0) << "typing alone searched";
  ASSERT_TRUE(win.keys({"Return"}));
  ASSERT_TRUE(win.park());

  // The app page: the store's logo (only this page asks for it), the primary button under the
  // description, the description box where the search button was.
  shots.push_back(artifact("studio_gtk_app_page.png"));
  missing = win.waitFor(shots.back(), {logoPlace,
                                       fill(300, 228, 440, 270, kAccent, 60, "the deploy button"),
                                       recoloured(searchButton, kSurface, "the description box")});
  EXPECT_EQ(missing, "") << "the app page never showed";
  EXPECT_GE(store.requests("/apps/1001"), 1) << "the search never reached the store";
  EXPECT_GE(store.requests("/logo/1001.png"), 1) << "nothing asked for the app page's logo";
  EXPECT_TRUE(qv::testing::eventually([&] { return cacheHolds(stateFile, 1001); }, kBound))
      << "1001 never reached the search cache:\n" << qv::testing::readFile(stateFile);

  // The sidebar's second section button (header 60 px, nav padding 8 px, buttons 40 px apart
  // by 4 px): the developer page, its button now the active one.
  ASSERT_TRUE(win.click(140, 132));
  const std::string developer = artifact("studio_gtk_developer.png");
  missing = win.waitFor(developer, {{14, 132, kSurface2, "the active developer button"},
                                    {14, 88, kSidebar, "the store button, no longer active"}});
  ASSERT_EQ(missing, "") << "the developer page never opened";

  // Its tabs sit in the band below the top bar; their labels are found as ink on the background,
  // and the second is the developer options.
  std::vector<int> xs;
  for (int x = 282; x < 1178; x += 2) xs.push_back(x);
  std::vector<int> ys;
  for (int y = 76; y <= 96; y += 2) ys.push_back(y);
  std::vector<std::pair<int, int>> band;
  for (int y : ys)
    for (int x : xs) band.emplace_back(x, y);
  std::vector<std::pair<int, int>> tabs;
  ASSERT_TRUE(qv::testing::eventually(
      [&] {
        auto shot = win.capture(developer, band);
        if (shot.pixels.size() != band.size()) return false;
        tabs = inkSpans(shot.pixels, xs, ys.size(), 16);
        return tabs.size() >= 3;
      },
      kBound))
      << "no row of tabs on the developer page: " << ::testing::PrintToString(tabs) << " (see " << developer << ")";
  const int optionsTab = (tabs[1].first + tabs[1].second) / 2;
  const int firstTab = (tabs[0].first + tabs[0].second) / 2;
  ASSERT_TRUE(win.click(optionsTab, (ys.front() + ys.back()) / 2));

  // The developer options: their tab underlined in the accent, the first tab not; the active
  // menu entry (a box of the second surface) on the left and the section box beside it.
  std::vector<std::pair<int, int>> columns;
  for (int y = 96; y <= 112; ++y) columns.emplace_back(optionsTab, y);
  for (int y = 96; y <= 112; ++y) columns.emplace_back(firstTab, y);
  for (int y = 105; y < 740; ++y) columns.emplace_back(310, y);
  for (int y = 105; y < 740; ++y) columns.emplace_back(1150, y);
  shots.push_back(artifact("studio_gtk_developer_options.png"));
  std::string seen;
  bool options = qv::testing::eventually(
      [&] {
        auto shot = win.capture(shots.back(), columns);
        if (shot.pixels.size() != columns.size()) return false;
        auto part = [&](size_t from, size_t n) {
          return std::vector<RGB>(shot.pixels.begin() + from, shot.pixels.begin() + from + n);
        };
        int underline = longestRun(part(0, 17), kAccent);
        int firstUnderline = longestRun(part(17, 17), kAccent);
        int menu = longestRun(part(34, 635), kSurface2);
        int section = longestRun(part(669, 635), kSurface);
        seen = "underline " + std::to_string(underline) + " px, under the first tab " + std::to_string(firstUnderline) +
               " px, active menu entry " + std::to_string(menu) + " px, section box " + std::to_string(section) + " px";
        return underline >= 2 && firstUnderline == 0 && menu >= 30 && section >= 150;
      },
      kBound);
  EXPECT_TRUE(options) << "the developer options never showed: " << seen << " (see " << shots.back() << ")";
  fs::remove(developer);

  // The smallest window: the section menu goes above its section, which keeps nearly the whole
  // width of the main area (beside the menu it would keep about 400 px).
  ASSERT_TRUE(xdotool(server.display(), {"windowsize", std::to_string(up.window["id"].get<long>()), "920", "620"}));
  std::vector<std::pair<int, int>> rows;
  std::vector<int> rowXs;
  for (int x = 282; x < 920; x += 3) rowXs.push_back(x);
  for (int y = 120; y < 612; y += 4)
    for (int x : rowXs) rows.emplace_back(x, y);
  shots.push_back(artifact("studio_gtk_developer_options_minimum.png"));
  int widest = 0;
  bool narrow = qv::testing::eventually(
      [&] {
        auto shot = win.capture(shots.back(), rows);
        if (shot.width != 920 || shot.pixels.size() != rows.size()) return false;
        widest = 0;
        for (size_t r = 0; r * rowXs.size() < rows.size(); ++r)
          widest = std::max(widest, 3 * longestRun(std::vector<RGB>(shot.pixels.begin() + r * rowXs.size(),
                                                                      shot.pixels.begin() + (r + 1) * rowXs.size()),
                                                   kSurface));
        return widest >= 540;
      },
      kBound);
  EXPECT_TRUE(narrow) << "at 920 x 620 the widest section row is " << widest << " px (see " << shots.back() << ")";

  for (const auto& png : shots) std::cout << "screenshot: " << png << "\n";

  // The bridge child was in use; SIGTERM still ends the studio cleanly.
  ASSERT_TRUE(studio.signal(SIGTERM));
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text() << "\nlog:\n" << qv::testing::readFile(up.logPath);
}

// The page's confirmation as the studio's own GTK dialog: titled "QuorvixStudio" (not the
// engine's "JavaScript - ..."), dark as the window, and its two answers reach the page: a
// cancel keeps the app's runtime, an OK removes it.
TEST_F(StudioGtkDriven, ConfirmationsAreTheStudiosOwnDialog) {
  // A deployed app as far as its status goes: the page then offers to delete its runtime.
  const fs::path appDir = base / "user_data/apps/1001";
  fs::create_directories(appDir);
  std::ofstream(appDir / "runtime.json") << R"({"mode": "pth", "moduleName": "quorvix_demo_1001"})";

  auto& server = qv::testing::XServer::shared();
  ASSERT_TRUE(server.ok()) << "Xvfb did not start: " << server.error();
  ASSERT_TRUE(qv::testing::findWindows(server.display(), kTitle).empty()) << "a window with the title is already open";
  StoreStudio run;
  ASSERT_EQ(run.start(server.display(), base), "");
  qv::Process& studio = *run.studio;
  const Up& up = run.up;
  StudioWindow win(server.display(), up.window);

  // The launcher's default id is in the box: the search button opens the app page.
  const std::string scratch = artifact("studio_gtk_scratch_dialog.png");
  ASSERT_EQ(win.waitFor(scratch, {fill(1000, 165, 1100, 218, kAccent, 40, "the search button")}), "")
      << "the store landing never showed";
  ASSERT_TRUE(win.click(1012, 191));
  ASSERT_EQ(win.waitFor(scratch, {fill(300, 228, 440, 270, kAccent, 60, "the run button")}), "")
      << "the app page never showed";

  // "删除 Python 环境" is the footer's danger-coloured button on the right.
  const RGB kDanger = {222, 108, 112};
  std::vector<std::pair<int, int>> grid;
  for (int y = 256; y < 420; y += 2)
    for (int x = 760; x < 1176; x += 3) grid.emplace_back(x, y);
  std::vector<std::pair<int, int>> ink;
  ASSERT_TRUE(qv::testing::eventually(
      [&] {
        auto shot = win.capture(scratch, grid);
        if (shot.pixels.size() != grid.size()) return false;
        ink.clear();
        for (size_t i = 0; i < grid.size(); ++i)
          if (qv::testing::nearColour(shot.pixels[i], kDanger, 24)) ink.push_back(grid[i]);
        return ink.size() >= 6;
      },
      kBound))
      << "no delete button on the app page (see " << scratch << ")";
  long sx = 0, sy = 0;
  for (auto& [x, y] : ink) sx += x, sy += y;
  const int deleteX = static_cast<int>(sx / static_cast<long>(ink.size()));
  const int deleteY = static_cast<int>(sy / static_cast<long>(ink.size()));

  // Opens the confirmation and returns its window.
  auto openDialog = [&]() -> json {
    if (!win.click(deleteX, deleteY)) return nullptr;
    json dialog;
    qv::testing::eventually(
        [&] {
          json all = qv::testing::findWindows(server.display(), kTitle);
          if (!all.is_array()) return false;
          for (const auto& w : all)
            if (w["id"] != up.window["id"] && w["mapped"] == true) dialog = w;
          return !dialog.is_null();
        },
        kBound);
    return dialog;
  };
  // Moves the pointer over the dialog (keys go to what is under it) and presses key.
  auto answer = [&](const json& dialog, const std::string& key) {
    int x = dialog["x"].get<int>() + dialog["width"].get<int>() / 2;
    int y = dialog["y"].get<int>() + dialog["height"].get<int>() / 3;
    return xdotool(server.display(), {"mousemove", "--sync", std::to_string(x), std::to_string(y)}) &&
           xdotool(server.display(), {"key", "--clearmodifiers", key});
  };
  auto closed = [&] {
    return qv::testing::eventually(
        [&] {
          json all = qv::testing::findWindows(server.display(), kTitle);
          return all.is_array() && all.size() == 1;
        },
        kBound);
  };

  json dialog = openDialog();
  ASSERT_FALSE(dialog.is_null()) << "no dialog titled " << kTitle;
  EXPECT_TRUE(qv::testing::findWindows(server.display(), "JavaScript - quorvix://app/index.html").empty());
  EXPECT_LT(dialog["width"].get<int>(), 1180);
  const std::string shot = artifact("studio_gtk_confirm_dialog.png");
  const int w = dialog["width"].get<int>(), h = dialog["height"].get<int>();
  std::vector<std::pair<int, int>> corners = {{8, h / 2}, {w - 8, h / 2}, {w / 2, 8}, {w / 2, h - 6}};
  auto seen = qv::testing::screenshotWindow(server.display(), dialog, shot, corners);
  ASSERT_EQ(seen.pixels.size(), corners.size()) << "the dialog could not be captured";
  for (size_t i = 0; i < corners.size(); ++i)
    EXPECT_LT(seen.pixels[i][0] + seen.pixels[i][1] + seen.pixels[i][2], 3 * 100)
        << "a light dialog at " << corners[i].first << "," << corners[i].second << ": "
        << ::testing::PrintToString(seen.pixels[i]) << " (see " << shot << ")";
  std::cout << "screenshot: " << shot << "\n";

  // Escape is "取消": the runtime stays.
  ASSERT_TRUE(answer(dialog, "Escape"));
  ASSERT_TRUE(closed()) << "the dialog stayed after Escape";
  EXPECT_TRUE(fs::exists(appDir / "runtime.json")) << "a cancelled confirmation removed the runtime";

  // Return is the default "确定": the runtime goes.
  dialog = openDialog();
  ASSERT_FALSE(dialog.is_null()) << "no dialog the second time";
  ASSERT_TRUE(answer(dialog, "Return"));
  ASSERT_TRUE(closed()) << "the dialog stayed after Return";
  EXPECT_TRUE(qv::testing::eventually([&] { return !fs::exists(appDir); }, kBound))
      << "the confirmed deletion did not remove " << appDir;
  fs::remove(scratch);

  ASSERT_TRUE(studio.signal(SIGTERM));
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text();
}

// The developer page's frame in the real window: the workspace's landing page shows in it,
// and a download started from the editor there (its new window carrying the service's
// cookie) lands in the download folder under a name not yet taken, the file already there
// untouched, with no window left behind.
TEST_F(StudioGtkDriven, TheWorkspaceFrameShowsTheLandingPageAndItsDownloadLandsUnderAFreeName) {
  const fs::path project = base / "user_data/projects/demo";
  fs::create_directories(project);
  std::ofstream(project / "main.py") << "print('hi')\n";
  std::ofstream(project / "report.txt") << "from the project\n";

  auto& server = qv::testing::XServer::shared();
  ASSERT_TRUE(server.ok()) << "Xvfb did not start: " << server.error();
  ASSERT_TRUE(qv::testing::findWindows(server.display(), kTitle).empty()) << "a window with the title is already open";
  StoreStudio run;
  const fs::path downloads = run.home / "Downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "report.txt") << "already here\n";
  ASSERT_EQ(run.start(server.display(), base), "");
  qv::Process& studio = *run.studio;
  StudioWindow win(server.display(), run.up.window);
  const std::string scratch = artifact("studio_gtk_scratch_frame.png");

  // The workspace's landing page, in its dark theme, fills the first tab. Its buttons and boxes
  // hold text (and its background stars): each is judged by a run of its colour in a box.
  const RGB kPagePrimary = {91, 147, 240};
  const RGB kPageBackground = {20, 22, 24};
  const RGB kPageSurface = {29, 32, 35};
  ASSERT_TRUE(win.click(140, 132));
  const std::string landing = artifact("studio_gtk_frame_landing.png");
  ASSERT_EQ(win.waitFor(landing, {fill(290, 355, 440, 410, kPagePrimary, 60, "the landing page's start button"),
                                  fill(640, 440, 1140, 555, kPageSurface, 200, "the landing page's code sample"),
                                  fill(900, 170, 1150, 345, kPageBackground, 100, "the landing page's background")}),
            "")
      << "the frame never showed the landing page";

  // Its start button leads to the projects page, whose card opens the editor in the frame.
  ASSERT_TRUE(win.click(358, 381));
  ASSERT_EQ(win.waitFor(scratch, {{337, 259, {48, 128, 237}, "the project card's icon"},
                                  fill(600, 168, 760, 214, kPagePrimary, 40, "the new project button")}),
            "")
      << "the projects page never showed";
  ASSERT_TRUE(win.click(392, 248));
  ASSERT_EQ(win.waitFor(scratch, {{900, 400, {30, 30, 30}, "the code editor"}}), "") << "the editor never showed";
  // The tree's second entry, report.txt, as ink on the tree's background (below the editor's
  // one-row toolbar).
  std::vector<std::pair<int, int>> row;
  for (int x = 322; x < 378; ++x) row.emplace_back(x, 201);
  ASSERT_TRUE(qv::testing::eventually(
      [&] {
        auto shot = win.capture(scratch, row);
        return shot.pixels.size() == row.size() &&
               std::any_of(shot.pixels.begin(), shot.pixels.end(), [](const RGB& p) { return p[0] + p[1] + p[2] > 450; });
      },
      kBound))
      << "the tree never listed report.txt (see " << scratch << ")";

  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "--sync", std::to_string(run.up.window["x"].get<int>() + 349),
                                         std::to_string(run.up.window["y"].get<int>() + 201), "click", "3"}));
  ASSERT_EQ(win.waitFor(scratch, {fill(460, 212, 555, 302, {255, 255, 255}, 60, "the file's menu")}), "")
      << "no menu on report.txt";
  ASSERT_TRUE(win.click(403, 286));  // "下载", its third entry

  const fs::path landed = downloads / "report (1).txt";
  EXPECT_TRUE(qv::testing::eventually([&] { return qv::testing::readFile(landed) == "from the project\n"; }, kBound))
      << "nothing downloaded as " << landed << "; the folder holds:" <<
      [&] {
        std::string names;
        for (const auto& e : fs::directory_iterator(downloads)) names += " " + e.path().filename().string();
        return names;
      }();
  EXPECT_EQ(qv::testing::readFile(downloads / "report.txt"), "already here\n");
  // The window opened for the download closes once the download starts.
  EXPECT_TRUE(qv::testing::eventually(
      [&] {
        json all = qv::testing::findWindows(server.display(), kTitle);
        return all.is_array() && all.size() == 1;
      },
      kBound))
      << qv::testing::findWindows(server.display(), kTitle).dump();
  fs::remove(scratch);

  ASSERT_TRUE(studio.signal(SIGTERM));
  auto st = studio.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0) << st->text();
}
