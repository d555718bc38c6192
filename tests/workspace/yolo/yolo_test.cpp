// Datasets, class names and boxes, over the real service on loopback.
#include "workspace/yolo/yolo.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/android_support.h"
#include "support/crash_steps.h"
#include "support/yolo_support.h"

namespace fs = std::filesystem;
using qv::testing::queryValue;
using qv::testing::YoloService;

namespace {

// Packs a whole box into one query parameter: the label is dumped as JSON text and then escaped
// for the URL. The numbers travel as JSON numbers, so out-of-range values such as 1.0000001 reach
// the service unrounded.
std::string addTarget(const std::string& dataset, const std::string& name, const std::string& image, double x,
                      double y, double w, double h) {
  nlohmann::json label{{"module", dataset}, {"name", name}, {"image", image}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
  return "/api/tool/yolo/img/add/label?label=" + queryValue(label.dump());
}

// GoogleTest builds a fresh fixture for each test, so each one starts with its own service and
// data folder. The helpers are fixed to the dataset "set1"; tests that need another dataset go
// through world directly.
class Yolo : public ::testing::Test {
 protected:
  std::string read(const std::string& rel) { return qv::testing::readFile(world.dataset("set1") / rel); }
  // Spells out the path below the data root, while read() asks world.dataset(); both must name the
  // same folder. Tests rely on the missing parent folders being made, as they write here straight
  // after removing the whole dataset.
  void write(const std::string& rel, const std::string& bytes) {
    world.dir().write("yolo/labels/set1/" + rel, bytes);
  }
  YoloService world;
};

// Pins the exact bytes on disk. Lines are joined by CRLF with none after the last, a class is
// stored as its position in the names list, and numbers take their short form.
TEST_F(Yolo, BoxesAndNamesExactToTheByte) {
  // Nothing exists yet, so this first box must also create the tag list. "cat" becomes name 0,
  // which is the leading 0 in a.txt.
  auto r = world.get(addTarget("set1", "cat", "a.png", 1e-05, 0.1234567891, 1, 0.5));
  ASSERT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(read("tag.txt"), "nc: 1\r\nnames: [\"cat\"]");
  EXPECT_EQ(read("labels/a.txt"), "0 1e-05 0.1234567891 1 0.5");
  // A second class with a character every JSON of the system escapes; the same picture's
  // other extension shares its label file.
  r = world.get(addTarget("set1", "d<g", "a.jpg", 0.25, 0.75, 0.123456789012, 1e-4));
  ASSERT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(read("tag.txt"), "nc: 2\r\nnames: [\"cat\",\"d\\u003cg\"]");
  // The width 0.123456789012 was sent and comes back as 0.123456789: ten decimals give
  // 0.1234567890 and the closing zero is dropped. 1e-4 is written out as 0.0001, while 1e-05 keeps
  // its exponent.
  EXPECT_EQ(read("labels/a.txt"), "0 1e-05 0.1234567891 1 0.5\r\n1 0.25 0.75 0.123456789 0.0001");
  struct stat st {};
  ASSERT_EQ(::stat((world.dataset("set1") / "labels/a.txt").c_str(), &st), 0);
  // Only the owner may read or write a label file. The mask strips the file type bits from st_mode
  // before comparing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = world.get("/api/tool/yolo/tags?name=set1");
  EXPECT_EQ(r.data(), nlohmann::json({"cat", "d<g"}));
  r = world.get("/api/tool/yolo/img/labels?name=set1&iname=a.png");
  // "pos" is the value that the delete route takes as "line", counted from 0. The sizes are the
  // rounded ones from the file, not those that were sent.
  EXPECT_EQ(r.data(), nlohmann::json::parse(R"([{"pos":0,"x":1e-05,"y":0.1234567891,"w":1,"h":0.5},
                                                 {"pos":1,"x":0.25,"y":0.75,"w":0.123456789,"h":0.0001}])"));

  // Deleting by position moves the later boxes up. The class 1 box goes from position 1 to 0 but
  // keeps its class number, so repeating the same request removes it as well.
  r = world.get("/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=0");
  ASSERT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(read("labels/a.txt"), "1 0.25 0.75 0.123456789 0.0001");
  r = world.get("/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=0");
  ASSERT_EQ(r.data(), true) << r.body;
  // Removing the last box removes the file too, so no empty label file stays behind.
  EXPECT_FALSE(fs::exists(world.dataset("set1") / "labels/a.txt"));
  // Nothing labelled, nothing named: empty lists, not errors.
  EXPECT_EQ(world.get("/api/tool/yolo/img/labels?name=set1&iname=b.png").data(), nlohmann::json::array());
  EXPECT_EQ(world.get("/api/tool/yolo/tags?name=other").data(), nlohmann::json::array());
}

TEST_F(Yolo, StatusMakesTheRootAndMeasuresItsVolume) {
  auto r = world.get("/api/tool/yolo/status");
  auto data = r.data();
  ASSERT_TRUE(data.is_object()) << r.body;
  EXPECT_TRUE(fs::is_directory(world.dir() / "yolo"));
  EXPECT_GT(data["storage"]["total_bytes"].get<std::uint64_t>(), 0u);
  // Only relations between the figures are checked, as the real sizes depend on the machine
  // running the test.
  EXPECT_LE(data["storage"]["free_bytes"].get<std::uint64_t>(), data["storage"]["total_bytes"].get<std::uint64_t>());
  EXPECT_TRUE(data["device"]["full_name"].is_string());
}

TEST_F(Yolo, Refusals) {
  fs::create_directories(world.dir() / "elsewhere");
  // The parent folder has to exist before the link can be created in it. "linked" is a well-formed
  // dataset name, so that request is refused for being a link and not for its spelling.
  fs::create_directories(world.dir() / "yolo/labels");
  fs::create_directory_symlink(world.dir() / "elsewhere", world.dataset("linked"));
  // Many values sit just past a limit: a name of 129 letters, a dataset name of 65 where 64 is the
  // longest, an x of 1.0000001. A negative width counts as a bad coordinate, while a zero or
  // missing height counts as a bad size. A number sent as a string makes the whole label invalid.
  struct refusal {
    std::string target;
    std::string message;
  } cases[] = {
      {addTarget("a b", "cat", "a.png", 0.5, 0.5, 0.1, 0.1), "标注类别无效"},
      {addTarget("set1", " ", "a.png", 0.5, 0.5, 0.1, 0.1), "标注类别无效"},
      {addTarget("set1", std::string(129, 'n'), "a.png", 0.5, 0.5, 0.1, 0.1), "标注类别无效"},
      {addTarget("set1", "cat", "a.png", 1.0000001, 0.5, 0.1, 0.1), "标注坐标无效"},
      {addTarget("set1", "cat", "a.png", 0.5, 0.5, -0.1, 0.1), "标注坐标无效"},
      {addTarget("set1", "cat", "a.png", 0.5, 0.5, 0.1, 0), "标注尺寸无效"},
      {addTarget("set1", "cat", ".jpg", 0.5, 0.5, 0.1, 0.1), "图片名称无效"},
      {addTarget("set1", "cat", "x/a.jpg", 0.5, 0.5, 0.1, 0.1), "图片名称无效"},
      {addTarget("linked", "cat", "a.png", 0.5, 0.5, 0.1, 0.1), "不允许访问符号链接"},
      {"/api/tool/yolo/img/add/label?label=" + queryValue(R"({"module":"set1","name":"cat","image":"a.png","x":0.5,"y":0.5,"h":0.1})"), "标注尺寸无效"},
      {"/api/tool/yolo/img/add/label?label=" + queryValue(R"({"module":"set1","name":"cat","image":"a.png","x":"0.5"})"), "标注数据无效"},
      {"/api/tool/yolo/img/add/label?label=%7Bnot", "标注数据无效"},
      {"/api/tool/yolo/tags?name=" + queryValue(std::string(65, 'a')), "标注集名称只能包含文字、数字、连字符或下划线，最长 64 字"},
      {"/api/tool/yolo/tags?name=..", "标注集名称只能包含文字、数字、连字符或下划线，最长 64 字"},
      {"/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=0", "标注序号无效"},
      {"/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=-1", "标注序号无效"},
      {"/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"/api/tool/yolo/del/tag?name=set1&index=0", "标签序号无效"},
      {"/api/tool/yolo/del/tag?name=set1&index=", "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = world.get(c.target);
    // A refusal still answers 200 and carries its reason in the message, so the status alone can't
    // tell success from failure.
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.message(), c.message) << c.target << " -> " << r.body;
  }
  // No refusal wrote anything.
  EXPECT_FALSE(fs::exists(world.dataset("set1")));
  // The add request aimed at "linked" would have left its files here if the link had been
  // followed.
  EXPECT_TRUE(fs::is_empty(world.dir() / "elsewhere"));
  // A missing x or y reads as 0, a valid corner.
  auto r = world.get("/api/tool/yolo/img/add/label?label=" +
                     queryValue(R"({"module":" set1 ","name":"cat","image":"a.png","w":0.1,"h":1})"));
  // The module is " set1 " with blanks at both ends, yet the box lands in set1. Blanks around the
  // name are dropped, while the inner blank of "a b" above is refused. The height of 1 shows that
  // the upper limit is included.
  EXPECT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(read("labels/a.txt"), "0 0 0 0.1 1");
}

TEST(YoloTags, EveryFormTheFileHasBeenWrittenIn) {
  // In the block form names are ordered by their number and gaps close up: 2: dog and 0: cat give
  // cat, dog, so dog ends up at position 1. An entry with an empty value, a negative or
  // non-numeric key or no colon is skipped. The unindented "next: 1" ends the block, so "3: late"
  // isn't collected. A list of non-strings, an unclosed list or a bare word gives no names at all.
  struct tagCase {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"nc: 2\r\nnames: [\"cat\",\"dog\"]", {"cat", "dog"}},
      {"names: ['cat', 'dog']", {"cat", "dog"}},
      {"  names: [\"a\\u003cb\"]  ", {"a<b"}},
      {"nc: 2\nnames:\n  0: cat\n  2: dog\n", {"cat", "dog"}},
      {"names:\n\t2: 'dog'\n\n  0: \"cat\"\n  1:   \nnext: 1\n  3: late", {"cat", "dog"}},
      {"names:\n  x: cat\n  -1: dog\n  nocolon\n  4: fish", {"fish"}},
      {"nc: 1\n", {}},
      {"names: [1, 2]", {}},
      {"names: ['unclosed", {}},
      {"names: cat", {}},
      {"", {}},
      {"# names: first\nnames: [\"second\"]", {"second"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::parseYoloTags(c.text), c.names) << c.text;
}

TEST(YoloLabels, LinesKeptAndSkipped) {
  // A line that isn't a non-negative class and four finite numbers is dropped without setting the
  // error. Tabs and runs of blanks separate fields as well as a single blank does, and both line
  // ends are accepted.
  auto read = qv::parseYoloLabels(
      "0 0.5 0.5 0.1 0.1\r\n"
      "1 0.2 0.2 0.2 0.2 9\n"       // six fields
      "2 nan 0.2 0.2 0.2\n"         // not finite
      "-1 0.2 0.2 0.2 0.2\n"        // negative class
      "3\t 0.25   0.5 2 7\r\n"     // no range check on reading
      "4 0,5 0.5 0.5 0.5\n"         // no locale's comma
      "\n"
      "5 1e-3 +0.5 0.5 0.5");
  EXPECT_FALSE(read.error);
  // Three of the eight lines survive: those of class 0, 3 and 5. The sizes 2 and 7 are kept
  // although the add route would refuse them.
  std::vector<qv::yoloLabel> want{{0, 0.5, 0.5, 0.1, 0.1}, {3, 0.25, 0.5, 2, 7}, {5, 0.001, 0.5, 0.5, 0.5}};
  EXPECT_EQ(read.labels, want);

  // The middle line is one byte over 64 KiB. That stops the parse with an error: the box before it
  // is still returned and the one after it is not.
  read = qv::parseYoloLabels("0 0.5 0.5 0.1 0.1\n" + std::string(64 * 1024 + 1, ' ') + "\n1 0.5 0.5 0.1 0.1");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.labels, std::vector<qv::yoloLabel>({{0, 0.5, 0.5, 0.1, 0.1}}));
  // Exactly 64 KiB is still within the limit. The line holds only blanks, so it is skipped like an
  // empty one.
  EXPECT_FALSE(qv::parseYoloLabels(std::string(64 * 1024, ' ')).error);
}

TEST_F(Yolo, DeletingAndCleaningClassesRenumbersEveryFile) {
  // Bare line feeds and single quotes are accepted on reading. The rewritten list further down has
  // CRLF and double quotes.
  write("tag.txt", "nc: 3\nnames: ['cat', 'dog', 'fish']");
  // Mixed line ends, a six-field line, a "nan" and a class past the names.
  write("labels/a.txt", "0 0.1 0.1 0.1 0.1\r\n1 0.2 0.2 0.2 0.2\n2 0.3 0.3 0.3 0.3\r\n1 0.4 0.4 0.4 0.4 0.4\n");
  // The upper-case extension still counts as a label file, so its boxes must be renumbered along
  // with the rest.
  write("labels/b.TXT", "2 0.5 0.5 0.5 0.5\n2 nan 0.5 0.5 0.5\n4 0.6 0.6 0.6 0.6");
  write("labels/c.txt", "1 0.7 0.7 0.7 0.7");
  write("labels/readme.md", "1 0.7 0.7 0.7 0.7");
  // A folder whose name ends in .txt must be passed over: it is neither read as labels nor allowed
  // to make the request fail.
  fs::create_directories(world.dataset("set1") / "labels/sub.txt");

  auto r = world.get("/api/tool/yolo/del/tag?name=set1&index=1");
  ASSERT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(read("tag.txt"), "nc: 2\r\nnames: [\"cat\",\"fish\"]");
  // Class 1 is deleted, so its box goes and class 2 becomes 1. The six-field line isn't a valid
  // box and disappears in the rewrite.
  EXPECT_EQ(read("labels/a.txt"), "0 0.1 0.1 0.1 0.1\r\n1 0.3 0.3 0.3 0.3");
  // Classes above the deleted one drop by one even when they have no name: 2 becomes 1 and 4
  // becomes 3. The "nan" line is lost in the rewrite.
  EXPECT_EQ(read("labels/b.TXT"), "1 0.5 0.5 0.5 0.5\r\n3 0.6 0.6 0.6 0.6");
  // Its only box belonged to the deleted class, so the file goes as well. The same line in
  // readme.md stays, because that isn't a label file.
  EXPECT_FALSE(fs::exists(world.dataset("set1") / "labels/c.txt"));
  EXPECT_EQ(read("labels/readme.md"), "1 0.7 0.7 0.7 0.7");

  write("tag.txt", "nc: 3\r\nnames: [\"cat\",\"fish\",\"owl\"]");
  // b.TXT keeps a box of class 3, which has no name: cleaning would drop it, so it refuses.
  auto before = qv::testing::snapshot(world.dataset("set1"));
  r = world.get("/api/tool/yolo/clean/tags?name=set1");
  EXPECT_EQ(r.message(), qv::yoloTagsShort) << r.body;
  EXPECT_EQ(qv::testing::snapshot(world.dataset("set1")), before);
  // With the class 3 box gone, the boxes use classes 0 and 1 only. That leaves "owl", name 2, as
  // the single unused name for the next request to remove.
  write("labels/b.TXT", "1 0.5 0.5 0.5 0.5");
  r = world.get("/api/tool/yolo/clean/tags?name=set1");
  EXPECT_EQ(r.data(), nlohmann::json({"owl"})) << r.body;
  EXPECT_EQ(read("tag.txt"), "nc: 2\r\nnames: [\"cat\",\"fish\"]");
  EXPECT_EQ(read("labels/a.txt"), "0 0.1 0.1 0.1 0.1\r\n1 0.3 0.3 0.3 0.3");
  EXPECT_EQ(read("labels/b.TXT"), "1 0.5 0.5 0.5 0.5");
  // The journal exists only while a renumbering is under way; one left here would be picked up
  // again by a later access.
  EXPECT_FALSE(fs::exists(world.dataset("set1") / qv::yoloRenumberJournal));

  // Without a labels folder no class is used, so cleaning removes each name and leaves an empty
  // list. A missing folder counts as no boxes, not as an error.
  fs::remove_all(world.dataset("set1") / "labels");
  r = world.get("/api/tool/yolo/clean/tags?name=set1");
  EXPECT_EQ(r.data(), nlohmann::json({"cat", "fish"})) << r.body;
  EXPECT_EQ(read("tag.txt"), "nc: 0\r\nnames: []");
}

TEST_F(Yolo, RenumberingMeetingAnUnreadableFileChangesNothing) {
  write("tag.txt", "nc: 2\r\nnames: [\"cat\",\"dog\"]");
  write("labels/a.txt", "1 0.1 0.1 0.1 0.1");
  // The second line is 70 KiB long, above the 64 KiB line limit, so parsing this file fails. The
  // files around it are valid and hold class 1, which deleting class 0 would turn into 0; a
  // partial rewrite would show in the snapshot.
  write("labels/m.txt", "0 0.1 0.1 0.1 0.1\n" + std::string(70 * 1024, '0'));
  write("labels/z.txt", "1 0.2 0.2 0.2 0.2");
  auto before = qv::testing::snapshot(world.dataset("set1"));
  for (const char* target : {"/api/tool/yolo/del/tag?name=set1&index=0", "/api/tool/yolo/clean/tags?name=set1"}) {
    auto r = world.get(target);
    EXPECT_NE(r.message(), "") << target << ": " << r.body;
    EXPECT_EQ(qv::testing::snapshot(world.dataset("set1")), before) << target;
  }
  // A FIFO in a label file's place is an error too, and never blocks the request.
  fs::remove(world.dataset("set1") / "labels/m.txt");
  // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
  // so here, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((world.dataset("set1") / "labels/m.txt").c_str(), 0600), 0);
  auto r = world.get("/api/tool/yolo/del/tag?name=set1&index=0");
  EXPECT_NE(r.message(), "") << r.body;
  EXPECT_EQ(read("labels/a.txt"), "1 0.1 0.1 0.1 0.1");
  EXPECT_EQ(read("tag.txt"), "nc: 2\r\nnames: [\"cat\",\"dog\"]");
}

// The service runs in this process, so a changed locale reaches any number formatting or parsing
// in it that depends on the locale. With a decimal comma, 0.5 could be written as "0,5" and break
// the label file.
TEST_F(Yolo, NumbersIgnoreTheProcessLocale) {
  qv::testing::TempDir locales;
  qv::SpawnOptions o;
  o.program = "localedef";
  // The output name contains a slash, so localedef writes the locale to that folder and not to the
  // system's archive. LOCPATH then points setlocale at it.
  o.args = {"-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()};
  auto made = qv::run(qv::Context::background(), o);
  // Covers both ways to fail: the program couldn't be run, or it ran and reported an error. Either
  // way the locale is unavailable, which says nothing about the service.
  if (!made || !made->status.success()) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
  ::setenv("LOCPATH", locales.str().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char printed[16];
  // Proves that the decimal comma is active. Without this check the test could pass under the
  // ordinary point and show nothing.
  std::snprintf(printed, sizeof printed, "%g", 0.5);
  EXPECT_STREQ(printed, "0,5");  // the locale is in force

  auto r = world.get(addTarget("set1", "cat", "a.png", 1e-05, 0.1234567891, 1, 0.5));
  EXPECT_EQ(r.data(), true) << r.body;
  // Written by hand so that reading is tested apart from the service's own writing. If parsing
  // stopped at the point, 0.25 would come back as 0.
  write("labels/b.txt", "0 0.5 0.25 0.125 1e-3");
  auto labels = world.get("/api/tool/yolo/img/labels?name=set1&iname=b.png").data();
  // The locale belongs to the whole process, so it is put back before the results are compared,
  // and later tests don't inherit it.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_EQ(read("labels/a.txt"), "0 1e-05 0.1234567891 1 0.5");
  EXPECT_EQ(labels, nlohmann::json::parse(R"([{"pos":0,"x":0.5,"y":0.25,"w":0.125,"h":0.001}])"));
}

// Cleaning never drops a box because its class has no name: a missing or short tag list is a
// refusal that changes nothing.
TEST_F(Yolo, CleaningWithAMissingOrShortTagListKeepsEveryBox) {
  // A class number needs a name at that position: a box of class 1 needs at least two names, so a
  // list with only "cat" is too short. An empty result array means the cleaning ran and found
  // nothing to remove, unlike null.
  struct cleanCase {
    const char* what;
    std::optional<std::string> tags;  // nothing: no tag.txt
    std::map<std::string, std::string> labels;
    nlohmann::json removed;  // null: refused
  } cases[] = {
      {"imported without tag.txt", std::nullopt, {{"a.txt", "0 0.5 0.5 0.1 0.1"}, {"b.txt", "2 0.5 0.5 0.1 0.1"}}, nullptr},
      {"a list one name short", "nc: 1\r\nnames: [\"cat\"]", {{"a.txt", "0 0.5 0.5 0.1 0.1\r\n1 0.2 0.2 0.1 0.1"}}, nullptr},
      {"an empty list", "nc: 0\r\nnames: []", {{"a.txt", "0 0.5 0.5 0.1 0.1"}}, nullptr},
      {"no list and no boxes", std::nullopt, {}, nlohmann::json::array()},
      {"every name used", "nc: 2\r\nnames: [\"cat\",\"dog\"]", {{"a.txt", "1 0.5 0.5 0.1 0.1\r\n0 0.2 0.2 0.1 0.1"}},
       nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    // The cases share one dataset name, so each starts from an empty folder. The labels folder is
    // made even when the case has no boxes.
    fs::remove_all(world.dataset("set1"));
    fs::create_directories(world.dataset("set1") / "labels");
    if (c.tags) write("tag.txt", *c.tags);
    for (const auto& [name, text] : c.labels) write("labels/" + name, text);
    auto before = qv::testing::snapshot(world.dataset("set1"));
    auto r = world.get("/api/tool/yolo/clean/tags?name=set1");
    if (c.removed.is_null()) {
      EXPECT_EQ(r.message(), qv::yoloTagsShort) << c.what << ": " << r.body;
      // The message alone wouldn't show that nothing was touched; the snapshot also catches a tag
      // list created for a dataset that had none.
      EXPECT_EQ(qv::testing::snapshot(world.dataset("set1")), before) << c.what;
      continue;
    }
    EXPECT_EQ(r.data(), c.removed) << c.what << ": " << r.body;
    // No name was removed, so no class number may change, and the files must keep their exact text
    // and box order.
    for (const auto& [name, text] : c.labels) EXPECT_EQ(read("labels/" + name), text) << c.what;
  }
}

// A link planted anywhere below the dataset folder is refused by every route, and nothing
// outside is read, written or removed.
TEST_F(Yolo, LinksBelowTheDatasetAreRefusedEverywhere) {
  const fs::path outside = world.dir() / "outside";
  // Each plant builds a dataset whose link leads to valid content outside. A route that followed
  // the link would succeed, so a failure can't be put down to bad data.
  struct plant {
    const char* link;  // below the dataset
    std::function<void()> make;
  } plants[] = {
      {"labels",
       [&] {
         world.dir().write("outside/a.txt", "0 0.5 0.5 0.1 0.1");
         world.dir().write("outside/notes.txt", "keep me");
         fs::create_directories(world.dataset("set1"));
         fs::create_directory_symlink(outside, world.dataset("set1") / "labels");
       }},
      {"tag.txt",
       [&] {
         world.dir().write("outside/names.txt", "nc: 2\r\nnames: [\"cat\",\"dog\"]");
         write("labels/a.txt", "0 0.5 0.5 0.1 0.1");
         fs::create_symlink(outside / "names.txt", world.dataset("set1") / "tag.txt");
       }},
      {"labels/a.txt",
       [&] {
         world.dir().write("outside/boxes.txt", "0 0.5 0.5 0.1 0.1");
         write("tag.txt", "nc: 1\r\nnames: [\"cat\"]");
         fs::create_directories(world.dataset("set1") / "labels");
         fs::create_symlink(outside / "boxes.txt", world.dataset("set1") / "labels/a.txt");
       }},
      {"images",
       [&] {
         world.dir().write("outside/p.png", "picture");
         fs::create_directories(world.dataset("set1"));
         fs::create_directory_symlink(outside, world.dataset("set1") / "images");
       }},
  };
  // Adding "cat" and adding "owl" are separate routes here because a new name also has to change
  // the tag list, while a known one only needs to read it.
  const std::string tags = "/api/tool/yolo/tags?name=set1", boxes = "/api/tool/yolo/img/labels?name=set1&iname=a.png",
                    addKnown = addTarget("set1", "cat", "a.png", 0.5, 0.5, 0.1, 0.1),
                    addNew = addTarget("set1", "owl", "a.png", 0.5, 0.5, 0.1, 0.1),
                    delBox = "/api/tool/yolo/img/del/label?name=set1&iname=a.png&line=0",
                    delTag = "/api/tool/yolo/del/tag?name=set1&index=0", clean = "/api/tool/yolo/clean/tags?name=set1",
                    files = "/api/tool/yolo/files?name=set1";
  // Every route with every plant: whatever it answers, the outside and the link stay as they were.
  for (const auto& p : plants)
    for (const auto& route : {tags, boxes, addKnown, addNew, delBox, delTag, clean, files}) {
      // Each pair of plant and route is rebuilt, since the route before it may have changed the
      // dataset. remove_all deletes a link itself and doesn't follow it, so the outside folder
      // needs its own removal.
      fs::remove_all(world.dataset("set1"));
      fs::remove_all(outside);
      p.make();
      auto before = qv::testing::snapshot(outside);
      auto r = world.get(route);
      EXPECT_EQ(r.status, 200) << p.link << " " << route;
      EXPECT_EQ(qv::testing::snapshot(outside), before) << p.link << " " << route << ": " << r.body;
      // Replacing the link with a regular file would leave the outside untouched and still be
      // wrong, so the link itself is checked too.
      EXPECT_TRUE(fs::is_symlink(world.dataset("set1") / p.link)) << p.link << " " << route;
    }
  // And each route that meets the link refuses it.
  struct meets {
    // An index into plants: 0 is the labels folder, 1 the tag list, 2 one label file and 3 the
    // images folder. A route missing from a row isn't expected to succeed; the loop above still
    // checks that it leaves the outside alone.
    size_t plant;
    std::vector<std::string> routes;
  } met[] = {
      {0, {boxes, addKnown, delBox, clean, files}},
      {1, {tags, addKnown, addNew, clean}},
      {2, {boxes, addKnown, delBox, delTag, clean}},
      {3, {files}},
  };
  for (const auto& m : met)
    for (const auto& route : m.routes) {
      fs::remove_all(world.dataset("set1"));
      fs::remove_all(outside);
      plants[m.plant].make();
      EXPECT_EQ(world.get(route).message(), "不允许访问符号链接") << plants[m.plant].link << " " << route;
    }
}

// The page's two listings: datasets without their files, and a dataset's two folders by name.
TEST_F(Yolo, DatasetsAndTheirFilesListedByName) {
  auto r = world.get("/api/tool/yolo/datasets");
  EXPECT_EQ(r.data(), nlohmann::json::array()) << r.body;
  EXPECT_TRUE(fs::is_directory(world.dir() / "yolo/labels"));
  // A folder counts as a dataset without a tag list: this one holds only an image. The loose file,
  // the name with a blank and the link made below must all be left out.
  world.dir().write("yolo/labels/older/images/a.png", "a");
  world.dir().write("yolo/labels/newer/tag.txt", "");
  world.dir().write("yolo/labels/loose.txt", "not a dataset");
  fs::create_directories(world.dir() / "yolo/labels/.quorvix-yolo-import-0011");
  fs::create_directories(world.dir() / "yolo/labels/bad name");
  fs::create_directory_symlink(world.dir() / "yolo/labels/older", world.dir() / "yolo/labels/linked");
  const auto t = fs::file_time_type::clock::now();
  // The times are set after the contents are written, because adding an entry to a folder updates
  // its modification time. The hour between them keeps the comparison clear of clock resolution.
  fs::last_write_time(world.dataset("older"), t - std::chrono::hours(2));
  fs::last_write_time(world.dataset("newer"), t - std::chrono::hours(1));
  r = world.get("/api/tool/yolo/datasets");
  auto data = r.data();
  ASSERT_TRUE(data.is_array()) << r.body;
  std::vector<std::string> names;
  for (const auto& d : data) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"newer", "older"}));
  EXPECT_GT(data[0]["lastModified"].get<std::int64_t>(), data[1]["lastModified"].get<std::int64_t>());
  // A tidying folder nobody records is an import's left-over.
  EXPECT_FALSE(fs::exists(world.dir() / "yolo/labels/.quorvix-yolo-import-0011"));

  // Far past the 5,000 entries a directory listing stops at.
  fs::create_directories(world.dataset("big") / "images/sub");
  fs::create_directories(world.dataset("big") / "labels");
  // The files can stay empty because only their names are listed.
  for (int i = 0; i < 6000; ++i) {
    std::string n = std::to_string(i);
    std::FILE* f = std::fopen((world.dataset("big") / ("images/" + n + ".png")).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  world.dir().write("yolo/labels/big/labels/7.txt", "0 0.5 0.5 0.1 0.1");
  // Linked entries are passed over, as the directory listing passes over them.
  fs::create_symlink("/etc/passwd", world.dataset("big") / "images/passwd.png");
  fs::create_symlink("/etc/passwd", world.dataset("big") / "labels/passwd.txt");
  world.dir().write("yolo/labels/big/images/B.jpg", "");
  r = world.get("/api/tool/yolo/files?name=big");
  data = r.data();
  // Only the start of the body is printed, as it can hold thousands of names.
  ASSERT_TRUE(data.is_object()) << r.body.substr(0, 200);
  // The 6,000 numbered pictures plus B.jpg. The "sub" folder and the linked passwd.png don't
  // count.
  ASSERT_EQ(data["images"].size(), 6001u);
  EXPECT_EQ(data["images"][0], "0.png");
  EXPECT_EQ(data["images"][6000], "B.jpg");  // lower-cased order, as the directory listing's
  EXPECT_EQ(data["labels"], nlohmann::json({"7.txt"}));
  // A dataset that doesn't exist answers with two empty lists, in the same shape as one that does.
  EXPECT_EQ(world.get("/api/tool/yolo/files?name=none").data(),
            nlohmann::json({{"images", nlohmann::json::array()}, {"labels", nlohmann::json::array()}}));
}

// A re-numbering killed at any of its steps is, at the next access, wholly the old numbering
// or wholly the new one, with no journal left.
TEST_F(Yolo, RenumberingKilledAtEveryStepIsOldOrNew) {
  // Gives each file a different fate when class 1 is deleted: a.txt loses its middle box and has 2
  // turned into 1, b.txt is left without boxes and must vanish, and c.txt only has its number
  // changed.
  auto prepare = [&] {
    fs::remove_all(world.dataset("set1"));
    write("tag.txt", "nc: 3\r\nnames: [\"cat\",\"dog\",\"owl\"]");
    write("labels/a.txt", "0 0.1 0.1 0.1 0.1\r\n1 0.2 0.2 0.2 0.2\r\n2 0.3 0.3 0.3 0.3");
    write("labels/b.txt", "1 0.4 0.4 0.4 0.4");
    write("labels/c.txt", "2 0.5 0.5 0.5 0.5");
  };
  prepare();
  auto old = qv::testing::snapshot(world.dataset("set1"));
  // An uninterrupted run supplies the "new" reference. The two checks after it make sure that it
  // differs from the old state and includes a file removal, or the comparisons below would prove
  // little.
  ASSERT_TRUE(qv::yoloDeleteTag(world.service(), "set1", 1));
  auto renumbered = qv::testing::snapshot(world.dataset("set1"));
  ASSERT_NE(renumbered, old);
  ASSERT_FALSE(renumbered.count("labels/b.txt"));

  // Collects the results over all the kills. Both must turn up: only "old" would mean a committed
  // change is never completed, and only "new" that one is completed before its commit.
  std::set<std::string> outcomes;
  auto steps = qv::testing::crashAtEveryStep(
      prepare, [&] { (void)qv::yoloDeleteTag(world.service(), "set1", 1); },
      [&](const std::string& step) {
        // The next access puts it right before it reads.
        auto r = world.get("/api/tool/yolo/tags?name=set1");
        ASSERT_TRUE(r.data().is_array()) << step << ": " << r.body;
        auto now = qv::testing::snapshot(world.dataset("set1"));
        if (now == old) outcomes.insert("old");
        else if (now == renumbered) outcomes.insert("new");
        else ADD_FAILURE() << "after " << step << " the dataset is neither old nor new: " << nlohmann::json(now).dump();
      });
  // Pins the names of the steps and their order, so a step added to the renumbering has to be
  // added here as well.
  EXPECT_EQ(steps, (std::vector<std::string>{"yolo-renumber-staging", "yolo-renumber-staged", "yolo-renumber-committed",
                                             "yolo-renumber-switching", "yolo-renumber-switched",
                                             "yolo-renumber-tagged"}));
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));

  // Killed after the commit, the studio's next start completes it too.
  prepare();
  // Once the commit is written the change can only go forward, so recovery must reach the new
  // numbering without any request being made.
  ASSERT_TRUE(qv::testing::crashAt("yolo-renumber-committed", [&] { (void)qv::yoloDeleteTag(world.service(), "set1", 1); }));
  qv::recoverYoloDatasets(world.service());
  EXPECT_EQ(qv::testing::snapshot(world.dataset("set1")), renumbered);
}

// A committed journal with a link planted anywhere in it is never completed: neither the next
// access nor the next start moves outside files in or renames a link over the tag list.
TEST_F(Yolo, ARenumberingJournalHoldingALinkIsRefusedAndChangesNothing) {
  const fs::path outside = world.dir() / "outside";
  const fs::path journal = world.dataset("set1") / qv::yoloRenumberJournal;
  // Removes the journal's own entry first, because a link can't be created over an existing path.
  // The first argument is the place inside the journal, the second what the link points to.
  auto replaceWithLink = [&](const fs::path& in, const fs::path& to) {
    fs::remove_all(in);
    if (fs::is_directory(to)) fs::create_directory_symlink(to, in);
    else fs::create_symlink(to, in);
  };
  struct plant {
    const char* link;  // below the journal
    std::function<void()> make;
  } plants[] = {
      {"labels", [&] { replaceWithLink(journal / "labels", outside); }},
      {"labels/a.txt", [&] { replaceWithLink(journal / "labels/a.txt", outside / "a.txt"); }},
      {"tag.txt", [&] { replaceWithLink(journal / "tag.txt", outside / "names.txt"); }},
      {"commit", [&] { replaceWithLink(journal / "commit", outside / "commit"); }},
      {"deeper/x", [&] {
         // Uses a folder made by this test, so the search for links has to cover the whole journal
         // and not just the names that the other plants replace.
         fs::create_directories(journal / "deeper");
         fs::create_symlink(outside, journal / "deeper/x");
       }},
  };
  for (const auto& p : plants) {
    fs::remove_all(world.dataset("set1"));
    fs::remove_all(outside);
    write("tag.txt", "nc: 2\r\nnames: [\"cat\",\"dog\"]");
    write("labels/a.txt", "1 0.1 0.1 0.1 0.1");
    world.dir().write("outside/a.txt", "0 0.9 0.9 0.9 0.9");
    world.dir().write("outside/mine.txt", "keep me");
    world.dir().write("outside/names.txt", "nc: 1\r\nnames: [\"not ours\"]");
    // A well-formed commit record that names a.txt for removal. If the linked file were obeyed,
    // the dataset's label file would be deleted.
    world.dir().write("outside/commit", R"({"remove":["a.txt"]})");
    // Stops right after the commit, when the journal is complete but the dataset still has its old
    // files. The link must be planted after this point, since the run itself creates the journal.
    ASSERT_TRUE(qv::testing::crashAt("yolo-renumber-committed", [&] { (void)qv::yoloDeleteTag(world.service(), "set1", 0); }))
        << p.link;
    // The commit file has to be there, because a journal without one would be undone instead of
    // completed and the test would miss the case it is about.
    ASSERT_TRUE(fs::exists(journal / "commit")) << p.link;
    p.make();
    // Taken after planting, so the snapshot describes the dataset with the journal and its link in
    // place. Both recovery paths must leave exactly that.
    const auto dataset = qv::testing::snapshot(world.dataset("set1"));
    const auto away = qv::testing::snapshot(outside);
    auto r = world.get("/api/tool/yolo/tags?name=set1");
    // The message ends with the full path of the link, so a person can find it and remove it.
    EXPECT_EQ(r.message(), qv::yoloRenumberLink + (journal / p.link).string()) << p.link << ": " << r.body;
    qv::recoverYoloDatasets(world.service());
    EXPECT_EQ(qv::testing::snapshot(world.dataset("set1")), dataset) << p.link;
    EXPECT_EQ(qv::testing::snapshot(outside), away) << p.link;
    // Still the list from before the deletion: neither the journal's version without "cat" nor the
    // outside file's "not ours" has replaced it.
    EXPECT_EQ(read("tag.txt"), "nc: 2\r\nnames: [\"cat\",\"dog\"]") << p.link;
  }
}

}  // namespace
