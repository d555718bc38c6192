/*
 * Prepares environment lists for Python child processes and holds the versions that deployment and
 * packaging accept. One function copies this process's environment; the other takes such a list,
 * drops variables that would redirect the interpreter and appends fixed settings.
 */
#include "python_child.h"

#include <algorithm>
#include <array>
#include <cctype>

extern char** environ;

namespace qv {

const std::vector<std::string> supportedPythonVersions = {"3.10", "3.11", "3.12", "3.13"};

namespace {
constexpr std::array<std::string_view, 10> removedPythonVariables = {
    "PYTHONHOME",       "PYTHONPATH",          "PYTHONSTARTUP",
    "PYTHONUSERBASE",   "PYTHONEXECUTABLE",    "PYTHONPYCACHEPREFIX",
    "PYTHONDONTWRITEBYTECODE", "__PYVENV_LAUNCHER__", "QUORVIX_APP_SITE_PACKAGES",
    "VIRTUAL_ENV",
};
}  // namespace

EnvList cleanPythonEnv(const EnvList& input) {
  EnvList out;
  out.reserve(input.size() + 5);
  for (const auto& entry : input) {
    // An entry without '=' is its own name, since substr then takes the whole string.
    std::string name = entry.substr(0, entry.find('='));
    // Names are compared in upper case, so "pythonpath=x" is dropped too; the entries that stay
    // keep their spelling.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(removedPythonVariables.begin(), removedPythonVariables.end(), name) !=
        removedPythonVariables.end())
      continue;
    out.push_back(entry);
  }
  for (const char* fixed : {"PYTHONNOUSERSITE=1", "PYTHONFAULTHANDLER=1", "PYTHONUNBUFFERED=1",
                            "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1"})
    out.emplace_back(fixed);
  return out;
}

EnvList currentEnviron() {
  EnvList out;
  // environ can be null, for instance after clearenv, and then the list is empty.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qv
