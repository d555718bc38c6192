/*
 * Tests both directions of moving a project as a zip package: packing a project folder, writing
 * the package to an export folder, and importing one back from a form upload. Most tests run on a
 * fixture whose service works inside a fresh temporary folder, so each can lay out projects, make
 * a call, then compare the archive, the error text or a snapshot of the folder. The import tests
 * go through a multipart form and also check that no staging folder stays behind. Packages that
 * must be refused are built entry by entry with the zip helpers. Refusals are mostly matched on
 * exact message text, so rewording an error breaks these tests.
 */
#include "workspace/android/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

// Archive entries are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/zip.h"
#include "support/android_support.h"
#include "support/temp_dir.h"
#include "workspace/android/http.h"
#include "workspace/app_export.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::testing::MultipartBody;
using qv::testing::TempDir;
using qv::testing::ZipSpec;

namespace {

// Success becomes an empty string, so one comparison covers both outcomes: against "" it asserts
// success, against a text it asserts that very failure. Results that carry a value are first
// mapped to an empty one by the callers.
std::string msg(const qv::Status& st) { return st ? "" : st.error().message(); }

// The test framework builds a new fixture object for each test, so projects and exports from one
// test are not seen by the next.
class AndroidPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "projects");
    service = qv::newDeveloperService((dir / "projects").string(), "");
    service->exportBaseDir = (dir / "base").string();
  }
  // The hook is a global and outlives the fixture. Left set, it would still run during imports in
  // later tests.
  void TearDown() override { qv::androidImportBeforeRename = nullptr; }
  std::map<std::string, std::string> tree() const { return qv::testing::snapshot(dir.path()); }
  // Sends the package the way a client would, as file field "data" beside a "zip" value holding
  // the target path. The last part of that path becomes the project name.
  qv::Status import(const std::string& target, const std::string& package) {
    MultipartBody b;
    b.file("data", "p.wqv", package);
    return qv::importAndroidProject(*service, qv::testing::parseForm(b, {{"zip", target}}));
  }
  // Staging folders are looked for directly under projects, by name prefix. The projects folder
  // must exist, since the iterator throws otherwise; SetUp creates it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "projects"))
      if (e.path().filename().string().starts_with(".quorvix-import-")) out.push_back(e.path().string());
    return out;
  }

  // Declared before the service, so it is destroyed after it: the fixture lets go of the service
  // while the folder still exists.
  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(AndroidPackage, ArchiveLayout) {
  dir.write("projects/demo/main.py", "print(1)\n");
  // The unknown key "extra" must vanish on export, while python.version must survive and also
  // yield a version range.
  dir.write("projects/demo/build.qv", R"({"name":"demo","version":"2.0","extra":1,"python":{"version":"3.12"}})");
  dir.write("projects/demo/b/z.txt", "z");
  dir.write("projects/demo/B.txt", "upper");
  dir.write("projects/demo/a.txt", "a");
  // This folder and .ropeproject are left out at the top and in subfolders alike. The nested
  // build.qv below is an ordinary file, copied without rewriting.
  dir.write("projects/demo/.quorvix/environment.json", "{}");
  dir.write("projects/demo/sub/.quorvix/x", "x");
  dir.write("projects/demo/.ropeproject/config.py", "# /home/someone/.cache");
  dir.write("projects/demo/sub/.ropeproject/objectdb", "cache");
  dir.write("projects/demo/sub/build.qv", "kept as it is");
  // An empty folder gets no entry, as the list of names below shows.
  fs::create_directories(dir / "projects/demo/empty");
  auto bytes = qv::buildAndroidProjectArchive(*service, "demo");
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto z = qv::testing::inspectZip(*bytes);
  EXPECT_TRUE(z["bad"].is_null());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) {
    names.push_back(e["name"]);
    // Method 8 is deflate.
    EXPECT_EQ(e["method"], 8) << e["name"];
    // An all-zero DOS date field reads as 1980 with month and day 0, so file times do not reach
    // the archive.
    EXPECT_EQ(e["date"], nlohmann::json({1980, 0, 0, 0, 0, 0})) << e["name"];
  }
  // Entries come in byte order of the full path: "B.txt" leads because capitals sort before small
  // letters, and "b/z.txt" precedes "build.qv" because '/' sorts before 'u'. The indexes 3 and 5
  // used below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "b/z.txt", "build.qv", "main.py", "sub/build.qv"}));
  std::string build = z["entries"][3]["data"];
  EXPECT_EQ(build.back(), '\n');
  EXPECT_NE(build.find("\n    \"name\": \"demo\""), std::string::npos) << build;
  EXPECT_EQ(build.find("extra"), std::string::npos) << build;
  EXPECT_NE(build.find("\"version\": \"3.12\""), std::string::npos) << build;
  // The angle brackets are expected as six-character JSON escapes, not as raw characters. Version
  // 3.12 gives the range from 3.12 up to but not including 3.13.
  EXPECT_NE(build.find("\"requires\": \"\\u003e=3.12,\\u003c3.13\""), std::string::npos) << build;
  EXPECT_EQ(z["entries"][5]["data"], "kept as it is");
  // The local headers carry no stamp either.
  for (size_t at = bytes->find("PK\x03\x04"); at != std::string::npos; at = bytes->find("PK\x03\x04", at + 4))
    EXPECT_EQ(bytes->substr(at + 10, 4), std::string(4, '\0'));

  // Without a build file there is no such entry; a bad version in it fails the export.
  dir.write("projects/plain/main.py", "");
  auto plain = qv::buildAndroidProjectArchive(*service, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(qv::testing::inspectZip(*plain)["entries"].size(), 1u);
  dir.write("projects/plain/build.qv", R"({"python":{"version":"2.7"}})");
  EXPECT_EQ(msg(qv::buildAndroidProjectArchive(*service, "plain").map([](auto&&) {})), "build.qv 中的 Python 版本无效: 2.7");
}

TEST_F(AndroidPackage, ExportRefusals) {
  EXPECT_EQ(msg(qv::buildAndroidProjectArchive(*service, "missing").map([](auto&&) {})), "工程不存在");
  EXPECT_FALSE(qv::buildAndroidProjectArchive(*service, "../x"));
  dir.write("projects/linked/main.py", "");
  fs::create_symlink("/etc/passwd", dir / "projects/linked/deep");
  EXPECT_EQ(msg(qv::buildAndroidProjectArchive(*service, "linked").map([](auto&&) {})), "工程包含符号链接，无法导出");
  // Removes the link itself, not its target. Without this step the next refusal could come from
  // the old link and prove nothing about .quorvix.
  fs::remove(dir / "projects/linked/deep");
  fs::create_symlink("/etc/passwd", dir / "projects/linked/.quorvix");
  EXPECT_EQ(msg(qv::buildAndroidProjectArchive(*service, "linked").map([](auto&&) {})), "工程包含符号链接，无法导出")
      << "a linked .quorvix is no folder to leave out";

  // 1999 files plus main.py make 2000, the most that is accepted. With the uncounted build.qv the
  // archive holds 2001 entries, and one more ordinary file tips it over.
  for (int i = 0; i < 1999; ++i) dir.write("projects/many/f/" + std::to_string(i), "");
  dir.write("projects/many/main.py", "");
  dir.write("projects/many/build.qv", "{}");
  auto ok = qv::buildAndroidProjectArchive(*service, "many");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(qv::testing::inspectZip(*ok)["entries"].size(), 2001u) << "build.qv is not counted";
  dir.write("projects/many/one-more", "");
  EXPECT_EQ(msg(qv::buildAndroidProjectArchive(*service, "many").map([](auto&&) {})), "工程文件过多");

}

// The size rule counts the archive: what was packed so far, in its compressed form, and the
// next file's own size.
TEST_F(AndroidPackage, ThePackageLimitCountsArchiveBytes) {
  // A fixed seed gives the same bytes on every run. Random bytes hardly shrink under deflate, so
  // their packed size stays close to their raw size.
  std::mt19937_64 random(7);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  const size_t MiB = 1 << 20;
  struct File {
    std::string name, content;
  };
  // The limit is 50 MiB. Six files of 10 MiB zeros pass, as each shrinks to little before the next
  // is weighed. Noise of 30 + 19 MiB passes, but 2 MiB more makes 51. The last case fails although
  // its 2 MiB of zeros would pack small, because a file is weighed raw before it is added: 49 + 2
  // = 51.
  struct Case {
    std::string project;
    std::vector<File> files;
    bool packed;
  } cases[] = {
      {"zeros", {{"a", std::string(10 * MiB, '\0')}, {"b", std::string(10 * MiB, '\0')}, {"c", std::string(10 * MiB, '\0')},
                 {"d", std::string(10 * MiB, '\0')}, {"e", std::string(10 * MiB, '\0')}, {"f", std::string(10 * MiB, '\0')}},
       true},
      {"one_file_over", {{"a", std::string(50 * MiB + 1, '\0')}}, false},
      {"noise_under", {{"a", noise(30 * MiB)}, {"b", noise(19 * MiB)}}, true},
      {"noise_over", {{"a", noise(30 * MiB)}, {"b", noise(19 * MiB)}, {"c", noise(2 * MiB)}}, false},
      {"next_file_raw", {{"a", noise(49 * MiB)}, {"b", std::string(2 * MiB, '\0')}}, false},
  };
  for (const auto& c : cases) {
    dir.write("projects/" + c.project + "/main.py", "");
    for (const auto& f : c.files) dir.write("projects/" + c.project + "/" + f.name, f.content);
    auto bytes = qv::buildAndroidProjectArchive(*service, c.project);
    if (c.packed) {
      ASSERT_TRUE(bytes) << c.project << ": " << bytes.error().message();
      EXPECT_LE(bytes->size(), 50 * MiB) << c.project;
      auto back = qv::ZipArchive::openMemory(*bytes);
      ASSERT_TRUE(back) << c.project;
      // The extra entry is main.py.
      ASSERT_EQ(back->entries().size(), c.files.size() + 1) << c.project;
      for (size_t i = 0; i < c.files.size(); ++i) {  // the files sort before main.py
        EXPECT_EQ(back->entries()[i].name, c.files[i].name) << c.project;
        // Compared as a boolean so that a failure prints the project and index, not megabytes of
        // content.
        EXPECT_TRUE(*back->read(back->entries()[i], 50 * MiB) == c.files[i].content) << c.project << " " << i;
      }
    } else {
      EXPECT_EQ(msg(bytes.map([](auto&&) {})), "工程包超过 50 MB") << c.project;
    }
    // Frees the disk space, up to 60 MiB a case, before the next one is written.
    fs::remove_all(dir / "projects" / c.project);
  }
}

TEST_F(AndroidPackage, ExportToTheExportFolderTwice) {
  dir.write("projects/中文/main.py", "x");
  auto first = qv::exportAndroidProjectFile(*service, "中文", ".wqv");
  ASSERT_TRUE(first) << first.error().message();
  auto second = qv::exportAndroidProjectFile(*service, "中文", ".wqv");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->path, (dir / "base/exports/中文.wqv").string());
  EXPECT_EQ(second->path, (dir / "base/exports/中文-2.wqv").string());
  EXPECT_EQ(second->mode, "wqv");
  EXPECT_EQ(second->size, static_cast<std::int64_t>(fs::file_size(second->path)));
  // Comparing the dumped text also fixes the key order: path, size, mode.
  EXPECT_EQ(first->toJSON().dump(), nlohmann::ordered_json({{"path", first->path}, {"size", first->size}, {"mode", "wqv"}}).dump());
  struct stat st {};
  ::stat(first->path.c_str(), &st);
  // The exported file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(first->path + ".tmp"));

  // A link planted as the temporary name is removed, never written through.
  fs::create_symlink(dir / "victim", dir / "base/exports/中文-3.wqv.tmp");
  // The first two names are taken, so this export goes for "-3" and meets the link at its
  // temporary name. The link dangles; writing through it would create "victim", which the next
  // check would see.
  auto third = qv::exportAndroidProjectFile(*service, "中文", ".wqv");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(fs::exists(dir / "victim"));

  // With no base folder set, the export fails and does not fall back to another place.
  service->exportBaseDir = "";
  EXPECT_EQ(msg(qv::exportAndroidProjectFile(*service, "中文", ".wqv").map([](auto&&) {})), "无法确定 QuorvixStudio 安装目录");
}

TEST(AndroidExportNames, SafeNamesFreeNamesAndHeaders) {
  // Each reserved character or control byte turns into one hyphen, and the outer spaces are
  // trimmed.
  EXPECT_EQ(qv::safeExportFilename("  a<b>c:d\"e/f\\g|h?i*j\x01k  "), "a-b-c-d-e-f-g-h-i-j-k");
  EXPECT_EQ(qv::safeExportFilename(" ..中文.. "), "中文");
  // Trimming dots and spaces leaves nothing here, so a default name is used.
  EXPECT_EQ(qv::safeExportFilename(" . . "), "QuorvixApp");
  TempDir dir;
  dir.write("a.tar.wqv", "");
  dir.write("a.tar-2.wqv", "");
  // The number goes before the last extension only, and counting moves on past names already
  // taken.
  EXPECT_EQ(qv::uniqueOutputPath((dir / "a.tar.wqv").string()), (dir / "a.tar-3.wqv").string());
  EXPECT_EQ(qv::uniqueOutputPath((dir / "free.wqv").string()), (dir / "free.wqv").string());
  fs::create_directories(dir / "d.x");
  dir.write("d.x/noext", "");
  // The dot in the folder name "d.x" must not count as an extension, so the suffix lands at the
  // very end.
  EXPECT_EQ(qv::uniqueOutputPath((dir / "d.x/noext").string()), (dir / "d.x/noext-2").string());

  // The header carries two names: a plain ASCII one, and the real one as percent-encoded UTF-8.
  EXPECT_EQ(qv::attachmentDisposition("QuorvixApp.wqv", "中文.wqv"),
            "attachment; filename=\"QuorvixApp.wqv\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.wqv");
  // Printable UTF-8 stays as it is. An invalid byte such as 0xff is escaped as a byte, while the
  // valid pair c2 85 is a control character and is escaped by its code point, 0085.
  EXPECT_EQ(qv::quoteHeaderText("a\"b\\c\nd\re\tf\x01g\x7fh中\xff\xc2\x85"),
            "\"a\\\"b\\\\c\\nd\\re\\tf\\x01g\\x7fh中\\xff\\u0085\"");
  EXPECT_EQ(qv::percentEncodeName("a b;c,d/e"), "a%20b%3Bc%2Cd%2Fe");
}

TEST_F(AndroidPackage, ImportRoundTrip) {
  dir.write("projects/src/main.py", "print('hi')\n");
  dir.write("projects/src/lib/util.py", "x = 1\n");
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  dir.write("projects/src/data/中.bin", std::string("\0\1\2", 3));
  dir.write("projects/src/.quorvix/environment.json", "{}");
  auto bytes = qv::buildAndroidProjectArchive(*service, "src");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(msg(import("sdcard/korvalune/model/copy", *bytes)), "");
  auto a = qv::testing::snapshot(dir / "projects/src");
  // The export leaves this folder out, so the expected tree must lose it before the two are
  // compared.
  a.erase(".quorvix");
  a.erase(".quorvix/environment.json");
  EXPECT_EQ(qv::testing::snapshot(dir / "projects/copy"), a);
  struct stat st {};
  ::stat((dir / "projects/copy/lib/util.py").c_str(), &st);
  // Imported files get owner-only permissions too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());

  // An existing name is refused before the package is looked at.
  EXPECT_EQ(msg(import("sdcard/korvalune/model/copy", "not even a zip")), "工程已存在");
  // An empty name and, below, a name with a slash both fail the name rule, whereas a path outside
  // the "model" folder fails as a path.
  EXPECT_EQ(msg(import("sdcard/korvalune/model/", *bytes)), "工程名称只能包含文字、数字、连字符或下划线，最长 64 字");
  EXPECT_EQ(msg(import("sdcard/korvalune/label/x", *bytes)), "导入路径无效");
  EXPECT_EQ(msg(import("sdcard/korvalune/model/a/b", *bytes)), "工程名称只能包含文字、数字、连字符或下划线，最长 64 字");
}

TEST_F(AndroidPackage, HostilePackagesLeaveNoTrace) {
  // Folder entries count towards the limit of 2000 as well. The package has no main.py, yet the
  // count is what gets reported.
  std::vector<ZipSpec> many(2001);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {.name = "d" + std::to_string(i), .dir = true};
  // A valid entry file goes into most packages so that the refusal can only be about the other
  // entry.
  const ZipSpec entry{.name = "main.py", .data = "x"};
  std::string damaged = qv::testing::makeZip({entry, {.name = "a.txt", .data = std::string(4000, 'q')}});
  // The first match is the name in the local header, ahead of the directory at the end of the zip.
  // The changed byte lies seven past the end of that five-letter name.
  damaged[damaged.find("a.txt") + 12] ^= 0x55;
  dir.write("outside/keep", "keep");
  // An error of "?" accepts any failure except the content size message. In "50 MiB + 1" the one
  // byte of main.py is what goes over. The lying entry declares 10 bytes but unpacks to 60 MiB and
  // must still be refused for size, so the declared size cannot be the only one counted. For
  // clashing names the message gives the shared path: "a" followed by "a/b" reports "a".
  struct {
    std::string label, package, error;
  } cases[] = {
      {"dotdot", qv::testing::makeZip({entry, {.name = "../x", .data = "x"}}), "工程包包含无效路径"},
      {"absolute", qv::testing::makeZip({entry, {.name = "/x", .data = "x"}}), "工程包包含无效路径"},
      {"backslash", qv::testing::makeZip({entry, {.name = "a\\..\\x", .data = "x"}}), "工程包包含无效路径"},
      {"drive", qv::testing::makeZip({entry, {.name = "C:x", .data = "x"}}), "工程包包含无效路径"},
      {"colon", qv::testing::makeZip({entry, {.name = "a:b", .data = "x"}}), "工程包包含无效路径"},
      {"double slash", qv::testing::makeZip({entry, {.name = "a//b", .data = "x"}}), "工程包包含无效路径"},
      {"nul", qv::testing::makeZip({entry, {.name = std::string("x\0/../../a", 10), .data = "x"}}), "工程包包含无效路径"},
      {"link", qv::testing::makeZip({entry, {.name = "l", .data = "/etc", .mode = 0120777}}), "工程包包含不支持的文件类型"},
      {"fifo", qv::testing::makeZip({entry, {.name = "p", .mode = 010600}}), "工程包包含不支持的文件类型"},
      {"2001 entries", qv::testing::makeZip(many), "工程文件过多"},
      {"50 MiB + 1", qv::testing::makeZip({entry, {.name = "big", .zeros = (50ull << 20)}}), "工程内容超过 50 MB"},
      {"three of 20 MiB", qv::testing::makeZip({{.name = "a", .zeros = 20 << 20}, {.name = "b", .zeros = 20 << 20},
                                                {.name = "c", .zeros = 20 << 20}, entry}),
       "工程内容超过 50 MB"},
      {"bomb", qv::testing::makeZip({entry, {.name = "bomb", .zeros = 100ull << 20}}), "工程内容超过 50 MB"},
      {"lying bomb", qv::testing::makeZip({entry, {.name = "liar", .zeros = 60ull << 20, .declared = 10}}),
       "工程内容超过 50 MB"},
      {"no entry file", qv::testing::makeZip({{.name = "inner/main.py", .data = "x"}}), "工程包缺少 main.py 或 __init__.py"},
      {"entry is a folder", qv::testing::makeZip({{.name = "main.py", .dir = true}}), "工程包缺少 main.py 或 __init__.py"},
      {"same name twice", qv::testing::makeZip({entry, {.name = "a.txt", .data = "1"}, {.name = "a.txt", .data = "2"}}),
       "工程包包含重复路径: a.txt"},
      {"entry file twice", qv::testing::makeZip({entry, entry}), "工程包包含重复路径: main.py"},
      {"a file, then a folder of its name",
       qv::testing::makeZip({entry, {.name = "a", .data = "1"}, {.name = "a/b", .data = "2"}}), "工程包包含重复路径: a"},
      {"a folder, then a file of its name",
       qv::testing::makeZip({entry, {.name = "d/x", .data = "1"}, {.name = "d", .data = "2"}}), "工程包包含重复路径: d"},
      {"a file, then a folder entry of its name", qv::testing::makeZip({entry, {.name = "d", .data = "1"}, {.name = "d", .dir = true}}),
       "工程包包含重复路径: d"},
      {"damaged", damaged, "?"},
      {"not a zip", std::string(100, 'x'), "?"},
      {"zip64 locator near 2^64", qv::testing::withForgedZip64End(qv::testing::makeZip({entry}), qv::testing::ForgedZip64::locatorOffset),
       "zip: open archive in memory: not a valid zip file: end records point outside the archive"},
      {"zip64 directory near 2^64", qv::testing::withForgedZip64End(qv::testing::makeZip({entry}), qv::testing::ForgedZip64::directoryOffset),
       "zip: open archive in memory: not a valid zip file: end records point outside the archive"},
  };
  // Covers the whole temporary folder, including "outside/keep", so a file written outside
  // projects but within it would show up too.
  auto before = tree();
  for (const auto& c : cases) {
    // Every case reuses one project name, so a folder left by one would make the next fail as
    // already existing.
    auto st = import("sdcard/korvalune/model/newone", c.package);
    if (c.error == "?") {
      EXPECT_FALSE(st) << c.label;
      if (!st) {
        EXPECT_NE(st.error().message(), "工程内容超过 50 MB") << c.label;
      }
    } else {
      EXPECT_EQ(msg(st), c.error) << c.label;
    }
    EXPECT_TRUE(leftovers().empty()) << c.label;
  }
  EXPECT_EQ(tree(), before);
  MultipartBody huge;
  // One byte over the limit for the package itself, which has its own message. The bytes are no
  // zip, so the size must be checked before the archive is opened.
  huge.file("data", "p.wqv", std::string((50 << 20) + 1, 'x'));
  EXPECT_EQ(msg(qv::importAndroidProject(*service, qv::testing::parseForm(huge, {{"zip", "sdcard/korvalune/model/n"}}))),
            "工程包超过 50 MB");
  EXPECT_EQ(tree(), before);
}

TEST_F(AndroidPackage, AFolderPlantedBeforeTheRenameStays) {
  auto package = qv::testing::makeZip({{.name = "main.py", .data = "imported"}});
  // The hook receives the final project folder and creates it just before the import moves its
  // staged files there, as a second import of the same name might.
  qv::androidImportBeforeRename = [](const std::string& folder) {
    fs::create_directories(folder);  // empty: a plain rename would replace it
  };
  EXPECT_EQ(msg(import("sdcard/korvalune/model/raced", package)), "工程已存在");
  EXPECT_TRUE(fs::is_directory(dir / "projects/raced"));
  // Still empty means main.py was not moved into the folder that got there first.
  EXPECT_TRUE(fs::is_empty(dir / "projects/raced"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
