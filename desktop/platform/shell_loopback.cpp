#include "platform/shell_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/web_server.h"
#include "platform/page_protocol.h"

namespace qv {
namespace {

using nlohmann::json;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

// 16 << 20 is 16,777,216 bytes. It bounds both the socket's payload size and the message that
// readMessage puts together.
constexpr int kMaxMessageBytes = 16 << 20;
// The close code for "try again later" (RFC 6455 registry; POCO names none).
constexpr Poco::UInt16 kTryAgainLater = 1013;
// Added to helloTimeout for the hard deadline, so the receive time-out comes first: with a hello
// time-out of 5 s the deadline is 6 s.
constexpr std::chrono::milliseconds kHelloGrace{1000};
constexpr const char* kVersion = "loopback 1.0";
constexpr const char* kTooManyCalls = "同时进行的调用过多，请稍后再试";

// Frames go through the program's one reader and writer.
std::string dumpJSON(const json& j) { return qv::json::write(qv::json::Value(j)); }

// Malformed JSON and valid JSON that is not an object, such as [1], both give nullopt, so callers
// can look up keys without a type check.
std::optional<qv::json::Value> parseObject(const std::string& text) {
  auto v = qv::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing key and a value of another type both come back as an empty string, so a field like
// "method": 5 counts as absent instead of throwing.
std::string stringField(const qv::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// 32 random bytes as hexadecimal.
Result<std::string> makeSecret() {
  auto secret = crypto::randomHex(32);
  if (!secret) return fail("loopback shell: no random bytes for the page secret");
  return secret;
}

// Logs a failure before returning it, because LoopbackWindow::openURL drops the status.
Status openWebURL(const std::string& url) {
  auto st = page::openInBrowser(url);
  if (!st) log::info("loopback shell: opening the browser failed: " + st.error().message());
  return st;
}

// ---------------------------------------------------------------- signals

// One self-pipe for the process: the handler writes the signal number, run() polls it.
int gSignalPipe[2] = {-1, -1};
// The pipe is made once and stays open between runs, so a handler still executing while a guard is
// released writes to a valid descriptor.
std::once_flag gSignalPipeOnce;
// Signal dispositions belong to the whole process, so one guard at a time may hold them.
std::atomic<bool> gSignalsHeld{false};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed: no
// logging, locks or allocation. errno is restored because the interrupted code may be about to
// read it.
extern "C" void onQuitSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A failed write is ignored. The pipe does not block, and if it is full the bytes already in it
  // wake the poll anyway.
  if (::write(gSignalPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

// Needs a non-blocking descriptor: the loop ends when read() fails on the empty pipe, and a
// blocking one would hang here.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Takes SIGTERM and SIGINT for the length of a run and gives them back. A guard that could not
// take them stays inert, and the run goes on without signal handling.
class SignalGuard {
 public:
  explicit SignalGuard(bool want) {
    if (!want) return;
    if (gSignalsHeld.exchange(true)) {
      log::info("loopback shell: another run holds SIGTERM and SIGINT");
      return;
    }
    std::call_once(gSignalPipeOnce, [] {
      // A failure here is final for the process: call_once counts as done, so later guards find -1
      // too and leave the signals alone.
      if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSignalPipe[0] = gSignalPipe[1] = -1;
    });
    if (gSignalPipe[0] < 0) {
      log::info("loopback shell: no pipe for signals; SIGTERM and SIGINT left alone");
      // The claim is given back by hand, since release() does nothing while held_ is false.
      gSignalsHeld = false;
      return;
    }
    // A byte left from an earlier run, say from a second Ctrl-C of which only the first was read,
    // would otherwise end this run at once.
    drain(gSignalPipe[0]);
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    // Lets many interrupted system calls in the program resume by themselves. poll() is not among
    // them, hence the EINTR case in waitForQuit.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigaction(SIGINT, &sa, &oldInt_);
    held_ = true;
  }
  ~SignalGuard() { release(); }

  // Puts the previous dispositions back.
  void release() {
    // Makes release() repeatable, as run() calls it before the destructor does. It also keeps a
    // guard that never took the signals from installing its zeroed old actions.
    if (!held_) return;
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
    held_ = false;
    // Cleared last: a guard that got in before the old actions were back would save this guard's
    // handler as the previous one.
    gSignalsHeld = false;
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // -1 tells waitForQuit to poll the quit pipe alone.
  int fd() const { return held_ ? gSignalPipe[0] : -1; }

 private:
  bool held_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

// ---------------------------------------------------------------- one page's socket

// A page's socket: welcomed once its hello carried the secret.
class Session : public web::WebSocketSession {
 public:
  using web::WebSocketSession::WebSocketSession;

  bool welcomed() const { return welcomed_; }

  // Marked before the welcome goes out, under the send lock: an event emitted as soon as
  // the page sees its welcome reaches it, and never arrives before the welcome.
  bool welcome() {
    return withSendLock([this] {
      welcomed_ = true;
      return sendLocked(R"({"type":"welcome"})");
    });
  }

 private:
  // Atomic because welcomedSessions() reads it from other threads without the send lock.
  std::atomic<bool> welcomed_{false};
};

using web::ReadResult;
ReadResult readMessage(Session& s, std::string& out) { return web::readMessage(s, out, kMaxMessageBytes); }

// ---------------------------------------------------------------- one run

struct RunState {
  // The fields from here to ctx are filled in by run() before the server starts and are then read
  // by many threads without a lock, so they must not change afterwards.
  LoopbackOptions options;
  WindowOptions window;
  ShellBindings bindings;
  std::string secret;
  std::uint16_t port = 0;
  WindowContext ctx;
  std::atomic<bool> welcomedOnce{false};
  int calls = 0;  // page calls running, under mu

  // Guards calls and the fields below it. cv is signalled when workers falls to zero.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  // Once set it stays set. addSession checks it under mu, so no socket can register after
  // closeSessions has taken its copy of the set.
  bool stopping = false;
  // Counts the threads started by spawn(), whatever they do, while calls counts page calls only
  // and serves the concurrency limit.
  int workers = 0;
  int quitFd = -1;  // write end of the quit pipe; -1 once run() is over

  // The match is exact and includes the port: on port 8123 "localhost:8123" passes, while
  // "localhost" or another name that resolves to this machine is refused.
  bool hostAllowed(const std::string& host) const {
    std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
  }
  // Browsers let a page of one site open a WebSocket to another host and name the page's site in
  // Origin, so the server has to compare it. A missing header arrives as an empty string and
  // fails.
  bool originAllowed(const std::string& origin) const {
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }
  // CRYPTO_memcmp needs equal lengths, so the size is compared first. Its running time does not
  // depend on where the bytes differ.
  bool tokenMatches(const std::string& token) const {
    return token.size() == secret.size() && CRYPTO_memcmp(token.data(), secret.data(), secret.size()) == 0;
  }

  // Callable from any thread. Holding mu keeps ClosePipe from closing the descriptor between the
  // check and the write, when its number could already belong to another file.
  void requestQuit() {
    std::lock_guard lock(mu);
    char c = 'q';
    if (quitFd >= 0 && ::write(quitFd, &c, 1) < 0) {
    }
  }

  // Registers a socket unless the run is stopping.
  bool addSession(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    sessions.insert(s);
    return true;
  }
  void removeSession(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  // Returns copies, so that sending happens without mu and a slow page does not block registration
  // or quitting. The shared_ptr keeps a session alive if it is removed meanwhile.
  std::vector<std::shared_ptr<Session>> welcomedSessions() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& s : sessions)
      if (s->welcomed()) out.push_back(s);
    return out;
  }
  // Marks the run as stopping and copies the set in one locked step, then closes outside the lock,
  // because request threads need mu to remove their sessions.
  void closeSessions() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      stopping = true;
      all.assign(sessions.begin(), sessions.end());
    }
    // Pages get their close frame unless a send to them is held up past a shared moment.
    const auto sendBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (auto& s : all) s->close(WebSocket::WS_ENDPOINT_GOING_AWAY, sendBy);
  }

  // A page whose send fails is aborted, and the loop goes on to the others.
  void broadcast(const std::string& text) {
    for (auto& s : welcomedSessions())
      if (!s->send(text)) s->abort();
  }

  // Runs fn on a thread of its own, counted so that run() can wait for it.
  static bool spawn(const std::shared_ptr<RunState>& st, std::string what, std::function<void()> fn) {
    {
      // Counted before the thread exists. If the thread counted itself, drainWorkers could see
      // zero while it was still starting.
      std::lock_guard lock(st->mu);
      ++st->workers;
    }
    try {
      // The thread is detached and holds its own copy of st, so RunState survives even when run()
      // gives up waiting. Exceptions end inside it, since one leaving a thread would terminate the
      // process.
      std::thread([st, what, fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          log::info("loopback shell: " + what + ": " + e.what());
        } catch (...) {
          log::info("loopback shell: " + what + ": unknown exception");
        }
        std::lock_guard lock(st->mu);
        if (--st->workers == 0) st->cv.notify_all();
      }).detach();
      return true;
    } catch (const std::exception& e) {
      log::info("loopback shell: no thread for " + what + ": " + e.what());
      // No thread will count itself out, so the increment is undone here. The caller learns of it
      // from the false result and can answer the page.
      std::lock_guard lock(st->mu);
      if (--st->workers == 0) st->cv.notify_all();
      return false;
    }
  }

  // Returns false when threads are still running at the limit. They are not stopped.
  bool drainWorkers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return workers == 0; });
  }
};

// What the bindings get as their window. Showing and unminimising do nothing, as the browser owns
// the real window.
class LoopbackWindow : public WindowRuntime {
 public:
  explicit LoopbackWindow(std::weak_ptr<RunState> st) : st_(std::move(st)) {}

  // Reaches the pages welcomed at this moment. Events are not queued: with no page connected, or
  // after the run's state is gone, the event is dropped.
  void emit(const std::string& event, const json& args) override {
    auto st = st_.lock();
    if (!st) return;
    st->broadcast(dumpJSON(page::eventMessage(event, args)));
  }
  void show() override {}
  void unminimise() override {}
  void openURL(const std::string& url) override { (void)openWebURL(url); }
  void quit() override {
    if (auto st = st_.lock()) st->requestQuit();
  }

 private:
  // Weak because RunState owns this object through ctx, and a strong pointer back would keep both
  // alive for good.
  std::weak_ptr<RunState> st_;
};

// Runs on the thread that reads the page's socket, so anything slow goes to spawn() and the next
// message can be read. Text that is not a JSON object and unknown types are ignored without an
// answer.
void dispatch(const std::shared_ptr<RunState>& st, const std::shared_ptr<Session>& s, const std::string& text) {
  auto parsed = parseObject(text);
  if (!parsed) return;
  const qv::json::Value& msg = *parsed;
  std::string type = stringField(msg, "type");
  if (type == "call") {
    // The id may be any JSON value and goes back unchanged in the result, which is how the page
    // pairs answers that can arrive out of order.
    json id = msg.contains("id") ? json(msg.at("id")) : json();
    std::string method = stringField(msg, "method");
    json args = msg.contains("args") ? json(msg.at("args")) : json::array();
    // Bindings receive an array in every case: missing or null becomes [], a lone 5 becomes [5],
    // and [1,2] stays as it is.
    if (!args.is_array()) args = args.is_null() ? json::array() : json::array({args});
    {
      // The test and the increment share one lock, so two pages cannot both take the last slot.
      // With a limit of 8, a call arriving while 8 run is answered with an error.
      std::lock_guard lock(st->mu);
      if (st->calls >= st->options.maxConcurrentCalls) {
        s->send(dumpJSON(page::resultMessage(id, fail(kTooManyCalls))));
        return;
      }
      ++st->calls;
    }
    // Counts the call out when the last copy of the call's closure goes.
    struct CallDone {
      explicit CallDone(std::shared_ptr<RunState> s) : st(std::move(s)) {}
      CallDone(const CallDone&) = delete;
      CallDone& operator=(const CallDone&) = delete;
      // Takes mu, so the last copy must not be released by code that already holds it. Tying the
      // count to the closure also covers a call that throws and a thread that never started.
      ~CallDone() {
        std::lock_guard lock(st->mu);
        --st->calls;
      }
      std::shared_ptr<RunState> st;
    };
    auto done = std::make_shared<CallDone>(st);
    bool started = RunState::spawn(st, "call " + method, [st, s, id, method, args, done] {
      // This initial failure is what the page gets when no call binding is set.
      Result<json> r = fail("no bound method " + method);
      if (method.empty()) {
        r = fail("a call without a method name");
      } else if (st->bindings.call) {
        // An exception becomes an error result, so the page is not left waiting for an answer to
        // its id.
        try {
          r = st->bindings.call(method, args);
        } catch (const std::exception& e) {
          log::info("loopback shell: call " + method + ": " + e.what());
          r = fail(e.what());
        } catch (...) {
          log::info("loopback shell: call " + method + ": unknown exception");
          r = fail("call " + method + " failed");
        }
      }
      s->send(dumpJSON(page::resultMessage(id, r)));
    });
    if (!started) s->send(dumpJSON(page::resultMessage(id, fail("no thread for the call"))));
  } else if (type == "ready") {
    // Nothing limits this to once per run: a reload or a second tab that sends "ready" runs
    // domReady again, possibly beside an earlier one.
    if (st->bindings.domReady) RunState::spawn(st, "domReady", [st] { st->bindings.domReady(st->ctx); });
  } else if (type == "openURL") {
    // Checked here, in message order, so that a refused address is settled before any
    // later one starts opening.
    std::string url = stringField(msg, "url");
    json id = msg.contains("id") ? json(msg.at("id")) : json();
    // Captures by value because it may run on another thread after dispatch() has returned.
    // Without an id the page expects no answer and none is sent.
    auto reply = [s, id](const Status& opened) {
      if (id.is_null()) return;
      s->send(dumpJSON(page::resultMessage(id, opened ? Result<json>(json(nullptr)) : Result<json>(fail(opened.error())))));
    };
    if (!page::isWebURL(url)) {
      log::info("loopback shell: only http and https addresses are opened");
      return reply(page::openInBrowser(url));
    }
    if (!RunState::spawn(st, "openURL", [url, reply] { reply(openWebURL(url)); }))
      reply(fail("no thread to open the address"));
  }
}

// Holds the request's thread for the life of the socket: hello, proof, welcome, then the read
// loop. On return, upgrade() removes and finishes the session.
void serveSocket(const std::shared_ptr<RunState>& st, const std::shared_ptr<Session>& s) {
  WebSocket& ws = s->socket();
  ws.setMaxPayloadSize(kMaxMessageBytes);
  // Poco::Timespan counts microseconds, so a time-out of 2 s is passed as 2,000,000.
  ws.setSendTimeout(Poco::Timespan(std::chrono::microseconds(st->options.sendTimeout).count()));
  ws.setReceiveTimeout(Poco::Timespan(std::chrono::microseconds(st->options.helloTimeout).count()));

  // A silent page meets the receive time-out and gets a close code; one that keeps the
  // reads alive with a byte now and then is cut off by the deadline soon after.
  web::expectProofWithin(st->options.helloTimeout + kHelloGrace);
  std::string text;
  bool hello = false;
  // Only the first message can be the hello. A wrong token or another type closes the socket
  // without a second try.
  if (readMessage(*s, text) == ReadResult::message) {
    auto msg = parseObject(text);
    hello = msg && stringField(*msg, "type") == "hello" && st->tokenMatches(stringField(*msg, "token"));
  }
  if (!hello) {
    log::info("loopback shell: a page without the right hello was refused");
    s->close(WebSocket::WS_POLICY_VIOLATION);
    return;
  }
  // Can refuse a page even with the right secret, when too many are open. The close code then
  // tells it that a later try may work.
  if (!web::markProven()) {
    log::info("loopback shell: too many pages open; one more was refused");
    s->close(kTryAgainLater);
    return;
  }
  // Zero lifts the time limit: a proven page may stay silent for as long as it is open. Before the
  // hello this would let a silent connection hold its thread.
  ws.setReceiveTimeout(Poco::Timespan(0));
  if (!s->welcome()) return;
  // The exchange lets exactly one page through, even when two are welcomed at the same time.
  if (!st->welcomedOnce.exchange(true) && st->options.onFirstWelcome) {
    try {
      st->options.onFirstWelcome();
    } catch (const std::exception& e) {
      log::info(std::string("loopback shell: first welcome hook: ") + e.what());
    }
  }

  for (;;) {
    ReadResult r = readMessage(*s, text);
    if (r == ReadResult::message) {
      dispatch(st, s, text);
      continue;
    }
    // Anything other than a message or an ordinary close ends the session with a protocol error.
    if (r != ReadResult::closed) s->close(WebSocket::WS_PROTOCOL_ERROR);
    return;
  }
}

using web::sendPlain;

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(std::shared_ptr<RunState> st) : st_(std::move(st)) {}

  // Keeps exceptions out of the server's threads. The request is only logged, since part of the
  // response may already have been sent.
  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    try {
      route(req, resp);
    } catch (const std::exception& e) {
      log::info(std::string("loopback shell: request failed: ") + e.what());
    } catch (...) {
      log::info("loopback shell: request failed: unknown exception");
    }
  }

 private:
  void route(HTTPServerRequest& req, HTTPServerResponse& resp) {
    // Comes before any routing, so it covers the page files and the socket alike.
    if (!req.has("Host") || !st_->hostAllowed(req.getHost())) return sendPlain(resp, HTTPResponse::HTTP_FORBIDDEN, "forbidden\n");
    const std::string& uri = req.getURI();
    // Query and fragment are cut off for the comparison, so "/ws?x=1" is also the socket.
    if (uri.substr(0, uri.find_first_of("?#")) == "/ws") return upgrade(req, resp);
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
      resp.set("Allow", "GET, HEAD");
      return sendPlain(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
    }
    auto rel = web::decodeTreePath(uri);
    if (!rel) return sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "not found\n");
    // An empty path stands for the start page.
    if (rel->empty()) rel = st_->window.startPage;
    auto body = resources::find(st_->window.pageRoot + *rel);
    if (!body) return sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "not found\n");

    bool startPage = *rel == st_->window.startPage;
    std::string_view name(*rel);
    // Keeps the last path segment: "help/index.html" becomes "index.html", and a name without a
    // slash is unchanged.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Entry pages are fetched anew each time, so a later run on the same port is not answered with
    // a page from the browser's cache.
    if (startPage || name == "index.html") resp.set("Cache-Control", "no-store");
    // Browsers then hold to the declared type and refuse a script or style sheet sent under a
    // wrong one, so contentType must know each kind of file in the tree.
    resp.set("X-Content-Type-Options", "nosniff");
    resp.setContentType(page::contentType(*rel));
    // Embedded: a peer that reads it slowly holds no worker for long.
    web::sendWhole(req, resp, *body, web::BodyLife::embedded);
  }

  void upgrade(HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (!st_->originAllowed(req.get("Origin", ""))) return sendPlain(resp, HTTPResponse::HTTP_FORBIDDEN, "forbidden\n");
    std::shared_ptr<Session> s;
    try {
      s = std::make_shared<Session>(req, resp);
    } catch (const Poco::Exception& e) {
      // The handshake may have sent its own response before throwing, and a second one must not
      // follow it.
      if (!resp.sent()) sendPlain(resp, HTTPResponse::HTTP_BAD_REQUEST, "not a WebSocket handshake\n");
      return;
    }
    if (!st_->addSession(s)) {
      s->close(WebSocket::WS_ENDPOINT_GOING_AWAY);
      s->finish();
      return;
    }
    // Blocks until the page is gone. The session stays registered meanwhile, so that broadcast and
    // closeSessions can reach it.
    serveSocket(st_, s);
    st_->removeSession(s);
    s->finish();
  }

  std::shared_ptr<RunState> st_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit HandlerFactory(std::shared_ptr<RunState> st) : st_(std::move(st)) {}
  // A new handler for each request; the POCO server deletes it after use.
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override { return new Handler(st_); }

 private:
  std::shared_ptr<RunState> st_;
};

// ---------------------------------------------------------------- the shell

class LoopbackShell : public DesktopShell {
 public:
  explicit LoopbackShell(LoopbackOptions options) : options_(std::move(options)) {}

  Result<std::string> webRuntimeVersion() override {
    // The version is packed one part to a byte: 0x010D0200 gives 1, 13 and 2, shown as "1.13.2".
    // The lowest byte is left out.
    unsigned v = Poco::Environment::libraryVersion();
    return std::string(kVersion) + " (POCO " + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
           std::to_string((v >> 8) & 0xff) + ")";
  }

  void showError(const std::string&, const std::string&) override {}

  // Blocks the calling thread until quit. Local objects undo the setup on every return, in reverse
  // order of declaration, so their order matters.
  Status run(const WindowOptions& window, ShellBindings bindings) override {
    if (running_.exchange(true)) return fail("loopback shell: already running");
    // Declared first and so destroyed last: another run() is refused until the server, signals and
    // pipe of this one are released.
    struct Reset {
      std::atomic<bool>& flag;
      ~Reset() { flag = false; }
    } reset{running_};

    auto secret = makeSecret();
    if (!secret) return fail(secret.error());
    auto st = std::make_shared<RunState>();
    st->options = options_;
    st->window = window;
    st->bindings = std::move(bindings);
    st->secret = std::move(*secret);
    st->ctx = std::make_shared<LoopbackWindow>(st);

    int quitPipe[2];
    // Non-blocking, so requestQuit cannot stall while it holds mu. A request made before the wait
    // begins stays in the pipe and ends it at once.
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(systemError("loopback shell: pipe"));
    st->quitFd = quitPipe[1];
    struct ClosePipe {
      RunState& st;
      int readFd;
      ~ClosePipe() {
        std::lock_guard lock(st.mu);
        ::close(st.quitFd);
        // From here on a late requestQuit, perhaps from a thread that outlived the run, does
        // nothing.
        st.quitFd = -1;
        ::close(readFd);
      }
    } closePipe{*st, quitPipe[0]};

    // Taken before the server and the hooks start, so a signal during startup is kept in the pipe
    // and still leads to an orderly shutdown.
    SignalGuard signals(options_.handleSignals);

    std::unique_ptr<web::Server> server;
    try {
      web::CloexecServerSocket sock;
      // Address reuse for a quick restart, but never port sharing: no other socket may
      // listen beside this one.
      sock.bind(Poco::Net::SocketAddress("127.0.0.1", options_.port), true, false);
      sock.listen(64);
      // With port 0 the system picks a free one. It must be stored before the server starts,
      // because the Host and Origin checks compare against it.
      st->port = sock.address().port();
      server = std::make_unique<web::Server>(sock, new HandlerFactory(st), options_.limits);
      server->start();
    } catch (const Poco::Exception& e) {
      return fail("loopback shell: cannot serve on 127.0.0.1:" + std::to_string(options_.port) + ": " + e.displayText());
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(st->port) + "/";
    // The address is logged without the secret.
    log::info("loopback shell: serving the page on " + base);

    // Runs on its own thread while pages can already connect, so startup may overlap with the
    // first calls.
    if (st->bindings.startup) RunState::spawn(st, "startup", [st] { st->bindings.startup(st->ctx); });
    if (options_.onServing) {
      try {
        // The secret travels in the fragment, which browsers do not send to the server. The page
        // has to read it there and put it in its hello.
        options_.onServing(base + "#token=" + st->secret);
      } catch (const std::exception& e) {
        log::info(std::string("loopback shell: serving hook: ") + e.what());
      }
    }

    waitForQuit(quitPipe[0], signals.fd());
    // A second signal while shutting down acts as it would without us.
    signals.release();

    // Sockets go first: each open page keeps a request thread in its read loop, and the server
    // would otherwise be stopped with those threads still busy.
    st->closeSessions();
    server->stop();
    server.reset();

    if (st->bindings.shutdown) {
      try {
        // Page calls may still be running beside this, since the wait for them comes afterwards.
        st->bindings.shutdown(st->ctx);
      } catch (const std::exception& e) {
        log::info(std::string("loopback shell: shutdown: ") + e.what());
      }
    }
    // Running out of time is not an error: run() still returns success, and the remaining threads
    // keep their share of the state.
    if (!st->drainWorkers(options_.drainTimeout)) log::info("loopback shell: calls still running at quit");
    return ok();
  }

 private:
  // Returns on a quit request, a signal or a failed poll, so a broken poll ends the run instead of
  // spinning.
  static void waitForQuit(int quitFd, int signalFd) {
    pollfd fds[2] = {{quitFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, signalFd >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::info("loopback shell: poll failed: " + std::string(std::strerror(errno)));
        return;
      }
      // Tested first, so a quit request wins when both are ready. An error on the pipe also ends
      // the wait.
      if (fds[0].revents) return;
      if (signalFd >= 0 && fds[1].revents) {
        unsigned char sig = 0;
        // If no byte can be read, the loop simply polls again.
        if (::read(signalFd, &sig, 1) == 1) {
          log::info("loopback shell: signal " + std::to_string(sig) + ", quitting");
          return;
        }
      }
    }
  }

  LoopbackOptions options_;
  std::atomic<bool> running_{false};
};

}  // namespace

// Only stores the options. No socket, pipe or signal is touched until run().
std::shared_ptr<DesktopShell> makeLoopbackShell(LoopbackOptions options) {
  return std::make_shared<LoopbackShell>(std::move(options));
}

}  // namespace qv
