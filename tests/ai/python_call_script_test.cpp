// The desktop-operations script as the AI link runs it: passed with -c to a project's
// interpreter (a fresh environment with the SDK wheel installed), one request line in, one
// result file out, against a fake desktop whose journal shows every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/python.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "support/program.h"
#include "support/sdk_desktop.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing::FakeDesktop;
using qv::testing::TempDir;

const std::string& script() { return qv::aiPythonCallScript(); }

// A window record of the fake desktop: client area below a 30-pixel title bar.
json fakeWindow(long hwnd, const std::string& title, int left, int top, int width, int height,
                json extra = json::object()) {
  // The outer rect is derived from the client area: 2 pixels more at the left, right and bottom
  // and 30 at the top. Window 101 with the client 100,80 to 500,380 gets the rect 98,50 to
  // 502,382.
  json w = {{"hwnd", hwnd},
            {"title", title},
            {"process_name", "app.exe"},
            {"class_name", "AppWindow"},
            {"pid", 4000 + hwnd},
            {"rect", {left - 2, top - 30, left + width + 2, top + height + 2}},
            {"client", {left, top, left + width, top + height}},
            {"color", {30, 60, 90}}};
  // Keys in extra replace the defaults or add to them, which is how window 102 gets another
  // process name and class as well as children.
  w.update(extra);
  return w;
}

// A 40 x 20 button in screen coordinates. Cancel at 210,90 therefore ends at 250,110 and has its
// centre at x = 230, the value the click test expects.
json button(const std::string& name, int l, int t) {
  return {{"name", name}, {"type", "Button"}, {"rect", {l, t, l + 40, t + 20}}, {"clickable", true}};
}

// The desktop behind most tests here. Many expected numbers and error texts depend on its details,
// so a change to a window, button or text below usually needs a matching change in several tests.
json standardDesktop() {
  // Two buttons share the name OK to provoke an ambiguous match, and Apply sits one level deeper
  // than the others, inside the panel, to make depth limits visible.
  json ui = {{"name", "main"},
             {"type", "Window"},
             {"rect", {100, 80, 500, 380}},
             {"children",
              {button("OK", 110, 90), button("OK", 160, 90), button("Cancel", 210, 90),
               {{"name", "panel"}, {"type", "Pane"}, {"rect", {100, 200, 500, 380}},
                {"children", {button("Apply", 120, 220)}}}}}};
  // Each window has its part: 101 is active and has a UI tree and text, 102 and 103 share a title,
  // and 102 has two children of one class. 104 has no title, 105 is invisible, and 106 can be
  // neither activated nor captured.
  return {{"screen", {{"width", 800}, {"height", 600}, {"color", {0, 0, 0}}}},
          {"active", 101},
          {"windows",
           {fakeWindow(101, "编辑器 - main.py", 100, 80, 400, 300,
                       {{"ui", ui},
                        {"boxes", {{{"rect", {10, 10, 30, 20}}, {"color", {255, 255, 0}}}}},
                        {"ocr", {{{"text", "Hello"}, {"rect", {10, 10, 60, 30}}, {"confidence", 0.9}},
                                 {{"text", "World"}, {"rect", {200, 150, 260, 170}}, {"confidence", 0.95}},
                                 {{"text", "faint"}, {"rect", {5, 250, 40, 270}}, {"confidence", 0.05}}}},
                        {"children", {{{"hwnd", 111}, {"title", ""}, {"class_name", "Content"},
                                       {"client", {110, 120, 490, 370}}}}}}),
            fakeWindow(102, "Browser", 520, 60, 240, 200, {{"process_name", "browser.exe"}, {"class_name", "Chrome"},
                                                           {"children", {{{"hwnd", 121}, {"class_name", "Render"}, {"client", {520, 60, 760, 160}}},
                                                                         {{"hwnd", 122}, {"class_name", "Render"}, {"client", {520, 160, 760, 260}}}}}}),
            fakeWindow(103, "Browser", 20, 400, 100, 100, {{"process_name", "other.exe"}, {"class_name", "Chrome"}}),
            fakeWindow(104, "", 0, 0, 10, 10),
            fakeWindow(105, "hidden window", 0, 0, 10, 10, {{"visible", false}}),
            fakeWindow(106, "stuck", 300, 450, 50, 50, {{"activatable", false}, {"capture", false}})}}};
}

// One project environment for the suite: a venv over Debian's 3.11 (whose Pillow it sees),
// with the SDK wheel installed by unpacking it into site-packages, as an installer does with a
// pure wheel (pip itself would cost this suite a minute on a loaded machine).
class CallScript : public ::testing::Test {
 protected:
  // Prepares the environment once, because creating it costs far more than a call. Any failure
  // ends up in skip_ and makes the tests skip instead of fail.
  static void SetUpTestSuite() {
    env_ = std::make_unique<TempDir>();
    auto venv = qv::testing::runProgram(
        qv::testing::debianPython(),
        {"-m", "venv", "--without-pip", "--system-site-packages", (*env_ / "env").string()});
    if (venv.status != 0) {
      skip_ = "no venv: " + venv.out;
      return;
    }
    auto wheel = qv::testing::runProgram(
        qv::testing::debianPython(),
        {std::string(QV_SOURCE_DIR) + "/testing/sdk/build_wheel.py", (*env_ / "wheels").string()});
    // Uses the venv's interpreter, so that purelib names the venv's site-packages. With the
    // system's Python the SDK would be unpacked outside the environment.
    auto install = qv::testing::runProgram(
        (*env_ / "env/bin/python3").string(),
        {"-c", "import sys, sysconfig, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sysconfig.get_paths()['purelib'])",
         (*env_ / "wheels/quorvix-1.3.36-py3-none-any.whl").string()});
    if (wheel.status != 0 || install.status != 0) skip_ = "SDK wheel not installed: " + wheel.out + install.out;
  }
  static void TearDownTestSuite() { env_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Comes before any call, since an empty script would run without error and every later check
    // would fail for an unclear reason.
    ASSERT_FALSE(script().empty()) << "the script is not among the resources";
    fs::create_directories(project_.path());
  }

  static std::string python() { return (*env_ / "env/bin/python3").string(); }

  // The result file's object for one request, null when the script wrote none.
  json call(const std::string& operation, const json& arguments) {
    // Builds the one-line request. dump() without an indent writes no newline and escapes those
    // inside strings, so the added one ends the line.
    json request = {{"arguments", arguments}, {"operation", operation}};
    return callLine(request.dump() + "\n");
  }
  // Runs the script in a new interpreter for each request. Whatever must last between calls
  // therefore lives in the fake desktop, the X server or the project folder, not in Python. The
  // raw line is taken as it is, so that malformed requests can be sent too.
  json callLine(const std::string& line) {
    // No PYTHONPATH: the SDK comes from the environment, as in a project.
    qv::EnvList full = qv::testing::sdkEnv(display_.empty() ? desktop_.env() : qv::EnvList{"DISPLAY=" + display_});
    std::erase_if(full, [](const std::string& e) { return e.starts_with("PYTHONPATH="); });
    fs::path result = results_.path() / "result.json";
    // Removes the previous result first, or a run that wrote nothing would pass with the answer of
    // the call before it.
    fs::remove(result);
    last_ = qv::testing::runPython(python(), script(), full, {project_.str(), result.string()}, line,
                                   results_.str());
    // The script is expected to exit with 0 even when the operation fails; failures are reported
    // in the result file.
    EXPECT_EQ(last_.status, 0) << last_.out << last_.err;
    auto text = qv::testing::readFile(result);
    if (text.empty()) return nullptr;
    // Parses without exceptions, so text that is not valid JSON becomes null just like a missing
    // file.
    auto j = json::parse(text, nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
  }
  // The result of a call that must succeed.
  json ok(const std::string& operation, const json& arguments) {
    // Besides success this checks the fields common to all good answers, the platform and a
    // whole-number duration, so the tests themselves need to look at the result alone.
    json r = call(operation, arguments);
    EXPECT_EQ(r.value("ok", false), true) << operation << " " << arguments.dump() << " -> " << r.dump();
    EXPECT_EQ(r.value("platform", ""), "windows");
    EXPECT_TRUE(r.contains("durationMs") && r["durationMs"].is_number_integer()) << r.dump();
    return r.value("result", json());
  }
  std::string error(const std::string& operation, const json& arguments) {
    json r = call(operation, arguments);
    // The default is true, so an answer that lacks the ok field fails here instead of passing as a
    // refusal.
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    return r.value("error", "");
  }
  // Picks the entries of one kind in their order. The journal keeps growing over the calls of a
  // test, so a test that counts entries clears it first.
  std::vector<json> journal(const std::string& op) const {
    std::vector<json> out;
    for (auto& e : desktop_.journal())
      if (e.value("op", "") == op) out.push_back(e);
    return out;
  }

  static std::unique_ptr<TempDir> env_;
  static std::string skip_;
  TempDir project_;
  TempDir results_;
  FakeDesktop desktop_{standardDesktop()};
  // Keeps the output of the latest run for failure messages after callLine() has returned.
  qv::testing::PythonRun last_;
  std::string display_;  // set: the operations work on this X server instead
};

std::unique_ptr<TempDir> CallScript::env_;
std::string CallScript::skip_;

// Width and height of a PNG from its IHDR chunk; {0, 0} when it is not one.
std::pair<int, int> pngSize(const std::string& base64) {
  // 24 bytes are the least that reach the height: 8 of signature, 4 of chunk length, 4 of chunk
  // type, 4 of width and 4 of height. Text that is not base64, is too short or has another
  // signature gives 0 x 0, which matches no expected size.
  auto bytes = qv::crypto::base64Decode(base64);
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  // PNG stores numbers with the high byte first, so the bytes 00 00 01 90 give 256 + 144 = 400.
  // The bytes are read as unsigned, since 0x90 in a signed char would turn negative and spoil the
  // sum.
  auto be = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  // The width starts after the signature and the chunk header, at 8 + 8 = 16, and the height
  // follows 4 bytes later.
  return {be(16), be(20)};
}

// Compares the stated size with the one in the picture itself, so metadata that disagrees with the
// image is caught. The origin is where the picture's top left pixel lies on the screen, in both
// coordinate spaces.
void expectImage(const json& r, int width, int height, int x, int y, const std::string& space) {
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(pngSize(r.value("bodyBase64", "")), std::make_pair(width, height));
  // sizeBytes counts the decoded picture, not its base64 text, which is about a third longer.
  EXPECT_EQ(r["sizeBytes"], qv::crypto::base64Decode(r.value("bodyBase64", "")).value_or("").size());
  EXPECT_EQ(r["contentType"], "image/png");
  EXPECT_EQ(r["width"], width);
  EXPECT_EQ(r["height"], height);
  EXPECT_EQ(r["origin"], json({{"x", x}, {"y", y}}));
  EXPECT_EQ(r["coordinateSpace"], space);
  EXPECT_EQ(r["pixelUnit"], "physical");
}

TEST(CallScriptResource, FitsInOneCommandLineArgumentAndCarriesTheDesktopSourceExactly) {
  const std::string& text = script();
  ASSERT_FALSE(text.empty());
  EXPECT_LT(text.size(), 128u * 1024u) << "Linux refuses a single argument of 128 KiB or more";
  const std::string folder = std::string(QV_SOURCE_DIR) + "/desktop/resources/scripts/";
  const std::string core = qv::testing::readFile(folder + "python_call.py");
  const std::string desktop = qv::testing::readFile(folder + "python_call_desktop.py");
  ASSERT_FALSE(desktop.empty());
  EXPECT_TRUE(text.ends_with("\n" + core)) << "the call script follows its one-line prefix";
  // Counts newlines in what precedes the core script. Exactly one means that the embedded desktop
  // source has all its line breaks escaped and fills a single line.
  EXPECT_EQ(std::count(text.begin(), text.end() - static_cast<long>(core.size()), '\n'), 1);

  // The string the script compiles is the desktop source itself, byte for byte.
  auto found = qv::testing::runPython(
      "/usr/bin/python3", "import sys\nns = {'__name__': 'probe'}\nexec(sys.stdin.read(), ns)\n"
                 "sys.stdout.buffer.write(ns['DESKTOP_OPERATIONS'].encode('utf-8'))",
      {"PYTHONIOENCODING=utf-8"}, {}, text);
  EXPECT_EQ(found.status, 0) << found.err;
  // Compared inside EXPECT_TRUE, so a mismatch prints the message and not two complete source
  // files.
  EXPECT_TRUE(found.out == desktop) << "the desktop source did not survive its quoting";
}

TEST(CallScriptResource, PythonReadsEveryQuotedTextBackExactly) {
  // The text with a NUL gives its length, 21, because a plain literal would end at that byte. The
  // others cover both quote kinds, a backslash right before the closing quote, text that already
  // looks like an escape, and characters of three and four UTF-8 bytes.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "it's \"quoted\" '''three''' \"\"\"",
      "back\\slash at the end \\",
      "\\n stays two characters, \\x41 too",
      "lines\nand\r\nends\ttab\v\f",
      std::string("nul \0 and \x01 and DEL \x7f", 21),
      "\xE6\xB1\x89\xE5\xAD\x97 and \xF0\x9F\x98\x80",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The check goes through Python's own literal parser instead of comparing escapes, so any
    // spelling is accepted as long as it reads back unchanged and stays on one line.
    const std::string literal = qv::pythonStringLiteral(text);
    EXPECT_EQ(literal.find('\n'), std::string::npos) << "one line";
    auto back = qv::testing::runPython(
        "/usr/bin/python3",
        "import ast, sys\nsys.stdout.buffer.write(ast.literal_eval(sys.stdin.read()).encode('utf-8'))",
        {"PYTHONIOENCODING=utf-8"}, {}, literal);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == text) << "read back as: " << back.out;
  }
}

// Pins the exact message for each refusal. Most cases sit directly beside a limit, so moving a
// limit or rewording an error in the script shows up here.
TEST_F(CallScript, ArgumentRulesRefuseWithTheirMessages) {
  struct Case {
    const char* operation;
    json arguments;
    std::string error;
  };
  // Shared by six cases. Booleans need a refusal of their own because Python counts True and False
  // as integers, and a rect with equal or swapped edges has no area.
  const std::string rectMsg = "ValueError: rect requires [left, top, right, bottom] physical pixel coordinates";
  // One message serves an unknown handle, a locator that matches no window and a missing child
  // class.
  const std::string gone = "LookupError: Target window no longer exists; observe the current windows again";
  const std::string locator = "ValueError: Invalid Windows window locator";
  const std::string phone = "ValueError: Windows selectors use name/res_id/type/description or structured steps, without phone mode/xpath/label";
  // Limits are tested one step past the edge: 513 characters for 512, 65 for 64, 4097 for 4096,
  // nine keys for eight and a depth of 31 for 30. For the rect 390 to 401 the client area is 400
  // wide, so the right edge is one pixel too far.
  const std::vector<Case> cases = {
      {"screen_capture", {{"rect", {true, false, true, true}}}, rectMsg},
      {"screen_capture", {{"rect", {0, 0, 10}}}, rectMsg},
      {"screen_capture", {{"rect", {5, 0, 5, 10}}}, rectMsg},
      {"screen_capture", {{"rect", {0, 9, 10, 3}}}, rectMsg},
      {"screen_capture", {{"rect", {0.5, 0, 10, 10}}}, rectMsg},
      {"screen_capture", {{"rect", "0,0,10,10"}}, rectMsg},
      {"screen_capture", {{"window", 101}, {"rect", {390, 0, 401, 10}}}, "ValueError: rect extends outside the window client image"},
      {"screen_capture", {{"window", 101}, {"rect", {-1, 0, 10, 10}}}, "ValueError: rect extends outside the window client image"},
      {"activate_window", {{"window", json::object()}}, locator},
      {"activate_window", {{"window", {{"title_re", ""}}}}, locator},
      {"activate_window", {{"window", {{"title_re", std::string(513, 'a')}}}}, locator},
      {"activate_window", {{"window", {{"handle", "1"}}}}, locator},
      {"activate_window", {{"window", {{"title_re", 5}}}}, locator},
      {"activate_window", {{"window", {{"child_class_name", "Content"}}}}, "ValueError: window requires process_name, title_re or class_name"},
      {"activate_window", {{"window", {{"title_re", "^nothing like it$"}}}}, gone},
      {"activate_window", {{"window", {{"title_re", "^Browser$"}}}}, "LookupError: Window locator matched multiple windows; refine process/title/class"},
      {"activate_window", {{"window", {{"process_name", "browser.exe"}, {"child_class_name", "Render"}}}}, "LookupError: Content window locator matched multiple windows; use a confirmed HWND"},
      {"activate_window", {{"window", {{"process_name", "browser.exe"}, {"child_class_name", "Nope"}}}}, gone},
      {"activate_window", {{"window", 0}}, "ValueError: window must be a positive HWND or a stable window locator"},
      {"activate_window", {{"window", "101"}}, "ValueError: window must be a positive HWND or a stable window locator"},
      {"activate_window", {{"window", true}}, "ValueError: window must be a positive HWND or a stable window locator"},
      {"activate_window", {{"window", 999}}, gone},
      {"test_selector", {{"window", 101}, {"xpath", "//Button"}}, phone},
      {"test_selector", {{"window", 101}, {"mode", "phone"}, {"text", "OK"}}, phone},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array()}}}}, "ValueError: selector requires 1 to 30 query steps"},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array({{{"method", "find"}}})}, {"window", 101}}}}, "ValueError: selector accepts only steps and depth; window is selected separately"},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array({{{"method", "click"}}})}}}}, "ValueError: Selector verification cannot contain click or input actions"},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array({{{"method", "find"}, {"extra", 1}}})}}}}, "ValueError: Invalid selector query step"},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array({{{"method", "find"}, {"filters", {{"xpath", "x"}}}}})}}}}, "ValueError: Invalid selector filters"},
      {"test_selector", {{"window", 101}, {"selector", {{"steps", json::array({{{"method", "find"}}})}, {"depth", 31}}}}, "ValueError: depth must be an integer from 1 to 30"},
      {"test_selector", {{"window", 101}, {"text", "OK"}, {"depth", 2.5}}, "ValueError: depth must be an integer from 1 to 30"},
      {"test_selector", {{"window", 101}}, "ValueError: Provide at least one selector condition"},
      {"tap", {{"y", 3}}, "ValueError: x must be a number in [-100000, 100000]"},
      {"tap", {{"x", true}, {"y", 3}}, "ValueError: x must be a number in [-100000, 100000]"},
      {"tap", {{"x", 100001}, {"y", 3}}, "ValueError: x must be a number in [-100000, 100000]"},
      {"long_press", {{"x", 1}, {"y", 1}, {"duration_ms", 0}}, "ValueError: duration_ms must be a number in [1, 25000]"},
      {"wait_selector", {{"window", 101}, {"text", "OK"}, {"timeout_ms", 25001}}, "ValueError: timeout_ms must be a number in [0, 25000]"},
      {"scroll", json::object(), "ValueError: lines must be a number in [-100, 100]"},
      {"scroll", {{"lines", 101}}, "ValueError: lines must be a number in [-100, 100]"},
      {"input_text", {{"text", std::string(4097, 'a')}}, "ValueError: text must be text up to 4096 characters"},
      {"key_press", {{"key", std::string(65, 'a')}}, "ValueError: key must be text up to 64 characters"},
      {"hotkey", {{"keys", json::array()}}, "ValueError: keys must contain 1 to 8 key names"},
      {"hotkey", {{"keys", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}}}, "ValueError: keys must contain 1 to 8 key names"},
      {"hotkey", {{"keys", {"ctrl", ""}}}, "ValueError: keys must contain 1 to 8 key names"},
      {"ocr", {{"mode", "android"}}, "ValueError: Windows OCR mode is rapidocr; Android/iOS OCR mode names do not apply"},
      {"ocr", {{"confidence", 1.5}}, "ValueError: confidence must be a number in [0, 1]"},
      {"ocr", {{"pattern", std::string(513, 'x')}}, "ValueError: pattern must be text up to 512 characters"},
      {"dump_ui_tree", {{"window", 101}, {"depth", 0}}, "ValueError: depth must be a number in [1, 30]"},
      {"no_such_thing", json::object(), "ValueError: Unsupported Windows operation: no_such_thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments.dump().substr(0, 200));
    // Uses call() and not error(), because the traceback and the platform are checked as well.
    json r = call(c.operation, c.arguments);
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    EXPECT_EQ(r.value("error", ""), c.error);
    EXPECT_NE(r.value("traceback", "").find("Traceback"), std::string::npos);
    EXPECT_EQ(r["platform"], "windows");
  }
  // The journal is not cleared between the cases, so this one check covers the whole table.
  EXPECT_TRUE(journal("click").empty()) << "a refused request sent input";
}

TEST_F(CallScript, ScreenshotsAreImageRecordsOfTheStatedSizeAndOrigin) {
  expectImage(ok("screen_capture", json::object()), 800, 600, 0, 0, "screen");
  // The rect is 40 - (-20) = 60 wide and 50 - 10 = 40 high. A screen rect may start left of 0,
  // unlike a rect within a window, where -1 is refused.
  expectImage(ok("screen_capture", {{"rect", {-20, 10, 40, 50}}}), 60, 40, -20, 10, "screen");

  json client = ok("screen_capture", {{"window", 101}});
  // Origin 100,80 is where the client area starts. The title bar and the borders of the outer rect
  // are not in the picture.
  expectImage(client, 400, 300, 100, 80, "window-client");
  EXPECT_EQ(client["hwnd"], 101);
  EXPECT_EQ(client["clientOffset"], json({{"x", 0}, {"y", 0}}));

  // The rect counts from the client area's corner, so the picture starts on the screen at 100 + 10
  // = 110 and 80 + 20 = 100. clientOffset repeats the part inside the window.
  json cut = ok("screen_capture", {{"window", {{"title_re", "^编辑器"}}}, {"rect", {10, 20, 50, 60}}});
  expectImage(cut, 40, 40, 110, 100, "window-client");
  EXPECT_EQ(cut["clientOffset"], json({{"x", 10}, {"y", 20}}));

  EXPECT_EQ(error("screen_capture", {{"window", 106}}), "RuntimeError: Window screenshot failed");
  json noScreen = standardDesktop();
  noScreen["screen"]["capture"] = false;
  // Replaces the desktop for the calls that follow. Each one starts a new process, so there is no
  // earlier state to reset.
  desktop_.set(noScreen);
  EXPECT_EQ(error("screen_capture", json::object()), "RuntimeError: Windows screenshot failed");
}

TEST_F(CallScript, WindowsAreListedVisibleAndTitledUpTo200) {
  json windows = ok("list_windows", json::object())["windows"];
  std::vector<long> handles;
  for (auto& w : windows) handles.push_back(w["hwnd"]);
  // 104 is left out for its empty title and 105 because it is invisible. 106 stays: being
  // impossible to activate or capture does not hide a window from the list.
  EXPECT_EQ(handles, (std::vector<long>{101, 102, 103, 106}));
  EXPECT_EQ(windows[0], json({{"hwnd", 101}, {"title", "编辑器 - main.py"}, {"process_name", "app.exe"},
                              {"class_name", "AppWindow"}, {"origin", {{"x", 100}, {"y", 80}}},
                              {"coordinateSpace", "window-client"}, {"pixelUnit", "physical"}}));

  // Five windows more than the cap. The entry at index 199 must be w200, which shows that the
  // first 200 are kept in order and the rest are cut off.
  json many = {{"screen", {{"width", 800}, {"height", 600}}}, {"windows", json::array()}};
  for (int i = 1; i <= 205; ++i) many["windows"].push_back(fakeWindow(i, "w" + std::to_string(i), 0, 0, 5, 5));
  desktop_.set(many);
  json capped = ok("list_windows", json::object())["windows"];
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped[199]["title"], "w200");
}

TEST_F(CallScript, ActivationAndDeviceStatus) {
  json status = ok("get_device_status", json::object());
  EXPECT_EQ(status["platform"], "windows");
  EXPECT_EQ(status["activeWindow"]["hwnd"], 101);
  EXPECT_EQ(status["python"]["sdkVersion"], "1.3.36");
  EXPECT_EQ(status["python"]["version"].get<std::string>().substr(0, 5), "3.11.");
  // The script's idea of an administrator is compared with this test's own user id, so the test
  // passes both as root and as a normal user.
  EXPECT_EQ(status["isAdmin"], ::geteuid() == 0);
  EXPECT_EQ(status["screen"]["primarySize"], json::array({800, 600}));
  EXPECT_EQ(status["evalScope"], "project-subprocess");

  json activated = ok("activate_window", {{"window", {{"process_name", "other.exe"}}}});
  EXPECT_EQ(activated["activated"], true);
  EXPECT_EQ(activated["window"]["hwnd"], 103);
  // Asks in a new process, so the activation must have reached the desktop and not just the answer
  // of the call before.
  EXPECT_EQ(ok("get_device_status", json::object())["activeWindow"]["hwnd"], 103);
  // A window that refuses activation gives a normal answer with false, whereas a window that does
  // not exist is an error.
  EXPECT_EQ(ok("activate_window", {{"window", 106}})["activated"], false);

  json packages = ok("list_python_packages", json::object());
  EXPECT_EQ(packages["source"], "windows-project-importlib-metadata");
  EXPECT_EQ(packages["count"], packages["packages"].size());
  bool sdk = false;
  // Looks for the SDK among the entries without fixing the whole list, because the venv also sees
  // the system's packages.
  for (auto& p : packages["packages"]) sdk = sdk || p == "quorvix==1.3.36";
  EXPECT_TRUE(sdk) << packages.dump();
  EXPECT_TRUE(std::is_sorted(packages["packages"].begin(), packages["packages"].end()));
}

TEST_F(CallScript, InputLandsInTheJournalWithWholeCoordinates) {
  // result holds the fields expected in the answer, op the kind of journal entry, and fields the
  // values to find in it. Keys that are not named in a case are not compared.
  struct Case {
    const char* operation;
    json arguments;
    json result;
    const char* op;
    json fields;
  };
  const json client = {{"coordinateSpace", "window-client"}};
  const json screen = {{"coordinateSpace", "screen"}};
  // Fractions are cut towards zero, so 10.9 becomes 10 and -3.2 becomes -3, not -4. With a window
  // the point moves by its client corner: 5,6 in window 101 is 105,86 on the screen. Durations
  // arrive as milliseconds and reach the journal as seconds, 40 as 0.04. Key names are translated,
  // Enter to Return and ctrl to Control_L.
  const std::vector<Case> cases = {
      {"tap", {{"x", 10.9}, {"y", -3.2}}, screen, "click", {{"x", 10}, {"y", -3}, {"clicks", 1}, {"button", "left"}}},
      {"tap", {{"x", 5}, {"y", 6}, {"window", 101}}, client, "click", {{"x", 105}, {"y", 86}, {"client", {5, 6}}, {"hwnd", 101}}},
      {"double_click", {{"x", 1}, {"y", 2}}, screen, "click", {{"clicks", 2}, {"button", "left"}}},
      {"right_click", {{"x", 1}, {"y", 2}}, screen, "click", {{"clicks", 1}, {"button", "right"}}},
      {"long_press", {{"x", 7}, {"y", 8}, {"duration_ms", 40}}, screen, "click", {{"x", 7}, {"y", 8}, {"duration", 0.04}}},
      {"swipe", {{"x1", 1.5}, {"y1", 2}, {"x2", 30}, {"y2", 40.7}, {"duration_ms", 20}}, screen, "drag", {{"x1", 1}, {"y1", 2}, {"x2", 30}, {"y2", 40}}},
      {"swipe", {{"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 10}, {"window", 101}, {"duration_ms", 20}}, client, "drag", {{"x1", 100}, {"y1", 80}, {"x2", 110}, {"y2", 90}, {"hwnd", 101}}},
      {"input_text", {{"text", "你好 world"}}, json::object(), "type", {{"text", "你好 world"}}},
      {"input_text", {{"text", "abc"}, {"window", 102}}, json::object(), "type", {{"text", "abc"}, {"hwnd", 102}, {"focus", 102}}},
      {"key_press", {{"key", "Enter"}}, json::object(), "key", {{"key", "Return"}}},
      {"hotkey", {{"keys", {"ctrl", "shift", "s"}}}, json::object(), "hotkey", {{"keys", {"Control_L", "Shift_L", "s"}}}},
      {"scroll", {{"lines", -3.9}}, json::object(), "scroll", {{"lines", -3}, {"direction", "v"}}},
      {"scroll", {{"lines", 2}, {"direction", "h"}}, json::object(), "scroll", {{"lines", 2}, {"direction", "h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments.dump());
    // Leaves just this case's input in the journal, which the check for exactly one entry depends
    // on.
    desktop_.clearJournal();
    json r = ok(c.operation, c.arguments);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["action"], c.operation);
    for (auto& [k, v] : c.result.items()) EXPECT_EQ(r[k], v) << k;
    auto entries = journal(c.op);
    // A double click must also be one entry, with clicks set to 2, and not two separate clicks.
    ASSERT_EQ(entries.size(), 1u) << desktop_.journal().size();
    for (auto& [k, v] : c.fields.items()) EXPECT_EQ(entries[0][k], v) << k << " in " << entries[0].dump();
  }
}

TEST_F(CallScript, SelectorQueriesAndTheirClick) {
  json found = ok("test_selector", {{"window", 101}, {"text", "OK"}});
  EXPECT_EQ(found["count"], 2);
  EXPECT_EQ(found["truncated"], false);
  ASSERT_EQ(found["matches"].size(), 2u);
  // Matches come in tree order, so the second is the button at 160,90, whose far corner is
  // 200,110.
  EXPECT_EQ(found["matches"][1]["rect"], json::array({160, 90, 200, 110}));
  EXPECT_EQ(found["window"]["hwnd"], 101);

  // Each step searches within the result of the one before: the panel first, then its direct
  // children of type Button. The four buttons outside the panel would otherwise make the count
  // larger.
  json stepped = ok("test_selector", {{"selector", {{"steps", {{{"method", "find"}, {"filters", {{"name", "panel"}}}},
                                                               {{"method", "child"}, {"filters", {{"type", "Button"}}}}}}}}});
  ASSERT_EQ(stepped["count"], 1) << "the active window is the default";
  EXPECT_EQ(stepped["matches"][0]["name"], "Apply");
  // Apply is a child of the panel and thus two levels below the window's root. Depth 1 ends at the
  // panel, and the result is a count of 0, not an error.
  EXPECT_EQ(ok("test_selector", {{"window", 101}, {"text", "Apply"}, {"depth", 1}})["count"], 0);

  desktop_.clearJournal();
  // A click needs exactly one match. With two OK buttons the call fails before any input is sent,
  // which the journal confirms.
  EXPECT_EQ(error("tap_selector", {{"window", 101}, {"text", "OK"}}),
            "LookupError: Expected one target, found 2; refine the selector");
  EXPECT_TRUE(journal("element_click").empty()) << "two matches must click nothing";

  json tapped = ok("tap_selector", {{"window", 101}, {"text", "Cancel"}, {"simulate", true}});
  EXPECT_EQ(tapped["clicked"], true);
  auto clicks = journal("element_click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["name"], "Cancel");
  EXPECT_EQ(clicks[0]["simulate"], true);
  // The centre of the button that spans 210 to 250.
  EXPECT_EQ(clicks[0]["x"], 230);

  // Removes the queries of the earlier calls, since the next check counts the query entries of a
  // single wait.
  desktop_.clearJournal();
  // A wait that runs out is a normal result with timedOut set, so the caller tells it from a
  // failure by that field.
  json waited = ok("wait_selector", {{"window", 101}, {"text", "Missing"}, {"timeout_ms", 0}});
  EXPECT_EQ(waited["timedOut"], true);
  EXPECT_EQ(waited["count"], 0);
  EXPECT_EQ(journal("uia_worker").size(), 1u) << "timeout_ms 0 queries exactly once";
  json present = ok("wait_selector", {{"window", 101}, {"text", "Cancel"}, {"timeout_ms", 5000}});
  EXPECT_EQ(present["timedOut"], false);
  EXPECT_EQ(present["count"], 1);
}

TEST_F(CallScript, QueriesAreCappedAndTreesDumped) {
  json d = standardDesktop();
  json kids = json::array();
  // 250 matches against a cap of 200: count still gives the full number, while matches is cut and
  // truncated says so.
  for (int i = 0; i < 250; ++i) kids.push_back(button("B", i, 0));
  d["windows"][0]["ui"]["children"] = kids;
  desktop_.set(d);
  json many = ok("test_selector", {{"window", 101}, {"type", "Button"}});
  EXPECT_EQ(many["count"], 250);
  EXPECT_EQ(many["matches"].size(), 200u);
  EXPECT_EQ(many["truncated"], true);

  desktop_.set(standardDesktop());
  json tree = ok("dump_ui_tree", {{"window", 101}, {"depth", 1.8}});
  EXPECT_EQ(tree["status"], "success");
  EXPECT_EQ(tree["window"]["hwnd"], 101);
  EXPECT_EQ(tree["data"]["name"], "main");
  ASSERT_EQ(tree["data"]["children"].size(), 4u);
  // The fourth child is the panel, which has the Apply button in the full tree. A depth rounded up
  // to 2 would show it here.
  EXPECT_TRUE(tree["data"]["children"][3]["children"].empty()) << "depth 1.8 is taken as 1";
  EXPECT_EQ(error("dump_ui_tree", {{"window", 102}}), "RuntimeError: window 102 exposes no UI-automation tree");
}

TEST_F(CallScript, OcrIsInTheCaptureCoordinates) {
  json inWindow = ok("ocr", {{"window", 101}});
  EXPECT_EQ(inWindow["coordinateSpace"], "window-client");
  // The text "faint" has a confidence of 0.05 and falls below the default; the last calls of this
  // test set 0 and get all three.
  ASSERT_EQ(inWindow["items"].size(), 2u) << "the default confidence 0.1 drops the faint one";
  EXPECT_EQ(inWindow["items"][0]["rect"], json::array({10, 10, 60, 30}));
  // Halfway between the rect's edges: (10 + 60) / 2 = 35.
  EXPECT_EQ(inWindow["items"][0]["center_x"], 35);
  EXPECT_EQ(inWindow["window"]["hwnd"], 101);

  // In client coordinates the cut holds World at 200,150 to 260,170 completely, while Hello ends
  // at 60,30 and lies outside.
  json cut = ok("ocr", {{"window", 101}, {"rect", {150, 100, 300, 200}}});
  ASSERT_EQ(cut["items"].size(), 1u);
  EXPECT_EQ(cut["items"][0]["text"], "World");

  // The same word found through a screen rect and a pattern. No window is given, so the answer's
  // window is null and the coordinates are the screen's.
  json onScreen = ok("ocr", {{"rect", {250, 200, 400, 300}}, {"pattern", "^Wor"}});
  EXPECT_EQ(onScreen["coordinateSpace"], "screen");
  EXPECT_TRUE(onScreen["window"].is_null());
  ASSERT_EQ(onScreen["items"].size(), 1u);
  // Client (200, 150) of a window whose client starts at (100, 80).
  EXPECT_EQ(onScreen["items"][0]["rect"], json::array({300, 230, 360, 250}));
  EXPECT_EQ(onScreen["items"][0]["box"][0], json::array({300, 230}));
  // The centre is taken from the moved rect: (300 + 360) / 2 = 330 and (230 + 250) / 2 = 240.
  EXPECT_EQ(onScreen["items"][0]["center"], json::array({330, 240}));
  EXPECT_EQ(ok("ocr", {{"window", 101}, {"confidence", 0}})["items"].size(), 3u);
  EXPECT_EQ(error("ocr", {{"window", 106}}), "RuntimeError: Window screenshot failed");
}

TEST_F(CallScript, EvalRunsInTheProjectPackage) {
  // The relative import in the snippet works because the code runs as a module inside a package
  // that stands for the project folder, as its expected __name__ shows.
  project_.write("helpers.py", "def triple(x):\n    return 3 * x\n");
  EXPECT_EQ(ok("eval_python", {{"code", "from .helpers import triple\n_result = {'v': triple(14), 'name': __name__}"}}),
            json({{"v", 42}, {"name", "_quorvix_project.__eval__"}}));
  // An object with to_dict() is converted through that method. The plain object() further down has
  // none and is refused.
  EXPECT_EQ(ok("eval_python", {{"code", "class P:\n    def to_dict(self):\n        return {'a': [1, 2]}\n_result = P()"}}),
            json({{"a", {1, 2}}}));
  // A snippet that never assigns _result succeeds and yields null.
  EXPECT_TRUE(ok("eval_python", {{"code", "x = 1"}}).is_null());

  json arbitrary = call("eval_python", {{"code", "_result = object()"}});
  // The whole answer is compared, so this refusal carries neither a traceback nor a duration,
  // unlike an ordinary failed operation.
  EXPECT_EQ(arbitrary, json({{"ok", false}, {"platform", "windows"},
                             {"error", "Cannot serialize object; assign JSON-compatible data to _result"}}));
  json nan = call("eval_python", {{"code", "_result = float('nan')"}});
  EXPECT_EQ(nan["ok"], false) << "NaN is not JSON";
  // SystemExit is not a subclass of Exception in Python, so a handler for Exception alone would
  // let it through, and the process would end with status 3 and no result file.
  json exiting = call("eval_python", {{"code", "raise SystemExit(3)"}});
  EXPECT_EQ(exiting["error"], "SystemExit: 3");
  // 13 MiB of text passes the 12 MB cap. The caller still gets a short error answer in place of
  // the result.
  json big = call("eval_python", {{"code", "_result = 'x' * (13 * 1024 * 1024)"}});
  EXPECT_EQ(big["error"], "Windows result exceeds 12 MB; reduce screenshot/tree/result size");
  EXPECT_EQ(error("eval_python", {{"code", std::string(65537, 'x')}}), "ValueError: code must contain 1 to 65536 characters");
  // Blank code is refused with the same message as code that is too long, although it is within
  // the length.
  EXPECT_EQ(error("eval_python", {{"code", "   \n"}}), "ValueError: code must contain 1 to 65536 characters");
  // 65536 characters of three bytes each: over the bytes a host may count, within the characters.
  std::string chars;
  // The snippet adds 16 characters around the text: 11 before it and 5 after. That makes exactly
  // 65536 characters, the largest size allowed, yet 65520 x 3 + 16 = 196,576 bytes.
  for (int i = 0; i < 65536 - 16; ++i) chars += "中";
  EXPECT_EQ(ok("eval_python", {{"code", "_result = '" + chars + "'[:2]"}}), "中中");
}

TEST_F(CallScript, EvalImagesMustBeProjectImages) {
  TempDir outside;
  // A 3x2 PNG in the project and one outside it, written by Pillow from a snippet (which runs
  // in the project folder).
  fs::create_directories(project_.path() / "pics");
  // The upper-case extension is deliberate input: the picture is requested later as pics/a.PNG and
  // must be accepted as a PNG.
  ok("eval_python", {{"code", "from PIL import Image\nImage.new('RGB', (3, 2), (1, 2, 3)).save('pics/a.PNG')\n"
                              "Image.new('RGB', (1, 1)).save('" + (outside / "o.png").string() + "')"}});
  // The link's own path lies inside the project while its target does not, so comparing the path's
  // text alone would accept it.
  fs::create_symlink(outside / "o.png", project_.path() / "pics/link.png");
  project_.write("notes.txt", "x");

  // With an image_path the answer becomes a record: the snippet's result moves to value and the
  // picture to image_base64, not to the bodyBase64 that screenshots use.
  json r = ok("eval_python", {{"code", "_result = 7"}, {"image_path", "pics/a.PNG"}});
  EXPECT_EQ(r["value"], 7);
  EXPECT_EQ(pngSize(r.value("image_base64", "")), std::make_pair(3, 2));
  EXPECT_EQ(r["coordinateSpace"], "image");
  EXPECT_EQ(r["origin"], json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(r["width"], 3);
  EXPECT_FALSE(r.contains("bodyBase64"));

  const std::string refused = "ValueError: image_path must be a project-relative image path";
  struct Case {
    json path;
    std::string error;
  };
  // The refused paths leave the project by a parent step, by an absolute path or by a link, or
  // they are no usable path at all: 1025 characters, or a number. notes.txt is inside the project
  // and therefore gets as far as the check of its format.
  const std::vector<Case> cases = {
      {"../" + fs::path(outside.str()).filename().string() + "/o.png", refused},
      {(outside / "o.png").string(), refused},
      {"pics/link.png", refused},
      {"notes.txt", "ValueError: Unsupported eval image format"},
      {std::string(1025, 'a'), refused},
      {5, refused},
  };
  // The snippet runs first; the image it names is checked afterwards, so a refused path
  // still leaves what the snippet did.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    // Deletes the trace of the previous case, so that finding the file afterwards proves that this
    // case's snippet ran.
    fs::remove(project_.path() / "ran");
    EXPECT_EQ(error("eval_python", {{"code", "open('ran', 'w').write('1')"}, {"image_path", c.path}}), c.error);
    EXPECT_TRUE(fs::exists(project_.path() / "ran")) << "the snippet did not run before its image was checked";
  }

  // A snippet that saves the picture it returns.
  json made = ok("eval_python", {{"code", "from PIL import Image\nImage.new('RGB', (5, 4)).save('pics/new.png')\n"
                                           "_result = 'saved'"},
                                 {"image_path", "pics/new.png"}});
  // Works because the image is read after the snippet has finished; a check made beforehand would
  // find no file.
  EXPECT_EQ(made["value"], "saved");
  EXPECT_EQ(pngSize(made.value("image_base64", "")), std::make_pair(5, 4));
  // One it names but never wrote.
  EXPECT_EQ(error("eval_python", {{"code", "_result = 1"}, {"image_path", "pics/never.png"}}),
            "FileNotFoundError: image_path names no file: pics/never.png");
}

TEST_F(CallScript, BadRequestLinesStillWriteAResult) {
  // Even a line that cannot be parsed must end with status 0 and a result file, which callLine()
  // checks along the way.
  json r = callLine("not json\n");
  EXPECT_EQ(r["ok"], false);
  // rfind with position 0 matches at the start alone, so the rest of the message, which belongs to
  // Python's parser, is not fixed.
  EXPECT_EQ(r["error"].get<std::string>().rfind("JSONDecodeError", 0), 0u) << r.dump();
  json noArgs = callLine(R"({"operation":"list_windows"})" "\n");
  EXPECT_EQ(noArgs["ok"], true) << "absent arguments are an empty object";
}

// The same script on a real X server, against a real X client window.
class CallScriptOnX11 : public CallScript {
 protected:
  void SetUp() override {
    // The base class may skip, but GTEST_SKIP returns from that function alone. Without the
    // IsSkipped() check below, this SetUp would go on after the skip.
    CallScript::SetUp();
    if (IsSkipped()) return;
    auto& x = qv::testing::XServer::shared();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available: " << x.error();
    // A non-empty display makes callLine() pass this X server instead of the fake desktop, so the
    // helpers for calls work unchanged. The fake desktop's journal has no part here; the window's
    // own events take its place.
    display_ = x.display();
  }
};

TEST_F(CallScriptOnX11, OperationsReachARealWindow) {
  qv::testing::XClientWindow w(display_, {.title = "AI 目标窗口", .r = 10, .g = 200, .b = 90,
                                          .x = 220, .y = 140, .width = 180, .height = 120});
  ASSERT_TRUE(w.hwnd()) << w.error();
  const long hwnd = static_cast<long>(w.hwnd());

  json listed;
  json all = ok("list_windows", json::object());
  SCOPED_TRACE(all.dump());
  // Picks the window by its handle, because other windows may be on the server too.
  for (auto& each : all["windows"])
    if (each["hwnd"] == hwnd) listed = each;
  ASSERT_TRUE(listed.is_object()) << last_.out << last_.err;
  EXPECT_EQ(listed["title"], "AI 目标窗口");
  EXPECT_EQ(listed["class_name"], "QuorvixTest");
  EXPECT_EQ(listed["process_name"], "python3");
  EXPECT_EQ(listed["origin"], json({{"x", 220}, {"y", 140}}));

  expectImage(ok("screen_capture", {{"window", hwnd}}), 180, 120, 220, 140, "window-client");
  // The cut starts at 220 + 20 = 240 and 140 + 10 = 150 and measures 60 - 20 = 40 by 30 - 10 = 20.
  expectImage(ok("screen_capture", {{"window", {{"title_re", "^AI 目标"}}}, {"rect", {20, 10, 60, 30}}}),
              40, 20, 240, 150, "window-client");
  expectImage(ok("screen_capture", json::object()), 1600, 1000, 0, 0, "screen");

  json activated = ok("activate_window", {{"window", hwnd}});
  EXPECT_EQ(activated["activated"], true);
  // The answer alone could be wrong, so the window itself must report that it received the focus.
  EXPECT_TRUE(w.waitFor([](const json& e) { return e["event"] == "focus_in"; }));

  ok("tap", {{"window", hwnd}, {"x", 15.6}, {"y", 25}});
  // No window is given here, so these are screen coordinates, unlike those of the tap and the
  // swipe around it.
  ok("double_click", {{"x", 250}, {"y", 180}});
  ok("swipe", {{"window", hwnd}, {"x1", 10}, {"y1", 10}, {"x2", 90}, {"y2", 70}, {"duration_ms", 50}});
  ok("input_text", {{"window", hwnd}, {"text", "Hi中"}});
  ok("hotkey", {{"keys", {"ctrl", "s"}}});
  // The checks do not follow the order of the input: 中 is asked for before H, although H was typed
  // first. They therefore need a wait that also considers events received earlier.
  auto has = [&](std::function<bool(const json&)> pred) { return w.waitFor(pred); };
  EXPECT_TRUE(has([](const json& e) { return e["event"] == "press" && e["x"] == 15 && e["y"] == 25; }));
  EXPECT_TRUE(has([](const json& e) { return e["event"] == "release" && e["x"] == 90 && e["y"] == 70; }));
  EXPECT_TRUE(has([](const json& e) { return e["event"] == "key" && e["text"] == "中"; }));
  EXPECT_TRUE(has([](const json& e) { return e["event"] == "key" && e["text"] == "H"; }));
  // Bit 4 of an X key event's state is the Control modifier, so a plain s would not satisfy this.
  EXPECT_TRUE(has([](const json& e) { return e["event"] == "key" && e["text"] == "s" && (e["state"].get<int>() & 4); }));
  int doubles = 0;
  // Counted after the waits above, when later input has already arrived, so both presses of the
  // double click should be in the list.
  for (const auto& e : w.events())
    if (e["event"] == "press" && e["x"] == 30 && e["y"] == 40) ++doubles;
  EXPECT_EQ(doubles, 2) << "double_click at screen (250, 180) is client (30, 40)";
  // The window must be gone before the last call, which then expects the same error as a handle
  // that never existed.
  EXPECT_TRUE(w.command("destroy"));
  EXPECT_EQ(error("screen_capture", {{"window", hwnd}}),
            "LookupError: Target window no longer exists; observe the current windows again");
}

}  // namespace
