/*
 * Gives SDK tests windows to work on and a way to run Python against them. An X client runs as a
 * child that takes commands on its standard input and answers in lines on its standard output; its
 * events are read from a file of JSON lines. The fake desktop is a pair of files, a description
 * and a journal, whose paths travel in environment variables. sdkEnv builds the environment that
 * joins such variables to the SDK's import path, and runPython takes an environment like that.
 */
#include "support/sdk_desktop.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/context.h"
#include "support/program.h"
#include "support/wait.h"

extern char** environ;

namespace fs = std::filesystem;

namespace qv::testing {

std::string sdkSourceDir() { return std::string(QV_SOURCE_DIR) + "/testing/sdk/src"; }

XClientWindow::XClientWindow(const std::string& display, const Options& o) {
  SpawnOptions s;
  s.program = debianPython();
  // Colour goes as "r,g,b" and geometry as "WxH+X+Y": 200 by 100 at 10, 20 is "200x100+10+20".
  s.args = {std::string(QV_SOURCE_DIR) + "/tests/tools/x11_client.py", display, o.title,
            std::to_string(o.r) + "," + std::to_string(o.g) + "," + std::to_string(o.b),
            std::to_string(o.width) + "x" + std::to_string(o.height) + "+" +
                std::to_string(o.x) + "+" + std::to_string(o.y),
            (dir_ / "events.jsonl").string()};
  s.stdIn = Redirect::pipe();
  s.stdOut = Redirect::pipe();
  auto started = qv::Process::start(s);
  if (!started) {
    error_ = started.error().message();
    return;
  }
  proc_ = std::move(*started);
  auto line = readLine(std::chrono::seconds(20));
  if (!line) {
    error_ = "the X client did not report its window";
    return;
  }
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_object() && j.contains("hwnd")) hwnd_ = j["hwnd"].get<unsigned long>();
  // A reported window id of 0 counts as a failure too.
  if (!hwnd_) error_ = "unexpected line from the X client: " + *line;
}

XClientWindow::~XClientWindow() {
  if (!proc_.valid()) return;
  // Closed before the wait, since a child that reads commands until end of input would otherwise
  // not finish.
  proc_.closeStdin();
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  (void)proc_.wait(ctx);
}

// Bytes after the first line feed stay in buffered_, so one read that brings two lines serves two
// calls. Empty when time runs out or the pipe ends; an unfinished line then stays buffered.
std::optional<std::string> XClientWindow::readLine(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew each round, so output that trickles in without a line feed cannot stretch
    // the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{proc_.stdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(proc_.stdoutFd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool XClientWindow::command(const std::string& what) {
  if (!proc_.valid() || !proc_.writeStdin(what + "\n")) return false;
  auto line = readLine(std::chrono::seconds(10));
  // Each command takes exactly one reply line, which must contain "done" in its quotes.
  return line && line->find("\"done\"") != std::string::npos;
}

std::vector<nlohmann::json> XClientWindow::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // A line that is only half written does not parse and is left out; a later call reads the file
    // again and finds it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

bool XClientWindow::waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                            std::chrono::milliseconds limit) const {
  // Each try reads the whole event file again, so pred also sees events from before this call.
  return eventually(
      [&] {
        for (const auto& e : events())
          if (pred(e)) return true;
        return false;
      },
      limit);
}

FakeDesktop::FakeDesktop(nlohmann::json description) { set(std::move(description)); }

void FakeDesktop::set(nlohmann::json description) {
  description_ = std::move(description);
  dir_.write("desktop.json", description_.dump());
}

std::string FakeDesktop::path() const { return (dir_ / "desktop.json").string(); }
std::string FakeDesktop::journalPath() const { return (dir_ / "journal.jsonl").string(); }

std::vector<nlohmann::json> FakeDesktop::journal() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(journalPath());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

void FakeDesktop::clearJournal() const {
  std::error_code ec;
  // The error code is ignored, as there may be no journal to remove yet.
  fs::remove(journalPath(), ec);
}

EnvList FakeDesktop::env() const {
  return {"QUORVIX_FAKE_DESKTOP=" + path(), "QUORVIX_FAKE_JOURNAL=" + journalPath()};
}

EnvList sdkEnv(const EnvList& extra) {
  EnvList out;
  for (char** e = environ; *e; ++e) {
    // Inherited displays and fake desktops are dropped so that a test sees only those it names in
    // extra; an inherited PYTHONPATH would compete with the one added below.
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("QUORVIX_FAKE_") || v.starts_with("PYTHONPATH="))
      continue;
    out.emplace_back(v);
  }
  out.push_back("PYTHONPATH=" + sdkSourceDir());
  // Keeps Python from leaving __pycache__ folders in the source tree.
  out.push_back("PYTHONDONTWRITEBYTECODE=1");
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

PythonRun runPython(const std::string& python, const std::string& code, const EnvList& env,
                    const std::vector<std::string>& args, const std::string& input,
                    const std::string& dir, std::chrono::milliseconds limit) {
  PythonRun r;
  SpawnOptions s;
  s.program = python;
  s.args = {"-c", code};
  s.args.insert(s.args.end(), args.begin(), args.end());
  s.env = env;
  s.dir = dir;
  s.stdIn = Redirect::pipe();
  s.stdOut = Redirect::pipe();
  s.stdErr = Redirect::pipe();
  auto started = qv::Process::start(s);
  if (!started) {
    r.err = started.error().message();
    return r;
  }
  auto p = std::move(*started);
  if (!input.empty()) (void)p.writeStdin(input);
  // Without this a script that reads its input to the end would wait until the limit.
  p.closeStdin();
  // One context covers both reading and waiting, so limit bounds the two together.
  auto ctx = Context::withTimeout(Context::background(), limit);
  auto output = p.readOutput(ctx);
  auto status = p.wait(ctx);
  if (output) {
    r.out = output->out;
    r.err = output->err;
  }
  if (status) r.status = status->success() ? 0 : status->code;
  std::string last;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) last = l;
  // The last non-empty line is the result: after "note" and then {"a": 1}, value is {"a": 1}. Text
  // that is not JSON, or no output, gives null.
  r.value = nlohmann::json::parse(last, nullptr, false);
  if (r.value.is_discarded()) r.value = nullptr;
  return r;
}

}  // namespace qv::testing
