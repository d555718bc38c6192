/*
 * Turns clock readings into local-zone text with localtime_r and strftime, using stack buffers and
 * a per-thread cache so that threads share no text.
 */
#include "base/local_time.h"

#include <cstdio>
#include <ctime>

namespace qv {

std::string localTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // A result that does not fit makes strftime return 0, so the caller gets an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string rfc3339Now() {
  // A run's log stamps every line: the text is formatted once a second, per thread.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    text = rfc3339At(now);
    last = now;
  }
  return text;
}

std::string rfc3339At(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // With the sign already taken, both parts divide a positive number: -12600 becomes 12600, then 3
  // and 30, giving "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace qv
