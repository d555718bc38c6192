/*
 * Starts one Xvfb process on demand and examines its windows from outside, running x11_inspect.py
 * as a separate Python process for each query. The entries from findWindows carry the id that the
 * pixel and screenshot calls hand back to the script. A script run that fails ends up as null
 * JSON, an empty vector or a zero-width Screenshot.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/python_child.h"

namespace qv::testing {

namespace {

const std::string kInspect = std::string(QV_SOURCE_DIR) + "/tests/tools/x11_inspect.py";

std::string pointArg(const std::pair<int, int>& p) {
  return std::to_string(p.first) + "," + std::to_string(p.second);
}

std::vector<RGB> colours(const nlohmann::json& list) {
  std::vector<RGB> out;
  if (!list.is_array()) return out;
  for (const auto& p : list) {
    // One malformed entry discards the whole list, so the remaining colours cannot shift against
    // the points they belong to.
    if (!p.is_array() || p.size() != 3) return {};
    out.push_back({p[0].get<int>(), p[1].get<int>(), p[2].get<int>()});
  }
  return out;
}

}  // namespace

bool xvfbInstalled() {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

XServer& XServer::shared() {
  // A failed start is kept too: later calls get the same server with its error, not a second
  // attempt.
  static XServer server;
  return server;
}

// Xvfb picks a free display itself and writes its number once it accepts clients.
XServer::XServer() {
  qv::SpawnOptions o;
  o.program = "Xvfb";
  o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  o.stdOut = qv::Redirect::pipe();
  auto p = qv::Process::start(o);
  if (!p) {
    error_ = p.error().message();
    return;
  }
  pollfd pfd{p->stdoutFd(), POLLIN, 0};
  // Bounds the wait for the display number, so "99" becomes ":99". poll also returns 1 when Xvfb
  // exits and the pipe closes; the reader then gets no line and display_ stays empty.
  if (::poll(&pfd, 1, 30000) == 1) {
    qv::LineReader r(p->stdoutFd());
    if (auto line = r.next(); line && !line->empty()) display_ = ":" + *line;
  }
  if (display_.empty()) error_ = "Xvfb reported no display within 30 s";
  // Kept even when no display was reported, so the destructor still ends the process.
  proc_ = std::move(*p);
}

XServer::~XServer() {
  if (proc_.valid()) {
    (void)proc_.kill();
    (void)proc_.wait(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(10)));
  }
}

bool nearColour(const RGB& a, const RGB& b, int tolerance) {
  // The bound is inclusive: with tolerance 3, 250 matches 253 but not 254.
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

nlohmann::json x11Inspect(const std::string& display, const std::vector<std::string>& args) {
  qv::SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {kInspect, display};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(30)), o);
  if (!r || !r->status.success()) return nlohmann::json();
  // Unparsable output gives a discarded value instead of throwing; it is neither array nor object,
  // so the callers here treat it as a failure.
  return nlohmann::json::parse(r->out, nullptr, false);
}

nlohmann::json findWindows(const std::string& display, const std::string& title) {
  return x11Inspect(display, {"find", title});
}

std::vector<RGB> windowPixels(const std::string& display, const nlohmann::json& window,
                              const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> args = {"pixels", std::to_string(window["id"].get<long>())};
  for (const auto& p : points) args.push_back(pointArg(p));
  return colours(x11Inspect(display, args));
}

Screenshot screenshotWindow(const std::string& display, const nlohmann::json& window,
                            const std::string& path, const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> args = {"screenshot", std::to_string(window["id"].get<long>()), path};
  for (const auto& p : points) args.push_back(pointArg(p));
  auto got = x11Inspect(display, args);
  Screenshot shot;
  // On a non-const object, looking up a missing key inserts null, so an absent size fails the
  // integer test.
  if (!got.is_object() || !got["width"].is_number_integer() || !got["height"].is_number_integer())
    return shot;
  shot.width = got["width"].get<int>();
  shot.height = got["height"].get<int>();
  shot.pixels = colours(got["pixels"]);
  return shot;
}

EnvList environWithDisplay(const std::string& display) {
  EnvList env;
  // WAYLAND_DISPLAY goes as well, or a toolkit could open its windows on a Wayland session instead
  // of the given display.
  for (auto& e : qv::currentEnviron())
    if (e.rfind("DISPLAY=", 0) != 0 && e.rfind("WAYLAND_DISPLAY=", 0) != 0) env.push_back(e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

}  // namespace qv::testing
