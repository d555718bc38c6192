/*
 * Reads ZIP archives through libzip, writes them through libzip, and also builds plain deflated
 * archives by hand with zlib. On the reading side the open functions build a source and list its
 * entries into a shared state, which every entry reader keeps alive and whose mutex serialises
 * calls into libzip. On the writing side the add calls only register sources; their content is
 * pulled in by a callback while close runs, so close must come before takeBytes. Optional patching
 * then zeroes the entry stamps of the finished bytes. The hand-built archive compresses entries on
 * worker threads, or in add when there are none, and finish joins them in the order they were
 * added.
 */
#include "base/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"

namespace qv {

namespace {

// Also the size of a stack buffer in ZipWriter::close, so it has to stay small enough for a
// thread's stack.
constexpr std::size_t readChunk = 64 * 1024;
// DOS date of 1980-01-01 (day 1, month 1, year 0), time 00:00:00: the earliest DOS stamp.
constexpr zip_uint16_t zeroDosDate = (1 << 5) | 1;
constexpr zip_uint16_t zeroDosTime = 0;
// These MS-DOS bits sit in the low byte of the external attributes, while the Unix mode takes the
// high 16 bits; setTimeAndMode fills both.
constexpr zip_uint8_t dosReadOnly = 0x01;
constexpr zip_uint8_t dosDirectory = 0x10;

// The libzip text is copied into the Error, so a caller may finalise the zip_error_t right
// afterwards. Only a system error ENOENT becomes notFound; everything else is generic.
Error zipError(const std::string& what, zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  bool missing = zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) == ENOENT;
  return Error("zip: " + what + ": " + text, missing ? ErrorKind::notFound : ErrorKind::generic);
}

// Reads the error stored in the archive, so it has to run before za is discarded or another call
// on it replaces that error.
Error archiveError(const std::string& what, zip_t* za) { return zipError(what, zip_get_error(za)); }

Error fileError(const std::string& what, zip_file_t* file) {
  return zipError(what, zip_file_get_error(file));
}

std::string limitText(std::uint64_t maxBytes) {
  return "content exceeds the limit of " + std::to_string(maxBytes) + " bytes";
}

// The end record of an archive without entries (libzip writes nothing in that case).
std::string emptyArchive() {
  // 22 bytes is the fixed part of the end record. With everything after the signature zero it
  // declares no entries, an empty directory and no comment.
  std::string eocd(22, '\0');
  std::memcpy(eocd.data(), "PK\x05\x06", 4);
  return eocd;
}

// Works from the highest byte down: the bytes 34 12 (hex) with a count of 2 give 0x1234. There is
// no bounds check here, so callers first prove that the bytes lie inside b; the result holds four
// bytes at most.
std::uint32_t readLE(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Where the end of central directory record starts (it may be followed by a comment), or npos.
std::size_t endRecord(const std::string& b) {
  // Shorter input cannot hold an end record, and the subtraction in the loop below would wrap.
  if (b.size() < 22) return std::string::npos;
  // The search runs backwards, so the signature nearest the end wins. It gives up once the 65535
  // bytes a comment can have are passed, and tests for 0 before the decrement because at is
  // unsigned.
  for (std::size_t at = b.size() - 22;; --at) {
    if (b.compare(at, 4, "PK\x05\x06") == 0) return at;
    if (at == 0 || b.size() - at > 22 + 0xFFFF) return std::string::npos;
  }
}

// Zeroes the time and date of every central and local header of a finished archive of
// `size` bytes, reached through read (offset, length) and zero (offset of 4 bytes). Only the
// plain form is patched: the writer's archives stay far below the zip64 sizes.
Status clearDosStamps(std::uint64_t size, const std::function<Result<std::string>(std::uint64_t, std::size_t)>& read,
                      const std::function<Status(std::uint64_t)>& zero) {
  const auto bad = [] { return fail("zip: clear entry stamps: unexpected archive layout"); };
  // The end record can only lie in the last 22 + 65535 bytes, so no more is read: for a size of
  // 100000 the tail starts at 34443. Positions found in the tail need tailStart added to become
  // archive offsets.
  std::uint64_t tailStart = size > 22 + 0xFFFF ? size - (22 + 0xFFFF) : 0;
  auto tail = read(tailStart, static_cast<std::size_t>(size - tailStart));
  if (!tail) return fail(tail.error());
  std::size_t end = endRecord(*tail);
  if (end == std::string::npos) return bad();
  std::uint64_t eocd = tailStart + end;
  std::uint32_t count = readLE(*tail, end + 10, 2);
  std::uint32_t cdSize = readLE(*tail, end + 12, 4);
  std::uint32_t offset = readLE(*tail, end + 16, 4);
  // All ones in a field is the zip64 marker. The directory must also end at or before the end
  // record, and the sum is taken in 64 bits so that it cannot wrap.
  if (count == 0xFFFF || offset == 0xFFFFFFFF || std::uint64_t(offset) + cdSize > eocd) return bad();
  auto cd = read(offset, cdSize);
  if (!cd) return fail(cd.error());
  const std::string& c = *cd;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > c.size() || c.compare(at, 4, "PK\x01\x02") != 0) return bad();
    // The central header names its local header by offset. The 30 fixed bytes of that header must
    // fit before the directory starts, and its signature is checked before anything is
    // overwritten.
    std::uint32_t local = readLE(c, at + 42, 4);
    if (local == 0xFFFFFFFF || std::uint64_t(local) + 30 > offset) return bad();
    auto signature = read(local, 4);
    if (!signature) return fail(signature.error());
    if (*signature != "PK\x03\x04") return bad();
    // Time and date are two adjacent 2-byte fields, at 12 in the central header and at 10 in the
    // local one, so one 4-byte write clears both. Entries are patched one by one; a failure at a
    // later entry leaves the earlier ones already cleared.
    if (auto st = zero(offset + at + 12); !st) return st;
    if (auto st = zero(local + 10); !st) return st;
    // A central header is 46 fixed bytes plus name, extra field and comment: with a 5-byte name
    // and nothing else the next one starts 51 bytes further on.
    at += 46 + readLE(c, at + 28, 2) + readLE(c, at + 30, 2) + readLE(c, at + 32, 2);
  }
  return ok();
}

// Patches the string in place without changing its length. The offsets handed to the two lambdas
// were checked against the archive's layout by the function they are passed to.
Status clearDosStamps(std::string& b) {
  return clearDosStamps(
      b.size(), [&b](std::uint64_t at, std::size_t n) -> Result<std::string> { return b.substr(at, n); },
      [&b](std::uint64_t at) {
        std::memset(&b[at], 0, 4);
        return ok();
      });
}

// The same patch on disk. Reads and writes carry their own offset, so they do not depend on a file
// position, and only the tail, the directory and the touched headers are loaded.
Status clearDosStampsInFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before the descriptor is closed, since close may change errno.
    Error e = systemError("stat " + path);
    ::close(fd);
    return fail(e);
  }
  auto read = [&](std::uint64_t at, std::size_t n) -> Result<std::string> {
    std::string out(n, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so it repeats until n are there. A return of 0
    // means the file is shorter than the size taken from fstat and counts as an error.
    while (got < n) {
      ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(systemError("read " + path));
      if (r == 0) return fail("zip: clear entry stamps: " + path + " ends early");
      got += static_cast<std::size_t>(r);
    }
    return out;
  };
  auto zero = [&](std::uint64_t at) -> Status {
    const char zeros[4] = {};
    if (::pwrite(fd, zeros, 4, static_cast<off_t>(at)) != 4) return fail(systemError("write " + path));
    return ok();
  };
  Status done = clearDosStamps(static_cast<std::uint64_t>(st.st_size), read, zero);
  // The descriptor is closed whatever happened before, but a close error is reported only when the
  // patching succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && done) done = fail(systemError("close " + path));
  return done;
}

// Whether n bytes from at lie inside size bytes, without the sum wrapping.
bool within(std::uint64_t size, std::uint64_t at, std::uint64_t n) { return at <= size && n <= size - at; }

// The names of the central directory in order, or nothing when its layout is not the plain
// or zip64 one at the offsets the end records give. An error when the end records point past
// the archive's bytes: no valid archive does, and one crafted so is read differently by
// different readers.
Result<std::vector<std::string>> centralDirectoryNames(const std::string& b) {
  const auto outside = [] { return fail("end records point outside the archive"); };
  std::size_t eocd = endRecord(b);
  // An empty list means that the names cannot be told from here, which is not an error: openMemory
  // then sees a count that differs from libzip's and keeps libzip's names.
  if (eocd == std::string::npos) return std::vector<std::string>{};
  std::uint64_t count = readLE(b, eocd + 10, 2);
  std::uint64_t offset = readLE(b, eocd + 16, 4);
  // With a zip64 marker the real values are in the zip64 end record. Its 20-byte locator stands
  // directly before the end record and holds the record's offset at byte 8, hence eocd - 12, read
  // as two 4-byte halves.
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    if (eocd < 20 || b.compare(eocd - 20, 4, "PK\x06\x07") != 0) return std::vector<std::string>{};
    std::uint64_t record = readLE(b, eocd - 12, 4) | (std::uint64_t(readLE(b, eocd - 8, 4)) << 32);
    // 56 bytes is the fixed part of the zip64 end record and covers all fields read below.
    if (!within(b.size(), record, 56)) return outside();
    if (b.compare(record, 4, "PK\x06\x06") != 0) return std::vector<std::string>{};
    count = readLE(b, record + 32, 4) | (std::uint64_t(readLE(b, record + 36, 4)) << 32);
    offset = readLE(b, record + 48, 4) | (std::uint64_t(readLE(b, record + 52, 4)) << 32);
  }
  std::vector<std::string> names;
  std::uint64_t at = offset;
  // The count comes from the archive and may be huge, so nothing is reserved from it. Each round
  // needs 46 more bytes to be present, which ends the loop at the end of b at the latest.
  for (std::uint64_t i = 0; i < count; ++i) {
    // A zip64 offset can be close to the 64-bit maximum, where at + 46 would wrap, so within
    // subtracts instead: for size 100 and at 60 it compares 46 with the 40 bytes left and refuses.
    if (!within(b.size(), at, 46)) return outside();
    if (b.compare(at, 4, "PK\x01\x02") != 0) return std::vector<std::string>{};
    std::uint64_t nameLength = readLE(b, at + 28, 2);
    std::uint64_t rest = nameLength + readLE(b, at + 30, 2) + readLE(b, at + 32, 2);
    if (!within(b.size(), at + 46, rest)) return outside();
    // Copied by its recorded length, so a NUL inside the name survives.
    names.push_back(b.substr(at + 46, nameLength));
    at += 46 + rest;
  }
  return names;
}

// Creates the file or replaces its content. The close is checked as well, because some file
// systems report a failed write only then.
Status writeWholeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(systemError("open " + path));
  if (auto st = writeAll(fd, bytes, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return fail(systemError("close " + path));
  return ok();
}

}  // namespace

// openSource fills mode only for entries whose attributes are marked as Unix ones.
bool ZipEntry::isSymlink() const { return S_ISLNK(mode); }

// ---------------------------------------------------------------- reading

struct ZipArchive::Shared {
  // Guards za and the entry files opened from it, which share state inside libzip. The entry list
  // is complete before an archive is handed out and is read without the lock after that.
  std::mutex mu;
  zip_t* za = nullptr;
  std::string label;          // the path, for messages
  // libzip reads from this buffer without copying it, so it must neither move nor change while za
  // is open.
  std::string memory;         // the bytes behind an archive opened from memory
  std::vector<ZipEntry> entries;

  // Runs before the members are destroyed, so the buffer still exists while libzip lets go of the
  // archive. The last holder, be it an archive or an entry reader, triggers it.
  ~Shared() {
    if (za) zip_discard(za);
  }
};

// Takes over the source: on success the archive owns it, on failure it is freed here. Callers must
// not free it in either case.
Result<ZipArchive> ZipArchive::openSource(std::shared_ptr<Shared> shared, void* sourcePtr) {
  auto* source = static_cast<zip_source_t*>(sourcePtr);
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za) {
    Error e = zipError("open " + shared->label, &error);
    zip_error_fini(&error);
    zip_source_free(source);
    return fail(e);
  }
  zip_error_fini(&error);
  // From here on the destructor of Shared discards the archive, so the error returns below need no
  // cleanup.
  shared->za = za;

  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail(archiveError("open " + shared->label, za));
  shared->entries.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // The raw flag asks for the name as stored, without conversion to UTF-8.
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0)
      return fail(archiveError("open " + shared->label, za));
    ZipEntry e;
    e.index = index;
    // libzip marks which fields it filled in; a field without its mark is not read and the entry
    // keeps its default.
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The high 16 bits are a Unix mode only when the entry says it was made on Unix: 0x81A40000
    // gives 0x81A4, which is 0100644, a regular file with mode 0644.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
      e.mode = attributes >> 16;
    // Entries without a Unix mode can still be recognised by the trailing slash.
    e.isDirectory = (!e.name.empty() && e.name.back() == '/') || S_ISDIR(e.mode);
    shared->entries.push_back(std::move(e));
  }
  return ZipArchive(std::move(shared));
}

namespace {

// A libzip source over the file, or over `length` bytes of it from `offset`. The descriptor
// is ours so that it is close-on-exec whatever libzip does.
Result<zip_source_t*> fileSource(const std::string& path, bool range, std::uint64_t offset,
                                 std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = systemError("stat " + path);
    ::close(fd);
    return fail(e);
  }
  // For the range check below, the order of the tests matters: fileSize - offset is formed only
  // after offset is known not to exceed fileSize. In a file of 1000 bytes, offset 900 with length
  // 200 is refused, as 200 is more than the 100 left.
  auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (!range) {
    offset = 0;
    length = fileSize;
  }
  // libzip reads a length of 0 as "to the end" and an empty file as an empty archive.
  if (length == 0 || offset > fileSize || length > fileSize - offset) {
    ::close(fd);
    return fail("zip: open " + path + ": not a valid zip file");
  }
  // Once this succeeds the stream owns the descriptor, so later cleanup goes through fclose alone;
  // if it fails the descriptor is still ours to close.
  FILE* fp = ::fdopen(fd, "rb");
  if (!fp) {
    Error e = systemError("open " + path);
    ::close(fd);
    return fail(e);
  }
  zip_error_t error;
  zip_error_init(&error);
  // On success the source takes over the stream; on failure the stream stays with us and is closed
  // below.
  zip_source_t* source =
      zip_source_filep_create(fp, offset, static_cast<zip_int64_t>(length), &error);
  if (!source) {
    Error e = zipError("open " + path, &error);
    zip_error_fini(&error);
    std::fclose(fp);
    return fail(e);
  }
  zip_error_fini(&error);
  return source;
}

}  // namespace

Result<ZipArchive> ZipArchive::openFile(const std::string& path) {
  auto source = fileSource(path, false, 0, 0);
  if (!source) return fail(source.error());
  auto shared = std::make_shared<Shared>();
  shared->label = path;
  return openSource(std::move(shared), *source);
}

// For an archive embedded in a larger file; offsets stored in the archive count from the start of
// the range.
Result<ZipArchive> ZipArchive::openFileRange(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) {
  auto source = fileSource(path, true, offset, length);
  if (!source) return fail(source.error());
  auto shared = std::make_shared<Shared>();
  shared->label = path;
  return openSource(std::move(shared), *source);
}

Result<ZipArchive> ZipArchive::openMemory(std::string bytes) {
  auto shared = std::make_shared<Shared>();
  shared->label = "archive in memory";
  if (bytes.empty()) return fail("zip: open " + shared->label + ": not a valid zip file");
  // The bytes go to their final place before the source is made, because the source keeps a
  // pointer into them.
  shared->memory = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(shared->memory.data(), shared->memory.size(), 0, &error);
  if (!source) {
    Error e = zipError("open " + shared->label, &error);
    zip_error_fini(&error);
    return fail(e);
  }
  zip_error_fini(&error);
  // Passes a copy of the pointer: the returned archive refers to the same state, so the names
  // corrected below show up in it.
  auto opened = openSource(shared, source);
  if (!opened) return opened;
  // libzip turns a NUL in a name into a blank: "a\0b" would read as "a b" and name another
  // file. The central directory's own bytes are the name.
  auto names = centralDirectoryNames(shared->memory);
  // This refuses an archive that libzip has already accepted; returning drops the last references
  // and closes it.
  if (!names) return fail("zip: open " + shared->label + ": not a valid zip file: " + names.error().message());
  auto& raw = *names;
  // Names are matched by position, which means something only when both sides list the same number
  // of entries.
  if (raw.size() == shared->entries.size()) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const std::string& seen = shared->entries[i].name;
      if (raw[i].size() != seen.size() || raw[i] == seen) continue;
      // A name is replaced only if each differing byte is a NUL on the raw side and a blank on
      // libzip's. With any other difference libzip's name stays.
      bool onlyNul = true;
      for (std::size_t k = 0; k < seen.size() && onlyNul; ++k)
        onlyNul = raw[i][k] == seen[k] || (raw[i][k] == '\0' && seen[k] == ' ');
      if (onlyNul) shared->entries[i].name = std::move(raw[i]);
    }
  }
  return opened;
}

// The reference lives as long as the shared state, that is while an archive or entry reader still
// holds it.
const std::vector<ZipEntry>& ZipArchive::entries() const { return shared_->entries; }

Result<ZipEntryReader> ZipArchive::openEntry(const ZipEntry& entry, std::uint64_t maxBytes) const {
  std::lock_guard lock(shared_->mu);
  if (entry.index >= shared_->entries.size())
    return fail("zip: " + entry.name + ": no such entry", ErrorKind::notFound);
  // The archive's own record, not the caller's copy, decides.
  const ZipEntry& own = shared_->entries[entry.index];
  // A declared size over the limit is refused before anything is inflated. The header may be
  // wrong, so ZipEntryReader::read counts the real bytes again.
  if (own.size > maxBytes) return fail("zip: " + own.name + ": " + limitText(maxBytes));
  zip_file_t* file = zip_fopen_index(shared_->za, own.index, 0);
  if (!file) return fail(archiveError("open " + own.name, shared_->za));
  return ZipEntryReader(shared_, file, own.name, own.size, maxBytes);
}

Result<std::string> ZipArchive::read(const ZipEntry& entry, std::uint64_t maxBytes) const {
  auto reader = openEntry(entry, maxBytes);
  if (!reader) return fail(reader.error());
  std::string out;
  {
    // The lock is held for this block only: openEntry and the reader's read take the same mutex,
    // which is not recursive. The reservation is bounded, as openEntry has refused sizes above
    // maxBytes.
    std::lock_guard lock(shared_->mu);
    out.reserve(static_cast<std::size_t>(shared_->entries[entry.index].size));
  }
  for (;;) {
    // Grows by one chunk, then trims to what arrived. With full reads a 100000-byte entry takes
    // 65536, 34464 and 0 bytes. The final read of 0 must happen, since that is where the length is
    // checked.
    std::size_t used = out.size();
    out.resize(used + readChunk);
    auto n = reader->read(out.data() + used, readChunk);
    if (!n) return fail(n.error());
    out.resize(used + *n);
    if (*n == 0) break;
  }
  return out;
}

// The source's file pointer becomes null, so its destructor closes nothing and the entry is closed
// exactly once.
ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : shared_(std::move(other.shared_)),
      file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      declaredSize_(other.declaredSize_),
      maxBytes_(other.maxBytes_),
      done_(other.done_) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, since that needs the old archive's mutex, which the
    // next line may let go.
    close();
    shared_ = std::move(other.shared_);
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    declaredSize_ = other.declaredSize_;
    maxBytes_ = other.maxBytes_;
    done_ = other.done_;
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() { close(); }

// May be called repeatedly. A moved-from reader has no shared state but also no file, so it
// returns before touching the mutex.
void ZipEntryReader::close() {
  if (!file_) return;
  std::lock_guard lock(shared_->mu);
  zip_fclose(static_cast<zip_file_t*>(file_));
  file_ = nullptr;
}

// Returns how many bytes were stored, and 0 at the end when n is not 0. Reaching maxBytes exactly
// is allowed: with a limit of 10, ten bytes pass and the eleventh fails.
Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t n) {
  if (!file_) return fail("zip: " + name_ + ": reader is closed");
  if (n == 0) return std::size_t{0};  // not an end: nothing was asked for
  std::lock_guard lock(shared_->mu);
  auto* file = static_cast<zip_file_t*>(file_);
  zip_int64_t got = zip_fread(file, buffer, n);
  if (got < 0) return fail(fileError("read " + name_, file));
  done_ += static_cast<std::uint64_t>(got);
  // Counted as it inflates: a header that understates the size does not get past this.
  if (done_ > maxBytes_) return fail("zip: " + name_ + ": " + limitText(maxBytes_));
  // libzip checks the CRC at the end but not the length.
  if (got == 0 && done_ != declaredSize_)
    return fail("zip: read " + name_ + ": " + std::to_string(done_) + " bytes where the header declares " +
                std::to_string(declaredSize_));
  return static_cast<std::size_t>(got);
}

// ---------------------------------------------------------------- writing

struct ZipWriter::Source {
  // Points back to the Shared that owns this object. Shared lives on the heap, so the pointer
  // stays valid when the ZipWriter is moved.
  Shared* owner = nullptr;
  std::string name;
  bool fromFile = false;
  std::string bytes;
  std::string path;
  // Makes bytes when the archive reaches this entry, after every earlier one was written.
  std::function<Result<std::string>()> generate;
  std::uint64_t size = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  // Set only when a read returned 0, so closing the source can tell a fully read entry from an
  // abandoned one.
  bool atEnd = false;
  zip_error_t error;

  Source() { zip_error_init(&error); }
  ~Source() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }
};

struct ZipWriter::Shared {
  std::mutex mu;
  zip_t* za = nullptr;
  zip_source_t* memorySource = nullptr;  // kept past zip_close to read the result
  std::string path;
  bool closed = false;
  bool zeroStamps = false;
  std::string bytes;
  // libzip holds raw pointers to these, so they must stay until za is closed or discarded, even
  // for an entry that was deleted again.
  std::vector<std::unique_ptr<Source>> sources;
  // Carries the path and cause that libzip's own error lacks; close prefers it for that reason.
  std::optional<Error> sourceError;  // the first file error while writing
  std::function<void(const std::string&, std::uint64_t)> entryWritten;
  std::function<void(const std::string&, std::string_view)> entryData;

  ~Shared() {
    if (za) zip_discard(za);
    if (memorySource) zip_source_free(memorySource);
  }
};

namespace {

// libzip pulls an entry's content through this function. While close runs, the writer's mutex is
// held, so generate, entryData and entryWritten must not call the writer again or they would block
// on it.
zip_int64_t sourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ZipWriter::Source*>(userdata);
  auto remember = [s](Error e) {
    if (!s->owner->sourceError) s->owner->sourceError = std::move(e);
  };
  // Both STAT and OPEN may come first, and either needs the content. The function is swapped out
  // before it is called, so it runs once.
  auto generate = [s, &remember]() -> bool {
    if (!s->generate) return true;
    auto made = std::exchange(s->generate, nullptr)();
    if (!made) {
      remember(made.error());
      zip_error_set(&s->error, ZIP_ER_READ, 0);
      return false;
    }
    s->bytes = std::move(*made);
    s->size = s->bytes.size();
    return true;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (!generate()) return -1;
      // Rewinds, so that the same source can be opened and read again.
      s->offset = 0;
      s->atEnd = false;
      if (s->fromFile) {
        s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
          // errno is saved at once because building the message may change it.
          int code = errno;
          remember(systemError("open " + s->path, code));
          zip_error_set(&s->error, ZIP_ER_OPEN, code);
          return -1;
        }
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->fromFile) {
        ssize_t n;
        do n = ::read(s->fd, data, len);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          int code = errno;
          remember(systemError("read " + s->path, code));
          zip_error_set(&s->error, ZIP_ER_READ, code);
          return -1;
        }
        if (n == 0) s->atEnd = true;
        // The hook sees the bytes before compression, in the pieces libzip asks for.
        if (n > 0 && s->owner->entryData) s->owner->entryData(s->name, std::string_view(static_cast<char*>(data), n));
        s->offset += static_cast<std::uint64_t>(n);
        return n;
      }
      // Hands out at most what is left: 100 bytes with a buffer of 64 go out as 64, 36 and 0, and
      // the 0 marks the end.
      std::uint64_t left = s->bytes.size() - s->offset;
      std::uint64_t n = std::min<std::uint64_t>(left, len);
      std::memcpy(data, s->bytes.data() + s->offset, n);
      if (n > 0 && s->owner->entryData) s->owner->entryData(s->name, std::string_view(static_cast<char*>(data), n));
      s->offset += n;
      if (n == 0) s->atEnd = true;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) {
        ::close(s->fd);
        s->fd = -1;
      }
      // Reports the bytes actually read, which for a file can differ from the size found when it
      // was added.
      if (s->atEnd && s->owner->entryWritten) s->owner->entryWritten(s->name, s->offset);
      return 0;
    case ZIP_SOURCE_STAT: {
      if (!generate()) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the writer owns the context
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Example: a regular file with mode 0644 gives 0x81A40000, one with 0444 adds the read-only bit
// and gives 0x81240001, and a directory with 0755 gives 0x41ED0010. Bits of mode outside 07777 are
// dropped, so they cannot alter the file type.
Status setTimeAndMode(zip_t* za, zip_uint64_t index, const ZipEntryOptions& options,
                      std::uint32_t fileType, std::uint32_t mode, const std::string& name) {
  int rc = options.modified ? zip_file_set_mtime(za, index, *options.modified, 0)
                            : zip_file_set_dostime(za, index, zeroDosTime, zeroDosDate, 0);
  if (rc != 0) return fail(archiveError("add " + name, za));
  std::uint32_t attributes = (fileType | (mode & 07777)) << 16;
  if (fileType == S_IFDIR) attributes |= dosDirectory;
  if (!(mode & S_IWUSR)) attributes |= dosReadOnly;
  if (zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, attributes) != 0)
    return fail(archiveError("add " + name, za));
  return ok();
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Must stand after the definition of Shared, because deleting through the unique_ptr needs the
// complete type. A writer destroyed without close discards its archive.
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::toFile(const std::string& path, bool zeroStamps) {
  auto shared = std::make_unique<Shared>();
  shared->path = path;
  shared->zeroStamps = zeroStamps;
  int code = 0;
  // Existing content is ignored. This call reports failure as a bare code, which is wrapped in a
  // zip_error_t below to get its text.
  shared->za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!shared->za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error e = zipError("create " + path, &error);
    zip_error_fini(&error);
    return fail(e);
  }
  return ZipWriter(std::move(shared));
}

Result<ZipWriter> ZipWriter::toMemory(bool zeroStamps) {
  auto shared = std::make_unique<Shared>();
  shared->zeroStamps = zeroStamps;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source) {
    Error e = zipError("create archive in memory", &error);
    zip_error_fini(&error);
    return fail(e);
  }
  // Takes a second reference: zip_close gives up the archive's own, and the finished bytes are
  // read from the source after that.
  zip_source_keep(source);
  shared->za = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!shared->za) {
    Error e = zipError("create archive in memory", &error);
    zip_error_fini(&error);
    zip_source_free(source);  // the open's reference
    zip_source_free(source);  // ours
    return fail(e);
  }
  zip_error_fini(&error);
  shared->memorySource = source;
  return ZipWriter(std::move(shared));
}

// Common path of the add calls with content. After a failure the archive does not keep the entry.
Status ZipWriter::addSource(const std::string& name, std::unique_ptr<Source> source,
                            const ZipEntryOptions& options, std::uint32_t defaultMode) {
  if (options.level < 0 || options.level > 9)
    return fail("zip: add " + name + ": Deflate level must be 0 to 9");
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return fail("zip: add " + name + ": writer is closed");
  zip_t* za = shared_->za;
  source->owner = shared_.get();
  source->name = name;
  // libzip stores the raw pointer. Moving the unique_ptr into sources later does not change the
  // address it points to.
  zip_source_t* zs = zip_source_function(za, sourceCallback, source.get());
  if (!zs) return fail(archiveError("add " + name, za));
  zip_int64_t added = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_GUESS);
  if (added < 0) {
    // Only a failed add leaves the source with us; after a successful one the archive owns it and
    // freeing it here would be a double free.
    zip_source_free(zs);
    return fail(archiveError("add " + name, za));
  }
  auto index = static_cast<zip_uint64_t>(added);
  // Stored before the steps that can still fail, so the context outlives whatever use libzip makes
  // of it after zip_delete.
  shared_->sources.push_back(std::move(source));
  zip_int32_t method = options.method == ZipMethod::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  Status st = zip_set_file_compression(za, index, method,
                                       options.method == ZipMethod::store ? 0 : options.level) == 0
                  ? ok()
                  : Status(fail(archiveError("add " + name, za)));
  if (st) st = setTimeAndMode(za, index, options, S_IFREG, options.mode.value_or(defaultMode), name);
  if (!st) zip_delete(za, index);
  return st;
}

Status ZipWriter::addBytes(const std::string& name, std::string data,
                           const ZipEntryOptions& options) {
  auto source = std::make_unique<Source>();
  // Taken before the move below empties data.
  source->size = data.size();
  source->bytes = std::move(data);
  return addSource(name, std::move(source), options, 0644);
}

// make is not called here but while close writes the archive; what it captures must live until
// then. Its failure becomes the error of close.
Status ZipWriter::addGenerated(const std::string& name, std::function<Result<std::string>()> make,
                               const ZipEntryOptions& options) {
  auto source = std::make_unique<Source>();
  source->generate = std::move(make);
  return addSource(name, std::move(source), options, 0644);
}

// Only metadata is taken now; the content is opened and read in close, so the file must still be
// there. stat follows links, so a link to a regular file adds the target's content. The file's own
// permissions apply unless the options give a mode.
Status ZipWriter::addFile(const std::string& name, const std::string& sourcePath,
                          const ZipEntryOptions& options) {
  struct stat st;
  if (::stat(sourcePath.c_str(), &st) != 0) return fail(systemError("stat " + sourcePath));
  if (!S_ISREG(st.st_mode)) return fail("zip: add " + name + ": " + sourcePath + " is not a regular file");
  auto source = std::make_unique<Source>();
  source->fromFile = true;
  source->path = sourcePath;
  source->size = static_cast<std::uint64_t>(st.st_size);
  return addSource(name, std::move(source), options, st.st_mode & 07777);
}

// Directories have no Source, so neither callback is called for them.
Status ZipWriter::addDirectory(const std::string& name, const ZipEntryOptions& options) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return fail("zip: add " + name + ": writer is closed");
  zip_t* za = shared_->za;
  zip_int64_t added = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_GUESS);
  if (added < 0) return fail(archiveError("add " + name, za));
  auto index = static_cast<zip_uint64_t>(added);
  Status st = setTimeAndMode(za, index, options, S_IFDIR, options.mode.value_or(0755), name);
  if (!st) zip_delete(za, index);
  return st;
}

// Content flows only during close, so the callback has to be set before it.
void ZipWriter::onEntryData(std::function<void(const std::string&, std::string_view)> callback) {
  std::lock_guard lock(shared_->mu);
  shared_->entryData = std::move(callback);
}

void ZipWriter::onEntryWritten(std::function<void(const std::string&, std::uint64_t)> callback) {
  std::lock_guard lock(shared_->mu);
  shared_->entryWritten = std::move(callback);
}

Status ZipWriter::close() {
  std::lock_guard lock(shared_->mu);
  Shared& w = *shared_;
  if (w.closed) return fail("zip: writer is closed");
  // Set before any work, so a failed close cannot be retried and later adds are refused.
  w.closed = true;
  zip_t* za = std::exchange(w.za, nullptr);
  std::string label = w.memorySource ? std::string("archive in memory") : w.path;

  // libzip would produce no archive here, so the 22-byte end record is written by hand.
  if (zip_get_num_entries(za, 0) == 0) {
    zip_discard(za);
    if (w.memorySource) {
      w.bytes = emptyArchive();
      return ok();
    }
    return writeWholeFile(w.path, emptyArchive());
  }

  // When zip_close fails the archive stays open: its error is read first, then it is discarded. On
  // success za is gone and must not be touched.
  if (zip_close(za) != 0) {
    Error e = w.sourceError ? *w.sourceError : archiveError("write " + label, za);
    zip_discard(za);
    return fail(e);
  }
  if (!w.memorySource) return w.zeroStamps ? clearDosStampsInFile(w.path) : ok();

  // Taken out of the shared state so that the destructor does not free it again; the one release
  // is at the end of this function.
  zip_source_t* source = std::exchange(w.memorySource, nullptr);
  Status st = ok();
  zip_stat_t stat;
  if (zip_source_open(source) != 0) {
    st = fail(zipError("write " + label, zip_source_error(source)));
  } else {
    // The size is only a hint that saves reallocations; the loop below reads until the source
    // returns 0.
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
      w.bytes.reserve(static_cast<std::size_t>(stat.size));
    char buffer[readChunk];
    for (;;) {
      zip_int64_t n = zip_source_read(source, buffer, sizeof buffer);
      if (n < 0) {
        st = fail(zipError("write " + label, zip_source_error(source)));
        break;
      }
      if (n == 0) break;
      w.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    zip_source_close(source);
  }
  zip_source_free(source);
  if (st && w.zeroStamps) st = clearDosStamps(w.bytes);
  return st;
}

// Filled by close for an archive in memory; for one written to a file it stays empty. The bytes
// are moved out, so this is meant to be called once, after close succeeded.
std::string ZipWriter::takeBytes() {
  std::lock_guard lock(shared_->mu);
  return std::move(shared_->bytes);
}

namespace {

// Lowest byte first, the inverse of readLE: 0x0800 in 2 bytes becomes 00 08.
void putLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct deflated {
  std::string data;
  std::uint32_t crc = 0;
  // Compression may run on a worker with no caller to return to, so the error is kept here until
  // produced looks for it.
  Status status = ok();
};

deflated deflateRaw(const std::string& in) {
  deflated out;
  z_stream z{};
  // Negative window bits select a raw deflate stream without zlib header and trailer, which is the
  // form ZIP entries hold.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out.status = fail("zip: deflate: cannot start");
    return out;
  }
  // Sized for the worst case so that a single call with Z_FINISH can end the stream; any result
  // other than Z_STREAM_END is reported as an error.
  out.data.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  z.avail_out = static_cast<uInt>(out.data.size());
  int rc = deflate(&z, Z_FINISH);
  out.data.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) out.status = fail("zip: deflate: " + std::to_string(rc));
  // ZIP stores the CRC of the uncompressed data, hence in and not out.data.
  out.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  return out;
}

// One entry of a DeflateArchiveBuilder.
struct builderEntry {
  std::string name;
  std::string raw;  // until compressed
  // Kept apart because raw is emptied when compression starts, while the headers and the bound
  // still need its length.
  std::uint64_t rawSize = 0;
  deflated packed;
  bool done = false;
};

// The 30 fixed bytes plus the name; finish writes no extra field, and the two must agree for the
// size totals to be right.
std::uint64_t localHeaderSize(const std::string& name) { return 30 + name.size(); }

}  // namespace

struct DeflateArchiveBuilder::Shared {
  mutable std::mutex mu;
  std::condition_variable work, finished;
  // May be reallocated by add while workers compress, so no reference into it may be held across
  // an unlock.
  std::vector<builderEntry> entries;
  std::size_t next = 0;           // the first entry no thread has taken
  std::uint64_t settled = 0;      // exact bytes of the compressed entries
  std::uint64_t pendingBound = 0;  // the most the others can take
  std::size_t pending = 0;
  bool closing = false;
  std::vector<std::thread> threads;

  // Called with the lock held and returns with it held, but compresses without it so that others
  // can go on. The input is moved out first, and the entry is looked up again by index afterwards.
  void compress(std::unique_lock<std::mutex>& lock, std::size_t i) {
    std::string raw = std::move(entries[i].raw);
    lock.unlock();
    deflated packed = deflateRaw(raw);
    std::string().swap(raw);
    lock.lock();
    builderEntry& e = entries[i];
    e.packed = std::move(packed);
    e.done = true;
    // Takes back exactly what add had put in and books the real size. For a 5-byte name, 1000 raw
    // bytes and 400 packed ones, 35 + compressBound(1000) leaves pendingBound and 435 goes to
    // settled.
    pendingBound -= localHeaderSize(e.name) + compressBound(static_cast<uLong>(e.rawSize));
    settled += localHeaderSize(e.name) + e.packed.data.size();
    --pending;
    finished.notify_all();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The condition is tested before sleeping, so work added while the thread was busy is found
      // without a new notification.
      work.wait(lock, [&] { return closing || next < entries.size(); });
      if (closing) return;  // finished, or given up: nothing is waited for
      // The index is taken under the lock, so no two threads get the same entry.
      compress(lock, next++);
    }
  }
};

DeflateArchiveBuilder::DeflateArchiveBuilder(unsigned threads) : shared_(std::make_unique<Shared>()) {
  // More than one thread: the caller reads while they compress. One: the caller compresses.
  if (threads > 1)
    for (unsigned t = 0; t < threads; ++t) shared_->threads.emplace_back([s = shared_.get()] { s->run(); });
}

DeflateArchiveBuilder::~DeflateArchiveBuilder() {
  {
    // closing changes under the mutex; otherwise a worker between its test and its sleep could
    // miss the wake-up and join would hang. Entries nobody has taken are dropped, while a running
    // compression is waited for.
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->work.notify_all();
  for (auto& t : shared_->threads) t.join();
}

Status DeflateArchiveBuilder::add(std::string name, std::string data) {
  // The plain form has 16 bits for a name length and 32 for a size, and all ones in a size is the
  // zip64 marker.
  if (name.size() > 0xFFFF || data.size() >= 0xFFFFFFFFu) return fail("zip: entry too large for the plain form");
  std::unique_lock lock(shared_->mu);
  if (shared_->closing) return fail("zip: archive already finished");
  // A count of 0xFFFF is the zip64 marker too, so 65534 entries are the most.
  if (shared_->entries.size() + 1 >= 0xFFFF) return fail("zip: too many entries for the plain form");
  builderEntry e;
  e.rawSize = data.size();
  e.raw = std::move(data);
  e.name = std::move(name);
  shared_->pendingBound += localHeaderSize(e.name) + compressBound(static_cast<uLong>(e.rawSize));
  ++shared_->pending;
  shared_->entries.push_back(std::move(e));
  // Without workers the entry is compressed here, before add returns.
  if (shared_->threads.empty()) shared_->compress(lock, shared_->next++);
  else shared_->work.notify_one();
  return ok();
}

// Does not wait. It counts local headers and data, but not the directory or the end record that
// finish appends, and it can drop when an entry packs better than its bound.
std::uint64_t DeflateArchiveBuilder::producedAtMost() const {
  std::lock_guard lock(shared_->mu);
  return shared_->settled + shared_->pendingBound;
}

// Waits until every added entry is compressed. A failed one also lowers pending, so the wait ends
// and the loop finds its error; the first in order of adding is returned.
Result<std::uint64_t> DeflateArchiveBuilder::produced() {
  std::unique_lock lock(shared_->mu);
  shared_->finished.wait(lock, [&] { return shared_->pending == 0; });
  for (const auto& e : shared_->entries)
    if (!e.packed.status) return fail(e.packed.status.error());
  return shared_->settled;
}

Result<std::string> DeflateArchiveBuilder::finish() {
  // Must run before the lock below, as produced takes the same mutex.
  auto settled = produced();
  if (!settled) return fail(settled.error());
  std::lock_guard lock(shared_->mu);
  shared_->closing = true;
  shared_->work.notify_all();
  auto& entries = shared_->entries;
  // Adds the end record and one directory header per entry. One entry with a 5-byte name and 400
  // packed bytes gives 435 + 22 + 51 = 508. Checking the total up front ensures that every offset
  // and size below fits its 32-bit field.
  std::uint64_t total = *settled + 22;
  for (const auto& e : entries) total += 46 + e.name.size();
  if (total >= 0xFFFFFFFFu) return fail("zip: archive too large for the plain form");
  std::string out, central;
  out.reserve(static_cast<std::size_t>(total));
  for (auto& e : entries) {
    // Bit 11 of the flags declares the name as UTF-8; it is set only for names with a byte outside
    // ASCII.
    bool utf8 = false;
    for (unsigned char c : e.name) utf8 |= c >= 0x80;
    std::uint32_t flags = utf8 ? 0x0800 : 0;
    // Taken before the local header is appended, as this is the position the directory entry must
    // point to.
    auto offset = static_cast<std::uint32_t>(out.size());
    // Writes both kinds of header, so the fields they share cannot differ. The order of the calls
    // is the layout on disk.
    auto header = [&](std::string& to, bool isCentral) {
      putLE(to, isCentral ? 0x02014b50 : 0x04034b50, 4);
      if (isCentral) putLE(to, (3 << 8) | 20, 2);  // made by Unix
      putLE(to, 20, 2);
      putLE(to, flags, 2);
      putLE(to, 8, 2);
      putLE(to, 0, 4);  // DOS time and date: none
      putLE(to, e.packed.crc, 4);
      putLE(to, static_cast<std::uint32_t>(e.packed.data.size()), 4);
      putLE(to, static_cast<std::uint32_t>(e.rawSize), 4);
      putLE(to, static_cast<std::uint32_t>(e.name.size()), 2);
      // Length of the extra field, which is the last fixed field of a local header.
      putLE(to, 0, 2);
      if (isCentral) {
        putLE(to, 0, 2);               // comment
        putLE(to, 0, 2);               // disk
        putLE(to, 0, 2);               // internal attributes
        putLE(to, 0100644u << 16, 4);  // external: a regular file, 0644
        putLE(to, offset, 4);
      }
      to += e.name;
    };
    header(out, false);
    header(central, true);
    out += e.packed.data;
    // Frees each entry's data once it is copied, so the packed bytes are not all held twice.
    std::string().swap(e.packed.data);
  }
  auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  putLE(out, 0x06054b50, 4);
  // Two 2-byte disk numbers, both 0 for an archive in one piece.
  putLE(out, 0, 4);
  // The count appears twice, for this disk and for the whole archive; with a single disk they are
  // equal.
  putLE(out, static_cast<std::uint32_t>(entries.size()), 2);
  putLE(out, static_cast<std::uint32_t>(entries.size()), 2);
  putLE(out, static_cast<std::uint32_t>(central.size()), 4);
  putLE(out, centralOffset, 4);
  putLE(out, 0, 2);
  return out;
}

}  // namespace qv
