#pragma once
// The loopback shell: no window; the embedded page tree is served over HTTP on 127.0.0.1 to
// whatever browser opens the page address, and the page talks to the bound object over one
// WebSocket (/ws). Used by tests and on machines without a display.
//
// Access: every request must carry Host 127.0.0.1:<port> or localhost:<port> (a guard
// against DNS rebinding); /ws also needs the matching http:// Origin, and its first message
// must be {"type":"hello","token":<secret>}. The secret is 32 random bytes, new each run,
// handed out only in the fragment of the page address given to onServing.
//
// Signals: while run() runs it takes SIGTERM and SIGINT for the process (a handler that
// writes to a self-pipe, so it works whichever thread the signal lands on). Either one ends
// run() as quit does: the server stops, bindings.shutdown runs once, run() returns ok. The
// previous dispositions are put back as soon as quitting begins, so a second signal during
// a stuck shutdown acts as it would without the shell. With handleSignals off, or while
// another loopback run already holds the signals, the signals are left alone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/web_server.h"
#include "platform/shell.h"

namespace qv {

// A new WebSocket that has not said hello within this time is closed.
inline constexpr std::chrono::milliseconds kLoopbackHelloTimeout{5'000};
// Page calls running at once; one more is answered with a refusal.
inline constexpr int kLoopbackMaxConcurrentCalls = 64;
// A send to a page that takes longer than this drops that page's socket.
inline constexpr std::chrono::milliseconds kLoopbackSendTimeout{10'000};
// After shutdown, run() waits this long for calls and hooks still running.
inline constexpr std::chrono::milliseconds kLoopbackDrainTimeout{5'000};

// Connections let in to show their first request while strangers hold every place: the
// page's own loads get in beside peers that hold theirs.
inline constexpr int kLoopbackProbationConnections = 16;

inline web::ServerLimits loopbackLimits() {
  web::ServerLimits limits;
  limits.probationConnections = kLoopbackProbationConnections;
  return limits;
}

struct LoopbackOptions {
  // The port on 127.0.0.1; 0 picks a free one.
  std::uint16_t port = 0;
  // Receives "http://127.0.0.1:<port>/#token=<secret>" once the server listens (on run()'s
  // thread, before run() waits). The text carries the secret: never log it.
  std::function<void(const std::string& url)> onServing;
  // Called once, on a server thread, when a page's hello first carried the secret: before
  // that nobody may have opened the studio, and anybody may fetch the start page.
  std::function<void()> onFirstWelcome;
  std::chrono::milliseconds helloTimeout = kLoopbackHelloTimeout;
  int maxConcurrentCalls = kLoopbackMaxConcurrentCalls;
  web::ServerLimits limits = loopbackLimits();
  std::chrono::milliseconds sendTimeout = kLoopbackSendTimeout;
  std::chrono::milliseconds drainTimeout = kLoopbackDrainTimeout;
  bool handleSignals = true;
};

// One shell; run() may be called again after it has returned, never twice at once.
std::shared_ptr<DesktopShell> makeLoopbackShell(LoopbackOptions options = {});

}  // namespace qv
