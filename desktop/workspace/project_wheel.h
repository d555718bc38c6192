#pragma once
// A project as a Python wheel, and the build configuration packaging sees: the build file,
// with its Python section settled against the project's bound environment.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/project_build.h"

namespace qv {

class developerService;
class ZipWriter;

// The most files and bytes a wheel takes from a project.
inline constexpr std::size_t projectWheelFileLimit = 10000;
inline constexpr std::uint64_t projectWheelByteLimit = 524288000;

// build.qv of the folder as parsed; a missing file is an empty configuration.
Result<projectBuildConfig> readProjectBuildConfig(const std::string& folder);

// The effective configuration: the bound environment's version (else the file's, else
// "3.13"), which must be supported, and its requirement.
Result<projectBuildConfig> effectiveProjectBuildConfig(const developerService& service, const std::string& project,
                                                       const std::string& folder);

// Distribution name of a text: runs of anything but ASCII letters, digits, "." and "_"
// become one "_", and "." and "_" are stripped at both ends. May be empty.
std::string normalizeWheelName(std::string_view text);
// The same with "." as the joiner and the only character stripped; "1.0.0" when empty.
std::string normalizeWheelVersion(std::string_view text);
// Whether pip accepts the (normalised) version.
bool validWheelVersion(std::string_view version);

// The start-up module <package>/main.py: runs the entry (relative to the project, "/"
// separated) as the main script of the package <package>.project.
std::string projectWheelBootstrap(std::string_view entry);

// One Deflate entry without stamp, from a file or from bytes.
Status writeWheelFile(ZipWriter& archive, const std::string& source, const std::string& name);
Status writeWheelBytes(ZipWriter& archive, const std::string& name, std::string bytes);

struct projectWheel {
  std::string path;
  projectBuildConfig config;  // effective
};

// Writes <dist>-<version>-py3-none-any.whl into output. On failure no wheel of that name is
// left there.
Result<projectWheel> buildProjectWheel(const developerService& service, const std::string& project,
                                       const std::string& folder, const std::string& output);

// What the export form starts with: name, version, outputName and icon.
Result<nlohmann::ordered_json> projectExportDefaults(const developerService& service, const std::string& project);

}  // namespace qv
