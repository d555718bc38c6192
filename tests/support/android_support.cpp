/*
 * Builds archives, forged archives and form bodies for tests, and reads archives and folder trees
 * back into values that can be compared. Archive work goes to Python's zipfile through files in a
 * temporary folder; what that writer would not produce, such as false sizes, is patched into the
 * finished bytes. A failing script or form parse is recorded as a test failure, and the caller
 * still gets a value, possibly an empty one.
 */
#include "support/android_support.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qv::testing {

namespace {

// The path and args are joined without quotes, so they must hold no spaces or shell characters.
std::string runPython(const TempDir& dir, const std::string& script, const std::string& args) {
  auto file = dir.write("script.py", script);
  auto r = runShell("/usr/bin/python3 " + file.string() + " " + args, false);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

}  // namespace

std::string makeZip(const std::vector<ZipSpec>& entries) {
  TempDir dir;
  nlohmann::json spec = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> nulNames;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string name = e.name;
    // Python's zipfile cuts an entry name at its first zero byte, so a name of equal length with
    // \x01 in those places is stored instead and swapped back below.
    if (name.find('\0') != std::string::npos) {
      std::string stand = name;
      for (auto& c : stand)
        if (c == '\0') c = '\x01';
      nulNames.emplace_back(stand, name);
      name = stand;
    }
    // Hex carries any bytes through JSON, which can hold only valid text.
    spec.push_back({{"name", crypto::hexEncode(name)}, {"data", crypto::hexEncode(e.data)}, {"zeros", e.zeros}, {"mode", e.mode},
                    {"dir", e.dir}, {"declared", e.declared}});
  }
  dir.write("spec.json", spec.dump());
  runPython(dir, R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec:
        name = bytes.fromhex(e["name"]).decode("utf-8", "surrogateescape")
        info = zipfile.ZipInfo(name + ("/" if e["dir"] and not name.endswith("/") else ""))
        info.compress_type = zipfile.ZIP_DEFLATED
        if e["mode"]:
            info.external_attr = e["mode"] << 16
        elif e["dir"]:
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = 0o100644 << 16
        if e["dir"]:
            z.writestr(info, b"")
        elif e["zeros"]:
            with z.open(info, "w", force_zip64=False) as f:
                chunk = bytes(1 << 20)
                left = e["zeros"]
                while left:
                    n = min(left, len(chunk))
                    f.write(chunk[:n])
                    left -= n
        else:
            z.writestr(info, bytes.fromhex(e["data"]))
)", (dir / "spec.json").string() + " " + (dir / "out.zip").string());
  std::string bytes = readFile(dir / "out.zip");
  // Both the local header and the central directory hold the name. The two forms are equally long,
  // so no offset or length in the archive changes.
  for (const auto& [stand, real] : nulNames) {
    for (size_t at = bytes.find(stand); at != std::string::npos; at = bytes.find(stand, at + 1))
      bytes.replace(at, real.size(), real);
  }
  // A lying size: patch the central and local headers' uncompressed size fields.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].declared) continue;
    auto put = [&](size_t at) {
      // Writes the low 32 bits, lowest byte first: a declared 0x12345 becomes 45 23 01 00.
      for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((entries[i].declared >> (8 * k)) & 0xFF);
    };
    const std::string& n = entries[i].name;
    // This searches for the real name, so zero bytes must have been restored by now. The name
    // follows 46 fixed bytes in a central header and 30 in a local one, with the size at offset 24
    // or 22. Checking the signature skips places where the name merely occurs in other data.
    for (size_t at = bytes.find(n); at != std::string::npos; at = bytes.find(n, at + 1)) {
      if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) put(at - 46 + 24);
      if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) put(at - 30 + 22);
    }
  }
  return bytes;
}

namespace {

// Appends the lowest byte first, so 45 in two bytes gives 2D 00.
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string withForgedZip64End(std::string archive, ForgedZip64 which) {
  EXPECT_GE(archive.size(), 22u);
  EXPECT_EQ(archive.compare(archive.size() - 22, 4, "PK\x05\x06"), 0) << "expects an archive without a comment";
  // This is 2^64 - 21. A 64-bit sum with the directory size of 46 used below wraps round to 25,
  // which would pass a careless range check.
  const std::uint64_t nearTheTop = ~std::uint64_t(0) - 20;
  std::string comment;
  std::uint64_t record = nearTheTop;
  if (which == ForgedZip64::directoryOffset) {
    record = archive.size();  // where the comment starts
    comment += "PK\x06\x06";
    // The whole record is 56 bytes, and its size field leaves out the 4-byte signature and the 8
    // bytes of the field itself.
    putLE(comment, 44, 8);   // size of the rest of the record
    putLE(comment, 45, 2);   // made by
    putLE(comment, 45, 2);   // needed
    putLE(comment, 0, 4);    // this disk
    putLE(comment, 0, 4);    // the directory's disk
    putLE(comment, 1, 8);    // entries on this disk
    putLE(comment, 1, 8);    // entries
    putLE(comment, 46, 8);   // the directory's size
    putLE(comment, nearTheTop, 8);
  }
  comment += "PK\x06\x07";
  putLE(comment, 0, 4);
  putLE(comment, record, 8);
  putLE(comment, 1, 4);
  comment += "PK\x05\x06";
  putLE(comment, 0, 4);
  // Fields filled with ones tell a reader to take the real values from the zip64 record, which
  // leads it to the forged offsets.
  putLE(comment, 0xFFFF, 2);
  putLE(comment, 0xFFFF, 2);
  putLE(comment, 0xFFFFFFFF, 4);
  putLE(comment, 0xFFFFFFFF, 4);
  putLE(comment, 0, 2);
  // The last two bytes of the genuine end record are its comment length, zero until now. The new
  // length covers everything forged: 20 + 22 = 42 bytes for locatorOffset, 56 more for
  // directoryOffset, which makes 98.
  archive.resize(archive.size() - 2);
  putLE(archive, comment.size(), 2);
  return archive + comment;
}

nlohmann::json inspectZip(const std::string& bytes) {
  TempDir dir;
  dir.write("in.zip", bytes);
  auto out = runPython(dir, R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "date": list(i.date_time), "method": i.compress_type,
                    "mode": i.external_attr >> 16, "size": i.file_size,
                    "data": z.read(i).decode("utf-8", "replace") if i.file_size < 65536 else ""})
    print(json.dumps({"bad": bad, "entries": out}))
)", (dir / "in.zip").string());
  // A script that failed before printing gives a null value here instead of a parse exception.
  return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

void MultipartBody::field(const std::string& name, const std::string& value) {
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

void MultipartBody::file(const std::string& field, const std::string& fileName, const std::string& bytes) {
  std::string quoted;
  for (char c : fileName) {
    // Quotes and backslashes would otherwise end or alter the quoted file name: a"b is sent as
    // a\"b.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + quoted +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n";
}

// Returns a copy and leaves body open, so parts can still be added and finish called again.
std::string MultipartBody::finish() { return body + "--" + boundary + "--\r\n"; }

androidForm parseForm(MultipartBody& body, std::vector<std::pair<std::string, std::string>> query) {
  std::istringstream in(body.finish());
  auto form = parseMultipartForm(in, body.contentType(), 1ull << 40, fs::temp_directory_path().string());
  EXPECT_TRUE(form) << form.error().message();
  if (!form) return {};
  // Set after parsing, because the body carries no query values.
  form->queryValues = std::move(query);
  return std::move(*form);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = fs::relative(it->path(), root).string();
    auto st = it->symlink_status();
    // The status is that of the entry itself, so a link to a folder is recorded as a link. The
    // prefixes keep kinds apart: a file holding "d" gives "f:d", a folder just "d".
    if (fs::is_symlink(st))
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      out[rel] = "d";
    else if (fs::is_regular_file(st))
      out[rel] = "f:" + readFile(it->path());
    else
      out[rel] = "other";
  }
  return out;
}

}  // namespace qv::testing
