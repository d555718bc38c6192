// The dataset tools that need the desktop or a detection model: short Python scripts run in
// the project's interpreter, each answering with one result line.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/resources.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "runtimes/python_tools.h"
#include "workspace/android/virtual.h"
#include "workspace/developer.h"
#include "workspace/yolo/yolo.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Looks the script up among the built-in resources and copies it; a missing one is an error naming
// the full resource path.
Result<std::string> script(const char* name) {
  auto text = resources::find(std::string("resources/yolo/") + name);
  if (!text) return fail(std::string("missing resource resources/yolo/") + name);
  return std::string(*text);
}

// The last limit bytes of text, starting at a character.
std::string tailAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may fall inside a UTF-8 character, so continuation bytes are skipped. With a limit of
  // 4, "中ab" (5 bytes) starts at byte 1, skips two continuation bytes and yields "ab": the result
  // can be shorter than the limit but never begins with half a character.
  size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Reads the pipe to its end, keeping its last keep bytes; false when the deadline came first.
bool readTail(int fd, Clock::time_point deadline, size_t keep, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    // Worked out anew on each pass, so a script that keeps printing still runs into the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waiting at most a second keeps the value within int and brings the loop back to the deadline
    // check regularly.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that every writer has closed the pipe. Other read errors also end the reading,
    // and the exit status then decides.
    if (n <= 0) return true;
    // The text may stay up to a quarter above keep when this returns, so the caller makes the last
    // cut.
    out.append(buf, static_cast<size_t>(n));
    // Trimmed in large steps, so a chatty script costs no quadratic copying.
    if (out.size() > keep + keep / 4) out.erase(0, out.size() - keep);
  }
}

// Rounds up to whole seconds: 1500 ms reads as 2, and 2000 ms stays 2.
std::string timeoutText(std::chrono::milliseconds limit) {
  return "标注脚本运行超过 " + std::to_string((limit.count() + 999) / 1000) + " 秒，已被结束";
}

// Fails in two ways: no line carries the result marker, or the text behind the marker is not JSON.
Result<json::Value> resultJSON(std::string_view output) {
  auto result = yoloPythonResult(output);
  if (!result) return fail(result.error());
  auto parsed = json::parse(*result);
  if (!parsed) return fail(parsed.error());
  return *parsed;
}

// A regular file (links followed) at a virtual path.
Result<std::string> existingFile(const developerService& service, std::string_view path) {
  auto resolved = androidVirtualPath(service, path);
  if (!resolved) return fail(resolved.error());
  struct stat st {};
  // A missing file, a folder and a failed lookup all give the same message.
  if (::stat(resolved->absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(yoloModelMissing);
  return resolved->absolute;
}

}  // namespace

// Hands out a reference to one process-wide object, so a changed limit applies to the runs that
// read it afterwards.
yoloScriptLimits& yoloLimits() {
  static yoloScriptLimits limits;
  return limits;
}

// Returns the tail of the combined output when the script exits successfully. Otherwise the error
// is the end of what it printed, or a timedOut error if the limit ran out. Finding the result line
// is left to the caller.
Result<std::string> runYoloPython(const developerService& service, std::string_view project,
                                  const std::string& text, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  std::string name(trimSpace(project));
  // Checked before the name is used to look up an interpreter or a folder.
  if (!validProjectName(name)) return fail(yoloOpenFromProject);
  auto python = service.pythonForProject(name);
  if (!python) return fail(python.error());
  auto folder = service.projectPath(name);
  if (!folder) return fail(folder.error());

  // The script's temporary files go into a folder of its own, removed however it ends: a
  // killed script cannot clean up after itself.
  std::string temp = platform::tempDir() + "/quorvix-yolo-XXXXXX";
  // mkdtemp replaces the X's inside temp itself, so the guard and TMPDIR below must be set after
  // it to get the real name.
  if (!::mkdtemp(temp.data())) return fail(systemError("mkdtemp " + temp));
  FolderGuard removeTemp{temp};

  SpawnOptions o;
  o.program = *python;
  // -u turns off Python's output buffering, so lines printed before a kill still arrive. -c takes
  // the script text itself; what follows becomes sys.argv[1] and onwards.
  o.args = {"-u", "-c", text};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = *folder;
  o.env = projectChildEnv(service.programEnviron(), service.projectSDKSource(name), *folder, name);
  o.env->push_back("TMPDIR=" + temp);
  o.stdIn = Redirect::null();
  o.stdOut = Redirect::pipe();
  // One shared pipe means a Python traceback ends up in the text used for the error message, and
  // there is no second pipe that could fill up and block the script.
  o.stdErr = Redirect::toStdout();
  auto proc = Process::start(o);
  if (!proc) return fail(proc.error());

  std::string output;
  // One deadline covers both the reading and the wait for the exit, so the two together stay
  // within the limit.
  auto deadline = Clock::now() + limit;
  bool finished = readTail(proc->stdoutFd(), deadline, yoloOutputLimit, output);
  if (!finished) {
    // The whole tree goes, since processes started by the script could otherwise run on and hold
    // the pipe open. The wait that follows has its own limit, because the deadline has already
    // passed.
    proc->terminateTree();
    (void)proc->wait(Context::withTimeout(Context::background(), terminateTreeLimit));
    return fail(timeoutText(limit), ErrorKind::timedOut);
  }
  // The end of the pipe does not prove an exit: a script can close its output and carry on. It
  // gets whatever time is left.
  auto status = proc->wait(Context::withDeadline(Context::background(), deadline));
  if (!status) {
    proc->terminateTree();
    return fail(timeoutText(limit), ErrorKind::timedOut);
  }
  // Removes the surplus that readTail tolerates between its trims.
  if (output.size() > yoloOutputLimit) output.erase(0, output.size() - yoloOutputLimit);
  if (status->success()) return output;
  std::string message = tailAtCharacter(trimSpace(output), yoloErrorTail);
  // A script that failed silently is described by its exit status instead.
  if (message.empty()) message = status->text();
  return fail(message);
}

// Walks the lines from the last to the first, so the latest marked line wins over earlier ones and
// over anything printed after it. For "x\n", the marker, "1\n", the first pass sees the empty text
// after the final newline and the second returns "1".
Result<std::string> yoloPythonResult(std::string_view output) {
  size_t end = output.size();
  for (;;) {
    // With end at 0, end - 1 would wrap round and the search would cover the whole text again;
    // treating it as the first line ends the loop.
    size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = trimSpace(output.substr(from, end - from));
    if (line.starts_with(yoloResultMarker)) return std::string(line.substr(std::string_view(yoloResultMarker).size()));
    if (start == std::string_view::npos) return fail(yoloNoResult);
    end = start;
  }
}

// The list is passed on as the script gave it, so its shape is checked here: an array holding
// nothing but objects. An empty array is a valid answer.
Result<json::Value> yoloWindows(const developerService& service, std::string_view project) {
  auto text = script("windows.py");
  if (!text) return fail(text.error());
  auto output = runYoloPython(service, project, *text, {}, yoloLimits().windows);
  if (!output) return fail(output.error());
  auto list = resultJSON(*output);
  if (!list) return fail(list.error());
  if (!list->is_array()) return fail("json: cannot unmarshal " + std::string(list->type_name()) + " into a list of windows");
  for (const auto& w : *list)
    if (!w.is_object()) return fail("json: cannot unmarshal " + std::string(w.type_name()) + " into a window");
  return *list;
}

Result<json::Value> yoloCapture(const developerService& service, std::string_view project, std::string_view path,
                                std::int64_t hwnd) {
  auto resolved = androidVirtualPath(service, path);
  if (!resolved) return fail(resolved.error());
  // The path is checked before a script starts, because the resolved form is handed to it as the
  // place for the picture. It has to lie in the label root and pass through an images folder.
  if (resolved->root != androidLabelRoot || resolved->remainder.find("/images/") == std::string::npos)
    return fail(yoloCaptureOutside);
  auto text = script("capture.py");
  if (!text) return fail(text.error());
  auto output = runYoloPython(service, project, *text, {resolved->absolute, std::to_string(hwnd)},
                              yoloLimits().capture);
  if (!output) return fail(output.error());
  struct stat st {};
  // A successful exit is not taken as proof that the picture exists; the size comes from the file
  // on disk.
  if (::stat(resolved->absolute.c_str(), &st) != 0) return fail(systemError("stat " + resolved->absolute));
  // Answers with the virtual path, so the absolute location stays on this side.
  return json::Value{{"path", normalizeAndroidVirtualPath(path)}, {"size", static_cast<std::int64_t>(st.st_size)}};
}

Result<json::Value> yoloDetect(const developerService& service, std::string_view project, std::string_view param,
                               std::string_view bin, std::string_view yaml, std::string_view image) {
  std::vector<std::string> files;
  // The script receives these by position, so the order param, bin, yaml, image is part of its
  // interface. A missing file ends the call before Python is started.
  for (std::string_view p : {param, bin, yaml, image}) {
    auto file = existingFile(service, p);
    if (!file) return fail(file.error());
    files.push_back(*file);
  }
  auto text = script("detect.py");
  if (!text) return fail(text.error());
  auto output = runYoloPython(service, project, *text, files, yoloLimits().detect);
  if (!output) return fail(output.error());
  return resultJSON(*output);
}

}  // namespace qv
