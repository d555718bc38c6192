#pragma once
// Session buses for tests of what the studio asks of D-Bus: a private dbus-daemon, and a
// socket that takes connections and never says a word (a bus that never answers).
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"

namespace qv::testing {

// Listens on a Unix socket at path and never accepts: a client's handshake never ends.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path);
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// dbus-daemon --session on a socket at path, ended with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& path);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty once the daemon listens, else why not.
  const std::string& error() const { return error_; }
  std::string address() const { return address_; }

 private:
  std::optional<Process> daemon_;
  std::string address_;
  std::string error_;
};

}  // namespace qv::testing
