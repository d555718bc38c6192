// New projects: the template's files and its build configuration.
#include "project_template.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace qv {

// Trims the text, splits it at the first dot and rejects a second one, so " 3.12 " gives
// ">=3.12,<3.13" while "3.12.1" and "4.0" give an empty string.
std::string pythonRequirement(std::string_view version) {
  std::string_view text = trimSpace(version);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.substr(0, dot) != "3") return {};
  std::string_view minor = text.substr(dot + 1);
  if (minor.find('.') != std::string_view::npos) return {};
  bool negative = false;
  // One sign is taken off by hand because from_chars takes a minus but no plus; "3.+7" reads as 7.
  if (!minor.empty() && (minor.front() == '+' || minor.front() == '-')) {
    negative = minor.front() == '-';
    minor.remove_prefix(1);
  }
  // A second sign must stop here: from_chars would read the rest of "--5" as -5, and the negation
  // below would make it 5.
  if (minor.empty() || minor.front() == '+' || minor.front() == '-') return {};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  // The end check refuses trailing text such as "3.12rc1", where parsing stops at the r; ec covers
  // overflow.
  if (ec != std::errc() || end != minor.data() + minor.size()) return {};
  if (negative) n = -n;
  // The next minor version must be a number too.
  if (n == std::numeric_limits<std::int64_t>::max()) return {};
  return ">=3." + std::to_string(n) + ",<3." + std::to_string(n + 1);
}

projectBuildConfig projectTemplateBuild(const std::string& name, const std::string& pythonVersion) {
  projectBuildConfig c;
  c.Name = name;
  c.Version = "1.0.0";
  c.Entry = projectTemplateEntry;
  c.Parameters = {"-m",        "PyInstaller",   "--onefile", "--clean",   "--noconsole", "--icon",
                  "res/img/logo.ico", "--collect-all", "quorvix",   "--add-data", "res:res"};
  c.Python.Version = pythonVersion;
  // Stays empty when the version isn't of the "3.N" form.
  c.Python.Requires = pythonRequirement(pythonVersion);
  c.Pip.Options = {"--timeout", "1000"};
  c.Pip.Install = {"quorvix", "pymysql"};
  return c;
}

}  // namespace qv
