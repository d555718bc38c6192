#pragma once
// The one template every new project is made from, and the rule that turns a Python version
// into a build file's requirement. createProjectWithProgress itself is a member of the
// developer service (developer.h).
#include <string>
#include <string_view>

#include "project_build.h"

namespace qv {

inline constexpr const char* projectTemplateEntry = "__init__.py";
inline constexpr const char* projectTemplateInit = "# Quorvix Windows project\n\nprint('Hello Quorvix')\n";
// The embedded icon every project gets as res/img/logo.ico (scripts/make-project-icon).
inline constexpr const char* projectIconResource = "resources/project/logo.ico";
inline constexpr const char* projectDefaultPythonVersion = "3.13";

inline constexpr const char* projectExistsMessage = "工程已存在";
inline constexpr const char* environmentReadyMessage = "Python 环境已就绪";
inline constexpr const char* writingProjectFilesMessage = "生成工程文件";
inline constexpr const char* projectCreatedMessage = "工程创建完成";

// ">=3.N,<3.N+1" for a trimmed "3.N" whose N reads as a decimal integer (leading zeros
// dropped, a sign allowed); empty for anything else.
std::string pythonRequirement(std::string_view version);

// The template's build configuration for a project of this name on this Python version.
projectBuildConfig projectTemplateBuild(const std::string& name, const std::string& pythonVersion);

}  // namespace qv
