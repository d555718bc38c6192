// Build configuration of packaged projects, and projects as wheels.
#include "workspace/project_wheel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/zip.h"
#include "common/python_child.h"
#include "workspace/developer.h"
#include "workspace/project_template.h"

namespace fs = std::filesystem;

namespace qv {

using crypto::Digest;
using crypto::Hasher;
using crypto::base64Encode;

namespace {

// Turns a project folder into a pure-Python wheel, and reads the build configuration that
// packaging works from. The configuration is settled first, then name, version and requirements
// are checked, and only then is the archive opened. Project files go below <package>/project,
// beside a generated main.py that runs the entry there as a package's main script. The archive's
// data callback hashes entries as they are written, and RECORD is generated last from those
// hashes. Once the archive is open, a failure removes the output file.
bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Runs of characters outside keep become one joiner; then strip's characters go from both ends.
std::string collapse(std::string_view text, bool (*keep)(char), char joiner, std::string_view strip) {
  // With the wheel-name rule, " my  app! " is trimmed to "my  app!", becomes "my_app_" and ends as
  // "my_app". A joiner that is itself a kept character is not merged with the one put in: "a _b"
  // gives "a__b".
  std::string out;
  bool inRun = false;
  for (char c : trimSpace(text)) {
    if (keep(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back(joiner);
      inRun = true;
    }
  }
  size_t first = out.find_first_not_of(strip);
  // Text made only of strip characters, or of none that are kept, ends up empty; callers supply
  // their own fallback.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(strip) - first + 1);
}

// The PEP 503 form pip compares distributions by.
std::string canonicalName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // Looking at the last output character folds mixed runs as well: "My_-App.x" becomes
      // "my-app-x".
      if (out.empty() || out.back() != '-') out.push_back('-');
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// Compares a bare folder name, so the caller passes the last path component and the match holds at
// any depth.
bool skippedFolder(const std::string& name) {
  return name == ".quorvix" || name == ".ropeproject" || name == "__pycache__" || name == ".git";
}

// A RECORD field, quoted as Python's csv module does.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// RECORD wants the URL-safe alphabet without padding: a 32-byte SHA-256 digest encodes to 44
// characters and loses its one "=", leaving 43.
std::string urlsafeBase64(std::string_view bytes) {
  std::string b = base64Encode(bytes);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

const ZipEntryOptions wheelEntry = ZipEntryOptions::deflate();

// Stops right after the "*" so that a list literal can follow; for "src/main.py" the finished line
// reads os.path.join(_root, *["src","main.py"]).
constexpr const char* bootstrapHead = R"(# Starts the project inside this wheel as the main script of a package.
import importlib.machinery
import os
import sys
import tokenize
import types

_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "project")
_entry = os.path.join(_root, *)";

// Opens with the parenthesis that closes the join call of the head. The package module is put into
// sys.modules before the entry is executed, because a relative import in the entry looks its
// parent package up there. The folder also goes first on sys.path, so absolute imports between
// project files work as they do when run from the folder.
constexpr const char* bootstrapTail = R"()
_package = (__package__ or __name__.rpartition(".")[0]) + ".project"
os.environ["QUORVIX_PROJECT_ROOT"] = _root
if _root not in sys.path:
    sys.path.insert(0, _root)
_module = types.ModuleType(_package)
_module.__file__ = _entry
_module.__path__ = [_root]
_module.__spec__ = importlib.machinery.ModuleSpec(_package, None, origin=_entry, is_package=True)
_module.__spec__.submodule_search_locations = [_root]
sys.modules[_package] = _module



class _EntrySpec(importlib.machinery.ModuleSpec):
    # Relative imports resolve against the module's parent package; the name stays, so a child
    # process that imports the main module again finds this one.
    @property
    def parent(self):
        return _package


if __spec__ is not None:
    __spec__ = _EntrySpec(__spec__.name, __spec__.loader, origin=__spec__.origin)
__file__ = _entry
__package__ = _package
with tokenize.open(_entry) as _source:
    _code = compile(_source.read(), _entry, "exec")
del _source
exec(_code, globals())
)";

}  // namespace

Result<projectBuildConfig> readProjectBuildConfig(const std::string& folder) {
  auto bytes = readFile(folder + "/build.qv", buildFileLimit);
  if (!bytes) {
    // Only a missing file counts as an empty configuration; one that can't be read, or is over the
    // limit, is an error.
    if (bytes.error().is(ErrorKind::notFound)) return projectBuildConfig{};
    return fail(bytes.error());
  }
  return parseProjectBuild(*bytes);
}

Result<projectBuildConfig> effectiveProjectBuildConfig(const developerService& service, const std::string& project,
                                                       const std::string& folder) {
  auto config = readProjectBuildConfig(folder);
  if (!config) return config;
  if (auto env = service.projectEnvironment(project)) config->Python.Version = env->PythonVersion;
  // The default applies only when the file gives neither a version nor a requirement and no
  // environment is bound.
  if (config->Python.Version.empty() && config->Python.Requires.empty()) config->Python.Version = "3.13";
  const auto& supported = supportedPythonVersions;
  if (std::find(supported.begin(), supported.end(), config->Python.Version) == supported.end())
    return fail("build.qv 中的 Python 版本无效: " + config->Python.Version);
  // Replaces a requirement written in the file, so the version and the requirement can't disagree.
  config->Python.Requires = pythonRequirement(config->Python.Version);
  return config;
}

std::string normalizeWheelName(std::string_view text) {
  return collapse(text, [](char c) { return asciiAlnum(c) || c == '.' || c == '_'; }, '_', "._");
}

std::string normalizeWheelVersion(std::string_view text) {
  // "_" and "-" are not kept here, so "1.0-beta 2" becomes "1.0.beta.2", which validWheelVersion
  // accepts, while "1.0+local" becomes "1.0.local", which it refuses.
  std::string v = collapse(text, [](char c) { return asciiAlnum(c) || c == '.'; }, '.', ".");
  return v.empty() ? "1.0.0" : v;
}

bool validWheelVersion(std::string_view version) {
  // PEP 440 as far as a normalised version can spell it: only letters, digits and ".".
  static const RE2 pattern(
      "(?i)v?[0-9]+(\\.[0-9]+)*"
      "(\\.?(a|b|c|rc|alpha|beta|pre|preview)(\\.?[0-9]+)?)?"
      "(\\.?(post|rev|r)(\\.?[0-9]+)?)?"
      "(\\.?dev(\\.?[0-9]+)?)?");
  // The whole text must match: "1.0.rc.1.post2" passes, "1.0.final" does not.
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), pattern);
}

std::string projectWheelBootstrap(std::string_view entry) {
  json::Value segments = json::Value::array();
  size_t start = 0;
  for (;;) {
    size_t slash = entry.find('/', start);
    // For the last segment slash is npos, and the oversized length makes substr take the rest. An
    // entry without "/" gives a list of one.
    segments.push_back(std::string(entry.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string list = json::write(segments);
  // A JSON list of strings is a Python list literal; the call takes it as arguments.
  return std::string(bootstrapHead) + list + bootstrapTail;
}

Status writeWheelFile(ZipWriter& archive, const std::string& source, const std::string& name) {
  return archive.addFile(name, source, wheelEntry);
}

Status writeWheelBytes(ZipWriter& archive, const std::string& name, std::string bytes) {
  return archive.addBytes(name, std::move(bytes), wheelEntry);
}

Result<projectWheel> buildProjectWheel(const developerService& service, const std::string& project,
                                       const std::string& folder, const std::string& output) {
  auto config = effectiveProjectBuildConfig(service, project, folder);
  if (!config) return fail(config.error());
  auto entry = service.runnableEntry(project, folder, false);
  if (!entry) return fail(entry.error());
  std::string relativeEntry = fs::path(*entry).lexically_relative(folder).generic_string();
  std::replace(relativeEntry.begin(), relativeEntry.end(), '\\', '/');
  auto pip = cleanPipConfig(config->Pip.Options, config->Pip.Install);
  if (!pip) return fail(pip.error());

  // A name with no ASCII letter or digit, such as one wholly in Chinese, collapses to "_" and is
  // stripped to nothing; the project's own name is tried next, then a fixed one.
  std::string dist = normalizeWheelName(config->Name);
  if (dist.empty()) dist = normalizeWheelName(project);
  if (dist.empty()) dist = "quorvix_project";
  // The import package can't hold a dot, which Python reads as a package boundary: the
  // distribution "My.App" gets the package "my_app".
  std::string package = dist;
  for (char& c : package) {
    if (c == '.') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // pip would put a same-named distribution into the same target as the SDK or a requirement.
  std::string key = canonicalName(dist);
  // Both sides are compared in canonical form, so "My_App" clashes with a requirement on "my-app".
  bool clash = key == "quorvix";
  for (const auto& r : pip->requirements) clash = clash || canonicalName(requirementKey(r)) == key;
  if (clash) return fail("工程名称与依赖包同名，无法生成 wheel: " + dist);
  std::string version = normalizeWheelVersion(config->Version);
  if (!validWheelVersion(version)) return fail("build.qv 中的版本号无效: " + version);
  std::string metadataName = dist;
  std::replace(metadataName.begin(), metadataName.end(), '_', '-');
  // "-" separates the fields of wheel file names. normalizeWheelName has already turned hyphens
  // into "_", so dist brings in none; only the metadata name is written with them.
  std::string distInfo = dist + "-" + version + ".dist-info";
  std::string path = output + "/" + dist + "-" + version + "-py3-none-any.whl";

  auto writer = ZipWriter::toFile(path, /*zeroStamps=*/true);
  if (!writer) return fail(writer.error());
  // Every error return after the archive is opened goes through here, so a partial wheel isn't
  // left under the final name.
  auto failed = [&](const Error& e) -> Result<projectWheel> {
    ::unlink(path.c_str());
    return fail(e);
  };

  std::map<std::string, std::pair<Hasher, std::uint64_t>> hashes;
  // The map sorts by name; this list keeps the order of writing for RECORD and also holds entries
  // that delivered no data.
  std::vector<std::string> order;
  writer->onEntryData([&](const std::string& name, std::string_view bytes) {
    auto it = hashes.find(name);
    if (it == hashes.end()) it = hashes.emplace(name, std::make_pair(Hasher(Digest::sha256), std::uint64_t{0})).first;
    // Digest and size accumulate, so an entry may arrive in one piece or many.
    it->second.first.update(bytes);
    it->second.second += bytes.size();
  });
  auto add = [&](const std::string& name, std::string bytes) {
    order.push_back(name);
    return writeWheelBytes(*writer, name, std::move(bytes));
  };

  if (auto st = add(package + "/__init__.py", ""); !st) return failed(st.error());
  if (auto st = add(package + "/main.py", projectWheelBootstrap(relativeEntry)); !st) return failed(st.error());

  std::size_t files = 0;
  std::uint64_t total = 0;
  auto walked = walkTree(folder, [&](const std::string& rel, const std::string& full,
                                     const struct stat& st) -> Result<bool> {
    // A link fails the export instead of being skipped or followed.
    if (S_ISLNK(st.st_mode)) return fail("工程包含符号链接，无法导出");
    if (S_ISDIR(st.st_mode)) return !skippedFolder(fs::path(rel).filename().string());
    ++files;
    total += static_cast<std::uint64_t>(st.st_size);
    // Checked before the file is added, so the one that crosses a limit isn't written. Exactly
    // 10000 files still pass; folders are not counted.
    if (files > projectWheelFileLimit || total > projectWheelByteLimit) return fail("工程文件过多或超过 500 MB");
    std::string name = package + "/project/" + rel;
    order.push_back(name);
    if (auto added = writeWheelFile(*writer, full, name); !added) return fail(added.error());
    return true;
  });
  if (!walked) return failed(walked.error());
  struct stat init {};
  // The walk has already added an existing __init__.py, so an empty one is written only where the
  // project has none; otherwise the archive would hold the name twice.
  if (::lstat((folder + "/__init__.py").c_str(), &init) != 0)
    if (auto st = add(package + "/project/__init__.py", ""); !st) return failed(st.error());

  std::string metadata = "Metadata-Version: 2.1\nName: " + metadataName + "\nVersion: " + version + "\n";
  if (!config->Python.Requires.empty()) metadata += "Requires-Python: " + config->Python.Requires + "\n";
  for (const auto& r : pip->requirements) metadata += "Requires-Dist: " + r + "\n";
  // The empty line ends the header block.
  metadata += "\n";
  if (auto st = add(distInfo + "/METADATA", metadata); !st) return failed(st.error());
  if (auto st = add(distInfo + "/WHEEL",
                    "Wheel-Version: 1.0\nGenerator: QuorvixStudio\nRoot-Is-Purelib: true\nTag: py3-none-any\n");
      !st)
    return failed(st.error());
  if (auto st = add(distInfo + "/top_level.txt", package + "\n"); !st) return failed(st.error());
  // Written last, when every other entry has streamed through its hash.
  std::string recordName = distInfo + "/RECORD";
  auto record = [&]() -> Result<std::string> {
    std::string out;
    for (const auto& name : order) {
      auto it = hashes.find(name);
      // An empty file may never reach the data callback; the digest of no bytes and the size 0 are
      // then the right values for it.
      std::string digest = it == hashes.end() ? Hasher(Digest::sha256).digest() : it->second.first.digest();
      std::uint64_t size = it == hashes.end() ? 0 : it->second.second;
      // Quoting matters for project files with a comma in their name: a,b.py is written as
      // "a,b.py", keeping three fields in the row.
      out += csvField(name) + ",sha256=" + urlsafeBase64(digest) + "," + std::to_string(size) + "\n";
    }
    // RECORD can't contain its own hash, so its row leaves digest and size empty.
    return out + csvField(recordName) + ",,\n";
  };
  if (auto st = writer->addGenerated(recordName, record, wheelEntry); !st) return failed(st.error());
  // Closing can still fail, and the file is then removed as well.
  if (auto st = writer->close(); !st) return failed(st.error());
  return projectWheel{path, *config};
}

Result<nlohmann::ordered_json> projectExportDefaults(const developerService& service, const std::string& project) {
  auto folder = service.projectPath(project);
  if (!folder) return fail(folder.error());
  // Reads the file's configuration, not the effective one, so the form opens even if the Python
  // version in it is unsupported.
  auto config = readProjectBuildConfig(*folder);
  if (!config) return fail(config.error());
  // Trimmed but not normalised: the form shows the name as written, and buildProjectWheel derives
  // the distribution name later.
  std::string name(trimSpace(config->Name));
  if (name.empty()) name = project;
  return nlohmann::ordered_json{{"name", name},
                                {"version", normalizeWheelVersion(config->Version)},
                                {"outputName", name},
                                {"icon", fileExists(*folder + "/res/img/logo.ico")}};
}

}  // namespace qv
