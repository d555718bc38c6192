// The SDK stand-in's desktop side: windows, images and input over a real X server (Xvfb with
// real X client windows), the fake desktop, and the desktop packages as the index serves them
// to a project environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "support/sdk_desktop.h"
#include "support/tool_wheels.h"
#include "support/xvfb.h"

namespace {

using nlohmann::json;
using qv::testing::debianPython;
using qv::testing::runPython;
using qv::testing::sdkEnv;
using qv::testing::XClientWindow;
using qv::testing::XServer;

// Each test here makes its own client windows on one shared X server and looks them up by id, so
// other windows on that server do not disturb the checks.
class SdkOnX11 : public ::testing::Test {
 protected:
  // A skip returns before display_ is set, and gtest then leaves out the test body, so the tests
  // can rely on a filled display_.
  void SetUp() override {
    auto& x = XServer::shared();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available: " << x.error();
    display_ = x.display();
  }
  qv::EnvList env() const { return sdkEnv({"DISPLAY=" + display_}); }
  // A failing script is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller therefore goes on with whatever value came back.
  json py(const std::string& code) const {
    auto r = runPython(debianPython(), code, env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.value;
  }
  // Gives a JSON null when no entry has the id. An entry without "hwnd" counts as 0, which no test
  // looks for because each first asserts that its window id is nonzero.
  static json find(const json& windows, unsigned long hwnd) {
    for (const auto& w : windows)
      if (w.value("hwnd", 0UL) == hwnd) return w;
    return nullptr;
  }
  std::string display_;
};

// Shared by the test with a display and the one without, so the two answers differ only through
// the environment.
const char* kWindows = R"(
import json
from quorvix.windows.tools.tool_api import ToolApi
print(json.dumps(ToolApi("colors").get_windows(), ensure_ascii=False)))";

TEST_F(SdkOnX11, WindowListShowsViewableTitledWindowsWithTheirFields) {
  XClientWindow shown(display_, {.title = "标注窗口 ✓", .x = 70, .y = 50, .width = 130, .height = 90});
  XClientWindow hidden(display_, {.title = "hidden one"});
  ASSERT_TRUE(shown.hwnd()) << shown.error();
  ASSERT_TRUE(hidden.hwnd()) << hidden.error();
  // Unmapping leaves the window and its title in place, so only its not being viewable can keep it
  // off the list.
  ASSERT_TRUE(hidden.command("unmap"));

  json answer = py(kWindows);
  ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
  json w = find(answer["data"], shown.hwnd());
  ASSERT_TRUE(w.is_object()) << answer.dump();
  EXPECT_EQ(w["title"], "标注窗口 ✓");
  EXPECT_EQ(w["app_name"], "QuorvixTest");
  EXPECT_EQ(w["class_name"], "QuorvixTest");
  EXPECT_EQ(w["process_name"], "python3");
  EXPECT_GT(w["pid"].get<int>(), 0);
  // The rect holds left, top, right and bottom rather than a size: 70 + 130 = 200 and 50 + 90 =
  // 140.
  EXPECT_EQ(w["rect"], json::array({70, 50, 200, 140}));
  EXPECT_TRUE(find(answer["data"], hidden.hwnd()).is_null()) << "an unmapped window is listed";
  for (const auto& each : answer["data"]) EXPECT_FALSE(each["title"].get<std::string>().empty());
}

TEST_F(SdkOnX11, WithoutADisplayTheListIsAnErrorStatusNotARaise) {
  // This calls runPython directly because py() always passes DISPLAY.
  auto r = runPython(debianPython(), kWindows, sdkEnv({}));
  // Exit status 0 shows that get_windows() returned, as an exception would have ended the script
  // before its print.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.value.value("status", ""), "error");
  EXPECT_NE(r.value.value("message", "").find("DISPLAY"), std::string::npos) << r.value.dump();
  // The data stays an empty array on failure, so a caller can loop over it without checking the
  // status first.
  EXPECT_EQ(r.value["data"], json::array());
}

TEST_F(SdkOnX11, WindowCaptureHasItsSizeAndColourAndIsNoneOnceGone) {
  XClientWindow w(display_, {.title = "capture me", .r = 20, .g = 160, .b = 220, .width = 90, .height = 70});
  ASSERT_TRUE(w.hwnd()) << w.error();
  // The id comes in as an argument, so one script serves all three captures. Pixels count from
  // zero, which makes (89, 69) the last one of a 90 by 70 image; (45, 35) is its middle.
  const std::string code = R"(
import json, sys
from quorvix.windows.window import Window
im = Window(int(sys.argv[1])).capture(force_activate=False)
print(json.dumps(None if im is None else {"size": im.size, "mode": im.mode,
      "corners": [im.getpixel(p) for p in ((0, 0), (89, 69), (45, 35))]})))";
  // Each call starts a new interpreter, so no capture can reuse a connection or image from the one
  // before.
  auto capture = [&] {
    auto r = runPython(debianPython(), code, env(), {std::to_string(w.hwnd())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.value;
  };
  json shown = capture();
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["size"], json::array({90, 70}));
  EXPECT_EQ(shown["mode"], "RGB");
  for (const auto& px : shown["corners"]) EXPECT_EQ(px, json::array({20, 160, 220}));

  ASSERT_TRUE(w.command("unmap"));
  EXPECT_TRUE(capture().is_null()) << "an unmapped window gives no image";
  // The window is mapped again first, so the last capture follows the destruction of a mapped
  // window and not the earlier unmapping.
  ASSERT_TRUE(w.command("map"));
  ASSERT_TRUE(w.command("destroy"));
  EXPECT_TRUE(capture().is_null()) << "a destroyed window gives no image";
}

TEST_F(SdkOnX11, ScreenCaptureIsScreenSizedAndShowsTheWindows) {
  // The window covers x 300 to 349 and y 200 to 239. The point (325, 220) is its middle, and the
  // box (300, 200, 350, 240) fits it exactly with right and bottom exclusive.
  XClientWindow w(display_, {.title = "on screen", .r = 250, .g = 250, .b = 0, .x = 300, .y = 200, .width = 50, .height = 40});
  ASSERT_TRUE(w.hwnd()) << w.error();
  json r = py(R"(
import json
from quorvix.windows.screen import Screen
full = Screen.capture()
part = Screen.capture((300, 200, 350, 240))
print(json.dumps({"size": full.size, "screen": Screen.size(), "at": full.getpixel((325, 220)),
                  "part": part.size, "partAt": part.getpixel((1, 1))})))");
  // These numbers must agree with the screen size the shared server is started with.
  EXPECT_EQ(r["size"], json::array({1600, 1000}));
  EXPECT_EQ(r["screen"], json::array({1600, 1000}));
  EXPECT_EQ(r["at"], json::array({250, 250, 0}));
  EXPECT_EQ(r["part"], json::array({50, 40}));
  EXPECT_EQ(r["partAt"], json::array({250, 250, 0}));
}

TEST_F(SdkOnX11, InputAndFocusReachTheWindow) {
  XClientWindow w(display_, {.title = "typing target", .x = 100, .y = 100, .width = 200, .height = 150});
  ASSERT_TRUE(w.hwnd()) << w.error();
  // The window is activated before anything is typed, because the key events are expected to reach
  // the focused window. The typed text mixes a lower-case letter, a capital and a character
  // outside ASCII.
  json r = py("import json, sys\n"
              "from quorvix.windows.window import Window\n"
              "from quorvix.windows.hardware import Keyboard, Mouse\n"
              "w = Window(" + std::to_string(w.hwnd()) + ")\n"
              "ok = w.activate()\n"
              "w.click(12.7, 30, clicks=2)\n"
              "w.click(5, 6, button='right')\n"
              "w.drag(10, 10, 60, 40, 0.1)\n"
              "w.type_text('aZ中')\n"
              "Keyboard.key_hot('ctrl', 'a')\n"
              "Mouse.scroll(2)\n"
              "print(json.dumps({'activated': ok, 'active': w.is_active()}))\n");
  EXPECT_EQ(r["activated"], true);
  EXPECT_EQ(r["active"], true);
  // Compares just the fields named in want, so an event may carry others. The contains() test must
  // come first, because reading a missing key of a const json object is undefined.
  auto has = [&](const json& want) {
    return w.waitFor([&](const json& e) {
      for (auto& [k, v] : want.items())
        if (!e.contains(k) || e[k] != v) return false;
      return true;
    });
  };
  EXPECT_TRUE(has({{"event", "focus_in"}}));
  // The fraction is dropped, not rounded: 12.7 arrives as 12.
  EXPECT_TRUE(has({{"event", "press"}, {"button", 1}, {"x", 12}, {"y", 30}}));
  EXPECT_TRUE(has({{"event", "press"}, {"button", 3}, {"x", 5}, {"y", 6}}));
  // Positions are relative to the window. The drag ends at (60, 40) here, which is (160, 140) on
  // the screen for a window placed at (100, 100).
  EXPECT_TRUE(has({{"event", "release"}, {"button", 1}, {"x", 60}, {"y", 40}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "a"}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "Z"}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "中"}}));
  // X reports the wheel as button presses, and button 4 is a turn upwards.
  EXPECT_TRUE(has({{"event", "press"}, {"button", 4}}));
  // ctrl+a: the "a" arrives with the control modifier held.
  EXPECT_TRUE(w.waitFor([](const json& e) {
    // Bit 4 of the state is X's control mask. Without it the plain "a" from type_text would also
    // match.
    return e["event"] == "key" && e["text"] == "a" && (e["state"].get<int>() & 4);
  }));
  // The waits above only show that a press came. Counting shows that clicks=2 gives exactly two;
  // the drag starts at (10, 10) and so is not counted.
  int doubles = 0;
  for (const auto& e : w.events())
    if (e["event"] == "press" && e["button"] == 1 && e["x"] == 12 && e["y"] == 30) ++doubles;
  EXPECT_EQ(doubles, 2);
}

// The desktop packages as a project environment gets them: wheels packed from Debian's copies,
// served by the index stand-in, installed by pip into a fresh 3.11 environment.
TEST(SdkDesktopWheels, AProjectEnvironmentListsAndCapturesThroughTheIndexWheels) {
  auto& x = XServer::shared();
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available: " << x.error();
  qv::testing::ToolWheelIndex wheels(true);
  if (!wheels.skipReason().empty()) GTEST_SKIP() << wheels.skipReason();
  qv::testing::TempDir dir;
  auto venv = qv::testing::runProgram(debianPython(), {"-m", "venv", (dir / "env").string()});
  ASSERT_EQ(venv.status, 0) << venv.out;
  const std::string python = (dir / "env/bin/python3").string();
  // The index address replaces pip's default one, and without the cache pip cannot reuse a wheel
  // kept from an earlier run.
  auto pip = qv::testing::runProgram(
      python, {"-m", "pip", "install", "--disable-pip-version-check", "--no-cache-dir",
               "--index-url", wheels.index().simpleURL(), "quorvix", "Pillow", "python-xlib"});
  ASSERT_EQ(pip.status, 0) << pip.out;
  EXPECT_NE(pip.out.find("six"), std::string::npos) << "python-xlib brings six: " << pip.out;

  XClientWindow w(x.display(), {.title = "仓库窗口", .r = 90, .g = 30, .b = 140, .width = 64, .height = 48});
  ASSERT_TRUE(w.hwnd()) << w.error();
  // Only the environment's own packages: no PYTHONPATH, no system site-packages.
  qv::EnvList env = qv::testing::environWithDisplay(x.display());
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PYTHONPATH="); });
  // The script saves the capture as JPEG and opens it again, so size, sampling and colour are read
  // from the written file. A subsampling of 0 asks for full colour resolution.
  auto r = runPython(python, R"(
import json, sys, PIL, Xlib
from PIL import Image, JpegImagePlugin
from quorvix.windows.tools.tool_api import ToolApi
from quorvix.windows.window import Window
hwnd = int(sys.argv[1])
listed = [d for d in ToolApi("colors").get_windows()["data"] if d["hwnd"] == hwnd]
im = Window(hwnd).capture(force_activate=False)
im.save(sys.argv[2], "JPEG", quality=90, subsampling=0)
back = Image.open(sys.argv[2])
print(json.dumps({"pil": PIL.__file__, "xlib": Xlib.__file__, "listed": listed,
                  "size": back.size, "sampling": JpegImagePlugin.get_sampling(back),
                  "colour": back.getpixel((32, 24))}, ensure_ascii=False)))",
                     env, {std::to_string(w.hwnd()), (dir / "a.jpg").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both module paths must lie under the temporary folder, which rules out the system's own
  // copies.
  EXPECT_NE(r.value["pil"].get<std::string>().find(dir.str()), std::string::npos) << r.value.dump();
  EXPECT_NE(r.value["xlib"].get<std::string>().find(dir.str()), std::string::npos) << r.value.dump();
  ASSERT_EQ(r.value["listed"].size(), 1u) << r.value.dump();
  EXPECT_EQ(r.value["listed"][0]["title"], "仓库窗口");
  EXPECT_EQ(r.value["size"], json::array({64, 48}));
  EXPECT_EQ(r.value["sampling"], 0) << "4:4:4";
  json c = r.value["colour"];
  // JPEG is lossy, so the colour is compared with an allowance of 4 instead of exactly.
  EXPECT_TRUE(qv::testing::nearColour({c[0], c[1], c[2]}, {90, 30, 140}, 4)) << c.dump();
}

}  // namespace
