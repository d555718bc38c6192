// Runs the loopback shell with a small test binding for the browser suites.
//
// Standard output: the page address (with its secret) as the first line, then one line per
// thing the shell did: "startup", "domReady", "call <method>", "open <target>", "shutdown".
// Standard input, one command a line: "emit <name> <JSON array of args>" sends an event;
// end of input quits. SIGTERM and SIGINT quit too. Exit status 0 when run() returned ok.
//
// Binding: "Echo" returns its arguments, "Fail" fails with "失败原因".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell_loopback.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::mutex ctxMu;
qv::WindowContext ctx;

qv::WindowContext window() {
  std::lock_guard lock(ctxMu);
  return ctx;
}

void readCommands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("emit ", 0) != 0) continue;
    std::string rest = line.substr(5);
    auto space = rest.find(' ');
    std::string name = rest.substr(0, space);
    auto args = nlohmann::json::parse(space == std::string::npos ? "[]" : rest.substr(space + 1), nullptr, false);
    if (auto w = window(); w && !args.is_discarded()) w->emit(name, args);
  }
  if (auto w = window()) w->quit();
}

}  // namespace

int main() {
  qv::setOpenerHook([](const std::string& target) -> qv::Status {
    say("open " + target);
    return qv::ok();
  });

  qv::LoopbackOptions opts;
  opts.onServing = [](const std::string& url) { say(url); };
  auto shell = qv::makeLoopbackShell(opts);

  qv::ShellBindings b;
  b.startup = [](qv::WindowContext c) {
    {
      std::lock_guard lock(ctxMu);
      ctx = c;
    }
    say("startup");
    // Commands need the context; end of input before this point is seen here.
    std::thread(readCommands).detach();
  };
  b.domReady = [](qv::WindowContext) { say("domReady"); };
  b.shutdown = [](qv::WindowContext) { say("shutdown"); };
  b.call = [](const std::string& method, const nlohmann::json& args) -> qv::Result<nlohmann::json> {
    say("call " + method);
    if (method == "Echo") return args;
    if (method == "Fail") return qv::fail("失败原因");
    return qv::fail("unknown method " + method);
  };

  qv::Status st = shell->run(qv::WindowOptions{}, std::move(b));
  if (!st) {
    std::fprintf(stderr, "loopback_shell_probe: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
