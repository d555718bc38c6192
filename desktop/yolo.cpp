// YOLO datasets: folders, the tag file, label files and the box and class operations.
#include "yolo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

#include "android_virtual.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "developer.h"
#include "disk_space.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// The text after the last line break counts as a line too, even when empty: "a\n" gives "a" and
// "", and empty text gives one empty line, so the result has at least one element.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Drops a CR only when an LF follows it directly; a lone CR stays in the text, so "a\r\nb" becomes
// "a\nb" while "a\rb" is unchanged.
std::string crlfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// A non-negative decimal integer, the whole text.
std::optional<std::int64_t> nonNegativeInteger(std::string_view text) {
  // from_chars does not take a leading plus, so one is removed by hand. It does take a minus for a
  // signed type, which is why the next line refuses it: "+7" gives 7, "-0" and "+-7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer check refuses trailing text such as "7a"; the error code covers text with no
  // digits and values beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A finite decimal number, the whole text, read without the process locale.
std::optional<double> finiteNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars reads "inf" and "nan" without an error, so isfinite has to refuse them; a value too
  // large for a double, such as 1e999, already fails through the error code.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// All or nothing: one element that is not a string rejects the whole list. An empty array gives an
// empty list, which callers can tell from the nothing returned for text that is not a list.
std::optional<std::vector<std::string>> stringList(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return names;
}

// A fixed set of bytes instead of isspace, whose answer depends on the process locale.
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks count as one separator, and blanks at either end add no empty field. The results
// are views into line, so they are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !blank(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Ten significant digits in the shorter of fixed and exponent form, with a point whatever the
// locale: 0.5 stays "0.5" and a third becomes "0.3333333333". The longest such text is far below
// 64 bytes, so the conversion cannot run out of room.
std::string formatNumber(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  return std::string(buf, r.ptr);
}

// Only builds and checks the path; whether the label file exists is left to the read or write that
// follows.
Result<std::string> datasetLabelFile(const developerService& service, std::string_view dataset, std::string_view image) {
  auto folder = yoloDatasetPath(service, dataset);
  if (!folder) return fail(folder.error());
  return yoloLabelPath(*folder, image);
}

// The label files of the dataset's labels folder in name order; a missing folder has none.
Result<std::vector<std::string>> labelFiles(const std::string& datasetFolder) {
  std::string dir = datasetFolder + "/labels";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(systemError("open " + dir));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Four bytes is the least that can hold the ending, which keeps the substr below in range.
    if (n == "." || n == ".." || n.size() < 4) continue;
    std::string ext = n.substr(n.size() - 4);
    // The ending is compared without regard to case, so "A.TXT" is listed as well. The cast to
    // unsigned char is needed because tolower is undefined for negative values, which bytes of
    // UTF-8 names can be.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".txt") continue;
    struct stat st {};
    // Links are followed as the read follows them; a folder is passed over.
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(n));
  }
  // Kept before closedir, which may change errno itself.
  int err = errno;
  ::closedir(d);
  if (err) return fail(systemError("readdir " + dir, err));
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = dir + "/" + n;
  return names;
}

// A new file beside path holding bytes, flushed; its name.
Result<std::string> writeBeside(const std::string& path, std::string_view bytes) {
  std::string folder = fs::path(path).parent_path().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto digits = crypto::randomHex(8);
    if (!digits) return fail(digits.error());
    std::string temp = folder + "/.quorvix-yolo-" + *digits;
    // O_EXCL makes the open fail if the name exists, so an existing file is never overwritten;
    // only that case draws a new name, up to 16 times, and other errors end the attempt.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(systemError("open " + temp));
    }
    Status st = writeAll(fd, bytes, temp);
    // Flushed before the caller renames it, so that the final name does not come to stand for
    // contents still waiting to be written.
    if (st && ::fsync(fd) != 0) st = fail(systemError("sync " + temp));
    // The descriptor is closed after a failed write too, but a close error is reported only when
    // nothing failed earlier, so the first cause is the one returned.
    if (::close(fd) != 0 && st) st = fail(systemError("close " + temp));
    if (!st) {
      ::unlink(temp.c_str());
      return fail(st.error());
    }
    return temp;
  }
  return fail("open " + folder + ": no free temporary name");
}

}  // namespace

// The ordered form keeps the keys in the sequence written here. The value under pos is the class
// index, not the box's place in its file.
nlohmann::ordered_json yoloLabel::toJSON() const {
  return nlohmann::ordered_json{{"pos", pos}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

std::string yoloRoot(const developerService& service) {
  // The yolo folder is a sibling of service.root, not inside it: a root of /data/projects gives
  // /data/yolo.
  return (fs::path(service.root).parent_path() / "yolo").string();
}

Result<std::string> yoloDatasetPath(const developerService& service, std::string_view name) {
  // Trimmed before the check, so " cars " and "cars" name the same folder.
  std::string trimmed(trimSpace(name));
  if (!validProjectName(trimmed)) return fail(yoloBadDatasetName);
  return safeVirtualChild(androidLabelFolder(service), trimmed);
}

bool validYoloFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 4 brings the NUL byte into the set; a view made from the bare literal
  // would end before it. Refusing separators keeps the name a single path component.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<std::string> yoloLabelPath(const std::string& datasetFolder, std::string_view image) {
  if (!validYoloFilename(image)) return fail(yoloBadImageName);
  // Only the last extension is cut: "a.b.jpg" leads to labels/a.b.txt, and a name without a dot is
  // used whole. Pictures differing only in extension therefore share a label file. ".jpg" leaves
  // an empty stem and is refused.
  size_t dot = image.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? image : image.substr(0, dot);
  if (stem.empty()) return fail(yoloBadImageName);
  return datasetFolder + "/labels/" + std::string(stem) + ".txt";
}

// Looks for the first line starting with "names:" and tries three forms in turn: a JSON list on
// that line, the same list in single quotes, then an indented block of "index: name" lines below
// it. No such line means no names.
std::vector<std::string> parseYoloTags(std::string_view text) {
  auto lines = splitLines(crlfToLf(text));
  size_t at = 0;
  while (at < lines.size() && !trimSpace(lines[at]).starts_with("names:")) ++at;
  if (at == lines.size()) return {};
  std::string rest(trimSpace(trimSpace(lines[at]).substr(6)));
  if (!rest.empty()) {
    if (auto list = stringList(rest)) return *list;
    // Text opening with a bracket is a list or nothing: ['cat', 'dog'] parses once its quotes are
    // swapped, and if it still fails the block form is not tried. Other text after "names:" falls
    // through to the block.
    if (rest.front() == '[') {
      std::replace(rest.begin(), rest.end(), '\'', '"');
      if (auto list = stringList(rest)) return *list;
      return {};
    }
  }
  std::vector<indexedName> block;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (trimSpace(line).empty()) continue;
    // An unindented line is the next key and ends the block. Blank lines were passed over just
    // above, so line[0] exists here.
    if (line[0] != ' ' && line[0] != '\t') break;
    std::string_view item = trimSpace(line);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    auto index = nonNegativeInteger(trimSpace(item.substr(0, colon)));
    if (!index) continue;
    // Quotes are stripped from both ends without being matched, so 'cat' and "cat" both give cat;
    // a name made of nothing else ends up empty and is skipped.
    std::string_view name = trimSpace(item.substr(colon + 1));
    while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
    if (name.empty()) continue;
    block.push_back({*index, std::string(name)});
  }
  // The written index decides the order, not the line's place: "1: dog" above "0: cat" gives cat,
  // dog. A stable sort keeps entries with the same index in file order.
  std::stable_sort(block.begin(), block.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<std::string> names;
  for (auto& b : block) names.push_back(std::move(b.name));
  return names;
}

// The list is written as JSON on a single line, the form parseYoloTags tries first, so names with
// quotes or colons survive a round trip.
std::string encodeYoloTags(const std::vector<std::string>& names) {
  json::Value list = json::Value::array();
  for (const auto& n : names) list.push_back(n);
  return "nc: " + std::to_string(names.size()) + "\r\nnames: " + json::write(list);
}

Result<std::vector<std::string>> readYoloTags(const std::string& datasetFolder) {
  auto text = readFile(datasetFolder + "/tag.txt");
  if (!text) {
    // Only a missing file counts as an empty list. Other read errors are passed on; otherwise
    // yoloAddLabel would take an unreadable list for an empty one and write over it.
    if (text.error().is(ErrorKind::notFound)) return std::vector<std::string>{};
    return fail(text.error());
  }
  return parseYoloTags(*text);
}

Status writeYoloTags(const std::string& datasetFolder, const std::vector<std::string>& names) {
  return saveDeveloperFile(datasetFolder + "/tag.txt", encodeYoloTags(names));
}

yoloLabelFile parseYoloLabels(std::string_view text) {
  yoloLabelFile out;
  size_t start = 0;
  // Stopping at the end of the text means a final line break adds no extra line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > yoloLabelLineLimit) {
      out.error = Error("bufio.Scanner: token too long");
      // The boxes read so far stay in the result beside the error, so callers must look at error
      // before using labels.
      return out;
    }
    auto f = fields(line);
    // Lines without exactly five fields, or with a field that does not parse, are skipped
    // silently. A box's position in labels therefore counts accepted boxes, not lines. Coordinates
    // are not held to 0..1 here; yoloAddLabel does that for new boxes.
    if (f.size() == 5) {
      auto pos = nonNegativeInteger(f[0]);
      auto x = finiteNumber(f[1]), y = finiteNumber(f[2]), w = finiteNumber(f[3]), h = finiteNumber(f[4]);
      if (pos && x && y && w && h) out.labels.push_back({*pos, *x, *y, *w, *h});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string encodeYoloLabels(const std::vector<yoloLabel>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    // The break goes between lines, not after the last: two boxes give "0 0.5 0.5 0.2 0.1", CR LF,
    // "1 0.3 0.4 0.1 0.1".
    if (i) out += "\r\n";
    const auto& l = labels[i];
    out += std::to_string(l.pos);
    for (double v : {l.x, l.y, l.w, l.h}) {
      out += ' ';
      out += formatNumber(v);
    }
  }
  return out;
}

yoloLabelFile readYoloLabelFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    yoloLabelFile out;
    if (!text.error().is(ErrorKind::notFound)) out.error = text.error();
    return out;
  }
  auto out = parseYoloLabels(*text);
  if (out.error) out.error = Error::wrap("read " + path, *out.error);
  return out;
}

Status writeYoloLabelFile(const std::string& path, const std::vector<yoloLabel>& labels) {
  if (labels.empty()) {
    // A file already gone is the wanted state, so it counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + path));
    return ok();
  }
  return saveDeveloperFile(path, encodeYoloLabels(labels));
}

Result<json::Value> yoloStatus(const developerService& service) {
  std::string root = yoloRoot(service);
  // Made before the space is measured, so the query has a folder to look at even before the first
  // dataset exists.
  if (auto made = makeDirs(root, 0700); !made) return fail(made.error());
  auto space = diskSpace(root);
  if (!space) return fail(space.error());
  // The device is named for this system: the page shows the text as it is.
  return json::Value{{"device", {{"full_name", "Windows 本机"}}},
                     {"storage", {{"total_bytes", space->totalBytes}, {"free_bytes", space->freeBytes}}}};
}

Result<std::vector<std::string>> yoloTags(const developerService& service, std::string_view dataset) {
  auto folder = yoloDatasetPath(service, dataset);
  if (!folder) return fail(folder.error());
  return readYoloTags(*folder);
}

Result<std::vector<yoloLabel>> yoloImageLabels(const developerService& service, std::string_view dataset,
                                               std::string_view image) {
  auto file = datasetLabelFile(service, dataset, image);
  if (!file) return fail(file.error());
  auto read = readYoloLabelFile(*file);
  // Boxes read ahead of an over-long line are discarded here: the caller gets the complete list or
  // an error.
  if (read.error) return fail(*read.error);
  return read.labels;
}

// Everything that can be refused is checked before the first write. An unknown class name is
// appended to the tag file, and the box then refers to it by index.
Status yoloAddLabel(const developerService& service, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(yoloBadLabelData);
  yoloLabelInput in;
  json::Reader r(*parsed);
  r.field("module", in.module);
  r.field("name", in.name);
  r.field("image", in.image);
  r.field("x", in.x);
  r.field("y", in.y);
  r.field("w", in.w);
  r.field("h", in.h);
  if (!r.status()) return fail(yoloBadLabelData);
  if (!validProjectName(trimSpace(in.module)) || trimSpace(in.name).empty() ||
      countCodePoints(in.name) > yoloClassNameLimit)
    return fail(yoloBadClass);
  for (double v : {in.x, in.y, in.w, in.h})
    if (!std::isfinite(v) || v < 0 || v > 1) return fail(yoloBadCoordinates);
  // The range check above lets zero through, which is fine for a centre but not for a width or
  // height.
  if (in.w <= 0 || in.h <= 0) return fail(yoloBadSize);
  auto folder = yoloDatasetPath(service, in.module);
  if (!folder) return fail(folder.error());
  auto file = yoloLabelPath(*folder, in.image);
  if (!file) return fail(file.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  auto found = std::find(tags->begin(), tags->end(), in.name);
  // For a name not found this is the list's size, which is the index it gets when appended: with
  // cat and dog present, bird becomes 2. It is worked out before push_back, which can invalidate
  // found.
  auto pos = static_cast<std::int64_t>(found - tags->begin());
  // The boxes are read before the tag file changes, so a bad label file changes nothing.
  auto boxes = readYoloLabelFile(*file);
  if (boxes.error) return fail(*boxes.error);
  if (found == tags->end()) {
    tags->push_back(in.name);
    // The class is saved before the box that uses it; if the label write then fails, what remains
    // is a class without boxes, not a box whose index has no name.
    if (auto written = writeYoloTags(*folder, *tags); !written) return written;
  }
  boxes.labels.push_back({pos, in.x, in.y, in.w, in.h});
  return writeYoloLabelFile(*file, boxes.labels);
}

Status yoloDeleteLabel(const developerService& service, std::string_view dataset, std::string_view image,
                       std::int64_t index) {
  auto file = datasetLabelFile(service, dataset, image);
  if (!file) return fail(file.error());
  auto boxes = readYoloLabelFile(*file);
  if (boxes.error) return fail(*boxes.error);
  // The index counts the boxes as parseYoloLabels returned them, from 0, the same order
  // yoloImageLabels gives out.
  if (index < 0 || index >= static_cast<std::int64_t>(boxes.labels.size())) return fail(yoloBadLabelIndex);
  boxes.labels.erase(boxes.labels.begin() + index);
  // Deleting the last box leaves an empty list, which removes the file.
  return writeYoloLabelFile(*file, boxes.labels);
}

Status rewriteYoloTags(const std::string& datasetFolder,
                       const std::function<std::optional<std::int64_t>(std::int64_t)>& map,
                       const std::vector<std::string>& newTags) {
  auto files = labelFiles(datasetFolder);
  if (!files) return fail(files.error());
  // Every new form first: a file that cannot be read leaves all of them as they were.
  struct change {
    std::string path;
    std::optional<std::string> bytes;  // nothing: the file goes
    // Empty while there is no temporary file to clear away: before it is written, after it was
    // renamed into place, and for files that are to be removed.
    std::string temp;
  };
  std::vector<change> changes;
  for (const auto& path : *files) {
    auto read = readYoloLabelFile(path);
    if (read.error) return fail(*read.error);
    std::vector<yoloLabel> kept;
    for (auto box : read.labels) {
      auto to = map(box.pos);
      if (!to) continue;
      box.pos = *to;
      kept.push_back(box);
    }
    // A file left without boxes is marked for removal, whether map dropped them all or it had none
    // to begin with.
    changes.push_back({path, kept.empty() ? std::nullopt : std::optional(encodeYoloLabels(kept)), {}});
  }
  auto dropTemps = [&] {
    for (auto& c : changes)
      if (!c.temp.empty()) ::unlink(c.temp.c_str());
  };
  // All temporaries are written and flushed before the first label file is replaced, so running
  // out of disk space here leaves the label files as they were.
  for (auto& c : changes) {
    if (!c.bytes) continue;
    auto temp = writeBeside(c.path, *c.bytes);
    if (!temp) {
      dropTemps();
      return fail(temp.error());
    }
    c.temp = *temp;
  }
  for (auto& c : changes) {
    if (c.bytes) {
      if (::rename(c.temp.c_str(), c.path.c_str()) != 0) {
        // Built before dropTemps, whose unlink calls can overwrite errno.
        Error e = systemError("rename " + c.temp + " " + c.path);
        dropTemps();
        return fail(e);
      }
      // The temporary name no longer exists after the rename; clearing it keeps a later dropTemps
      // from trying it again.
      c.temp.clear();
    } else if (::unlink(c.path.c_str()) != 0 && errno != ENOENT) {
      Error e = systemError("remove " + c.path);
      dropTemps();
      return fail(e);
    }
  }
  return writeYoloTags(datasetFolder, newTags);
}

Status yoloDeleteTag(const developerService& service, std::string_view dataset, std::int64_t index) {
  auto folder = yoloDatasetPath(service, dataset);
  if (!folder) return fail(folder.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  if (index < 0 || index >= static_cast<std::int64_t>(tags->size())) return fail(yoloBadTagIndex);
  // Changes only the list in memory; rewriteYoloTags saves it after it has gone through the label
  // files.
  tags->erase(tags->begin() + index);
  return rewriteYoloTags(
      *folder,
      [index](std::int64_t pos) -> std::optional<std::int64_t> {
        if (pos == index) return std::nullopt;
        // Classes above the removed one move down by one to match the shortened list. Deleting 1
        // from cat, dog, bird: boxes of 0 stay, boxes of 1 are dropped, boxes of 2 become 1.
        return pos > index ? pos - 1 : pos;
      },
      *tags);
}

// Two passes over the label files: the first marks the classes that boxes use, the second, in
// rewriteYoloTags, gives the boxes the numbers of the shortened list.
Result<std::vector<std::string>> yoloCleanTags(const developerService& service, std::string_view dataset) {
  auto folder = yoloDatasetPath(service, dataset);
  if (!folder) return fail(folder.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  auto n = static_cast<std::int64_t>(tags->size());
  std::vector<bool> used(tags->size(), false);
  if (auto files = labelFiles(*folder)) {
    for (const auto& path : *files) {
      auto read = readYoloLabelFile(path);
      // Stops before anything is changed: a file that cannot be read might hold the only box of a
      // class.
      if (read.error) return fail(*read.error);
      for (const auto& box : read.labels)
        if (box.pos < n) used[static_cast<size_t>(box.pos)] = true;
    }
  }
  std::map<std::int64_t, std::int64_t> renumber;
  std::vector<std::string> kept, removed;
  for (std::int64_t i = 0; i < n; ++i) {
    auto& name = (*tags)[static_cast<size_t>(i)];
    if (used[static_cast<size_t>(i)]) {
      // The size of kept before the push is the class's new index. With cat, dog, bird and boxes
      // of 0 and 2 only, the map holds 0 to 0 and 2 to 1, kept is cat, bird and removed is dog.
      renumber[i] = static_cast<std::int64_t>(kept.size());
      kept.push_back(name);
    } else {
      removed.push_back(name);
    }
  }
  auto st = rewriteYoloTags(
      *folder,
      [&renumber](std::int64_t pos) -> std::optional<std::int64_t> {
        auto it = renumber.find(pos);
        if (it == renumber.end()) return std::nullopt;
        return it->second;
      },
      kept);
  if (!st) return fail(st.error());
  return removed;
}

}  // namespace qv
