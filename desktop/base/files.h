#pragma once
// Small file helpers every subsystem uses. Errors carry the failing call and path
// ("open /x: No such file or directory"); a missing file has kind notFound.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv {

// How writeFileAtomically names and finishes its temporary file.
struct AtomicWrite {
  mode_t mode = 0600;        // of the new file
  mode_t folderMode = 0700;  // of missing folders, which are created
  // The temporary file is "<folder of path>/<tempPrefix><random digits>", opened
  // exclusively, so writers never share one...
  std::string tempPrefix = ".quorvix-tmp-";
  // ...unless fixedSuffix is set: then it is "<path><fixedSuffix>", and a left-over of an
  // earlier crash is removed first. For files with one writer at a time.
  std::string fixedSuffix;
  // Also flushes the folder after the rename, so the rename itself survives a crash. A
  // failure there is not reported: the new file is already in place.
  bool syncFolder = false;
  // Flushes the new file before the rename. Off only for files rewritten at every start,
  // where a lost copy is simply written again.
  bool syncFile = true;
  // Sets mode on the temporary file itself, so the umask cannot narrow it: for replacing a
  // file whose own mode must survive.
  bool exactMode = false;
};

// Replaces path atomically: the bytes go to a temporary file beside it, are flushed to
// disk, and the file is renamed over path. On failure the temporary file is gone and an
// old file at path is untouched.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicWrite& how);

// Temporary files of unique name ("<tempPrefix><digits>") are locked while their write
// runs; every such write first removes those of exactly that form in its folder that no
// running write holds, the left-overs of a killed process.

// The random part of a unique temporary name, and whether text is exactly such a part. Only
// "<prefix><those digits>" is ever taken for a left-over, so files of other names that merely
// share the prefix stay.
std::string randomDigits();
bool isTemporaryDigits(std::string_view text);

// writeFileAtomically with a unique temporary name and missing folders made 0700.
Status saveDeveloperFile(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// Removes the left-over temporary files of saveDeveloperFile in folder (at start, before
// the first save).
void removeStaleSaves(const std::filesystem::path& folder);

// Removes a file or a folder with everything in it; a path that is not there is no error.
Status removeTree(const std::string& path);

// Removes the regular files "<prefix>...<suffix>" in folder that no process holds under
// flock: the left-overs of writers that died (a writer keeps its file locked while it runs).
void removeUnlockedFiles(const std::filesystem::path& folder, const std::string& prefix, std::string_view suffix);

// Writes all of bytes to fd, going on after interrupted and partial writes. The error
// names what was written to ("write <what>: <reason>").
Status writeAll(int fd, std::string_view bytes, const std::string& what);

// Hands the file's content to take piece by piece, in order; an error of take ends the
// reading and is returned as it is.
Status readFileChunks(const std::filesystem::path& path,
                      const std::function<Status(std::string_view chunk)>& take);

// readFileChunks on the file itself, for paths other people can change: opened without
// blocking and without following a link in its place, and anything but a regular file is an
// error before the first byte.
Status readOwnFileChunks(const std::filesystem::path& path,
                         const std::function<Status(std::string_view chunk)>& take);

// The largest settings or state file read: far more than they hold, far less than a
// memory problem.
inline constexpr size_t stateFileLimit = 4 << 20;

// The whole of a regular file. It is opened without blocking, and anything else in its
// place (a FIFO, a device, a folder) is an error. With a limit, a file longer than limit
// bytes is an error.
Result<std::string> readFile(const std::filesystem::path& path,
                             std::optional<size_t> limit = std::nullopt);

// The parsed content of a JSON file read as readFile does; read and parse errors are
// returned as they are.
Result<json::Value> readJSONFile(const std::filesystem::path& path,
                                 std::optional<size_t> limit = std::nullopt);
// Parses the file and binds it; the result is a read or parse error (nothing bound) or
// the first type mismatch of the binding (the other fields bound).
Status readJSONFile(const std::filesystem::path& path,
                    const std::function<void(json::Reader&)>& bind,
                    std::optional<size_t> limit = std::nullopt);

// Compact JSON and one "\n", replaced atomically and flushed (mode 0600, missing folders
// 0700).
Status writeJSONFile(const std::filesystem::path& path, const json::Value& value);

// Symbolic links are followed; any failure of the lookup gives false.
bool fileExists(const std::filesystem::path& path);  // exists and is not a folder
bool dirExists(const std::filesystem::path& path);   // exists and is a folder

// Creates path and its missing ancestors with mode; an existing folder is fine, an
// existing file in the way is an error.
Status makeDirs(const std::filesystem::path& path, mode_t mode);

// Removes a folder and all below it when it goes out of scope, unless path was cleared.
struct FolderGuard {
  std::string path;
  ~FolderGuard();
};
// The names in a folder ("." and ".." left out), in byte order.
Result<std::vector<std::string>> sortedDirectoryNames(const std::string& dir);

// Visits everything below root depth-first, each folder's entries in byte order, links not
// followed: visit gets the path relative to root ("/" separated), the full path and the
// entry's lstat; for a folder, true enters it. An error of visit ends the walk as it is.
using treeVisitor = std::function<Result<bool>(const std::string& relative, const std::string& full,
                                               const struct stat& info)>;
Status walkTree(const std::string& root, const treeVisitor& visit);

}  // namespace qv
