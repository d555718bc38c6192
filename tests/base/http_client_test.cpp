/*
 * Drives HttpClient against a loopback server and checks both sides: what the client returns, and
 * what the server saw, counted in requests or connections. Background runs a transfer on another
 * thread with a bounded wait, and Flag lets a handler on that thread tell the test how far it has
 * come. The cases go from plain requests through redirects, schemes and progress to the ways a
 * transfer ends early: cancel, deadline, client limit, a handler's error, a size cap or a short
 * body. The last ones cover what error texts may show and which CA settings of the environment
 * count.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttp;

// Set once from any thread; waited on with a bound.
class Flag {
 public:
  // The flag changes under the mutex, so a waiter cannot find it unset and then miss the
  // notification. Notifying after the lock is released lets the woken thread take it at once.
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a flag set earlier returns at once and a
    // spurious wakeup does not end the wait. On timeout the result is the flag's value at that
    // moment.
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A request on another thread under a child of ctx, cancelled on the way out so that a
// failing test never leaves a transfer hanging on a stalled server.
class Background {
 public:
  // A null ctx stands for the background context. The transfer runs under a child of it, so
  // cancelling here leaves the caller's context alone. The client is held by reference and must
  // outlive this object, as must whatever the handlers capture by reference; the request and the
  // handlers themselves move into the task.
  Background(const HttpClient& client, Ctx ctx, HttpRequest request, HttpHandlers handlers)
      : guard_(Context::withCancel(ctx ? ctx : Context::background())) {
    // launch::async is needed: under the default policy the call may be deferred until get, and
    // wait_for would then never report it ready.
    future_ = std::async(std::launch::async, [&client, run = guard_, request = std::move(request),
                                              handlers = std::move(handlers)] {
      return client.send(run, request, handlers);
    });
  }
  // The order matters: waiting before the cancel could hang on a stalled server. Once await has
  // taken the result the future is no longer valid, and there is nothing to wait for.
  ~Background() {
    guard_->cancel();
    if (future_.valid()) future_.wait();
  }
  // The result, when it comes within the bound.
  std::optional<Result<HttpResponse>> await(std::chrono::milliseconds bound) {
    // An empty optional means that the transfer has not ended in time, which is different from one
    // that ended with an error. get gives up the future's value, so a result can be taken only
    // once.
    if (future_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  Ctx guard_;
  std::future<Result<HttpResponse>> future_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server.started()); }
  LoopbackHttp server;
  Ctx bg = Context::background();
};

TEST_F(HttpClientTest, GetReturnsStatusBodyHeadersAndSendsUserAgent) {
  server.on("/hello", LoopbackHttp::text(200, "hi there", {{"X-Thing", "value 1"}}));
  HttpClient client({.userAgent = "QuorvixStudio/2.0"});
  auto r = client.fetch(bg, HttpRequest::get(server.url("/hello")), 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->contentLength, 8);
  EXPECT_EQ(r->url, server.url("/hello"));
  EXPECT_EQ(r->header("x-THING").value_or(""), "value 1");
  auto seen = server.last("/hello");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->header("User-Agent"), "QuorvixStudio/2.0");
}

// An error status is still a completed exchange, so fetch succeeds and hands it over. Turning it
// into an error is a separate step, requireSuccess, which passes 201 and 204 as well as 200.
TEST_F(HttpClientTest, NonSuccessStatusIsReturnedNotFailed) {
  struct Case {
    int status;
    const char* error;  // of requireSuccess; nullptr: ok
  } cases[] = {{404, "HTTP 404"}, {500, "HTTP 500"}, {201, nullptr}, {204, nullptr}};
  HttpClient client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/s" + std::to_string(c.status);
    server.on(path, LoopbackHttp::text(c.status, c.status == 204 ? "" : "text"));
    auto r = client.fetch(bg, HttpRequest::get(server.url(path)), 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    auto st = requireSuccess(*r);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st);
    }
  }
}

TEST_F(HttpClientTest, PostSendsBodyAndHeaders) {
  server.on("/api", LoopbackHttp::text(200, R"({"ok":true})"));
  HttpClient client({.userAgent = "QuorvixStudio/2.0"});
  auto req = HttpRequest::postJSON(server.url("/api"), R"({"id":7,"name":"名字"})");
  req.headers.emplace_back("X-Extra", "1");
  auto r = client.fetch(bg, req, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"ok":true})");
  auto seen = server.last("/api");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, R"({"id":7,"name":"名字"})");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->header("X-Extra"), "1");
  // libcurl can add "Expect: 100-continue" to a POST and hold the body back until the server
  // agrees; no such value may reach the server.
  EXPECT_EQ(seen->header("Expect"), "");
}

TEST_F(HttpClientTest, ResponseHandlerSeesFinalHeadBeforeBody) {
  server.on("/start", LoopbackHttp::redirect("/end", 302, {{"X-Hop", "1"}}));
  server.on("/end", server.paced({"ab", "cd"}, 0ms, 4));
  std::vector<std::string> events;
  HttpHandlers h;
  h.response = [&](const HttpResponse& head) -> Status {
    events.push_back("head " + std::to_string(head.status) + " " + head.url + " " +
                     std::to_string(head.contentLength) + " hop=" + head.header("X-Hop").value_or("-"));
    return ok();
  };
  h.body = [&](std::string_view chunk) -> Status {
    events.push_back("body " + std::string(chunk));
    return ok();
  };
  auto r = HttpClient().send(bg, HttpRequest::get(server.url("/start")), h);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(events.size(), 2u);
  // One head only, that of the final answer: the address after the redirect, a length of 4 for the
  // two pieces of two bytes, and no trace of the X-Hop header that the redirect carried.
  EXPECT_EQ(events[0], "head 200 " + server.url("/end") + " 4 hop=-");
  std::string body;
  // How the body is cut into chunks is not fixed, so the pieces are joined before they are
  // compared.
  for (std::size_t i = 1; i < events.size(); ++i) {
    ASSERT_EQ(events[i].rfind("body ", 0), 0u) << events[i];
    body += events[i].substr(5);
  }
  EXPECT_EQ(body, "abcd");
  EXPECT_FALSE(r->header("X-Hop"));
  EXPECT_EQ(r->url, server.url("/end"));
}

TEST_F(HttpClientTest, RedirectsFollowedUpToTheLimit) {
  // /r1 -> /r2 -> /r3 -> /r4 -> /final: four redirects.
  for (int i = 1; i <= 4; ++i)
    server.on("/r" + std::to_string(i),
              LoopbackHttp::redirect(i == 4 ? "/final" : "/r" + std::to_string(i + 1)));
  server.on("/final", LoopbackHttp::text(200, "arrived"));
  // The full chain takes five requests, which a limit of 4 just allows. With 3 the client asks for
  // /r1 to /r4 and gives up on the fourth redirect, after 4 requests; with 1 it gives up at /r2,
  // after 2.
  struct Case {
    int limit;
    bool ok;
    int requests;  // the server sees
  } cases[] = {{10, true, 5}, {4, true, 5}, {3, false, 4}, {1, false, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The server counts on through all cases, so each one looks at the difference.
    int before = server.total();
    HttpClient client({.maxRedirects = c.limit});
    auto r = client.fetch(bg, HttpRequest::get(server.url("/r1")), 1024);
    EXPECT_EQ(server.total() - before, c.requests);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "arrived");
      EXPECT_EQ(r->url, server.url("/final"));
    } else {
      ASSERT_FALSE(r);
      // The error names the address the caller asked for, not the hop where the client gave up.
      EXPECT_NE(r.error().message().find("GET " + server.url("/r1")), std::string::npos)
          << r.error().message();
    }
  }
}

// A limit of 0 is not the same as running out of redirects: the redirect itself is the successful
// result, with its status and Location, while going over a limit of 1 or more is an error.
TEST_F(HttpClientTest, ZeroRedirectLimitReturnsTheRedirect) {
  server.on("/r", LoopbackHttp::redirect("/final", 301));
  server.on("/final", LoopbackHttp::text(200, "arrived"));
  auto r = HttpClient({.maxRedirects = 0}).fetch(bg, HttpRequest::get(server.url("/r")), 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location").value_or(""), "/final");
  EXPECT_EQ(server.count("/final"), 0);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  testing::TempDir dir;
  auto secret = dir.write("secret.txt", "FILE-CONTENT-42");
  // An ftp address at our own server: any attempt to speak ftp shows as an extra connection.
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x";
  server.on("/to-file", LoopbackHttp::redirect("file://" + secret.string()));
  server.on("/to-ftp", LoopbackHttp::redirect(ftp));
  // The redirect cases need one connection, for the answer that names the other scheme, and none
  // after it. The direct ones must be refused before anything is opened, and so must an address
  // without a scheme, which is not taken for http.
  struct Case {
    std::string url;
    int connections;  // the server sees
  } cases[] = {
      {server.url("/to-file"), 1},
      {server.url("/to-ftp"), 1},
      {"file://" + secret.string(), 0},
      {ftp, 0},
      {"127.0.0.1:" + std::to_string(server.port()) + "/no-scheme", 0},
  };
  // The limit only keeps a wrongly attempted ftp exchange from hanging the test.
  HttpClient client({.timeout = 3000ms});
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    int before = server.connections();
    std::string received;
    HttpHandlers h;
    h.body = [&](std::string_view chunk) -> Status {
      received.append(chunk);
      return ok();
    };
    auto r = client.send(bg, HttpRequest::get(c.url), h);
    ASSERT_FALSE(r) << "status " << r->status;
    // A timeout would mean that the exchange was attempted and that only the limit above ended it.
    EXPECT_FALSE(r.error().is(ErrorKind::timedOut)) << r.error().message();
    EXPECT_EQ(received.find("FILE-CONTENT-42"), std::string::npos);
    EXPECT_EQ(server.connections() - before, c.connections);
  }
}

TEST_F(HttpClientTest, ProgressReportsBytesAndAnnouncedTotal) {
  // Larger than libcurl's 16 KiB write size, so progress comes in many steps.
  std::vector<std::string> pieces = {std::string(100'000, 'a'), std::string(150'000, 'b'),
                                     std::string(1, 'c')};
  std::string whole;
  for (auto& p : pieces) whole += p;
  const auto size = static_cast<std::int64_t>(whole.size());
  // Every case sends the same 250001 bytes (100000 + 150000 + 1). Only the first announces that
  // size; the chunked ones have no length to announce, and -1 then stands for an unknown total in
  // the reports and in contentLength.
  struct Case {
    const char* name;
    std::int64_t announced;  // -1: chunked
    std::chrono::milliseconds gap;
  } cases[] = {{"length", size, 0ms}, {"chunked", -1, 0ms}, {"chunked-paced", -1, 20ms}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    server.on(path, server.paced(pieces, c.gap, c.announced));
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    auto r = HttpClient().fetch(bg, HttpRequest::get(server.url(path)), 1 << 20,
                                [&](std::int64_t got, std::int64_t total) {
                                  reports.emplace_back(got, total);
                                });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, whole);
    EXPECT_EQ(r->contentLength, c.announced);
    if (c.announced < 0) {
      EXPECT_EQ(r->header("Transfer-Encoding").value_or(""), "chunked");
    }
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, c.announced);
      if (i > 0) {
        // Strictly rising, although libcurl also calls its progress callback when nothing has
        // moved: such calls must not reach the caller as repeated reports.
        EXPECT_GT(reports[i].first, reports[i - 1].first);
      }
    }
    EXPECT_EQ(reports.back().first, size);
  }
}

TEST_F(HttpClientTest, CancellingTheContextAbortsAStalledDownloadPromptly) {
  server.on("/slow", server.stall("abc", 1'000'000));
  auto ctx = Context::withCancel(bg);
  // Declared before the Background object and so destroyed after it, when the thread whose handler
  // refers to it has ended.
  Flag bytesArrived;
  HttpHandlers h;
  // Marks the moment when bytes have come in, so that the cancel hits a running download and not
  // one that is still connecting.
  h.progress = [&](std::int64_t got, std::int64_t) {
    if (got > 0) bytesArrived.set();
  };
  HttpClient client;
  Background run(client, ctx, HttpRequest::get(server.url("/slow")), h);
  ASSERT_TRUE(bytesArrived.waitFor(5s));
  auto cancelledAt = Clock::now();
  // The transfer runs under a child of this context, so the cancel has to pass down the chain to
  // reach it.
  ctx->cancel();
  auto r = run.await(5s);
  ASSERT_TRUE(r) << "the transfer did not end after cancel";
  auto took = Clock::now() - cancelledAt;
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrorKind::cancelled)) << r->error().message();
  EXPECT_FALSE(r->error().is(ErrorKind::deadlineExceeded));
  EXPECT_EQ(r->error().message(), "GET " + server.url("/slow") + ": context canceled");
  // The server sends nothing after "abc": the end comes from the cancel, not from data or a
  // transfer limit (seconds away); the bound leaves room for a loaded machine.
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, ContextDeadlineAndClientLimitsHaveTheirOwnKinds) {
  server.on("/slow", server.stall("abc", 1'000'000));
  // The kind tells who ended the transfer: the caller's context or the client's own limit. In the
  // third case both are set, and the one that runs out first, 300 ms against 5 s, has to decide.
  struct Case {
    const char* name;
    std::chrono::milliseconds ctxTimeout;  // zero: none
    HttpOptions options;
    ErrorKind kind;
  } cases[] = {
      {"context deadline", 300ms, {}, ErrorKind::deadlineExceeded},
      {"client limit", 0ms, {.timeout = 300ms}, ErrorKind::timedOut},
      {"client limit after the deadline", 300ms, {.timeout = 5000ms},
       ErrorKind::deadlineExceeded},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    auto start = Clock::now();
    auto parent = Context::withCancel(bg);
    // The deadline hangs below a parent that stays uncancelled during the checks, so an error of
    // the cancelled kind could only be a mix-up.
    Ctx ctx = c.ctxTimeout.count() ? Context::withTimeout(parent, c.ctxTimeout) : parent;
    Background run(client, ctx, HttpRequest::get(server.url("/slow")), {});
    auto r = run.await(5s);
    ASSERT_TRUE(r) << "no end within 5 s";
    ASSERT_FALSE(*r);
    // Ended by the limit, not at once (libcurl's clock runs in whole, cached milliseconds).
    EXPECT_GE(Clock::now() - start, 250ms);
    const Error& e = r->error();
    EXPECT_TRUE(e.is(c.kind)) << e.message();
    // Exactly one of the three kinds may match, so that a caller can branch on them in any order.
    for (auto other : {ErrorKind::cancelled, ErrorKind::deadlineExceeded, ErrorKind::timedOut})
      if (other != c.kind) {
        EXPECT_FALSE(e.is(other)) << e.message();
      }
    parent->cancel();
  }
}

TEST_F(HttpClientTest, LoopbackBypassesProxyFromEnvironment) {
  server.on("/direct", LoopbackHttp::text(200, "direct"));
  std::uint16_t deadPort;
  {
    // Takes a port that was in use a moment ago and lets its server go, so a request sent through
    // that proxy would find nobody listening and fail.
    LoopbackHttp gone;
    deadPort = gone.port();
  }
  Result<HttpResponse> r;
  {
    testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(deadPort));
    r = HttpClient().fetch(bg, HttpRequest::get(server.url("/direct")), 64);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  server.on("/x", LoopbackHttp::text(200, "x"));
  auto ctx = Context::withCancel(bg);
  ctx->cancel();
  auto r = HttpClient().fetch(ctx, HttpRequest::get(server.url("/x")), 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
  // Connections are counted, not requests: an ended context must stop the client before it even
  // connects.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, HandlerErrorAbortsAndIsReturnedUnchanged) {
  server.on("/slow", server.stall("abc", 1'000'000));
  server.on("/small", LoopbackHttp::text(500, "oops"));
  HttpClient client;
  {
    HttpHandlers h;
    h.body = [](std::string_view) -> Status { return fail("写入失败: disk full"); };
    // The server stalls after "abc", so the end has to come from the handler's error. The null
    // context is replaced by the background one inside Background.
    Background run(client, nullptr, HttpRequest::get(server.url("/slow")), h);
    auto r = run.await(5s);
    ASSERT_TRUE(r) << "a failing body handler did not end the transfer";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "写入失败: disk full");
  }
  {
    bool bodyCalled = false;
    HttpHandlers h;
    // The response handler can refuse on the status alone. Its error ends the transfer before the
    // body handler is called, so the text of an error page never gets to a caller that expects
    // content.
    h.response = [](const HttpResponse& head) { return requireSuccess(head); };
    h.body = [&](std::string_view) -> Status {
      bodyCalled = true;
      return ok();
    };
    auto r = client.send(bg, HttpRequest::get(server.url("/small")), h);
    ASSERT_FALSE(r);
    // The handler's text comes back bare, without the "GET" and address that the client puts
    // before its own errors.
    EXPECT_EQ(r.error().message(), "HTTP 500");
    EXPECT_FALSE(bodyCalled);
  }
}

TEST_F(HttpClientTest, FetchCapsTheBody) {
  server.on("/eight", LoopbackHttp::text(200, "12345678"));
  HttpClient client;
  // The cap is inclusive: eight bytes fit a cap of 8, and a cap of 7 gives an error instead of a
  // shortened body.
  auto exact = client.fetch(bg, HttpRequest::get(server.url("/eight")), 8);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body, "12345678");
  auto over = client.fetch(bg, HttpRequest::get(server.url("/eight")), 7);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("exceeds 7 bytes"), std::string::npos)
      << over.error().message();
}

TEST_F(HttpClientTest, ShortBodyIsATransportError) {
  // Announces 100 bytes and sends 9. The part that did arrive must not be returned as if it were
  // the whole.
  server.on("/short", server.paced({"only this"}, 0ms, 100));
  auto r = HttpClient().fetch(bg, HttpRequest::get(server.url("/short")), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("GET " + server.url("/short") + ": ", 0), 0u)
      << r.error().message();
}

TEST_F(HttpClientTest, ErrorTextsCarryNoUserInfoOrQuery) {
  const std::string creds = "alice:pw-s3cret@";
  const std::string query = "?token=tok-9f8e7d";
  auto withSecrets = [&](const std::string& path) {
    return "http://" + creds + "127.0.0.1:" + std::to_string(server.port()) + path + query;
  };
  std::uint16_t closedPort;
  {
    LoopbackHttp gone;
    closedPort = gone.port();
  }
  // The redirect targets carry the secrets too, so a message that quotes a later address in place
  // of the first is caught as well.
  server.on("/loop", LoopbackHttp::redirect(withSecrets("/loop")));
  server.on("/to-ftp",
            LoopbackHttp::redirect("ftp://" + creds + "127.0.0.1:1/x" + query));
  server.on("/slow", server.stall("abc", 1'000'000));
  auto cancelled = Context::withCancel(bg);
  cancelled->cancel();
  // Each case fails at a different point, from a refused connection to a context cancelled
  // beforehand, because each may build its message in its own way.
  struct Case {
    const char* name;
    std::string url;
    HttpOptions options;
    Ctx ctx;
  } cases[] = {
      {"refused", "http://" + creds + "127.0.0.1:" + std::to_string(closedPort) + "/p" + query,
       {}, bg},
      {"too many redirects", withSecrets("/loop"), {.maxRedirects = 2}, bg},
      {"redirect to ftp", withSecrets("/to-ftp"), {}, bg},
      {"ftp scheme", "ftp://" + creds + "127.0.0.1/x" + query, {}, bg},
      {"timed out", withSecrets("/slow"), {.timeout = 200ms}, bg},
      {"cancelled", withSecrets("/slow"), {}, cancelled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient(c.options).fetch(c.ctx, HttpRequest::get(c.url), 1024);
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    // The name of the query parameter is searched for along with its value, so the query has to be
    // gone as a whole and not merely masked.
    for (const char* secret : {"alice", "pw-s3cret", "token", "tok-9f8e7d"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The host has to stay in the text, or an error that named no address would pass.
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheCaFromTheEnvironment) {
  testing::TempDir dir;
  auto cert = testing::makeTestCertificate(dir.path());
  ASSERT_TRUE(cert);
  LoopbackHttp tls(LoopbackHttp::Tls{cert->certificateFile, cert->privateKeyFile});
  ASSERT_TRUE(tls.started());
  tls.on("/secure", LoopbackHttp::text(200, "secret page"));

  const char* const caVariables[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
  // The guards span the whole test, since the loop below changes these variables with plain setenv
  // and unsetenv.
  testing::ScopedEnv keepFile(caVariables[0], std::nullopt), keepBundle(caVariables[1], std::nullopt),
      keepDir(caVariables[2], std::nullopt);

  auto empty = dir.write("empty-ca.pem", "");
  auto caDir = dir / "ca-dir";
  // OpenSSL finds a CA in a folder by a file name made from the hash of its subject, so the
  // certificate is copied under that name; under another name it would not be found.
  dir.write("ca-dir/" + cert->hashedName, testing::readFile(cert->certificateFile));
  // With no variable set the test certificate is unknown and the fetch must fail, which shows that
  // the other cases pass because of their variables. In the last one the second variable names an
  // empty bundle, so it passes only if the first one wins.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool ok;
  } cases[] = {
      {"system CAs only", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", cert->certificateFile}}, true},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", cert->certificateFile}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", caDir.string()}}, true},
      {"SSL_CERT_FILE before CURL_CA_BUNDLE",
       {{"SSL_CERT_FILE", cert->certificateFile}, {"CURL_CA_BUNDLE", empty.string()}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with all three cleared, or a setting left by the case before could make it
    // pass.
    for (const char* name : caVariables) unsetenv(name);
    for (auto& [k, v] : c.vars) setenv(k, v.c_str(), 1);
    auto r = HttpClient().fetch(bg, HttpRequest::get(tls.url("/secure")), 1024);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "secret page");
    } else {
      ASSERT_FALSE(r);
    }
  }
  // Four of the five cases get through. The one without a variable fails in the TLS handshake,
  // before its request is sent, so the server never counts it.
  EXPECT_EQ(tls.count("/secure"), 4);
}

}  // namespace
}  // namespace qv
