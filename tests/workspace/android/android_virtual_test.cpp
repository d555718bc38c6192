/*
 * Checks how virtual paths are turned into real ones and how folders are listed from them. Each
 * test prepares real files, links or FIFOs in a temporary directory, asks the service for a
 * virtual path, and compares the result or the error message. Resolving touches nothing on disk,
 * while listing a tool root may create it, so the fixture leaves the yolo folder out and tests add
 * it where they need it. Two tests without the fixture pin down the size text and the name order
 * that listings show.
 */
#include "workspace/android/virtual.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::testing::TempDir;

namespace {

class AndroidVirtual : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "projects");
    service = qv::newDeveloperService((dir / "projects").string(), "");
    dir.write("projects/demo/main.py", "print(1)\n");
    dir.write("projects/demo/sub/a.txt", "abc");
  }
  // Turns a result into its message, with "" for success, so refusals can be compared in one line.
  // The resolved value is dropped, so tests that need it keep the result themselves.
  std::string err(qv::Result<qv::androidResolved> r) { return r ? "" : r.error().message(); }

  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(AndroidVirtual, ResolvesTheThreeRootsAndRefusesEverythingElse) {
  const std::string proj = (dir / "projects/demo").string();
  const std::string labels = (dir / "yolo/labels").string();
  const std::string models = (dir / "yolo/models").string();
  // An empty error marks a path that must resolve, and the other columns are then compared; for
  // refusals they stay blank. The lengths 26 and 31 on the NUL cases keep the bytes after the NUL,
  // without which those strings would end in a plain "a" and resolve.
  struct Case {
    std::string in, root, remainder, absolute, error;
  } cases[] = {
      {"sdcard/korvalune/model/demo/sub/a.txt", "sdcard/korvalune/model/demo", "sub/a.txt", proj + "/sub/a.txt", ""},
      {" /sdcard/korvalune/model/demo/sub/a.txt/ ", "sdcard/korvalune/model/demo", "sub/a.txt", proj + "/sub/a.txt", ""},
      {"sdcard\\korvalune\\model\\demo\\sub\\a.txt", "sdcard/korvalune/model/demo", "sub/a.txt", proj + "/sub/a.txt", ""},
      {"sdcard/korvalune/label", "sdcard/korvalune/label", "", labels, ""},
      {"sdcard/korvalune/label/set1/x.jpg", "sdcard/korvalune/label", "set1/x.jpg", labels + "/set1/x.jpg", ""},
      {"sdcard/korvalune/temp/yolo_model/m.pt", "sdcard/korvalune/temp/yolo_model", "m.pt", models + "/m.pt", ""},
      {"sdcard/korvalune/model/demo", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/model", "", "", "", "文件路径不属于工程目录"},
      {"sdcard/korvalune/modelx/demo/a", "", "", "", "文件路径不属于工程目录"},
      {"sdcard/korvalune/labelx", "", "", "", "文件路径不属于可访问目录"},
      {"sdcard/other", "", "", "", "文件路径不属于可访问目录"},
      {"..", "", "", "", "文件路径不属于可访问目录"},
      {"/x", "", "", "", "文件路径不属于可访问目录"},
      {"sdcard/korvalune/label/../x", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/label/a\\..\\x", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/label/C:x", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/label/a:b", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/label/a//b", "", "", "", "文件路径无效"},
      {std::string("sdcard/korvalune/label/a\0b", 26), "", "", "", "文件路径无效"},
      {"sdcard/korvalune/model/demo/../x", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/model/demo/a:b", "", "", "", "文件路径无效"},
      {"sdcard/korvalune/model/demo/a//b", "", "", "", "文件路径无效"},
      {std::string("sdcard/korvalune/model/demo/a\0b", 31), "", "", "", "文件路径无效"},
      {"sdcard/korvalune/model/nope/a.txt", "", "", "", "工程不存在"},
  };
  for (const auto& c : cases) {
    auto r = qv::androidVirtualPath(*service, c.in);
    if (!c.error.empty()) {
      EXPECT_EQ(err(r), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->root, c.root) << c.in;
    EXPECT_EQ(r->remainder, c.remainder) << c.in;
    EXPECT_EQ(r->absolute, c.absolute) << c.in;
  }
  // The label and model paths in the table resolved although their folders do not exist, so a
  // successful result does not mean that the target is there.
  EXPECT_FALSE(fs::exists(dir / "yolo")) << "resolving creates nothing";
}

TEST_F(AndroidVirtual, LinksOnTheWayAreRefusedEvenBelowMissingNames) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "yolo/labels");
  fs::create_directory_symlink(dir / "elsewhere", dir / "yolo/labels/linked");
  fs::create_directory_symlink(dir / "elsewhere", dir / "projects/demo/out");
  // new.jpg does not exist, so looking at the final name alone would find nothing to refuse. The
  // folders above it have to be checked for links one by one.
  EXPECT_EQ(err(qv::androidVirtualPath(*service, "sdcard/korvalune/label/linked/new.jpg")), "不允许访问符号链接");
  EXPECT_EQ(err(qv::androidVirtualPath(*service, "sdcard/korvalune/label/linked")), "不允许访问符号链接");
  EXPECT_EQ(err(qv::androidVirtualPath(*service, "sdcard/korvalune/model/demo/out/x")), "不允许访问符号链接");
  // A file in the way is the system's own error, not a pass.
  dir.write("yolo/labels/file.txt", "");
  // Names that do not exist yet are accepted, since uploads need them, but a regular file used as
  // a folder is a different system error and has to be passed on. Matching a substring leaves the
  // text around it free.
  EXPECT_THAT(err(qv::androidVirtualPath(*service, "sdcard/korvalune/label/file.txt/x")),
              ::testing::HasSubstr("Not a directory"));

  // An empty remainder means the root itself. A leading slash is refused, which matters because
  // joining an absolute path with std::filesystem would discard the root. A closing slash is
  // dropped, and neither a nor b has to exist.
  auto r = qv::safeVirtualChild((dir / "yolo/labels").string(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (dir / "yolo/labels").string());
  EXPECT_FALSE(qv::safeVirtualChild((dir / "yolo/labels").string(), "/a"));
  r = qv::safeVirtualChild((dir / "yolo/labels").string(), "a/b/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (dir / "yolo/labels/a/b").string());
}

TEST(AndroidFileSize, Formats) {
  // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, and 1023.999 KB rounds
  // to "1024.0 KB". TB is the largest unit, so 5LL << 50 becomes 5120.0 TB. Plain bytes have no
  // decimal.
  struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {5LL << 30, "5.0 GB"},
               {5LL << 40, "5.0 TB"},
               {5LL << 50, "5120.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(qv::formatAndroidFileSize(c.bytes), c.text) << c.bytes;
}

TEST_F(AndroidVirtual, ListsATreeSortedWithoutCacheLinksOrBackslashNames) {
  dir.write("projects/demo/b.py", "");
  dir.write("projects/demo/A.py", "x");
  dir.write("projects/demo/a.py", "");
  dir.write("projects/demo/c/d.txt", "12345");
  dir.write("projects/demo/__pycache__/x.pyc", "");
  // Linux allows a backslash in a name, but virtual paths treat it as a separator, so a path
  // listed for this file could not be resolved back to it.
  dir.write("projects/demo/back\\slash.txt", "");
  fs::create_symlink("/etc/hostname", dir / "projects/demo/link");
  ASSERT_EQ(::mkfifo((dir / "projects/demo/pipe").c_str(), 0600), 0);

  auto tree = qv::androidDirectory(*service, "sdcard/korvalune/model/demo/.");
  EXPECT_FALSE(tree) << "a '.' segment is no path";
  tree = qv::androidDirectory(*service, "sdcard/korvalune/model/demo/c");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->path, "sdcard/korvalune/model/demo/c");
  ASSERT_EQ(tree->childs.size(), 1u);
  // Entries carry virtual paths that can be sent back in a later request; the real location on
  // disk does not appear in them.
  EXPECT_EQ(tree->childs[0].path, "sdcard/korvalune/model/demo/c/d.txt");
  EXPECT_EQ(tree->childs[0].length, 5);
  EXPECT_EQ(tree->childs[0].lengthFormat, "5 B");
  EXPECT_TRUE(tree->childs[0].isFile);
  EXPECT_TRUE(tree->childs[0].childs.empty());

  // The project's own top needs a non-empty remainder; its folders list from there.
  fs::create_directories(dir / "projects/demo/top");
  dir.write("projects/demo/top/b", "");
  dir.write("projects/demo/top/A", "");
  dir.write("projects/demo/top/a", "");
  dir.write("projects/demo/top/c", "");
  dir.write("projects/demo/top/__pycache__/z", "");
  dir.write("projects/demo/top/x\\y", "");
  fs::create_symlink("/etc", dir / "projects/demo/top/l");
  ASSERT_EQ(::mkfifo((dir / "projects/demo/top/p").c_str(), 0600), 0);
  tree = qv::androidDirectory(*service, "sdcard/korvalune/model/demo/top");
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> names;
  for (const auto& c : tree->childs) names.push_back(c.name);
  // "A" and "a" are equal when case is ignored, and the byte order then puts the capital first.
  // The cache folder, the link and the name with a backslash are left out, but the FIFO stays, and
  // being last it is what back() returns below.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "c", "p"}));
  EXPECT_FALSE(tree->childs.back().isFile) << "a FIFO is no file";
  struct stat st {};
  ::lstat((dir / "projects/demo/top").c_str(), &st);
  // A folder's length is the size the file system reports for the folder itself, not the sum of
  // its contents.
  EXPECT_EQ(tree->length, st.st_size);
  EXPECT_FALSE(tree->isFile);

  auto j = tree->toJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, and this order is not alphabetical, so the JSON object has
  // to keep its keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "lastModified", "lastModified_format", "length", "length_format",
                                            "path", "isFile", "childs"}));
  // The first child is the file "A". It still has a "childs" array, an empty one, so a client can
  // loop over it without testing for null.
  EXPECT_TRUE(j["childs"][0]["childs"].is_array());
  // Milliseconds since the epoch, with the rest cut off and not rounded: 999,999,999 nanoseconds
  // add 999.
  EXPECT_EQ(j["lastModified"].get<std::int64_t>(), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                       st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(j["lastModified_format"].get<std::string>().size(), 19u);

  // The start itself being a link fails the listing.
  EXPECT_EQ(qv::androidDirectory(*service, "sdcard/korvalune/model/demo/link").error().message(), "不允许访问符号链接");
}

TEST_F(AndroidVirtual, ToolRootIsCreatedOnFirstListing) {
  auto tree = qv::androidDirectory(*service, "sdcard/korvalune/label");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "yolo/labels"));
  EXPECT_EQ(tree->path, "sdcard/korvalune/label");
  // The name comes from the real folder, "labels", while the path keeps the virtual spelling
  // "label", so one cannot be derived from the other.
  EXPECT_EQ(tree->name, "labels");
  EXPECT_TRUE(tree->childs.empty());
  // Creation on demand stops at the root; a folder below it that does not exist is an error.
  EXPECT_FALSE(qv::androidDirectory(*service, "sdcard/korvalune/label/missing"));
}

TEST_F(AndroidVirtual, ListingLimitCountsEntriesNotCachesOrLinks) {
  fs::create_directories(dir / "yolo/labels/set");
  // The limit covers the whole tree, not one folder: these files plus "set" make exactly 5000,
  // which is allowed. The cache folder and the link added next would push the total over if they
  // counted.
  for (int i = 0; i < 4999; ++i) dir.write("yolo/labels/set/f" + std::to_string(i), "");
  dir.write("yolo/labels/set/__pycache__/a", "");
  fs::create_symlink("/etc", dir / "yolo/labels/set/l");
  auto tree = qv::androidDirectory(*service, "sdcard/korvalune/label");
  ASSERT_TRUE(tree) << tree.error().message();  // 4999 files + "set" = 5000
  ASSERT_EQ(tree->childs.size(), 1u);
  EXPECT_EQ(tree->childs[0].childs.size(), 4999u);
  dir.write("yolo/labels/set/one-more", "");
  tree = qv::androidDirectory(*service, "sdcard/korvalune/label");
  // One entry more makes 5001, and the listing fails as a whole instead of returning a shortened
  // tree.
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "目录文件过多");
}

TEST(AndroidNameOrder, LowerCaseThenBytesWhateverTheLocale) {
  std::vector<std::string> names{"b", "Ä", "a", "A", "ä", "\xff", "B"};
  std::sort(names.begin(), names.end(), qv::androidNameLess);
  // Letters that differ only in case are ordered by their bytes, which gives std::sort, not a
  // stable sort, a single possible result. The bytes compare as unsigned: "\xff", not valid UTF-8,
  // comes last, while as a signed value it would sort before "A".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "B", "b", "Ä", "ä", "\xff"}));
}

}  // namespace
