/*
 * Runs the loopback shell on a thread and talks to it over real HTTP and WebSocket connections,
 * both as its page would and as a misbehaving local peer. start() waits for the announced URL and
 * takes port and token from it; get() and openSocket() use that port, and welcomedSocket() adds
 * the hello with the token. Callbacks record what reaches them under mu_ and wake the test thread
 * through cv_. Tests call start() before using port or token, and TearDown() quits a shell that is
 * still running.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/shell.h"
#include <nlohmann/json.hpp>

#include "base/resources.h"
#include "support/hostile_client.h"
#include "platform/shell_loopback.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Poco::Net::HTTPClientSession;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;
using Poco::Net::WebSocket;

// Longest wait for one expected change or message; waits end early when it comes.
constexpr auto kBound = 10s;
// Both the number of calls sent as a batch and the number Barrier waits for; the two must agree or
// the batch would never be let through.
constexpr int kConcurrentCalls = 20;

struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType;
  // Empty when the header is absent, which is what the script check expects.
  std::string cacheControl;
};

// Runs the shell on a thread with a recording binding.
class LoopbackShellTest : public ::testing::Test {
 protected:
  void start(qv::LoopbackOptions opts = {}) {
    // Both callbacks may come from the shell's side while the test thread waits, so they write
    // under the lock.
    opts.onServing = [this](const std::string& u) {
      std::lock_guard lock(mu_);
      url_ = u;
      cv_.notify_all();
    };
    opts.onFirstWelcome = [this] {
      std::lock_guard lock(mu_);
      ++firstWelcomes_;
      cv_.notify_all();
    };
    shell_ = qv::makeLoopbackShell(opts);
    thread_ = std::thread([this] {
      // run() blocks for the shell's whole life. The lock is taken after it returns, because the
      // binding's callbacks need mu_ in the meantime.
      qv::Status st = shell_->run(qv::WindowOptions{}, bindings());
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
    // A result ends the wait as well as a URL does, so a shell that fails to start shows its error
    // at once and not after ten seconds.
    ASSERT_TRUE(waitFor([&] { return !url_.empty() || result_.has_value(); }));
    ASSERT_FALSE(url_.empty()) << (result_ && !*result_ ? result_->error().message() : "");
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url_.substr(0, prefix.size()), prefix);
    auto slash = url_.find("/#token=", prefix.size());
    ASSERT_NE(slash, std::string::npos);
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(prefix.size(), slash - prefix.size())));
    token_ = url_.substr(slash + 8);
  }

  // Quits through the window context and waits for run() to return.
  qv::Status quit() {
    // The context exists once startup has run, which may be later than the URL's arrival in
    // start().
    EXPECT_TRUE(waitFor([&] { return ctx_ != nullptr; }));
    if (ctx_) ctx_->quit();
    return joinRun();
  }
  // Storing result_ is the last thing the thread does, so the join after it is short. A missing
  // result becomes an error status, which callers can check like any other.
  qv::Status joinRun() {
    EXPECT_TRUE(waitFor([&] { return result_.has_value(); })) << "run() did not return";
    if (thread_.joinable()) thread_.join();
    return result_.value_or(qv::fail("run() did not return"));
  }

  void TearDown() override {
    // Nothing to do when the test never started a shell or has already joined it through
    // joinRun().
    if (!thread_.joinable()) return;
    // Copied out so that the lock is released before quit(), which takes mu_ itself and would
    // otherwise deadlock.
    bool done;
    {
      std::lock_guard lock(mu_);
      done = result_.has_value();
    }
    if (!done) quit();
    if (thread_.joinable()) thread_.join();
  }

  qv::ShellBindings bindings() {
    qv::ShellBindings b;
    // Keeps the context, so that tests can emit and quit from outside the callbacks.
    b.startup = [this](qv::WindowContext c) {
      std::lock_guard lock(mu_);
      ctx_ = c;
      ++startups_;
      cv_.notify_all();
    };
    b.domReady = [this](qv::WindowContext) {
      std::lock_guard lock(mu_);
      ++domReadys_;
      cv_.notify_all();
    };
    b.shutdown = [this](qv::WindowContext) {
      std::lock_guard lock(mu_);
      ++shutdowns_;
      cv_.notify_all();
    };
    // Holds mu_ except while Hold and Barrier wait on cv_; that wait releases it, which lets
    // several calls be inside at the same time.
    b.call = [this](const std::string& method, const json& args) -> qv::Result<json> {
      std::unique_lock lock(mu_);
      calls_.push_back(method);
      cv_.notify_all();
      if (method == "Echo") return args;
      // Parks the call until a test sets released_, or for ten seconds at most. maxHolding_ keeps
      // the highest number parked at once, which shows how many calls the shell let in together.
      if (method == "Hold") {
        ++holding_;
        maxHolding_ = std::max(maxHolding_, holding_);
        cv_.notify_all();
        cv_.wait_for(lock, kBound, [&] { return released_; });
        --holding_;
        return json(true);
      }
      if (method == "Fail") return qv::fail("失败原因");
      if (method == "Barrier") {
        // Returns only once every call of the batch is inside the binding at the same time.
        ++barrierArrived_;
        cv_.notify_all();
        // A shell that ran calls one after another would leave the first waiting alone until the
        // bound, and its error would reach the test as ok = false.
        if (!cv_.wait_for(lock, kBound, [&] { return barrierArrived_ >= kConcurrentCalls; }))
          return qv::fail("barrier not reached");
        return json(true);
      }
      // The method's name goes into the error, so a test can see that the binding's own text
      // reaches the page.
      return qv::fail("unknown method " + method);
    };
    return b;
  }

  // The predicate runs with mu_ held: it may read the shared fields freely but must not lock mu_
  // itself.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, pred);
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + hostHeader(); }

  // Uses a new connection for each request, so one refusal cannot affect the next. The Host header
  // is right unless a test passes another; a connection failure is thrown as a Poco exception.
  HttpReply get(const std::string& path, std::optional<std::string> host = std::nullopt,
                const std::string& method = HTTPRequest::HTTP_GET) {
    HTTPClientSession cs("127.0.0.1", port_);
    cs.setTimeout(Poco::Timespan(10, 0));
    HTTPRequest req(method, path, HTTPRequest::HTTP_1_1);
    req.setHost(host.value_or(hostHeader()));
    // Declares an empty body, so the server need not wait for one.
    if (method == HTTPRequest::HTTP_POST) req.setContentLength(0);
    cs.sendRequest(req);
    HTTPResponse resp;
    std::istream& in = cs.receiveResponse(resp);
    HttpReply r;
    r.status = resp.getStatus();
    Poco::StreamCopier::copyToString(in, r.body);
    r.contentType = resp.getContentType();
    r.cacheControl = resp.get("Cache-Control", "");
    return r;
  }

  // Opens /ws; on a refused upgrade returns nothing and sets *status.
  std::unique_ptr<WebSocket> openSocket(const std::optional<std::string>& originHeader, int* status = nullptr,
                                        std::optional<std::string> host = std::nullopt) {
    // The session may end with this function: on a successful upgrade the WebSocket takes over its
    // connection.
    HTTPClientSession cs("127.0.0.1", port_);
    cs.setTimeout(Poco::Timespan(10, 0));
    HTTPRequest req(HTTPRequest::HTTP_GET, "/ws", HTTPRequest::HTTP_1_1);
    req.setHost(host.value_or(hostHeader()));
    if (originHeader) req.set("Origin", *originHeader);
    HTTPResponse resp;
    // Poco reports a refused upgrade by throwing, but the response has been filled in by then, so
    // the status can still be read. Other errors, such as a refused connection, pass on to the
    // caller.
    try {
      auto ws = std::make_unique<WebSocket>(cs, req, resp);
      ws->setReceiveTimeout(Poco::Timespan(10, 0));
      ws->setNoDelay(true);
      if (status) *status = resp.getStatus();
      return ws;
    } catch (const Poco::Net::WebSocketException&) {
      if (status) *status = resp.getStatus();
      return nullptr;
    }
  }

  static void sendJSON(WebSocket& ws, const json& j) {
    std::string text = j.dump();
    ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
  }

  // The next text message, or nothing when the server closed; *closeCode gets the code of
  // a close frame (or -1 when the connection just ended).
  static std::optional<json> receive(WebSocket& ws, int* closeCode = nullptr) {
    for (;;) {
      // A fresh buffer for each frame, because receiveFrame() appends to what is already there.
      Poco::Buffer<char> buf(0);
      int flags = 0;
      int n;
      try {
        // Silence until the time-out is a test failure, since callers expect either a message or
        // an end. Other exceptions mean that the connection broke and are reported as -1.
        n = ws.receiveFrame(buf, flags);
      } catch (const Poco::TimeoutException&) {
        ADD_FAILURE() << "no message within the bound";
        return std::nullopt;
      } catch (const Poco::Exception&) {
        if (closeCode) *closeCode = -1;
        return std::nullopt;
      }
      int op = flags & WebSocket::FRAME_OP_BITMASK;
      // Zero bytes with zero flags is how Poco reports a connection that ended without a close
      // frame.
      if ((n == 0 && flags == 0) || op == WebSocket::FRAME_OP_CLOSE) {
        if (closeCode) {
          *closeCode = -1;
          // The close code is sent with the high byte first: 0x03 0xF0 gives 3 * 256 + 240 = 1008,
          // a policy violation. A close frame without a code leaves -1.
          if (op == WebSocket::FRAME_OP_CLOSE && n >= 2)
            *closeCode = (static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]);
        }
        return std::nullopt;
      }
      // Frames of other kinds, such as pings, are skipped by going round the loop again.
      if (op == WebSocket::FRAME_OP_TEXT) return json::parse(std::string(buf.begin(), buf.size()));
    }
  }

  // Goes through the whole handshake of a page: upgrade with the right origin, hello with the
  // token, welcome. Failures are reported here, and callers stop on the null pointer.
  std::unique_ptr<WebSocket> welcomedSocket() {
    auto ws = openSocket(origin());
    if (!ws) {
      ADD_FAILURE() << "upgrade refused";
      return nullptr;
    }
    sendJSON(*ws, {{"type", "hello"}, {"token", token_}});
    auto m = receive(*ws);
    if (!m || (*m)["type"] != "welcome") {
      ADD_FAILURE() << "no welcome";
      return nullptr;
    }
    return ws;
  }

  std::shared_ptr<qv::DesktopShell> shell_;
  std::thread thread_;
  // Guards what the callbacks share with the test thread. port_ and token_ are written by start()
  // and used on the test thread alone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_;
  std::uint16_t port_ = 0;
  std::string token_;
  // Empty as long as run() has not returned.
  std::optional<qv::Status> result_;
  // Null until startup has run.
  qv::WindowContext ctx_;
  int startups_ = 0, domReadys_ = 0, shutdowns_ = 0, firstWelcomes_ = 0, barrierArrived_ = 0;
  int holding_ = 0, maxHolding_ = 0;
  // Set by the test to let the calls parked in Hold go.
  bool released_ = false;
  std::vector<std::string> calls_;
};

TEST_F(LoopbackShellTest, ServesTheEmbeddedPageTree) {
  start();
  // 64 lowercase hexadecimal digits.
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  HttpReply index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(index.cacheControl, "no-store");
  EXPECT_EQ(index.body, std::string(*qv::resources::find("frontend/dist/index.html")));
  EXPECT_EQ(get("/index.html").body, index.body);
  // The query does not take part in looking up the page.
  EXPECT_EQ(get("/?x=1").status, 200);

  // Script names are taken from the embedded list rather than written down here. Cutting off
  // "frontend/dist" turns frontend/dist/assets/a.js into the request path /assets/a.js.
  std::string script;
  for (auto& p : qv::resources::list("frontend/dist/assets/"))
    if (p.ends_with(".js")) script = p.substr(std::string("frontend/dist").size());
  ASSERT_FALSE(script.empty());
  HttpReply js = get(script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  // The start page is sent as no-store, while scripts carry no cache header at all.
  EXPECT_EQ(js.cacheControl, "");
  EXPECT_EQ(js.body, std::string(*qv::resources::find("frontend/dist" + script)));

  // Nothing outside the page tree, however the path is spelled.
  for (const std::string& path : std::vector<std::string>{"/missing.html", "/assets/../index.html", "/%2e%2e/resources/x", "/./index.html",
                           "/assets%5C..%5Cindex.html", "/index.html%00", "/%zz"}) {
    // Some of these, such as /assets/../index.html, would lead to an existing page if they were
    // tidied up first, so 404 shows that the path is taken as written.
    EXPECT_EQ(get(path).status, 404) << path;
  }
  EXPECT_EQ(get("/", std::nullopt, HTTPRequest::HTTP_POST).status, 405);
}

TEST_F(LoopbackShellTest, RefusesForeignHostHeaders) {
  start();
  std::string p = std::to_string(port_);
  // The second accepted name; like the address, it needs the port with it.
  EXPECT_EQ(get("/", "localhost:" + p).status, 200);
  // Near misses: a missing port, the neighbouring port, capital letters, and the right name as the
  // start of a longer one.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1", "localhost", "127.0.0.1:" + std::to_string(port_ + 1),
                           "LOCALHOST:" + p, "localhost.evil.example:" + p, "127.0.0.1:" + p + ".evil", ""}) {
    EXPECT_EQ(get("/", host).status, 403) << host;
    int status = 0;
    // The origin is a valid one here, so the refusal can only be due to the Host header.
    EXPECT_EQ(openSocket(origin(), &status, host), nullptr) << host;
    EXPECT_EQ(status, 403) << host;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(firstWelcomes_, 0);
}

TEST_F(LoopbackShellTest, RefusesForeignOriginsBeforeTheUpgrade) {
  start();
  std::string p = std::to_string(port_);
  // The first entry sends no Origin header at all. The others differ from an accepted origin in
  // one part, such as host, scheme, port or a trailing slash.
  for (std::optional<std::string> o : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "null", "http://evil.example", "http://evil.example:" + p, "https://127.0.0.1:" + p,
           "http://127.0.0.1:" + std::to_string(port_ + 1), "http://127.0.0.1", "http://localhost:" + p + "/"}) {
    int status = 0;
    EXPECT_EQ(openSocket(o, &status), nullptr) << o.value_or("(none)");
    EXPECT_EQ(status, 403) << o.value_or("(none)");
  }
  int status = 0;
  // The counterpart: localhost is accepted when Origin and Host both use it, and 101 confirms the
  // upgrade.
  EXPECT_NE(openSocket("http://localhost:" + p, &status, "localhost:" + p), nullptr);
  EXPECT_EQ(status, 101);
}

TEST_F(LoopbackShellTest, ClosesSocketsWithoutTheRightHello) {
  qv::LoopbackOptions opts;
  // Short, so that the case which sends nothing is over soon.
  opts.helloTimeout = 300ms;
  start(opts);
  // One call for all the cases and for the welcomed socket at the end; a single recorded Echo then
  // proves that none of the earlier ones got through.
  const json call = {{"type", "call"}, {"id", 1}, {"method", "Echo"}, {"args", {1}}};
  struct Case {
    const char* name;
    // Empty means that the client connects and stays silent.
    std::optional<json> first;
  };
  const Case cases[] = {
      {"a call instead of hello", call},
      {"wrong token", json{{"type", "hello"}, {"token", std::string(64, '0')}}},
      {"token prefix", json{{"type", "hello"}, {"token", token_.substr(0, 32)}}},
      {"token and more", json{{"type", "hello"}, {"token", token_ + "0"}}},
      {"no token", json{{"type", "hello"}}},
      {"token as number", json{{"type", "hello"}, {"token", 7}}},
      {"right token, wrong type", json{{"type", "ready"}, {"token", token_}}},
      {"nothing within the hello time", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = openSocket(origin());
    ASSERT_NE(ws, nullptr);
    if (c.first) {
      sendJSON(*ws, *c.first);
      // The server may already have closed; what follows must not be processed either way.
      try {
        sendJSON(*ws, call);
        sendJSON(*ws, {{"type", "ready"}});
      } catch (const Poco::Exception&) {
      }
    }
    int code = 0;
    // No message may precede the close: a welcome or a call's result would be returned here
    // instead.
    EXPECT_EQ(receive(*ws, &code), std::nullopt);
    EXPECT_EQ(code, WebSocket::WS_POLICY_VIOLATION);
  }
  // A non-JSON first message is refused too.
  {
    auto ws = openSocket(origin());
    ASSERT_NE(ws, nullptr);
    // Contains the right token, but not as JSON, so knowing the token does not excuse the wrong
    // form.
    std::string junk = "hello " + token_;
    ws->sendFrame(junk.data(), static_cast<int>(junk.size()), WebSocket::FRAME_TEXT);
    int code = 0;
    EXPECT_EQ(receive(*ws, &code), std::nullopt);
    EXPECT_EQ(code, WebSocket::WS_POLICY_VIOLATION);
  }
  // The same calls through a welcomed socket do reach the binding.
  auto ws = welcomedSocket();
  ASSERT_NE(ws, nullptr);
  sendJSON(*ws, call);
  auto r = receive(*ws);
  ASSERT_TRUE(r);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, std::vector<std::string>{"Echo"});
  // The "ready" messages sent behind the refused hellos did not count either.
  EXPECT_EQ(domReadys_, 0);
}

TEST_F(LoopbackShellTest, CallsRoundTripOnTheirOwnSocket) {
  start();
  auto a = welcomedSocket();
  // Two pages at once, with different ids, so a result sent to the wrong socket would be noticed.
  auto b = welcomedSocket();
  ASSERT_TRUE(a && b);
  const json args = json::array({1, "a", {{"k", nullptr}}, "中文"});
  sendJSON(*a, {{"type", "call"}, {"id", 7}, {"method", "Echo"}, {"args", args}});
  sendJSON(*b, {{"type", "call"}, {"id", 8}, {"method", "Fail"}, {"args", json::array()}});

  auto ra = receive(*a);
  ASSERT_TRUE(ra);
  // Comparing whole objects also catches a field too many.
  EXPECT_EQ(*ra, json({{"type", "result"}, {"id", 7}, {"ok", true}, {"value", args}}));
  auto rb = receive(*b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, json({{"type", "result"}, {"id", 8}, {"ok", false}, {"error", "失败原因"}}));

  // Missing args arrive as an empty array; an unknown method is the binding's error.
  sendJSON(*a, {{"type", "call"}, {"id", 9}, {"method", "Echo"}});
  auto r9 = receive(*a);
  ASSERT_TRUE(r9);
  EXPECT_EQ((*r9)["value"], json::array());
  sendJSON(*a, {{"type", "call"}, {"id", 10}, {"method", "Nope"}, {"args", json::array()}});
  auto r10 = receive(*a);
  ASSERT_TRUE(r10);
  EXPECT_EQ((*r10)["ok"], false);
  EXPECT_EQ((*r10)["error"], "unknown method Nope");

  sendJSON(*a, {{"type", "ready"}});
  // "ready" gets no reply in this protocol, so its effect is awaited in the binding.
  EXPECT_TRUE(waitFor([&] { return domReadys_ == 1; }));
}

TEST_F(LoopbackShellTest, CallsRunConcurrently) {
  start();
  auto ws = welcomedSocket();
  ASSERT_NE(ws, nullptr);
  // All twenty are sent before any answer is read; Barrier lets none return until the last one has
  // arrived.
  for (int i = 0; i < kConcurrentCalls; ++i)
    sendJSON(*ws, {{"type", "call"}, {"id", i}, {"method", "Barrier"}, {"args", json::array()}});
  // Answers may come in any order. Collecting the ids in a set shows that each call was answered
  // once: a duplicate would leave fewer than twenty.
  std::set<int> ids;
  for (int i = 0; i < kConcurrentCalls; ++i) {
    auto r = receive(*ws);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    ids.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kConcurrentCalls));
}

TEST_F(LoopbackShellTest, EventsReachWelcomedPagesOnly) {
  start();
  ASSERT_TRUE(waitFor([&] { return ctx_ != nullptr; }));
  ctx_->emit("early", json::array({1}));  // no page yet: dropped

  auto a = welcomedSocket();
  ASSERT_NE(a, nullptr);
  ctx_->emit("late", json::array({"x", 2}));
  // The first message after the welcome has to be "late"; had "early" been kept, it would come
  // first.
  auto e = receive(*a);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, json({{"type", "event"}, {"name", "late"}, {"args", {"x", 2}}}));

  // A socket that has not said hello gets no events.
  auto b = openSocket(origin());
  ASSERT_NE(b, nullptr);
  ctx_->emit("before-hello", json::array());
  // Seeing the event on the first socket proves that it was sent out before the second says hello.
  // The second must then get its welcome as its first message, not the event.
  auto ea = receive(*a);
  ASSERT_TRUE(ea);
  EXPECT_EQ((*ea)["name"], "before-hello");
  sendJSON(*b, {{"type", "hello"}, {"token", token_}});
  auto w = receive(*b);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["type"], "welcome");
  ctx_->emit("both", json::array({json::object()}));
  for (WebSocket* ws : {a.get(), b.get()}) {
    auto m = receive(*ws);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["name"], "both");
  }
}

// A plain TCP connection to the shell, as a hostile local peer would open it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() or connect() is kept as a flag, because a constructor cannot return it;
    // tests ask connected() first.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close it twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns writing to a closed connection into an error; the SIGPIPE sent otherwise
  // would by default end the whole test program.
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // True once the server has closed its side (read end or reset) within the bound.
  bool closedByServer(std::chrono::milliseconds bound) {
    // Data that arrives is read and thrown away, since a server may answer before it closes.
    // Polling in steps of 50 ms keeps the overrun past the bound small.
    auto until = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Depth 3 gives "[[[]]]".
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A frame as a client must not send it: no mask.
std::string unmaskedTextFrame(const std::string& payload) {
  std::string f;
  // 0x81 marks a complete text message: the final-frame bit plus opcode 1.
  f += static_cast<char>(0x81);
  // The top bit of this byte is the mask flag, and a short length leaves it clear. Lengths are
  // limited to 125, because 126 and 127 announce a longer length field.
  f += static_cast<char>(payload.size());  // short payloads only
  return f + payload;
}

// What a probe of the shell sent, one row each; after every row the shell still serves its
// page, welcomes a new socket and answers a call on it.
TEST_F(LoopbackShellTest, HostilePeersLeaveThePageServed) {
  // Limits small enough for the rows below to exceed them within seconds, such as 250 connections
  // against 16 and 3,000 calls against 8.
  qv::LoopbackOptions opts;
  opts.helloTimeout = 1s;
  opts.maxConcurrentCalls = 8;
  opts.limits.headerTimeout = 1s;
  opts.limits.openConnections = 16;
  start(opts);

  // Sends exactly one Echo each time it runs, which the total at the end counts on.
  auto alive = [&] {
    EXPECT_EQ(get("/").status, 200);
    auto ws = welcomedSocket();
    if (!ws) return;
    sendJSON(*ws, {{"type", "call"}, {"id", "alive"}, {"method", "Echo"}, {"args", {1}}});
    auto r = receive(*ws);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["value"], json::array({1}));
  };

  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"the start page fetched by another uid arms nothing",
       [&] {
         std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
         // Proxy settings are bypassed, so that the request really goes to the local port.
         std::string cmd = "curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' " + url;
         // Switching users takes root; otherwise the fetch runs as the test's own user.
         if (::geteuid() == 0) cmd = "runuser -u nobody -- " + cmd;
         auto run = qv::testing::runShell(cmd);
         EXPECT_EQ(run.out, "200");
         std::lock_guard lock(mu_);
         // Fetching the page is not a hello, so the first-welcome callback must not have fired.
         EXPECT_EQ(firstWelcomes_, 0);
       }},
      {"call args and id nested 100,000 deep",
       [&] {
         auto ws = welcomedSocket();
         ASSERT_NE(ws, nullptr);
         // Each frame holds 200,000 brackets. Nesting this deep could exhaust the stack of a
         // parser that recurses, in the arguments as well as in the id.
         for (const std::string& frame :
              {R"({"type":"call","id":1,"method":"Echo","args":)" + nestedArrays(100000) + "}",
               R"({"type":"call","id":)" + nestedArrays(100000) + R"(,"method":"Echo","args":[]})"})
           ws->sendFrame(frame.data(), static_cast<int>(frame.size()), WebSocket::FRAME_TEXT);
         // Refused as unreadable: no call reaches the binding, the socket stays usable.
         sendJSON(*ws, {{"type", "call"}, {"id", 2}, {"method", "Echo"}, {"args", {2}}});
         auto r = receive(*ws);
         ASSERT_TRUE(r);
         // The next answer already belongs to the third call, so the two nested ones were not
         // answered.
         EXPECT_EQ((*r)["id"], 2);
       }},
      {"250 connections that send a request line and nothing more",
       [&] {
         auto held = welcomedSocket();  // a page opened before the flood
         ASSERT_NE(held, nullptr);
         // Kept until the row ends, so the connections stay open from the test's side. Pointers
         // are used because a RawConnection cannot be copied.
         std::vector<std::unique_ptr<RawConnection>> idle;
         for (int i = 0; i < 250; ++i) {
           idle.push_back(std::make_unique<RawConnection>(port_));
           ASSERT_TRUE(idle.back()->connected());
           idle.back()->send("GET / HTTP/1.1\r\n");
         }
         // While they are all held, the page loads and the open page goes on working.
         EXPECT_EQ(get("/").status, 200);
         sendJSON(*held, {{"type", "call"}, {"id", 3}, {"method", "Echo"}, {"args", {3}}});
         auto r = receive(*held);
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["id"], 3);
         // The last connection is the youngest, so its one-second header time-out runs out latest.
         EXPECT_TRUE(idle.back()->closedByServer(kBound)) << "an idle connection outlived the header time-out";
       }},
      {"headers dripped a byte at a time",
       [&] {
         RawConnection slow(port_);
         ASSERT_TRUE(slow.connected());
         // 240 bytes without the closing blank line. At 100 ms or more for each byte the drip
         // would take at least 24 seconds, so the 15-second limit below tells a deadline for the
         // whole header from one renewed by each byte.
         const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a');
         auto started = std::chrono::steady_clock::now();
         bool closed = false;
         for (char c : request) {
           // The 100 ms wait for a close also sets the pace of the drip.
           if (!slow.send(std::string(1, c)) || slow.closedByServer(100ms)) {
             closed = true;
             break;
           }
         }
         EXPECT_TRUE(closed || slow.closedByServer(kBound));
         // Counted from the start, not from each byte: well before the drip could finish.
         EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
       }},
      {"a hello dripped slower than the hello time",
       [&] {
         auto ws = openSocket(origin());
         ASSERT_NE(ws, nullptr);
         // The bytes go to the descriptor directly, because sendFrame() would send the frame in
         // one piece.
         int fd = ws->impl()->sockfd();
         // The literal is split so that "abcd" is not read as part of the hexadecimal escape
         // before it. The frame has 11 bytes, and the loop sends at most 10; at 300 ms apart,
         // about four are out when the one-second hello time ends.
         std::string frame = "\x81\x85" "abcd" "xxxxx";  // masked, 5 bytes, never finished
         auto started = std::chrono::steady_clock::now();
         for (size_t i = 0; i < frame.size() - 1 && std::chrono::steady_clock::now() - started < 3s; ++i) {
           if (::send(fd, frame.data() + i, 1, MSG_NOSIGNAL) != 1) break;
           std::this_thread::sleep_for(300ms);
         }
         int code = 0;
         // The code is left unchecked: the server has to end the connection, with or without a
         // close frame.
         EXPECT_EQ(receive(*ws, &code), std::nullopt);
       }},
      {"an unmasked frame after the welcome",
       [&] {
         auto ws = welcomedSocket();
         ASSERT_NE(ws, nullptr);
         std::string frame = unmaskedTextFrame(R"({"type":"call","id":4,"method":"Echo","args":[]})");
         // Sent past the WebSocket object, which masks what a client sends.
         ASSERT_EQ(::send(ws->impl()->sockfd(), frame.data(), frame.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(frame.size()));
         int code = 0;
         EXPECT_EQ(receive(*ws, &code), std::nullopt);
         EXPECT_EQ(code, WebSocket::WS_PROTOCOL_ERROR);
       }},
      {"3,000 calls at once",
       [&] {
         auto ws = welcomedSocket();
         ASSERT_NE(ws, nullptr);
         // Sent while the answers are read, as a page would: neither side's buffers fill.
         std::thread sender([&] {
           for (int i = 0; i < 3000; ++i)
             sendJSON(*ws, {{"type", "call"}, {"id", i}, {"method", "Hold"}, {"args", json::array()}});
         });
         // Joins the sender even when a failed ASSERT leaves the row early; destroying a thread
         // that is still joinable would terminate the program.
         struct Join {
           std::thread& t;
           ~Join() { t.join(); }
         } join{sender};
         int refused = 0;
         // Eight calls are parked in Hold, so the first 3,000 - 8 = 2,992 answers must all be
         // refusals.
         for (int i = 0; i < 3000 - opts.maxConcurrentCalls; ++i) {
           auto r = receive(*ws);
           ASSERT_TRUE(r);
           ASSERT_EQ((*r)["ok"], false) << r->dump() << " after " << refused;
           EXPECT_EQ((*r)["error"], "同时进行的调用过多，请稍后再试");
           ++refused;
         }
         {
           std::lock_guard lock(mu_);
           // Exactly eight were inside at the peak: the limit was reached and not passed.
           EXPECT_EQ(maxHolding_, opts.maxConcurrentCalls);
           released_ = true;
           cv_.notify_all();
         }
         // The parked calls now finish and account for the last eight answers.
         for (int i = 0; i < opts.maxConcurrentCalls; ++i) {
           auto r = receive(*ws);
           ASSERT_TRUE(r);
           EXPECT_EQ((*r)["ok"], true);
         }
         EXPECT_EQ(refused, 3000 - opts.maxConcurrentCalls);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    // Run after every row, so a shell damaged by one row is reported under that row's name.
    alive();
  }
  std::lock_guard lock(mu_);
  // Seven from alive(), one for each row, plus the calls with id 2 and id 3. The nested and the
  // unmasked calls must not appear.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Echo"), 9);
}

// Local connections that pipeline requests for a shared script and never read, more than
// the places kept for strangers: the start page and a hello with the secret are still
// answered at once, round after round.
TEST_F(LoopbackShellTest, PagesThatNeverReadNeverLockOutThePage) {
  start();
  std::string script;
  for (const auto& path : qv::resources::list("frontend/dist/assets/"))
    if (path.find("/shared-") != std::string::npos && path.ends_with(".js")) script = path.substr(std::string("frontend/dist").size());
  ASSERT_FALSE(script.empty());
  std::string pipelined;
  // 200 requests in one go, whose answers nobody reads, leave the server with output it cannot get
  // rid of.
  for (int i = 0; i < 200; ++i) pipelined += "GET " + script + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 80; ++i) {
    stalled.push_back(qv::testing::stalledRequest(port_, pipelined));
    ASSERT_GE(stalled.back(), 0);
    // Waiting for the reply to begin makes sure that this connection is being served before the
    // next one is opened.
    ASSERT_TRUE(qv::testing::replyBegun(stalled.back(), kBound));
  }
  // Rounds start five seconds apart, at 0, 5 and so on up to 35, which makes the eight expected
  // below.
  const auto until = std::chrono::steady_clock::now() + 40s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    SCOPED_TRACE(rounds);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/").status, 200);
    auto ws = welcomedSocket();
    ASSERT_NE(ws, nullptr);
    sendJSON(*ws, {{"type", "call"}, {"id", rounds}, {"method", "Echo"}, {"args", {rounds}}});
    auto r = receive(*ws);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["value"], json::array({rounds}));
    // A round must end before the next is due; otherwise the page is being held up by the stalled
    // connections.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ++rounds;
    std::this_thread::sleep_until(started + 5s);
  }
  EXPECT_GE(rounds, 8);
  qv::testing::closeAll(stalled);
}

TEST_F(LoopbackShellTest, QuitStopsTheServerAndShutsDownOnce) {
  start();
  auto ws = welcomedSocket();
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(waitFor([&] { return ctx_ != nullptr; }));
  ctx_->quit();
  // A second quit right after the first must not bring a second shutdown.
  ctx_->quit();
  qv::Status st = joinRun();
  EXPECT_TRUE(st) << st.error().message();
  int code = 0;
  EXPECT_EQ(receive(*ws, &code), std::nullopt);
  // 1001, going away: the page can tell an orderly end from a broken connection.
  EXPECT_EQ(code, WebSocket::WS_ENDPOINT_GOING_AWAY);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(startups_, 1);
    EXPECT_EQ(shutdowns_, 1);
  }
  // The old context is harmless after run() has returned; the port no longer answers.
  ctx_->emit("after", json::array());
  ctx_->quit();
  // Nothing listens any more, so connecting throws instead of returning a status.
  EXPECT_THROW(get("/"), Poco::Exception);
}

TEST_F(LoopbackShellTest, TerminationSignalsQuitCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    {
      // The fixture is used twice here. Without clearing, start() would take the old URL for the
      // new shell's, and joinRun() the old result for its own.
      std::lock_guard lock(mu_);
      url_.clear();
      result_.reset();
      ctx_.reset();
      shutdowns_ = 0;
    }
    start();
    // The signal goes to this very process. The shell has to be handling signals by the time it
    // announces its URL, or the default action would end the test program.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    qv::Status st = joinRun();
    EXPECT_TRUE(st) << st.error().message();
    std::lock_guard lock(mu_);
    EXPECT_EQ(shutdowns_, 1);
  }
  // The handler is gone again: the previous disposition is back.
  struct sigaction now {};
  // A null new action makes this a pure query.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(LoopbackShellTest, SocketsAreCloseOnExec) {
  start();
  auto ws = welcomedSocket();
  ASSERT_NE(ws, nullptr);
  // Client sockets of this process have the shell's port as their peer and not as their own, so
  // comparing the local port leaves the server's side. getsockname() fails for descriptors that
  // are not sockets, and those are skipped.
  int serverSide = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != port_) continue;
    ++serverSide;  // the listener and the accepted page connection
    // Without the flag a program started from this process would inherit the socket and could keep
    // the port or a page's connection open.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(serverSide, 2);
}

TEST_F(LoopbackShellTest, FailsWhenThePortIsTaken) {
  // The kernel picks a free port, and the open listener keeps it occupied for the rest of the
  // test.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  qv::LoopbackOptions opts;
  opts.port = taken.address().port();
  opts.handleSignals = false;
  auto shell = qv::makeLoopbackShell(opts);
  // Called on the test's own thread, since it has to fail at once; start() would wait for a URL
  // that never comes.
  qv::Status st = shell->run(qv::WindowOptions{}, bindings());
  ASSERT_FALSE(st);
  // The message has to name the port, so the user can tell which one is taken.
  EXPECT_NE(st.error().message().find(std::to_string(opts.port)), std::string::npos) << st.error().message();
  std::lock_guard lock(mu_);
  // A shell that never served reports neither a startup nor a shutdown.
  EXPECT_EQ(startups_, 0);
  EXPECT_EQ(shutdowns_, 0);
}

TEST(LoopbackShell, ReportsItsOwnVersion) {
  // Asked of a shell that was never run, so the version must not depend on a running server.
  auto v = qv::makeLoopbackShell()->webRuntimeVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rfind("loopback ", 0), 0u) << *v;
}

}  // namespace
