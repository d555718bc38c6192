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
#include "developer.h"
#include "platform/platform.h"
#include "project_template.h"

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
// such as 1.50 included), so the file is read as tokens, not as a document.

struct token {
  enum kind { scalar, key, beginObject, endObject, beginArray, endArray } type;
  std::string text;  // JSON text of a scalar or key
};
using tokens = std::vector<token>;

std::string encodeString(const std::string& s) { return json::write(json::Value(s)); }

// Splits a top-level object into its members' token lists; the last of a duplicate key
// wins. notObject when the text is valid JSON of another kind or no JSON at all.
class memberReader : public nlohmann::json_sax<json::Value> {
 public:
  std::map<std::string, tokens> members;  // byte order of the keys
  bool notObject = false;

  bool null() override { return add({token::scalar, "null"}); }
  bool boolean(bool v) override { return add({token::scalar, v ? "true" : "false"}); }
  bool number_integer(number_integer_t v) override { return add({token::scalar, std::to_string(v)}); }
  bool number_unsigned(number_unsigned_t v) override { return add({token::scalar, std::to_string(v)}); }
  bool number_float(number_float_t, const string_t& literal) override { return add({token::scalar, literal}); }
  bool string(string_t& v) override { return add({token::scalar, encodeString(v)}); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) return true;
    return add({token::beginObject, ""}, false);
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      current_.clear();
      return true;
    }
    current_.push_back({token::key, encodeString(k)});
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) return true;
    return add({token::endObject, ""});
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse();
    ++depth_;
    return add({token::beginArray, ""}, false);
  }
  bool end_array() override {
    --depth_;
    return add({token::endArray, ""});
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse();
  }

 private:
  // Appends to the current member; a scalar or closing token at depth 1 completes it.
  bool add(token t, bool mayComplete = true) {
    if (depth_ == 0) return refuse();
    current_.push_back(std::move(t));
    if (mayComplete && depth_ == 1) members[key_] = std::move(current_), current_.clear();
    return true;
  }
  bool refuse() {
    notObject = true;
    return false;
  }

  int depth_ = 0;
  std::string key_;
  tokens current_;
};

// One value's tokens from i on, indented as a value at the level; returns the index after it.
size_t writeValue(const tokens& t, size_t i, int level, std::string& out) {
  auto newline = [&](int at) {
    out += '\n';
    out.append(static_cast<size_t>(at) * 4, ' ');
  };
  const token& first = t[i];
  if (first.type == token::scalar) {
    out += first.text;
    return i + 1;
  }
  bool object = first.type == token::beginObject;
  token::kind close = object ? token::endObject : token::endArray;
  out += object ? '{' : '[';
  ++i;
  if (t[i].type == close) {
    out += object ? '}' : ']';
    return i + 1;
  }
  bool firstMember = true;
  while (t[i].type != close) {
    if (!firstMember) out += ',';
    firstMember = false;
    newline(level + 1);
    if (object) {
      out += t[i].text;
      out += ": ";
      ++i;
    }
    i = writeValue(t, i, level + 1, out);
  }
  newline(level);
  out += object ? '}' : ']';
  return i + 1;
}

std::string compactValue(const tokens& t) {
  std::string out;
  writeValue(t, 0, 0, out);
  return out;
}

bool pythonSectionSays(const tokens& section, const std::string& version, const std::string& requires_) {
  auto value = json::parse(compactValue(section));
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
  auto bytes = readRegularFile(path, 0, std::nullopt);
  if (!bytes) return fail(bytes.error());

  memberReader members;
  bool parsed = false;
  try {
    parsed = json::Value::sax_parse(*bytes, &members);
  } catch (const std::exception&) {
    parsed = false;
  }
  // The older text form, or anything that is not one object, is left as it is.
  if (!parsed || members.notObject) return ok();

  const std::string requires_ = pythonRequirement(version);
  if (auto it = members.members.find("python");
      it != members.members.end() && pythonSectionSays(it->second, version, requires_))
    return ok();
  members.members["python"] = tokens{{token::beginObject, ""}, {token::key, encodeString("version")},
                                     {token::scalar, encodeString(version)},
                                     {token::key, encodeString("requires")},
                                     {token::scalar, encodeString(requires_)},
                                     {token::endObject, ""}};

  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members.members) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += encodeString(key);
    out += ": ";
    writeValue(value, 0, 1, out);
  }
  out += first ? "}\n" : "\n}\n";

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
