#include "common/project_build.h"

#include <re2/re2.h>

#include <cstdint>
#include <set>

#include "base/json.h"
#include "base/strings.h"

namespace qv {
namespace {

// ---------------------------------------------------------------- patterns
// Compiled once, on first use; RE2 matches in time linear in the input, which matters for
// files that come from the network.

const RE2& blockPattern() {
  static const RE2 re(R"((?is)\bpip\s*:?\s*\{(.*?)\})");
  return re;
}
const RE2& optionsPattern() {
  static const RE2 re(R"((?im)^\s*options\s+(.+)$)");
  return re;
}
const RE2& installPattern() {
  static const RE2 re(R"re((?im)^\s*install\s+"([^"]+)"\s*$)re");
  return re;
}
const RE2& tokenPattern() {
  static const RE2 re(R"re("([^"]*)")re");
  return re;
}
const RE2& requirementPattern() {
  static const RE2 re(
      R"(^[A-Za-z0-9][A-Za-z0-9._-]*(?:\[[A-Za-z0-9,._-]+\])?)"
      R"((?:\s*(?:===|==|~=|!=|<=|>=|<|>)\s*[^\s;]+)?(?:\s*;\s*.+)?$)");
  return re;
}

// Group 1 of every match of re in text, left to right. Matching from an offset of the whole
// text keeps "^" and "\b" seeing the characters before it.
std::vector<std::string> allGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= input.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// ---------------------------------------------------------------- JSON form

// Go-style key matching: ASCII letters ignore case, and the two non-ASCII letters whose
// case folding reaches ASCII ("ſ" for s, the Kelvin sign for k) match too.
bool keyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Each decoder returns false on a value of the wrong type; one such value anywhere makes the
// whole JSON reading fail, so the text form gets its turn.
bool decodeText(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

// null empties the list; a null element reads as "".
bool decodeList(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    std::string text;
    if (!decodeText(item, text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

// Members are applied in document order, so a repeated key (in any case) wins by coming last;
// a repeated section merges into what the earlier one set. Unknown keys are not looked at.
template <class Bind>
bool decodeObject(const json::Value& v, Bind&& bind) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!bind(it.key(), it.value())) return false;
  return true;
}

bool decodePython(const json::Value& v, projectPythonConfig& py) {
  return decodeObject(v, [&](const std::string& key, const json::Value& value) {
    if (keyMatches(key, "version")) return decodeText(value, py.Version);
    if (keyMatches(key, "requires")) return decodeText(value, py.Requires);
    return true;
  });
}

bool decodePip(const json::Value& v, projectPipConfig& pip) {
  return decodeObject(v, [&](const std::string& key, const json::Value& value) {
    if (keyMatches(key, "options")) return decodeList(value, pip.Options);
    if (keyMatches(key, "install")) return decodeList(value, pip.Install);
    return true;
  });
}

bool decodeBuildJSON(std::string_view bytes, projectBuildConfig& cfg) {
  // nlohmann skips a byte-order mark; the file format does not allow one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  auto value = json::parse(bytes);
  if (!value) return false;
  return decodeObject(*value, [&](const std::string& key, const json::Value& v) {
    if (keyMatches(key, "name")) return decodeText(v, cfg.Name);
    if (keyMatches(key, "version")) return decodeText(v, cfg.Version);
    if (keyMatches(key, "entry")) return decodeText(v, cfg.Entry);
    if (keyMatches(key, "parameters")) return decodeList(v, cfg.Parameters);
    if (keyMatches(key, "python")) return decodePython(v, cfg.Python);
    if (keyMatches(key, "pip")) return decodePip(v, cfg.Pip);
    return true;
  });
}

// ---------------------------------------------------------------- text form

Result<projectBuildConfig> parseTextForm(std::string_view bytes) {
  // RE2 matches no "." on a broken UTF-8 byte; as U+FFFD it is one character like any other.
  std::string text = toValidUTF8(bytes);
  re2::StringPiece block;
  if (!RE2::PartialMatch(text, blockPattern(), &block)) return fail(buildFileFormatError);
  std::string_view content(block.data(), block.size());

  projectBuildConfig cfg;
  re2::StringPiece line;
  if (RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), optionsPattern(),
                        &line))
    cfg.Pip.Options = allGroups(tokenPattern(), std::string_view(line.data(), line.size()));
  cfg.Pip.Install = allGroups(installPattern(), content);
  return cfg;
}

// ---------------------------------------------------------------- checks

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Characters a shell or a batch file would act on, and line breaks.
constexpr std::string_view refusedValueCharacters("\r\n\0&|<>^%!", 10);

// strconv.Atoi semantics: an optional sign, then at least one decimal digit, nothing else.
bool parseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

enum class OptionKind { flag, timeout, valued };

struct AcceptedOption {
  std::string_view name;
  OptionKind kind;
  std::string_view installerName;  // what the installer is given
};

constexpr AcceptedOption acceptedOptions[] = {
    {"--timeout", OptionKind::timeout, ""},
    {"--upgrade", OptionKind::flag, "--upgrade"},
    {"--no-cache", OptionKind::flag, "--no-cache"},
    {"--index-url", OptionKind::valued, "--index-url"},
    {"--extra-index-url", OptionKind::valued, "--extra-index-url"},
    {"--find-links", OptionKind::valued, "--find-links"},
    {"--trusted-host", OptionKind::valued, "--allow-insecure-host"},
};

const AcceptedOption* acceptedOption(std::string_view token) {
  for (const auto& option : acceptedOptions)
    if (option.name == token) return &option;
  return nullptr;
}

}  // namespace

Result<projectBuildConfig> parseProjectBuild(std::string_view bytes) {
  projectBuildConfig cfg;
  if (decodeBuildJSON(bytes, cfg)) return cfg;
  return parseTextForm(bytes);
}

Result<cleanedPipConfig> cleanPipConfig(const std::vector<std::string>& options,
                                        const std::vector<std::string>& install) {
  cleanedPipConfig out;
  for (const auto& raw : options) {
    std::string_view option = trimSpace(raw);
    if (option.empty()) continue;
    if (hasLineBreakOrNul(option)) return fail("build.qv 的 pip options 包含非法字符");
    out.options.emplace_back(option);
  }
  std::set<std::string> seen;
  for (const auto& raw : install) {
    std::string_view requirement = trimSpace(raw);
    // The marker part of the pattern takes any character but a line feed; a carriage
    // return or NUL must not reach the installer either.
    if (hasLineBreakOrNul(requirement) ||
        !RE2::PartialMatch(re2::StringPiece(requirement.data(), requirement.size()),
                           requirementPattern()))
      return fail("build.qv 中的 pip 依赖格式无效: " + std::string(requirement));
    if (!seen.insert(requirementKey(requirement)).second) continue;
    out.requirements.emplace_back(requirement);
  }
  return out;
}

std::string requirementKey(std::string_view requirement) {
  std::string_view text = trimSpace(requirement);
  text = text.substr(0, text.find_first_of("[<>=!~ ;@"));
  std::string key;
  key.reserve(text.size());
  // Names that pass the requirement pattern are ASCII, so ASCII lower case is enough.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_' || c == '.') c = '-';
    key += c;
  }
  return key;
}

Result<uvInstallOptions> parseUVInstallOptions(const std::vector<std::string>& options) {
  uvInstallOptions out;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& token = options[i];
    const AcceptedOption* option = acceptedOption(token);
    if (!option) return fail("暂不支持 build.qv 中的 pip 选项: " + token);
    if (option->kind == OptionKind::flag) {
      out.arguments.emplace_back(option->installerName);
      continue;
    }
    std::string_view value = i + 1 < options.size() ? trimSpace(options[i + 1]) : "";
    if (value.empty()) return fail("pip 选项 " + token + " 缺少参数");
    ++i;
    if (option->kind == OptionKind::timeout) {
      int64_t seconds = 0;
      if (!parseDecimal(value, seconds) || seconds < 1 || seconds > 86400)
        return fail("pip --timeout 必须是 1 到 86400 之间的整数");
      out.timeout = std::string(value);
      continue;
    }
    // A value that begins with "-" would be read by the installer as an option of its own.
    if (value.front() == '-' ||
        value.find_first_of(refusedValueCharacters) != std::string_view::npos)
      return fail("pip 选项 " + token + " 的参数包含非法字符");
    out.arguments.emplace_back(option->installerName);
    out.arguments.emplace_back(value);
  }
  return out;
}

std::string encodeProjectBuild(const projectBuildConfig& config) {
  auto list = [](const std::vector<std::string>& items) {
    json::Value v = json::Value::array();
    for (const auto& item : items) v.push_back(item);
    return v;
  };
  json::Value python = json::Value::object();
  python["version"] = config.Python.Version;
  python["requires"] = config.Python.Requires;
  json::Value pip = json::Value::object();
  pip["options"] = list(config.Pip.Options);
  pip["install"] = list(config.Pip.Install);

  json::Value root = json::Value::object();
  root["name"] = config.Name;
  root["version"] = config.Version;
  root["entry"] = config.Entry;
  root["parameters"] = list(config.Parameters);
  root["python"] = std::move(python);
  root["pip"] = std::move(pip);
  return json::write(root, json::Layout::indented(4, true));
}

}  // namespace qv
