/*
 * Supplies the stateless helpers used around starting a Python interpreter: filtering its
 * environment, copying single files, finding an interpreter's version tag, reading wheel metadata
 * and converting between a version and its requirement range. The wheel readers open the archive,
 * match entry names through a normalised key, inflate an entry under a size limit and scan it line
 * by line. The two requirement functions are counterparts, both tied to the supported version
 * list. Failures travel back as Result or Status values, while the string converters answer with
 * an empty string or a fixed fallback.
 */
#include "common/python_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace qv {

// Order matters: pythonVersionFromRequirement returns the first entry that fits. Each entry must
// also be a form pythonRequirement accepts, because an entry it turned into "" would match an
// empty requirement.
const std::vector<std::string> supportedPythonVersions = {"3.10", "3.11", "3.12", "3.13"};

namespace {
// Names must be upper case here, since cleanPythonEnv raises each variable's name before looking
// it up.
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
    // An entry without "=" counts as a name in full, because substr then takes the whole string.
    // Only this copy is upper-cased; a kept entry passes through with its own spelling.
    std::string name = entry.substr(0, entry.find('='));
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
  // The null test covers a process whose environment was emptied with clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";
// The longest METADATA line read; a longer one ends the scan.
constexpr std::size_t maxMetadataLine = 64 * 1024;

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The prefix must already be lower case; only s is folded.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// An entry name compared with backslashes as slashes and without regard to case.
std::string entryKey(std::string_view name) {
  // "Foo-1.0.dist-info\METADATA" becomes "foo-1.0.dist-info/metadata", so the suffixes compared
  // with a key must be lower case and use "/".
  std::string key = lower(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// endOfInput means that no line satisfied the callback, which includes empty text.
enum class ScanEnd { stopped, endOfInput, lineTooLong };

// Calls fn with each line (its "\n" and a "\r" before it removed) until fn returns true.
template <class Fn>
ScanEnd scanLines(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > maxMetadataLine) return ScanEnd::lineTooLong;
    // A last line without "\n" is still delivered, and a final "\n" adds no empty line after it.
    // The view shrinks on each round, so the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return ScanEnd::stopped;
  }
  return ScanEnd::endOfInput;
}

const RE2& stdlibZipPattern() {
  static const RE2 re(R"(^python([0-9]{2,3})\.zip$)");
  return re;
}
// The interpreter library or the stdlib folder of lib/ carry the version as "3.X".
const RE2& sharedLibraryPattern() {
  // The minor number is required, so "libpython3.so" does not match, while "libpython3.11.so.1.0"
  // yields "11".
  static const RE2 re(R"(^libpython3\.([0-9]{1,2})\.so(\..*)?$)");
  return re;
}
const RE2& stdlibFolderPattern() {
  static const RE2 re(R"(^python3\.([0-9]{1,2})$)");
  return re;
}

}  // namespace

std::string safeID(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    auto u = static_cast<unsigned char>(c);
    // The ASCII test comes first, so bytes of a multi-byte character are dropped whatever the
    // locale says of them. Dropping is lossy: "my app" and "myapp" both give "myapp", so the
    // result is no unique key.
    if (u < 0x80 && (std::isalnum(u) || c == '-' || c == '_')) out.push_back(c);
  }
  return out.empty() ? std::string("unknown") : out;
}

Status copyFile(const std::string& source, const std::string& target) {
  // The source is opened before anything is created, so a missing source leaves no new folder and
  // no truncated target.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(systemError("open " + source));
  auto parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    if (auto made = makeDirs(parent, 0755); !made) {
      ::close(in);
      return made;
    }
  }
  // The new file's mode comes from 0666 and the umask; the source's permissions are not carried
  // over.
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // The error is built before close, which may itself change errno.
    Error e = systemError("open " + target);
    ::close(in);
    return fail(e);
  }
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = systemError("read " + source);
      ::close(out);
      ::close(in);
      return fail(e);
    }
    if (n == 0) break;
    if (auto st = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), target);
        !st) {
      ::close(out);
      ::close(in);
      return st;
    }
  }
  ::close(in);
  // close can report a write error that was delayed until now, so its result decides the copy's
  // success. After a failure the partly written target stays in place.
  if (::close(out) != 0) return fail(systemError("close " + target));
  return ok();
}

Result<std::string> relativePthPath(const std::string& base, const std::string& target) {
  namespace fs = std::filesystem;
  auto normal = [](const std::string& p) -> Result<fs::path> {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return fail(systemError("abs " + p, ec.value()));
    abs = abs.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
  };
  auto from = normal(base);
  if (!from) return fail(from.error());
  auto to = normal(target);
  if (!to) return fail(to.error());
  // Purely textual, so symbolic links are not resolved: from "/opt/rt/lib" to "/opt/app/site"
  // gives "../../app/site", and equal folders give ".".
  fs::path rel = to->lexically_relative(*from);
  if (rel.empty()) return fail("Rel: can't make " + target + " relative to " + base);
  return rel.generic_string();
}

Result<std::string> pythonTag(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path lib = fs::path(folder) / "lib";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(systemError("open " + lib.string(), ec.value()));
  // Directory order is unspecified; sorting makes the choice repeatable when several names match.
  std::sort(names.begin(), names.end());

  std::string tag;
  // The zip name already holds the full tag ("python311.zip" gives "311"), so it is preferred over
  // the names below, whose "11" needs the "3" put in front.
  for (const auto& name : names)
    if (RE2::PartialMatch(lower(name), stdlibZipPattern(), &tag)) return tag;
  for (const auto& name : names) {
    std::string key = lower(name);
    if (RE2::PartialMatch(key, sharedLibraryPattern(), &tag)) return "3" + tag;
    if (RE2::PartialMatch(key, stdlibFolderPattern(), &tag) && fs::is_directory(lib / name, ec))
      return "3" + tag;
  }
  return fail("运行时缺少 pythonXY.dll");
}

Result<std::string> readZipFile(const ZipArchive& archive, const ZipEntry& entry) {
  return archive.read(entry, zipFileReadLimit);
}

Result<std::string> readWheelModule(const std::string& wheel) {
  auto archive = ZipArchive::openFile(wheel);
  if (!archive) return fail(archive.error());
  std::string candidate;
  for (const auto& entry : archive->entries()) {
    std::string key = entryKey(entry.name);
    if (endsWith(key, ".dist-info/top_level.txt")) {
      auto data = readZipFile(*archive, entry);
      // An unreadable top_level.txt fails the call, whereas unreadable METADATA is skipped, as it
      // only feeds the fallback.
      if (!data) return fail(data.error());
      std::string_view text = *data;
      while (!text.empty()) {
        auto nl = text.find('\n');
        // Trimmed, so a CRLF file does not give "pkg\r".
        std::string_view line = trim(text.substr(0, nl));
        if (!line.empty()) return std::string(line);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      }
    } else if (endsWith(key, ".dist-info/metadata")) {
      auto data = readZipFile(*archive, entry);
      if (!data) continue;
      scanLines(*data, [&](std::string_view line) {
        if (!startsWithIgnoringCase(line, "name:")) return false;
        // Kept as a candidate rather than returned, because top_level.txt may come later in the
        // archive and takes precedence. The 5 is the length of "name:".
        candidate = std::string(trim(line.substr(5)));
        return true;
      });
    }
  }
  if (candidate.empty()) return fail("wheel 中未找到 Python 顶层包名");
  // A distribution name may hold characters a module name cannot: "zope.interface" becomes
  // "zope_interface".
  std::replace(candidate.begin(), candidate.end(), '-', '_');
  std::replace(candidate.begin(), candidate.end(), '.', '_');
  return candidate;
}

Result<std::string> readWheelPythonRequirement(const std::string& wheel) {
  auto archive = ZipArchive::openFile(wheel);
  if (!archive) return fail(archive.error());
  for (const auto& entry : archive->entries()) {
    if (!endsWith(entryKey(entry.name), ".dist-info/metadata")) continue;
    auto data = readZipFile(*archive, entry);
    if (!data) return fail(data.error());
    std::string requirement;
    ScanEnd end = scanLines(*data, [&](std::string_view line) {
      if (!startsWithIgnoringCase(line, "requires-python:")) return false;
      // The 16 is the length of "requires-python:".
      requirement = std::string(trim(line.substr(16)));
      return true;
    });
    if (end == ScanEnd::lineTooLong)
      return fail(entry.name + ": line longer than " + std::to_string(maxMetadataLine) + " bytes");
    // The first METADATA entry settles the answer, even when it has no such line and the text is
    // empty.
    return requirement;
  }
  return std::string();
}

std::string pythonRequirement(std::string_view version) {
  std::string_view text = trimSpace(version);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.substr(0, dot) != "3") return {};
  std::string_view minor = text.substr(dot + 1);
  if (minor.find('.') != std::string_view::npos) return {};
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts "-" but not "+".
  if (!minor.empty() && (minor.front() == '+' || minor.front() == '-')) {
    negative = minor.front() == '-';
    minor.remove_prefix(1);
  }
  // Refuses a second sign, which from_chars would otherwise accept in "3.+-5".
  if (minor.empty() || minor.front() == '+' || minor.front() == '-') return {};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  // Requiring the whole text to be consumed refuses "3.11rc1"; a number too large for 64 bits sets
  // ec.
  if (ec != std::errc() || end != minor.data() + minor.size()) return {};
  if (negative) n = -n;
  // The next minor version must be a number too.
  if (n == std::numeric_limits<std::int64_t>::max()) return {};
  return ">=3." + std::to_string(n) + ",<3." + std::to_string(n + 1);
}

std::string pythonVersionFromRequirement(std::string_view requirement) {
  std::string text(trim(requirement));
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  for (const auto& version : supportedPythonVersions) {
    // The comma closes the version, so ">= 3.10, < 4" gives "3.10" but ">=3.10.2,<4" gives
    // nothing. A bare ">=3.11" gives nothing either.
    if (text == pythonRequirement(version) || text.find(">=" + version + ",") != std::string::npos)
      return version;
  }
  return {};
}

}  // namespace qv
