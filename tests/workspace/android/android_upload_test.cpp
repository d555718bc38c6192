/*
 * Builds multipart forms and ZIP archives in memory, feeds them to the upload functions, and
 * compares the returned message and the files on disk with what is expected. The first tests take
 * a form apart without a service: parsing, memory limits, URL decoding and path rules. The rest
 * share a fixture that lays out a project, a label folder and an outside folder in a temporary
 * directory, then send a virtual path and a parsed form to the service. Refusal tests take a
 * snapshot of that directory first and compare it afterwards, so any set-up that changes the disk
 * has to come before the snapshot.
 */
#include "workspace/android/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

// Archive entries are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/android_support.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"
#include "workspace/android/compat.h"
#include "workspace/android/form.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::androidForm;
using qv::testing::MultipartBody;
using qv::testing::TempDir;
using qv::testing::ZipSpec;

namespace {

// Success maps to the empty string, so one EXPECT_EQ covers both outcomes: comparing with ""
// demands success and prints the real message when the call fails. An error whose message is empty
// would look like success here.
std::string msg(const qv::Status& st) { return st ? "" : st.error().message(); }

// ---------------------------------------------------------------- the form

TEST(AndroidForm, QueryAndBodyValuesAndFileNames) {
  MultipartBody b;
  b.field("path", "body-path");
  b.field("paths", "one");
  b.field("paths", "");
  b.file("files", "dir\\sub\\a.txt", "A");
  b.file("files", "x/y/b\"q.txt", "B");
  b.field("empty", "");
  // "path" appears in the body and twice in the query, each time with a different value, so each
  // lookup shows its source: query() gives the first query value, value() prefers the body. "zip"
  // is absent from the body, which makes value() take "z" from the query.
  auto form = qv::testing::parseForm(b, {{"path", "query-path"}, {"path", "second"}, {"zip", "z"}});
  EXPECT_EQ(form.query("path"), "query-path");
  EXPECT_EQ(form.value("path"), "body-path");
  EXPECT_EQ(form.value("zip"), "z") << "F falls back to the query";
  EXPECT_EQ(form.query("missing"), "");
  EXPECT_EQ(form.value("empty"), "") << "an empty body value still wins";
  // Empty values keep their place in the list. Uploads pair "paths" with "files" by position, so
  // dropping an empty one would shift the later paths onto the wrong files.
  EXPECT_EQ(form.bodyValues("paths"), (std::vector<std::string>{"one", ""}));
  auto files = form.files("files");
  ASSERT_EQ(files.size(), 2u);
  // sentName() is the name exactly as the client wrote it. fileName() keeps what follows the last
  // separator, slash or backslash, so "x/y/b\"q.txt" becomes b"q.txt with its quote intact.
  EXPECT_EQ(files[0]->sentName(), "dir\\sub\\a.txt");
  EXPECT_EQ(files[0]->fileName(), "a.txt");
  EXPECT_EQ(files[1]->fileName(), "b\"q.txt");
  // The argument of read() is an upper limit, not a length to fill: the part holds one byte, and a
  // limit of 10 returns that byte.
  EXPECT_EQ(*files[1]->read(10), "B");
}

TEST(AndroidForm, FilePartsBeyondTheMemoryBudgetSpillAndTextDoesNot) {
  TempDir spool;
  std::string big(3000, 'x');
  // A repeating alphabet instead of one letter makes the content depend on the position, so a
  // chunk lost or written out of order while spooling would break the comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  MultipartBody b;
  b.field("note", "hello");
  b.file("data", "small.bin", "tiny");
  b.file("data", "big.bin", big);
  std::istringstream in(b.finish());
  // The last argument is the memory budget, here 1024 bytes, apart from the 1 MiB limit on the
  // whole body. The 4 bytes of "tiny" fit in it and the 3000 bytes of big.bin do not, so one form
  // holds both kinds of part.
  auto form = qv::parseMultipartForm(in, b.contentType(), 1 << 20, spool.str(), 1024);
  ASSERT_TRUE(form) << form.error().message();
  auto files = form->files("data");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0]->spilled());
  EXPECT_TRUE(files[1]->spilled());
  EXPECT_EQ(files[1]->size(), 3000);
  EXPECT_EQ(*files[1]->read(3000), big);
  EXPECT_FALSE(files[1]->read(2999)) << "the limit holds for spooled parts";
  // The form is still alive at this point and its spilled part has just been read, yet the
  // directory is empty. The spool therefore has no directory entry, and no file is left to clean
  // up by name if the process dies.
  EXPECT_TRUE(fs::is_empty(spool.path())) << "spools have no name";

  MultipartBody text;
  text.field("content", big);
  std::istringstream in2(text.finish());
  // The same 3000 bytes that spilled as a file make the parse fail as a text field, because a text
  // value has to fit in memory.
  EXPECT_FALSE(qv::parseMultipartForm(in2, text.contentType(), 1 << 20, spool.str(), 1024))
      << "text values count against the memory budget";
}

TEST(AndroidForm, BodyLimitAndBrokenBodies) {
  TempDir spool;
  MultipartBody b;
  b.file("data", "a", std::string(5000, 'z'));
  std::string whole = b.finish();
  std::istringstream atLimit(whole);
  // The body limit is inclusive: a body of exactly whole.size() bytes parses, and the same body
  // with a limit one byte lower is refused.
  EXPECT_TRUE(qv::parseMultipartForm(atLimit, b.contentType(), whole.size(), spool.str()));
  std::istringstream over(whole);
  auto r = qv::parseMultipartForm(over, b.contentType(), whole.size() - 1, spool.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http: request body too large");

  // In order: a type that is not multipart, a multipart type without a boundary, a body cut in
  // half, a body in which the boundary does not occur, and a part whose headers stop before the
  // blank line that ends them.
  struct {
    std::string type, body;
  } broken[] = {
      {"application/x-www-form-urlencoded", whole},
      {"multipart/form-data", whole},
      {b.contentType(), whole.substr(0, whole.size() / 2)},
      {b.contentType(), "no boundary here"},
      {b.contentType(), "--" + b.boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
  };
  for (const auto& c : broken) {
    std::istringstream in(c.body);
    EXPECT_FALSE(qv::parseMultipartForm(in, c.type, 1 << 20, spool.str())) << c.type;
  }
  // A quoted boundary and a body that ends right after the closing delimiter.
  std::istringstream quoted(whole);
  EXPECT_TRUE(qv::parseMultipartForm(quoted, "multipart/form-data; boundary=\"" + b.boundary + "\"", 1 << 20,
                                     spool.str()));
}

// A hostile client's form: whatever a part costs counts against the memory budget, parts are
// capped however small, and spilled parts share one temporary file.
TEST(AndroidForm, EveryPartCostsMemoryAndThePartsAreCapped) {
  TempDir spool;
  const std::string tooMuch = "multipart: form values exceed the memory limit";
  // The form's numbers are the part count, the length of each name and whether the parts are
  // files. The contents are empty, so 3400 names of 60000 bytes, 204,000,000 bytes in all, can
  // exceed the budget only if names are charged to it.
  struct Case {
    const char* what;
    qv::testing::EmptyPartsForm form;
    std::string error;  // empty: parsed
  } cases[] = {
      {"199 MiB of empty fields with 60 KB names", {3400, 60000, false}, tooMuch},
      {"the same as file parts", {3400, 60000, true}, tooMuch},
      {"the most parts a form takes", {qv::androidFormPartLimit, 1, true}, ""},
      {"one part more", {qv::androidFormPartLimit + 1, 1, false}, "multipart: too many parts"},
  };
  for (auto& c : cases) {
    auto body = c.form.stream();
    // The peak is reset for each case, or a high mark from an earlier one would be counted again.
    // The baseline is read after the body stream exists, which leaves the stream's initial cost
    // out of the difference.
    qv::testing::resetResidentPeak();
    const size_t before = qv::testing::residentBytes();
    auto form = qv::parseMultipartForm(*body, c.form.contentType(), qv::androidExportBodyLimit, spool.str());
    // Both values are read while the form is alive: held shows what the parsed form keeps, and
    // peak also catches memory that was needed for a moment during parsing.
    const size_t held = qv::testing::residentBytes(), peak = qv::testing::residentPeakBytes();
    EXPECT_EQ(form ? "" : form.error().message(), c.error) << c.what;
    if (form) {
      EXPECT_EQ(form->fileParts.size() + form->bodyFields.size(), c.form.parts) << c.what;
    }
    // The budget is 8 MiB; the test's own buffers add a little.
    EXPECT_LT(held - std::min(held, before), qv::testing::memoryBudget(size_t{24} << 20)) << c.what;
    // The values are unsigned, so subtracting the smaller of the two gives 0 when memory has
    // shrunk. With a peak of 90 and a baseline of 100 the result is 90 - 90 = 0, where a plain
    // subtraction would wrap to a huge number and fail the test.
    EXPECT_LT(peak - std::min(peak, before), qv::testing::memoryBudget(size_t{32} << 20)) << c.what;
  }

  // The letter repeats every 26 files, so the index at the end is what tells them apart: files 0
  // and 26 are both filled with "A" but end in "0" and "26". A part read from another part's place
  // in the shared file would show.
  auto content = [](int i) { return std::string(1000, static_cast<char>('A' + i % 26)) + std::to_string(i); };
  MultipartBody b;
  for (int i = 0; i < 300; ++i) b.file("files", "f" + std::to_string(i), content(i));
  std::istringstream in(b.finish());
  const size_t descriptors = qv::testing::openDescriptors();
  auto form = qv::parseMultipartForm(in, b.contentType(), 1 << 20, spool.str(), 128 << 10);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_LE(qv::testing::openDescriptors(), descriptors + 1) << "one temporary file for all spilled parts";
  auto files = form->files("files");
  ASSERT_EQ(files.size(), 300u);
  // The budget is 128 KiB, or 131072 bytes, and each content is about 1002 bytes. Counting content
  // alone, some 130 parts would fit and about 170 would spill, so passing 200 means that a part
  // uses up more of the budget than its content.
  EXPECT_GT(std::count_if(files.begin(), files.end(), [](const auto* f) { return f->spilled(); }), 200);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(*files[i]->read(2000), content(i)) << i;
}

TEST(AndroidForm, URLEncoded) {
  // One string covers the decoding rules: "+" and %20 both become a space, "c" without "=" gets an
  // empty value, the empty piece in "&&" is skipped, and the repeated "a" stays as two pairs in
  // their original order.
  auto pairs = qv::parseURLEncoded("a=1&b=x+y%20z&c&&d=%E4%B8%AD&a=2");
  ASSERT_TRUE(pairs);
  std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "中"}, {"a", "2"}};
  EXPECT_EQ(*pairs, want);
  EXPECT_FALSE(qv::parseURLEncoded("a=%G1"));
  EXPECT_FALSE(qv::parseURLEncoded("a=%4"));
  auto bad = qv::parseURLEncoded("a=%20%zz");
  ASSERT_FALSE(bad);
  // The message quotes the broken escape alone; the valid %20 before it is not part of it.
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%zz\"");
  // A query keeps the pairs it can read.
  EXPECT_EQ(qv::parseURLQuery("a=1&b=%zz&c=%20&%4=x&d=%e4%b8"), (std::vector<std::pair<std::string, std::string>>{
                                                                     {"a", "1"}, {"c", " "}, {"d", "\xe4\xb8"}}));
}

// ---------------------------------------------------------------- path rules

TEST(AndroidUploadRules, RelativePathsAndImportTargets) {
  // Accepted names are normalized, not just checked: surrounding spaces go and backslashes become
  // slashes, so " sub\a.txt " comes out as sub/a.txt. Callers have to use the returned value, not
  // the input.
  struct {
    std::string in, out;
  } ok[] = {{"a.txt", "a.txt"}, {" sub\\a.txt ", "sub/a.txt"}, {"a/b/c", "a/b/c"}, {"中/文", "中/文"}};
  for (const auto& c : ok) {
    auto r = qv::validAndroidUploadRelative(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // The NUL case needs its explicit length of 3; built from a plain literal the string would stop
  // at "a", which is a valid name. "a\..\x" is refused because its backslashes count as
  // separators, and the three spaces because nothing remains after trimming.
  for (std::string bad : std::vector<std::string>{"", "/x", "a/", "a//b", "./a", "a/./b", "..", "a/../b", "a\\..\\x", "C:x", "a:b",
                          std::string("a\0b", 3), "   "}) {
    auto r = qv::validAndroidUploadRelative(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "上传文件路径无效");
  }
  // An import target is the model folder plus exactly one project name. Outer spaces, backslashes
  // and a closing slash are tolerated, but an empty name, a deeper path, a leading slash or
  // another root is refused.
  EXPECT_TRUE(qv::androidProjectImportTarget("sdcard/korvalune/model/demo"));
  EXPECT_TRUE(qv::androidProjectImportTarget(" sdcard\\korvalune\\model\\demo/ "));
  EXPECT_FALSE(qv::androidProjectImportTarget("sdcard/korvalune/model/"));
  EXPECT_FALSE(qv::androidProjectImportTarget("sdcard/korvalune/model/demo/sub"));
  EXPECT_FALSE(qv::androidProjectImportTarget("/sdcard/korvalune/model/demo"));
  EXPECT_FALSE(qv::androidProjectImportTarget("sdcard/korvalune/label"));
}

// ---------------------------------------------------------------- uploads

class AndroidUpload : public ::testing::Test {
 protected:
  // The service is told only the projects folder; the label tests show that it reaches yolo/labels
  // beside it. The outside folder is reached by no virtual root, and some tests point symbolic
  // links at it to see whether a write follows them.
  void SetUp() override {
    fs::create_directories(dir / "projects");
    service = qv::newDeveloperService((dir / "projects").string(), "");
    dir.write("projects/demo/main.py", "print(1)\n");
    dir.write("outside/keep.txt", "keep");
    fs::create_directories(dir / "yolo/labels/set1");
  }
  // Covers the whole temporary directory, not just the projects, so a write that strayed into the
  // outside or label folder would also change the result.
  std::map<std::string, std::string> tree() const { return qv::testing::snapshot(dir.path()); }

  // Declared before the service because members are destroyed in reverse order: the service goes
  // first, while its directory still exists.
  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(AndroidUpload, SingleFile) {
  MultipartBody b;
  b.file("data", "whatever.bin", "content");
  auto form = qv::testing::parseForm(b);
  // The virtual path decides where the file lands, and the sent name "whatever.bin" plays no part.
  // The folder res does not exist yet and is made on the way. The same form is used again below,
  // so reading a part does not use it up.
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, form, "sdcard/korvalune/model/demo/res/new.bin")), "");
  EXPECT_EQ(dir.read("projects/demo/res/new.bin"), "content");
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, form, "sdcard/korvalune/label/set1/x.jpg")), "");
  EXPECT_EQ(dir.read("yolo/labels/set1/x.jpg"), "content");

  // Taken after the two successful uploads, since only the refusals that follow must leave the
  // disk unchanged. The first of them aims at res, which is a folder by now.
  auto before = tree();
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, form, "sdcard/korvalune/model/demo/res")), "上传目标不是普通文件");
  MultipartBody two;
  two.file("data", "a", "1");
  two.file("data", "b", "2");
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, qv::testing::parseForm(two), "sdcard/korvalune/model/demo/a")),
            "请选择一个要上传的文件");
  MultipartBody none;
  none.field("data", "not a file");
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, qv::testing::parseForm(none), "sdcard/korvalune/model/demo/a")),
            "请选择一个要上传的文件");
  MultipartBody big;
  // One byte above the budget, which makes this the smallest content that must be refused.
  big.file("data", "big", std::string(qv::androidUploadBudget + 1, 'x'));
  EXPECT_EQ(msg(qv::uploadAndroidFile(*service, qv::testing::parseForm(big), "sdcard/korvalune/model/demo/big")),
            "上传内容超过 50 MB");
  EXPECT_EQ(tree(), before);
}

TEST_F(AndroidUpload, HostileVirtualPathsWriteNothing) {
  fs::create_directory_symlink(dir / "outside", dir / "yolo/labels/linked");
  MultipartBody b;
  b.file("data", "x", "x");
  auto form = qv::testing::parseForm(b);
  // A fresh builder, so that the archive is the one "data" file in its form. Both forms are valid,
  // which leaves the virtual path as the reason for each refusal below.
  b = MultipartBody();
  b.file("data", "x.zip", qv::testing::makeZip({{.name = "a.txt", .data = "a"}}));
  auto zipForm = qv::testing::parseForm(b);
  struct {
    std::string path, error;
  } cases[] = {
      {"..", "文件路径不属于可访问目录"},
      {"/x", "文件路径不属于可访问目录"},
      {"sdcard/korvalune/model/demo/a\\..\\x", "文件路径无效"},
      {"sdcard/korvalune/model/demo/C:x", "文件路径无效"},
      {"sdcard/korvalune/model/demo/a:b", "文件路径无效"},
      {"sdcard/korvalune/model/demo/a//b", "文件路径无效"},
      {"sdcard/korvalune/labelx", "文件路径不属于可访问目录"},
      {"sdcard/korvalune/label/linked/x", "不允许访问符号链接"},
  };
  auto before = tree();
  // Single upload and extraction must give the same message for the same path, so a change to the
  // path rules in one of them alone fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(msg(qv::uploadAndroidFile(*service, form, c.path)), c.error) << c.path;
    EXPECT_EQ(msg(qv::extractAndroidArchive(*service, zipForm, c.path)), c.error) << c.path;
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(AndroidUpload, ManyFiles) {
  MultipartBody b;
  b.field("targetPath", "sdcard/korvalune/model/demo/in/");
  // One path for three files: paths are matched to files by position, so it renames the first, and
  // the other two fall back to their own names. The closing slash on targetPath is accepted.
  b.field("paths", "deep/one.txt");
  b.file("files", "ignored.txt", "1");
  b.file("files", "sub\\a.txt", "2");  // no path value: its own name, cut at the last "\"
  b.file("files", "C:\\Users\\x\\b.txt", "3");
  EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, qv::testing::parseForm(b))), "");
  EXPECT_EQ(dir.read("projects/demo/in/deep/one.txt"), "1");
  EXPECT_EQ(dir.read("projects/demo/in/a.txt"), "2");
  EXPECT_EQ(dir.read("projects/demo/in/b.txt"), "3");

  MultipartBody top;
  // The top of a project is a valid target here, although androidVirtualPath refuses that same
  // path when nothing follows the project name.
  top.field("targetPath", "sdcard/korvalune/model/demo");
  top.file("files", "t.txt", "t");
  EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, qv::testing::parseForm(top))), "");
  EXPECT_EQ(dir.read("projects/demo/t.txt"), "t");

  // A file that only shares the save's temporary prefix is the user's, written like any other.
  MultipartBody prefixed;
  prefixed.field("targetPath", "sdcard/korvalune/model/demo");
  prefixed.file("files", ".quorvix-save-draft", "draft");
  prefixed.file("files", "b.txt", "b");
  EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, qv::testing::parseForm(prefixed))), "");
  EXPECT_EQ(dir.read("projects/demo/.quorvix-save-draft"), "draft");
  EXPECT_EQ(dir.read("projects/demo/b.txt"), "b");
}

TEST_F(AndroidUpload, ManyFilesRefusalsWriteNothing) {
  fs::create_directory_symlink(dir / "outside", dir / "projects/demo/linked");
  auto before = tree();
  auto with = [](const std::string& target, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& paths = {}) {
    MultipartBody b;
    b.field("targetPath", target);
    for (const auto& p : paths) b.field("paths", p);
    for (const auto& [name, data] : files) b.file("files", name, data);
    return qv::testing::parseForm(b);
  };
  // Each file is well under 50 MiB and two make 40, but three make 60, so the limit has to apply
  // to the sum of the files.
  const std::string mib20(20 << 20, 'm');
  struct {
    std::string label;
    androidForm form;
    std::string error;
  } cases[] = {
      {"dataset", with("sdcard/korvalune/label/set1", {{"a", "a"}}), "文件路径不属于工程目录"},
      {"no files", with("sdcard/korvalune/model/demo", {}), "没有可上传的文件"},
      {"dotdot", with("sdcard/korvalune/model/demo", {{"a", "a"}}, {"../x"}), "上传文件路径无效"},
      {"colon", with("sdcard/korvalune/model/demo", {{"a", "a"}}, {"a:b"}), "上传文件路径无效"},
      {"nul", with("sdcard/korvalune/model/demo", {{"a", "a"}}, {std::string("a\0b", 3)}), "上传文件路径无效"},
      {"link", with("sdcard/korvalune/model/demo", {{"a", "a"}}, {"linked/x"}), "不允许访问符号链接"},
      {"folder", with("sdcard/korvalune/model/demo", {{"a", "a"}}, {"linked2"}), ""},
      {"three of 20 MiB", with("sdcard/korvalune/model/demo", {{"1", mib20}, {"2", mib20}, {"3", mib20}}),
       "上传内容超过 50 MB"},
      {"outside target", with("sdcard/korvalune/model/demo/../x", {{"a", "a"}}), "文件路径无效"},
  };
  // The "folder" case needs this directory when its upload runs, not when its form is built. The
  // snapshot is then taken again, because the new folder would otherwise count as a change.
  fs::create_directories(dir / "projects/demo/linked2");
  before = tree();
  for (auto& c : cases) {
    // The blank error of the "folder" case is filled in here: linked2 is a directory, and a file
    // cannot replace it.
    if (c.error.empty()) c.error = "上传目标不是普通文件";
    EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, c.form)), c.error) << c.label;
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(AndroidUpload, ManyFilesCountLimit) {
  auto many = [](size_t n) {
    MultipartBody b;
    b.field("targetPath", "sdcard/korvalune/model/demo/many");
    for (size_t i = 0; i < n; ++i) b.file("files", "f" + std::to_string(i), "x");
    return qv::testing::parseForm(b);
  };
  EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, many(2001))), "一次最多上传 2000 个文件");
  // The count is checked before anything is written, so not even the target folder appears.
  // Exactly 2000 files are accepted below.
  EXPECT_FALSE(fs::exists(dir / "projects/demo/many"));
  EXPECT_EQ(msg(qv::uploadAndroidFiles(*service, many(2000))), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "projects/demo/many"), fs::directory_iterator()), 2000);
}

// ---------------------------------------------------------------- archives

TEST_F(AndroidUpload, ExtractsIntoAVirtualFolder) {
  MultipartBody b;
  // The backslash in "sub\b.txt" acts as a separator, so the later folder entry "sub/" names a
  // folder that the file already needs. That is no conflict, unlike a file and a folder of the
  // same name.
  b.file("data", "x.zip",
         qv::testing::makeZip({{.name = "empty", .dir = true},
                               {.name = "a.txt", .data = "A"},
                               {.name = "sub\\b.txt", .data = "B"},
                               {.name = "sub/", .dir = true}}));
  EXPECT_EQ(msg(qv::extractAndroidArchive(*service, qv::testing::parseForm(b), "sdcard/korvalune/label/set1/")), "");
  EXPECT_EQ(dir.read("yolo/labels/set1/a.txt"), "A");
  EXPECT_EQ(dir.read("yolo/labels/set1/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(dir / "yolo/labels/set1/empty")) << "empty folders are not made";

  EXPECT_EQ(msg(qv::extractAndroidArchive(*service, qv::testing::parseForm(b), "sdcard/korvalune/model/demo/deeper")),
            "");
  EXPECT_EQ(dir.read("projects/demo/deeper/sub/b.txt"), "B");
}

TEST_F(AndroidUpload, HostileArchivesWriteNothing) {
  auto zipOf = [](std::vector<ZipSpec> entries) { return qv::testing::makeZip(entries); };
  // These are all folder entries. Extraction makes no empty folders, yet they count toward the
  // limit of 2000 entries.
  std::vector<ZipSpec> many(2001);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {.name = "d" + std::to_string(i), .dir = true};
  std::vector<ZipSpec> exactly(2000);
  for (size_t i = 0; i < exactly.size(); ++i) exactly[i] = {.name = "f" + std::to_string(i), .data = "x"};
  std::string damaged = zipOf({{.name = "a.txt", .data = std::string(4000, 'q') + "tail"}});
  damaged[60] ^= 0x55;  // inside the compressed data
  // Each round adds 251 bytes, so the loop ends after 17 rounds at 4267, and the final "f" makes
  // 4268. That exceeds the 4096 bytes Linux allows for a path while each folder name stays within
  // its 255, so the total length alone is at fault.
  std::string deep;
  while (deep.size() < 4200) deep += std::string(250, 'd') + "/";
  deep += "f";
  fs::create_directories(dir / "projects/demo/folder");
  fs::create_directory_symlink(dir / "outside", dir / "yolo/labels/linked");
  // Some cases depend on exact values. Modes 0120777 and 010644 carry the Unix type bits of a
  // symbolic link and a FIFO. The "liar" entry declares 10 bytes but unpacks to 60 MiB, so the
  // limit must count real output. One byte plus 50 MiB is the smallest excess.
  struct {
    std::string label, archive, error;
  } cases[] = {
      {"dotdot", zipOf({{.name = "ok.txt", .data = "1"}, {.name = "../x", .data = "x"}}), "压缩包包含无效路径"},
      {"absolute", zipOf({{.name = "/x", .data = "x"}}), "压缩包包含无效路径"},
      {"backslash dotdot", zipOf({{.name = "a\\..\\x", .data = "x"}}), "压缩包包含无效路径"},
      {"drive", zipOf({{.name = "C:x", .data = "x"}}), "压缩包包含无效路径"},
      {"colon", zipOf({{.name = "a:b", .data = "x"}}), "压缩包包含无效路径"},
      {"double slash", zipOf({{.name = "a//b", .data = "x"}}), "压缩包包含无效路径"},
      {"nul", zipOf({{.name = std::string("ok\0../../x", 10), .data = "x"}}), "压缩包包含无效路径"},
      {"link", zipOf({{.name = "l", .data = "/etc/passwd", .mode = 0120777}}), "压缩包包含不支持的文件类型"},
      {"fifo", zipOf({{.name = "p", .mode = 010644}}), "压缩包包含不支持的文件类型"},
      {"target folder", zipOf({{.name = "folder", .data = "x"}}), "压缩包目标不是普通文件"},
      {"2001 entries", zipOf(many), "压缩包文件过多"},
      {"50 MiB + 1", zipOf({{.name = "small", .data = "s"}, {.name = "big", .zeros = (50ull << 20)}}),
       "压缩包内容超过 50 MB"},
      {"bomb", zipOf({{.name = "bomb", .zeros = 100ull << 20}}), "压缩包内容超过 50 MB"},
      {"lying bomb", zipOf({{.name = "liar", .zeros = 60ull << 20, .declared = 10}}), "压缩包内容超过 50 MB"},
      // Each after a good entry, which a write that starts before the whole list is checked
      // would leave behind.
      {"file, then a file below it", zipOf({{.name = "ok.txt", .data = "1"}, {.name = "x", .data = "f"}, {.name = "x/y", .data = "b"}}),
       "压缩包中有同名的文件和文件夹"},
      {"a file below, then the file", zipOf({{.name = "ok.txt", .data = "1"}, {.name = "x/y", .data = "b"}, {.name = "x", .data = "f"}}),
       "压缩包中有同名的文件和文件夹"},
      {"file and folder entry", zipOf({{.name = "ok.txt", .data = "1"}, {.name = "x", .data = "f"}, {.name = "x", .dir = true}}),
       "压缩包中有同名的文件和文件夹"},
      {"name too long", zipOf({{.name = "ok.txt", .data = "1"}, {.name = "d/" + std::string(256, 'n'), .data = "x"}}),
       "压缩包包含无效路径"},
      {"path too long", zipOf({{.name = "ok.txt", .data = "1"}, {.name = deep, .data = "x"}}), "压缩包包含无效路径"},
      {"not a zip", "PK\x03\x04 not really", "上传文件不是有效的 ZIP 压缩包"},
      {"zip64 locator near 2^64", qv::testing::withForgedZip64End(zipOf({{.name = "a.txt", .data = "1"}}), qv::testing::ForgedZip64::locatorOffset),
       "上传文件不是有效的 ZIP 压缩包"},
      {"zip64 directory near 2^64", qv::testing::withForgedZip64End(zipOf({{.name = "a.txt", .data = "1"}}), qv::testing::ForgedZip64::directoryOffset),
       "上传文件不是有效的 ZIP 压缩包"},
      {"damaged", damaged, "?"},
  };
  auto before = tree();
  for (const auto& c : cases) {
    MultipartBody b;
    b.file("data", "x.zip", c.archive);
    auto st = qv::extractAndroidArchive(*service, qv::testing::parseForm(b), "sdcard/korvalune/model/demo");
    // A "?" stands for an error whose text is not fixed. Damage has to be reported as something
    // other than the size limit, or the user would be told that a small archive is too large.
    if (c.error == "?") {
      EXPECT_FALSE(st) << c.label;
      if (!st) {
        EXPECT_NE(st.error().message(), "压缩包内容超过 50 MB") << c.label;
      }
    } else {
      EXPECT_EQ(msg(st), c.error) << c.label;
    }
  }
  // A dataset whose folder is a link, through the extraction's own join.
  MultipartBody b;
  b.file("data", "x.zip", zipOf({{.name = "linked/x.txt", .data = "x"}}));
  EXPECT_EQ(msg(qv::extractAndroidArchive(*service, qv::testing::parseForm(b), "sdcard/korvalune/label")),
            "不允许访问符号链接");
  MultipartBody none;
  none.field("data", "text");
  EXPECT_EQ(msg(qv::extractAndroidArchive(*service, qv::testing::parseForm(none), "sdcard/korvalune/label")),
            "请选择一个要导入的压缩包");
  // A single comparison after all the refusals: a file left behind by any archive in the table or
  // by the two calls after it fails here.
  EXPECT_EQ(tree(), before);

  MultipartBody ok;
  ok.file("data", "x.zip", zipOf(exactly));
  EXPECT_EQ(msg(qv::extractAndroidArchive(*service, qv::testing::parseForm(ok), "sdcard/korvalune/label/set1")), "");
  // The last of the 2000 entries is the one checked, which shows that extraction at the limit ran
  // to the end.
  EXPECT_EQ(dir.read("yolo/labels/set1/f1999"), "x");
}

}  // namespace
