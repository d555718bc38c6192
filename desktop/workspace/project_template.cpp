// New projects: the template's files and its build configuration.
#include "workspace/project_template.h"

#include "common/python_child.h"

namespace qv {

// Fills a build configuration in which only the project name and the Python version vary: the
// requirement is derived from that same version, so the two agree, while entry, packaging
// arguments and packages are fixed.
projectBuildConfig projectTemplateBuild(const std::string& name, const std::string& pythonVersion) {
  projectBuildConfig c;
  c.Name = name;
  c.Version = "1.0.0";
  c.Entry = projectTemplateEntry;
  c.Parameters = {"-m",        "PyInstaller",   "--onefile", "--clean",   "--noconsole", "--icon",
                  "res/img/logo.ico", "--collect-all", "quorvix",   "--add-data", "res:res"};
  c.Python.Version = pythonVersion;
  c.Python.Requires = pythonRequirement(pythonVersion);
  c.Pip.Options = {"--timeout", "1000"};
  c.Pip.Install = {"quorvix", "pymysql"};
  return c;
}

}  // namespace qv
