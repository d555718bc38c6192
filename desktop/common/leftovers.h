#pragma once
// What an export or a first start of an exported program leaves when it is killed: the
// export's work folder in the temporary folder (hundreds of megabytes), the half-written
// file beside its output, the half-unpacked bundle folder. Each of them is locked (flock)
// for as long as its writer lives, so a later start can tell an abandoned one, whose lock
// died with its process, from one in use, and remove only the first kind.
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

inline constexpr const char* exportWorkPrefix = "quorvix-exe-export-";
inline constexpr const char* buildingInfix = ".building-";
inline constexpr const char* extractingSuffix = ".extracting";

// Takes the lock of a node just made (fd open on it), waiting for a sweep that holds it.
// False when a sweep took the node for abandoned and removed it meanwhile: the caller makes
// a new one.
Result<bool> lockFreshNode(int fd, const std::string& path);

// "<temp>/quorvix-exe-export-XXXXXX" (0700) for one export, locked while this lives; the
// destructor removes it whole.
class exportWorkFolder {
 public:
  static Result<exportWorkFolder> create(const std::string& tempDir);
  exportWorkFolder(exportWorkFolder&& other) noexcept;
  exportWorkFolder& operator=(exportWorkFolder&&) = delete;
  exportWorkFolder(const exportWorkFolder&) = delete;
  ~exportWorkFolder();
  const std::string& path() const { return path_; }

 private:
  exportWorkFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

struct leftoverPlaces {
  std::string tempDir;      // export work folders
  std::string exportsDir;   // half-written exported files; empty: none looked for
  std::string bundlesRoot;  // <root>/QuorvixApps: half-unpacked bundles; empty: none
};

// Removes what an interrupted run left in the places, only names this program makes, owned
// by this user and not locked by a running process; each removal is logged. Returns the
// paths removed.
std::vector<std::string> sweepLeftovers(const leftoverPlaces& places);

}  // namespace qv
