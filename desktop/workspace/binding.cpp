// Which interpreter a project runs on: the environment bound in .quorvix/environment.json,
// the build file's Python section that follows it, the deletion of unbound environments and
// the SDK source folder project processes import the SDK from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "common/project_build.h"
#include "platform/platform.h"
#include "workspace/developer.h"
#include "workspace/project_template.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* bindingFile = ".quorvix/environment.json";
constexpr const char* sdkMarker = "quorvix/windows/ui/web_window.py";
// A binding is one short object; anything much larger is not one.
constexpr size_t bindingLimit = 64 * 1024;

#ifndef QV_DEFAULT_SDK_SOURCE
#define QV_DEFAULT_SDK_SOURCE ""
#endif

struct binding {
  std::string environmentId;
};

// The content of a regular file. Anything else (a FIFO, a device) is refused without being
// read: a project list must not hang on a file someone put there.
Result<std::string> readRegularFile(const std::string& path, int extraFlags, std::optional<size_t> limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  if (fd < 0) return fail(systemError("open " + path));
  struct stat st {};
  std::string bytes;
  Status result = ok();
  if (::fstat(fd, &st) != 0) {
    result = fail(systemError("stat " + path));
  } else if (!S_ISREG(st.st_mode)) {
    result = fail("open " + path + ": not a regular file");
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fail(systemError("read " + path));
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      if (limit && bytes.size() > *limit) {
        result = fail(path + ": longer than " + std::to_string(*limit) + " bytes");
        break;
      }
    }
  }
  ::close(fd);
  if (!result) return fail(result.error());
  return bytes;
}

// The binding's bound id; the read error (notFound for a missing file) or the decode error.
Result<binding> readBinding(const std::string& path) {
  auto bytes = readRegularFile(path, O_NOFOLLOW, bindingLimit);
  if (!bytes) return fail(bytes.error());
  auto value = json::parse(*bytes);
  if (!value) return fail(value.error());
  binding b;
  json::Reader r(*value);
  r.field("environmentId", b.environmentId);
  if (auto st = r.status(); !st) return fail(st.error());
  return b;
}

// ---------------------------------------------------------------- build.qv, value by value
//
// The Python-section update must leave every other value as the user wrote it (numbers
// such as 1.50 included), so the file is read member by member, each value kept as compact
// JSON text with its literals as written, and re-indented on the way out.

constexpr const char* buildTooDeep = "build.qv 嵌套超过 512 层，未更新 Python 配置";
constexpr const char* buildRewriteTooLarge = "build.qv 改写后超过 4 MB，未更新 Python 配置";
static_assert(json::maxDepth == 512 && buildFileLimit == 4 << 20, "the messages name both limits");

std::string encodeString(const std::string& s) { return json::write(json::Value(s)); }

// Splits a top-level object into its members' compact values; the last of a duplicate key
// wins. notObject when the text is valid JSON of another kind or no JSON at all; tooDeep
// when a member other than "python" nests deeper than the JSON reader takes anywhere else.
// A "python" that deep is no Python section and is replaced whole, so it is passed over by
// its depth alone and left out of members.
class memberReader : public nlohmann::json_sax<json::Value> {
 public:
  std::map<std::string, std::string> members;  // byte order of the keys
  bool notObject = false;
  bool tooDeep = false;

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& literal) override { return scalar(literal); }
  bool string(string_t& v) override { return scalar(encodeString(v)); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override { return open('{'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_object() override { return close('}'); }
  bool end_array() override { return close(']'); }
  bool key(string_t& k) override {
    if (skipped_ > 0) return true;
    if (open_.size() == 1) {
      key_ = k;
      current_.clear();
      return true;
    }
    if (!open_.back().empty) current_ += ',';
    open_.back().empty = false;
    current_ += encodeString(k);
    current_ += ':';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse();
  }

 private:
  struct level {
    bool array;
    bool empty;
  };

  // The separator before a value; the top level takes none but the object.
  bool beforeValue() {
    if (open_.empty()) return refuse();
    level& top = open_.back();
    if (top.array && !top.empty) current_ += ',';
    top.empty = false;
    return true;
  }
  bool scalar(std::string_view text) {
    if (skipped_ > 0) return true;
    if (!beforeValue()) return false;
    current_ += text;
    completeMember();
    return true;
  }
  bool open(char bracket) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (open_.empty()) {
      if (bracket != '{') return refuse();
      open_.push_back({false, true});
      return true;
    }
    if (!beforeValue()) return false;
    if (open_.size() >= json::maxDepth) {
      if (key_ != "python") {
        tooDeep = true;
        return false;
      }
      // The levels of the member open so far, and this one.
      skipped_ = open_.size();
      open_.resize(1);
      current_.clear();
      return true;
    }
    open_.push_back({bracket == '[', true});
    current_ += bracket;
    return true;
  }
  bool close(char bracket) {
    if (skipped_ > 0) {
      if (--skipped_ == 0) members.erase(key_);
      return true;
    }
    open_.pop_back();
    if (open_.empty()) return true;
    current_ += bracket;
    completeMember();
    return true;
  }
  // A value that ends at the top object's level is a whole member.
  void completeMember() {
    if (open_.size() == 1) members[key_] = std::move(current_), current_.clear();
  }
  bool refuse() {
    notObject = true;
    return false;
  }

  std::vector<level> open_;
  std::string key_;
  std::string current_;
  size_t skipped_ = 0;  // levels still open in a "python" passed over
};

// Appends a compact value indented as a value at the level. False as soon as out is longer
// than limit: deep values grow by four blanks a level on every line.
bool appendIndented(std::string_view compact, int level, std::string& out, size_t limit) {
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(level) * 4, ' ');
  };
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) out += compact[++i];
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c == '{' || c == '[') {
      out += c;
      if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
        out += compact[++i];
      } else {
        ++level;
        newline();
      }
    } else if (c == '}' || c == ']') {
      --level;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
    if (out.size() > limit) return false;
  }
  return true;
}

bool pythonSectionSays(const std::string& section, const std::string& version, const std::string& requires_) {
  auto value = json::parse(section);
  if (!value || !value->is_object()) return false;
  projectPythonConfig python;
  json::Reader r(*value);
  r.field("version", python.Version);
  r.field("requires", python.Requires);
  return r.status() && python.Version == version && python.Requires == requires_;
}

}  // namespace

bool isAIProjectName(std::string_view name) {
  if (name.size() != 35 || name.substr(0, 3) != "ai_") return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---------------------------------------------------------------- SDK source

std::string resolveSDKSourceCandidates(const std::vector<std::string>& candidates) {
  std::set<std::string> examined;
  for (const auto& candidate : candidates) {
    std::string text(trimSpace(candidate));
    if (text.empty()) continue;
    std::error_code ec;
    fs::path folder = fs::absolute(text, ec);
    if (ec) continue;
    std::string clean = folder.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (!examined.insert(clean).second) continue;
    if (fileExists(clean + "/pyproject.toml") && fileExists(clean + "/" + sdkMarker)) return clean;
  }
  return {};
}

std::string resolveLocalSDKSource(const EnvList& environ) {
  std::string fromEnvironment;
  const std::string name = "QUORVIX_SDK_SOURCE=";
  for (const auto& entry : environ)
    if (entry.compare(0, name.size(), name) == 0) fromEnvironment = entry.substr(name.size());
  return resolveSDKSourceCandidates({fromEnvironment, QV_DEFAULT_SDK_SOURCE});
}

std::string resolveInstalledSDKSource(const std::string& serviceRuntime) {
  if (serviceRuntime.empty()) return {};
  auto site = platform::findSitePackagesDir(serviceRuntime);
  if (!site || !fileExists(*site + "/" + sdkMarker)) return {};
  return *site;
}

std::string resolveSDKSource(const EnvList& environ, const std::string& serviceRuntime) {
  std::string local = resolveLocalSDKSource(environ);
  return local.empty() ? resolveInstalledSDKSource(serviceRuntime) : local;
}

std::string sdkToolPython(const std::string& python) { return python; }

// ---------------------------------------------------------------- interpreter and binding

Result<std::string> developerService::pythonForProject(const std::string& project) const {
  auto path = filePath(project, bindingFile);
  if (!path) return path;
  auto bound = readBinding(*path);
  if (!bound) {
    if (bound.error().is(ErrorKind::notFound)) {
      if (!isAIProjectName(project) && !python.empty() && fileExists(python)) return python;
      return fail("工程尚未配置 Python 环境");
    }
    return fail("工程 Python 环境配置损坏");
  }
  auto env = envs->environmentForID(bound->environmentId);
  if (!env) return fail(Error::wrap("工程绑定的 Python 环境不可用", env.error()));
  return env->PythonPath;
}

Result<pythonEnvironment> developerService::projectEnvironment(const std::string& project) const {
  auto path = filePath(project, bindingFile);
  if (!path) return fail(path.error());
  auto bound = readBinding(*path);
  if (!bound) return fail(bound.error());
  auto all = envs->list();
  if (!all) return fail(all.error());
  for (const auto& env : *all) {
    if (env.ID != bound->environmentId) continue;
    // Listing projects also repairs their build files; a failure here changes nothing.
    (void)syncProjectPythonConfig(project, env.PythonVersion);
    return env;
  }
  return fail("工程绑定的 Python 环境不可用");
}

Status developerService::bindProjectEnvironment(const std::string& project, const std::string& environmentId) const {
  auto env = envs->environmentForID(environmentId);
  if (!env) return fail(env.error());
  auto folder = projectPath(project);
  if (!folder) return fail(folder.error());
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工程不存在");
  // Through filePath, so a linked .quorvix cannot carry the write elsewhere.
  auto path = filePath(project, bindingFile);
  if (!path) return fail(path.error());
  json::Value value = json::Value::object();
  value["environmentId"] = environmentId;
  if (auto written = writeJSONFile(*path, value); !written) return written;
  return syncProjectPythonConfig(project, env->PythonVersion);
}

Status developerService::syncProjectPythonConfig(const std::string& project, const std::string& version) const {
  auto folder = projectPath(project);
  if (!folder) return fail(folder.error());
  const std::string path = *folder + "/build.qv";
  auto bytes = readRegularFile(path, 0, buildFileLimit);
  if (!bytes) return fail(bytes.error());

  memberReader members;
  bool parsed = false;
  try {
    parsed = json::Value::sax_parse(*bytes, &members);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (members.tooDeep) return fail(buildTooDeep);
  // The older text form, or anything that is not one object, is left as it is.
  if (!parsed || members.notObject) return ok();

  const std::string requires_ = pythonRequirement(version);
  if (auto it = members.members.find("python");
      it != members.members.end() && pythonSectionSays(it->second, version, requires_))
    return ok();
  members.members["python"] = "{" + encodeString("version") + ":" + encodeString(version) + "," +
                              encodeString("requires") + ":" + encodeString(requires_) + "}";

  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members.members) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += encodeString(key);
    out += ": ";
    if (!appendIndented(value, 1, out, buildFileLimit)) return fail(buildRewriteTooLarge);
  }
  out += first ? "}\n" : "\n}\n";
  if (out.size() > buildFileLimit) return fail(buildRewriteTooLarge);

  // A new file renamed over the old one: written in place, a crash could leave it cut.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat " + path));
  AtomicWrite how;
  how.mode = st.st_mode & 07777;
  how.exactMode = true;
  return writeFileAtomically(path, out, how);
}

Result<std::string> developerService::sdkToolPythonForProject(const std::string& project) const {
  auto env = projectEnvironment(project);
  if (!env) return fail(Error::wrap("当前工程的 Python 环境不可用", env.error()));
  if (!fileExists(env->PythonPath)) return fail("当前工程的 Python 解释器不存在");
  return sdkToolPython(env->PythonPath);
}

Status developerService::deleteEnvironment(const std::string& id) const {
  if (auto env = envs->environmentForID(id); !env) return fail(env.error());
  auto listed = projects();
  if (!listed) return fail(listed.error());
  for (const auto& p : *listed) {
    auto path = filePath(p.name, bindingFile);
    if (!path) continue;
    auto bound = readBinding(*path);
    if (bound && bound->environmentId == id) return fail("Python 环境已被工程 " + p.name + " 使用");
  }
  auto folder = envs->environmentPath(id);
  if (!folder) return fail(folder.error());
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0) return fail(systemError("lstat " + *folder));
  if (!S_ISDIR(st.st_mode)) return fail("Python 环境目录无效");
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return fail(systemError("remove " + *folder, ec.value()));
  return ok();
}

}  // namespace qv
