// YOLO datasets: folders, the tag file, label files and the box and class operations.
#include "workspace/yolo/yolo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "common/crash_point.h"
#include "common/disk_space.h"
#include "common/folder_swap.h"
#include "workspace/android/virtual.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Returns one element more than there are newlines: "a\n" gives "a" and "", and an empty text
// gives a single empty line. Callers can therefore rely on at least one element.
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

// Drops a carriage return only when a newline follows: "a\r\nb\rc" becomes "a\nb\rc".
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
  // from_chars does not accept a leading plus, so one is removed first. The sign test after it
  // refuses "-3" and also "+-3".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond 64 bits sets ec, and "1.5" stops at the dot before the end; both count as no
  // number.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A finite decimal number, the whole text, read without the process locale.
std::optional<double> finiteNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars also reads words such as "inf" and "nan", which the isfinite test turns away;
  // "1e999" already fails as out of range.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// All or nothing: a single element that is not a string rejects the list, so the positions of the
// names never shift.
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

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The views point into line, which must outlive them. Runs of blanks count as one separator, so no
// field is empty.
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

// Ten significant digits, independent of the locale: one third is written as 0.3333333333 and a
// half as 0.5. The buffer has ample room for a double at this precision.
std::string formatNumber(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  return std::string(buf, r.ptr);
}

// Whether anything is at path, links not followed; a lookup that fails otherwise is an error.
Result<std::optional<struct stat>> lookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // An absent entry is an ordinary answer, an empty optional. Callers thus test twice: first for
  // an error, then for presence.
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(systemError("lstat " + path));
}

// The label file of a picture, refused when a link lies on the way below the dataset folder.
Result<std::string> unlinkedLabelPath(const std::string& folder, std::string_view image) {
  auto file = yoloLabelPath(folder, image);
  if (!file) return fail(file.error());
  // Passes on the part below the dataset folder, such as "labels/a.txt"; the 1 skips the slash.
  return safeVirtualChild(folder, std::string_view(*file).substr(folder.size() + 1));
}

// Opening the dataset first means that an interrupted renumbering is completed before its label
// files are touched.
Result<std::string> datasetLabelFile(const developerService& service, std::string_view dataset, std::string_view image) {
  auto folder = yoloOpenDataset(service, dataset);
  if (!folder) return fail(folder.error());
  return unlinkedLabelPath(*folder, image);
}

// The names of the entries of a folder that are neither folders nor links, in name order; a
// missing folder has none. A link in the folder's place is refused, and so is one among the
// entries unless linksSkipped (as a listing for reading passes over them).
Result<std::vector<std::string>> plainFiles(const std::string& dir, size_t limit, bool linksSkipped) {
  auto self = lookAt(dir);
  if (!self) return fail(self.error());
  if (!*self) return std::vector<std::string>{};
  if (S_ISLNK((*self)->st_mode)) return fail(androidLinkRefused);
  auto names = sortedDirectoryNames(dir);
  if (!names) return fail(names.error());
  std::vector<std::string> out;
  for (auto& n : *names) {
    auto st = lookAt(dir + "/" + n);
    if (!st) return fail(st.error());
    // An entry can vanish between the listing and this look, in which case it is passed over.
    if (!*st || S_ISDIR((*st)->st_mode)) continue;
    if (S_ISLNK((*st)->st_mode)) {
      if (linksSkipped) continue;
      return fail(androidLinkRefused);
    }
    // Going past the limit fails the whole listing and does not shorten it. Folders and skipped
    // links do not count towards it.
    if (out.size() == limit) return fail(androidTooManyEntries);
    out.push_back(std::move(n));
  }
  return out;
}

// Compares the last four bytes without regard to case, so "A.TXT" matches.
bool txtName(std::string_view n) {
  if (n.size() < 4) return false;
  std::string ext(n.substr(n.size() - 4));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".txt";
}

// The label files of the dataset's labels folder in name order; a missing folder has none.
Result<std::vector<std::string>> labelFiles(const std::string& datasetFolder) {
  // A linked label file would be read from elsewhere, or left numbered the old way if skipped.
  auto names = plainFiles(datasetFolder + "/labels", std::numeric_limits<size_t>::max(), false);
  if (!names) return fail(names.error());
  std::vector<std::string> out;
  for (auto& n : *names)
    if (txtName(n)) out.push_back(datasetFolder + "/labels/" + n);
  return out;
}

// A new file of exactly that name holding bytes, flushed.
Status writeNewSynced(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error, so staged bytes never overwrite anything.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path));
  Status st = writeAll(fd, bytes, path);
  if (st && ::fsync(fd) != 0) st = fail(systemError("sync " + path));
  // The descriptor is closed on every path, but a close error does not replace an earlier write or
  // sync error.
  if (::close(fd) != 0 && st) st = fail(systemError("close " + path));
  return st;
}

// The re-numbering's journal in the dataset folder: "labels/" with the new label files,
// "tag.txt" with the new names and, once all of them are on disk, "commit" naming the label
// files that go. Without "commit" nothing has been switched yet.
constexpr const char* journalCommit = "commit";

// Refuses a journal that holds a link anywhere, or anything but files where the switch takes
// files: planted there, it would move outside files into the dataset, or a link over the
// tag list. Looked at before anything moves, so a refusal leaves the dataset as it is.
Status checkJournal(const std::string& journal) {
  std::error_code ec;
  // The iterator does not descend through linked folders, so such a link turns up here as an entry
  // and is refused.
  for (fs::recursive_directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_symlink(ec)) return fail(std::string(yoloRenumberLink) + it->path().string());
  // The loop also stops on a read error, which must not pass for a completed check.
  if (ec) return fail(systemError("read " + journal, ec.value()));
  const auto invalid = [](const std::string& path) { return fail("标注类别重新编号的记录无效：" + path); };
  const auto regularOrAbsent = [](const std::string& path) -> Result<bool> {
    auto st = lookAt(path);
    if (!st) return fail(st.error());
    // Absence is fine here: an earlier, interrupted switch may already have moved the file out.
    return !*st || S_ISREG((**st).st_mode);
  };
  for (const char* name : {"tag.txt", journalCommit}) {
    auto fine = regularOrAbsent(journal + "/" + name);
    if (!fine) return fail(fine.error());
    if (!*fine) return invalid(journal + "/" + name);
  }
  const std::string labels = journal + "/labels";
  auto folder = lookAt(labels);
  if (!folder) return fail(folder.error());
  if (!*folder) return ok();
  if (!S_ISDIR((**folder).st_mode)) return invalid(labels);
  auto names = sortedDirectoryNames(labels);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    // The switch skips names by the same test, so these entries are never moved and need no check.
    if (!validYoloFilename(n)) continue;
    auto fine = regularOrAbsent(labels + "/" + n);
    if (!fine) return fail(fine.error());
    if (!*fine) return invalid(labels + "/" + n);
  }
  return ok();
}

}  // namespace

// Brings the dataset to one numbering, using what is on disk alone. With a commit record it moves
// the new label files in, deletes those listed, replaces tag.txt and finally drops the journal.
// Each step tolerates having been done before, so after a failure or a crash the next call simply
// goes through them again. Without a journal it does nothing.
Status settleYoloRenumbering(const std::string& datasetFolder) {
  const std::string journal = datasetFolder + "/" + yoloRenumberJournal;
  auto self = lookAt(journal);
  if (!self) return fail(self.error());
  if (!*self) return ok();
  if (S_ISLNK((*self)->st_mode)) return fail(androidLinkRefused);
  // Something other than a folder in the journal's place cannot hold a commit record and is
  // cleared away.
  if (!S_ISDIR((*self)->st_mode)) return removeTree(journal);
  auto commit = lookAt(journal + "/" + journalCommit);
  if (!commit) return fail(commit.error());
  if (!*commit) return removeTree(journal);  // cut short before the switch: the old numbering stands
  if (auto st = checkJournal(journal); !st) return st;

  auto text = readFile(journal + "/" + journalCommit, stateFileLimit);
  if (!text) return fail(text.error());
  auto record = json::parse(*text);
  // On a record without "remove", the index operator inserts null, which then fails the array
  // test.
  if (!record || !record->is_object() || !(*record)["remove"].is_array())
    return fail("标注类别重新编号的记录无效：" + journal);
  // If labels were a link, the renames and deletions below would act on files outside the dataset.
  const std::string labels = datasetFolder + "/labels";
  if (auto st = lookAt(labels); !st) return fail(st.error());
  else if (*st && S_ISLNK((**st).st_mode)) return fail(androidLinkRefused);

  auto staged = lookAt(journal + "/labels");
  if (!staged) return fail(staged.error());
  bool first = true;
  if (*staged) {
    auto names = sortedDirectoryNames(journal + "/labels");
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      if (!validYoloFilename(n)) continue;
      const std::string from = journal + "/labels/" + n, to = labels + "/" + n;
      // rename replaces an old label file in one step. A file moved by an earlier attempt is no
      // longer in the journal, so a repeat goes on with the remaining ones.
      if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("rename " + from + " " + to));
      if (std::exchange(first, false)) crashPoint("yolo-renumber-switching");
    }
  }
  for (const auto& v : (*record)["remove"]) {
    // These names come from a file, so one with a slash or ".." is skipped before it can be joined
    // to the labels folder.
    if (!v.is_string() || !validYoloFilename(v.get<std::string>())) continue;
    const std::string gone = labels + "/" + v.get<std::string>();
    // A file that is already gone is no error, since an earlier attempt may have deleted it.
    if (::unlink(gone.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + gone));
    if (std::exchange(first, false)) crashPoint("yolo-renumber-switching");
  }
  // Asks for the label changes to reach the disk before the tag list is switched; a failed flush
  // does not stop the switch.
  if (auto st = lookAt(labels); st && *st) (void)syncFolderEntries(labels);
  crashPoint("yolo-renumber-switched");
  const std::string newTags = journal + "/tag.txt", tags = datasetFolder + "/tag.txt";
  // tag.txt is missing from the journal when an earlier attempt got this far, and then just the
  // cleanup remains.
  auto hasTags = lookAt(newTags);
  if (!hasTags) return fail(hasTags.error());
  if (*hasTags && ::rename(newTags.c_str(), tags.c_str()) != 0)
    return fail(systemError("rename " + newTags + " " + tags));
  (void)syncFolderEntries(datasetFolder);
  crashPoint("yolo-renumber-tagged");
  // The journal goes last: while its commit record exists, the next call repeats the switch.
  return removeTree(journal);
}

// The way into a dataset for the operations below: it checks the name, settles an unfinished
// import, then an unfinished renumbering, and returns the folder. A dataset that does not exist is
// no error here; the path comes back all the same and readers find nothing in it.
Result<std::string> yoloOpenDataset(const developerService& service, std::string_view name) {
  auto folder = yoloDatasetPath(service, name);
  if (!folder) return fail(folder.error());
  // The import comes first because it can change which folder stands at this path, and the journal
  // to settle is the one in that folder.
  if (auto st = settleYoloImport(androidLabelFolder(service), std::string(trimSpace(name))); !st)
    return fail(st.error());
  auto self = lookAt(*folder);
  if (!self) return fail(self.error());
  if (*self && S_ISDIR((*self)->st_mode))
    if (auto st = settleYoloRenumbering(*folder); !st) return fail(st.error());
  return *folder;
}

// Works on a best-effort basis: a dataset that cannot be recovered is logged and the others still
// get their turn.
void recoverYoloDatasets(const developerService& service) {
  const std::string labels = androidLabelFolder(service);
  auto names = sortedDirectoryNames(labels);
  if (!names) return;
  auto warn = [&](const std::string& what, const Status& st) {
    if (!st) log::warn("标注集 " + what + " 无法恢复：" + st.error().message());
  };
  // Swaps first, so that a dataset is back in its place before its journal is looked at.
  for (const auto& n : *names) {
    std::string dataset;
    if (n.starts_with(yoloSwapRecordPrefix)) dataset = n.substr(std::string_view(yoloSwapRecordPrefix).size());
    else if (n.ends_with(".old")) dataset = n.substr(0, n.size() - 4);
    if (validProjectName(dataset)) warn(dataset, settleYoloImport(labels, dataset));
  }
  // This list dates from before the swaps, so each path is looked at again and one that has moved
  // away is passed over.
  for (const auto& n : *names) {
    const std::string path = labels + "/" + n;
    // Leftovers of an import carry this prefix and are deleted whole, after the swaps above have
    // been settled.
    if (n.starts_with(yoloImportPrefix)) {
      warn(n, removeTree(path));
      continue;
    }
    auto st = lookAt(path);
    if (validProjectName(n) && st && *st && S_ISDIR((*st)->st_mode)) warn(n, settleYoloRenumbering(path));
  }
}

Result<json::Value> yoloDatasets(const developerService& service) {
  const std::string labels = androidLabelFolder(service);
  if (auto made = makeDirs(labels, 0700); !made) return fail(made.error());
  // Recovery can bring folders back or remove them, so it has to run before the names are read.
  recoverYoloDatasets(service);
  auto names = sortedDirectoryNames(labels);
  if (!names) return fail(names.error());
  struct row {
    std::string name;
    std::int64_t modified;
  };
  std::vector<row> rows;
  for (const auto& n : *names) {
    if (!validProjectName(n)) continue;
    auto st = lookAt(labels + "/" + n);
    if (!st) return fail(st.error());
    // lookAt does not follow links, so a link to a folder is not listed as a dataset.
    if (!*st || !S_ISDIR((*st)->st_mode)) continue;
    // Milliseconds since the epoch: 12 s and 345678901 ns become 12000 + 345 = 12345.
    rows.push_back({n, static_cast<std::int64_t>((*st)->st_mtim.tv_sec) * 1000 + (*st)->st_mtim.tv_nsec / 1000000});
  }
  // Newest first; the stable sort keeps datasets with equal times in the order of the directory
  // listing.
  std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.modified > b.modified; });
  json::Value out = json::Value::array();
  for (const auto& r : rows) out.push_back(json::Value{{"name", r.name}, {"lastModified", r.modified}});
  return out;
}

// Answers with an object that has both keys even when a folder is missing; its list is then empty.
Result<json::Value> yoloDatasetFiles(const developerService& service, std::string_view dataset) {
  auto folder = yoloOpenDataset(service, dataset);
  if (!folder) return fail(folder.error());
  json::Value out = json::Value::object();
  for (const char* kind : {"images", "labels"}) {
    auto names = plainFiles(*folder + "/" + kind, yoloListingLimit, true);
    if (!names) return fail(names.error());
    // plainFiles uses the order of the directory listing, so the names are sorted again by
    // androidNameLess for this answer.
    std::sort(names->begin(), names->end(), androidNameLess);
    json::Value list = json::Value::array();
    for (auto& n : *names) list.push_back(std::move(n));
    out[kind] = std::move(list);
  }
  return out;
}

// The ordered type keeps the keys as written: pos, x, y, w, h.
nlohmann::ordered_json yoloLabel::toJSON() const {
  return nlohmann::ordered_json{{"pos", pos}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// A sibling of the service root: "/a/b" gives "/a/yolo".
std::string yoloRoot(const developerService& service) {
  return (fs::path(service.root).parent_path() / "yolo").string();
}

Result<std::string> yoloDatasetPath(const developerService& service, std::string_view name) {
  std::string trimmed(trimSpace(name));
  // The name is validated before it becomes part of a path. Surrounding blanks are removed first,
  // so " cats " and "cats" mean the same dataset.
  if (!validProjectName(trimmed)) return fail(yoloBadDatasetName);
  return safeVirtualChild(androidLabelFolder(service), trimmed);
}

bool validYoloFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 brings the NUL byte into the set; without it the literal would end there
  // and names containing NUL would pass.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Swaps the last extension for .txt: "a.b.jpg" gives "labels/a.b.txt". As the extension is
// dropped, "a.jpg" and "a.png" share one label file. A name such as ".jpg" has no stem and is
// refused.
Result<std::string> yoloLabelPath(const std::string& datasetFolder, std::string_view image) {
  if (!validYoloFilename(image)) return fail(yoloBadImageName);
  size_t dot = image.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? image : image.substr(0, dot);
  if (stem.empty()) return fail(yoloBadImageName);
  return datasetFolder + "/labels/" + std::string(stem) + ".txt";
}

// Understands two forms of the names entry: a list on the same line, or an indented block of
// "number: name" lines below it. A text without such an entry gives no names.
std::vector<std::string> parseYoloTags(std::string_view text) {
  auto lines = splitLines(crlfToLf(text));
  size_t at = 0;
  while (at < lines.size() && !trimSpace(lines[at]).starts_with("names:")) ++at;
  if (at == lines.size()) return {};
  // The 6 is the length of "names:".
  std::string rest(trimSpace(trimSpace(lines[at]).substr(6)));
  if (!rest.empty()) {
    // Plain JSON is tried before any quotes are changed, so an apostrophe inside a double-quoted
    // name survives.
    if (auto list = stringList(rest)) return *list;
    if (rest.front() == '[') {
      // Second attempt for single-quoted lists: ['cat','dog'] becomes ["cat","dog"]. If that does
      // not parse either, the result is empty and the block form is not tried.
      std::replace(rest.begin(), rest.end(), '\'', '"');
      if (auto list = stringList(rest)) return *list;
      return {};
    }
  }
  std::vector<indexedName> block;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (trimSpace(line).empty()) continue;
    // A line that is not indented belongs to the next key and ends the block; blank lines were
    // skipped before this test, so line[0] exists.
    if (line[0] != ' ' && line[0] != '\t') break;
    std::string_view item = trimSpace(line);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    // Lines without a number before the colon are passed over. "  0: 'cat'" gives the index 0 and,
    // once the quotes are stripped, the name cat.
    auto index = nonNegativeInteger(trimSpace(item.substr(0, colon)));
    if (!index) continue;
    std::string_view name = trimSpace(item.substr(colon + 1));
    while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
    if (name.empty()) continue;
    block.push_back({*index, std::string(name)});
  }
  // The numbers decide the order, whatever the order of the lines: "1: dog" above "0: cat" gives
  // cat, dog. Equal numbers stay in file order.
  std::stable_sort(block.begin(), block.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<std::string> names;
  for (auto& b : block) names.push_back(std::move(b.name));
  return names;
}

// Writes the names as a JSON list, the form parseYoloTags tries first. No names give "nc: 0" and
// an empty list.
std::string encodeYoloTags(const std::vector<std::string>& names) {
  json::Value list = json::Value::array();
  for (const auto& n : names) list.push_back(n);
  return "nc: " + std::to_string(names.size()) + "\r\nnames: " + json::write(list);
}

Result<std::vector<std::string>> readYoloTags(const std::string& datasetFolder) {
  auto self = lookAt(datasetFolder + "/tag.txt");
  if (!self) return fail(self.error());
  // A dataset without a tag file simply has no classes yet, which is how yoloAddLabel can create
  // the first one.
  if (!*self) return std::vector<std::string>{};
  if (S_ISLNK((*self)->st_mode)) return fail(androidLinkRefused);
  auto text = readFile(datasetFolder + "/tag.txt");
  if (!text) {
    // The file may disappear after the look above; that counts as missing too.
    if (text.error().is(ErrorKind::notFound)) return std::vector<std::string>{};
    return fail(text.error());
  }
  return parseYoloTags(*text);
}

Status writeYoloTags(const std::string& datasetFolder, const std::vector<std::string>& names) {
  return saveDeveloperFile(datasetFolder + "/tag.txt", encodeYoloTags(names));
}

// Goes line by line and keeps the boxes it understands. When error is set, labels holds just those
// before the offending line, so callers check error first.
yoloLabelFile parseYoloLabels(std::string_view text) {
  yoloLabelFile out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An overlong line ends the parsing with an error; it is not skipped as a malformed one would
    // be.
    if (line.size() > yoloLabelLineLimit) {
      out.error = Error("bufio.Scanner: token too long");
      return out;
    }
    auto f = fields(line);
    // Takes lines of exactly five fields that all parse: "0 0.5 0.5 0.2 0.1" is class 0 with x
    // 0.5, y 0.5, w 0.2 and h 0.1. Ranges are not tested here, so pos may exceed the tag list.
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

// Lines are separated by CRLF with none after the last; parseYoloLabels strips the carriage return
// again.
std::string encodeYoloLabels(const std::vector<yoloLabel>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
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
    // A missing file means a picture without boxes and leaves error unset; other read failures are
    // reported.
    if (!text.error().is(ErrorKind::notFound)) out.error = text.error();
    return out;
  }
  auto out = parseYoloLabels(*text);
  if (out.error) out.error = Error::wrap("read " + path, *out.error);
  return out;
}

// A picture without boxes has no label file, so an empty list deletes it. Deleting one that never
// existed succeeds.
Status writeYoloLabelFile(const std::string& path, const std::vector<yoloLabel>& labels) {
  if (labels.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + path));
    return ok();
  }
  return saveDeveloperFile(path, encodeYoloLabels(labels));
}

Result<json::Value> yoloStatus(const developerService& service) {
  std::string root = yoloRoot(service);
  // The folder is created first so that there is a path whose disk can be measured.
  if (auto made = makeDirs(root, 0700); !made) return fail(made.error());
  auto space = diskSpace(root);
  if (!space) return fail(space.error());
  // The device is named for this system: the page shows the text as it is.
  return json::Value{{"device", {{"full_name", "Windows 本机"}}},
                     {"storage", {{"total_bytes", space->totalBytes}, {"free_bytes", space->freeBytes}}}};
}

Result<std::vector<std::string>> yoloTags(const developerService& service, std::string_view dataset) {
  auto folder = yoloOpenDataset(service, dataset);
  if (!folder) return fail(folder.error());
  return readYoloTags(*folder);
}

Result<std::vector<yoloLabel>> yoloImageLabels(const developerService& service, std::string_view dataset,
                                               std::string_view image) {
  auto file = datasetLabelFile(service, dataset, image);
  if (!file) return fail(file.error());
  auto read = readYoloLabelFile(*file);
  if (read.error) return fail(*read.error);
  return read.labels;
}

// Works in three stages: check the input, read the tags and boxes, then write. The first two
// return before either of the two files has been rewritten.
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
  // The length is counted in code points, so a Chinese class name gets as many characters as a
  // Latin one. The name is tested for being blank but stored and compared untrimmed.
  if (!validProjectName(trimSpace(in.module)) || trimSpace(in.name).empty() ||
      countCodePoints(in.name) > yoloClassNameLimit)
    return fail(yoloBadClass);
  // NaN makes both comparisons false, so it needs the isfinite test to be caught.
  for (double v : {in.x, in.y, in.w, in.h})
    if (!std::isfinite(v) || v < 0 || v > 1) return fail(yoloBadCoordinates);
  // Zero is fine for x and y but would make a box without area.
  if (in.w <= 0 || in.h <= 0) return fail(yoloBadSize);
  auto folder = yoloOpenDataset(service, in.module);
  if (!folder) return fail(folder.error());
  auto file = unlinkedLabelPath(*folder, in.image);
  if (!file) return fail(file.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  auto found = std::find(tags->begin(), tags->end(), in.name);
  // For an unknown class this equals the number of tags, which is the index push_back gives it
  // below: with three tags, pos is 3. It has to be computed before that push_back, which may
  // invalidate found.
  auto pos = static_cast<std::int64_t>(found - tags->begin());
  // The boxes are read before the tag file changes, so a bad label file changes nothing.
  auto boxes = readYoloLabelFile(*file);
  if (boxes.error) return fail(*boxes.error);
  if (found == tags->end()) {
    tags->push_back(in.name);
    // The class is saved before the box that uses it. If the second write fails, an unused class
    // remains, not a box whose number has no name.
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
  // The index counts the boxes that parseYoloLabels accepted, from 0, and not the lines of the
  // file.
  if (index < 0 || index >= static_cast<std::int64_t>(boxes.labels.size())) return fail(yoloBadLabelIndex);
  boxes.labels.erase(boxes.labels.begin() + index);
  return writeYoloLabelFile(*file, boxes.labels);
}

// Renumbers the boxes of the whole dataset and replaces its tag list as one change. map gives the
// new number of a class, or nothing to drop its boxes; it must agree with the positions in
// newTags. Before the commit record exists a failure keeps the old numbering, and after it the
// change can only go forward.
Status rewriteYoloTags(const std::string& datasetFolder,
                       const std::function<std::optional<std::int64_t>(std::int64_t)>& map,
                       const std::vector<std::string>& newTags) {
  // An older journal must be settled first: its switch would alter the very files read below, and
  // its folder would make the mkdir fail.
  if (auto st = settleYoloRenumbering(datasetFolder); !st) return st;
  auto files = labelFiles(datasetFolder);
  if (!files) return fail(files.error());
  // Every new form first: a file that cannot be read leaves all of them as they were.
  struct change {
    std::string name;
    std::optional<std::string> bytes;  // nothing: the file goes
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
    // A file that loses its last box is marked for deletion, in line with writeYoloLabelFile. Just
    // the file name is kept, as the journal and its record use names without folders.
    changes.push_back({fs::path(path).filename().string(),
                       kept.empty() ? std::nullopt : std::optional(encodeYoloLabels(kept))});
  }
  // Then all of them beside the dataset, and a commit record once they are on disk: from the
  // record on, the switch is completed by whoever comes next, should this process die.
  const std::string journal = datasetFolder + "/" + yoloRenumberJournal;
  if (auto made = makeDirs(datasetFolder, 0700); !made) return made;
  if (::mkdir(journal.c_str(), 0700) != 0) return fail(systemError("mkdir " + journal));
  // Until the commit is written, an early return removes the half-filled journal through this
  // guard.
  FolderGuard guard{journal};
  if (::mkdir((journal + "/labels").c_str(), 0700) != 0) return fail(systemError("mkdir " + journal + "/labels"));
  json::Value gone = json::Value::array();
  bool first = true;
  for (const auto& c : changes) {
    if (!c.bytes) {
      // Nothing is staged for such a file; its name goes into the record, and the switch deletes
      // it.
      gone.push_back(c.name);
      continue;
    }
    if (auto st = writeNewSynced(journal + "/labels/" + c.name, *c.bytes); !st) return st;
    if (std::exchange(first, false)) crashPoint("yolo-renumber-staging");
  }
  if (auto st = writeNewSynced(journal + "/tag.txt", encodeYoloTags(newTags)); !st) return st;
  // The new names must be on disk before the commit record appears, or a power loss could leave a
  // record whose label files are missing.
  if (auto st = syncFolderEntries(journal + "/labels"); !st) return st;
  crashPoint("yolo-renumber-staged");
  AtomicWrite how;
  how.syncFolder = true;
  how.tempPrefix = ".quorvix-commit-";
  // Written atomically, so a later call finds either no record or a complete one. syncFolder also
  // flushes the journal's own entries, tag.txt among them.
  if (auto st = writeFileAtomically(journal + "/" + journalCommit, json::write(json::Value{{"remove", gone}}), how); !st)
    return st;
  // Disarms the guard: from here the journal is what allows the switch to be finished, and it must
  // survive an error in the next step.
  guard.path.clear();
  crashPoint("yolo-renumber-committed");
  // The normal path and recovery after a crash run the same code.
  return settleYoloRenumbering(datasetFolder);
}

// Removes the class together with its boxes in every label file, and closes the gap in the
// numbers.
Status yoloDeleteTag(const developerService& service, std::string_view dataset, std::int64_t index) {
  auto folder = yoloOpenDataset(service, dataset);
  if (!folder) return fail(folder.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  if (index < 0 || index >= static_cast<std::int64_t>(tags->size())) return fail(yoloBadTagIndex);
  tags->erase(tags->begin() + index);
  return rewriteYoloTags(
      *folder,
      [index](std::int64_t pos) -> std::optional<std::int64_t> {
        if (pos == index) return std::nullopt;
        // Classes behind the deleted one move down by one. Deleting index 1 keeps 0, drops the
        // boxes of 1 and turns 2 into 1, matching the erased list.
        return pos > index ? pos - 1 : pos;
      },
      *tags);
}

// Drops the classes that no box uses and returns their names. One pass over the label files marks
// what is in use, then the remaining classes are numbered without gaps and rewriteYoloTags applies
// the result.
Result<std::vector<std::string>> yoloCleanTags(const developerService& service, std::string_view dataset) {
  auto folder = yoloOpenDataset(service, dataset);
  if (!folder) return fail(folder.error());
  auto tags = readYoloTags(*folder);
  if (!tags) return fail(tags.error());
  auto n = static_cast<std::int64_t>(tags->size());
  std::vector<bool> used(tags->size(), false);
  auto files = labelFiles(*folder);
  if (!files) return fail(files.error());
  for (const auto& path : *files) {
    auto read = readYoloLabelFile(path);
    if (read.error) return fail(*read.error);
    for (const auto& box : read.labels) {
      // A box of a class without a name would be dropped by the re-numbering: the list is
      // missing or cut short, and cleaning now would throw away hand-made boxes.
      if (box.pos >= n) return fail(yoloTagsShort);
      // The cast cannot go out of range: the parser admits no negative pos, and the test above
      // bounds it by n.
      used[static_cast<size_t>(box.pos)] = true;
    }
  }
  std::map<std::int64_t, std::int64_t> renumber;
  std::vector<std::string> kept, removed;
  for (std::int64_t i = 0; i < n; ++i) {
    auto& name = (*tags)[static_cast<size_t>(i)];
    if (used[static_cast<size_t>(i)]) {
      // The new number is the count of classes kept so far. With tags a, b, c and boxes of 0 and
      // 2, renumber becomes 0 to 0 and 2 to 1, kept is a, c and removed is b.
      renumber[i] = static_cast<std::int64_t>(kept.size());
      kept.push_back(name);
    } else {
      removed.push_back(name);
    }
  }
  // The lambda holds renumber by reference, which works because the map is used only during this
  // call. It runs even when nothing is unused, and then rewrites the files with unchanged numbers.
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
