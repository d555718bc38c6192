// diskSpace against df, run as a child, on the volumes this machine has.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "common/disk_space.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// In bytes, since df runs with -B1. avail is what an ordinary user may still fill, which can be
// less than the free blocks.
struct DfLine {
  std::uint64_t size = 0;
  std::uint64_t avail = 0;
};

// Empty when df cannot be run, exits with an error, or prints no two numbers below its header
// line.
std::optional<DfLine> df(const std::string& path) {
  qv::SpawnOptions o;
  o.program = "df";
  o.args = {"-B1", "--output=size,avail", path};
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), 30s), o);
  if (!r || !r->status.success()) return std::nullopt;
  std::istringstream in(r->out);
  std::string header;
  std::getline(in, header);
  DfLine line;
  if (!(in >> line.size >> line.avail)) return std::nullopt;
  return line;
}

TEST(DiskSpace, MatchesDf) {
  qv::testing::TempDir dir;
  for (const std::string& path : {dir.str(), std::string("/"), std::string("/dev/shm")}) {
    SCOPED_TRACE(path);
    auto before = df(path);
    if (!before) {
      // Recorded without leaving the loop, so the other volumes are still compared.
      ADD_FAILURE() << "df failed";
      continue;
    }
    auto got = qv::diskSpace(path);
    auto after = df(path);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(after);
    EXPECT_EQ(got->totalBytes, before->size);
    // Other work writes to the same disks: the free space lies between the two readings,
    // give or take a little.
    const std::uint64_t slack = 64ull << 20;
    // The slack is added on either side and not subtracted from lo: the values are unsigned, so
    // with lo at 10 MiB, lo minus 64 MiB would wrap to a huge number and the check would fail.
    std::uint64_t lo = std::min(before->avail, after->avail), hi = std::max(before->avail, after->avail);
    EXPECT_GE(got->freeBytes + slack, lo);
    EXPECT_LE(got->freeBytes, hi + slack);
    EXPECT_LE(got->freeBytes, got->totalBytes);
  }
}

TEST(DiskSpace, Refusals) {
  // The length keeps the NUL inside the text: 4 + 1 + 4 = 9 characters. Without it the string
  // would end at "/tmp", a folder that exists.
  auto nul = qv::diskSpace(std::string("/tmp\0/etc", 9));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos) << nul.error().message();

  qv::testing::TempDir dir;
  auto missing = qv::diskSpace((dir / "no such folder").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound)) << missing.error().message();
  EXPECT_NE(missing.error().message().find("no such folder"), std::string::npos);
}

}  // namespace
