/*
 * Exercises the developer HTTP service over loopback sockets: start-up, address choice, routing,
 * static pages, JSON bodies, token checks, time limits and shutdown. Socket tests go through one
 * path: a service is made, routes are registered where a test needs its own, start picks the port,
 * and hand-written HTTP text goes out through sendAll and comes back through readReply. Writing
 * requests as raw text lets a test send unnormalised paths or stop halfway through a head or body.
 * Some token rules are checked on request objects built in memory instead, where header values
 * keep their exact blanks.
 */
#include "developer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServer.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;
using qv::testing::eventually;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

// ---------------------------------------------------------------- a raw HTTP client

struct Reply {
  // Stays 0 when the connection failed or no complete reply head arrived, so a comparison with a
  // real status fails.
  int status = 0;
  std::string head;
  std::string body;
  // Also set when the blank line that ends the head did not arrive before the close or the
  // deadline.
  bool closedEarly = false;  // the server closed before a status line
  // Searches lower-cased copies, so the case of the name doesn't matter, but cuts the value from
  // the original head to keep its case; lowering changes no lengths, so offsets fit both. The
  // first match wins, and an absent header looks the same as an empty one.
  std::string header(const std::string& name) const {
    std::string lowerHead = head;
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the name to the start of a line: without it, "Type" would also
    // be found inside "Content-Type".
    std::string key = "\r\n" + name + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    // The stored head ends without a line break, so the last header finds no end. Then end is
    // npos, end - start is still larger than what remains, and substr takes the rest.
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    // A value made of blanks gives npos here, which erases all of it.
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
};

// Returns a connected socket that the caller must close, or -1 when nothing accepts on that port.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // The server may have closed its side already; without MSG_NOSIGNAL that would raise SIGPIPE
    // and end the whole test program. send may also take just part of the text, hence the loop.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // A failed send is not reported here: what the server did shows in the reply that the caller
    // reads next.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (or 20 s pass) and splits the reply.
Reply readReply(int fd) {
  std::string all;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 200 ms brings the loop back to its deadline even if the server sends
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value means an error such as a reset; either way,
    // the bytes already received are still split below.
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    // A kept-alive connection stays open: stop once the head and its announced body are in.
    auto headEnd = all.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    // After a 101 the connection carries WebSocket frames and no announced body, so the head is
    // all there is to wait for.
    if (all.starts_with("HTTP/1.1 101")) break;
    Reply sofar;
    sofar.head = all.substr(0, headEnd);
    std::string length = sofar.header("Content-Length");
    // The 4 is the length of the blank-line marker. With headEnd at 100 and a Content-Length of 5,
    // reading stops once 109 bytes are in. A reply without that header is read until the close or
    // the deadline.
    if (!length.empty() && all.size() - headEnd - 4 >= std::stoul(length)) break;
  }
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/") || end == std::string::npos) {
    r.closedEarly = true;
    return r;
  }
  r.head = all.substr(0, end);
  // The body is kept as it came from the wire; chunked framing would not be decoded.
  r.body = all.substr(end + 4);
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
  r.status = std::stoi(all.substr(9, 3));
  return r;
}

// One request on its own connection; "Connection: close" is added to the given headers.
Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers = {}, const std::string& body = "") {
  int fd = connectTo(port);
  // A failed connection gives status 0 with closedEarly still false, which tells it apart from a
  // server that hung up.
  if (fd < 0) return {};
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // A POST announces its length even when that is 0, so the server can tell an empty body from one
  // still to come. The given headers are sent unchecked, which lets tests repeat or malform them.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  sendAll(fd, text);
  Reply r = readReply(fd);
  ::close(fd);
  return r;
}

// ---------------------------------------------------------------- the service under test

const std::map<std::string, std::string, std::less<>> fixtureTree = {
    {"website/index.html", "<!doctype html><title>landing</title>"},
    {"website/app.js", "console.log('workspace');"},
    {"website/editor/index.html", "<p>editor</p>"},
    {"assets/site.css", "body{}"},
    {"index.html", "<p>main window page</p>"},
};

// Options that keep a test independent of the machine it runs on: fixed pages, no route and no
// network interfaces. Tests about LAN addresses put in their own.
qv::developerServiceOptions loopbackOptions() {
  qv::developerServiceOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, so the real number has to be read from port() after
  // start.
  o.port = 0;
  o.pageTree = [](std::string_view path) -> std::optional<std::string_view> {
    // The map's transparent comparison takes the string_view as it is. The view returned below
    // points into fixtureTree, which lives as long as the program, so it stays valid after the
    // call.
    auto it = fixtureTree.find(path);
    if (it == fixtureTree.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  o.routeProbe = [] { return std::optional<std::string>(); };
  o.interfaces = [] { return std::vector<qv::networkInterface>{}; };
  return o;
}

// Gives each test its own folder and, if wanted, one service. Members are destroyed in reverse
// order, so the fixture lets go of the service before the folder that holds its projects.
class DeveloperService : public ::testing::Test {
 protected:
  // Builds without starting, so that a test can still register handlers. The project root is a
  // path that doesn't exist yet; start has to create it.
  std::shared_ptr<qv::developerService> make(qv::developerServiceOptions o = loopbackOptions()) {
    return qv::newDeveloperService((dir / "data/projects").string(), "", std::move(o));
  }
  // A failed ASSERT leaves this helper but not the test that called it, which then runs on with
  // port possibly still 0.
  void startService(qv::developerServiceOptions o = loopbackOptions()) {
    service = make(std::move(o));
    auto st = service->start();
    ASSERT_TRUE(st) << st.error().message();
    port = service->port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // Closes just the fixture's own service; others made inside a test are that test's to close.
    // After the test that calls close itself this is a second call, so close has to bear being
    // repeated.
    if (service) service->close();
  }

  TempDir dir;
  std::shared_ptr<qv::developerService> service;
  int port = 0;
};

// ---------------------------------------------------------------- start and info

TEST_F(DeveloperService, APortHeldElsewhereMovesTheServiceAndItsURLs) {
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The address was bound with port 0, so the system chose the number, and getsockname reads it
  // back below. Listening makes the port truly taken, even for a socket that sets SO_REUSEADDR.
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  int heldPort = ntohs(a.sin_port);

  auto o = loopbackOptions();
  o.port = heldPort;
  o.interfaces = [] { return std::vector<qv::networkInterface>{{"eth0", true, false, true, {"192.168.7.9"}}}; };
  auto before = make(o);
  // Before start there is no port or token to build a URL from, so info gives a reason in error
  // and leaves both URLs empty.
  auto early = before->info();
  EXPECT_EQ(early.error, "开发服务尚未启动");
  EXPECT_EQ(early.localUrl, "");
  EXPECT_EQ(early.lanUrl, "");

  startService(o);
  // A taken port doesn't fail the start: the service settles on another one, and both URLs must
  // carry that number rather than the requested one.
  EXPECT_NE(port, heldPort);
  auto info = service->info();
  EXPECT_EQ(info.error, "");
  // The token sits in the fragment, which browsers keep to themselves and don't send in the
  // request line.
  EXPECT_EQ(info.localUrl, "http://127.0.0.1:" + std::to_string(port) + "/index.html#token=" + service->token);
  EXPECT_EQ(info.lanUrl, "http://192.168.7.9:" + std::to_string(port) + "/index.html#token=" + service->token);
  EXPECT_THAT(service->token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(request(port, "GET", "/").status, 200);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/projects").c_str(), &st), 0);
  // The mask drops the file-type bits. What remains must give the owner full access and nobody
  // else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = make();
  ASSERT_TRUE(second->start());
  // Both services use the same project root, so the token can't be something derived from or
  // stored with that folder.
  EXPECT_NE(second->token, service->token);
  second->close();
  ::close(held);
}

TEST_F(DeveloperService, AFileWhereTheProjectRootMustBeFailsTheStartAndInfoSaysWhy) {
  // A plain file named "data" makes it impossible to create "data/projects" beneath it.
  dir.write("data", "a file, not a folder");
  auto s = make();
  auto st = s->start();
  ASSERT_FALSE(st);
  auto info = s->info();
  // info repeats the message of the failed start, and neither a URL nor a token is handed out.
  EXPECT_EQ(info.error, st.error().message());
  EXPECT_THAT(info.error, ::testing::HasSubstr("创建工程目录失败"));
  EXPECT_EQ(info.localUrl, "");
  EXPECT_EQ(info.lanUrl, "");
  EXPECT_EQ(s->token, "");
}

TEST(DeveloperLanAddress, PrefersTheRoutedPrivateAddressThenTheFirstPrivateInterface) {
  using Ifs = std::vector<qv::networkInterface>;
  struct Case {
    const char* name;
    std::optional<std::string> routed;
    Ifs interfaces;
    std::string expected;
  };
  const Case cases[] = {
      {"routed private", "10.1.2.3", {{"eth0", true, false, true, {"192.168.0.2"}}}, "10.1.2.3"},
      {"routed public, private elsewhere", "203.0.113.5",
       {{"eth0", true, false, true, {"203.0.113.5", "fe80::1"}}, {"wlan0", true, false, true, {"172.20.0.4"}}},
       "172.20.0.4"},
      {"mapped IPv6 counts", std::nullopt, {{"eth0", true, false, true, {"::ffff:192.168.1.5"}}}, "192.168.1.5"},
      {"down, loopback and unreadable interfaces are skipped", std::nullopt,
       {{"eth0", false, false, true, {"10.0.0.1"}},
        {"lo", true, true, true, {"10.0.0.2"}},
        {"eth1", true, false, false, {"10.0.0.3"}},
        {"eth2", true, false, true, {"10.0.0.4"}}},
       "10.0.0.4"},
      {"edges of 172.16/12", std::nullopt,
       {{"eth0", true, false, true, {"172.15.255.255", "172.32.0.1", "172.31.255.254"}}}, "172.31.255.254"},
      {"nothing private", "8.8.4.4", {{"eth0", true, false, true, {"100.64.0.1", "192.169.0.1", "::1"}}}, ""},
  };
  for (const auto& c : cases) {
    auto o = loopbackOptions();
    // Capturing by reference works because the service is used and dropped within the same pass of
    // the loop. It is not started: localIPv4 needs just the two probes.
    o.routeProbe = [&] { return c.routed; };
    o.interfaces = [&] { return c.interfaces; };
    TempDir d;
    auto s = qv::newDeveloperService((d / "projects").string(), "", o);
    EXPECT_EQ(s->localIPv4(), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------- routes and pages

TEST_F(DeveloperService, TheLongestPatternTakesTheRequest) {
  service = make();
  // Each handler answers with its own pattern, so the body tells which one was chosen. The pattern
  // is captured by value because the loop variable is gone when a request arrives.
  for (std::string pattern : {"/api/file/", "/api/", "/lsp", "/log/"})
    service->handle(pattern, [pattern](HTTPServerRequest&, HTTPServerResponse& resp) {
      qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_OK, pattern);
    });
  ASSERT_TRUE(service->start());
  port = service->port();
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // A pattern ending in a slash takes the paths beneath it, while "/lsp" takes that exact path. So
  // "/api/file" misses "/api/file/" and falls back to "/api/", and "/lsp/x" finds nothing. The
  // query plays no part in the choice.
  const Case cases[] = {
      {"/api/file/get?x=1", 200, "/api/file/"},
      {"/api/file", 200, "/api/"},
      {"/api/files", 200, "/api/"},
      {"/lsp", 200, "/lsp"},
      {"/lsp/x", 404, "404 page not found\n"},
      {"/log/abc", 200, "/log/"},
      {"/unknown", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = request(port, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(DeveloperService, TheLandingPageAndStaticFilesNeedNoToken) {
  startService();
  // Both paths must give the tree's "website/index.html"; the tree also holds a top-level
  // "index.html" with other text, so a mix-up would show in the body.
  for (const char* path : {"/", "/index.html"}) {
    auto r = request(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, fixtureTree.at("website/index.html")) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
  }
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"/website/app.js", 200, fixtureTree.at("website/app.js"), "text/javascript"},
      {"/assets/site.css", 200, fixtureTree.at("assets/site.css"), "text/css"},
      {"/website/", 200, fixtureTree.at("website/index.html"), "text/html"},
      {"/website/editor/", 200, fixtureTree.at("website/editor/index.html"), "text/html"},
      {"/website/missing.js", 404, "404 page not found\n", "text/plain"},
      {"/favicon.ico", 404, "404 page not found\n", "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = request(port, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_THAT(r.header("Content-Type"), ::testing::StartsWith(c.type)) << c.path;
  }
  // Without the closing slash, the browser would resolve the page's relative links against
  // "/website/". The redirect adds it and carries the query along.
  auto folder = request(port, "GET", "/website/editor?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "/website/editor/?x=1");
}

TEST_F(DeveloperService, StaticPathsThatCouldLeaveTheirFolderAreRefused) {
  startService();
  // Several of these would reach an existing page if they were resolved: "/website/./app.js" is
  // app.js, "/website/x/.." is the folder's index, and the last one lands on website/index.html.
  // Their 404 therefore shows a refusal and not a missing file. Dots, slashes and backslashes are
  // tried plain or percent-encoded, in both letter cases for some.
  for (const char* path : {"/website/../index.html", "/website/%2e%2e/index.html", "/website/.%2E/index.html",
                           "/website/x/..", "/website/./app.js", "/website/a%2fb", "/website/a%2Fb",
                           "/website/a%5cb", "/website/a\\b", "/website/app.js%00", "/assets/%2e%2e/website/index.html"}) {
    auto r = request(port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(DeveloperService, AMissingLandingPageIsAServerError) {
  auto o = loopbackOptions();
  // With an empty tree the landing page gives 500, unlike other absent static files, which give
  // 404.
  o.pageTree = [](std::string_view) { return std::optional<std::string_view>(); };
  startService(o);
  auto r = request(port, "GET", "/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "开发工具页面不可用\n");
  EXPECT_THAT(r.header("Content-Type"), ::testing::StartsWith("text/plain"));
}

// ---------------------------------------------------------------- reply helpers

TEST_F(DeveloperService, JsonRepliesEscapeMarkupAndEndWithALineFeed) {
  service = make();
  service->handle("/api/", [](HTTPServerRequest&, HTTPServerResponse& resp) {
    qv::json::Value v = qv::json::Value::object();
    v["text"] = "<b>&</b>";
    qv::sendJSON(resp, 201, v);
  });
  ASSERT_TRUE(service->start());
  auto r = request(service->port(), "GET", "/api/x");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"text\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(DeveloperService, DecodeBodyTakesTheFirstValueWithinTwoMebibytes) {
  service = make();
  service->handle("/api/", [](HTTPServerRequest& req, HTTPServerResponse& resp) {
    std::string name;
    int count = 0;
    auto st = qv::decodeBody(req, [&](qv::json::Reader& r) {
      r.field("name", name);
      r.field("count", count);
    });
    if (!st) return qv::sendError(resp, 400, st.error());
    qv::sendJSON(resp, 200, qv::json::Value{{"name", name}, {"count", count}});
  });
  ASSERT_TRUE(service->start());
  port = service->port();
  // The wrapping text {"name":""} is 11 bytes. This body is thus 11 bytes over the limit, and its
  // closing quote is cut off, which reads as unexpected end of input. The next one is limit - 12 +
  // 11, one byte under, and must pass.
  std::string big = "{\"name\":\"" + std::string(qv::developerBodyLimit, 'x') + "\"}";
  std::string fits = "{\"name\":\"" + std::string(qv::developerBodyLimit - 12, 'y') + "\"}";
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string contains;
  };
  // Decoding stops after the first complete value, so the broken text behind it does no harm. That
  // case also shows that "NAME" fills the field "name": member names match without regard to case.
  const Case cases[] = {
      {"empty", "", 400, "unexpected end of JSON input"},
      {"cut", "{\"name\":\"a", 400, "unexpected end of JSON input"},
      {"malformed", "{\"name\" 1}", 400, "syntax error"},
      {"trailing text is not examined", "{\"NAME\":\"a\",\"count\":2} {not json", 200, "{\"name\":\"a\",\"count\":2}"},
      {"a wrong type is reported", "{\"name\":\"a\",\"count\":\"two\"}", 400, "count"},
      {"over the limit", big, 400, "unexpected end of JSON input"},
      {"just within the limit", fits, 200, "yyyy"},
  };
  for (const auto& c : cases) {
    auto r = request(port, "POST", "/api/decode", {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    // The output is cut to 300 bytes so that a failure with a body of about two mebibytes doesn't
    // flood the log.
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.label << ": " << r.body.substr(0, 300);
    if (c.status == 400) {
      EXPECT_LT(r.body.size(), 300u) << c.label << ": an error never echoes the body";
    }
  }
}

// ---------------------------------------------------------------- token checks

const char* const downloadRoutes[] = {
    "/api/file/get",          "/api/file/getpicture",    "/api/file/download",
    "/api/model/export",      "/api/model/exportplug",   "/api/model/exportwqv",
    "/api/tool/yolo/export",  "/api/model/exportstatus", "/api/model/openexportfolder",
};

TEST_F(DeveloperService, EachTokenFormCountsOnlyWhereItIsAccepted) {
  service = make();
  for (const char* prefix : {"/api/file/", "/api/model/", "/api/tool/"})
    service->handle(prefix, [this](HTTPServerRequest& req, HTTPServerResponse& resp) {
      // Without a query, find returns npos and substr keeps the whole target.
      std::string path = req.getURI().substr(0, req.getURI().find('?'));
      // downloadTokenForms decides from method and path whether the query and cookie forms count
      // here; the bearer form counts either way.
      bool allowed = service->androidAuthorized(req, qv::downloadTokenForms(req.getMethod(), path));
      if (!allowed) return qv::sendError(resp, 401, std::string(qv::developerTokenInvalid));
      qv::sendJSON(resp, 200, qv::json::Value::object());
    });
  ASSERT_TRUE(service->start());
  port = service->port();
  const std::string t = service->token;
  const std::string cookie = std::string("Cookie: other=1; ") + qv::developerTokenCookie + "=" + t;
  // downloadGet stands for a GET on one of downloadRoutes; a POST there, or any method on another
  // path, is refused.
  enum Accepts { always, downloadGet, never };
  struct Form {
    const char* label;
    std::string query;
    std::vector<std::string> headers;
    Accepts accepts;
  };
  // "One digit more" catches a comparison that stops at the token's length. With a doubled query
  // the first value decides, even if the second is right. The cookie needs the browser's word that
  // the request is same-origin: same-site is not enough, since pages on other ports of the same
  // host count as that too.
  const Form forms[] = {
      {"bearer", "", {"Authorization: Bearer " + t}, always},
      {"lower-case scheme", "", {"Authorization: bearer " + t}, never},
      {"one digit more", "", {"Authorization: Bearer " + t + "0"}, never},
      {"bearer alone", "", {"Authorization: Bearer "}, never},
      {"query", "?token=" + t, {}, downloadGet},
      {"doubled query, right first", "?token=" + t + "&token=bad", {}, downloadGet},
      {"doubled query, right second", "?token=bad&token=" + t, {}, never},
      {"cookie, same-origin", "", {cookie, "Sec-Fetch-Site: same-origin"}, downloadGet},
      {"cookie, same-site", "", {cookie, "Sec-Fetch-Site: same-site"}, never},
      {"cookie alone", "", {cookie}, never},
      {"nothing", "", {}, never},
  };
  std::vector<std::string> paths(std::begin(downloadRoutes), std::end(downloadRoutes));
  // "/api/file/save" is the counterexample outside the download list: there the query and cookie
  // forms must fail even for GET.
  paths.push_back("/api/file/save");
  for (const auto& path : paths) {
    bool download = path != "/api/file/save";
    for (const auto& f : forms) {
      for (const char* method : {"GET", "POST"}) {
        bool expected = f.accepts == always || (f.accepts == downloadGet && download && std::string(method) == "GET");
        auto r = request(port, method, path + f.query, f.headers);
        EXPECT_EQ(r.status, expected ? 200 : 401) << method << " " << path << " with " << f.label;
        if (!expected) {
          EXPECT_EQ(r.body, "{\"error\":\"开发访问凭证无效\"}\n") << path << " " << f.label;
        }
      }
    }
  }
}

TEST_F(DeveloperService, WithoutATokenEveryFormIsRefused) {
  auto s = make();  // never started: the token is empty
  ASSERT_EQ(s->token, "");
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"empty bearer", "/api/file/get", {{"Authorization", "Bearer "}}},
      {"bearer and blanks", "/api/file/get", {{"Authorization", "Bearer  "}}},
      {"empty query", "/api/file/get?token=", {}},
      {"empty cookie", "/api/file/get", {{"Cookie", std::string(qv::developerTokenCookie) + "="}, {"Sec-Fetch-Site", "same-origin"}}},
  };
  for (const auto& c : cases) {
    // The service isn't listening, so requests are built in memory and handed straight to the
    // checks.
    Poco::Net::HTTPRequest req("GET", c.target, "HTTP/1.1");
    req.setHost("127.0.0.1", 9090);
    // The origin matches the host, so the WebSocket check can't refuse because of it and has to
    // refuse because of the empty token. Likewise, true below admits the query and cookie forms,
    // which leaves the empty credential as the reason.
    req.set("Origin", "http://127.0.0.1:9090");
    for (const auto& [k, v] : c.headers) req.add(k, v);
    EXPECT_FALSE(s->androidAuthorized(req, true)) << c.label;
    EXPECT_FALSE(s->androidCookie(req)) << c.label;
    EXPECT_FALSE(s->webSocketAuthorized(req)) << c.label;
    EXPECT_FALSE(s->bearerAuthorized(req)) << c.label;
  }
}

// HTTP trims a header value's blanks on the wire; a caller handing over a value as it is
// still gets the exact comparison.
TEST_F(DeveloperService, TheBearerFormIsComparedWithoutTrimming) {
  startService();
  const std::string t = service->token;
  struct Case {
    std::string value;
    bool accepted;
  };
  // One extra blank in any of the three places, or a token without its first digit, is enough to
  // be refused.
  const Case cases[] = {{"Bearer " + t, true}, {"Bearer " + t + " ", false}, {" Bearer " + t, false},
                        {"Bearer  " + t, false}, {"Bearer " + t.substr(1), false}};
  for (const auto& c : cases) {
    Poco::Net::HTTPRequest req("GET", "/api/file/save", "HTTP/1.1");
    req.set("Authorization", c.value);
    EXPECT_EQ(service->androidAuthorized(req, false), c.accepted) << "[" << c.value << "]";
    EXPECT_EQ(service->bearerAuthorized(req), c.accepted) << "[" << c.value << "]";
  }
}

TEST_F(DeveloperService, AWebSocketNeedsItsOwnOriginAndACookieOrQueryToken) {
  service = make();
  service->handle("/log/", [this](HTTPServerRequest& req, HTTPServerResponse& resp) {
    // The check comes before the session object is made, while a plain 401 can still be sent in
    // place of the upgrade.
    if (!service->webSocketAuthorized(req))
      return qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "开发访问凭证无效");
    qv::web::WebSocketSession ws(req, resp);
    ws.close(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
    ws.finish();
  });
  ASSERT_TRUE(service->start());
  port = service->port();
  const std::string t = service->token;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> upgrade = {"Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* label;
    std::string query;
    std::vector<std::string> headers;
    int status;
  };
  // The origin must equal the scheme, host and port that the request itself names, so localhost is
  // refused although it reaches the same server. A bearer header alone doesn't count here. Of two
  // cookies with the same name the first decides, so the right one behind a wrong one fails.
  const Case cases[] = {
      {"origin names the host by name", "?token=" + t, {"Origin: http://localhost:" + std::to_string(port)}, 401},
      {"no origin", "?token=" + t, {}, 401},
      {"https origin over http", "?token=" + t, {"Origin: https://" + host}, 401},
      {"matching origin, cookie alone", "",
       {"Origin: http://" + host, std::string("Cookie: ") + qv::developerTokenCookie + "=" + t}, 101},
      {"matching origin, query", "?token=" + t, {"Origin: http://" + host}, 101},
      {"matching origin, bearer alone", "", {"Origin: http://" + host, "Authorization: Bearer " + t}, 401},
      {"matching origin, wrong cookie first", "",
       {"Origin: http://" + host, std::string("Cookie: ") + qv::developerTokenCookie + "=x; " + qv::developerTokenCookie + "=" + t},
       401},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = upgrade;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    // The upgrade needs "Connection: Upgrade"; the helper's "close" would refuse it.
    int fd = connectTo(port);
    std::string text = "GET /log/demo" + c.query + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    sendAll(fd, text + "\r\n");
    auto r = readReply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

// ---------------------------------------------------------------- limits and close

TEST_F(DeveloperService, TheHeaderLimitCoversHeadersButNotABodyThatComesLater) {
  auto o = loopbackOptions();
  o.headerLimit = 300ms;
  service = make(o);
  service->handle("/api/", [](HTTPServerRequest& req, HTTPServerResponse& resp) {
    auto v = qv::decodeBody(req);
    if (!v) return qv::sendError(resp, 400, v.error());
    qv::sendJSON(resp, 200, *v);
  });
  ASSERT_TRUE(service->start());
  port = service->port();

  int slowHead = connectTo(port);
  // The blank line is left out, so the head stays unfinished and the header limit keeps running.
  sendAll(slowHead, "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto cut = readReply(slowHead);  // the server gives up on the unfinished head
  EXPECT_TRUE(cut.closedEarly);
  ::close(slowHead);

  int slowBody = connectTo(port);
  // This head is complete, so the header limit is done with. The announced 8 bytes are the seven
  // of {"a":1} and its line feed, sent after the pause.
  sendAll(slowBody, "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
  std::this_thread::sleep_for(900ms);  // three header limits: the body must still be read
  sendAll(slowBody, "{\"a\":1}\n");
  auto r = readReply(slowBody);
  ::close(slowBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}\n");
}

TEST_F(DeveloperService, CloseCutsAnIdleAndAStalledClientAtItsLimitAndFreesThePort) {
  service = make();
  service->handle("/api/", [](HTTPServerRequest& req, HTTPServerResponse& resp) {
    auto v = qv::decodeBody(req);
    // A body cut off by close makes decodeBody fail; the handler then answers with a default value
    // and can return.
    qv::sendJSON(resp, 200, v ? *v : qv::json::Value());
  });
  ASSERT_TRUE(service->start());
  port = service->port();

  int idle = connectTo(port);
  // HTTP/1.1 keeps the connection open unless told otherwise, so after the answer this client sits
  // idle.
  sendAll(idle, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);  // answered, and kept alive
  int stalled = connectTo(port);
  // Announces 100 bytes and sends 5, which leaves the handler waiting inside decodeBody.
  sendAll(stalled, "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"a\":");
  // Without this wait, close could run before the server has taken up the second connection, and
  // there would be no stalled request to time.
  ASSERT_TRUE(eventually([&] { return service->server && service->server->currentConnections() >= 2; }, 10s));

  auto began = std::chrono::steady_clock::now();
  service->close();
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the request was not cut at once, with 100 ms of slack below three
  // seconds; the upper one shows that close doesn't wait for the client.
  EXPECT_GE(took, 2900ms);  // the stalled request had its three seconds
  EXPECT_LT(took, 10s);

  int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections that the server closed can linger in TIME_WAIT and would make a plain bind fail.
  // On Linux this option passes over those but not over a socket still listening, so a successful
  // bind shows that the listener is gone.
  int one = 1;
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port is still held";
  ::close(again);
  ::close(idle);
  ::close(stalled);
}

}  // namespace
