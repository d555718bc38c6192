// Dataset archives: the raw form (the folder as it is) and the training form, as a download
// or a file in the export folder, and the import that tidies an unpacked archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "base/zip.h"
#include "common/crash_point.h"
#include "common/folder_swap.h"
#include "platform/shell.h"
#include "workspace/android/http.h"
#include "workspace/android/virtual.h"
#include "workspace/app_export.h"
#include "workspace/developer.h"
#include "workspace/yolo/yolo.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* trainScriptResource = "resources/yolo/train.py";

struct entry {
  std::string name;
  struct stat st {};
};

// The entries of a folder in byte order, each as lstat sees it.
Result<std::vector<entry>> listFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(systemError("open " + dir));
  std::vector<entry> out;
  // readdir returns null at the end and on failure alike; only errno tells them apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back({std::move(n), {}});
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(systemError("readdir " + dir, err));
  // The order decides which picture comes first, and so which one the training archive uses for
  // validation. It compares bytes, not numbers: "10.jpg" comes before "2.jpg".
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  // An entry that vanished since it was read fails the whole listing, so a caller never works from
  // an entry without its type.
  for (auto& e : out)
    if (::lstat((dir + "/" + e.name).c_str(), &e.st) != 0) return fail(systemError("lstat " + dir + "/" + e.name));
  return out;
}

// The names of the regular entries and others but folders and links, directly in the folder;
// a missing folder has none.
Result<std::vector<std::string>> trainingFiles(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(systemError("lstat " + dir));
  }
  // Anything else under that name, a link to a folder included, counts as holding no files.
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  auto listed = listFolder(dir);
  if (!listed) return fail(listed.error());
  // A pipe or socket stays in the list on purpose: addZipFile refuses it, and the export fails
  // instead of leaving it out in silence.
  std::vector<std::string> out;
  for (const auto& e : *listed)
    if (!S_ISDIR(e.st.st_mode) && !S_ISLNK(e.st.st_mode)) out.push_back(e.name);
  return out;
}

// settle: put right what a cut-short import or re-numbering left first. Only under the files
// lock: the exports run without it, beside operations that may be half-way through.
Result<std::string> existingDataset(const developerService& service, std::string_view dataset, const char* missing,
                                    bool settle) {
  auto folder = settle ? yoloOpenDataset(service, dataset) : yoloDatasetPath(service, dataset);
  if (!folder) return fail(folder.error());
  struct stat st {};
  // lstat does not follow links, so a link in the dataset's place is reported as missing too.
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(missing);
  return *folder;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which the bytes of a non-ASCII name
  // can be where char is signed; hence the cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extension keeps its dot and is lowered: "a.b.JPG" gives ".jpg", a name without a dot gives
// an empty string.
std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : lower(name.substr(dot));
}

// A plain rename would replace an existing file or an empty folder at the target. This one fails
// instead, which the swap of an import relies on to keep the copy that is already there.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  return fail(systemError("rename " + from + " " + to));
}

// Every listed picture and label goes under train; the first picture goes under val as well.
// Pictures a.jpg and b.jpg give images/train/a.jpg, images/train/b.jpg and images/val/a.jpg below
// datasets. Any failure returns at once with the archive half filled, so the caller must drop the
// writer without closing it.
Status writeTrainingArchive(ZipWriter& zip, const std::string& folder, const std::string& dataset) {
  // The tag file is read by name below: a link there would bring another file into the archive.
  struct stat tagStat {};
  if (::lstat((folder + "/tag.txt").c_str(), &tagStat) == 0 && S_ISLNK(tagStat.st_mode)) return fail(yoloUnsupportedFile);
  auto names = readYoloTags(folder);
  if (!names) return fail(names.error());
  std::time_t now = std::time(nullptr);
  auto script = resources::find(trainScriptResource);
  if (!script) return fail("missing resource " + std::string(trainScriptResource));
  std::string top = dataset + "/";
  if (auto st = addZipBytes(zip, top + "train.py", std::string(*script), now); !st) return st;
  auto tags = readFile(folder + "/tag.txt");
  // Should the read fail, the archive still gets a tag.txt, an empty one.
  if (auto st = addZipBytes(zip, top + "tag.txt", tags ? *tags : std::string(), now); !st) return st;
  if (auto st = addZipBytes(zip, top + "datasets/data.yaml", yoloDataYAML(*names), now); !st) return st;

  auto images = trainingFiles(folder + "/images");
  if (!images) return fail(images.error());
  auto labels = trainingFiles(folder + "/labels");
  if (!labels) return fail(labels.error());
  // The validation pair is the first picture and its own label file, never another's.
  std::string valLabel;
  if (!images->empty()) {
    // Without a label path valLabel stays empty. That equals no file name, so the picture goes to
    // val without a label.
    auto own = yoloLabelPath(folder, images->front());
    if (own) valLabel = fs::path(*own).filename().string();
  }
  auto addFolder = [&](const std::string& kind, const std::vector<std::string>& files, const std::string& val) -> Status {
    for (const auto& n : files) {
      std::string source = folder + "/" + kind + "/" + n;
      if (auto st = addZipFile(zip, top + "datasets/" + kind + "/train/" + n, source); !st) return st;
      if (n == val)
        if (auto st = addZipFile(zip, top + "datasets/" + kind + "/val/" + n, source); !st) return st;
    }
    return ok();
  };
  if (auto st = addFolder("images", *images, images->empty() ? "" : images->front()); !st) return st;
  return addFolder("labels", *labels, valLabel);
}

// Entries are named from the dataset down, such as cats/images/1.jpg for a dataset cats. Folders
// get no entries of their own, so an empty one leaves no trace in the archive. A link or another
// special file makes addZipFile fail, and with it the whole export.
Status writeRawArchive(ZipWriter& zip, const std::string& folder, const std::string& dataset) {
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& prefix) -> Status {
    auto listed = listFolder(dir);
    if (!listed) return fail(listed.error());
    for (const auto& e : *listed) {
      std::string rel = prefix + "/" + e.name;
      // A re-numbering under way beside this unlocked export is not part of the dataset.
      if (dir == folder && e.name == yoloRenumberJournal) continue;
      if (S_ISDIR(e.st.st_mode)) {
        if (auto st = walk(dir + "/" + e.name, rel); !st) return st;
        continue;
      }
      if (auto st = addZipFile(zip, rel, dir + "/" + e.name); !st) return st;
    }
    return ok();
  };
  return walk(folder, dataset);
}

// A dangling link counts as present, since it takes up the name all the same.
bool pathPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir both tests and claims the name, so two callers cannot get the same folder; a name already
// taken leads to new digits, 16 times at most. The folder is made beside the dataset because the
// import later renames it into place, which works only within one file system. Its prefix is what
// settleYoloImport checks before it removes such a folder.
Result<std::string> makeImportFolder(const std::string& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto digits = crypto::randomHex(8);
    if (!digits) return fail(digits.error());
    std::string candidate = parent + "/" + yoloImportPrefix + *digits;
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return fail(systemError("mkdir " + candidate));
  }
  return fail("mkdir " + parent + ": no free temporary name");
}

}  // namespace

std::string yoloDataYAML(const std::vector<std::string>& names) {
  std::string out = "path: .\ntrain: images/train\nval: images/val\ntest:\nnc: " + std::to_string(names.size()) +
                    "\n\n# Classes\nnames:\n";
  for (size_t i = 0; i < names.size(); ++i) out += "  " + std::to_string(i) + ": " + quoteHeaderText(names[i]) + "\n";
  return out;
}

Status addZipBytes(ZipWriter& archive, const std::string& name, std::string bytes, std::time_t modified) {
  return archive.addBytes(name, std::move(bytes), ZipEntryOptions::deflate().withMode(0600).withModified(modified));
}

Status addZipFile(ZipWriter& archive, const std::string& name, const std::string& source) {
  struct stat st {};
  // lstat shows a link as a link, so it is refused here rather than followed to a file outside the
  // dataset.
  if (::lstat(source.c_str(), &st) != 0) return fail(systemError("lstat " + source));
  if (!S_ISREG(st.st_mode)) return fail(yoloUnsupportedFile);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  return archive.addFile(name, source,
                         ZipEntryOptions::deflate().withMode(st.st_mode & 07777).withModified(st.st_mtim.tv_sec));
}

Status writeYoloExportArchive(const developerService& service, const std::string& path, std::string_view dataset,
                              bool training) {
  auto folder = existingDataset(service, dataset, yoloDatasetMissing, false);
  if (!folder) return fail(folder.error());
  auto zip = ZipWriter::toFile(path);
  if (!zip) return fail(zip.error());
  // The trimmed name becomes the top folder inside the archive.
  std::string name(trimSpace(dataset));
  // Until close the file stays as it was; a failed archive is discarded with the writer.
  Status st = training ? writeTrainingArchive(*zip, *folder, name) : writeRawArchive(*zip, *folder, name);
  if (!st) return st;
  return zip->close();
}

Status serveYoloExport(const developerService& service, Poco::Net::HTTPServerResponse& resp, std::string_view dataset,
                       bool training) {
  // Checked ahead of the temporary file, so a request for a missing dataset creates nothing on
  // disk.
  if (auto folder = existingDataset(service, dataset, yoloDatasetMissing, false); !folder) return fail(folder.error());
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    auto digits = crypto::randomHex(8);
    if (!digits) return fail(digits.error());
    temp = yoloRoot(service) + "/.quorvix-yolo-export-" + *digits + ".zip";
    // O_EXCL makes this call fail if the name exists, so the empty file reserves it for this
    // request until the archive is written over it.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt > 16) return fail(systemError("open " + temp));
  }
  // Removes the file on every way out from here on: a failed archive, a broken transfer and a
  // finished one.
  struct remover {
    std::string path;
    ~remover() { ::unlink(path.c_str()); }
  } removeTemp{temp};
  if (auto st = writeYoloExportArchive(service, temp, dataset, training); !st) return st;
  std::string download = std::string(trimSpace(dataset)) + (training ? ".zip" : ".cnp");
  resp.set("Content-Disposition", attachmentDisposition(download));
  try {
    resp.sendFile(temp, "application/zip");
  } catch (const Poco::Exception&) {
    // The peer went away mid-body: nothing more can be told to it.
  }
  return ok();
}

Result<std::string> exportYoloToOutput(const developerService& service, std::string_view dataset, bool training) {
  if (auto folder = existingDataset(service, dataset, yoloDatasetMissing, false); !folder) return fail(folder.error());
  auto dir = exportOutputDirectory(service.exportBaseDir);
  if (!dir) return fail(dir.error());
  std::string path = uniqueOutputPath(*dir + "/" + safeExportFilename(dataset) + (training ? ".zip" : ".cnp"));
  // uniqueOutputPath only picks a name. Should another export take it in the meantime, O_EXCL
  // fails this one instead of letting it write over the other's archive.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path));
  ::close(fd);
  // The reserved file would otherwise stay behind as an empty or broken export.
  if (auto st = writeYoloExportArchive(service, path, dataset, training); !st) {
    ::unlink(path.c_str());
    return fail(st.error());
  }
  return path;
}

Status openExportedYoloFile(const std::string& path) {
  if (auto st = openWithDesktop(fs::path(path).parent_path().string()); !st)
    // The archive is written all the same: the text says where it is.
    return failWrap("打开训练集所在文件夹失败", Error::wrap(path, st.error()));
  return ok();
}

// Tries the name itself, then numbers before the last dot: with a.jpg and a_1.jpg taken it returns
// a_2.jpg. Nothing is reserved, so the answer holds only while no one else writes to the folder.
Result<std::string> uniqueYoloFilename(const std::string& folder, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + ext;
    struct stat st {};
    if (::lstat((folder + "/" + candidate).c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    // Neither found nor ruled out: taking it could overwrite a file.
    return fail(systemError("lstat " + folder + "/" + candidate));
  }
}

Status copyYoloFile(const std::string& source, const std::string& target) {
  auto bytes = readFile(source);
  if (!bytes) return fail(bytes.error());
  return saveDeveloperFile(target, *bytes);
}

// Must run under the files lock, since it first settles an earlier import. The files worth keeping
// are copied into a fresh folder beside the dataset, and only once that is complete do two renames
// put it in the dataset's place. Until the first rename a failure leaves the unpacked dataset as
// it was. From the moment the record is written, settleYoloImport can finish or undo a swap that
// was cut short.
Status normalizeYoloImport(const developerService& service, std::string_view dataset) {
  auto folder = existingDataset(service, dataset, yoloImportMissing, true);
  if (!folder) return fail(folder.error());
  std::string parent = fs::path(*folder).parent_path().string();
  auto made = makeImportFolder(parent);
  if (!made) return fail(made.error());
  FolderGuard staging{*made};
  for (const char* sub : {"/images", "/labels"})
    if (::mkdir((staging.path + sub).c_str(), 0700) != 0) return fail(systemError("mkdir " + staging.path + sub));

  std::optional<std::string> tagText, yamlText;
  // The first file with content wins. An empty or unreadable one leaves the slot free for the next
  // of its kind.
  auto take = [](const std::string& path, std::optional<std::string>& into) {
    if (into) return;
    auto bytes = readFile(path);
    if (bytes && !bytes->empty()) into = std::move(*bytes);
  };
  // inImages, inLabels: whether a folder of that name lies on the way down.
  std::function<Status(const std::string&, bool, bool)> walk = [&](const std::string& dir, bool inImages,
                                                                   bool inLabels) -> Status {
    auto listed = listFolder(dir);
    if (!listed) return fail(listed.error());
    for (const auto& e : *listed) {
      std::string path = dir + "/" + e.name;
      std::string low = lower(e.name);
      // One link anywhere refuses the whole import; so far only copies were made, and the dataset
      // has not been moved.
      if (S_ISLNK(e.st.st_mode)) return fail(yoloImportLink);
      if (S_ISDIR(e.st.st_mode)) {
        if (auto st = walk(path, inImages || low == "images", inLabels || low == "labels"); !st) return st;
        continue;
      }
      if (low == "tag.txt" && !tagText) {
        take(path, tagText);
        continue;
      }
      // No continue is needed: these extensions match neither branch below, so the file itself is
      // not copied.
      if (low == "data.yaml" || low == "data.yml" || low == "metadata.yaml") take(path, yamlText);
      std::string ext = extensionOf(e.name);
      std::string into;
      if (inImages && (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".webp"))
        into = staging.path + "/images";
      else if (inLabels && ext == ".txt")
        into = staging.path + "/labels";
      else
        continue;
      auto name = uniqueYoloFilename(into, e.name);
      if (!name) return fail(name.error());
      if (auto st = copyYoloFile(path, into + "/" + *name); !st) return st;
    }
    return ok();
  };
  if (auto st = walk(*folder, false, false); !st) return st;

  // The tag file outranks the YAML, which is parsed only if no tag text was found or it held no
  // names. With neither, an empty list is written.
  std::vector<std::string> names = tagText ? parseYoloTags(*tagText) : std::vector<std::string>{};
  if (names.empty() && yamlText) names = parseYoloTags(*yamlText);
  if (auto st = writeYoloTags(staging.path, names); !st) return st;

  // On disk before the swap is recorded: after a power cut the record must not point to a folder
  // whose entries were lost. The empty string stands for the staging folder itself.
  for (const char* sub : {"/images", "/labels", ""})
    if (auto st = syncFolderEntries(staging.path + sub); !st) return st;
  crashPoint("yolo-import-staged");

  // The swap, recorded first: should it be cut short, the record tells the next opening of
  // the dataset which folder is whole.
  std::string name(trimSpace(dataset));
  std::string old = *folder + ".old";
  // The swap parks the dataset under this name, so a copy already there stops the import before
  // anything is moved.
  if (pathPresent(old)) return fail(yoloOldCopyLeft + name + ".old");
  const std::string record = parent + "/" + yoloSwapRecordPrefix + name;
  AtomicWrite how;
  how.syncFolder = true;
  // The record holds the bare name of the staging folder, which settleYoloImport looks up beside
  // the dataset. With syncFolder set, its own entry should reach the disk ahead of the renames it
  // describes.
  if (auto st = writeFileAtomically(record, fs::path(staging.path).filename().string(), how); !st) return st;
  crashPoint("yolo-import-recorded");
  auto dropRecord = [&] {
    ::unlink(record.c_str());
    (void)syncFolderEntries(parent);
  };
  // Nothing has moved if this fails, so the record has no swap left to describe.
  if (auto st = renameNoReplace(*folder, old); !st) {
    dropRecord();
    return st;
  }
  crashPoint("yolo-import-old-moved");
  if (auto st = renameNoReplace(staging.path, *folder); !st) {
    // The record goes only if the old folder is back in place. Otherwise the dataset's name is
    // empty, and the record is still needed to settle that at the next opening.
    if (renameNoReplace(old, *folder)) dropRecord();
    return st;
  }
  // The staged folder is the dataset now; the guard must let go of the name it had.
  staging.path.clear();
  (void)syncFolderEntries(parent);
  crashPoint("yolo-import-new-moved");
  std::error_code ec;
  fs::remove_all(old, ec);
  crashPoint("yolo-import-old-removed");
  // Leftovers of the old copy do not fail the import. The record then stays, and settleYoloImport
  // finds the staged name gone and the dataset present, which tells it the swap went through.
  if (!ec) dropRecord();
  return ok();
}

// Puts the dataset back into one whole state after a swap that was cut short. Each step can be
// repeated, so being interrupted here as well only means starting over at the next opening.
Status settleYoloImport(const std::string& labelsFolder, const std::string& dataset) {
  const std::string target = labelsFolder + "/" + dataset, old = target + ".old";
  const std::string record = labelsFolder + "/" + yoloSwapRecordPrefix + dataset;
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(systemError("lstat " + record));
    // No record of a swap: an old copy only ever goes back into an empty place.
    auto settled = settleSwapBackup(old, target, false);
    if (!settled) return fail(settled.error());
    return ok();
  }
  if (!S_ISREG(st.st_mode)) return fail(androidLinkRefused);
  auto staging = readFile(record, 256);
  if (!staging) return fail(staging.error());
  // The text read here becomes a path that is removed with all its contents below. Without the
  // prefix or with a slash in it, it could name something other than a staging folder.
  if (!staging->starts_with(yoloImportPrefix) || staging->find('/') != std::string::npos)
    return fail("标注集导入记录无效：" + record);
  // Cut right after the record, both stage and target exist; cut between the renames, stage exists
  // and target does not. In both cases moved is false and the old dataset counts. After the second
  // rename stage is gone and target is there, so moved is true and the new one counts.
  const std::string stage = labelsFolder + "/" + *staging;
  // The tidied folder gone from its own name means it was moved into the dataset's.
  const bool moved = !pathPresent(stage) && pathPresent(target);
  auto settled = settleSwapBackup(old, target, moved);
  if (!settled) return fail(settled.error());
  // Returns with the record still in place, so later openings come back to this check until the
  // old copy is dealt with.
  if (*settled == swapBackup::kept) return fail(yoloOldCopyLeft + dataset + ".old");
  std::error_code ec;
  // A stage that was moved into place no longer exists under this name, and remove_all does not
  // treat that as an error, so one call serves both outcomes.
  fs::remove_all(stage, ec);
  if (ec) return fail(systemError("remove " + stage, ec.value()));
  // Last of all, because the record is what leads a later opening back to any work left undone
  // above.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + record));
  return ok();
}

}  // namespace qv
