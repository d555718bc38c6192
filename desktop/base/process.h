#pragma once
// The one way the program starts a child: a program and its arguments (no shell), a full
// environment, each child the leader of a process group of its own, waited under a context
// and, when the context ends, killed with its whole tree.
//
// Exit codes: ExitStatus::code is the child's exit code when it exited, -1 when a signal
// ended it (ExitStatus::signal then names the signal).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv {

using EnvList = std::vector<std::string>;

// How long terminateProcessTree keeps at a tree before it gives up on what still lives.
inline constexpr std::chrono::seconds terminateTreeLimit{5};

inline constexpr std::size_t noOutputLimit = std::numeric_limits<std::size_t>::max();

struct ExitStatus {
  int code = -1;   // exit code, -1 when a signal ended the process
  int signal = 0;  // the ending signal, 0 when the process exited

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal 9 (Killed)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// Where one standard stream of the child goes.
struct Redirect {
  enum class Kind { null, pipe, file, fd, toStdout };

  // /dev/null, the default of all three streams.
  static Redirect null() { return {}; }
  // A pipe whose other end the Process holds (readable for stdout and stderr, writable for stdin).
  static Redirect pipe() { return {Kind::pipe, {}, false, 0644, -1}; }
  // stdout or stderr into a file, created with mode (less the umask) when missing and
  // truncated unless append. A relative path is taken from this process's working folder.
  static Redirect file(std::string path, bool append = false, mode_t mode = 0644) {
    return {Kind::file, std::move(path), append, mode, -1};
  }
  // A descriptor the caller owns and keeps; the child gets a copy of it.
  static Redirect fd(int fd) { return {Kind::fd, {}, false, 0644, fd}; }
  // stderr only: wherever stdout goes.
  static Redirect toStdout() { return {Kind::toStdout, {}, false, 0644, -1}; }

  Kind kind = Kind::null;
  std::string path{};
  bool append = false;
  mode_t mode = 0644;
  int descriptor = -1;
};

struct SpawnOptions {
  // A path (relative ones from the working folder below), or a bare name looked up in the
  // PATH of the child's environment.
  std::string program{};
  // The arguments after argv[0]; argv[0] is program as given.
  std::vector<std::string> args{};
  // The child's whole environment (see collapseEnv); nothing means this process's own.
  std::optional<EnvList> env{};
  // The child's working folder; empty keeps this process's.
  std::string dir{};
  Redirect stdIn{};   // null or pipe (or a descriptor)
  Redirect stdOut{};  // null, pipe, file or descriptor
  Redirect stdErr{};  // the same, or toStdout
  // Descriptors the caller owns that the child keeps open, as 3, 4, ... in this order.
  std::vector<int> inherit{};
};

// The environment as the child gets it: entries without "=" dropped, and of entries with the
// same name (compared exactly, so "http_proxy" and "HTTP_PROXY" are two) only the last kept,
// at its own position.
EnvList collapseEnv(const EnvList& env);

// The output of a child read to its end. Each stream keeps at most the limit it was read
// with; the rest is read and dropped so the child never blocks on a full pipe.
struct CapturedOutput {
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
};

struct RunResult : CapturedOutput {
  ExitStatus status;
};

// What waiting does to a child when the context ends first.
enum class OnContextEnd {
  killTree,     // terminate the process tree (the default)
  killProcess,  // SIGKILL to the child alone
  leave,        // return the context's error and let the child run
};

// A started child. Movable; every method may be called from any thread, but each pipe end
// should be used by one thread at a time. Dropping the handle closes the parent's pipe ends
// and leaves a running child running (it is reaped in the background when it ends).
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child. Failures before the program runs (no such program, a bad folder, a
  // file that cannot be opened, exec refusing) are errors here, never a child that exits 127.
  static Result<Process> start(const SpawnOptions& options);
  // The parent's ends of pipes whose other ends went to a program started by someone else
  // (-1 where there is none). It has no pid: waits fail at once, signals do nothing.
  static Process ofStreams(int in, int out, int err);

  bool valid() const { return s_ != nullptr; }
  pid_t pid() const;

  // The parent's pipe ends, -1 where the stream is not a pipe (or was closed).
  int stdinFd() const;
  int stdoutFd() const;
  int stderrFd() const;

  // Writes all of data to the child's stdin; a child that closed its end gives an error
  // ("Broken pipe"), never a signal.
  Status writeStdin(std::string_view data);
  void closeStdin();
  void closeStdout();
  void closeStderr();

  // Reads the stdout and stderr pipes together until both end. When ctx ends first the
  // child is treated as onEnd says, what is already in the pipes is taken, and the
  // context's error returned.
  Result<CapturedOutput> readOutput(const Ctx& ctx, std::size_t limit = noOutputLimit,
                                    OnContextEnd onEnd = OnContextEnd::killTree);

  // Waits for the child's end. When ctx ends first: the child is treated as onEnd says and
  // the context's error is returned (also by later waits, once a kill for that reason
  // has ended the child).
  Result<ExitStatus> wait(const Ctx& ctx, OnContextEnd onEnd = OnContextEnd::killTree);
  // The status when the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> tryWait();

  // Sends a signal to the child itself; nothing happens once it has been reaped.
  Status signal(int sig);
  Status kill();
  // SIGKILL to the child's process group and every descendant (terminateProcessTree);
  // safe after the child's end.
  void terminateTree();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Starts the child with stdout and stderr captured (stderr stays merged into stdout when
// options.stdErr is toStdout), waits under ctx (the tree is killed when ctx ends) and returns
// the output with the status. Output pipes held open by a descendant that outlives the child
// keep run waiting until ctx ends.
Result<RunResult> run(const Ctx& ctx, SpawnOptions options,
                      std::size_t outputLimit = noOutputLimit);

// Kills pid's process group and every descendant found in /proc (also those that left the
// group with setsid) with SIGKILL, and waits up to terminateTreeLimit for them to die.
// Harmless when the process has already ended. Prefer Process::terminateTree for children
// of this program: it never signals a pid that has been reused.
void terminateProcessTree(pid_t pid);

// Kills every descendant of this process (children, and orphans it took in as a subreaper)
// the way terminateProcessTree does, and waits up to terminateTreeLimit for them to die.
// Dead children are left to their waiter.
void terminateDescendants();

// A line longer than this comes out in pieces of at most this many bytes.
inline constexpr std::size_t lineReaderLimit = 1024 * 1024;

// Reads a pipe end line by line. A line longer than the limit is split into pieces of at most
// limit bytes, cut before a UTF-8 character that would not fit, so the buffer stays bounded
// and the writer never blocks on a reader waiting for a line end.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t limit = lineReaderLimit);
  // The next line without its "\n" (a last line without one included); nothing at the end
  // or on a read error (then error() has it).
  std::optional<std::string> next();
  // True when next() has a line (or the end) without reading.
  bool ready() const;
  // A descriptor whose readiness ends the reading as if the pipe had ended, for a reader
  // that must stop while a writer still holds the pipe (an eventfd, a pipe's read end).
  void stopOn(int fd) { stopFd_ = fd; }
  // Whether reading ended through stopOn's descriptor.
  bool stopped() const { return stopped_; }
  const std::optional<Error>& error() const { return err_; }
  // Whether the last line next() gave stopped at the limit, not at a line end.
  bool cutLast() const { return cut_; }

 private:
  std::optional<std::string> take();

  int fd_;
  int stopFd_ = -1;
  std::size_t limit_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part of buf_
  std::size_t scan_ = 0;  // where the search for "\n" goes on
  bool eof_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  std::optional<Error> err_;
};

// Reads fd to its end, keeping at most limit bytes (truncated tells whether more came).
Result<std::string> readAll(int fd, std::size_t limit = noOutputLimit, bool* truncated = nullptr);

}  // namespace qv
