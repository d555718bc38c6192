/*
 * Writes log lines to a switchable descriptor and shortens URLs for them. info and warn finish the
 * whole line, newline included, before taking writeMu, so threads do not mix their lines and the
 * lock covers only the write.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/files.h"
#include "base/local_time.h"

namespace qv::log {
namespace {

// Atomic because setTarget stores it without taking writeMu.
std::atomic<int> targetFd{2};
std::mutex writeMu;

}  // namespace

void setTarget(int fd) { targetFd.store(fd); }
int target() { return targetFd.load(); }

std::string stamp() { return localTimeText("%Y/%m/%d %H:%M:%S"); }

void info(std::string_view line) {
  std::string out = stamp();
  out += ' ';
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(writeMu);
  (void)writeAll(targetFd.load(), out, "log");  // a lost line has nowhere else to go
}

void warn(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(writeMu);
  (void)writeAll(2, out, "log");
}

void flush() {
  std::lock_guard lock(writeMu);
  ::fsync(targetFd.load());
}

std::string redactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  if (authorityEnd == std::string_view::npos) return out;
  rest.remove_prefix(authorityEnd);
  auto pathEnd = rest.find_first_of("?#");
  out.append(rest.substr(0, pathEnd));
  return out;
}

}  // namespace qv::log
