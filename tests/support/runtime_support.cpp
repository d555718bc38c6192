/*
 * Helpers for tests of Python runtimes: they write wheel archives, obtain interpreters through one
 * shared environment manager, lay out a venv with the SDK sources in it, record window events and
 * read process state from /proc. The manager is created on first use and is reached only with
 * sharedMu held. Interpreter lookups remember their outcome for the life of the program, while the
 * event recorder has a lock and condition variable of its own, so that one thread can wait for
 * what another emits.
 */
#include "support/runtime_support.h"

#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/zip.h"
#include "common/python_child.h"
#include "runtimes/python_environment.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qv::testing {

namespace {

// RECORD's hash form: urlsafe base64 of the SHA-256, no padding.
std::string recordHash(const std::string& data) {
  std::string hex = crypto::sha256Hex(data);
  std::string raw;
  // Turns the hex text back into raw bytes, two digits at a time ("ff" becomes 255), because the
  // base64 form must cover the digest itself.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string b64 = crypto::base64Encode(raw);
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "sha256=" + b64;
}

}  // namespace

std::string incompressibleBytes(size_t size, unsigned seed) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed always gives the same bytes. The top byte
    // is used because the low bits of such a sequence repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    out.push_back(static_cast<char>(seed >> 24));
  }
  return out;
}

// Collects every entry in memory first, since RECORD needs the hash and size of each. Returns an
// empty path when the archive cannot be opened, filled or closed.
std::string writeWheel(const std::string& dir, const WheelSpec& spec) {
  const std::string distInfo = spec.distribution + "-" + spec.version + ".dist-info";
  std::vector<std::pair<std::string, std::string>> entries(spec.files.begin(), spec.files.end());
  std::string metadata = "Metadata-Version: 2.1\nName: " + spec.distribution + "\nVersion: " + spec.version + "\n";
  if (!spec.requiresPython.empty()) metadata += "Requires-Python: " + spec.requiresPython + "\n";
  for (const auto& r : spec.requires_) metadata += "Requires-Dist: " + r + "\n";
  entries.emplace_back(distInfo + "/METADATA", metadata);
  entries.emplace_back(distInfo + "/WHEEL",
                       "Wheel-Version: 1.0\nGenerator: quorvix-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n");
  entries.emplace_back(distInfo + "/top_level.txt",
                       (spec.topLevel.empty() ? spec.distribution : spec.topLevel) + "\n");
  std::string record;
  for (const auto& [name, data] : entries)
    record += name + "," + recordHash(data) + "," + std::to_string(data.size()) + "\n";
  // RECORD names itself with hash and size left empty, as a file cannot contain its own hash. It
  // is added last, after the loop has covered all other entries.
  record += distInfo + "/RECORD,,\n";
  entries.emplace_back(distInfo + "/RECORD", record);

  fs::create_directories(dir);
  const std::string path = (fs::path(dir) / (spec.distribution + "-" + spec.version + "-py3-none-any.whl")).string();
  auto writer = ZipWriter::toFile(path);
  if (!writer) return {};
  for (auto& [name, data] : entries)
    if (!writer->addBytes(name, data, spec.stored ? ZipEntryOptions::store() : ZipEntryOptions::deflate()))
      return {};
  if (!writer->close()) return {};
  return path;
}

namespace {

// Guards the manager and the table of found interpreters. It stays locked during an install, so a
// second thread waits instead of starting its own.
std::mutex sharedMu;
std::unique_ptr<pythonEnvironmentManager> sharedManager;

// One root for every test program of the build: ctest runs each case as its own process,
// and a root per process left a 300 MB copy of the runtimes behind for each of them (the
// venvs point back at the runtimes, so it cannot be removed while the program runs). The
// installer serialises concurrent installs of one version across processes.
pythonEnvironmentManager& shared() {
  if (!sharedManager) sharedManager = newPythonEnvironmentManager(QV_BINARY_DIR "/test-python");
  return *sharedManager;
}

}  // namespace

std::string managedInterpreter(const std::string& version, std::string* why) {
  // Version to (interpreter path, error text). Failures are kept as well, so a version that cannot
  // be had costs its wait of up to five minutes only once per process.
  static std::map<std::string, std::pair<std::string, std::string>> found;
  std::lock_guard lock(sharedMu);
  if (auto it = found.find(version); it != found.end()) {
    if (why) *why = it->second.second;
    return it->second.first;
  }
  auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(5));
  auto python = shared().ensureManagedPython(ctx, version, {});
  // References to map elements stay valid as others are added. On failure the path stays empty,
  // which is what callers test.
  auto& slot = found[version];
  if (python) slot.first = *python;
  else slot.second = python.error().message();
  if (why) *why = slot.second;
  return slot.first;
}

Result<std::string> sharedManagedPython(const Ctx& ctx, const std::string& version,
                                        const pythonProgress& progress) {
  std::lock_guard lock(sharedMu);
  return shared().ensureManagedPython(ctx, version, progress);
}

std::string anyManagedVersion() {
  // The order is the preference. A version that pyenvPython finds nothing for is passed over
  // before any install is tried.
  for (const char* v : {"3.12", "3.11", "3.13", "3.10"})
    if (!pyenvPython(v).empty() && !managedInterpreter(v).empty()) return v;
  return {};
}

void RecordingWindow::emit(const std::string& event, const nlohmann::json& args) {
  std::lock_guard lock(mu_);
  // Only the first argument is kept: [1, 2] records 1, while an empty array or a value that is no
  // array records null.
  events_.push_back({event, args.is_array() && !args.empty() ? args[0] : nlohmann::json()});
  cv_.notify_all();
}

std::vector<RecordingWindow::Event> RecordingWindow::events(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (name.empty()) return events_;
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingWindow::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// pred runs with mu_ held, so it must look only at the vector it is given; calling events() or
// clear() from it would lock the same mutex twice. Events recorded before the call count too.
bool RecordingWindow::waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

Result<ServiceRuntime> makeServiceRuntime(const std::string& folder) {
  SpawnOptions venv;
  venv.program = "/usr/bin/python3";
  venv.args = {"-m", "venv", "--without-pip", folder};
  venv.stdErr = Redirect::toStdout();
  auto made = run(Context::background(), venv);
  if (!made) return fail(made.error());
  if (!made->status.success()) return fail("venv failed: " + made->out);
  ServiceRuntime rt;
  rt.python = (fs::path(folder) / "bin/python3").string();
  std::error_code ec;
  // With the error_code form a missing lib folder gives an empty loop, and the check below reports
  // it.
  for (auto& e : fs::directory_iterator(fs::path(folder) / "lib", ec)) {
    rt.sitePackages = (e.path() / "site-packages").string();  // lib/python3.X: the only entry
    break;
  }
  if (rt.sitePackages.empty()) return fail("no site-packages in " + folder);
  fs::copy(fs::path(QV_SOURCE_DIR) / "testing/sdk/src/quorvix", fs::path(rt.sitePackages) / "quorvix",
           fs::copy_options::recursive, ec);
  if (ec) return fail("copy the SDK: " + ec.message());
  return rt;
}

long residentKiB() {
  auto status = qv::readFile("/proc/self/status");
  if (!status) return -1;
  std::istringstream in(*status);
  std::string line;
  // For "VmRSS:   1234 kB" substr(6) drops the label; stol skips the blanks and stops at the unit,
  // giving 1234.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  auto read = qv::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read || read->empty()) return false;
  const std::string& text = *read;
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the last
  // one counts: in "7 (a) b) S 1" the state is the S two characters after it.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<int> processesWithArgument(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes; this also keeps stoi from throwing on the
    // rest.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read fails the read (ESRCH): it is gone.
    auto cmdline = qv::readFile(e.path() / "cmdline");
    // Arguments are separated by NUL bytes here, so text has to lie within one argument; "-m venv"
    // would not match two. The calling process is listed too if its own command line contains
    // text.
    if (cmdline && cmdline->find(text) != std::string::npos && processAlive(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace qv::testing
