/*
 * Provides two kinds of session bus on Unix sockets. The silent one leaves connections in the
 * listen backlog, while the private one runs a real dbus-daemon as a child and waits until it
 * reports its address. Both set their address before anything can fail, so callers check ok() or
 * error() before using it.
 */
#include "support/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace qv::testing {

SilentBus::SilentBus(const std::filesystem::path& path) : address_("unix:path=" + path.string()) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for its terminating zero; fd_ then stays -1 and ok()
  // is false.
  if (path.string().size() >= sizeof addr.sun_path) return;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
}

PrivateBus::PrivateBus(const std::filesystem::path& path) : address_("unix:path=" + path.string()) {
  SpawnOptions o;
  o.program = "/usr/bin/dbus-daemon";
  // The daemon prints its address once it listens; the socket file shows up before that.
  o.args = {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=" + address_};
  o.stdOut = Redirect::pipe();
  auto started = Process::start(o);
  if (!started) {
    error_ = started.error().message();
    return;
  }
  daemon_.emplace(std::move(*started));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string said;
  // The address may arrive in pieces, so chunks gather until a newline. Each poll gets only what
  // is left of the 30 s, and one that times out or is interrupted goes back to the deadline check.
  while (said.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "dbus-daemon never listened";
      return;
    }
    pollfd p{daemon_->stdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(daemon_->stdoutFd(), buf, sizeof buf);
    if (n <= 0) {
      error_ = "dbus-daemon ended before it listened";
      return;
    }
    said.append(buf, static_cast<size_t>(n));
  }
}

PrivateBus::~PrivateBus() {
  if (daemon_) daemon_->terminateTree();
}

}  // namespace qv::testing
