#pragma once
// The project build file build.qv: its records, the JSON form and the older text form (of
// which only the pip block is read), the cleaning of the pip lists, the requirement key and
// the translation of pip options into installer arguments. Stateless and thread-safe.
//
// The file can arrive from the workspace pages or the AI link, so everything here treats
// it as hostile: the JSON form is decoded strictly, and requirements and option values are
// checked before any of them reaches an installer's argument list.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

// The largest build.qv any reader takes, and any rewrite writes: a real one is a few hundred
// bytes, and the file comes from uploads and the AI link.
inline constexpr std::size_t buildFileLimit = 4 << 20;

struct projectPythonConfig {
  std::string Version;   // "version": "3.10" to "3.13"
  std::string Requires;  // "requires": ">=3.N,<3.N+1"

  bool operator==(const projectPythonConfig&) const = default;
};

struct projectPipConfig {
  std::vector<std::string> Options;  // "options": one option name or one value per entry
  std::vector<std::string> Install;  // "install": one requirement per entry

  bool operator==(const projectPipConfig&) const = default;
};

struct projectBuildConfig {
  std::string Name;                     // "name"
  std::string Version;                  // "version"
  std::string Entry;                    // "entry"
  std::vector<std::string> Parameters;  // "parameters": packaging arguments, not interpreted
  projectPythonConfig Python;           // "python"
  projectPipConfig Pip;                 // "pip"

  bool operator==(const projectBuildConfig&) const = default;
};

// The refusal of a file that is neither the JSON form nor holds a pip block.
inline constexpr const char* buildFileFormatError =
    "build.qv 格式无效，pip 配置必须是 JSON 或 pip :{ ... } 格式";

// Reads the file's bytes. The JSON form is taken only when it decodes strictly (one value,
// an object or null, every known key of its expected type; keys match ignoring case);
// otherwise the first pip :{ ... } block of the text form gives the pip lists alone.
// Nothing is checked here: see cleanPipConfig.
Result<projectBuildConfig> parseProjectBuild(std::string_view bytes);

struct cleanedPipConfig {
  std::vector<std::string> options;       // trimmed, blanks dropped
  std::vector<std::string> requirements;  // trimmed, checked, later repeats of a key dropped
};

// Trims and checks both lists; the first bad entry fails the whole call.
Result<cleanedPipConfig> cleanPipConfig(const std::vector<std::string>& options,
                                        const std::vector<std::string>& install);

// The identity of a package across requirement lists ("Requests[security] >= 2.0" ->
// "requests", "zope.interface" -> "zope-interface").
std::string requirementKey(std::string_view requirement);

struct uvInstallOptions {
  std::vector<std::string> arguments;  // installer arguments in token order
  std::string timeout;                 // the --timeout value as written; empty when none
};

// Translates cleaned pip options into uv pip install arguments. Only the accepted options
// pass, each valued one with a separate, checked value token.
Result<uvInstallOptions> parseUVInstallOptions(const std::vector<std::string>& options);

// The file as the system writes it: JSON with four-space indentation, "<", ">" and "&"
// escaped, every key present (lists as []), one line feed at the end.
std::string encodeProjectBuild(const projectBuildConfig& config);

}  // namespace qv
