// Dataset archives out (download and export folder) and back in, over the real service.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/shell.h"
#include "support/android_support.h"
#include "support/crash_steps.h"
#include "support/yolo_support.h"
#include "workspace/android/form.h"
#include "workspace/yolo/yolo.h"

namespace fs = std::filesystem;
using qv::testing::MultipartBody;
using qv::testing::YoloService;

namespace {

constexpr std::time_t picturesTime = 1614834368;  // an even second, as DOS stamps keep them

// The result lines up with the date lists read from an archive: year, month from 1, day, hour,
// minute, second, in local time because a DOS stamp holds no zone. In UTC picturesTime gives
// [2021, 3, 4, 5, 6, 8].
nlohmann::json dosDate(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// GoogleTest builds a new fixture for each test, so world starts out fresh. The opener hook sits
// outside the fixture and has to be set and cleared around it.
class YoloArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exports to a folder end by opening that folder; here the target is recorded and success
    // returned, so no desktop is needed. The lock lets the hook run on a thread other than the
    // test's.
    qv::setOpenerHook([this](const std::string& target) {
      std::lock_guard lock(openedMu);
      opened.push_back(target);
      return qv::Status{};
    });
  }
  // The hook captured this, so it must go before the fixture does. This also clears a hook that a
  // test put in its place.
  void TearDown() override { qv::setOpenerHook(nullptr); }

  // The order counts: writing sets the modification time to now, so the fixed time is stamped
  // afterwards. The explicit chmod makes the mode independent of the umask, which lets the archive
  // tests compare modes exactly.
  fs::path put(const std::string& dataset, const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    auto p = world.dir().write("yolo/labels/" + dataset + "/" + rel, bytes);
    ::chmod(p.c_str(), mode);
    struct utimbuf times {picturesTime, picturesTime};
    ::utime(p.c_str(), &times);
    return p;
  }
  // A dataset whose first label file is not the first picture's.
  void makeSet(const std::string& name) {
    // On disk the third name is written with a backslash and a t, an escape for a tab, and the
    // second with escaped quotes. Both must come through the YAML and the way back unchanged, as
    // must the CR LF.
    put(name, "tag.txt", "nc: 3\r\nnames: [\"cat\",\"say \\\"hi\\\"\",\"tab\\there\"]");
    // The odd mode out: TrainingDownload expects 0640 on both archived copies of this picture and
    // 0644 on the other copied files, so a fixed mode would be noticed.
    put(name, "images/a.png", "picture a", 0640);
    put(name, "images/b.jpg", "picture b");
    // It sorts before a.txt and belongs to no picture. Were labels matched to pictures by
    // position, a.png would get this line of class 2 instead of its own line of class 0.
    put(name, "labels/0orphan.txt", "2 0.5 0.5 0.5 0.5");
    put(name, "labels/a.txt", "0 0.5 0.5 0.1 0.1");
    put(name, "labels/b.txt", "1 0.5 0.5 0.2 0.2");
    put(name, "images/deeper/c.png", "not taken by the training form");
    put(name, "notes.md", "raw form only");
  }
  // A bad archive is reported without stopping here, since the fatal ASSERT macros cannot be used
  // in a function that returns a value. The caller goes on with whatever entries were read.
  nlohmann::json entries(const std::string& archive) {
    auto seen = qv::testing::inspectZip(archive);
    EXPECT_TRUE(seen["bad"].is_null()) << seen.dump();
    return seen["entries"];
  }
  std::vector<std::string> names(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"]);
    return out;
  }
  // Looks at direct children of yolo and does not go deeper. Remains of an import lie in
  // yolo/labels, so the import tests list that folder themselves.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(world.dir() / "yolo"))
      if (e.path().filename().string().starts_with(".quorvix")) out.push_back(e.path().string());
    return out;
  }

  YoloService world;
  std::mutex openedMu;
  // Destroyed before world, because members die in reverse order; the hook that writes here must
  // be gone by then, which TearDown sees to.
  std::vector<std::string> opened;
};

// The training form is a new layout rather than a copy: three generated files first, then pictures
// and labels split into train and val. Generated entries carry the current time and a private
// mode, copied ones the time and mode of their source.
TEST_F(YoloArchive, TrainingDownload) {
  makeSet("x");
  // The target exists and is a picture, so it is being a link that keeps link.png out of the list
  // below.
  fs::create_symlink("a.png", world.dataset("x") / "images/link.png");  // passed over
  std::time_t before = std::time(nullptr);
  auto r = world.get("/api/tool/yolo/export?name=x&type=zip");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"x.zip\"");
  auto list = entries(r.body);
  // a.png, the first picture, goes into both train and val together with its labels, so val is not
  // empty; b.jpg is in train alone. The deeper picture and notes.md are absent. The order matters
  // too, as later checks pick entries by index: 1 is tag.txt, 2 the YAML, 8 the val copy of a.txt.
  EXPECT_EQ(names(list), (std::vector<std::string>{
                             "x/train.py", "x/tag.txt", "x/datasets/data.yaml",
                             "x/datasets/images/train/a.png", "x/datasets/images/val/a.png",
                             "x/datasets/images/train/b.jpg", "x/datasets/labels/train/0orphan.txt",
                             "x/datasets/labels/train/a.txt", "x/datasets/labels/val/a.txt",
                             "x/datasets/labels/train/b.txt"}));
  // Each name from tag.txt becomes a double-quoted value under its own index, with its escapes
  // kept as written.
  std::string yaml =
      "path: .\ntrain: images/train\nval: images/val\ntest:\nnc: 3\n\n# Classes\nnames:\n"
      "  0: \"cat\"\n  1: \"say \\\"hi\\\"\"\n  2: \"tab\\there\"\n";
  for (const auto& e : list) {
    std::string n = e["name"];
    // Method 8 is deflate in the zip format.
    EXPECT_EQ(e["method"], 8) << n;
    // tag.txt counts as generated although the dataset has one: the file on disk is 0644 and dated
    // picturesTime, yet its entry is expected with mode 0600 and the time of the export.
    bool generated = n == "x/train.py" || n == "x/tag.txt" || n == "x/datasets/data.yaml";
    if (generated) {
      EXPECT_EQ(e["mode"], 0100600) << n;
      std::tm tm{};
      auto d = e["date"];
      // The reverse of dosDate: years from 1900 and months from 0 again. With tm_isdst at -1,
      // mktime works out for itself whether summer time applied.
      tm.tm_year = d[0].get<int>() - 1900, tm.tm_mon = d[1].get<int>() - 1, tm.tm_mday = d[2];
      tm.tm_hour = d[3], tm.tm_min = d[4], tm.tm_sec = d[5], tm.tm_isdst = -1;
      // DOS stamps have a two-second grain, so an entry made at once can read slightly earlier
      // than before, hence the absolute difference. The bound leaves a minute on top of that grain
      // for a slow run.
      EXPECT_LE(std::abs(std::mktime(&tm) - before), 62) << n;
    } else {
      EXPECT_EQ(e["date"], dosDate(picturesTime)) << n;
      EXPECT_EQ(e["mode"], n.ends_with("a.png") ? 0100640 : 0100644) << n;
    }
  }
  EXPECT_EQ(list[1]["data"], "nc: 3\r\nnames: [\"cat\",\"say \\\"hi\\\"\",\"tab\\there\"]");
  EXPECT_EQ(list[2]["data"], yaml);
  EXPECT_EQ(list[8]["data"], "0 0.5 0.5 0.1 0.1");  // the first picture's own labels
  EXPECT_NE(std::string(list[0]["data"]).find("yolo11n.pt"), std::string::npos);

  // The class names read back by a YAML reader as they were.
  world.dir().write("data.yaml", yaml);
  qv::SpawnOptions o;
  o.program = "python3";
  o.args = {"-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))['names']))",
            (world.dir() / "data.yaml").string()};
  // Errors of the reader join its output, so a failure shows up in the assertion's message. It
  // also means that a stray warning would spoil the JSON parsed below.
  o.stdErr = qv::Redirect::toStdout();
  auto py = qv::run(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(60)), o);
  ASSERT_TRUE(py && py->status.success()) << (py ? py->out : py.error().message());
  // The YAML keys are whole numbers, which json.dumps turns into strings, hence "0" and not 0. The
  // last name now holds a real tab.
  EXPECT_EQ(nlohmann::json::parse(py->out), nlohmann::json::parse(R"({"0":"cat","1":"say \"hi\"","2":"tab\there"})"));
  EXPECT_TRUE(leftovers().empty());
}

// Without a type the archive is the dataset as stored, sorted, with the deeper picture and
// notes.md that the training form leaves out.
TEST_F(YoloArchive, RawDownloadHoldsEveryFileAndEmptyDatasetsTrain) {
  makeSet("x");
  auto r = world.get("/api/tool/yolo/export?name=x");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"x.cnp\"");
  EXPECT_EQ(names(entries(r.body)), (std::vector<std::string>{
                                        "x/images/a.png", "x/images/b.jpg", "x/images/deeper/c.png",
                                        "x/labels/0orphan.txt", "x/labels/a.txt", "x/labels/b.txt",
                                        "x/notes.md", "x/tag.txt"}));
  // A folder with nothing in it is a dataset and exports with nc: 0 and no names, while a name
  // without a folder is refused further down.
  fs::create_directories(world.dataset("empty"));
  auto list = entries(world.get("/api/tool/yolo/export?name=empty&type=zip").body);
  ASSERT_EQ(names(list), (std::vector<std::string>{"empty/train.py", "empty/tag.txt", "empty/datasets/data.yaml"}));
  // The entry is present though the dataset has no tag.txt to take it from.
  EXPECT_EQ(list[1]["data"], "");
  EXPECT_EQ(list[2]["data"], "path: .\ntrain: images/train\nval: images/val\ntest:\nnc: 0\n\n# Classes\nnames:\n");
  r = world.get("/api/tool/yolo/export?name=nothing&type=zip");
  EXPECT_EQ(r.message(), "标注集不存在") << r.body;
}

// A second export must not overwrite the first: x.zip is taken, so the next one becomes x-2.zip,
// the count starting at 2.
TEST_F(YoloArchive, ExportFolderTakesAFreeNameAndShowsIt) {
  makeSet("x");
  auto first = world.get("/api/tool/yolo/exportfile?name=x&type=zip");
  auto second = world.get("/api/tool/yolo/exportfile?name=x&type=zip");
  auto folder = world.dir() / "base/exports";
  EXPECT_EQ(first.data(), nlohmann::json({{"path", (folder / "x.zip").string()}})) << first.body;
  EXPECT_EQ(second.data(), nlohmann::json({{"path", (folder / "x-2.zip").string()}})) << second.body;
  struct stat st {};
  ASSERT_EQ(::stat((folder / "x-2.zip").c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions: the owner alone may read or write the
  // archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(entries(qv::testing::readFile(folder / "x.zip"))).size(), 10u);
  {
    std::lock_guard lock(openedMu);
    // The opener is handed the folder, not the archive in it, once for each of the two exports.
    EXPECT_EQ(opened, (std::vector<std::string>{folder.string(), folder.string()}));
  }
  // The opener failing leaves the file and reports why.
  qv::setOpenerHook([](const std::string&) -> qv::Status { return qv::fail("no desktop"); });
  // No type means the raw form, so x.cnp is free although x.zip and x-2.zip exist.
  auto third = world.get("/api/tool/yolo/exportfile?name=x");
  // The refusal says where the finished file is, in its text: a failure carries no data.
  EXPECT_EQ(third.message(), "打开训练集所在文件夹失败: " + (folder / "x.cnp").string() + ": no desktop");
  // Comparing the whole body, down to the closing newline, proves that no data field is there.
  EXPECT_EQ(third.body, "{\"code\":0,\"msg\":" + nlohmann::json(third.message()).dump() + "}\n");
  EXPECT_TRUE(fs::exists(folder / "x.cnp"));
}

// Both routes must refuse and clean up: a download may leave no temporary file, an export to the
// folder no part of an archive.
TEST_F(YoloArchive, ALinkOrSpecialFileStopsTheExportAndLeavesNothing) {
  makeSet("x");
  // The link leads out of the dataset and sits below images, so the raw form has to check at
  // depth. Following it would put a foreign file into the archive.
  fs::create_symlink("/etc/passwd", world.dataset("x") / "images/deeper/p.png");
  for (const char* target : {"/api/tool/yolo/export?name=x", "/api/tool/yolo/exportfile?name=x"}) {
    auto r = world.get(target);
    EXPECT_EQ(r.message(), "标注集包含不支持的文件") << target << ": " << r.body;
  }
  fs::remove(world.dataset("x") / "images/deeper/p.png");
  // The training form passes over links among the pictures, but not in the tag file's place.
  fs::rename(world.dataset("x") / "tag.txt", world.dataset("x") / "real-tag.txt");
  // The link is valid and leads to the real tag file, so the refusal is due to the link itself and
  // not to unreadable content.
  fs::create_symlink("real-tag.txt", world.dataset("x") / "tag.txt");
  EXPECT_EQ(world.get("/api/tool/yolo/export?name=x&type=zip").message(), "标注集包含不支持的文件");
  // With the tag link gone the pipe made next is the one obstacle left; a dataset without tag.txt
  // does export, as the empty one shows.
  fs::remove(world.dataset("x") / "tag.txt");
  // Named like a picture so that the training form comes upon it. Opening a pipe for reading waits
  // for a writer, so it must be recognised before it is opened.
  ASSERT_EQ(::mkfifo((world.dataset("x") / "images/f.png").c_str(), 0600), 0);
  auto r = world.get("/api/tool/yolo/exportfile?name=x&type=zip");
  EXPECT_EQ(r.message(), "标注集包含不支持的文件") << r.body;
  EXPECT_TRUE(leftovers().empty());
  // Either state is fine: the folder was not made at all, or it was made and holds nothing.
  EXPECT_TRUE(!fs::exists(world.dir() / "base/exports") || fs::is_empty(world.dir() / "base/exports"));
}

// The training archive nests its files under datasets and holds a.png twice. Import flattens that
// into images, labels and tag.txt, gives the second copy the suffix _1 on picture and labels alike
// so the pair stays matched, and drops train.py and data.yaml.
TEST_F(YoloArchive, RoundTripThroughTheUploadKeepsOnlyTheDataset) {
  makeSet("x");
  std::string archive = world.get("/api/tool/yolo/export?name=x&type=zip").body;
  MultipartBody body;
  body.file("data", "x.zip", archive);
  // One request uploads the archive and unpacks it into x_1; sdcard/korvalune/label stands for
  // yolo/labels in the service's folder.
  auto up = world.post("/api/file/upload?path=sdcard/korvalune/label/x.zip&zip=sdcard/korvalune/label/x_1",
                       body.finish(), body.contentType());
  ASSERT_EQ(up.data(), true) << up.body;
  auto r = world.get("/api/tool/yolo/import?name=x_1");
  ASSERT_EQ(r.data(), true) << r.body;
  auto tree = qv::testing::snapshot(world.dataset("x_1"));
  // In a snapshot "d" marks a folder and "f:" comes before a file's content. The maps are compared
  // whole, so an extra file fails the test as surely as a missing one.
  std::map<std::string, std::string> want{
      {"images", "d"},
      {"images/a.png", "f:picture a"},
      {"images/a_1.png", "f:picture a"},
      {"images/b.jpg", "f:picture b"},
      {"labels", "d"},
      {"labels/0orphan.txt", "f:2 0.5 0.5 0.5 0.5"},
      {"labels/a.txt", "f:0 0.5 0.5 0.1 0.1"},
      {"labels/a_1.txt", "f:0 0.5 0.5 0.1 0.1"},
      {"labels/b.txt", "f:1 0.5 0.5 0.2 0.2"},
      {"tag.txt", "f:nc: 3\r\nnames: [\"cat\",\"say \\\"hi\\\"\",\"tab\\there\"]"},
  };
  EXPECT_EQ(tree, want);
  // The replaced dataset is set aside under this name during the swap and must be gone after a
  // success.
  EXPECT_FALSE(fs::exists(world.dir() / "yolo/labels/x_1.old"));
  for (const auto& e : fs::directory_iterator(world.dir() / "yolo/labels"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvix")) << e.path();

  // Names from the YAML when tag.txt names none; a read-me outside labels/ stays out.
  put("y", "pack/tag.txt", "");
  put("y", "pack/data.yaml", "path: .\nnames:\n  0: 'cat'\n  1: \"dog\"\n");
  put("y", "pack/README.txt", "read me");
  // Folder names and endings count in either case, and the file keeps its own spelling: p.PNG
  // stays p.PNG.
  put("y", "pack/Images/p.PNG", "p");
  put("y", "pack/LABELS/train/p.TXT", "1 0.5 0.5 0.5 0.5");
  ASSERT_EQ(world.get("/api/tool/yolo/import?name=y").data(), true);
  EXPECT_EQ(qv::testing::snapshot(world.dataset("y")),
            (std::map<std::string, std::string>{{"images", "d"},
                                                {"images/p.PNG", "f:p"},
                                                {"labels", "d"},
                                                {"labels/p.TXT", "f:1 0.5 0.5 0.5 0.5"},
                                                {"tag.txt", "f:nc: 2\r\nnames: [\"cat\",\"dog\"]"}}));
}

// Two failures, a link found in the dataset and a file name error, must both leave content and
// neighbours untouched.
TEST_F(YoloArchive, AnImportThatCannotFinishLeavesTheDatasetAsItWas) {
  makeSet("x");
  fs::create_symlink("/etc", world.dataset("x") / "images/deeper/planted");
  auto before = qv::testing::snapshot(world.dataset("x"));
  auto r = world.get("/api/tool/yolo/import?name=x");
  EXPECT_EQ(r.message(), "标注集包含符号链接") << r.body;
  EXPECT_EQ(qv::testing::snapshot(world.dataset("x")), before);
  fs::remove(world.dataset("x") / "images/deeper/planted");

  // Two pictures of one long name: the second's free name cannot even be looked up.
  std::string longName = std::string(250, 'p') + ".png";
  // The name has 254 bytes, within the 255 that Linux file systems commonly allow. Adding _1 makes
  // 256, so the clash with the second copy cannot be resolved.
  put("x", "images/" + longName, "1");
  put("x", "images/deeper/" + longName, "2");
  before = qv::testing::snapshot(world.dataset("x"));
  r = world.get("/api/tool/yolo/import?name=x");
  EXPECT_NE(r.message().find("File name too long"), std::string::npos) << r.body;
  EXPECT_EQ(qv::testing::snapshot(world.dataset("x")), before);
  // Neither a staging folder nor an x.old may stand beside the dataset.
  for (const auto& e : fs::directory_iterator(world.dir() / "yolo/labels"))
    EXPECT_EQ(e.path().filename(), "x") << e.path();

  EXPECT_EQ(world.get("/api/tool/yolo/import?name=none").message(), "导入的标注集不存在");
}

TEST(YoloFiles, UniqueNames) {
  qv::testing::TempDir dir;
  dir.write("a.png", "");
  dir.write("a_1.png", "");
  dir.write("noext", "");
  dir.write("t.tar.gz", "");
  // A free name comes back unchanged. For a.png the suffix _1 is taken too, so _2 follows;
  // t.tar.gz is split at its last dot, giving t.tar_1.gz.
  struct nameCase {
    std::string name, want;
  } cases[] = {{"b.png", "b.png"}, {"a.png", "a_2.png"}, {"noext", "noext_1"}, {"t.tar.gz", "t.tar_1.gz"}};
  for (const auto& c : cases) {
    auto got = qv::uniqueYoloFilename(dir.str(), c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// An import killed at any of its steps leaves, after the next start, the dataset whole as it
// was unpacked or wholly imported, and nothing else in the datasets folder.
TEST_F(YoloArchive, AnImportKilledAtEveryStepIsOldOrNew) {
  const fs::path labels = world.dir() / "yolo/labels";
  // Clears the whole datasets folder, so nothing a killed run left there reaches the next one.
  auto prepare = [&] {
    fs::remove_all(labels);
    makeSet("x");
  };
  prepare();
  auto unpacked = qv::testing::snapshot(world.dataset("x"));
  ASSERT_TRUE(qv::normalizeYoloImport(world.service(), "x"));
  auto imported = qv::testing::snapshot(world.dataset("x"));
  // If import changed nothing, old and new could not be told apart and the checks below would
  // prove nothing.
  ASSERT_NE(imported, unpacked);

  std::set<std::string> outcomes;
  auto steps = qv::testing::crashAtEveryStep(
      prepare, [&] { (void)qv::normalizeYoloImport(world.service(), "x"); },
      [&](const std::string& step) {
        qv::recoverYoloDatasets(world.service());
        auto now = qv::testing::snapshot(world.dataset("x"));
        if (now == unpacked) outcomes.insert("old");
        else if (now == imported) outcomes.insert("new");
        else ADD_FAILURE() << "after " << step << " the dataset is neither old nor new: " << nlohmann::json(now).dump();
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(labels)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"x"}) << step;
      });
  // The names are compared in order, so a step added to the swap, renamed or moved has to be
  // changed here as well.
  EXPECT_EQ(steps, (std::vector<std::string>{"yolo-import-staged", "yolo-import-recorded", "yolo-import-old-moved",
                                             "yolo-import-new-moved", "yolo-import-old-removed"}));
  // Both must turn up: a recovery that went back to the old dataset whatever the step would pass
  // the check inside the loop.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));

  // The same put right by the next import itself, before it starts its own swap.
  prepare();
  ASSERT_TRUE(qv::testing::crashAt("yolo-import-old-moved", [&] { (void)qv::normalizeYoloImport(world.service(), "x"); }));
  // Killed between the two moves, the dataset's place is empty; the import below has to bring the
  // old copy back before it has anything to work on.
  EXPECT_FALSE(fs::exists(world.dataset("x")));
  auto r = world.get("/api/tool/yolo/import?name=x");
  EXPECT_EQ(r.data(), true) << r.body;
  EXPECT_EQ(qv::testing::snapshot(world.dataset("x")), imported);
}

// An old copy that nothing shows to be spare is never removed: it goes back into an empty
// place, and otherwise stops the import.
TEST_F(YoloArchive, TheLastCopyOfADatasetIsNeverRemoved) {
  const fs::path labels = world.dir() / "yolo/labels";
  // Each make starts from an emptied datasets folder. Putting a file into x after the move creates
  // a new x beside x.old, and then neither copy can be taken as spare.
  struct copyCase {
    const char* what;
    std::function<void()> make;
    bool restored;  // else the import is refused
  } cases[] = {
      {"an old copy and no dataset", [&] {
         makeSet("x");
         fs::rename(world.dataset("x"), labels / "x.old");
       }, true},
      {"an old copy beside a dataset unpacked again", [&] {
         makeSet("x");
         fs::rename(world.dataset("x"), labels / "x.old");
         put("x", "images/new.png", "unpacked again");
       }, false},
      {"killed mid-swap, then unpacked again before any start", [&] {
         makeSet("x");
         ASSERT_TRUE(qv::testing::crashAt("yolo-import-old-moved",
                                          [&] { (void)qv::normalizeYoloImport(world.service(), "x"); }));
         put("x", "images/new.png", "unpacked again");
       }, false},
  };
  // Taken before the loop, whose first step deletes this folder too. Snapshot paths are relative
  // to the dataset, so one named reference can be compared with x.old.
  makeSet("reference");
  auto original = qv::testing::snapshot(world.dataset("reference"));
  for (const auto& c : cases) {
    fs::remove_all(labels);
    c.make();
    auto beside = qv::testing::snapshot(world.dataset("x"));
    if (c.restored) {
      // Listing the datasets, as the page does first, puts it back.
      auto r = world.get("/api/tool/yolo/datasets");
      // One entry: the old copy is back as x and is not listed a second time under its other name.
      ASSERT_EQ(r.data().size(), 1u) << c.what << ": " << r.body;
      EXPECT_EQ(r.data()[0]["name"], "x") << c.what;
      EXPECT_EQ(qv::testing::snapshot(world.dataset("x")), original) << c.what;
      EXPECT_FALSE(fs::exists(labels / "x.old")) << c.what;
      continue;
    }
    auto r = world.get("/api/tool/yolo/import?name=x");
    EXPECT_EQ(r.message(), std::string(qv::yoloOldCopyLeft) + "x.old") << c.what << ": " << r.body;
    // A refusal changes neither side: the old copy and the newly unpacked dataset are both still
    // whole.
    EXPECT_EQ(qv::testing::snapshot(labels / "x.old"), original) << c.what;
    EXPECT_EQ(qv::testing::snapshot(world.dataset("x")), beside) << c.what;
  }
}

}  // namespace
