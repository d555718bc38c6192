#pragma once
// Small file helpers every subsystem uses. Errors carry the failing call and path
// ("open /x: No such file or directory"); a missing file has kind notFound.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv {

// Replaces path atomically: the bytes go to a new temporary file beside it (opened
// exclusively), are flushed to disk, and the file is renamed over path. Missing folders
// are created with mode 0700. On failure the temporary file is gone and an old file at
// path is untouched.
Status saveDeveloperFile(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// The whole file. With a limit, a file longer than limit bytes is an error.
Result<std::string> readFile(const std::filesystem::path& path,
                             std::optional<size_t> limit = std::nullopt);

// The parsed content of a JSON file; read and parse errors are returned as they are.
Result<json::Value> readJSONFile(const std::filesystem::path& path);
// Parses the file and binds it; the result is a read or parse error (nothing bound) or
// the first type mismatch of the binding (the other fields bound).
Status readJSONFile(const std::filesystem::path& path,
                    const std::function<void(json::Reader&)>& bind);

// Compact JSON and one "\n", replaced atomically (mode 0600, missing folders 0700).
Status writeJSONFile(const std::filesystem::path& path, const json::Value& value);

// Symbolic links are followed; any failure of the lookup gives false.
bool fileExists(const std::filesystem::path& path);  // exists and is not a folder
bool dirExists(const std::filesystem::path& path);   // exists and is a folder

// Creates path and its missing ancestors with mode; an existing folder is fine, an
// existing file in the way is an error.
Status makeDirs(const std::filesystem::path& path, mode_t mode);

}  // namespace qv
