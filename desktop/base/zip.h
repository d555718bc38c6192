#pragma once
// ZIP archives over libzip: reading from a file, a byte range of a file or memory, and
// writing to a file or memory. Each object carries its own libzip handle and lock, so one
// archive may be shared between threads and different archives never touch each other.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

// One entry as the central directory lists it.
struct ZipEntry {
  std::uint64_t index = 0;           // position in archive order
  std::string name;                  // the stored bytes of the name, unconverted
  std::uint64_t size = 0;            // declared decompressed size
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;          // 0 store, 8 deflate, ...
  std::uint32_t mode = 0;            // Unix st_mode from the external attributes; 0 when none
  bool isDirectory = false;          // trailing "/" or a Unix directory mode

  bool isSymlink() const;
};

class ZipEntryReader;

class ZipArchive {
 public:
  static Result<ZipArchive> openFile(const std::string& path);
  // An archive that starts `offset` bytes into the file and is `length` bytes long; its
  // offsets count from its own first byte (a payload appended to a program).
  static Result<ZipArchive> openFileRange(const std::string& path, std::uint64_t offset,
                                          std::uint64_t length);
  static Result<ZipArchive> openMemory(std::string bytes);

  // All entries in archive order.
  const std::vector<ZipEntry>& entries() const;

  // The whole decompressed content. More than maxBytes, declared or actual, is an error;
  // so are damaged data and a checksum mismatch.
  Result<std::string> read(const ZipEntry& entry, std::uint64_t maxBytes) const;
  // A reader for the content in chunks under the same rules.
  Result<ZipEntryReader> openEntry(const ZipEntry& entry, std::uint64_t maxBytes) const;

  struct Shared;

 private:
  explicit ZipArchive(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static Result<ZipArchive> openSource(std::shared_ptr<Shared> shared, void* source);
  std::shared_ptr<Shared> shared_;
};

class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Up to n (> 0) bytes; 0 once the whole entry was read and its checksum and length verified.
  Result<std::size_t> read(char* buffer, std::size_t n);

 private:
  friend class ZipArchive;
  ZipEntryReader(std::shared_ptr<ZipArchive::Shared> shared, void* file, std::string name,
                 std::uint64_t declaredSize, std::uint64_t maxBytes)
      : shared_(std::move(shared)),
        file_(file),
        name_(std::move(name)),
        declaredSize_(declaredSize),
        maxBytes_(maxBytes) {}
  void close();

  std::shared_ptr<ZipArchive::Shared> shared_;
  void* file_ = nullptr;  // zip_file_t
  std::string name_;
  std::uint64_t declaredSize_ = 0;
  std::uint64_t maxBytes_ = 0;
  std::uint64_t done_ = 0;
};

enum class ZipMethod { deflate, store };

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::deflate;
  int level = 0;                         // Deflate level 1..9; 0 is zlib's default
  std::optional<std::uint32_t> mode;     // permission bits; default 0644, a file's own, 0755
  std::optional<std::time_t> modified;   // none: the zero DOS stamp 1980-01-01 00:00

  static ZipEntryOptions deflate(int level = 0) { return {ZipMethod::deflate, level, {}, {}}; }
  static ZipEntryOptions store() { return {ZipMethod::store, 0, {}, {}}; }
  ZipEntryOptions withMode(std::uint32_t m) const {
    auto o = *this;
    o.mode = m;
    return o;
  }
  ZipEntryOptions withModified(std::time_t t) const {
    auto o = *this;
    o.modified = t;
    return o;
  }
};

class ZipWriter {
 public:
  // The file is replaced when close() succeeds; until then it is left as it was.
  // zeroStamps: every entry's DOS time and date fields become 0 after close (libzip cannot
  // store that stamp itself); the modified option is then ignored.
  static Result<ZipWriter> toFile(const std::string& path, bool zeroStamps = false);
  static Result<ZipWriter> toMemory(bool zeroStamps = false);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  Status addBytes(const std::string& name, std::string data, const ZipEntryOptions& options = {});
  // The file is read when the archive is written (close); its size is taken now.
  Status addFile(const std::string& name, const std::string& sourcePath,
                 const ZipEntryOptions& options = {});
  // Content made by make when close() reaches this entry, so it can describe the entries
  // written before it; an error of make fails close().
  Status addGenerated(const std::string& name, std::function<Result<std::string>()> make,
                      const ZipEntryOptions& options = {});
  // name gets a trailing "/" when it has none.
  Status addDirectory(const std::string& name, const ZipEntryOptions& options = {});

  // Called during close() with each piece of an entry's content as it is read, in order.
  void onEntryData(std::function<void(const std::string& name, std::string_view bytes)> callback);
  // Called during close() after each file entry's content was written: its name and size.
  void onEntryWritten(std::function<void(const std::string& name, std::uint64_t bytes)> callback);

  // Writes the archive; the writer takes no more entries afterwards.
  Status close();
  // The archive of a memory writer after close().
  std::string takeBytes();

  struct Shared;
  struct Source;

 private:
  explicit ZipWriter(std::unique_ptr<Shared> shared);
  Status addSource(const std::string& name, std::unique_ptr<Source> source,
                   const ZipEntryOptions& options, std::uint32_t defaultMode);
  std::unique_ptr<Shared> shared_;
};

// An archive of Deflate entries built as they come, in the order added: each entry is
// compressed on one of up to `threads` threads while the caller reads the next, and only its
// compressed bytes are kept. Zero DOS stamps and mode 0644; plain form only (fewer than
// 65,535 entries, under 4 GiB).
class DeflateArchiveBuilder {
 public:
  explicit DeflateArchiveBuilder(unsigned threads);
  DeflateArchiveBuilder(const DeflateArchiveBuilder&) = delete;
  DeflateArchiveBuilder& operator=(const DeflateArchiveBuilder&) = delete;
  ~DeflateArchiveBuilder();

  Status add(std::string name, std::string data);
  // The bytes the entries added so far take in the archive (local headers and compressed
  // data), at most: an entry still being compressed counts as the most Deflate can make of it.
  std::uint64_t producedAtMost() const;
  // The same, exactly: waits for the entries still being compressed.
  Result<std::uint64_t> produced();
  // The whole archive; no entry is taken afterwards.
  Result<std::string> finish();

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace qv
