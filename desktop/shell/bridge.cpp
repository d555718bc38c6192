/*
 * Runs requests through a Python child as line-based JSON, one at a time. call holds mu_
 * throughout, has startLocked supply a live child, writes one line and sleeps on the child's
 * condition variable. A reader thread cuts stdout into queued lines and a waiter thread records
 * the exit; both share the Child fields guarded by its own mu, which is taken after mu_ and
 * released before closeLocked joins the threads. A cancelled, timed-out or broken exchange
 * discards the child, while an answer with ok false keeps it.
 */
#include "shell/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/resources.h"
#include "common/python_child.h"

namespace fs = std::filesystem;

namespace qv {

Result<std::string> writeBridgeScript(const std::string& dataDir) {
  auto text = resources::find(bridgeScriptResource);
  if (!text) return fail("bridge script missing from the program's resources");
  std::string path = (fs::path(dataDir) / "runtime" / "store_service.py").string();
  // Rewritten at every start, so it needs no flush to disk.
  AtomicWrite how;
  how.mode = 0600;
  how.folderMode = 0755;
  how.syncFile = false;
  if (auto st = writeFileAtomically(path, *text, how); !st) return fail(st.error());
  return path;
}

std::string bridgeRequest::encode() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["method"] = method;
  v["params"] = params ? *params : json::Value(nullptr);
  return json::write(v);
}

// One running child with the threads that watch it. The reader and the waiter hold only
// this shared state; closeLocked joins both before the descriptors go.
struct pythonBridge::Child {
  Process proc;
  int logFd = -1;
  // An eventfd that closeLocked writes to. It wakes the reader's poll even if a process started by
  // the child still holds the stdout pipe open, when no end of output would come.
  int stopFd = -1;
  size_t maxLine = bridgeAnswerBytesLimit;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool eof = false;
  std::optional<Error> readError;
  bool ended = false;

  std::thread reader;
  std::thread waiter;

  ~Child() {
    if (logFd >= 0) ::close(logFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  void readLines() {
    std::string buf;
    char chunk[4096];
    int fd = proc.stdoutFd();
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        finishReading(systemError("poll"));
        return;
      }
      if (fds[1].revents) return;  // closing
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        finishReading(systemError("read"));
        return;
      }
      // Zero bytes mean end of output; an unfinished line still in buf is dropped.
      if (got == 0) {
        finishReading(std::nullopt);
        return;
      }
      // What is left of earlier reads holds no line feed: look only at the new bytes.
      size_t from = buf.size();
      buf.append(chunk, static_cast<size_t>(got));
      // With "ab" left over and "c\nde\nf" read, from is 2: the line feed at 3 yields "abc", the
      // one at 6 yields "de", and start ends at 7, so the erase leaves "f".
      size_t start = 0;
      bool tooLong = false;
      std::unique_lock lock(mu);
      for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; start = from = nl + 1) {
        if (nl - start > maxLine) {
          tooLong = true;
          break;
        }
        lines.push_back(buf.substr(start, nl - start));
      }
      buf.erase(0, start);
      cv.notify_all();
      // An answer past the limit, ended or not, is not read into memory.
      if (tooLong || buf.size() > maxLine) {
        // finishReading locks mu itself, and a std::mutex cannot be taken twice by one thread.
        lock.unlock();
        finishReading(Error("应答超过 " + std::to_string(maxLine) + " 字节"));
        return;
      }
    }
  }

  // Lines already queued stay there: call takes from the queue before it looks at eof, so an
  // answer that came just before the end still counts.
  void finishReading(std::optional<Error> error) {
    std::lock_guard lock(mu);
    eof = true;
    readError = std::move(error);
    cv.notify_all();
  }

  void awaitEnd() {
    (void)proc.wait(Context::background(), OnContextEnd::leave);
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

pythonBridge::pythonBridge(std::string pythonExe, std::string script, std::string logPath)
    : pythonBridge(std::move(pythonExe), std::move(script), std::move(logPath), Options{}) {}

pythonBridge::pythonBridge(std::string pythonExe, std::string script, std::string logPath, Options options)
    : pythonExe_(std::move(pythonExe)),
      script_(std::move(script)),
      logPath_(std::move(logPath)),
      options_(options) {}

pythonBridge::~pythonBridge() { close(); }

Status pythonBridge::startLocked() {
  if (child_) {
    bool ended;
    {
      std::lock_guard lock(child_->mu);
      ended = child_->ended;
    }
    // The waiter may not have noticed yet a child that just died.
    if (!ended) {
      auto status = child_->proc.tryWait();
      ended = !status || status->has_value();
    }
    if (!ended) return ok();
    closeLocked();
  }
  if (pythonExe_.empty() || !fileExists(pythonExe_)) return fail("商店服务的 Python 运行时不可用");

  if (auto st = makeDirs(fs::path(logPath_).parent_path(), 0755); !st) return st;
  // Kept local until both threads are started: an early return leaves child_ empty, and the
  // destructor closes whatever descriptors were opened.
  auto child = std::make_shared<Child>();
  child->maxLine = options_.maxAnswerBytes;
  child->logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (child->logFd < 0) return fail(systemError("open " + logPath_));
  child->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (child->stopFd < 0) return fail(systemError("eventfd"));

  SpawnOptions spawn;
  spawn.program = pythonExe_;
  // -I keeps PYTHON* variables and the user's site folder out, -X utf8 fixes the text encoding,
  // and -u stops answers from sitting in a buffer while call waits.
  spawn.args = {"-I", "-X", "utf8", "-u", script_};
  spawn.env = cleanPythonEnv(currentEnviron());
  spawn.stdIn = Redirect::pipe();
  spawn.stdOut = Redirect::pipe();
  spawn.stdErr = Redirect::fd(child->logFd);
  auto proc = Process::start(spawn);
  if (!proc) return fail(proc.error());
  child->proc = std::move(*proc);

  // A plain pointer suffices because closeLocked joins both threads before it lets go of the
  // Child. An owning copy could make a thread the last owner, destroying its own std::thread.
  Child* raw = child.get();
  child->reader = std::thread([raw] {
    try {
      raw->readLines();
    } catch (const std::exception& e) {
      log::info(std::string("bridge: reader fault: ") + e.what());
      raw->finishReading(Error("reader fault"));
    }
  });
  child->waiter = std::thread([raw] {
    try {
      raw->awaitEnd();
    } catch (const std::exception& e) {
      log::info(std::string("bridge: waiter fault: ") + e.what());
    }
  });
  child_ = std::move(child);
  return ok();
}

// Needs mu_ held and the child's mu free, since both threads take the latter on their way out.
// Moving child_ out first makes a second call do nothing. The kill lets the waiter return, the
// eventfd the reader.
void pythonBridge::closeLocked() {
  std::shared_ptr<Child> c = std::move(child_);
  if (!c) return;
  c->proc.closeStdin();
  (void)c->proc.kill();  // the child only, not what it started
  std::uint64_t one = 1;
  (void)!::write(c->stopFd, &one, sizeof one);
  if (c->reader.joinable()) c->reader.join();
  if (c->waiter.joinable()) c->waiter.join();
}

// Waits for a call in progress, which holds mu_ until it returns.
void pythonBridge::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

int pythonBridge::childPid() {
  std::lock_guard lock(mu_);
  return child_ ? static_cast<int>(child_->proc.pid()) : 0;
}

std::int64_t pythonBridge::lastRequestID() {
  std::lock_guard lock(mu_);
  return nextID_;
}

namespace {

// An answer line, or nothing when the line is no answer at all.
std::optional<bridgeResponse> decodeResponse(const std::string& line) {
  auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  bridgeResponse r;
  json::Reader reader(*doc);
  reader.field("id", r.id);
  reader.field("ok", r.ok);
  reader.field("error", r.error);
  if (const json::Value* data = reader.find("data")) r.data = *data;
  return r;
}

}  // namespace

// onData runs with mu_ still held, so it must not call back into this bridge.
Status pythonBridge::call(const Ctx& ctx, const std::string& method, const std::optional<json::Value>& params,
                          const std::function<Status(const json::Value&)>& onData) {
  std::lock_guard lock(mu_);
  if (auto st = startLocked(); !st) return st;
  std::shared_ptr<Child> c = child_;

  bridgeRequest request{++nextID_, method, params};
  if (auto st = c->proc.writeStdin(request.encode() + "\n"); !st) {
    // The child may have received part of the line, and a later request would be glued to it.
    closeLocked();
    return fail("写入商店服务失败: " + st.error().message());
  }

  // Locking before the notify keeps a cancellation from slipping in between the predicate check
  // and the sleep. The captured shared_ptr keeps the Child alive for the callback.
  Context::Subscription wake(ctx, [c] {
    std::lock_guard l(c->mu);
    c->cv.notify_all();
  });
  // Set once for the whole exchange, so skipped lines don't extend it: with the default 45
  // seconds, a stray line at 40 leaves 5.
  const auto deadline = Clock::now() + options_.answerLimit;
  for (;;) {
    std::unique_lock cl(c->mu);
    bool timedOut = !c->cv.wait_until(cl, deadline, [&] {
      return !c->lines.empty() || c->eof || ctx->done();
    });
    // Comes before the queue: a cancelled call fails even if its answer is already there, and the
    // child goes with it.
    if (ctx->done()) {
      cl.unlock();
      closeLocked();
      return fail(*ctx->err());
    }
    if (!c->lines.empty()) {
      std::string line = std::move(c->lines.front());
      c->lines.pop_front();
      cl.unlock();
      auto response = decodeResponse(line);
      // Only the answer to this request counts; anything else that reached the answer
      // channel (a stray print, an answer to an abandoned request) is passed over.
      if (!response || response->id != request.id) {
        log::info("bridge: skipped a line that is not the answer to request " + std::to_string(request.id) +
                  " (" + std::to_string(line.size()) + " bytes)");
        continue;
      }
      if (!response->ok) return fail(response->error);
      if (onData && response->data && !response->data->is_null()) return onData(*response->data);
      return ok();
    }
    if (c->eof) {
      std::string cause = c->readError ? c->readError->message() : std::string("服务进程已结束输出");
      cl.unlock();
      closeLocked();
      return fail("读取商店服务失败: " + cause);
    }
    if (timedOut) {
      cl.unlock();
      closeLocked();
      return fail("商店服务未能及时响应", ErrorKind::timedOut);
    }
  }
}

}  // namespace qv
