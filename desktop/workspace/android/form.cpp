// Forms of the Android-style API: URL-encoded bodies and a streaming multipart parser with a
// memory budget.
#include "workspace/android/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"

namespace qv {

// The parser and each spilled file part share this object, so the descriptor closes when the last
// of them goes; the -1 of a spool not yet opened is left alone.
androidFormSpool::~androidFormSpool() {
  if (fd >= 0) ::close(fd);
}

std::string androidFormFile::fileName() const {
  size_t cut = sentName_.find_last_of("/\\");
  return cut == std::string::npos ? sentName_ : sentName_.substr(cut + 1);
}

// The size is checked before any memory is taken, so limit bounds the allocation too. The content
// is memory_ or, once spilled, the part's own range of the spool: size_ bytes from offset_.
Result<std::string> androidFormFile::read(std::uint64_t limit) const {
  if (size_ < 0 || static_cast<std::uint64_t>(size_) > limit) return fail("form file exceeds the limit");
  if (!spool_) return memory_;
  std::string out(static_cast<size_t>(size_), '\0');
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so parts that share
    // one spool can be read in any order. After a short read the next one starts at offset_ +
    // done.
    ssize_t n = ::pread(spool_->fd, out.data() + done, out.size() - done, static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read form file"));
    if (n == 0) return fail("read form file: unexpected end");
    done += static_cast<size_t>(n);
  }
  return out;
}

namespace {

const std::string* findValue(const std::vector<std::pair<std::string, std::string>>& values, std::string_view name) {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// "type; a=b; c=\"d\"": the lower-cased type and the parameters (names lower-cased).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> splitHeaderValue(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> params;
  // A semicolon inside quotes must not split the value, so the scan goes parameter by parameter:
  // form-data; name="a;b" gives the type form-data and one pair, name with a;b.
  size_t i = v.find(';');
  std::string type = lower(trimBlanks(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find_first_of("=;", i);
    // A piece without "=" is skipped: i lands on its ";" or, at the end, on npos, which ends the
    // loop.
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = lower(trimBlanks(v.substr(i, eq - i)));
    std::string value;
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      value = std::string(trimBlanks(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return {type, params};
}

// A file nobody can open by name: O_TMPFILE, else a name made exclusively and unlinked at once.
Result<int> spoolFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = crypto::randomHex(8);
    if (!suffix) return fail(suffix.error());
    std::string path = folder + "/.quorvix-form-" + *suffix;
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    // Only a name already taken is worth another try; another error, such as a missing folder,
    // would come back each time.
    if (errno != EEXIST) break;
  }
  return fail(systemError("multipart: temporary file in " + folder));
}

}  // namespace

std::string androidForm::query(std::string_view name) const {
  const auto* v = findValue(queryValues, name);
  return v ? *v : std::string();
}

std::string androidForm::value(std::string_view name) const {
  // A body value that is present but empty still wins over the query's.
  if (const auto* v = findValue(bodyFields, name)) return *v;
  return query(name);
}

std::vector<std::string> androidForm::bodyValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : bodyFields)
    if (k == name) out.push_back(v);
  return out;
}

bool androidForm::hasBodyValue(std::string_view name) const { return findValue(bodyFields, name) != nullptr; }

// The pointers go into fileParts, so they hold only while the form lives and that vector is not
// changed.
std::vector<const androidFormFile*> androidForm::files(std::string_view name) const {
  std::vector<const androidFormFile*> out;
  for (const auto& f : fileParts)
    if (f.field() == name) out.push_back(&f);
  return out;
}

namespace {

// The decoded text, or the first escape that cannot be read ("%zz", or a cut "%4").
struct decodedText {
  std::string text;
  std::string_view badEscape;
};

// badEscape is a view into s, so it is good only as long as the caller's text. On a bad escape,
// text holds just what came before it. Example: "a%41+b" gives "aA b".
decodedText decodeFormText(std::string_view s) {
  decodedText r;
  r.text.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      r.text.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4" the test is 2 < 2, so hi and lo become -1
      // and the escape counts as bad; "%41" passes with 2 < 3 and gives 4 * 16 + 1 = 65, the
      // letter "A".
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1, lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        r.badEscape = s.substr(i, 3);
        return r;
      }
      r.text.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      r.text.push_back(s[i]);
    }
  }
  return r;
}

// Calls take(name, value, badEscape) for each "&"-separated pair in order; badEscape is not
// empty for a pair that cannot be decoded. False from take stops.
template <class Take>
void eachFormPair(std::string_view text, Take take) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    std::string_view pair = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!pair.empty()) {
      // The pair is split before decoding, so an escaped "=" or "&" stays part of the name or
      // value: "a%3Db=1" is the name "a=b" with the value "1". Without "=" the whole pair is the
      // name and the value is empty.
      size_t eq = pair.find('=');
      decodedText k = decodeFormText(pair.substr(0, eq));
      decodedText v = k.badEscape.empty() && eq != std::string_view::npos ? decodeFormText(pair.substr(eq + 1))
                                                                         : decodedText{};
      std::string_view bad = k.badEscape.empty() ? v.badEscape : k.badEscape;
      if (!take(std::move(k.text), std::move(v.text), bad)) return;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<Error> error;
  eachFormPair(text, [&](std::string k, std::string v, std::string_view badEscape) {
    if (!badEscape.empty()) {
      error = Error("invalid URL escape \"" + std::string(badEscape) + "\"");
      return false;
    }
    out.emplace_back(std::move(k), std::move(v));
    return true;
  });
  if (error) return fail(*error);
  return out;
}

std::vector<std::pair<std::string, std::string>> parseURLQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  eachFormPair(text, [&](std::string k, std::string v, std::string_view badEscape) {
    if (badEscape.empty()) out.emplace_back(std::move(k), std::move(v));
    return true;
  });
  return out;
}

Result<std::string> readBodyLimited(std::istream& body, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (body) {
    body.read(buf, sizeof buf);
    // The last read is usually short and sets the stream's fail state; gcount still gives the
    // bytes that came, and the loop condition then ends the loop.
    auto n = static_cast<size_t>(body.gcount());
    if (n == 0) break;
    if (out.size() + n > limit) return fail("http: request body too large");
    out.append(buf, n);
  }
  return out;
}

class androidFormParser {
 public:
  androidFormParser(std::istream& in, std::uint64_t bodyLimit, std::string spool, std::uint64_t memoryLimit)
      : in_(in), bodyLimit_(bodyLimit), spoolFolder_(std::move(spool)), memoryLimit_(memoryLimit) {}

  // Walks the body in one pass: skip to the first boundary, then for each part read the rest of
  // the boundary line, the part's head and its content. buf_ holds bytes read but not yet used,
  // and each step erases what it has consumed, so the next one starts at index 0. The result is
  // moved out of form_, so a parser serves one body.
  Result<androidForm> parse(const std::string& boundary) {
    const std::string first = "--" + boundary;
    const std::string sep = "\r\n--" + boundary;
    // The preamble up to the first boundary line.
    for (;;) {
      size_t at = buf_.find(first);
      if (at != std::string::npos && (at == 0 || (at >= 2 && buf_.compare(at - 2, 2, "\r\n") == 0))) {
        buf_.erase(0, at + first.size());
        break;
      }
      // The boundary and the line break before it may be cut between two reads, so that many bytes
      // stay; the rest of the preamble is let go.
      if (buf_.size() > first.size() + 2) buf_.erase(0, buf_.size() - first.size() - 2);
      if (auto more = fill(); !more) return fail(more.error());
      else if (!*more) return fail("multipart: no parts in the body");
    }
    for (;;) {
      // After a boundary: "--" ends the body, else blanks and a line break start a part.
      if (auto have = need(2); !have) return fail(have.error());
      if (buf_.compare(0, 2, "--") == 0) {
        // The epilogue is read too: it counts against the limit, and the connection stays
        // usable for the next request.
        for (;;) {
          buf_.clear();
          auto more = fill();
          if (!more) return fail(more.error());
          if (!*more) return std::move(form_);
        }
      }
      size_t i = 0;
      for (;;) {
        while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
        // Two bytes must stand after the blanks before they can be compared with CRLF. With just
        // two blanks in the buffer i is 2, so need(4) reads on and the scan resumes at index 2.
        if (i + 2 <= buf_.size()) break;
        if (i > 256) return fail("multipart: malformed boundary line");
        if (auto have = need(i + 2); !have) return fail(have.error());
      }
      if (buf_.compare(i, 2, "\r\n") != 0) return fail("multipart: malformed boundary line");
      buf_.erase(0, i + 2);
      if (auto st = part(sep); !st) return fail(st.error());
    }
  }

 private:
  // Reads more of the body; false at its end.
  Result<bool> fill() {
    char chunk[65536];
    in_.read(chunk, sizeof chunk);
    auto n = static_cast<size_t>(in_.gcount());
    if (n == 0) return false;
    read_ += n;
    // The test comes after the read, so at most one 64 KiB chunk beyond the limit leaves the
    // stream, and none of it reaches buf_.
    if (read_ > bodyLimit_) return fail("http: request body too large");
    buf_.append(chunk, n);
    return true;
  }
  Status need(size_t n) {
    while (buf_.size() < n) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    return ok();
  }

  // Reads one part, from its first header line to the boundary that ends it, and leaves buf_ just
  // after that boundary for parse to judge. sep starts with the CRLF before the boundary, so that
  // line break is not part of the content.
  Status part(const std::string& sep) {
    size_t headEnd;
    for (;;) {
      if (buf_.compare(0, 2, "\r\n") == 0) {
        headEnd = 0;
        break;
      }
      headEnd = buf_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // headEnd keeps the last header's CRLF in the head; the blank line's two bytes go with the
        // erase below. For "A: b\r\n\r\nx" find gives 4, headEnd is 6, and erasing 8 bytes leaves
        // "x".
        headEnd += 2;
        break;
      }
      if (buf_.size() > 65536) return fail("multipart: part header too large");
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    std::string name, fileName;
    bool isFile = false;
    // A view into buf_, good only until buf_ changes: the names are copied into strings before the
    // erase.
    std::string_view head(buf_.data(), headEnd);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("multipart: malformed part header");
      if (lower(trimBlanks(line.substr(0, colon))) != "content-disposition") continue;
      auto [kind, params] = splitHeaderValue(line.substr(colon + 1));
      for (auto& [k, v] : params) {
        if (k == "name") name = v;
        // A filename parameter makes the part a file even when it is empty, as browsers send for a
        // file field with nothing chosen.
        if (k == "filename") {
          fileName = v;
          isFile = true;
        }
      }
    }
    buf_.erase(0, headEnd + 2);
    if (++parts_ > androidFormPartLimit) return fail("multipart: too many parts");
    // The names and the part's record stay as long as the form does.
    if (auto st = keep(name.size() + fileName.size() + (isFile ? sizeof(androidFormFile) : sizeof(form_.bodyFields[0])));
        !st)
      return st;
    androidFormFile file;
    std::string text;
    file.field_ = name;
    file.sentName_ = fileName;
    // Stores a run of content. Text stays in memory. A file stays there while it fits: with a
    // limit of 100 and memory_ at 90, a run of 8 is kept, while a run of 20 first spills the file
    // and then goes to the spool, as do the file's later runs.
    auto take = [&](const char* data, size_t n) -> Status {
      if (n == 0) return ok();
      if (!file.spool_) {
        if (!isFile || memory_ + n <= memoryLimit_) {
          if (auto st = keep(n); !st) return st;
          (isFile ? file.memory_ : text).append(data, n);
          file.size_ += static_cast<std::int64_t>(isFile ? n : 0);
          return ok();
        }
        // The part goes on in the temporary file, from its start.
        if (auto st = spill(file); !st) return st;
      }
      // Spooled bytes are not counted by keep(). The part's bytes stay in one piece, since nothing
      // else is appended to the spool until this part is done.
      file.size_ += static_cast<std::int64_t>(n);
      return appendSpool(std::string_view(data, n));
    };
    for (;;) {
      size_t at = buf_.find(sep);
      if (at != std::string::npos) {
        if (auto st = take(buf_.data(), at); !st) return st;
        buf_.erase(0, at + sep.size());
        break;
      }
      // Content is passed on as it arrives, so a large part does not pile up in buf_. With a sep
      // of 10 bytes and 100 in the buffer, 91 are passed on and 9 are held; a complete sep would
      // have been found above.
      if (buf_.size() >= sep.size()) {
        size_t held = sep.size() - 1;  // may be the start of the boundary
        if (auto st = take(buf_.data(), buf_.size() - held); !st) return st;
        buf_.erase(0, buf_.size() - held);
      }
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("multipart: unexpected end of body");
    }
    if (isFile)
      form_.fileParts.push_back(std::move(file));
    else
      form_.bodyFields.emplace_back(std::move(name), std::move(text));
    return ok();
  }

  // Counts n more bytes the form keeps in memory. File parts held so far move to the
  // temporary file to make room: names, values and records have nowhere else to go.
  Status keep(std::uint64_t n) {
    // Goes from the oldest file part and stops as soon as n fits. The part being read is not in
    // fileParts yet, so it is not moved here; parts already spooled or empty would free nothing.
    for (auto it = form_.fileParts.begin(); memory_ + n > memoryLimit_ && it != form_.fileParts.end(); ++it) {
      if (it->spool_ || it->memory_.empty()) continue;
      if (auto st = spill(*it); !st) return st;
    }
    if (memory_ + n > memoryLimit_) return fail("multipart: form values exceed the memory limit");
    memory_ += n;
    return ok();
  }
  // Moves what a file part holds in memory to the end of the temporary file.
  Status spill(androidFormFile& file) {
    auto spool = sharedSpool();
    if (!spool) return fail(spool.error());
    file.spool_ = *spool;
    // Taken before the append, which moves end: the part's bytes will start here.
    file.offset_ = (*spool)->end;
    if (auto st = appendSpool(file.memory_); !st) return st;
    memory_ -= file.memory_.size();
    // The swap gives the buffer back at once; clear() could keep its capacity while memory_
    // already counts it as free.
    std::string().swap(file.memory_);
    return ok();
  }
  Result<std::shared_ptr<androidFormSpool>> sharedSpool() {
    // Made on the first spill, so a form that fits in memory needs no temporary file.
    if (!spool_) {
      auto fd = spoolFile(spoolFolder_);
      if (!fd) return fail(fd.error());
      spool_ = std::make_shared<androidFormSpool>();
      spool_->fd = *fd;
    }
    return spool_;
  }
  Status appendSpool(std::string_view bytes) {
    if (auto st = writeAll(spool_->fd, bytes, "multipart temporary file"); !st) return st;
    // end moves only after a full write, as the next spilled part takes its offset from it.
    spool_->end += bytes.size();
    return ok();
  }

  std::istream& in_;
  std::uint64_t bodyLimit_;
  std::string spoolFolder_;
  std::uint64_t memoryLimit_;
  std::uint64_t read_ = 0;
  // What keep() has counted, less what spill() moved out; it covers names and records as well as
  // content.
  std::uint64_t memory_ = 0;
  std::size_t parts_ = 0;
  std::shared_ptr<androidFormSpool> spool_;
  std::string buf_;
  androidForm form_;
};

// Checks the type and the boundary before the body is read. The parser fills bodyFields and
// fileParts; queryValues stays empty here. Of repeated boundary parameters the last one counts.
Result<androidForm> parseMultipartForm(std::istream& body, std::string_view contentType, std::uint64_t bodyLimit,
                                       const std::string& spoolFolder, std::uint64_t memoryLimit) {
  auto [type, params] = splitHeaderValue(contentType);
  if (type != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
  std::string boundary;
  for (const auto& [k, v] : params)
    if (k == "boundary") boundary = v;
  if (boundary.empty() || boundary.size() > 200) return fail("no multipart boundary param in Content-Type");
  androidFormParser parser(body, bodyLimit, spoolFolder, memoryLimit);
  return parser.parse(boundary);
}

}  // namespace qv
