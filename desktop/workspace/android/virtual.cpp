// Virtual paths and listings of the Android-style workspace API.
#include "workspace/android/virtual.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

// Maps the virtual path text of a request to a file of the machine and lists what lies below it.
// androidVirtualPath normalizes the text, tries the project root and then the two tool roots, and
// leaves the rest of the path to the service's filePath or to safeVirtualChild. androidDirectory
// starts from that result and walks down recursively, giving each record a virtual path again, not
// a machine path. The finished tree turns to JSON from the top, where a record without children
// still carries an empty "childs" array.
nlohmann::ordered_json androidFileNode::toJSON() const {
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const auto& c : childs) children.push_back(c.toJSON());
  return nlohmann::ordered_json{{"name", name},
                                {"lastModified", lastModified},
                                {"lastModified_format", lastModifiedFormat},
                                {"length", length},
                                {"length_format", lengthFormat},
                                {"path", path},
                                {"isFile", isFile},
                                {"childs", std::move(children)}};
}

// Only the ends are trimmed: " \a\b/ " gives "a/b", while "a//b" keeps its empty segment. Text
// made of slashes alone gives an empty string.
std::string normalizeAndroidVirtualPath(std::string_view text) {
  std::string s(trimSpace(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

bool cleanRelativeSegments(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    std::string_view seg = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, trailing or doubled slash shows up here as an empty segment, so "/a", "a/" and
    // "a//b" all fail without a check of their own.
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<androidProjectFile> androidPath(const developerService& service, std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.starts_with(androidModelRoot)) return fail(androidOutsideProjects);
  std::string rest = s.substr(androidModelRoot.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash + 1 == rest.size()) return fail(androidBadPath);
  androidProjectFile out{rest.substr(0, slash), rest.substr(slash + 1), ""};
  auto abs = service.filePath(out.project, out.relative);
  if (!abs) return fail(abs.error());
  out.absolute = *abs;
  return out;
}

std::string androidLabelFolder(const developerService& service) {
  return (fs::path(service.root).parent_path() / "yolo" / "labels").string();
}

std::string androidYoloModelFolder(const developerService& service) {
  return (fs::path(service.root).parent_path() / "yolo" / "models").string();
}

Result<androidResolved> androidVirtualPath(const developerService& service, std::string_view text) {
  std::string s = normalizeAndroidVirtualPath(text);
  // The root without its final slash, because normalizing has removed that slash from a path
  // naming the root alone. Such a path then gets the project rule's error, not the general one
  // below.
  constexpr std::string_view modelStem = androidModelRoot.substr(0, androidModelRoot.size() - 1);
  if (s.size() >= modelStem.size() && s.starts_with(modelStem)) {
    auto file = androidPath(service, s);
    if (!file) return fail(file.error());
    return androidResolved{std::string(androidModelRoot) + file->project, file->relative, file->absolute};
  }
  const std::pair<std::string_view, std::string> roots[] = {
      {androidLabelRoot, androidLabelFolder(service)},
      {androidYoloModelRoot, androidYoloModelFolder(service)},
  };
  for (const auto& [root, folder] : roots) {
    // A root matches only as a whole segment: "sdcard/korvalune/label/a.txt" passes,
    // "sdcard/korvalune/labels" does not.
    if (s != root && !s.starts_with(std::string(root) + "/")) continue;
    std::string remainder = s.substr(root.size());
    if (!remainder.empty() && remainder.front() == '/') remainder.erase(0, 1);
    auto abs = safeVirtualChild(folder, remainder);
    if (!abs) return fail(abs.error());
    return androidResolved{std::string(root), remainder, *abs};
  }
  return fail(androidOutsideRoots);
}

Result<std::string> safeVirtualChild(const std::string& folder, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || (!relative.empty() && relative.front() == '/'))
    return fail(androidBadPath);
  size_t first = relative.find_first_not_of('/');
  if (first == std::string_view::npos) return folder;
  relative = relative.substr(first, relative.find_last_not_of('/') - first + 1);
  if (!cleanRelativeSegments(relative)) return fail(androidBadPath);
  std::string path = folder;
  size_t start = 0;
  // Set at the first component that does not exist; the rest is then joined without asking the
  // file system, so a path still to be created resolves too.
  bool missing = false;
  for (;;) {
    size_t end = relative.find('/', start);
    path += "/";
    path += relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!missing) {
      struct stat st {};
      // lstat looks at the component itself, so a link is seen and not its target. A failure other
      // than ENOENT, such as a regular file in the middle of the path, ends the call.
      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(androidLinkRefused);
      } else if (errno == ENOENT) {
        missing = true;  // nothing below can exist either
      } else {
        return fail(systemError("lstat " + path));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

std::string formatAndroidFileSize(std::int64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    auto r = std::to_chars(buf, buf + sizeof buf, bytes);
    return std::string(buf, r.ptr) + " B";
  }
  static constexpr char units[] = {'K', 'M', 'G', 'T'};
  double divisor = 1024;
  int step = 0;
  // For 5242880 bytes, 5120 KB is still 1024 or more, so the divisor becomes 1048576 and the
  // result "5.0 MB". Rounding comes after the choice of unit: 1048575 bytes print as "1024.0 KB".
  while (static_cast<double>(bytes) / divisor >= 1024 && step < 3) {
    divisor *= 1024;
    ++step;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / divisor, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " " + units[step] + "B";
}

namespace {

// Code points of the name lower-cased the same way whatever locale GTK set; a byte that
// starts no sequence stands for itself above the Unicode range.
std::vector<std::uint32_t> lowerKey(const std::string& name) {
  // Created once and kept for the life of the process. If it cannot be made, names are compared
  // without folding case.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::vector<std::uint32_t> key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t n = utf8SequenceLength(name, i);
    auto c = static_cast<unsigned char>(name[i]);
    if (n == 0) {
      key.push_back(0x110000u + c);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 A9 that is 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (utf8) cp = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    key.push_back(cp);
    i += n;
  }
  return key;
}

std::string localStamp(const struct timespec& t) {
  struct tm parts {};
  time_t secs = t.tv_sec;
  ::localtime_r(&secs, &parts);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buf, n);
}

}  // namespace

bool androidNameLess(const std::string& a, const std::string& b) {
  auto ka = lowerKey(a), kb = lowerKey(b);
  if (ka != kb) return ka < kb;
  return a < b;
}

Result<androidFileNode> androidDirectory(const developerService& service, std::string_view virtualPath) {
  auto resolved = androidVirtualPath(service, virtualPath);
  if (!resolved) return fail(resolved.error());
  // Only a tool root itself has an empty remainder. Making its folder here lets the first listing
  // succeed with an empty tree; a missing project path still fails at lstat.
  if (resolved->remainder.empty()) {
    if (auto made = makeDirs(resolved->absolute, 0700); !made) return fail(made.error());
  }
  std::string root = resolved->root;
  if (!root.empty() && root.back() == '/') root.pop_back();
  // Shared by all levels of the recursion, so the limit counts the entries of the whole tree and
  // not of one folder.
  size_t listed = 0;
  std::function<Result<androidFileNode>(const std::string&, const std::string&, std::string)> walk =
      [&](const std::string& abs, const std::string& remainder, std::string name) -> Result<androidFileNode> {
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return fail(systemError("lstat " + abs));
    if (S_ISLNK(st.st_mode)) return fail(androidLinkRefused);
    androidFileNode node;
    node.name = std::move(name);
    node.lastModified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    node.lastModifiedFormat = localStamp(st.st_mtim);
    node.length = st.st_size;
    node.lengthFormat = formatAndroidFileSize(st.st_size);
    std::string rel = remainder;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    node.path = rel.empty() ? root : root + "/" + rel;
    node.isFile = S_ISREG(st.st_mode);
    // Anything but a directory ends here, so a path to a file gives one record. isFile stays false
    // for a FIFO or socket.
    if (!S_ISDIR(st.st_mode)) return node;
    DIR* d = ::opendir(abs.c_str());
    if (!d) return fail(systemError("open " + abs));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // A name with "\" would come back as another path, which a save or delete would hit.
      if (n == "." || n == ".." || n == "__pycache__" || n.find('\\') != std::string::npos) continue;
      names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return fail(systemError("readdir " + abs, readErr));
    std::sort(names.begin(), names.end(), androidNameLess);
    for (auto& n : names) {
      std::string child = abs + "/" + n;
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) return fail(systemError("lstat " + child));
      // A link below the start is left out silently, while a start that is a link fails the call.
      if (S_ISLNK(cst.st_mode)) continue;
      // One entry too many fails the whole listing; it is not cut short.
      if (++listed > androidListingLimit) return fail(androidTooManyEntries);
      auto record = walk(child, remainder.empty() ? n : remainder + "/" + n, n);
      if (!record) return record;
      node.childs.push_back(std::move(*record));
    }
    return node;
  };
  // The top record is named after the machine folder: the label root has the name "labels" but the
  // path "sdcard/korvalune/label".
  return walk(resolved->absolute, resolved->remainder, fs::path(resolved->absolute).filename().string());
}

}  // namespace qv
