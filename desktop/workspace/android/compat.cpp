// The Android-style API: access, body and lock discipline, and the routes that work on
// files, the project tree and the editor settings here.
#include "workspace/android/compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/URI.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "base/web_server.h"
#include "platform/platform.h"
#include "workspace/android/archive.h"
#include "workspace/android/form.h"
#include "workspace/android/http.h"
#include "workspace/android/upload.h"
#include "workspace/app_export.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"
#include "workspace/yolo/yolo.h"

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace qv {

namespace {

constexpr const char* unsupportedRequest = "不支持的请求";
constexpr const char* unavailableHere = "此 Android 设备功能在 Windows 上不可用";
constexpr const char* badFileName = "文件名无效";
constexpr const char* defaultPicture = "website/assets/img/brand/favicon.png";

std::string fileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "res/img/a.png" gives "res/img", and a name without a slash gives an empty text.
std::string folderPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool validEntryName(const std::string& name) {
  // The length 4 is needed: without it the string would end at the NUL, and a name holding one
  // would pass.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Only the two files at the top of a project count; "sub/main.py" has another remainder and may be
// removed or renamed.
bool isEntryFile(const androidResolved& r) {
  return r.root.starts_with(androidModelRoot) && (r.remainder == "main.py" || r.remainder == "__init__.py");
}

// Callers look for the target first, but it may appear after that look. The kernel then refuses
// the move, and the caller's own text is used for that case too.
Status renameNoReplace(const std::string& from, const std::string& to, const char* exists) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno == EEXIST || errno == ENOTEMPTY) return fail(exists);
  return fail(systemError("rename " + from + " " + to));
}

// The extension decides first, in any case, so "A.PNG" is image/png whatever it holds. Only an
// unknown or missing extension lets the first bytes decide, and what matches no signature is text
// unless a control byte turns up. An empty file is text.
std::string contentTypeFor(const std::string& name, std::string_view head) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".webp", "image/webp"},
      {".bmp", "image/bmp"},                 {".txt", "text/plain; charset=utf-8"},
      {".py", "text/x-python; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".yaml", "application/yaml"},
      {".yml", "application/yaml"},          {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},                 {".wav", "audio/wav"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : types)
      if (ext == e) return t;
  }
  // substr stops at the end of head, so a file shorter than the signature just compares unequal.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  // WAV and AVI files start with RIFF too, so the form name at byte 8 has to be checked as well.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void setSendTimeout(HTTPServerRequest& req, std::chrono::milliseconds limit) {
  // The socket can be reached only through Poco's own request class; for another kind of request,
  // or when the option can't be set, the reply goes out with the timeout it had.
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req)) {
    try {
      impl->socket().setSendTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
    } catch (const Poco::Exception&) {
    }
  }
}

void fileHeaders(HTTPServerResponse& resp) {
  // An HTML or SVG file of a project opened at the service's origin must not run as a page
  // of it: it could read the token.
  resp.set("Content-Security-Policy", "sandbox");
  // Stops a browser from guessing another type than the one sent.
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("Cache-Control", "no-store");
}

// The byte ranges of a "Range" header within size. ignore: a unit other than bytes, the file
// goes whole; unsatisfiable: a malformed list, or no range starts inside the file.
struct byteRange {
  // Both ends are inclusive, as in the header, so 0 to 0 is one byte.
  std::uint64_t first = 0, last = 0;
  std::uint64_t length() const { return last - first + 1; }
};
struct rangeRequest {
  enum { ignore, unsatisfiable, satisfiable } kind = ignore;
  std::vector<byteRange> ranges;
};
rangeRequest parseRanges(const std::string& header, std::uint64_t size) {
  // For a file of 1000 bytes "bytes=0-99,-50,2000-" gives 0 to 99 and 950 to 999, and the third is
  // left out. One malformed element refuses the whole list, while one that merely lies past the
  // end doesn't.
  constexpr std::string_view unit = "bytes=";
  rangeRequest out;
  if (!std::string_view(header).starts_with(unit)) return out;
  // The whole text must be digits: from_chars takes no sign for an unsigned value, stops at a
  // stray character, which the pointer test notices, and reports an overflow.
  auto number = [](std::string_view s, std::uint64_t& n) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // The worst answer is the starting point; it changes only when a usable range was found.
  out.kind = rangeRequest::unsatisfiable;
  std::string_view list = std::string_view(header).substr(unit.size());
  bool any = false;
  while (true) {
    size_t comma = list.find(',');
    std::string_view spec = trim(list.substr(0, comma));
    // Empty elements are passed over, so "0-1,,4-5" is two ranges. A list with nothing but empty
    // elements stays unsatisfiable.
    if (!spec.empty()) {
      any = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {rangeRequest::unsatisfiable, {}};
      std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
      byteRange r;
      // No start means the last n bytes: "-50" of 1000 bytes is 950 to 999, and "-5000" is the
      // whole file from 0 to 999.
      if (a.empty()) {
        std::uint64_t n = 0;
        if (!number(b, n)) return {rangeRequest::unsatisfiable, {}};
        // A suffix of zero bytes, or of an empty file, selects nothing.
        if (n > 0 && size > 0) out.ranges.push_back({n >= size ? 0 : size - n, size - 1});
      } else {
        if (!number(a, r.first)) return {rangeRequest::unsatisfiable, {}};
        // An empty file has no last byte, and size - 1 would wrap round. The 0 is never used,
        // since no start is below a size of 0.
        r.last = size == 0 ? 0 : size - 1;
        if (!b.empty()) {
          std::uint64_t end = 0;
          if (!number(b, end) || end < r.first) return {rangeRequest::unsatisfiable, {}};
          // An end past the file is cut to it, so "900-5000" of 1000 bytes becomes 900 to 999. An
          // end before the start is malformed.
          r.last = std::min(end, r.last);
        }
        // A range that starts past the end is left out; the others are still served.
        if (r.first < size) out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (any && !out.ranges.empty()) out.kind = rangeRequest::satisfiable;
  else out.ranges.clear();
  return out;
}

// Copies count bytes from offset; false when the file ended early (it shrank while sent).
bool copyRange(int fd, std::uint64_t offset, std::uint64_t count, std::ostream& out) {
  char chunk[65536];
  // The stream is tested too, so a client that has gone ends the loop; bytes are then left over
  // and the result is false.
  while (count > 0 && out) {
    // pread takes its own offset and leaves the descriptor's position alone, so ranges can be
    // copied in any order.
    ssize_t n = ::pread(fd, chunk, std::min<std::uint64_t>(sizeof chunk, count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.write(chunk, n);
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::uint64_t>(n);
  }
  return count == 0;
}

// An HTTP-date in any of its three forms, in seconds since the epoch; nothing for any other
// text, a list of dates included (a recipient ignores such a condition).
std::optional<std::time_t> httpDate(std::string_view text) {
  static const RE2 fixdate(R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  static const RE2 rfc850(
      R"(^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\d{2})-([A-Z][a-z]{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  // This form pads the day with a space, as in "Nov  6", so its first character may be a blank,
  // which number skips.
  static const RE2 asctime(R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ([ \d]\d) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)");
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = trimSpace(text);
  const re2::StringPiece value(text.data(), text.size());
  std::string day, month, year, hour, minute, second;
  bool twoDigitYear = false;
  // The forms are tried in turn, and each has its own order of captures. Only the second has a
  // two-digit year, so its match also sets the flag.
  if (!RE2::FullMatch(value, fixdate, &day, &month, &year, &hour, &minute, &second)) {
    twoDigitYear = RE2::FullMatch(value, rfc850, &day, &month, &year, &hour, &minute, &second);
    if (!twoDigitYear && !RE2::FullMatch(value, asctime, &month, &day, &hour, &minute, &second, &year)) return std::nullopt;
  }
  const auto number = [](std::string_view digits) {
    int n = 0;
    for (char c : digits)
      if (c != ' ') n = n * 10 + (c - '0');
    return n;
  };
  std::tm tm{};
  // The patterns accept any capital and two small letters, so "Foo" gets this far and is refused
  // because the month stays at -1.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (month == months[i]) tm.tm_mon = i;
  if (tm.tm_mon < 0) return std::nullopt;
  tm.tm_mday = number(day);
  tm.tm_year = number(year);
  if (twoDigitYear) {
    // A two-digit year more than 50 years ahead is one of the last century.
    std::time_t now = std::time(nullptr);
    std::tm today{};
    ::gmtime_r(&now, &today);
    tm.tm_year += 2000;
    // In 2030 "85" first becomes 2085, which is 55 years ahead, and so turns into 1985, while "70"
    // stays 2070. tm_year counts from 1900, hence the sum.
    if (tm.tm_year > today.tm_year + 1900 + 50) tm.tm_year -= 100;
  }
  tm.tm_year -= 1900;
  tm.tm_hour = number(hour);
  tm.tm_min = number(minute);
  tm.tm_sec = number(second);
  // timegm rewrites its argument into a valid date, so the fields asked for are kept to compare.
  // The year needs no test of its own: it can't roll over without the month changing. The weekday
  // is not compared with the date.
  const std::tm asked = tm;
  std::time_t at = ::timegm(&tm);
  // Out of range fields (31 Feb, 25:00) come back changed.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_hour != asked.tm_hour ||
      tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return std::nullopt;
  return at;
}

enum class precondition { proceed, failed, notModified };

// The modification-time conditions in the order HTTP evaluates them, against the time
// Last-Modified gives. No entity tag is ever sent, so the tag conditions never apply here.
precondition evaluatePreconditions(const HTTPServerRequest& req, std::time_t modified) {
  // A header that isn't a readable date counts as absent. With equal times this condition holds
  // and the request goes on, whereas If-Modified-Since answers that nothing changed.
  if (req.has("If-Unmodified-Since"))
    if (auto since = httpDate(req.get("If-Unmodified-Since")); since && modified > *since) return precondition::failed;
  if (req.has("If-Modified-Since"))
    if (auto since = httpDate(req.get("If-Modified-Since")); since && modified <= *since)
      return precondition::notModified;
  return precondition::proceed;
}

// Whether a Range may be served: without If-Range always; with it only while its validator
// is still the file's. A resumed download of a changed file gets the whole new file, never
// the new tail joined to the old head.
bool rangeStillCurrent(const HTTPServerRequest& req, std::time_t modified) {
  if (!req.has("If-Range")) return true;
  // The date must equal the file's time exactly; an earlier or a later one, or text that is no
  // date, gives false and so the whole file.
  std::string_view value = trimSpace(req.get("If-Range"));
  if (value.starts_with('"') || value.starts_with("W/")) return false;  // a tag: none of ours
  auto date = httpDate(value);
  return date && *date == modified;
}

std::string contentRange(const byteRange& r, std::uint64_t size) {
  // Bytes 0 to 99 of 1000 read "bytes 0-99/1000".
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

// Opens and checks the file, then settles the conditions, the range and the length in that order,
// and only then calls send. After send the status and headers are on their way and an error can no
// longer be told.
void sendAndroidFile(const developerService& service, HTTPServerRequest& req, HTTPServerResponse& resp,
                     const std::string& pathText, bool attachment) {
  // The word projectRows gives as the icon of a project that has none of its own, so it is no
  // path.
  if (pathText == "default") {
    auto picture = service.options().pageTree ? service.options().pageTree(defaultPicture)
                                              : resources::find("frontend/dist/" + std::string(defaultPicture));
    if (!picture) return web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
    resp.setContentType("image/png");
    resp.setContentLength64(static_cast<Poco::Int64>(picture->size()));
    resp.sendBuffer(picture->data(), picture->size());
    return;
  }
  auto resolved = androidVirtualPath(service, pathText);
  if (!resolved) return androidReply(resp, nullptr, &resolved.error());
  // Never blocks on a FIFO; what is opened is what is checked.
  int fd = ::open(resolved->absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  // The descriptor is closed by hand here because the closer below doesn't exist yet; it takes
  // over for all returns after it.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > androidSendLimit) {
    if (fd >= 0) ::close(fd);
    Error e("文件不存在或超过 50 MB");
    return androidReply(resp, nullptr, &e);
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Only for guessing the type. A failed read counts as an empty head, and the extension can still
  // decide.
  char head[512];
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  std::string name = fileName(resolved->absolute);
  fileHeaders(resp);
  resp.set("Accept-Ranges", "bytes");
  Poco::Timestamp modified = Poco::Timestamp::fromEpochTime(st.st_mtim.tv_sec);
  resp.set("Last-Modified", Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT));
  if (attachment) resp.set("Content-Disposition", attachmentDisposition(name));
  // Whole seconds, because an HTTP date has no fraction: a client that sends Last-Modified back
  // must compare as equal.
  const std::time_t modifiedSeconds = st.st_mtim.tv_sec;
  // The conditions come before the range, so a client with a current copy gets 304 even when it
  // asked for a part.
  switch (evaluatePreconditions(req, modifiedSeconds)) {
    case precondition::failed:
      resp.setStatusAndReason(HTTPResponse::HTTP_PRECONDITION_FAILED);
      resp.setContentLength(0);
      resp.send();
      return;
    case precondition::notModified:
      resp.setStatusAndReason(HTTPResponse::HTTP_NOT_MODIFIED);
      resp.setContentLength(0);
      resp.send();
      return;
    case precondition::proceed:
      break;
  }
  std::string type = contentTypeFor(name, std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  rangeRequest request;
  // When the range may not be used, the request keeps its default kind, ignore, and the file goes
  // out whole with status 200.
  if (req.has("Range") && rangeStillCurrent(req, modifiedSeconds)) request = parseRanges(req.get("Range"), size);
  if (request.kind == rangeRequest::unsatisfiable) {
    resp.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
    // No range is named here, only the size, so the client can ask again within it.
    resp.set("Content-Range", "bytes */" + std::to_string(size));
    resp.setContentLength(0);
    resp.send();
    return;
  }
  auto& ranges = request.ranges;
  // For a file of 1000 bytes "0-999,0-999" asks for 2000, so the ranges are dropped and the file
  // is sent once.
  std::uint64_t asked = 0;
  for (const auto& r : ranges) asked += r.length();
  // Overlapping ranges asking for more than the file would make the reply larger than the
  // file itself: such a request gets the file whole.
  if (asked > size) ranges.clear();
  if (ranges.size() == 1) {
    resp.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
    resp.set("Content-Range", contentRange(ranges.front(), size));
  }
  // The whole file and a single range share this path; they differ in the start, the count and the
  // 206 set above.
  if (ranges.size() <= 1) {
    std::uint64_t first = ranges.empty() ? 0 : ranges.front().first;
    std::uint64_t count = ranges.empty() ? size : ranges.front().length();
    resp.setContentType(type);
    resp.setContentLength64(static_cast<Poco::Int64>(count));
    // A file that shrank ends the connection short, as the length tells.
    copyRange(fd, first, count, resp.send());
    return;
  }
  // Random, so that it is most unlikely to occur in the file's bytes. Nothing has been sent yet,
  // so a failure can still be answered.
  auto boundary = crypto::randomHex(16);
  if (!boundary) {
    return androidReply(resp, nullptr, &boundary.error());
  }
  // The part heads are built before anything is sent, because the content length must cover them,
  // the ranges and the closing boundary to the byte.
  std::vector<std::string> partHeads;
  std::uint64_t length = 0;
  for (const auto& r : ranges) {
    partHeads.push_back("\r\n--" + *boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(r, size) +
                        "\r\n\r\n");
    length += partHeads.back().size() + r.length();
  }
  std::string tail = "\r\n--" + *boundary + "--\r\n";
  length += tail.size();
  resp.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
  resp.setContentType("multipart/byteranges; boundary=" + *boundary);
  resp.setContentLength64(static_cast<Poco::Int64>(length));
  std::ostream& out = resp.send();
  for (size_t i = 0; i < ranges.size(); ++i) {
    out << partHeads[i];
    // The file shrank or the client left. Going on would put later parts at wrong places in the
    // announced length, so the reply just ends short.
    if (!copyRange(fd, ranges[i].first, ranges[i].length(), out)) return;
  }
  out << tail;
}

Status createEntry(const developerService& service, const androidForm& form) {
  std::string path = form.value("path");
  if (!path.empty() && path.back() == '/') path.pop_back();
  // A made-up last name lets the folder be resolved by the same rules as a file in it, also when
  // the path is a tool root. folderPart then takes it off again, which leaves the parent on disk.
  auto placeholder = androidVirtualPath(service, path + "/placeholder");
  if (!placeholder) return fail(placeholder.error());
  std::string name = form.value("name");
  if (!validEntryName(name)) return fail(badFileName);
  std::string parent = folderPart(placeholder->absolute);
  // Missing parents are made, so an entry can be created in a folder that doesn't exist yet.
  if (auto made = makeDirs(parent, 0700); !made) return made;
  std::string target = parent + "/" + name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail("文件已存在");
  if (errno != ENOENT) return fail(systemError("lstat " + target));
  std::string type = form.value("type");
  // Both spellings are accepted from the client. Any other type, or none, makes an empty file.
  if (type == "floder" || type == "folder") {
    if (::mkdir(target.c_str(), 0700) != 0) {
      if (errno == EEXIST) return fail("文件已存在");
      return fail(systemError("mkdir " + target));
    }
    return ok();
  }
  // The look above gives the usual message, but a name taken since then is only noticed here, so
  // EEXIST gets the same text. The mkdir branch does likewise.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail("文件已存在");
    return fail(systemError("open " + target));
  }
  ::close(fd);
  return ok();
}

Status removeEntry(const developerService& service, const androidForm& form) {
  auto r = androidVirtualPath(service, form.value("path"));
  if (!r) return fail(r.error());
  // An empty remainder means the path is the root itself, and removing that would take everything
  // below it.
  if (r->remainder.empty()) return fail("不能删除工具根目录");
  if (isEntryFile(*r)) return fail("不能删除工程入口文件");
  std::error_code ec;
  // A path that doesn't exist is no error here, so removing an entry twice succeeds. A link is
  // removed itself, not what it points to.
  fs::remove_all(r->absolute, ec);
  if (ec) return fail(systemError("remove " + r->absolute, ec.value()));
  return ok();
}

Status renameEntry(const developerService& service, const androidForm& form) {
  auto r = androidVirtualPath(service, form.value("path"));
  if (!r) return fail(r.error());
  std::string name = form.value("name");
  if (!validEntryName(name)) return fail(badFileName);
  if (r->remainder.empty()) return fail("不能重命名工具根目录");
  if (isEntryFile(*r)) return fail("不能重命名工程入口文件");
  // Only the last part of the path changes: "res/a.png" with the name "b.png" becomes "res/b.png"
  // below the same root. The new path is resolved again, so it has to pass the same rules as one
  // sent by a client.
  std::string folder = folderPart(r->remainder);
  auto target = androidVirtualPath(service, r->root + "/" + (folder.empty() ? name : folder + "/" + name));
  if (!target) return fail(target.error());
  struct stat st {};
  // Giving an entry the name it already has ends here too, as the target is then the entry itself.
  if (::lstat(target->absolute.c_str(), &st) == 0) return fail("目标文件已存在");
  if (errno != ENOENT) return fail(systemError("lstat " + target->absolute));
  return renameNoReplace(r->absolute, target->absolute, "目标文件已存在");
}

Status renameProject(developerService& service, const androidForm& form) {
  std::string name = form.query("name"), rename = form.query("rename");
  auto from = service.projectPath(name);
  if (!from) return fail(from.error());
  auto to = service.projectPath(rename);
  if (!to) return fail(to.error());
  // Tested before the disk is looked at, because the folder would be found and the message would
  // speak of another project.
  if (name == rename) return fail("新工程名称与原名称相同");
  struct stat st {};
  if (::lstat(to->c_str(), &st) == 0) return fail("目标工程已存在");
  if (errno != ENOENT) return fail(systemError("lstat " + *to));
  {
    // The running project, not the log owner.
    std::lock_guard lock(service.mu);
    // Both parts must hold: a project name left in runProject without a cmd doesn't block the
    // rename, and neither does a run of another project.
    if (service.cmd && service.runProject == name) return fail("请先停止工程");
  }
  return renameNoReplace(*from, *to, "目标工程已存在");
}

Result<json::Value> projectRows(const developerService& service) {
  auto listed = service.projects();
  if (!listed) return fail(listed.error());
  json::Value rows = json::Value::array();
  for (const auto& p : *listed) {
    std::string ico = "default";
    // An icon path that is refused, missing or no plain file leaves "default", which
    // sendAndroidFile answers with the built-in picture.
    if (auto icon = service.filePath(p.name, "res/img/logo.ico")) {
      struct stat st {};
      if (::stat(icon->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ico = std::string(androidModelRoot) + p.name + "/res/img/logo.ico";
    }
    // The length is always sent empty; no size is worked out for a project.
    rows.push_back(json::Value{{"ico", ico}, {"lastModified_format", p.updated}, {"length_format", ""}, {"name", p.name}});
  }
  return rows;
}

// Only the font size is checked, and only if it is a number: 8 and 40 pass, 7 and 41 don't. The
// other keys are stored as they came. The file lies beside the projects' root, so one set of
// settings serves all projects, and androidEditorConfig reads it back.
Status saveEditorConfig(const developerService& service, const androidForm& form) {
  auto parsed = json::parse(form.value("config"));
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(std::string("json: cannot unmarshal ") + parsed->type_name() + " into an object");
  auto size = parsed->find("editor_fontsize");
  if (size != parsed->end() && size->is_number()) {
    double v = size->get<double>();
    if (v < 8 || v > 40) return fail("编辑器字号应在 8 到 40 之间");
  }
  return saveDeveloperFile(fs::path(service.root).parent_path() / "editor_config.json", json::write(sortedKeys(*parsed)));
}

// The two upload routes and the exe export carry files and get limits of their own; other routes
// share the form limit. androidAPI asks before it reads a body.
std::uint64_t bodyLimitFor(const std::string& path) {
  if (path == "/api/file/upload" || path == "/api/file/upload2") return androidUploadBodyLimit;
  if (path == "/api/model/exportexe") return androidExportBodyLimit;
  return androidFormBodyLimit;
}

}  // namespace

nlohmann::ordered_json androidNode::toJSON() const {
  nlohmann::ordered_json j{{"name", name}, {"path", path}, {"isFile", isFile}};
  // The key is left out when the list is empty, so an empty folder differs from a file only by
  // isFile.
  if (!childs.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : childs) list.push_back(c.toJSON());
    j["childs"] = std::move(list);
  }
  return j;
}

// Failures go out with HTTP status 200 as well; a client has to look at code, which is 1 for
// success and 0 for an error.
void androidReply(HTTPServerResponse& resp, const json::Value& data, const Error* error) {
  if (error) return sendJSON(resp, 200, json::Value{{"code", 0}, {"msg", error->message()}});
  sendJSON(resp, 200, json::Value{{"code", 1}, {"data", data}});
}

// Sorts at every depth, so equal settings give equal text whatever order the client used. Arrays
// keep their order, and only the objects inside them are sorted.
json::Value sortedKeys(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& v : value) out.push_back(sortedKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& k : keys) out[k] = sortedKeys(value.at(k));
  return out;
}

Result<std::int64_t> androidIntParam(std::string_view text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars knows "-" but not "+", so a plus is stepped over by hand: "+12" gives 12.
  if (begin != end && *begin == '+') ++begin;
  auto r = std::from_chars(begin, end, v);
  // The last test refuses "+-5", which would otherwise pass as -5 once the plus is gone. Syntax
  // comes before range: twenty nines followed by "x" are a syntax error, twenty nines alone are
  // out of range. A lone "+" reaches the final check below.
  if (text.empty() || r.ptr != end || (begin != text.data() && begin != end && *begin == '-')) {
    return fail("strconv.ParseInt: parsing " + quoteHeaderText(text) + ": invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range)
    return fail("strconv.ParseInt: parsing " + quoteHeaderText(text) + ": value out of range");
  if (r.ec != std::errc()) return fail("strconv.ParseInt: parsing " + quoteHeaderText(text) + ": invalid syntax");
  return v;
}

// The folder of a project by name: a folder, not a link.
static Result<std::string> existingProjectFolder(const developerService& service, const std::string& project) {
  auto folder = service.projectPath(project);
  if (!folder) return fail(folder.error());
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工程不存在");
  return *folder;
}

// Walks the project depth first with names in byte order, and fills each folder's node completely
// before it is moved into its parent. One entry that can't be read fails the whole tree, so a
// partial one is never returned.
Result<androidNode> androidTree(const developerService& service, const std::string& project) {
  auto folder = existingProjectFolder(service, project);
  if (!folder) return fail(folder.error());
  size_t counted = 0;
  std::function<Status(const std::string&, const std::string&, androidNode&)> walk =
      [&](const std::string& dir, const std::string& prefix, androidNode& into) -> Status {
    std::vector<std::string> names;
    std::error_code ec;
    // After a failed increment the iterator equals end and the loop stops as if it were done, so
    // the error is tested again after the loop.
    for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    if (ec) return fail(systemError("read " + dir, ec.value()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string full = dir + "/" + n;
      struct stat est {};
      if (::lstat(full.c_str(), &est) != 0) return fail(systemError("lstat " + full));
      bool isDir = S_ISDIR(est.st_mode);
      if (isDir && (n == ".quorvix" || n == ".ropeproject")) continue;
      // The count runs over the whole tree and includes links and names that are skipped next, but
      // not the two folders left out above.
      if (++counted > androidTreeLimit) return fail("工程文件过多");
      // A name with "\" would come back as another path.
      if (S_ISLNK(est.st_mode) || n.find('\\') != std::string::npos) continue;
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      androidNode node{n, std::string(androidModelRoot) + project + "/" + rel, !isDir, {}};
      if (isDir)
        if (auto sub = walk(full, rel, node); !sub) return sub;
      into.childs.push_back(std::move(node));
    }
    return ok();
  };
  androidNode root{project, std::string(androidModelRoot) + project, false, {}};
  if (auto walked = walk(*folder, "", root); !walked) return fail(walked.error());
  return root;
}

// Starts from the defaults and lays the stored values over them, so a key missing from the file
// keeps its default. A missing, unreadable or non-object file gives the defaults without an error.
// Other keys in the file are not passed on.
json::Value androidEditorConfig(const developerService& service) {
  json::Value out{{"editor_fontsize", 14}, {"editor_autocode", false}, {"autoclear", true}};
  auto file = readJSONFile(fs::path(service.root).parent_path() / "editor_config.json", stateFileLimit);
  if (!file || !file->is_object()) return out;
  for (const char* key : {"editor_fontsize", "editor_autocode", "autoclear"})
    if (auto it = file->find(key); it != file->end()) out[key] = *it;
  return out;
}

// Checks the token and the method, reads the body, and only then takes filesMu and picks the
// route. The order matters: a refused request has no body parsed, and a slow upload doesn't keep
// the other routes waiting for the lock.
void androidAPI(developerService& service, HTTPServerRequest& req, HTTPServerResponse& resp) {
  std::string path, rawQuery;
  try {
    Poco::URI uri(req.getURI());
    path = uri.getPath();
    rawQuery = uri.getRawQuery();
  } catch (const Poco::Exception&) {
    // A request target that can't be parsed still gets a path to be judged by: the raw text before
    // "?", undecoded and with no query values.
    path = req.getURI().substr(0, req.getURI().find('?'));
  }
  const std::string& method = req.getMethod();
  // A chunked body announces no length, so the length alone would miss it.
  bool hasBody = req.getChunkedTransferEncoding() || req.getContentLength64() > 0;
  if (!service.androidAuthorized(req, downloadTokenForms(method, path))) {
    // The reply goes out with the body unread, so the connection can't be used again.
    if (hasBody) resp.setKeepAlive(false);
    return sendError(resp, 401, developerTokenInvalid);
  }
  if (method != "GET" && method != "POST") {
    if (hasBody) resp.setKeepAlive(false);
    return web::sendPlain(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, std::string(unsupportedRequest) + "\n");
  }
  setSendTimeout(req, service.options().replySendTimeout);
  if (method == "GET" && hasBody) resp.setKeepAlive(false);  // never read: it would end up as the next request

  androidForm form;
  form.queryValues = parseURLQuery(rawQuery);
  if (method == "POST") {
    std::uint64_t limit = bodyLimitFor(path);
    bool multipart = path == "/api/file/upload" || path == "/api/file/upload2" || path == "/api/model/exportexe";
    std::string type = req.getContentType();
    // Catches only an announced length. A chunked body passes this test and is stopped by the same
    // limit while it is read.
    if (req.getContentLength64() > static_cast<Poco::Int64>(limit)) {
      resp.setKeepAlive(false);
      Error e("http: request body too large");
      return androidReply(resp, nullptr, &e);
    }
    if (multipart) {
      auto parsed = parseMultipartForm(req.stream(), type, limit, platform::tempDir());
      if (!parsed) {
        resp.setKeepAlive(false);
        return androidReply(resp, nullptr, &parsed.error());
      }
      // The parsed form replaces the one above, so the query values have to be moved into it first
      // or they would be lost.
      parsed->queryValues = std::move(form.queryValues);
      form = std::move(*parsed);
    } else if (std::string_view(type).substr(0, type.find(';')) == "application/x-www-form-urlencoded") {
      auto body = readBodyLimited(req.stream(), limit);
      Result<std::vector<std::pair<std::string, std::string>>> pairs =
          body ? parseURLEncoded(*body) : Result<std::vector<std::pair<std::string, std::string>>>(fail(body.error()));
      if (!pairs) {
        // If the body was read in full but couldn't be decoded, the connection is still at a
        // request boundary and may stay open. Only a failed read leaves bytes behind.
        if (!body) resp.setKeepAlive(false);
        return androidReply(resp, nullptr, &pairs.error());
      }
      form.bodyFields = std::move(*pairs);
    } else if (hasBody) {
      resp.setKeepAlive(false);  // the body stays unread
    }
  }

  // A unique_lock and not a guard, because project creation gives it up for a while and the export
  // and YOLO routes are handed it.
  std::unique_lock lock(service.filesMu);
  auto reply = [&](const Result<json::Value>& r) {
    if (!r) return androidReply(resp, nullptr, &r.error());
    androidReply(resp, *r);
  };
  auto done = [&](const Status& st, json::Value data = nullptr) {
    if (!st) return androidReply(resp, nullptr, &st.error());
    androidReply(resp, data);
  };
  // Answers a wrong method itself and returns true, so the caller has nothing left to do but
  // return.
  auto postOnly = [&] {
    if (method == "POST") return false;
    Error e(unsupportedRequest);
    androidReply(resp, nullptr, &e);
    return true;
  };
  auto exportDownload = [&](const char* extension) {
    // The error reply is possible because a failed export has sent nothing.
    if (auto st = exportAndroidProject(service, resp, form.query("name"), extension); !st)
      androidReply(resp, nullptr, &st.error());
  };

  if (path == "/api/file/dir") {
    auto tree = androidDirectory(service, form.query("path"));
    return reply(tree ? Result<json::Value>(json::Value(tree->toJSON())) : Result<json::Value>(fail(tree.error())));
  }
  if (path == "/api/file/get" || path == "/api/file/getpicture")
    return sendAndroidFile(service, req, resp, form.query("path"), false);
  if (path == "/api/file/download") return sendAndroidFile(service, req, resp, form.query("path"), true);
  if (path == "/api/file/save") {
    auto r = androidVirtualPath(service, form.value("path"));
    if (!r) return done(fail(r.error()));
    // A dataset or model root is a folder, also before its first listing creates it.
    if (r->remainder.empty()) return done(fail("不能覆盖工具根目录"));
    std::string content = form.value("content");
    if (content.size() > androidSaveLimit) return done(fail("文件超过 2 MB"));
    return done(saveDeveloperFile(r->absolute, content));
  }
  if (path == "/api/file/create") return done(createEntry(service, form));
  if (path == "/api/file/remove") return done(removeEntry(service, form));
  if (path == "/api/file/rename") return done(renameEntry(service, form));
  if (path == "/api/file/upload") {
    if (postOnly()) return;
    std::string zip = form.query("zip");
    if (!zip.empty()) {
      // With a "zip" value the upload is an archive: it either becomes a new project or is
      // unpacked at the place named. Without one it is a single file for "path".
      if (androidProjectImportTarget(zip)) return done(importAndroidProject(service, form), true);
      return done(extractAndroidArchive(service, form, zip), true);
    }
    return done(uploadAndroidFile(service, form, form.query("path")), true);
  }
  if (path == "/api/file/upload2") {
    if (postOnly()) return;
    return done(uploadAndroidFiles(service, form), true);
  }
  if (path == "/api/model/getlist") return reply(projectRows(service));
  if (path == "/api/model/get") {
    auto tree = androidTree(service, form.query("name"));
    return reply(tree ? Result<json::Value>(json::Value(tree->toJSON())) : Result<json::Value>(fail(tree.error())));
  }
  if (path == "/api/model/create") {
    // Creation runs without the lock, so other file routes go on meanwhile. A project folder can
    // therefore appear while an import holds filesMu, which is why importAndroidProject never
    // renames over one.
    lock.unlock();
    Status st = service.createProjectWithProgress(form.query("name"), form.query("pythonVersion"),
                                                  form.query("environmentId"),
                                                  [](const std::string&, int, const std::string&) {});
    lock.lock();
    return done(st);
  }
  if (path == "/api/model/remove") return done(service.deleteProject(form.query("name")));
  if (path == "/api/model/rename") return done(renameProject(service, form));
  if (path == "/api/model/run") return done(service.runEntry(form.query("name"), true, form.query("debug") == "1"));
  if (path == "/api/model/stop") return done(service.stop());
  // Both routes work out the same plan. The first sends just two of its values, with the
  // requirements renamed to "install"; the second sends it all.
  if (path == "/api/model/pip" || path == "/api/model/dependencies") {
    auto plan = projectDependencies(service, form.query("name"));
    if (!plan) return done(fail(plan.error()));
    json::Value all = plan->toJSON();
    if (path == "/api/model/dependencies") return androidReply(resp, all);
    return androidReply(resp, json::Value{{"install", all["requirements"]}, {"options", all["options"]}});
  }
  if (path == "/api/model/dependencies/install") {
    if (postOnly()) return;
    // Held under filesMu on purpose: the sync rewrites files the other routes serve.
    const std::string name = form.query("name");
    auto folder = existingProjectFolder(service, name);
    if (!folder) return done(fail(folder.error()));
    // The interpreter is settled before the install starts, so a project without a usable
    // environment fails here with that error.
    auto python = service.pythonForProject(name);
    if (!python) return done(fail(python.error()));
    return done(service.ensureProjectDependencies(name, *folder, *python), true);
  }
  if (path == "/api/model/export") return exportDownload(".wqv");
  if (path == "/api/model/exportplug") return exportDownload(".qvplug");
  if (path == "/api/model/exportwqv") {
    auto r = exportAndroidProjectFile(service, form.query("name"), ".wqv");
    return reply(r ? Result<json::Value>(json::Value(r->toJSON())) : Result<json::Value>(fail(r.error())));
  }
  if (path == "/api/tool/config/get") return androidReply(resp, androidEditorConfig(service));
  if (path == "/api/tool/config/save") return done(saveEditorConfig(service, form), true);
  if (path == "/api/tool/shortcuts/get") {
    // Without a provider set on the service the built-in shortcuts are sent.
    EditorShortcuts shortcuts = service.editorShortcuts ? service.editorShortcuts() : defaultEditorShortcuts();
    json::Value out = json::Value::object();
    for (const auto& [action, keys] : shortcuts) out[action] = keys;
    return androidReply(resp, out);
  }
  if (path == "/api/tool/editor/api") return androidReply(resp, json::Value::array());
  // Only a GET ends here. A POST falls through to androidExportRoute below with its parsed form.
  if (path == "/api/model/exportexe" && postOnly()) return;
  // An empty result means the path is none of the export routes, and the search goes on. What no
  // route takes ends with 501 as plain text, not with a JSON reply.
  if (auto r = androidExportRoute(service, path, form, lock)) return reply(*r);
  if (path.starts_with("/api/tool/yolo/")) return yoloAPI(service, req, resp, path, form, lock);
  web::sendPlain(resp, HTTPResponse::HTTP_NOT_IMPLEMENTED, std::string(unavailableHere) + "\n");
}

}  // namespace qv
