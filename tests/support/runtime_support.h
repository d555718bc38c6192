#pragma once
#include "support/wait.h"
// What the runtime-manager tests share: wheels written on the spot, a managed interpreter
// installed once per test program by the real environment manager (uv substitute, local
// CPython builds), an app runtime folder laid out by hand, and a window that records events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/shell.h"
#include "runtimes/python_environment.h"

namespace qv::testing {

struct WheelSpec {
  std::string distribution;                    // "qv_app_1" (also the module name)
  std::string version = "1.0.0";
  std::map<std::string, std::string> files;    // path inside the wheel -> content
  std::vector<std::string> requires_{};        // Requires-Dist lines
  std::string requiresPython{};                // Requires-Python, none when empty
  std::string topLevel{};                      // top_level.txt, the distribution when empty
  bool stored = false;                         // no compression (incompressible payloads)
};
// Writes <dir>/<distribution>-<version>-py3-none-any.whl and returns its path.
std::string writeWheel(const std::string& dir, const WheelSpec& spec);
// Bytes no compressor shrinks (a linear congruential sequence), for payloads whose
// transfer must take its full size.
std::string incompressibleBytes(size_t size, unsigned seed = 12345);

// The interpreter of a version installed by the environment manager into a folder shared by
// the whole test program; empty (with the reason in *why) when it cannot be had.
std::string managedInterpreter(const std::string& version, std::string* why = nullptr);
// The first supported version this machine can give a managed interpreter for.
std::string anyManagedVersion();
// ensureManagedPython of that shared folder's environment manager, progress and all (the
// runtime manager's managedPython for tests that need not install uv and CPython anew).
Result<std::string> sharedManagedPython(const Ctx& ctx, const std::string& version,
                                        const pythonProgress& progress);

// A window context that keeps every event it is sent.
class RecordingWindow : public WindowRuntime {
 public:
  struct Event {
    std::string name;
    nlohmann::json arg;  // the first argument
  };
  void emit(const std::string& event, const nlohmann::json& args) override;
  void show() override {}
  void unminimise() override {}
  void openURL(const std::string&) override {}
  void quit() override {}

  std::vector<Event> events(const std::string& name = {}) const;
  void clear();
  // Waits until pred holds over the events so far, at most timeout.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A service runtime as the store bridge runs in: a venv of Debian's python3 without pip, with
// the SDK stand-in's sources copied into its site-packages.
struct ServiceRuntime {
  std::string python;        // <folder>/bin/python3
  std::string sitePackages;
};
Result<ServiceRuntime> makeServiceRuntime(const std::string& folder);

// Whether a process with this pid exists and is not a zombie.
bool processAlive(int pid);
// This process's resident set in KiB (VmRSS of /proc/self/status); -1 when unreadable.
long residentKiB();
// Pids of the processes whose command line contains text.
std::vector<int> processesWithArgument(const std::string& text);

}  // namespace qv::testing
