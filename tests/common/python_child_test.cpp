/*
 * Exercises the helpers that derive ids, version strings, runtime tags and relative paths, copy
 * files, and pull names and Python requirements out of wheels. Most tests walk a table of inputs
 * and expected strings; in two of them the expected string may also be the error text, so such a
 * row expects a failure. The wheel tests build real archives: writeWheel passes its entries as
 * JSON to a Python script that zips them, and the reader then opens the file. They therefore need
 * /usr/bin/python3 on the machine.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/python_child.h"
#include "support/temp_dir.h"
#include "workspace/project_template.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using qv::testing::TempDir;
using qv::testing::readFile;

// Filtering works on bytes, so both UTF-8 bytes of "é" vanish and "café-1" becomes "caf-1". Input
// with nothing left after filtering gives "unknown" instead of an empty id. The last row needs the
// s suffix: it keeps the length, so the NUL and the "y" behind it reach the function.
TEST(SafeID, KeepsOnlyAsciiLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  12345 \t", "12345"},
      {"a.b/c d", "abcd"},
      {"应用", "unknown"},
      {"", "unknown"},
      {"   ", "unknown"},
      {"My_App-2", "My_App-2"},
      {"café-1", "caf-1"},
      {"x\0y"s, "xy"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::safeID(c.in), c.want) << "input: " << c.in;
}

// A version comes back only when the text has both a lower and an upper bound: ">=3.12" alone
// gives nothing, and neither does "==3.11.*". The minor number matters as well, since 3.10 is
// accepted while 3.9 and 3.1 are not. The order of the bounds, spaces and a trailing comma make no
// difference.
TEST(PythonVersion, FromRequirement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {">=3.11,<3.13", "3.11"},
      {">= 3.12, < 4", "3.12"},
      {"  >=3.10,<3.11  ", "3.10"},
      {">=3.13,<3.14", "3.13"},
      {">=3.12", ""},
      {">=3.9,<4", ""},
      {"==3.11.*", ""},
      {">=3.1,<4", ""},
      {"<3.13,>=3.12,", "3.12"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::pythonVersionFromRequirement(c.in), c.want) << c.in;
  // In the other direction the upper bound is the next minor version counted as a number, so 3.9
  // is followed by 3.10.
  EXPECT_EQ(qv::pythonRequirement("3.12"), ">=3.12,<3.13");
  EXPECT_EQ(qv::pythonRequirement("3.9"), ">=3.9,<3.10");
}

// The stdlib zip outranks the rest: python311.zip beside libpython3.12.so yields "311". Names
// without a minor version, static libraries and the "t" folder python3.13t are passed over, which
// is why that row falls through to python3.9 and yields "39".
TEST(PythonTag, StdlibZipFirstThenLibraryOrFolder) {
  struct Case {
    std::vector<std::string> entries;  // under lib/; a trailing "/" makes a folder
    std::string want;                  // tag, or the error text
  } cases[] = {
      {{"python311.zip", "libpython3.12.so"}, "311"},
      {{"python3.11/", "python312.zip"}, "312"},
      {{"Python310.ZIP"}, "310"},
      {{"libpython3.12.so.1.0", "libpython3.so", "python3.12/", "pkgconfig/"}, "312"},
      {{"python3.11/"}, "311"},
      {{"python3.13t/", "python3.9/"}, "39"},
      {{"python3.11"}, "运行时缺少 pythonXY.dll"},  // a file, not the stdlib folder
      {{"libpython3.so", "python3.zip", "libpython3.12.a", "pkgconfig/"}, "运行时缺少 pythonXY.dll"},
      {{}, "运行时缺少 pythonXY.dll"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "lib");
    std::string listed;
    for (const auto& e : c.entries) {
      listed += e + " ";
      // back() needs a non-empty entry. The slash is what separates "python3.11/" (a folder, tag
      // 311) from "python3.11" (a plain file, an error).
      if (e.back() == '/')
        fs::create_directories(dir / "lib" / e);
      else
        dir.write("lib/" + e, "x");
    }
    auto tag = qv::pythonTag(dir.str());
    EXPECT_EQ(tag ? *tag : tag.error().message(), c.want) << listed;
  }

  // With no lib folder at all the error must be of the notFound kind; the empty entry list above
  // covers a lib folder that exists but holds nothing.
  TempDir noLib;
  auto missing = qv::pythonTag(noLib.str());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound)) << missing.error().message();
}

TEST(PythonTag, RealInterpreterFolder) {
  std::string python = qv::testing::pyenvPython("3.12");
  if (python.empty()) GTEST_SKIP() << "no CPython 3.12 build here";
  // The first parent_path drops the binary's name and the second its bin folder, leaving the root
  // that contains lib.
  auto tag = qv::pythonTag(fs::path(python).parent_path().parent_path().string());
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(*tag, "312");
}

TEST(CopyFile, TruncatesCreatesFoldersAndReportsErrors) {
  TempDir dir;
  auto source = dir.write("src.txt", "short");
  // The old content is longer than the source, so a copy that failed to truncate would leave a
  // visible tail.
  auto longer = dir.write("dst.txt", "a much longer text that was there before");
  ASSERT_TRUE(qv::copyFile(source.string(), longer.string()));
  EXPECT_EQ(readFile(longer), "short");

  // With the mask cleared, the modes checked below are exactly the ones copyFile asked for. The
  // mask belongs to the whole process, so it is restored before the first ASSERT, which could
  // leave the test early.
  mode_t old = umask(0);
  auto nested = dir / "a/b/c.txt";
  auto copied = qv::copyFile(source.string(), nested.string());
  umask(old);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(nested), "short");
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The target's folder "out" doesn't exist yet, so finding it afterwards would mean folders were
  // made before the source was opened.
  auto missing = qv::copyFile((dir / "nope").string(), (dir / "out/x").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound));
  EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is created for a missing source";

  // A file where the target's folder must be.
  EXPECT_FALSE(qv::copyFile(source.string(), (dir / "src.txt/inner/x").string()));
}

// The paths needn't exist, because only their text is worked on: "/r/./x/../app" is taken as
// "/r/app". In the last row an absolute base meets a relative target, so "c" must first be
// resolved against the current folder to give "../c".
TEST(RelativePthPath, Lexical) {
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string base, target, want;
  } cases[] = {
      {"/r/app", "/r/app/lib/site-packages", "lib/site-packages"},
      {"/r/app/bin", "/r/env/lib", "../../env/lib"},
      {"/r/app/", "/r/app", "."},
      {"/r/./x/../app", "/r/app/y/", "y"},
      {"/", "/usr/lib", "usr/lib"},
      {"rel/base", "rel/other/x", "../other/x"},
      {cwd + "/b", "c", "../c"},
  };
  for (const auto& c : cases) {
    auto got = qv::relativePthPath(c.base, c.target);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
  }
}

// ---------------------------------------------------------------- wheels

struct WheelEntry {
  std::string name;
  std::string data;
  // Use multiples of 1 MiB: the script writes whole 1 MiB chunks, so 256 << 20 becomes 256 writes.
  uint64_t zeros = 0;  // instead of data: this many zero bytes, deflated (a bomb)
};

// Writes the wheel with Debian's python3 and its zipfile module.
void writeWheel(const TempDir& dir, const fs::path& wheel, const std::vector<WheelEntry>& entries) {
  nlohmann::json spec = nlohmann::json::array();
  for (const auto& e : entries) {
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes. Hex lets
    // arbitrary bytes travel in JSON, whose strings must be valid UTF-8; a newline is sent as
    // "0a".
    for (unsigned char ch : e.data) {
      static const char* d = "0123456789abcdef";
      hex += d[ch >> 4];
      hex += d[ch & 15];
    }
    spec.push_back({{"name", e.name}, {"hex", hex}, {"zeros", e.zeros}});
  }
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the script reads it.
  std::ofstream(dir / "wheel.json") << spec.dump();
  auto script = dir.write("wheel.py", R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for e in spec:
        if e["zeros"]:
            with z.open(e["name"], "w") as f:
                chunk = bytes(1 << 20)
                for _ in range(e["zeros"] >> 20):
                    f.write(chunk)
        else:
            z.writestr(e["name"], bytes.fromhex(e["hex"]))
)");
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + (dir / "wheel.json").string() +
                    " " + wheel.string() + " 2>&1";
  // A failure here returns from writeWheel only; the calling test carries on with whatever wheel
  // is there.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

const std::string meta = "pkg-1.0.dist-info/METADATA";
const std::string top = "pkg-1.0.dist-info/top_level.txt";
constexpr uint64_t bomb = 256ull << 20;

// top_level.txt wins wherever it sits in the archive, and its first non-blank line is the answer.
// Otherwise the METADATA name is used with "-" and "." turned into "_", so "my-app.core" becomes
// "my_app_core". An unreadable METADATA counts as having no name.
TEST(ReadWheelModule, TopLevelThenMetadataName) {
  const std::string longLine(70 * 1024, 'x');
  struct Case {
    const char* what;
    std::vector<WheelEntry> entries;
    std::string want;  // module, or the error text
  } cases[] = {
      {"METADATA only", {{"my_app.core-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: my-app.core\nVersion: 1.0\n"}}, "my_app_core"},
      {"CRLF top_level.txt", {{meta, "Name: other\r\n"}, {top, "pkg\r\nsecond\r\n"}}, "pkg"},
      {"blank leading lines", {{top, "\n   \n\t\npkg\nother\n"}, {meta, "Name: other\n"}}, "pkg"},
      {"only blank lines", {{top, "\n \n"}, {meta, "Metadata-Version: 2.1\nname:  x-y \n"}}, "x_y"},
      {"backslashes and case", {{"Pkg-1.0.DIST-INFO\\TOP_LEVEL.TXT", "mod\n"}}, "mod"},
      {"a later METADATA name wins", {{"a-1.dist-info/METADATA", "Name: first\n"}, {"b-1.dist-info/METADATA", "Summary: s\nName: second\n"}}, "second"},
      {"name after an over-long line", {{meta, "Metadata-Version: 2.1\n" + longLine + "\nName: late\n"}}, "wheel 中未找到 Python 顶层包名"},
      {"no metadata", {{"pkg/__init__.py", ""}}, "wheel 中未找到 Python 顶层包名"},
      {"bomb METADATA is skipped", {{meta, "", bomb}}, "wheel 中未找到 Python 顶层包名"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wheel = dir / "w.whl";
    writeWheel(dir, wheel, c.entries);
    auto got = qv::readWheelModule(wheel.string());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(ReadWheelModule, Errors) {
  TempDir dir;
  auto wheel = dir / "bomb.whl";
  // The METADATA entry offers a usable name on purpose: a reader that fell back to it would
  // succeed and fail the test.
  writeWheel(dir, wheel, {{top, "", bomb}, {meta, "Name: fallback\n"}});
  ASSERT_LT(fs::file_size(wheel), 4u << 20);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto got = qv::readWheelModule(wheel.string());
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(got) << "a top_level.txt that cannot be read is an error, not a fallback";
  EXPECT_NE(got.error().message().find("limit"), std::string::npos) << got.error().message();
  // Linux reports ru_maxrss in KiB, so the bound is 64 MiB, a quarter of what the entry unpacks
  // to. The value is a peak that never falls, so the difference is growth beyond the earlier peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);

  EXPECT_FALSE(qv::readWheelModule((dir / "missing.whl").string()));
  auto notZip = dir.write("text.whl", "not a wheel");
  EXPECT_FALSE(qv::readWheelModule(notZip.string()));
}

// Unlike the module lookup, a METADATA that can't be read far enough is an error here, while a
// missing file or field gives an empty string. A long line does harm only when it comes before the
// field.
TEST(ReadWheelPythonRequirement, FirstMetadataOnly) {
  const std::string longLine(70 * 1024, 'x');
  struct Case {
    const char* what;
    std::vector<WheelEntry> entries;
    std::string want;
    bool error = false;
  } cases[] = {
      {"present", {{top, "pkg\n"}, {meta, "Metadata-Version: 2.1\nName: pkg\nRequires-Python: >=3.11,<3.13\r\n"}}, ">=3.11,<3.13"},
      {"lower case, padded", {{meta, "requires-python:   >=3.12  \n"}}, ">=3.12"},
      {"absent", {{meta, "Metadata-Version: 2.1\nName: pkg\nVersion: 1.0\n"}}, ""},
      {"no METADATA", {{top, "pkg\n"}}, ""},
      {"only the first METADATA counts", {{"a-1.dist-info/METADATA", "Name: a\n"}, {"b-1.dist-info/METADATA", "Requires-Python: >=3.10\n"}}, ""},
      {"line before it too long", {{meta, longLine + "\nRequires-Python: >=3.10\n"}}, "", true},
      {"found before a long line", {{meta, "Requires-Python: >=3.10\n" + longLine + "\n"}}, ">=3.10"},
      {"bomb METADATA", {{meta, "", bomb}}, "", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wheel = dir / "w.whl";
    writeWheel(dir, wheel, c.entries);
    auto got = qv::readWheelPythonRequirement(wheel.string());
    if (c.error) {
      EXPECT_FALSE(got);
      // want isn't looked at in error rows, and a failed result has no value to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(qv::readWheelPythonRequirement((dir / "missing.whl").string()));
}

TEST(ReadZipFile, CapsWhatItTakesIntoMemory) {
  TempDir dir;
  auto wheel = dir / "z.zip";
  // The script writes entries in the order given, so index 0 is host.json and index 1 the 32 MiB
  // entry that must be refused.
  writeWheel(dir, wheel, {{"host.json", "{\"id\": 1}"}, {"big", "", 32ull << 20}});
  auto archive = qv::ZipArchive::openFile(wheel.string());
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), 2u);
  auto host = qv::readZipFile(*archive, archive->entries()[0]);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, "{\"id\": 1}");
  EXPECT_FALSE(qv::readZipFile(*archive, archive->entries()[1]));
}

}  // namespace
