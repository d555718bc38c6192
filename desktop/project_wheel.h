#pragma once
// A project's build configuration as packaging sees it: the build file, with its Python
// section settled against the project's bound environment.
#include <string>

#include "base/error.h"
#include "project_build.h"

namespace qv {

class developerService;

// build.qv of the folder as parsed; a missing file is an empty configuration.
Result<projectBuildConfig> readProjectBuildConfig(const std::string& folder);

// The effective configuration: the bound environment's version (else the file's, else
// "3.13"), which must be supported, and its requirement.
Result<projectBuildConfig> effectiveProjectBuildConfig(const developerService& service, const std::string& project,
                                                       const std::string& folder);

}  // namespace qv
