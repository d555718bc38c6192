#pragma once
// The SDK stand-in's desktop side from a test: a real X client window that logs what reaches
// it, a fake desktop described in JSON with its input journal, and running Python against
// either with the SDK's sources on the module path.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/temp_dir.h"

namespace qv::testing {

// The SDK stand-in's source tree (what PYTHONPATH names to import quorvix without a wheel).
std::string sdkSourceDir();

// A window of tests/tools/x11_client.py on display: one colour, the title, WM_CLASS
// "QuorvixTest" and its pid; it logs button, motion, key and focus events.
class XClientWindow {
 public:
  struct Options {
    std::string title = "quorvix test window";
    int r = 200, g = 40, b = 10;
    int x = 40, y = 30, width = 160, height = 100;
  };
  XClientWindow(const std::string& display, const Options& options);
  ~XClientWindow();
  XClientWindow(const XClientWindow&) = delete;
  XClientWindow& operator=(const XClientWindow&) = delete;

  // 0 when the window did not come up (error() says why).
  unsigned long hwnd() const { return hwnd_; }
  const std::string& error() const { return error_; }
  // "unmap", "map" or "destroy"; true once the client has done it.
  bool command(const std::string& what);
  // The events logged so far, each a JSON object with "event".
  std::vector<nlohmann::json> events() const;
  // Waits (bounded) until the log holds an event for which pred is true.
  bool waitFor(const std::function<bool(const nlohmann::json&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  TempDir dir_;
  qv::Process proc_;
  std::string buffered_;
  unsigned long hwnd_ = 0;
  std::string error_;
};

// A desktop that exists only as a JSON file (see testing/sdk/README.md): windows with handles,
// titles, processes, classes, rectangles, colours, UI trees and text; the SDK appends every
// input to its journal.
class FakeDesktop {
 public:
  explicit FakeDesktop(nlohmann::json description);
  // Rewrites the description (the SDK reads it at its next start).
  void set(nlohmann::json description);
  const nlohmann::json& description() const { return description_; }
  std::string path() const;
  std::string journalPath() const;
  // Entries the SDK wrote, oldest first.
  std::vector<nlohmann::json> journal() const;
  void clearJournal() const;
  // The variables that point the SDK at this desktop ("NAME=value").
  EnvList env() const;

 private:
  TempDir dir_;
  nlohmann::json description_;
};

// This process's environment without DISPLAY, WAYLAND_DISPLAY or the fake desktop's
// variables, plus PYTHONPATH=<sdk sources> and the extra entries.
EnvList sdkEnv(const EnvList& extra);

struct PythonRun {
  int status = -1;
  std::string out;       // standard output
  std::string err;       // standard error
  nlohmann::json value;  // the last line of standard output as JSON, null when it is not
};
// Runs python -c code with the environment given whole.
PythonRun runPython(const std::string& python, const std::string& code, const EnvList& env,
                    const std::vector<std::string>& args = {}, const std::string& input = {},
                    const std::string& dir = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qv::testing
