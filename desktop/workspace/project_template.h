#pragma once
// The one template every new project is made from; its requirement follows the Python
// version (pythonRequirement). createProjectWithProgress itself is a member of the developer
// service (developer.h).
#include <string>
#include <string_view>

#include "common/project_build.h"
#include "common/python_child.h"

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

// The template's build configuration for a project of this name on this Python version.
projectBuildConfig projectTemplateBuild(const std::string& name, const std::string& pythonVersion);

}  // namespace qv
