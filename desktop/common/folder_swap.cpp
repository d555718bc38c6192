/*
 * Settles a folder swap that was cut short, judging by what is on disk. With both folders present,
 * only the caller's newInPlace permits deleting the backup. settleSwapBackup does not sync
 * anything, so a caller that needs its rename to survive a power loss calls syncFolderEntries on
 * the parent folder.
 */
#include "common/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qv {

namespace {

// Whether anything is at path, links not followed; a lookup that fails otherwise is an error.
Result<bool> present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(systemError("lstat " + path));
}

}  // namespace

Status syncFolderEntries(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + dir));
  // The status is built before close, which may change errno.
  Status st = ::fsync(fd) == 0 ? ok() : fail(systemError("sync " + dir));
  ::close(fd);
  return st;
}

Result<swapBackup> settleSwapBackup(const std::string& backup, const std::string& target, bool newInPlace,
                                    const folderRename& rename) {
  auto hasBackup = present(backup);
  if (!hasBackup) return fail(hasBackup.error());
  if (!*hasBackup) return swapBackup::none;
  auto hasTarget = present(target);
  if (!hasTarget) return fail(hasTarget.error());
  if (!*hasTarget) {
    // The target may have appeared since the lookup; RENAME_NOREPLACE then fails with EEXIST
    // instead of replacing it.
    int rc = rename ? rename(backup, target, RENAME_NOREPLACE)
                    : ::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0) return fail(systemError("rename " + backup + " " + target));
    return swapBackup::restored;
  }
  if (!newInPlace) return swapBackup::kept;
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (ec) return fail(systemError("remove " + backup, ec.value()));
  return swapBackup::removed;
}

}  // namespace qv
