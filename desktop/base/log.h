#pragma once
// The process-wide logger. Lines begin with the local "2006/01/02 15:04:05 " stamp.
// Never pass a token, a password or a URL's user info or query: use redactURL().
#include <string>
#include <string_view>

namespace qv::log {

// Where log lines go (a file descriptor; standard error until start-up moves it).
void setTarget(int fd);
int target();

// One stamped line (a missing trailing newline is added).
void info(std::string_view line);
// One unstamped warning line on standard error (which after start-up is the log file).
void warn(std::string_view line);
// Pushes the target to disk.
void flush();

// The local time stamp of a log line, without the trailing blank.
std::string stamp();

// A URL for logs and error texts: scheme, host, port and path only.
std::string redactURL(std::string_view url);

}  // namespace qv::log
