// The window list, capture and detection scripts in a real 3.11 project environment (the SDK,
// Pillow and python-xlib from the index stand-in, the detection stand-in's wheel), on Xvfb.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/program.h"
#include "support/sdk_desktop.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "support/yolo_support.h"
#include "workspace/yolo/yolo.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing::queryValue;
using qv::testing::XClientWindow;
using qv::testing::XServer;
using qv::testing::YoloService;

namespace {

// Processes whose command line holds the text.
int processesWith(const std::string& text) {
  // Arguments in cmdline are separated by NUL bytes, so the text has to lie within one argument to
  // be found. A process that ends during the scan reads as empty and is not counted.
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    // Process folders have names made of digits alone; the other entries of /proc are passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(text) != std::string::npos) ++found;
  }
  return found;
}

// What the scripts run on, made once for the suite: one environment with the detection
// stand-in and one without, and a private temporary folder the studio's children use.
struct Environments {
  // Why the suite cannot run; empty when both environments are ready. SetUp hands it to each test
  // as its reason to skip.
  std::string skip;
  std::string temp;  // TMPDIR of this process while the suite runs
  std::unique_ptr<qv::testing::TempDir> dir;
  // Each stays empty until its packages are installed, so a path here means a finished
  // environment.
  std::string withDetection, withoutDetection;  // runtime folders
};
// Made in SetUpTestSuite and deleted in TearDownTestSuite, and so shared by the tests of the
// suite, which only read it.
Environments* envs = nullptr;

// Building the environments is slow, so they belong to the suite, while each test gets a service
// and data folder of its own.
class YoloScripts : public ::testing::Test {
 protected:
  // The first thing that is missing or fails is stored as the skip reason and ends the setup, so
  // the tests are skipped rather than failed on a machine without the tools.
  static void SetUpTestSuite() {
    envs = new Environments;
    auto& x = XServer::shared();
    if (!x.ok()) return void(envs->skip = "Xvfb is not available: " + x.error());
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char temp[] = "/tmp/quorvix-yolo-suite-XXXXXX";
    if (!::mkdtemp(temp)) return void(envs->skip = "no temporary folder");
    // Set once the folder exists: TearDownTestSuite takes a non-empty value as the sign that there
    // is a folder to delete and TMPDIR to unset.
    envs->temp = temp;
    ::setenv("TMPDIR", temp, 1);
    envs->dir = std::make_unique<qv::testing::TempDir>();
    // Local to this function, so the index is there for the installs below and gone by the time
    // the tests run.
    qv::testing::ToolWheelIndex wheels(true);
    if (!wheels.skipReason().empty()) return void(envs->skip = wheels.skipReason());
    auto wheel = qv::testing::runProgram(qv::testing::debianPython(),
                                         {std::string(QV_SOURCE_DIR) + "/testing/ultralytics/build_wheel.py",
                                          (envs->dir->path() / "wheels").string()});
    if (wheel.status != 0) return void(envs->skip = "detection wheel: " + wheel.out);
    // The build script reports the finished wheel's path on its output; the line end has to come
    // off before pip gets it as an argument.
    std::string wheelPath(qv::trimSpace(wheel.out));
    // The two environments differ in the detection wheel alone, so a different answer from the
    // second can be put down to that package.
    for (bool detection : {true, false}) {
      std::string runtime = (envs->dir->path() / (detection ? "with" : "without")).string();
      auto venv = qv::testing::runProgram(qv::testing::debianPython(), {"-m", "venv", runtime});
      if (venv.status != 0) return void(envs->skip = "venv: " + venv.out);
      std::vector<std::string> args{"-m", "pip", "install", "--disable-pip-version-check", "--no-cache-dir",
                                    "--index-url", wheels.index().simpleURL(), "quorvix", "Pillow", "python-xlib"};
      if (detection) args.push_back(wheelPath);
      auto pip = qv::testing::runProgram(runtime + "/bin/python3", args);
      if (pip.status != 0) return void(envs->skip = "pip: " + pip.out);
      (detection ? envs->withDetection : envs->withoutDetection) = runtime;
    }
  }
  static void TearDownTestSuite() {
    // dir may still be empty if the setup stopped early, which reset allows. It is released here
    // because delete envs comes after the temporary folder has been removed.
    envs->dir.reset();
    if (!envs->temp.empty()) {
      // With an error code remove_all reports a failure instead of throwing, so the rest of the
      // teardown still runs.
      std::error_code ec;
      fs::remove_all(envs->temp, ec);
      ::unsetenv("TMPDIR");
    }
    delete envs;
    envs = nullptr;
  }

  void SetUp() override {
    // Kept first: TearDown puts it back however SetUp ends.
    saved = qv::yoloLimits();
    // The skip leaves SetUp at once, so world stays null; the test body is not run then, but
    // TearDown is.
    if (!envs->skip.empty()) GTEST_SKIP() << envs->skip;
    display = XServer::shared().display();
    world = make(envs->withDetection);
  }
  // yoloLimits() gives a reference to shared settings, so a deadline shortened by one test would
  // otherwise carry over to the next.
  void TearDown() override { qv::yoloLimits() = saved; }

  // A service on the given runtime with the demo project that the requests name. The display is
  // copied into the lambda, so the service does not reach back into the fixture for it.
  std::unique_ptr<YoloService> make(const std::string& runtime) {
    qv::developerServiceOptions o;
    std::string d = display;
    o.environ = [d] { return qv::testing::environWithDisplay(d); };
    auto w = std::make_unique<YoloService>(o, runtime);
    w->dir().write("projects/demo/main.py", "print(1)\n");
    return w;
  }
  // Python of the project environment on this suite's display.
  qv::testing::PythonRun py(const std::string& code, const std::vector<std::string>& args = {}) {
    return qv::testing::runPython(envs->withDetection + "/bin/python3", code,
                                  qv::testing::environWithDisplay(display), args);
  }
  // Looks in the suite's own TMPDIR, so files of other programs in /tmp cannot disturb the result.
  // The two prefixes are those of the detection's working files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(envs->temp)) {
      std::string n = e.path().filename();
      if (n.starts_with("quorvix-ncnn-") || n.starts_with("quorvix-yolo-")) out.push_back(n);
    }
    return out;
  }
  std::string detectTarget(const std::string& metadata, const std::string& picture) {
    world->dir().write("yolo/models/m.param", "7767517\n3 3\n");
    world->dir().write("yolo/models/m.bin", std::string(64, '\1'));
    world->dir().write("yolo/models/m.yaml", metadata);
    return "/api/tool/yolo/detect?project=demo&param=sdcard/korvalune/temp/yolo_model/m.param"
           "&bin=sdcard/korvalune/temp/yolo_model/m.bin&yaml=sdcard/korvalune/temp/yolo_model/m.yaml&image=" +
           queryValue(picture);
  }
  // A PNG in set1/images: white with filled rectangles (x0, y0, x1, y1 inclusive, colour).
  void picture(const std::string& name, int width, int height, const json& rects) {
    // The same folder that requests call sdcard/korvalune/label/set1/images.
    auto path = world->dir().path() / "yolo/labels/set1/images" / name;
    fs::create_directories(path.parent_path());
    auto r = py(R"(
import json, sys
from PIL import Image, ImageDraw
im = Image.new("RGB", (int(sys.argv[2]), int(sys.argv[3])), (255, 255, 255))
d = ImageDraw.Draw(im)
for x0, y0, x1, y1, c in json.loads(sys.argv[4]):
    d.rectangle([x0, y0, x1, y1], fill=tuple(c))
im.save(sys.argv[1], "PNG")
print("null"))",
                {path.string(), std::to_string(width), std::to_string(height), rects.dump()});
    // A fatal failure leaves this helper only; the calling test goes on.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string display;
  std::unique_ptr<YoloService> world;
  qv::yoloScriptLimits saved;
};

TEST_F(YoloScripts, WindowListAndCaptureOfAWindowAndTheScreen) {
  // The title holds Chinese text and markup to show that it comes through the list unaltered. The
  // plain fill makes the middle pixel a sure sample of the window.
  XClientWindow w(display, {.title = "标注窗口 <b>", .r = 20, .g = 160, .b = 220, .width = 90, .height = 70});
  ASSERT_TRUE(w.hwnd()) << w.error();
  auto r = world->get("/api/tool/yolo/windows?project=demo");
  // Stays null when no entry has the window's number, and the is_object check then stops the test
  // with the reply as its message.
  json listed;
  for (const auto& each : r.data())
    if (each.value("hwnd", 0UL) == w.hwnd()) listed = each;
  ASSERT_TRUE(listed.is_object()) << r.body;
  EXPECT_EQ(listed["title"], "标注窗口 <b>");
  EXPECT_EQ(listed["app_name"], "QuorvixTest");

  // The path ends in a slash that the reply below no longer has: it is tidied before use.
  r = world->get("/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/label/set1/images/a.png/&hwnd=" +
                 std::to_string(w.hwnd()));
  auto file = world->dataset("set1") / "images/a.png";
  ASSERT_TRUE(fs::exists(file)) << r.body;
  // The path comes back in the form the request used, not as a place on disk, and the size is that
  // of the finished file in bytes.
  EXPECT_EQ(r.data(), json({{"path", "sdcard/korvalune/label/set1/images/a.png"},
                            {"size", static_cast<std::int64_t>(fs::file_size(file))}}));
  // Pillow tells the format from the content, not the name: a.png turns out to hold a JPEG. The
  // colour is taken in the middle, at (45, 35) for this 90 by 70 window.
  const char* look = R"(
import json, sys
from PIL import Image, JpegImagePlugin
im = Image.open(sys.argv[1])
print(json.dumps({"format": im.format, "size": im.size, "sampling": JpegImagePlugin.get_sampling(im),
                  "colour": im.convert("RGB").getpixel((im.size[0] // 2, im.size[1] // 2))})))";
  auto seen = py(look, {file.string()}).value;
  EXPECT_EQ(seen["format"], "JPEG");
  EXPECT_EQ(seen["size"], json::array({90, 70}));
  EXPECT_EQ(seen["sampling"], 0) << "4:4:4";
  json c = seen["colour"];
  ASSERT_TRUE(c.is_array()) << seen.dump();
  // JPEG is lossy, so each channel may be off by up to 4.
  EXPECT_TRUE(qv::testing::nearColour({c[0], c[1], c[2]}, {20, 160, 220}, 4)) << c.dump();

  // No window: the whole screen.
  r = world->get("/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/label/set1/images/s.jpeg");
  ASSERT_TRUE(r.data().is_object()) << r.body;
  // The SDK is asked on the same display, so the expected size follows the server's and is not
  // written down here.
  auto screen = py("from quorvix.windows.screen import Screen; import json; print(json.dumps(list(Screen.size())))");
  seen = py(look, {(world->dataset("set1") / "images/s.jpeg").string()}).value;
  EXPECT_EQ(seen["size"], screen.value) << screen.out << screen.err;

  // The number stays in use after its window is gone, as when a user closes a window picked from
  // the list. The capture must then fail without leaving a picture behind.
  ASSERT_TRUE(w.command("destroy"));
  r = world->get("/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/label/set1/images/b.png&hwnd=" +
                 std::to_string(w.hwnd()));
  EXPECT_TRUE(r.message().ends_with("截图失败，窗口可能已关闭或不可见")) << r.body;
  EXPECT_FALSE(fs::exists(world->dataset("set1") / "images/b.png"));
}

TEST_F(YoloScripts, Refusals) {
  // Hides the fixture's picture() within this test, which needs no real picture.
  std::string picture = "sdcard/korvalune/label/set1/images/a.png";
  // A capture path must name a dataset and then images: labels, a missing dataset name and the
  // model folder are refused alike. a%2Fb decodes to a/b, which is no project name. The detection
  // case writes its model files while the table is built, so the picture is what is missing.
  struct refusal {
    std::string target, message;
  } cases[] = {
      {"/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/label/set1/labels/a.png", "截图只能保存到标注集图片目录"},
      {"/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/label/images/a.png", "截图只能保存到标注集图片目录"},
      {"/api/tool/yolo/capture?project=demo&path=sdcard/korvalune/model/demo/images/a.png", "截图只能保存到标注集图片目录"},
      {"/api/tool/yolo/capture?project=&path=" + picture, "请从当前工程打开标注工具"},
      {"/api/tool/yolo/capture?project=a%2Fb&path=" + picture, "请从当前工程打开标注工具"},
      {"/api/tool/yolo/windows", "请从当前工程打开标注工具"},
      {"/api/tool/yolo/capture?project=demo&hwnd=x&path=" + picture, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"/api/tool/yolo/capture?project=demo&path=/etc/a.png", "文件路径不属于可访问目录"},
      {detectTarget("names:\n  0: cat\n", "sdcard/korvalune/label/set1/images/none.png"), "模型或图片文件不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(world->get(c.target).message(), c.message) << c.target;
  // The refused captures must not have created the dataset's folder in passing.
  EXPECT_FALSE(fs::exists(world->dataset("set1")));
}

TEST_F(YoloScripts, DetectionGivesTheModelsBoxesInItsOrder) {
  // The drawn corners are inclusive and the reported ones end one past them: 10 to 73 becomes 10
  // to 74, a width of 64. The last bar spans 180 to 190, which is 11 pixels.
  picture("two.png", 200, 120,
          json::parse(R"([[10, 20, 73, 83, [230, 25, 25]], [100, 30, 131, 45, [25, 200, 60]],
                          [150, 60, 169, 79, [240, 220, 30]], [180, 5, 190, 100, [230, 25, 25]]])"));
  picture("blank.png", 64, 48, json::array());
  // Names as an indented map, one of them Chinese, and a list that is not indented, so the
  // metadata reader has to cope with each. Class 3 is left out, and its tag becomes the number.
  std::string metadata = "description: test\nnames:\n  0: cat\n  1: 狗\nimgsz:\n- 640\n";
  auto r = world->get(detectTarget(metadata, "sdcard/korvalune/label/set1/images/two.png"));
  // Three boxes (the 11-pixel bar is noise); class 3 has no name of the model's.
  EXPECT_EQ(r.data(), json::parse(R"([
      {"rect": [10, 20, 74, 84], "class_id": 0, "tag": "cat", "confidence": 1.0},
      {"rect": [100, 30, 132, 46], "class_id": 1, "tag": "狗", "confidence": 0.5625},
      {"rect": [150, 60, 170, 80], "class_id": 3, "tag": "3", "confidence": 0.5488}])"))
      << r.body;
  r = world->get(detectTarget(metadata, "sdcard/korvalune/label/set1/images/blank.png"));
  // Finding nothing is a success with an empty list, not an error.
  EXPECT_EQ(r.data(), json::array()) << r.body;

  // The model's own error text has to reach the reply.
  r = world->get(detectTarget("names:\n  0: cat\nstandin: fail\n", "sdcard/korvalune/label/set1/images/two.png"));
  EXPECT_NE(r.message().find("stand-in model asked to fail"), std::string::npos) << r.body;
  // Covers the three runs above: boxes found, nothing found and a failing model.
  EXPECT_TRUE(leftovers().empty());

  // A second service has its own data folder, so the picture and the model files have to be
  // written there again.
  auto without = make(envs->withoutDetection);
  without->dir().write("yolo/labels/set1/images/two.png", qv::testing::readFile(world->dataset("set1") / "images/two.png"));
  without->dir().write("yolo/models/m.param", "7767517\n");
  without->dir().write("yolo/models/m.bin", "b");
  without->dir().write("yolo/models/m.yaml", metadata);
  r = without->get("/api/tool/yolo/detect?project=demo&param=sdcard/korvalune/temp/yolo_model/m.param"
                   "&bin=sdcard/korvalune/temp/yolo_model/m.bin&yaml=sdcard/korvalune/temp/yolo_model/m.yaml"
                   "&image=sdcard/korvalune/label/set1/images/two.png");
  EXPECT_TRUE(r.message().ends_with("当前工程环境未安装 ultralytics，请在 build.qv 添加 ultralytics 后重试")) << r.body;
}

TEST_F(YoloScripts, AHangingDetectionIsKilledWithItsTreeAtItsDeadline) {
  picture("two.png", 64, 64, json::array());
  // The deadline appears in the expected message as 2 seconds; change both together.
  qv::yoloLimits().detect = std::chrono::seconds(2);
  auto started = std::chrono::steady_clock::now();
  auto r = world->get(detectTarget("names:\n  0: cat\nstandin: hang\n", "sdcard/korvalune/label/set1/images/two.png"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.message(), "标注脚本运行超过 2 秒，已被结束") << r.body;
  // Far above the deadline to allow for a slow machine, yet enough to show that the request does
  // not wait for the hanging script.
  EXPECT_LT(took, std::chrono::seconds(60));
  // The reply may come before killed processes have left /proc, so the count is polled for up to
  // 10 seconds. Searching by text also finds children of the script, not just the script.
  EXPECT_TRUE(qv::testing::eventually([] { return processesWith("quorvix-standin-hang") == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(leftovers().empty());
}

// The noise is 20 × 1024 lines of 1024 bytes. The project is passed as " demo " with spaces, and
// the script must still see demo in its environment and run in that project's folder.
TEST_F(YoloScripts, OutputKeepsItsEndAndErrorsTheirLastCharacters) {
  // 20 MiB of noise before the result line: the line at the end must survive.
  auto out = qv::runYoloPython(world->service(), " demo ", R"(
import os, sys
line = "x" * 1023 + "\n"
for _ in range(20 * 1024):
    sys.stdout.write(line)
print("QUORVIX_YOLO_RESULT=" + os.environ["QUORVIX_PROJECT_NAME"] + "|" + os.getcwd())
)", {}, std::chrono::seconds(120));
  // Cut to 300 bytes so that a failure does not print megabytes of noise.
  ASSERT_TRUE(out) << out.error().message().substr(0, 300);
  EXPECT_LE(out->size(), qv::yoloOutputLimit);
  auto result = qv::yoloPythonResult(*out);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "demo|" + (world->dir().path() / "projects/demo").string());

  // An empty message marks the case whose long text is built below. The others show a silent
  // failure, told by its exit status, and a run that succeeds without a result line.
  struct failure {
    std::string code;
    std::string message;
  } cases[] = {
      {"import sys; sys.stderr.write('\u4e2d' * 5000 + '!\\n'); sys.exit(1)", std::string()},
      {"import sys; sys.exit(3)", "exit status 3"},
      {"print('no marker here')", "Python 未返回有效结果"},
  };
  for (const auto& c : cases) {
    auto run = qv::runYoloPython(world->service(), "demo", c.code, {}, std::chrono::seconds(60));
    // A script can fail at two points, in the run or in the search for its result. Joining them
    // lets one set of checks serve the whole table.
    qv::Result<std::string> got = run ? qv::yoloPythonResult(*run) : qv::Result<std::string>(qv::fail(run.error()));
    ASSERT_FALSE(got) << c.code;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << c.code;
      continue;
    }
    // The last 3,000 bytes, cut where a character starts: 999 whole characters.
    std::string want;
    // Without its line end the text closes with "!", 1 byte, which leaves 2,999 for characters of
    // 3 bytes: 999 of them take 2,997, and the 2 bytes of a split character are dropped.
    for (int i = 0; i < 999; ++i) want += "\u4e2d";
    want += "!";
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(YoloPythonResult, TheLastMarkedLineCounts) {
  // nullopt stands for a refusal. The marker must open its line, in capitals, once the white space
  // around it is trimmed; text after the last marked line does no harm. A marker with nothing
  // behind it is still a result, an empty one.
  struct resultCase {
    std::string output;
    std::optional<std::string> result;
  } cases[] = {
      {"QUORVIX_YOLO_RESULT=[1]\n", "[1]"},
      {"noise\nQUORVIX_YOLO_RESULT=[1]\nmore noise\nQUORVIX_YOLO_RESULT=[2]\ntrailing text\n", "[2]"},
      {"  \tQUORVIX_YOLO_RESULT={\"a\":1}  \r\n", "{\"a\":1}"},
      {"QUORVIX_YOLO_RESULT=", ""},
      {"x QUORVIX_YOLO_RESULT=[1]", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"quorvix_yolo_result=[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = qv::yoloPythonResult(c.output);
    if (c.result) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(*got, *c.result) << c.output;
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), "Python 未返回有效结果");
    }
  }
}

}  // namespace
