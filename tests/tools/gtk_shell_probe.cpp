// Runs the GTK shell over the embedded test page with a small bound object, printing what
// the shell does to stdout, one line each, and taking commands on stdin.
//
//   gtk_shell_probe --data DIR [--port N] [--dialog-wait-ms N]   the window
//                   [--root PREFIX --start PAGE]                another embedded page tree
//   The bound "AllowFrame" (args: [origin]) hands the window a framed service's origin.
//   gtk_shell_probe --error-only                                 one error box, no window
//   gtk_shell_probe --version                                    runtime version, display check
//
// Commands: "show", "error <caption>", "stall" / "unstall" (block the GTK loop), "ping"
// (answers "pong" from the GTK loop, after what was queued there before), "quit".
#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "platform/shell_gtk_linux.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::mutex stallMu;
std::condition_variable stallCv;
bool stalled = false;

gboolean stallLoop(gpointer) {
  std::unique_lock lock(stallMu);
  say("stalled");
  stallCv.wait(lock, [] { return !stalled; });
  return G_SOURCE_REMOVE;
}

std::mutex ctxMu;
qv::WindowContext windowCtx;

qv::WindowContext currentCtx() {
  std::lock_guard lock(ctxMu);
  return windowCtx;
}

void commands(std::shared_ptr<qv::GtkShell> shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "show") {
      if (auto c = currentCtx()) c->show();
      say("shown");
    } else if (line.rfind("error ", 0) == 0) {
      shell->showError(line.substr(6), "探针错误正文\n第二行");
      say("error-returned");
    } else if (line == "stall") {
      {
        std::lock_guard lock(stallMu);
        stalled = true;
      }
      g_idle_add(stallLoop, nullptr);
    } else if (line == "unstall") {
      {
        std::lock_guard lock(stallMu);
        stalled = false;
      }
      stallCv.notify_all();
    } else if (line == "ping") {
      g_idle_add([](gpointer) -> gboolean {
        say("pong");
        return G_SOURCE_REMOVE;
      }, nullptr);
    } else if (line == "quit") {
      if (auto c = currentCtx()) c->quit();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir, port, root = "resources/testpages/", start;
  long dialogWaitMs = -1;
  bool errorOnly = false, version = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) dataDir = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = argv[++i];
    else if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--start" && i + 1 < argc) start = argv[++i];
    else if (a == "--dialog-wait-ms" && i + 1 < argc) dialogWaitMs = std::stol(argv[++i]);
    else if (a == "--error-only") errorOnly = true;
    else if (a == "--version") version = true;
  }

  qv::GtkShellOptions shellOptions;
  if (dialogWaitMs >= 0) shellOptions.dialogWaitLimit = std::chrono::milliseconds(dialogWaitMs);
  auto shell = qv::makeGtkShell(shellOptions);

  if (version) {
    auto v = shell->webRuntimeVersion();
    say("version " + (v ? *v : "error: " + v.error().message()));
    say(std::string("display ") + (qv::gtkDisplayAvailable() ? "yes" : "no"));
    return 0;
  }
  if (errorOnly) {
    shell->showError("探针启动失败", "启动前的错误\n第二行");
    say("error-returned");
    return 0;
  }

  qv::setOpenerHook([](const std::string& target) -> qv::Status {
    say("open " + target);
    return qv::ok();
  });

  qv::WindowOptions options;
  options.title = "Quorvix 探针窗口";
  options.pageRoot = root;
  options.startPage = !start.empty() ? start : port.empty() ? "shell_probe.html" : "shell_probe.html?port=" + port;
  options.dataDir = dataDir;

  qv::ShellBindings bindings;
  bindings.startup = [](qv::WindowContext ctx) {
    {
      std::lock_guard lock(ctxMu);
      windowCtx = ctx;
    }
    // Early: the page may not listen yet; the shell must simply deliver or drop it.
    ctx->emit("probe:early", nlohmann::json::array({1}));
    say("startup");
  };
  bindings.domReady = [](qv::WindowContext ctx) {
    say("dom-ready");
    ctx->emit("probe:event", nlohmann::json::array({"事件", 42, {{"k", "</script>\u2028"}}}));
  };
  bindings.shutdown = [](qv::WindowContext) { say("shutdown"); };
  bindings.call = [](const std::string& method, const nlohmann::json& args) -> qv::Result<nlohmann::json> {
    say("call " + method);
    if (method == "Echo") return args;
    if (method == "Fail") return qv::fail("探针失败: 坏了");
    if (method == "AllowFrame") {
      auto c = currentCtx();
      if (!c) return qv::fail("not started yet");
      c->allowFrameOrigin(args.at(0).get<std::string>());
      say("allowed " + args.at(0).get<std::string>());
      return nullptr;
    }
    if (method == "Report") {
      say("report " + (args.empty() ? std::string("null") : args[0].dump()));
      return nullptr;
    }
    return qv::fail("unknown method " + method);
  };

  std::thread(commands, shell).detach();

  auto st = shell->run(options, bindings);
  say(st ? "run-returned ok" : "run-returned error: " + st.error().message());
  // The context outlives the window: everything on it is dropped now, without harm.
  if (auto c = currentCtx()) {
    c->emit("probe:late", nlohmann::json::array());
    c->show();
    c->unminimise();
    c->quit();
  }
  say("after-run");
  return st ? 0 : 1;
}
