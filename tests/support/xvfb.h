#pragma once
#include "support/wait.h"
// A virtual X server for the suites that open real windows, and a look at it from the X
// server's side through tests/tools/x11_inspect.py (windows by title, size hints, pixels,
// screenshots, closing and clicking as a user would).
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace qv::testing {

// Whether an Xvfb program is on this process's PATH.
bool xvfbInstalled();

// One Xvfb per test process, started on first use on a display it picks itself (so suites
// running side by side never collide) and ended when the process exits.
class XServer {
 public:
  static XServer& shared();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  // Why it did not start.
  const std::string& error() const { return error_; }

 private:
  XServer();
  qv::Process proc_;
  std::string display_;
  std::string error_;
};


using RGB = std::array<int, 3>;
// Equal within tolerance on each channel (the server may dither by a step or two).
bool nearColour(const RGB& a, const RGB& b, int tolerance = 3);

// Runs x11_inspect.py against display; the JSON value it printed, null when it failed.
nlohmann::json x11Inspect(const std::string& display, const std::vector<std::string>& args);
// The top-level windows titled exactly title (each as x11_inspect.py "find" reports it).
nlohmann::json findWindows(const std::string& display, const std::string& title);
// The colours at window-relative points; fewer than asked when the window cannot be read.
std::vector<RGB> windowPixels(const std::string& display, const nlohmann::json& window,
                              const std::vector<std::pair<int, int>>& points);

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<RGB> pixels;  // at the points asked for, read from the saved capture
};
// Saves the window's contents as a PNG at path and reads the points from that capture.
// Empty (width 0) when it could not be taken.
Screenshot screenshotWindow(const std::string& display, const nlohmann::json& window,
                            const std::string& path, const std::vector<std::pair<int, int>>& points);

// The environment of this process without anything that names a display, plus DISPLAY=display
// unless display is empty.
EnvList environWithDisplay(const std::string& display);

}  // namespace qv::testing
