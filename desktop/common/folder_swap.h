#pragma once
// A folder replaced by a new one in two renames: the old folder moves to a backup name, the
// new one into its place, then the backup goes. A process killed between the steps leaves the
// backup behind; this puts it right without ever removing the last copy of the data.
#include <functional>
#include <string>

#include "base/error.h"

namespace qv {

// Flags as renameat2's.
using folderRename = std::function<int(const std::string& from, const std::string& to, unsigned flags)>;

enum class swapBackup {
  none,      // there was no backup
  restored,  // the target was missing: the backup is back in its place
  removed,   // the new folder is whole in its place: the backup is gone
  kept,      // neither can be shown: the backup stays where it is
};

// Flushes a folder's entries, so renames and new files in it survive a crash of the machine.
Status syncFolderEntries(const std::string& dir);

// newInPlace: the caller knows the new folder was moved into the target. A missing target
// always gets its backup back, whatever newInPlace says. rename: none for renameat2 itself.
Result<swapBackup> settleSwapBackup(const std::string& backup, const std::string& target, bool newInPlace,
                                    const folderRename& rename = {});

}  // namespace qv
