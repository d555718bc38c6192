// The SDK stand-in's desktop side: windows, images and input over a real X server (Xvfb with
// real X client windows), the fake desktop, and the desktop packages as the index serves them
// to a project environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

class SdkOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& x = XServer::shared();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available: " << x.error();
    display_ = x.display();
  }
  qv::EnvList env() const { return sdkEnv({"DISPLAY=" + display_}); }
  json py(const std::string& code) const {
    auto r = runPython(debianPython(), code, env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.value;
  }
  static json find(const json& windows, unsigned long hwnd) {
    for (const auto& w : windows)
      if (w.value("hwnd", 0UL) == hwnd) return w;
    return nullptr;
  }
  std::string display_;
};

const char* kWindows = R"(
import json
from quorvix.windows.tools.tool_api import ToolApi
print(json.dumps(ToolApi("colors").get_windows(), ensure_ascii=False)))";

TEST_F(SdkOnX11, WindowListShowsViewableTitledWindowsWithTheirFields) {
  XClientWindow shown(display_, {.title = "标注窗口 ✓", .x = 70, .y = 50, .width = 130, .height = 90});
  XClientWindow hidden(display_, {.title = "hidden one"});
  ASSERT_TRUE(shown.hwnd()) << shown.error();
  ASSERT_TRUE(hidden.hwnd()) << hidden.error();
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
  EXPECT_EQ(w["rect"], json::array({70, 50, 200, 140}));
  EXPECT_TRUE(find(answer["data"], hidden.hwnd()).is_null()) << "an unmapped window is listed";
  for (const auto& each : answer["data"]) EXPECT_FALSE(each["title"].get<std::string>().empty());
}

TEST_F(SdkOnX11, WithoutADisplayTheListIsAnErrorStatusNotARaise) {
  auto r = runPython(debianPython(), kWindows, sdkEnv({}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.value.value("status", ""), "error");
  EXPECT_NE(r.value.value("message", "").find("DISPLAY"), std::string::npos) << r.value.dump();
  EXPECT_EQ(r.value["data"], json::array());
}

TEST_F(SdkOnX11, WindowCaptureHasItsSizeAndColourAndIsNoneOnceGone) {
  XClientWindow w(display_, {.title = "capture me", .r = 20, .g = 160, .b = 220, .width = 90, .height = 70});
  ASSERT_TRUE(w.hwnd()) << w.error();
  const std::string code = R"(
import json, sys
from quorvix.windows.window import Window
im = Window(int(sys.argv[1])).capture(force_activate=False)
print(json.dumps(None if im is None else {"size": im.size, "mode": im.mode,
      "corners": [im.getpixel(p) for p in ((0, 0), (89, 69), (45, 35))]})))";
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
  ASSERT_TRUE(w.command("map"));
  ASSERT_TRUE(w.command("destroy"));
  EXPECT_TRUE(capture().is_null()) << "a destroyed window gives no image";
}

TEST_F(SdkOnX11, ScreenCaptureIsScreenSizedAndShowsTheWindows) {
  XClientWindow w(display_, {.title = "on screen", .r = 250, .g = 250, .b = 0, .x = 300, .y = 200, .width = 50, .height = 40});
  ASSERT_TRUE(w.hwnd()) << w.error();
  json r = py(R"(
import json
from quorvix.windows.screen import Screen
full = Screen.capture()
part = Screen.capture((300, 200, 350, 240))
print(json.dumps({"size": full.size, "screen": Screen.size(), "at": full.getpixel((325, 220)),
                  "part": part.size, "partAt": part.getpixel((1, 1))})))");
  EXPECT_EQ(r["size"], json::array({1600, 1000}));
  EXPECT_EQ(r["screen"], json::array({1600, 1000}));
  EXPECT_EQ(r["at"], json::array({250, 250, 0}));
  EXPECT_EQ(r["part"], json::array({50, 40}));
  EXPECT_EQ(r["partAt"], json::array({250, 250, 0}));
}

TEST_F(SdkOnX11, InputAndFocusReachTheWindow) {
  XClientWindow w(display_, {.title = "typing target", .x = 100, .y = 100, .width = 200, .height = 150});
  ASSERT_TRUE(w.hwnd()) << w.error();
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
  auto has = [&](const json& want) {
    return w.waitFor([&](const json& e) {
      for (auto& [k, v] : want.items())
        if (!e.contains(k) || e[k] != v) return false;
      return true;
    });
  };
  EXPECT_TRUE(has({{"event", "focus_in"}}));
  EXPECT_TRUE(has({{"event", "press"}, {"button", 1}, {"x", 12}, {"y", 30}}));
  EXPECT_TRUE(has({{"event", "press"}, {"button", 3}, {"x", 5}, {"y", 6}}));
  EXPECT_TRUE(has({{"event", "release"}, {"button", 1}, {"x", 60}, {"y", 40}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "a"}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "Z"}}));
  EXPECT_TRUE(has({{"event", "key"}, {"text", "中"}}));
  EXPECT_TRUE(has({{"event", "press"}, {"button", 4}}));
  // ctrl+a: the "a" arrives with the control modifier held.
  EXPECT_TRUE(w.waitFor([](const json& e) {
    return e["event"] == "key" && e["text"] == "a" && (e["state"].get<int>() & 4);
  }));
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
  EXPECT_NE(r.value["pil"].get<std::string>().find(dir.str()), std::string::npos) << r.value.dump();
  EXPECT_NE(r.value["xlib"].get<std::string>().find(dir.str()), std::string::npos) << r.value.dump();
  ASSERT_EQ(r.value["listed"].size(), 1u) << r.value.dump();
  EXPECT_EQ(r.value["listed"][0]["title"], "仓库窗口");
  EXPECT_EQ(r.value["size"], json::array({64, 48}));
  EXPECT_EQ(r.value["sampling"], 0) << "4:4:4";
  json c = r.value["colour"];
  EXPECT_TRUE(qv::testing::nearColour({c[0], c[1], c[2]}, {90, 30, 140}, 4)) << c.dump();
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using qv::testing::FakeDesktop;
using qv::testing::TempDir;

// The colour tool's methods on a fake desktop: a 120x80 client of grey with a red 20x10 block
// and a blue 5x5 one, one line of text and one code.
class ToolApiOnFakeDesktop : public ::testing::Test {
 protected:
  ToolApiOnFakeDesktop()
      : desktop_(json{{"screen", {{"width", 640}, {"height", 480}}},
                      {"windows",
                       {{{"hwnd", 7},
                         {"title", "colours"},
                         {"client", {100, 50, 220, 130}},
                         {"color", {128, 128, 128}},
                         {"boxes", {{{"rect", {10, 20, 30, 30}}, {"color", {255, 0, 0}}},
                                    {{"rect", {60, 40, 65, 45}}, {"color", {0, 0, 255}}}}},
                         {"ocr", {{{"text", "Start"}, {"rect", {40, 60, 80, 75}}}}},
                         {"codes", {{{"type", "QRCODE"}, {"data", "https://example.invalid/x"}, {"rect", {90, 5, 115, 30}}}}}}}}}) {
    fs::create_directories(project_.path() / "images");
  }
  // Runs code after `api = ToolApi("colors")`; its last printed line as JSON.
  json run(const std::string& code) {
    qv::EnvList env = desktop_.env();
    env.push_back("LOCALAPPDATA=" + appData_.str());
    env.push_back("QUORVIX_PROJECT_ROOT=" + project_.str());
    env.push_back("QUORVIX_PROJECT_NAME=demo");
    auto r = runPython(debianPython(),
                       "import json, os\nfrom quorvix.windows.tools.tool_api import ToolApi\n"
                       "api = ToolApi('colors')\n" + code,
                       sdkEnv(env));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.value;
  }
  FakeDesktop desktop_;
  TempDir appData_;
  TempDir project_;
};

TEST_F(ToolApiOnFakeDesktop, ColoursAndBlocksAreComputedOnTheCapturedPixels) {
  json r = run(R"(
cap = api.capture(7)
out = {"cap": {k: cap[k] for k in ("status", "width", "height")}, "url": cap["data"][:22],
       "cached": os.path.dirname(cap["cache_path"]),
       "current": os.path.exists(os.path.join(api._working_dir, "current.png")),
       "red": api.get_pixel_color(15, 25)["data"], "outside": api.get_pixel_color(120, 0)["status"],
       "count": api.count_colors("#ff0000")["data"]["count"],
       "countNear": api.count_colors([250, 5, 5], tolerance=5)["data"]["count"],
       "find": api.find_colors("0000ff", limit=3)["data"],
       "compare": api.compare_colors([[15, 25, "#ff0000"], [0, 0, "#ff0000"]])["data"]["match"],
       "blocks": api.find_blocks("#ff0000")["data"],
       "blue": api.find_blocks([0, 0, 255], rect=[50, 30, 80, 60])["data"]["blocks"],
       "bigOnly": api.find_blocks("#0000ff", min_size=26)["data"]["count"],
       "ocr": api.run_ocr()["data"], "ocrx": api.run_ocrx()["text"],
       "codes": api.scan_codes()["data"],
       "canny": api.run_canny()["edgePixels"] > 0}
print(json.dumps(out)))");
  EXPECT_EQ(r["cap"], json({{"status", "success"}, {"width", 120}, {"height", 80}}));
  EXPECT_EQ(r["url"], "data:image/png;base64,");
  EXPECT_EQ(r["cached"], (appData_ / "Quorvix/tools/colors/captures").string()) << "LOCALAPPDATA is honoured";
  EXPECT_EQ(r["current"], true);
  EXPECT_EQ(r["red"], json({{"x", 15}, {"y", 25}, {"rgb", {255, 0, 0}}, {"hex", "#ff0000"}}));
  EXPECT_EQ(r["outside"], "error");
  EXPECT_EQ(r["count"], 200);
  EXPECT_EQ(r["countNear"], 200);
  EXPECT_EQ(r["find"]["count"], 25);
  EXPECT_EQ(r["find"]["points"], json({{60, 40}, {61, 40}, {62, 40}}));
  EXPECT_EQ(r["compare"], false);
  EXPECT_EQ(r["blocks"]["count"], 1);
  EXPECT_EQ(r["blocks"]["blocks"][0], json({{"rect", {10, 20, 30, 30}}, {"pixels", 200}}));
  EXPECT_EQ(r["blue"], json::array({{{"rect", {60, 40, 65, 45}}, {"pixels", 25}}}));
  EXPECT_EQ(r["bigOnly"], 0);
  ASSERT_EQ(r["ocr"].size(), 1u);
  EXPECT_EQ(r["ocr"][0]["text"], "Start");
  EXPECT_EQ(r["ocrx"], "Start");
  EXPECT_EQ(r["codes"], json::array({{{"type", "QRCODE"}, {"data", "https://example.invalid/x"}, {"rect", {90, 5, 115, 30}}}}));
  EXPECT_EQ(r["canny"], true);
}

TEST_F(ToolApiOnFakeDesktop, TemplatesAreRealFilesFoundInTheImage) {
  json r = run(R"(
api.capture(7)
add = api.add_image_template("red-corner", [8, 18, 20, 26])
dup = api.add_image_template("red-corner", [0, 0, 4, 4])["status"]
bad = api.add_image_template("../escape", [0, 0, 4, 4])["status"]
found = api.find_images()["data"]
ren = api.rename_image_template("red-corner", "corner")["status"]
files = sorted(os.listdir(api._template_dir))
saved = api.save_image_templates()
again = api.save_image_templates()["status"]
over = api.save_image_templates(overwrite=True)["status"]
other = api.save_image_templates(project="someone-else")["status"]
listed = [t["name"] for t in api.list_image_templates()["data"]]
api.delete_image_template("corner")
print(json.dumps({"add": add["data"]["width"], "dup": dup, "bad": bad, "found": found, "ren": ren,
                  "files": files, "saved": saved["data"], "again": again, "over": over,
                  "other": other, "listed": listed, "after": os.listdir(api._template_dir)})))");
  EXPECT_EQ(r["add"], 12);
  EXPECT_EQ(r["dup"], "error");
  EXPECT_EQ(r["bad"], "error");
  ASSERT_EQ(r["found"]["count"], 1) << r.dump();
  EXPECT_EQ(r["found"]["matches"][0]["rect"], json::array({8, 18, 20, 26}));
  EXPECT_EQ(r["found"]["matches"][0]["confidence"], 1.0);
  EXPECT_EQ(r["ren"], "success");
  EXPECT_EQ(r["files"], json::array({"corner.png"}));
  EXPECT_EQ(r["saved"], json::array({"corner"}));
  EXPECT_TRUE(fs::is_regular_file(project_.path() / "templates/corner.png"));
  EXPECT_EQ(r["again"], "error") << "an existing template file is kept without overwrite";
  EXPECT_EQ(r["over"], "success");
  EXPECT_EQ(r["other"], "error");
  EXPECT_EQ(r["listed"], json::array({"corner"}));
  EXPECT_EQ(r["after"], json::array());
}

TEST_F(ToolApiOnFakeDesktop, CaptureCacheAndProjectImages) {
  project_.write("images/ok.png", "");
  json r = run(R"(
from PIL import Image
Image.new("RGB", (6, 4), (1, 2, 3)).save(os.path.join(os.environ["QUORVIX_PROJECT_ROOT"], "images", "ok.png"))
api.capture(7)
api.capture()
cache = api.list_capture_cache()["data"]
names = [c["name"] for c in cache]
loaded = api.load_cached_capture(names[0])
traversal = api.load_cached_capture("../" + names[0])["status"]
api.delete_capture_cache(names[0])
left = len(api.list_capture_cache()["data"])
cleared = api.clear_capture_cache()["data"]
project = api.list_project_images()["data"]
tpl = api.add_project_image_template("images/ok.png")
escape = api.add_project_image_template("../x.png")["status"]
ctx = api.get_context()["data"]
print(json.dumps({"names": names, "loaded": [loaded["width"], loaded["height"]], "traversal": traversal,
                  "left": left, "cleared": cleared, "project": project, "tpl": tpl["data"]["name"],
                  "escape": escape, "ctx": ctx})))");
  ASSERT_EQ(r["names"].size(), 2u);
  std::vector<std::string> sources;
  for (auto& n : r["names"]) sources.push_back(n.get<std::string>().substr(0, n.get<std::string>().rfind('-')));
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"screen", "window-7"}));
  EXPECT_EQ(r["traversal"], "error");
  EXPECT_EQ(r["left"], 1);
  EXPECT_EQ(r["cleared"], json({{"removed", 1}}));
  EXPECT_EQ(r["project"], json::array({"images/ok.png"}));
  EXPECT_EQ(r["tpl"], "ok");
  EXPECT_EQ(r["escape"], "error");
  EXPECT_EQ(r["ctx"]["projectName"], "demo");
  EXPECT_EQ(r["ctx"]["tool"], "colors");
}

}  // namespace
