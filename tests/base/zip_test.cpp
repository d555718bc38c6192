/*
 * Checks ZIP writing and reading against a second implementation, Python's zipfile, so that an
 * error shared by the project's own writer and reader cannot hide. Archives written here are
 * inspected by a Python script and then read back; for the reading tests Python often writes the
 * archive, and some tests patch its bytes to damage it or make its headers lie. Writers follow a
 * fixed order: entries are added, close() writes their content, and only then are the bytes taken
 * or the file opened. Each test works in its own temporary folder, and its input data is generated
 * from fixed seeds, so a run can be repeated exactly.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/zip.h"
#include "support/android_support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

using qv::ZipArchive;
using qv::crypto::hexEncode;
using qv::ZipEntry;
using qv::ZipEntryOptions;
using qv::ZipMethod;
using qv::ZipWriter;
using qv::testing::TempDir;
using qv::testing::readFile;

// Runs Debian's python3 on a script file with arguments; stdout and stderr together.
qv::testing::ShellRun python(const TempDir& dir, const std::string& script,
                             const std::string& args) {
  // Each call overwrites the same script.py, so runs that share a folder must follow one another.
  // The arguments join the command line as they are, so the paths in them must hold no spaces.
  auto file = dir.write("script.py", script);
  return qv::testing::runShell("/usr/bin/python3 " + file.string() + " " + args);
}

// What Python's zipfile sees in an archive, one object per entry.
nlohmann::json inspect(const TempDir& dir, const std::string& zipPath) {
  // testzip returns None when every checksum fits, which becomes a JSON null in "bad"; otherwise
  // it is the first damaged name. The upper 16 bits of the external attributes hold the Unix mode
  // and the low byte the DOS attributes. Content comes back in hex only below 4096 bytes, to keep
  // the output small; for larger entries the callers rely on testzip and on reading back.
  auto r = python(dir, R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "date": list(i.date_time), "mode": i.external_attr >> 16,
                    "dos": i.external_attr & 0xff, "method": i.compress_type,
                    "extra": i.extra.hex(), "flags": i.flag_bits, "size": i.file_size,
                    "data": z.read(i).hex() if i.file_size < 4096 else ""})
    print(json.dumps({"bad": bad, "entries": out}))
)", zipPath);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
}

// Writes an archive with Python's zipfile: entries of given bytes (Deflate), or of `zeros`
// zero bytes written in 1 MiB chunks (a bomb of a small file).
void pythonZip(const TempDir& dir, const std::string& path, const nlohmann::json& spec) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir / "spec.json") << spec.dump();
  // The "zeros" count is shifted down to whole MiB, so 256 MiB become 256 chunks and anything
  // under 1 MiB would write nothing. Writing in chunks keeps Python from holding the whole entry.
  auto r = python(dir, R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for e in spec:
        method = zipfile.ZIP_STORED if e.get("store") else zipfile.ZIP_DEFLATED
        if "zeros" in e:
            with z.open(e["name"], "w") as f:
                chunk = bytes(1 << 20)
                for _ in range(e["zeros"] >> 20):
                    f.write(chunk)
        else:
            z.writestr(e["name"], bytes.fromhex(e["hex"]), method)
)", (dir / "spec.json").string() + " " + path);
  // This ASSERT leaves only the helper; the calling test goes on with the failure recorded.
  ASSERT_EQ(r.status, 0) << r.out;
}

// Repetitive lines that deflate well. The same n gives the same text each time, so a test can call
// it again for the expected value. The last line is cut to reach exactly n bytes, and n = 0 gives
// an empty string.
std::string textOf(size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "line " + std::to_string(x % 1000) + "\n";
  }
  s.resize(n);
  return s;
}

// Bytes that deflate can hardly shrink, the same on each run.
std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  unsigned x = 99;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after a short cycle.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The pointer leads into the archive's own entry list, so the archive must outlive it. The first
// match wins, and an absent name gives nullptr.
const ZipEntry* findEntry(const ZipArchive& a, const std::string& name) {
  for (const auto& e : a.entries())
    if (e.name == name) return &e;
  return nullptr;
}

// ---------------------------------------------------------------- writing

struct Written {
  std::string name;
  std::string data;
  bool dir;
  // Permission bits only; the checks add the file type from dir.
  uint32_t mode;
  int method;  // 0 store, 8 deflate
};

// Writes the same six entries to a file and to memory and checks each result twice, first with
// Python and then with ZipArchive. Both checks compare by position, so the table and the add calls
// must keep the same order.
TEST(ZipWrite, RoundTripsThroughPythonAndBack) {
  TempDir dir;
  auto fileSource = dir.write("src/data.bin", randomBytes(3000));
  // The file is added without a mode below, so the expected 0600 can only come from the file
  // itself.
  ASSERT_EQ(chmod(fileSource.c_str(), 0600), 0);
  const std::string readme = textOf(20000);
  const std::vector<Written> expected = {
      {"docs/", "", true, 0750, 0},
      {"docs/readme.txt", readme, false, 0640, 8},
      {"bin/run", "#!/bin/sh\necho hi\n", false, 0755, 0},
      {"数据/表.csv", "a,b\n1,2\n", false, 0644, 8},
      {"empty.txt", "", false, 0644, 0},
      {"lib/data.bin", readFile(fileSource), false, 0600, 8},
  };

  for (bool toMemory : {false, true}) {
    SCOPED_TRACE(toMemory ? "memory" : "file");
    std::string path = (dir / (toMemory ? "mem.zip" : "out.zip")).string();
    auto w = toMemory ? ZipWriter::toMemory() : ZipWriter::toFile(path);
    ASSERT_TRUE(w) << w.error().message();
    // Added without a slash but expected as "docs/": the writer adds the slash that marks a
    // folder.
    ASSERT_TRUE(w->addDirectory("docs", ZipEntryOptions().withMode(0750)));
    ASSERT_TRUE(w->addBytes("docs/readme.txt", readme, ZipEntryOptions::deflate(9).withMode(0640)));
    ASSERT_TRUE(w->addBytes("bin/run", "#!/bin/sh\necho hi\n", ZipEntryOptions::store().withMode(0755)));
    // No options here, so this entry shows the defaults: deflate and mode 0644.
    ASSERT_TRUE(w->addBytes("数据/表.csv", "a,b\n1,2\n"));
    ASSERT_TRUE(w->addBytes("empty.txt", "", ZipEntryOptions::store()));
    ASSERT_TRUE(w->addFile("lib/data.bin", fileSource.string(), ZipEntryOptions::deflate(1)));
    auto closed = w->close();
    ASSERT_TRUE(closed) << closed.error().message();
    if (toMemory) {
      // The bytes are taken only after close, since the content is not written before it.
      std::string bytes = w->takeBytes();
      ASSERT_FALSE(bytes.empty());
      std::ofstream(path, std::ios::binary) << bytes;
    }

    auto py = inspect(dir, path);
    ASSERT_TRUE(py["bad"].is_null()) << py.dump();
    ASSERT_EQ(py["entries"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& want = expected[i];
      const auto& got = py["entries"][i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got["name"], want.name);
      // No time was given, so each entry carries the earliest valid DOS date; not even the file on
      // disk passes on its own time.
      EXPECT_EQ(got["date"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
      EXPECT_EQ(got["mode"], (want.dir ? S_IFDIR : S_IFREG) | want.mode);
      // 0x10 is the DOS attribute of a directory, set besides the Unix type for readers that know
      // only DOS attributes.
      EXPECT_EQ(got["dos"].get<int>() & 0x10, want.dir ? 0x10 : 0);
      EXPECT_EQ(got["method"], want.method);
      EXPECT_EQ(got["extra"], "");  // no extended-time or other extra fields
      EXPECT_EQ(got["size"], want.data.size());
      if (want.data.size() < 4096) {
        EXPECT_EQ(got["data"], hexEncode(want.data));
      }
    }
    // Entry 3 is the one with a Chinese name. Bit 11 of the flags, 0x800, tells readers that the
    // name is UTF-8.
    EXPECT_NE(py["entries"][3]["flags"].get<int>() & 0x800, 0) << "UTF-8 name flag";

    auto a = ZipArchive::openFile(path);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ(a->entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& e = a->entries()[i];
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(e.index, i);
      EXPECT_EQ(e.name, expected[i].name);
      EXPECT_EQ(e.isDirectory, expected[i].dir);
      // The mask drops the file type, which the expected table does not hold.
      EXPECT_EQ(e.mode & 07777, expected[i].mode);
      EXPECT_EQ(e.method, expected[i].method);
      EXPECT_EQ(e.size, expected[i].data.size());
      // The second argument is the most bytes the caller accepts, here 1 MiB, well above the
      // largest entry of 20000.
      auto data = a->read(e, 1 << 20);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, expected[i].data);
    }
  }
}

TEST(ZipWrite, ModificationTimeWhenGiven) {
  TempDir dir;
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from zero, so 4 is May, which Python reports as 5.
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  // An even number on purpose: DOS times count seconds in steps of two, so an odd one would not
  // come back the same.
  tm.tm_sec = 20;
  // Lets mktime work out daylight saving itself. ZIP stores local time without a zone, so the time
  // must be built as local time for the check to hold in any zone.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  auto path = (dir / "t.zip").string();
  auto w = ZipWriter::toFile(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->addBytes("a.txt", "x", ZipEntryOptions().withModified(t)));
  ASSERT_TRUE(w->close());
  auto py = inspect(dir, path);
  ASSERT_EQ(py["entries"].size(), 1u);
  EXPECT_EQ(py["entries"][0]["date"], nlohmann::json({2024, 5, 17, 13, 45, 20}));
}

// A stamp of zero reads as 1980 with month 0 and day 0, which is no real date and so cannot be
// confused with the default of 1 January 1980. File and memory targets are both covered.
TEST(ZipWrite, ZeroStampsInLocalAndCentralHeaders) {
  for (bool toFile : {false, true}) {
  SCOPED_TRACE(toFile ? "file" : "memory");
  TempDir dir;
  std::string path = (dir / "z.zip").string();
  auto w = toFile ? ZipWriter::toFile(path, /*zeroStamps=*/true) : ZipWriter::toMemory(/*zeroStamps=*/true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->addBytes("a.txt", textOf(100000)));
  ASSERT_TRUE(w->addDirectory("d"));
  // Given a real time on purpose: zeroStamps must win over the entry's own option.
  ASSERT_TRUE(w->addBytes("d/b.bin", "x", ZipEntryOptions::store().withModified(1700000000)));
  ASSERT_TRUE(w->close());
  std::string bytes = toFile ? readFile(path) : w->takeBytes();
  if (!toFile) std::ofstream(path, std::ios::binary) << bytes;
  auto py = inspect(dir, path);
  ASSERT_EQ(py["entries"].size(), 3u);
  EXPECT_TRUE(py["bad"].is_null());
  for (const auto& e : py["entries"]) EXPECT_EQ(e["date"], nlohmann::json({1980, 0, 0, 0, 0, 0})) << e["name"];
  // zipfile reads the central directory only: the local headers are checked here.
  int locals = 0;
  // In a local header the time and date follow the signature, version, flags and method, 4 + 2 + 2
  // + 2 = 10 bytes in, and take two bytes each.
  for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
    EXPECT_EQ(bytes.substr(at + 10, 4), std::string(4, '\0'));
    ++locals;
  }
  // Exactly one header per entry: a smaller count would mean a header the loop missed, a larger
  // one a chance match inside compressed data.
  EXPECT_EQ(locals, 3);
  auto back = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(back);
  auto content = back->read(*findEntry(*back, "a.txt"), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, textOf(100000));
  }

  TempDir dir;
  // Without the option the stamp stays the earliest one libzip writes.
  auto plain = ZipWriter::toMemory();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->addBytes("a.txt", "x"));
  ASSERT_TRUE(plain->close());
  std::ofstream(dir / "p.zip", std::ios::binary) << plain->takeBytes();
  EXPECT_EQ(inspect(dir, (dir / "p.zip").string())["entries"][0]["date"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
}

TEST(ZipWrite, ParallelDeflateArchive) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // Sizes run from 0 to 39000 bytes, so the first entry is empty and the work per entry is uneven;
  // the order must come out right all the same.
  for (int i = 0; i < 40; ++i) entries.emplace_back("d/f" + std::to_string(i), textOf(1000 * i));
  entries.emplace_back("中文.txt", randomBytes(70000));
  qv::DeflateArchiveBuilder builder(4);
  std::vector<std::uint64_t> bounds;
  for (const auto& [name, data] : entries) {
    ASSERT_TRUE(builder.add(name, data));
    // Recorded after each add and checked at the end, when the true compressed sizes are known.
    bounds.push_back(builder.producedAtMost());
  }
  auto produced = builder.produced();
  ASSERT_TRUE(produced);
  // The exact figure may not exceed the promised bound, even for entries added moments ago.
  EXPECT_LE(*produced, builder.producedAtMost());
  auto bytes = builder.finish();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_FALSE(builder.add("late", "x")) << "a finished archive takes no entry";
  // The entries' bytes end where the central directory begins.
  const std::string eocd = bytes->substr(bytes->size() - 22);
  std::uint32_t centralOffset = 0;
  // The directory's offset is stored at byte 16 of the record, lowest byte first, so the loop runs
  // from the highest down: the bytes 10 02 00 00 give 0x210, or 528.
  for (int i = 3; i >= 0; --i) centralOffset = (centralOffset << 8) | static_cast<unsigned char>(eocd[16 + i]);
  EXPECT_EQ(*produced, centralOffset);

  std::ofstream(dir / "p.zip", std::ios::binary) << *bytes;
  auto py = inspect(dir, (dir / "p.zip").string());
  EXPECT_TRUE(py["bad"].is_null());
  ASSERT_EQ(py["entries"].size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = py["entries"][i];
    EXPECT_EQ(e["name"], entries[i].first) << "order and UTF-8 names";
    EXPECT_EQ(e["method"], 8);
    EXPECT_EQ(e["mode"], 0100644);
    // This builder writes zero stamps without being asked, unlike ZipWriter, whose default is 1
    // January 1980.
    EXPECT_EQ(e["date"], nlohmann::json({1980, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e["size"], entries[i].second.size());
  }
  auto back = ZipArchive::openMemory(*bytes);
  ASSERT_TRUE(back);
  std::uint64_t exact = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto content = back->read(back->entries()[i], 1 << 20);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, entries[i].second) << entries[i].first;
    // An entry takes 30 bytes of fixed local header, its name and its compressed data. For "d/f0"
    // that is 30 + 4 plus the data, and each bound must cover the sum of all entries so far.
    exact += 30 + entries[i].first.size() + back->entries()[i].compressedSize;
    EXPECT_GE(bounds[i], exact) << "the bound never says less than the archive takes, at entry " << i;
  }

  // On the caller's thread alone, and with no entry at all.
  qv::DeflateArchiveBuilder alone(1);
  ASSERT_TRUE(alone.add("only", ""));
  auto one = alone.finish();
  ASSERT_TRUE(one);
  auto single = ZipArchive::openMemory(*one);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single->read(single->entries()[0], 10), "");
  auto none = qv::DeflateArchiveBuilder(2).finish();
  ASSERT_TRUE(none);
  // An archive with no entries is the end record alone: 4 bytes of signature and 18 zero bytes for
  // counts, sizes, offset and comment length.
  EXPECT_EQ(*none, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWrite, MoreThan65535EntriesRoundTrip) {
  TempDir dir;
  // The classic end record counts entries in 16 bits, so anything above 65535 needs the ZIP64
  // records looked for below.
  constexpr int count = 70000;
  auto path = (dir / "many.zip").string();
  auto w = ZipWriter::toFile(path);
  ASSERT_TRUE(w);
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(w->addBytes("f/" + std::to_string(i), std::to_string(i), ZipEntryOptions::store()));
  ASSERT_TRUE(w->close());

  std::string raw = readFile(path);
  EXPECT_NE(raw.find(std::string("PK\x06\x06", 4)), std::string::npos) << "ZIP64 end record";
  EXPECT_NE(raw.find(std::string("PK\x06\x07", 4)), std::string::npos) << "ZIP64 locator";

  auto r = python(dir, R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    print(len(names), names[0], names[-1], z.read(names[-1]).decode())
)", path);
  ASSERT_EQ(r.status, 0) << r.out;
  // The last entry matters most: its number lies past the 16-bit range, so a count that had
  // wrapped would lose it.
  EXPECT_EQ(r.out, "70000 f/0 f/69999 69999\n");

  auto a = ZipArchive::openFile(path);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->entries().size(), static_cast<size_t>(count));
  const auto& last = a->entries().back();
  EXPECT_EQ(last.name, "f/69999");
  auto data = a->read(last, 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "69999");
}

TEST(ZipWrite, EmptyArchiveIsStillAnArchive) {
  TempDir dir;
  // The old content is longer than an empty archive, so the size of 22 below shows that the file
  // was replaced and not just overwritten at its start.
  auto path = dir.write("empty.zip", "an older, longer file that must be replaced");
  auto w = ZipWriter::toFile(path.string());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->close());
  EXPECT_EQ(readFile(path).size(), 22u);
  auto py = inspect(dir, path.string());
  EXPECT_EQ(py["entries"].size(), 0u);
  auto a = ZipArchive::openFile(path.string());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->entries().empty());

  auto m = ZipWriter::toMemory();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->close());
  auto fromMemory = ZipArchive::openMemory(m->takeBytes());
  ASSERT_TRUE(fromMemory) << fromMemory.error().message();
  EXPECT_TRUE(fromMemory->entries().empty());
}

// The callback reports file entries in the order they were added, with their uncompressed sizes,
// and leaves the folder out.
TEST(ZipWrite, ReportsEachFileAfterItsContentIsWritten) {
  TempDir dir;
  auto src = dir.write("big.bin", randomBytes(200000));
  auto w = ZipWriter::toMemory();
  ASSERT_TRUE(w);
  std::vector<std::pair<std::string, uint64_t>> seen;
  // The callback keeps a reference to seen and is first called inside close(), so seen must still
  // exist then.
  w->onEntryWritten([&](const std::string& name, uint64_t n) { seen.emplace_back(name, n); });
  ASSERT_TRUE(w->addDirectory("d/"));
  ASSERT_TRUE(w->addFile("d/big.bin", src.string()));
  ASSERT_TRUE(w->addBytes("d/small.txt", "abc", ZipEntryOptions::store()));
  EXPECT_TRUE(seen.empty()) << "content is written at close";
  ASSERT_TRUE(w->close());
  std::vector<std::pair<std::string, uint64_t>> want = {{"d/big.bin", 200000}, {"d/small.txt", 3}};
  EXPECT_EQ(seen, want);
}

TEST(ZipWrite, GeneratedEntrySeesTheContentWrittenBeforeIt) {
  TempDir dir;
  auto src = dir.write("big.bin", randomBytes(300000));
  std::string path = (dir / "g.zip").string();
  auto w = ZipWriter::toFile(path);
  ASSERT_TRUE(w);
  std::map<std::string, std::string> streamed;
  // Appends, because the content of one entry may arrive in several pieces.
  w->onEntryData([&](const std::string& name, std::string_view bytes) { streamed[name] += bytes; });
  ASSERT_TRUE(w->addFile("big.bin", src.string()));
  ASSERT_TRUE(w->addBytes("small.txt", "abc"));
  // The generator runs during close(), after the entries added before it have passed through the
  // data callback. This is why it must be added last: it would not see anything added after it.
  ASSERT_TRUE(w->addGenerated("list.txt", [&]() -> qv::Result<std::string> {
    std::string out;
    // The map goes through its names in sorted order, so the list's order here comes from the
    // names and not from the order of adding.
    for (const auto& [name, bytes] : streamed) out += name + "=" + std::to_string(bytes.size()) + "\n";
    return out;
  }));
  ASSERT_TRUE(w->close());
  EXPECT_EQ(streamed["big.bin"], readFile(src));
  EXPECT_EQ(streamed["small.txt"], "abc");
  auto back = ZipArchive::openFile(path);
  ASSERT_TRUE(back);
  auto list = back->read(*findEntry(*back, "list.txt"), 1 << 20);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "big.bin=300000\nsmall.txt=3\n");

  // A failing generator fails the archive, which is then not written.
  auto bad = ZipWriter::toFile((dir / "bad.zip").string());
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->addBytes("a", "a"));
  ASSERT_TRUE(bad->addGenerated("b", []() -> qv::Result<std::string> { return qv::fail("no list today"); }));
  auto st = bad->close();
  ASSERT_FALSE(st);
  // The generator's own message reaches the caller of close() unchanged.
  EXPECT_EQ(st.error().message(), "no list today");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.zip"));
}

TEST(ZipWrite, Errors) {
  TempDir dir;
  {
    auto w = ZipWriter::toMemory();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->addBytes("a.txt", "1"));
    // A refused add must leave the writer usable: the archive is closed below and holds only the
    // first "a.txt" with its first content.
    EXPECT_FALSE(w->addBytes("a.txt", "2")) << "duplicate name";
    // Deflate levels end at 9, so 10 is refused when the entry is added and not only at close.
    EXPECT_FALSE(w->addBytes("b.txt", "2", ZipEntryOptions::deflate(10)));
    auto missing = w->addFile("c.txt", (dir / "missing").string());
    ASSERT_FALSE(missing);
    // A missing source is noticed at once, with a kind that callers can test.
    EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound));
    EXPECT_FALSE(w->addFile("d", dir.str())) << "a folder is not a file entry";
    ASSERT_TRUE(w->close());
    EXPECT_FALSE(w->addBytes("late.txt", "x"));
    EXPECT_FALSE(w->close());
    // The second close fails, yet the bytes made by the first one can still be taken.
    auto a = ZipArchive::openMemory(w->takeBytes());
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries().size(), 1u);
    EXPECT_EQ(*a->read(a->entries()[0], 10), "1");
  }
  {
    // The source vanishes between add and close: close names it.
    auto src = dir.write("gone.txt", "soon gone");
    auto w = ZipWriter::toFile((dir / "g.zip").string());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->addFile("gone.txt", src.string()));
    // The add has succeeded by now, but the content is read only at close, so only close can
    // notice that the file is gone.
    std::filesystem::remove(src);
    auto closed = w->close();
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message().find("gone.txt"), std::string::npos) << closed.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "g.zip"));
  }
  {
    // A file where the target's folder must be.
    dir.write("blocker", "x");
    auto w = ZipWriter::toFile((dir / "blocker/out.zip").string());
    // The failure may show up at any of the three steps. The order of the tests also keeps a
    // writer that could not be made from being used.
    bool failed = !w || !w->addBytes("a", "b") || !w->close();
    EXPECT_TRUE(failed);
  }
}

// ---------------------------------------------------------------- reading

TEST(ZipRead, ArchiveInAByteRangeOfAnotherFile) {
  TempDir dir;
  auto zipPath = (dir / "payload.zip").string();
  // Large enough that reading it needs correct offsets well into the archive, not just at its
  // first entry.
  std::string body = textOf(50000);
  pythonZip(dir, zipPath,
            {{{"name", "host.json"}, {"hex", hexEncode("{\"a\":1}")}}, {{"name", "rt/body.txt"}, {"hex", hexEncode(body)}}});
  std::string payload = readFile(zipPath);
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // "ELF" is one. The program comes to 4 + 70001 = 70005 bytes, so the archive starts at an odd
  // offset.
  std::string program = "\x7f" "ELF" + randomBytes(70001);  // bytes before, as a program has
  std::string trailer(24, 'T');
  auto bundle = dir.write("bundle", program + payload + trailer);

  // Offsets stored inside the archive count from the start of the range, not of the file, so the
  // reader must add the range's start to each.
  auto a = ZipArchive::openFileRange(bundle.string(), program.size(), payload.size());
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->entries().size(), 2u);
  EXPECT_EQ(a->entries()[0].name, "host.json");
  EXPECT_EQ(*a->read(a->entries()[0], 100), "{\"a\":1}");
  EXPECT_EQ(*a->read(a->entries()[1], 1 << 20), body);

  auto m = ZipArchive::openMemory(payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->read(m->entries()[1], 1 << 20), body);

  // A range that misses the archive or runs past the file.
  EXPECT_FALSE(ZipArchive::openFileRange(bundle.string(), program.size() + 1, payload.size()));
  // Only 24 bytes follow the archive, so this range ends 976 bytes past the end of the file.
  EXPECT_FALSE(ZipArchive::openFileRange(bundle.string(), program.size(), payload.size() + 1000));
  EXPECT_FALSE(ZipArchive::openFileRange(bundle.string(), program.size(), 0));
}

TEST(ZipRead, OpenErrors) {
  TempDir dir;
  auto missing = ZipArchive::openFile((dir / "nope.zip").string());
  ASSERT_FALSE(missing);
  // Only the missing file is tested for a kind; a file that exists but is no archive just has to
  // fail.
  EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound)) << missing.error().message();

  auto empty = dir.write("empty.zip", "");
  auto junk = dir.write("junk.zip", "this is not a zip archive at all, only text");
  EXPECT_FALSE(ZipArchive::openFile(empty.string()));
  EXPECT_FALSE(ZipArchive::openFile(junk.string()));
  EXPECT_FALSE(ZipArchive::openMemory(""));
  EXPECT_FALSE(ZipArchive::openMemory(readFile(junk)));

  pythonZip(dir, (dir / "ok.zip").string(), {{{"name", "a.txt"}, {"hex", hexEncode(textOf(10000))}}});
  std::string whole = readFile(dir / "ok.zip");
  // The directory and the end record sit at the end of an archive, so cutting off the second half
  // removes both.
  EXPECT_FALSE(ZipArchive::openMemory(whole.substr(0, whole.size() / 2))) << "truncated";
}

// End records forged in the comment to point near 2^64 used to wrap the bound checks and throw.
TEST(ZipRead, EndRecordsPointingPastTheArchiveAreRefused) {
  TempDir dir;
  qv::testing::ZipSpec entry;
  entry.name = "a.txt";
  entry.data = "A";
  std::string plain = qv::testing::makeZip({entry});
  // Shows that the archive opens before it is forged, so a refusal below comes from the forged
  // record alone.
  ASSERT_TRUE(ZipArchive::openMemory(plain));
  struct {
    const char* label;
    qv::testing::ForgedZip64 which;
  } cases[] = {{"the locator's offset", qv::testing::ForgedZip64::locatorOffset},
               {"the directory's offset", qv::testing::ForgedZip64::directoryOffset}};
  for (const auto& c : cases) {
    std::string forged = qv::testing::withForgedZip64End(plain, c.which);
    auto a = ZipArchive::openMemory(forged);
    EXPECT_FALSE(a) << c.label;
    if (!a) {
      EXPECT_NE(a.error().message().find("not a valid zip file"), std::string::npos) << a.error().message();
    }
    auto path = dir.write("forged.zip", forged);
    auto f = ZipArchive::openFile(path.string());  // libzip's own reading, which must not throw either
    // Both outcomes are accepted for a file: a refusal, or an archive that still lists its one
    // real entry.
    if (f) {
      EXPECT_EQ(f->entries().size(), 1u) << c.label;
    }
  }
}

// Where the stored data of each entry begins and how long it is, as Python reads it.
std::map<std::string, std::pair<size_t, size_t>> dataRanges(const TempDir& dir, const std::string& path) {
  // The data starts after the local header's 30 fixed bytes, the name and the extra field, whose
  // lengths are the two 16-bit numbers at offset 26. They are read from the local header because
  // its extra field may differ in length from the directory's copy.
  auto r = python(dir, R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], "rb") as f:
    for i in z.infolist():
        f.seek(i.header_offset + 26)
        n, m = struct.unpack("<HH", f.read(4))
        print(i.filename, i.header_offset + 30 + n + m, i.compress_size)
)", path);
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::pair<size_t, size_t>> out;
  // Words are split at white space, so the names must not contain any.
  std::istringstream in(r.out);
  std::string name;
  size_t start, size;
  while (in >> name >> start >> size) out[name] = {start, size};
  return out;
}

TEST(ZipRead, DamagedEntriesAreReadErrors) {
  TempDir dir;
  auto path = (dir / "d.zip").string();
  std::string text = textOf(100000);
  pythonZip(dir, path,
            {{{"name", "deflated.txt"}, {"hex", hexEncode(text)}},
             {{"name", "stored.bin"}, {"hex", hexEncode(randomBytes(5000))}, {"store", true}},
             {{"name", "intact.txt"}, {"hex", hexEncode("still fine")}}});
  auto ranges = dataRanges(dir, path);
  ASSERT_EQ(ranges.size(), 3u);
  std::string bytes = readFile(path);
  for (const char* name : {"deflated.txt", "stored.bin"}) {
    auto [start, size] = ranges[name];
    // XOR with a nonzero value is certain to change the byte and keeps every length and offset as
    // it was. In the stored entry only the checksum can reveal this, while deflated data may also
    // fail to inflate.
    bytes[start + size / 2] ^= 0x55;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto a = ZipArchive::openFile(path);
  // Opening still works, since the damage lies in the entries' data and not in the directory.
  ASSERT_TRUE(a) << a.error().message();
  for (const char* name : {"deflated.txt", "stored.bin"}) {
    SCOPED_TRACE(name);
    const ZipEntry* e = findEntry(*a, name);
    ASSERT_NE(e, nullptr);
    auto whole = a->read(*e, 1 << 20);
    EXPECT_FALSE(whole);
    if (!whole) {
      EXPECT_NE(whole.error().message().find(name), std::string::npos) << whole.error().message();
    }
    // The chunked reader reports it too, and never a clean end.
    auto reader = a->openEntry(*e, 1 << 20);
    ASSERT_TRUE(reader);
    char buf[1000];
    bool failed = false;
    // 1000 reads of up to 1000 bytes can cover more than the 100000 bytes of the larger entry, so
    // the loop reaches its end, yet it cannot run forever.
    for (int i = 0; i < 1000; ++i) {
      auto n = reader->read(buf, sizeof buf);
      if (!n) {
        failed = true;
        break;
      }
      // Zero means a clean end; leaving here keeps failed false, and the check after the loop then
      // fails.
      if (*n == 0) break;
    }
    EXPECT_TRUE(failed);
  }
  // Damage in its neighbours must not spoil an entry that is whole.
  EXPECT_EQ(*a->read(*findEntry(*a, "intact.txt"), 100), "still fine");
}

// Runs fn in a child process; returns its result and how far the child's peak resident
// size rose meanwhile, in KiB.
std::pair<bool, long> inChild(const std::function<bool()>& fn) {
  // A child is used because peak memory is a high-water mark of the whole process that never
  // falls: earlier tests could have raised it already and would hide what fn uses. Any failure to
  // get a result gives {false, -1}.
  int fds[2];
  if (pipe(fds) != 0) return {false, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    long result = fn() ? 1 : 0;
    getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in KiB, so the difference needs no conversion.
    long out[2] = {result, after.ru_maxrss - before.ru_maxrss};
    (void)!write(fds[1], out, sizeof out);
    // Ends the child without running exit handlers or static destructors, which belong to the
    // parent's test run.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read below would wait forever if the
  // child died without writing.
  close(fds[1]);
  long in[2] = {0, -1};
  ssize_t n = read(fds[0], in, sizeof in);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A short read or a death by signal means that fn did not finish, whatever the buffer holds.
  if (n != sizeof in || !WIFEXITED(status)) return {false, -1};
  return {in[0] == 1, in[1]};
}

// Sets the declared uncompressed size of the archive's only entry in both headers.
void understateSize(std::string& bytes, uint32_t size) {
  // Writes 32 bits with the lowest byte first, as ZIP does: 1000 is 0x3e8 and becomes e8 03 00 00.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size lies 22 bytes into a local header and 24 bytes into a directory header.
  // Both are changed so that the two headers agree on the wrong size.
  put(22);
  // Searching from the end finds the last directory header, which is the right one only because
  // the archive has a single entry.
  size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
}

TEST(ZipRead, SizeLimitCountsInflatedBytes) {
  TempDir dir;
  // 256 MiB against a limit of 16 MiB: the entry inflates to sixteen times what the caller
  // accepts.
  constexpr uint64_t bombSize = 256ull << 20;
  constexpr uint64_t limit = 16 << 20;
  auto path = (dir / "bomb.zip").string();
  pythonZip(dir, path, {{{"name", "zeros.bin"}, {"zeros", bombSize}}});
  std::string bytes = readFile(path);
  ASSERT_LT(bytes.size(), 4u << 20) << "the bomb is a small file";

  {
    // The header tells the truth: refused before inflating.
    auto a = ZipArchive::openMemory(bytes);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries()[0].size, bombSize);
    auto data = a->read(a->entries()[0], limit);
    ASSERT_FALSE(data);
    EXPECT_NE(data.error().message().find("limit"), std::string::npos) << data.error().message();
  }

  // The header understates the size: only counting while inflating stops it.
  understateSize(bytes, 1000);
  auto [failedInTime, growthKiB] = inChild([&] {
    auto a = ZipArchive::openMemory(bytes);
    // Confirms that the reader sees the false size, so the error below cannot come from the
    // declared one.
    if (!a || a->entries()[0].size != 1000) return false;
    auto data = a->read(a->entries()[0], limit);
    return !data && data.error().message().find("limit") != std::string::npos;
  });
  EXPECT_TRUE(failedInTime);
  // The helper reports -1 when the child gave no result; without this check that would pass the
  // upper bound below.
  EXPECT_GE(growthKiB, 0);
  // 96 MiB leaves room for the 16 MiB limit and working buffers but is far below the 256 MiB that
  // full inflation would take.
  EXPECT_LT(growthKiB, 96 * 1024) << "peak memory grew by " << growthKiB << " KiB";

  // The chunked reader stops at the same place.
  auto a = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(a);
  auto reader = a->openEntry(a->entries()[0], limit);
  ASSERT_TRUE(reader);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) break;
    // A zero would mean a clean end, which the reader must not report here; stopping on it also
    // keeps the loop from running forever.
    ASSERT_NE(*n, 0u) << "a clean end after " << total << " bytes";
    total += *n;
  }
  EXPECT_LE(total, limit);
}

// The limit is inclusive: an entry of 1000 bytes is read with a limit of 1000 and refused with
// 999. When the declared size is already over, openEntry fails before any read.
TEST(ZipRead, SizeLimitBoundary) {
  TempDir dir;
  auto w = ZipWriter::toMemory();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->addBytes("x", std::string(1000, 'x')));
  ASSERT_TRUE(w->close());
  std::string bytes = w->takeBytes();
  auto a = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->read(a->entries()[0], 1000));
  EXPECT_FALSE(a->read(a->entries()[0], 999));
  EXPECT_FALSE(a->openEntry(a->entries()[0], 999));

  // Understated: 10 declared, 1000 inflated; over the limit, and wrong within it.
  understateSize(bytes, 10);
  auto lying = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(lying);
  EXPECT_FALSE(lying->read(lying->entries()[0], 500));
  // The limit is no obstacle now, so the failure must come from comparing the 1000 inflated bytes
  // with the 10 declared.
  auto mismatch = lying->read(lying->entries()[0], 5000);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("declares 10"), std::string::npos) << mismatch.error().message();
  // Overstated: 2000 declared, 1000 inflated.
  understateSize(bytes, 2000);
  auto over = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(over);
  // The reverse case: data that ends before its declared size is refused as well, not returned
  // short.
  EXPECT_FALSE(over->read(over->entries()[0], 5000));
}

TEST(ZipRead, ChunksAndInterleavedReaders) {
  TempDir dir;
  std::string one = textOf(1 << 20), two = randomBytes(300000);
  auto w = ZipWriter::toMemory();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->addBytes("one.txt", one));
  ASSERT_TRUE(w->addBytes("two.bin", two, ZipEntryOptions::store()));
  ASSERT_TRUE(w->close());
  auto a = ZipArchive::openMemory(w->takeBytes());
  ASSERT_TRUE(a);

  // Two readers of one archive, alternating small reads.
  auto r1 = a->openEntry(a->entries()[0], one.size());
  auto r2 = a->openEntry(a->entries()[1], two.size());
  ASSERT_TRUE(r1 && r2);
  std::string got1, got2;
  char buf[4096];
  bool end1 = false, end2 = false;
  while (!end1 || !end2) {
    // The tuples hold pointers, so copying one into the loop still updates the real reader, text
    // and end flag.
    for (auto [r, got, end] : {std::tuple(&*r1, &got1, &end1), std::tuple(&*r2, &got2, &end2)}) {
      if (*end) continue;
      // The size asked for depends on what has arrived and runs from 1000 to 3999, so it changes
      // between reads and still fits the 4096-byte buffer.
      auto n = r->read(buf, 1000 + got->size() % 3000);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) *end = true;
      got->append(buf, *n);
    }
  }
  EXPECT_EQ(got1, one);
  EXPECT_EQ(got2, two);
  // Reading past the end must go on giving zero and not turn into an error.
  auto again = r1->read(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  // Several threads sharing the archive object.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Threads 0 and 2 start with the first entry and 1 and 3 with the second, and each then
        // alternates, so both entries are read from several threads.
        const auto& e = a->entries()[(t + i) % 2];
        auto data = a->read(e, 1 << 21);
        if (!data || *data != (e.name == "one.txt" ? one : two)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ZipRead, NamesHoldingNulKeepTheirWholeBytes) {
  TempDir dir;
  pythonZip(dir, (dir / "n.zip").string(),
            nlohmann::json::array({{{"name", "ok.txt"}, {"hex", "61"}}, {{"name", "aXb"}, {"hex", "62"}}}));
  std::string bytes = readFile(dir / "n.zip");
  // The name stands in the local header and again in the directory, so both copies are changed.
  // One byte replaces another, so no offset moves, and the checksum covers only the content.
  for (size_t at = bytes.find("aXb"); at != std::string::npos; at = bytes.find("aXb", at + 1)) bytes[at + 1] = '\0';
  auto a = ZipArchive::openMemory(bytes);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->entries().size(), 2u);
  EXPECT_EQ(a->entries()[0].name, "ok.txt");
  // The length is given because a plain literal would end at the NUL and compare only "a".
  EXPECT_EQ(a->entries()[1].name, std::string("a\0b", 3));
  auto content = a->read(a->entries()[1], 10);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "b");
}

TEST(ZipRead, ModesAndDirectoriesOfPythonArchives) {
  TempDir dir;
  auto path = (dir / "m.zip").string();
  // Python writes the directory when the archive is closed, so setting create_system after
  // writestr still takes effect. The four entries are a folder, an executable, a symlink and a
  // file marked as made under DOS.
  auto r = python(dir, R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    d = zipfile.ZipInfo("pkg/")
    d.external_attr = (0o40700 << 16) | 0x10
    z.writestr(d, b"")
    f = zipfile.ZipInfo("pkg/tool")
    f.external_attr = 0o100751 << 16
    z.writestr(f, b"x")
    l = zipfile.ZipInfo("pkg/link")
    l.external_attr = 0o120777 << 16
    z.writestr(l, b"tool")
    z.writestr("dos.txt", b"y")
    z.infolist()[-1].create_system = 0
)", path);
  ASSERT_EQ(r.status, 0) << r.out;
  auto a = ZipArchive::openFile(path);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->entries().size(), 4u);
  const auto& e = a->entries();
  EXPECT_TRUE(e[0].isDirectory);
  EXPECT_EQ(e[0].mode, 040700u);
  EXPECT_FALSE(e[1].isDirectory);
  // The unusual mode 0751 shows that the bits are passed on as recorded, not replaced by a common
  // default.
  EXPECT_EQ(e[1].mode, 0100751u);
  EXPECT_FALSE(e[1].isSymlink());
  EXPECT_TRUE(e[2].isSymlink());
  EXPECT_FALSE(e[3].isDirectory);
  // Python also fills the upper attribute bits for this entry, but they count as a Unix mode only
  // if the creator field says so.
  EXPECT_EQ(e[3].mode, 0u) << "no Unix mode recorded by a DOS creator";
}

}  // namespace
