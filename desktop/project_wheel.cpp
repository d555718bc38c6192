// Build configuration of packaged projects.
#include "project_wheel.h"

#include <algorithm>

#include "base/files.h"
#include "developer.h"
#include "project_template.h"
#include "python_child.h"

namespace qv {

Result<projectBuildConfig> readProjectBuildConfig(const std::string& folder) {
  auto bytes = readFile(folder + "/build.qv", stateFileLimit);
  if (!bytes) {
    // Only a missing file counts as an empty configuration; other read errors go to the caller, so
    // an unreadable file isn't mistaken for defaults.
    if (bytes.error().is(ErrorKind::notFound)) return projectBuildConfig{};
    return fail(bytes.error());
  }
  return parseProjectBuild(*bytes);
}

Result<projectBuildConfig> effectiveProjectBuildConfig(const developerService& service, const std::string& project,
                                                       const std::string& folder) {
  auto config = readProjectBuildConfig(folder);
  if (!config) return config;
  // A bound environment wins even over a valid version in the file.
  if (auto env = service.projectEnvironment(project)) config->Python.Version = env->PythonVersion;
  // The default needs both fields empty; a file with only Requires keeps its empty version and
  // fails the check below.
  if (config->Python.Version.empty() && config->Python.Requires.empty()) config->Python.Version = "3.13";
  const auto& supported = supportedPythonVersions;
  if (std::find(supported.begin(), supported.end(), config->Python.Version) == supported.end())
    return fail("build.qv 中的 Python 版本无效: " + config->Python.Version);
  // Replaces whatever Requires the file had, so the two fields agree: "3.12" gives ">=3.12,<3.13".
  config->Python.Requires = pythonRequirement(config->Python.Version);
  return config;
}

}  // namespace qv
