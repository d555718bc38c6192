/*
 * Drives the developer service through real loopback sockets and through direct method calls, and
 * checks its replies byte by byte. In the first half a fixture builds a service over an in-memory
 * page tree, handlers are registered, start() picks the port, and raw HTTP text goes to that port
 * so that malformed or half-sent requests can be made. Handlers go in before start(), the port and
 * token are read after it, and TearDown closes the service while the fixture's members still
 * exist. The second half leaves the service unstarted and works on project folders, creation jobs
 * and child processes below a temporary directory.
 */
#include "workspace/developer.h"
#include "workspace/routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/resources.h"
#include "common/app_info.h"
#include "support/hostile_client.h"
#include "support/ports.h"
#include "support/raw_http.h"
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

using Reply = qv::testing::RawReply;
using qv::testing::connectLoopback;
using qv::testing::sendAll;
using qv::testing::KeptAlive;
using qv::testing::withoutDate;

// Reads until the peer closes (or 20 s pass) and splits the reply.
Reply readReply(int fd) { return qv::testing::readRawReply(fd, 20s); }

// One request on its own connection; "Connection: close" is added to the given headers.
Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers = {}, const std::string& body = "") {
  // A failed connection gives back a default Reply, so the failure shows up in the caller's own
  // status check.
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // A POST with an empty body still announces "Content-Length: 0", so the server knows that no
  // body follows. A GET with an empty body sends no length at all.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  sendAll(fd, text);
  Reply r = readReply(fd);
  ::close(fd);
  return r;
}

// ---------------------------------------------------------------- the service under test

// Bytes that differ along the file, so a piece sent twice or out of order shows.
std::string patterned(size_t size) {
  std::string out;
  out.reserve(size);
  // Joins the counting numbers with commas until the text is long enough, then cuts it to size.
  // For size 5 the text grows "0,", "0,1,", "0,1,2," and is cut to "0,1,2".
  for (size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
  out.resize(size);
  return out;
}

// Keys have no leading slash, and both "website/index.html" and "index.html" exist with different
// text, so a mix-up of the two pages shows. The map is constant and lives as long as the program,
// which lets pageTree hand out views into its values. std::less<> allows a lookup by string_view
// without building a string first.
const std::map<std::string, std::string, std::less<>> fixtureTree = {
    {"website/index.html", "<!doctype html><title>landing</title>"},
    {"assets/big.js", patterned(3 * 1024 * 1024 + 17)},
    // More than the kernel buffers of both ends hold: a reader that stops holds its reply.
    {"assets/huge.js", std::string(32 * 1024 * 1024, 'h')},
    {"website/app.js", "console.log('workspace');"},
    {"website/editor/index.html", "<p>editor</p>"},
    {"assets/site.css", "body{}"},
    {"index.html", "<p>main window page</p>"},
};

qv::developerServiceOptions loopbackOptions() {
  qv::developerServiceOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests don't compete for a fixed one. The chosen
  // number is known only after start(), through service->port().
  o.port = 0;
  // nullopt means that the tree has no such path. The routes turn that into a 404 for a static
  // file and into a 500 for the landing page.
  o.pageTree = [](std::string_view path) -> std::optional<std::string_view> {
    auto it = fixtureTree.find(path);
    if (it == fixtureTree.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  // With no routed address and no interfaces, the LAN address doesn't depend on the machine the
  // tests run on. A test that needs one supplies its own probe or interface list.
  o.routeProbe = [] { return std::optional<std::string>(); };
  o.interfaces = [] { return std::vector<qv::networkInterface>{}; };
  return o;
}

class DeveloperService : public ::testing::Test {
 protected:
  // The project root isn't created here: start() has to make it, and one test checks its mode
  // afterwards. Two services made in the same test share this root but not a token.
  std::shared_ptr<qv::developerService> make(qv::developerServiceOptions o = loopbackOptions()) {
    return qv::newDeveloperService((dir / "data/projects").string(), "", std::move(o));
  }
  // An ASSERT inside leaves this helper by a plain return, which is why it returns void. The port
  // is stored here because most tests build their requests from it.
  void startService(qv::developerServiceOptions o = loopbackOptions()) {
    service = make(std::move(o));
    auto st = service->start();
    ASSERT_TRUE(st) << st.error().message();
    port = service->port();
    ASSERT_GT(port, 0);
  }
  // Started with "/api/" answering the JSON body it was sent.
  void startEcho(qv::developerServiceOptions o = loopbackOptions()) {
    service = make(std::move(o));
    // The handler captures the fixture, which stays valid because TearDown closes the service
    // before the members are destroyed. The counter goes up before decodeBody, so a request whose
    // body is still incomplete is already counted. A body that can't be decoded is answered with
    // 200 and a null value.
    service->handle("/api/", [this](HTTPServerRequest& req, HTTPServerResponse& resp) {
      ++requestsBegun;
      auto v = qv::decodeBody(req);
      qv::sendJSON(resp, 200, v ? *v : qv::json::Value());
    });
    auto st = service->start();
    ASSERT_TRUE(st) << st.error().message();
    port = service->port();
  }
  // Some tests have already closed the service themselves, so close() runs a second time here and
  // must accept that. A test that has let its service go leaves the pointer null.
  void TearDown() override {
    if (service) service->close();
  }

  // Declared before the service, so it is destroyed after it: the folder is still there while the
  // service is being released.
  TempDir dir;
  std::shared_ptr<qv::developerService> service;
  int port = 0;
  // Requests the echo handler has begun: a connection counts before its head is read, so a
  // test of a request in progress waits for this, not only for the connection.
  std::atomic<int> requestsBegun{0};
};

// ---------------------------------------------------------------- start and info

TEST_F(DeveloperService, APortHeldElsewhereMovesTheServiceAndItsURLs) {
  // The zeroed sin_port makes the system choose a free port for this listener, and getsockname
  // reads it back. The socket stays open until the end of the test, because the service must find
  // the port taken when it starts.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  int heldPort = ntohs(a.sin_port);

  auto o = loopbackOptions();
  o.port = heldPort;
  o.interfaces = [] { return std::vector<qv::networkInterface>{{"eth0", true, false, true, {"192.168.7.9"}}}; };
  // A service that was made but not started reports an error and gives no URLs, even though an
  // interface with a private address is present. The options are copied here since the same ones
  // start the fixture's service below.
  auto before = make(o);
  auto early = before->info();
  EXPECT_EQ(early.error, "开发服务尚未启动");
  EXPECT_EQ(early.localUrl, "");
  EXPECT_EQ(early.lanUrl, "");

  startService(o);
  EXPECT_NE(port, heldPort);
  auto info = service->info();
  EXPECT_EQ(info.error, "");
  // The token follows a "#", and a browser doesn't send that part of a URL to the server. The page
  // has to read it from the address and pass it on itself.
  EXPECT_EQ(info.localUrl, "http://127.0.0.1:" + std::to_string(port) + "/index.html#token=" + service->token);
  EXPECT_EQ(info.lanUrl, "http://192.168.7.9:" + std::to_string(port) + "/index.html#token=" + service->token);
  EXPECT_THAT(service->token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(request(port, "GET", "/").status, 200);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/projects").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder that start() created
  // is open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = make();
  ASSERT_TRUE(second->start());
  EXPECT_NE(second->token, service->token);
  second->close();
  ::close(held);
}

TEST_F(DeveloperService, AFileWhereTheProjectRootMustBeFailsTheStartAndInfoSaysWhy) {
  // A plain file named "data" stands where a folder is needed, so "data/projects" can't be created
  // below it. The failure text must be the same from start() and from info(), and the token must
  // stay empty, which later tests rely on to have every form refused.
  dir.write("data", "a file, not a folder");
  auto s = make();
  auto st = s->start();
  ASSERT_FALSE(st);
  auto info = s->info();
  EXPECT_EQ(info.error, st.error().message());
  EXPECT_THAT(info.error, ::testing::HasSubstr("创建工程目录失败"));
  EXPECT_EQ(info.localUrl, "");
  EXPECT_EQ(info.lanUrl, "");
  EXPECT_EQ(s->token, "");
}

// Checks the choice of LAN address without starting a service. A routed address wins if it is
// private; otherwise the interfaces are searched in order for the first private IPv4 address, and
// an empty string means that there is none.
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
    // Both probes refer to the current row. That holds because the service made from them ends
    // with the same turn of the loop.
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
  // A pattern ending in a slash takes the paths below it, while one without takes its exact path
  // and nothing more. The handler answers with its own pattern, so the reply names the handler
  // that was chosen. The pattern is captured by value because the loop variable is gone before the
  // requests arrive.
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
  // "/api/file" lacks the final slash of "/api/file/", so it falls to "/api/". "/lsp/x" finds no
  // handler because "/lsp" is an exact pattern. The query takes no part in the match.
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
  // Both paths must give "website/index.html" from the tree, not the tree's own "index.html",
  // which holds a different page.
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
  // A path ending in a slash gets the index.html of that folder. The content type is compared by
  // its beginning, which leaves room for a charset after it.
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
  // Without the final slash the folder is answered with a redirect, since relative links in its
  // page would otherwise resolve against the parent folder. The query must survive the move.
  auto folder = request(port, "GET", "/website/editor?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "/website/editor/?x=1");
}

TEST_F(DeveloperService, StaticFilesAreAskedForAgainByTagAndTheLandingPageIsNeverKept) {
  startService();
  auto first = request(port, "GET", "/website/app.js");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  ASSERT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]+\""));
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  // Another file must have another tag. The landing page is sent with "no-store" and has no tag,
  // so a client has nothing to ask again with.
  EXPECT_NE(request(port, "GET", "/assets/site.css").header("ETag"), tag);
  EXPECT_EQ(request(port, "GET", "/").header("ETag"), "");
  struct Case {
    std::string ifNoneMatch;
    int status;
    std::string body;
  };
  // If-None-Match may hold a list, a weak form with W/ in front, or a star, and each of these
  // counts as a match. The last row cuts the final digit and the quote and then closes the quote
  // again, so "12ab" becomes "12a": the start of a tag isn't enough. A 304 has no body but still
  // carries the full tag.
  const Case cases[] = {
      {tag, 304, ""},
      {"\"other\", W/" + tag, 304, ""},
      {"*", 304, ""},
      {"\"other\"", 200, fixtureTree.at("website/app.js")},
      {tag.substr(0, tag.size() - 2) + "\"", 200, fixtureTree.at("website/app.js")},
  };
  for (const auto& c : cases) {
    auto r = request(port, "GET", "/website/app.js", {"If-None-Match: " + c.ifNoneMatch});
    EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(r.body, c.body) << c.ifNoneMatch;
    EXPECT_EQ(r.header("ETag"), tag) << c.ifNoneMatch;
  }
  // A tag names the bytes: the large file sent whole is the one its tag says.
  auto big = request(port, "GET", "/assets/big.js");
  EXPECT_EQ(big.body, fixtureTree.at("assets/big.js"));
  EXPECT_EQ(request(port, "GET", "/assets/big.js", {"If-None-Match: " + big.header("ETag")}).status, 304);
}

// A reply bigger than the socket takes at once, to a client that reads slowly, arrives
// whole and in order; HEAD announces the length and sends nothing after its head, so the
// next reply on the connection starts where it should.
TEST_F(DeveloperService, WholeRepliesKeepTheirBytesAndTheConnectionInStep) {
  startService();
  // A KeptAlive holds the socket and the bytes read beyond the reply last taken. Each next()
  // begins with those leftovers, so a server that sends too much or too little puts all later
  // replies out of step.
  KeptAlive c{connectLoopback(port), ""};
  // The small receive buffer makes the server's sends fill up early, so the 3 MiB body has to
  // leave in many pieces.
  int small = 4096;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string& big = fixtureTree.at("assets/big.js");
  // Three requests go out in one send, before any reply is read. The server has to answer them in
  // this order on the one connection.
  sendAll(c.fd, "GET /assets/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "HEAD /assets/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /assets/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto first = c.next();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(first.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
  EXPECT_TRUE(first.body == big) << "the body differs from the file";
  // The true tells the reader that this reply answers a HEAD. Without it next() would take the
  // announced Content-Length as bytes to wait for and swallow the reply that follows.
  auto head = c.next(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
  auto after = c.next();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, fixtureTree.at("assets/site.css"));
  ::close(c.fd);
}

// A kept-alive connection's first request is a worker's, its next ones the event loop's (for
// a page or file that exists): both replies are the same bytes but for the Date, for each
// kind of reply the routes give, from the given tree and from the embedded one.
TEST_F(DeveloperService, RepliesOnTheEventLoopAreTheRoutesReplies) {
  startService();
  // The tag is fetched ahead on its own connection because the rows below need it for the 304
  // case.
  const std::string tag = request(port, "GET", "/website/app.js").header("ETag");
  ASSERT_FALSE(tag.empty());
  struct Row {
    std::string method, target, headers;
    int status;
  };
  const std::vector<Row> rows = {
      {"GET", "/website/app.js", "", 200},
      {"GET", "/website/app.js", "If-None-Match: " + tag + "\r\n", 304},
      {"GET", "/website/app.js", "If-None-Match: \"other\"\r\n", 200},
      {"HEAD", "/assets/big.js", "", 200},
      {"GET", "/assets/big.js", "", 200},
      {"GET", "/website/", "", 200},
      {"GET", "/", "", 200},
      {"GET", "/index.html", "", 200},
      {"GET", "/website/missing.js", "", 404},
      {"GET", "/website/editor", "", 301},
  };
  // Sends the same text twice on one connection and waits for the first reply before the second
  // request goes out, so the second arrives on a connection already kept alive. The port is a
  // parameter because the service is started again further down, on a port of its own.
  auto compare = [](int port, const Row& row) {
    SCOPED_TRACE(row.method + " " + row.target + " " + row.headers);
    KeptAlive c{connectLoopback(port), ""};
    const std::string text = row.method + " " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n";
    sendAll(c.fd, text);
    auto byWorker = c.next(row.method == "HEAD");
    sendAll(c.fd, text);
    auto byLoop = c.next(row.method == "HEAD");
    EXPECT_EQ(byWorker.status, row.status);
    EXPECT_EQ(byLoop.status, row.status);
    EXPECT_EQ(withoutDate(byLoop.head), withoutDate(byWorker.head));
    EXPECT_TRUE(byLoop.body == byWorker.body) << byLoop.body.size() << " bytes against " << byWorker.body.size();
    ::close(c.fd);
  };
  for (const auto& row : rows) compare(port, row);

  // The embedded tree: its large files go by sendfile from their copies.
  service->close();
  // Without a pageTree the service serves the pages built into the program. The first service is
  // closed before this because startService replaces the pointer.
  auto embedded = loopbackOptions();
  embedded.pageTree = nullptr;
  startService(embedded);
  std::string largest;
  size_t largestSize = 0;
  for (const auto& path : qv::resources::list("frontend/dist/assets/"))
    if (auto body = qv::resources::find(path); body && body->size() > largestSize) {
      // Cuts "frontend/dist" from the resource path and keeps the slash:
      // "frontend/dist/assets/x.js" becomes the target "/assets/x.js".
      largest = path.substr(std::string("frontend/dist").size());
      largestSize = body->size();
    }
  // Makes sure that the chosen file is a large one. If the built-in files shrank below this size,
  // the comparison would no longer cover the path that large files take.
  ASSERT_GT(largestSize, 64u * 1024);
  compare(port, {"GET", largest, "", 200});
  compare(port, {"GET", "/index.html", "", 200});
}

// Handlers see both ends of their own connection, request after request.
TEST_F(DeveloperService, EachRequestKnowsBothEndsOfItsConnection) {
  service = make();
  service->handle("/api/", [](HTTPServerRequest& req, HTTPServerResponse& resp) {
    qv::sendJSON(resp, 200, qv::json::Value{{"client", req.clientAddress().toString()},
                                            {"server", req.serverAddress().toString()}});
  });
  ASSERT_TRUE(service->start());
  port = service->port();
  std::vector<KeptAlive> conns;
  // Two connections take turns over two rounds. An address remembered from the other connection,
  // or from an earlier request, would show up as the wrong port.
  for (int i = 0; i < 2; ++i) conns.push_back({connectLoopback(port), ""});
  for (int round = 0; round < 2; ++round) {
    for (auto& c : conns) {
      // The client's own end has a port chosen by the system, so it's read from the socket. The
      // handler must report exactly this address as the client's.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ASSERT_EQ(::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
      sendAll(c.fd, "GET /api/who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      auto r = c.next();
      ASSERT_EQ(r.status, 200);
      auto v = qv::json::parse(r.body);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["client"], "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
      EXPECT_EQ((*v)["server"], "127.0.0.1:" + std::to_string(port));
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

TEST_F(DeveloperService, StaticPathsThatCouldLeaveTheirFolderAreRefused) {
  startService();
  // The escapes stand for a dot (%2e), a slash (%2f), a backslash (%5c) and a zero byte (%00), so
  // the check has to hold for the decoded path. "/website/./app.js" and
  // "/assets/%2e%2e/website/index.html" would lead to files that exist if they were tidied up;
  // they are refused instead. The answer is the same 404 that a missing file gets.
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
  // An empty tree. Any other static file would be a 404 here, but the landing page is part of the
  // program, so its absence counts as the server's own failure.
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
    // The callback names the fields to read, and decodeBody returns a status that covers both the
    // syntax and the types. The names are matched without regard to case, since "NAME" fills name
    // in one of the rows.
    auto st = qv::decodeBody(req, [&](qv::json::Reader& r) {
      r.field("name", name);
      r.field("count", count);
    });
    if (!st) return qv::sendError(resp, 400, st.error());
    qv::sendJSON(resp, 200, qv::json::Value{{"name", name}, {"count", count}});
  });
  ASSERT_TRUE(service->start());
  port = service->port();
  // The text around the letters takes 9 bytes before and 2 after. The first body is therefore 11
  // bytes over the limit, and the second, with 12 letters fewer than the limit, ends 1 byte below
  // it. The long one is cut at the limit and so gives the same message as a body that stops
  // halfway.
  std::string big = "{\"name\":\"" + std::string(qv::developerBodyLimit, 'x') + "\"}";
  std::string fits = "{\"name\":\"" + std::string(qv::developerBodyLimit - 12, 'y') + "\"}";
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string contains;
  };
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
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.label << ": " << r.body.substr(0, 300);
    if (c.status == 400) {
      // Holds even for the body of more than the limit: the error text stays short however much
      // was sent.
      EXPECT_LT(r.body.size(), 300u) << c.label << ": an error never echoes the body";
    }
  }
  // A body over the limit is answered once, and the reply says the connection ends with it:
  // the rest of the body is never read as a request.
  for (size_t size : {size_t(3) << 20, qv::developerBodyLimit + 1}) {
    SCOPED_TRACE(size);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // Sends from its own thread, because the server stops reading partway. A blocking send could
    // then fill the buffers and keep the test from reading the reply that is already there.
    std::thread sender([&] {
      // The opening text is 9 bytes long, so size - 9 letters make the body exactly as long as
      // announced. The JSON string is left unclosed.
      sendAll(fd, "POST /api/decode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                      "\r\n\r\n{\"name\":\"" + std::string(size - 9, 'x'));
    });
    KeptAlive conn{fd, ""};
    Reply r = conn.next();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Poco::icompare(r.header("Connection"), "close"), 0) << r.header("Connection");
    ::shutdown(fd, SHUT_WR);  // a sender the server stopped reading gives up
    sender.join();
    long long more = qv::testing::drainUntilClosed(fd, 30s);
    // Bytes after the first reply can sit in two places: in what next() read too far and in what
    // arrives until the connection closes. Both must be empty.
    EXPECT_EQ(conn.pending.size() + more, 0u) << conn.pending.substr(0, 100) << "... after the one reply";
    ::close(fd);
  }
}

// A handler that reads none of a small body: the body is taken in after the reply and the
// connection goes on with the next request.
TEST_F(DeveloperService, ABodyLeftUnreadIsNotTakenForTheNextRequest) {
  service = make();
  service->handle("/skip/", [](HTTPServerRequest&, HTTPServerResponse& resp) {
    qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_OK, "skipped\n");
  });
  ASSERT_TRUE(service->start());
  // The body is itself a well-formed request. Three requests could be read from the bytes sent,
  // but only two are there, so a third reply would mean that the unread body was parsed as a
  // request.
  const std::string smuggled = "GET /skip/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  KeptAlive conn{connectLoopback(service->port()), ""};
  sendAll(conn.fd, "POST /skip/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
                       "\r\n\r\n" + smuggled + "GET /skip/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(conn.next().status, 200);
  EXPECT_EQ(conn.next().status, 200);
  ::shutdown(conn.fd, SHUT_WR);
  long long more = qv::testing::drainUntilClosed(conn.fd, 30s);
  EXPECT_EQ(conn.pending.size() + more, 0u) << "the body was answered as a request of its own: " << conn.pending;
  ::close(conn.fd);
}

// ---------------------------------------------------------------- token checks

const char* const downloadRoutes[] = {
    "/api/file/get",          "/api/file/getpicture",    "/api/file/download",
    "/api/model/export",      "/api/model/exportplug",   "/api/model/exportwqv",
    "/api/tool/yolo/export",  "/api/model/exportstatus", "/api/model/openexportfolder",
};

// Runs 18 ways of carrying the token against ten paths with GET and POST, which makes 360
// requests. The bearer form works everywhere. The query and the cookie count for a GET of one of
// the nine download routes and nowhere else.
TEST_F(DeveloperService, EachTokenFormCountsOnlyWhereItIsAccepted) {
  service = make();
  for (const char* prefix : {"/api/file/", "/api/model/", "/api/tool/"})
    service->handle(prefix, [this](HTTPServerRequest& req, HTTPServerResponse& resp) {
      // Without a query, find returns npos and substr keeps the whole target. The path must be
      // bare because downloadTokenForms decides by method and path.
      std::string path = req.getURI().substr(0, req.getURI().find('?'));
      bool allowed = service->androidAuthorized(req, qv::downloadTokenForms(req.getMethod(), path));
      if (!allowed) return qv::sendError(resp, 401, std::string(qv::developerTokenInvalid));
      qv::sendJSON(resp, 200, qv::json::Value::object());
    });
  ASSERT_TRUE(service->start());
  port = service->port();
  const std::string t = service->token;
  const std::string cookie = std::string("Cookie: other=1; ") + qv::developerTokenCookie + "=" + t;
  // Puts "=?" after the third character of the token: "abcdef" becomes "abc=?def". A check that
  // used the parsed value, with those two characters dropped, would see the right token and let it
  // through.
  auto split = [&t](const std::string& before) { return before + t.substr(0, 3) + "=?" + t.substr(3); };
  enum Accepts { always, downloadGet, never };
  struct Form {
    const char* label;
    std::string query;
    std::vector<std::string> headers;
    Accepts accepts;
  };
  // Of two query tokens the first one decides, even if the second is right. A pair with a broken
  // escape such as %zz is skipped when it comes before the token, but a token that is itself
  // broken counts as none. The cookie needs Sec-Fetch-Site to be exactly "same-origin", because a
  // browser attaches cookies to requests that other sites cause.
  const Form forms[] = {
      {"bearer", "", {"Authorization: Bearer " + t}, always},
      {"lower-case scheme", "", {"Authorization: bearer " + t}, never},
      {"one digit more", "", {"Authorization: Bearer " + t + "0"}, never},
      {"bearer alone", "", {"Authorization: Bearer "}, never},
      {"query", "?token=" + t, {}, downloadGet},
      {"doubled query, right first", "?token=" + t + "&token=bad", {}, downloadGet},
      {"doubled query, right second", "?token=bad&token=" + t, {}, never},
      {"query after a pair that cannot be read", "?x=%zz&token=" + t, {}, downloadGet},
      {"query token that cannot be read", "?token=" + t + "%zz", {}, never},
      {"cookie, same-origin", "", {cookie, "Sec-Fetch-Site: same-origin"}, downloadGet},
      {"cookie, same-site", "", {cookie, "Sec-Fetch-Site: same-site"}, never},
      // The parser trims values and reads "=?" as the start of an encoded word, dropping it:
      // what is compared is the value as sent.
      {"cookie, same-origin and a blank", "", {cookie, "Sec-Fetch-Site: same-origin "}, never},
      {"cookie, same-origin split by =?", "", {cookie, "Sec-Fetch-Site: same-=?origin"}, never},
      {"cookie split by =?", "", {split("Cookie: " + std::string(qv::developerTokenCookie) + "="), "Sec-Fetch-Site: same-origin"}, never},
      {"bearer split by =?", "", {split("Authorization: Bearer ")}, never},
      {"bearer and a blank", "", {"Authorization: Bearer " + t + " "}, never},
      {"cookie alone", "", {cookie}, never},
      {"nothing", "", {}, never},
  };
  std::vector<std::string> paths(std::begin(downloadRoutes), std::end(downloadRoutes));
  // The one path outside the download routes. It shares the "/api/file/" handler with some of
  // them, so the difference comes from the path and not from the handler.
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
  // An empty token would equal the empty value that each of these forms carries, so a plain
  // comparison would accept them. The checks must refuse as long as the service has no token.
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
    // The requests are built in memory since no port is open. Host and Origin agree, so the
    // WebSocket check can't refuse for the origin and has to decide by the token. The true passed
    // to androidAuthorized switches the query and cookie forms on.
    Poco::Net::HTTPRequest req("GET", c.target, "HTTP/1.1");
    req.setHost("127.0.0.1", 9090);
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
  const Case cases[] = {{"Bearer " + t, true}, {"Bearer " + t + " ", false}, {" Bearer " + t, false},
                        {"Bearer  " + t, false}, {"Bearer " + t.substr(1), false}};
  for (const auto& c : cases) {
    Poco::Net::HTTPRequest req("GET", "/api/file/save", "HTTP/1.1");
    req.set("Authorization", c.value);
    // With false, the bearer form is the one form left, so both methods have to agree on each
    // value.
    EXPECT_EQ(service->androidAuthorized(req, false), c.accepted) << "[" << c.value << "]";
    EXPECT_EQ(service->bearerAuthorized(req), c.accepted) << "[" << c.value << "]";
  }
}

// The same on the wire, where the parser would trim the value before any check sees it: the
// header is compared as it arrived, on every request of a kept-alive connection.
TEST_F(DeveloperService, TheBearerFormIsComparedAsItArrived) {
  startService();
  const std::string t = service->token;
  struct Case {
    const char* what;
    std::string line;
    int status;
  };
  // /api/status is answered by the service's own routes, as no handler is registered here. The
  // name of the header is matched without regard to case and the blank after the colon is
  // optional, but from "Bearer" to the end of the line each character counts. A folded value
  // continues on the next line and is refused as well.
  const Case cases[] = {
      {"exact", "Authorization: Bearer " + t, 200},
      {"no blank after the colon", "Authorization:Bearer " + t, 200},
      {"the name in lower case", "authorization: Bearer " + t, 200},
      {"a trailing blank", "Authorization: Bearer " + t + " ", 401},
      {"a trailing tab", "Authorization: Bearer " + t + "\t", 401},
      {"a folded value", "Authorization: Bearer " + t + "\r\n x", 401},
      {"the scheme in lower case", "Authorization: bearer " + t, 401},
      {"two blanks after the scheme", "Authorization: Bearer  " + t, 401},
  };
  for (const auto& c : cases) {
    auto r = request(port, "GET", "/api/status", {c.line});
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // One connection: a request with a body, one whose head is near the largest taken, then one
  // with a trailing blank and an exact one: each is read where it begins.
  KeptAlive kept{connectLoopback(port), ""};
  const std::string body = "{\"project\":\"x\"}";
  // Each line is 7011 bytes long. Nine come to 63,099 bytes, which with the other headers stays
  // below 65,536; ten come to 70,110 and go over it.
  auto padding = [](int lines) {
    std::string p;
    for (int i = 0; i < lines; ++i) p += "X-Pad-" + std::to_string(i) + ": " + std::string(7000, 'p') + "\r\n";
    return p;
  };
  // Four requests in one send. The expected row of 400, 401, 401, 200 works as a position check:
  // if the body or the long head were measured wrongly, a later request would be judged by another
  // one's header.
  sendAll(kept.fd, "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding(9) + "Authorization: Bearer " + t +
                       " \r\n\r\n"
                       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t + " \r\n\r\n"
                       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t + "\r\n\r\n");
  EXPECT_EQ(kept.next().status, 400);  // authorised, and nothing runs to stop
  EXPECT_EQ(kept.next().status, 401);
  EXPECT_EQ(kept.next().status, 401);
  EXPECT_EQ(kept.next().status, 200);
  ::close(kept.fd);
  // A head over 64 KiB could not be read as sent: it is refused whatever it carries, and its
  // connection ends with the reply.
  for (const std::string& line : {"Authorization: Bearer " + t + " ", "Authorization: Bearer " + t}) {
    KeptAlive big{connectLoopback(port), ""};
    // A second request with the exact token follows in the same send. The status of 0 below shows
    // that it gets no answer, because the connection ended with the refusal.
    sendAll(big.fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding(10) + line + "\r\n\r\n"
                    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t + "\r\n\r\n");
    Reply r = big.next();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(Poco::icompare(r.header("Connection"), "close"), 0) << r.header("Connection");
    EXPECT_EQ(big.next().status, 0) << "a reply after the refusal";
    ::close(big.fd);
  }
}

TEST_F(DeveloperService, AWebSocketNeedsItsOwnOriginAndACookieOrQueryToken) {
  service = make();
  service->handle("/log/", [this](HTTPServerRequest& req, HTTPServerResponse& resp) {
    // The check comes before the upgrade, while an ordinary HTTP reply can still be sent.
    if (!service->webSocketAuthorized(req))
      return qv::web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "开发访问凭证无效");
    qv::web::WebSocketSession ws(req, resp);
    // The session is closed right after the handshake. readReply reads until the peer closes, so
    // an open session would hold it for its full 20 seconds.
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
  // The Origin must match the Host header in scheme, name and port, so "localhost" doesn't stand
  // for 127.0.0.1. A bearer header isn't enough, as browser scripts can't set one on a WebSocket.
  // The cookie's name is case-sensitive, quotes around its value are removed, and the first cookie
  // of that name decides.
  const Case cases[] = {
      {"origin names the host by name", "?token=" + t, {"Origin: http://localhost:" + std::to_string(port)}, 401},
      {"no origin", "?token=" + t, {}, 401},
      {"https origin over http", "?token=" + t, {"Origin: https://" + host}, 401},
      {"matching origin, cookie alone", "",
       {"Origin: http://" + host, std::string("Cookie: ") + qv::developerTokenCookie + "=" + t}, 101},
      {"matching origin, query", "?token=" + t, {"Origin: http://" + host}, 101},
      {"matching origin, query after a pair that cannot be read", "?x=%G1&token=" + t, {"Origin: http://" + host}, 101},
      {"matching origin, bearer alone", "", {"Origin: http://" + host, "Authorization: Bearer " + t}, 401},
      {"matching origin, the cookie's name in capitals", "",
       {"Origin: http://" + host, "Cookie: QUORVIX_DEV_TOKEN=" + t}, 401},
      {"matching origin, the cookie among others, quoted", "",
       {"Origin: http://" + host, std::string("Cookie: a=1;  ") + qv::developerTokenCookie + "=\"" + t + "\"; b=2"}, 101},
      {"matching origin, wrong cookie first", "",
       {"Origin: http://" + host, std::string("Cookie: ") + qv::developerTokenCookie + "=x; " + qv::developerTokenCookie + "=" + t},
       401},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = upgrade;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    // The upgrade needs "Connection: Upgrade"; the helper's "close" would refuse it.
    int fd = connectLoopback(port);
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
  // Short enough to test both sides: a head that is never finished must be cut, while a body that
  // arrives later than this must still be accepted.
  o.headerLimit = 300ms;
  service = make(o);
  service->handle("/api/", [](HTTPServerRequest& req, HTTPServerResponse& resp) {
    auto v = qv::decodeBody(req);
    if (!v) return qv::sendError(resp, 400, v.error());
    qv::sendJSON(resp, 200, *v);
  });
  ASSERT_TRUE(service->start());
  port = service->port();

  int slowHead = connectLoopback(port);
  sendAll(slowHead, "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto cut = readReply(slowHead);  // the server gives up on the unfinished head
  EXPECT_TRUE(cut.closedEarly);
  ::close(slowHead);

  int slowBody = connectLoopback(port);
  // The head is complete and promises 8 bytes, so the handler starts and waits inside decodeBody.
  // The 8 bytes sent later include the line feed, which sendJSON also puts at the end of its
  // reply, so both texts are equal.
  sendAll(slowBody, "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
  std::this_thread::sleep_for(900ms);  // three header limits: the body must still be read
  sendAll(slowBody, "{\"a\":1}\n");
  auto r = readReply(slowBody);
  ::close(slowBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}\n");
}

TEST_F(DeveloperService, CloseCutsAnIdleAndAStalledClientAtItsLimitAndFreesThePort) {
  startEcho();

  int idle = connectLoopback(port);
  sendAll(idle, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);  // answered, and kept alive
  int stalled = connectLoopback(port);
  // Promises 100 bytes and sends 5, which keeps the echo handler waiting inside decodeBody.
  sendAll(stalled, "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"a\":");
  // Both connections must be counted and the stalled request must have reached its handler.
  // Otherwise close() could run before there is anything to wait for and return too early. The
  // idle connection asked for a page, so it adds nothing to requestsBegun.
  ASSERT_TRUE(eventually([&] { return service->server && service->server->connections() >= 2 && requestsBegun >= 1; }, 10s));

  auto began = std::chrono::steady_clock::now();
  service->close();
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound leaves a tenth of a second for clock differences.
  EXPECT_GE(took, 2900ms);  // the stalled request had its three seconds
  EXPECT_LT(took, 10s);

  EXPECT_TRUE(qv::testing::loopbackPortBinds(port)) << "the port is still held";
  ::close(idle);
  ::close(stalled);
}

// Closing lets idle connections go at once and answers a request in progress, which then
// ends its connection; close is done as soon as nothing runs, well before its limit.
TEST_F(DeveloperService, CloseEndsIdleConnectionsAtOnceAndAnswersTheRequestInProgress) {
  auto o = loopbackOptions();
  // The limit is far above what the test needs, so a close() that simply waited for it would break
  // the 50-second bound further down.
  o.closeLimit = 60s;
  startEcho(o);

  int idle = connectLoopback(port);
  sendAll(idle, "GET /website/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  KeptAlive kept{idle, ""};
  ASSERT_EQ(kept.next().status, 200);
  int busy = connectLoopback(port);
  // Sends 5 of the 8 promised bytes. The missing 3 follow after close() has begun, which proves
  // that a request in progress can still be completed.
  sendAll(busy, "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8\r\n\r\n{\"a\":");
  ASSERT_TRUE(eventually([&] { return service->server->connections() >= 2 && requestsBegun >= 1; }, 10s));

  auto began = std::chrono::steady_clock::now();
  // close() blocks until the busy request is answered, and that request needs more bytes from this
  // thread, so the two can't share a thread.
  std::thread closing([&] { service->close(); });
  // The idle connection ends while the other request still waits for its body.
  pollfd p{idle, POLLIN, 0};
  char byte;
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  // A recv of 0 means that the server closed the connection in an orderly way. It must come before
  // the busy request gets the rest of its body.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  sendAll(busy, "1}\n");
  auto r = readReply(busy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}\n");
  closing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 50s) << "close waited out its limit";
  EXPECT_EQ(service->server->connections(), 0u);
  ::close(idle);
  ::close(busy);
}

// ---------------------------------------------------------------- stalled and stuck clients

using qv::testing::closeAll;
using qv::testing::drainUntilClosed;
using qv::testing::replyBegun;
using qv::testing::stalledRequest;

// The extra text consists of whole header lines, each with its own line end, since the last "\r\n"
// added here closes the head.
std::string simpleGet(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Strangers that ask for a large file and never read, more than the places kept for them:
// their replies leave the workers, and a fresh load of the page without the token is answered
// at once, round after round, as is the page's authorised request.
TEST_F(DeveloperService, SlowReadersOfStaticFilesNeverLockOutThePage) {
  startService();
  std::vector<int> stalled;
  // Together this is as many stalled readers as both kinds of places hold, so the page must be
  // answered without relying on one of them being free.
  for (int i = 0; i < qv::developerBusyClients + qv::developerProbationConnections; ++i) {
    int fd = stalledRequest(port, simpleGet("/assets/huge.js"));
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  // Waits until each reply has started. From then on these clients hold a reply that can't finish,
  // which is the state the rounds below have to run against.
  for (int fd : stalled) ASSERT_TRUE(replyBegun(fd, 30s));
  // A round starts every 5 seconds for 40 seconds, at 0, 5 and so on up to 35, which makes the 8
  // rounds expected below. A page that took longer than its 5 seconds would also lower the count.
  const auto until = std::chrono::steady_clock::now() + 40s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    SCOPED_TRACE(rounds);
    const auto started = std::chrono::steady_clock::now();
    auto page = request(port, "GET", "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto status = request(port, "GET", "/api/status", {"Authorization: Bearer " + service->token});
    EXPECT_EQ(status.status, 200);
    ++rounds;
    std::this_thread::sleep_until(started + 5s);
  }
  EXPECT_GE(rounds, 8);
  // Without the token, nothing more than the page: the API still refuses.
  EXPECT_EQ(request(port, "GET", "/api/status").status, 401);
  closeAll(stalled);
}

// Every kind of reply has a send limit: a reader that takes nothing for that long loses its
// connection, the reply cut off.
TEST_F(DeveloperService, AReaderThatTakesNothingIsDroppedAtTheSendLimit) {
  auto o = loopbackOptions();
  o.replySendTimeout = 300ms;
  service = make(o);
  // Static, so the handlers can use it without a capture and it outlasts a handler still sending
  // when the test ends.
  static const std::string big(32 * 1024 * 1024, 'j');
  service->handle("/json/", [](HTTPServerRequest&, HTTPServerResponse& resp) {
    qv::sendJSON(resp, 200, qv::json::Value{{"text", big}});
  });
  service->handle("/stream/", [](HTTPServerRequest&, HTTPServerResponse& resp) {
    // The length is announced before the body, so a client can tell a reply that was cut off. The
    // exception from the failed send is expected and ends here, so that the connection's end is
    // the one result to check.
    resp.setContentLength64(static_cast<Poco::Int64>(big.size()));
    try {
      resp.send() << big << std::flush;
    } catch (const Poco::Exception&) {
    }
  });
  ASSERT_TRUE(service->start());
  port = service->port();

  for (const char* target : {"/assets/huge.js", "/json/x", "/stream/x"}) {
    SCOPED_TRACE(target);
    int fd = stalledRequest(port, simpleGet(target));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(replyBegun(fd, 30s));
    // Nothing is read until the server has let the connection go.
    EXPECT_TRUE(eventually([&] { return service->server->connections() == 0; }, 30s));
    // A negative result means that the connection was still open when the wait ended. Otherwise
    // the bytes that were already in the buffers come out, and they must be fewer than the whole
    // body.
    long long got = drainUntilClosed(fd, 30s);
    EXPECT_GE(got, 0) << "still open";
    EXPECT_LT(got, static_cast<long long>(big.size()));
    ::close(fd);
  }
}

// Close gives requests in progress their limit, then cancels what they wait for and stops
// waiting: neither a long operation on the service's contexts nor a handler that never
// looks at one keeps it.
TEST_F(DeveloperService, CloseStopsWaitingForBusyHandlersAfterItsLimit) {
  auto o = loopbackOptions();
  o.closeLimit = 500ms;
  service = make(o);
  // The handlers outlive this test's frame once close stops waiting for them: what they touch
  // is theirs.
  struct Shared {
    // The future is made from the promise in the member's initialiser, so the promise has to be
    // declared first.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> cancelled{false};
    std::atomic<int> entered{0};
  };
  auto shared = std::make_shared<Shared>();
  // The handler is stored inside the service. A shared pointer here would make the service keep
  // itself alive.
  std::weak_ptr<qv::developerService> weak = service;
  service->handle("/long/", [shared, weak](HTTPServerRequest&, HTTPServerResponse& resp) {
    ++shared->entered;
    if (auto s = weak.lock()) {
      auto ctx = s->projectRuntimeContext("demo");
      // The handler gives up its hold on the service before the long wait, so it waits on the
      // context alone.
      s.reset();
      // Cancelling has to end this wait early. The test looks for the flag for 30 seconds, well
      // below the two minutes, so a wait that simply ran out couldn't pass for a cancelled one.
      ctx->waitFor(2min);
      shared->cancelled = ctx->done();
    }
    qv::sendJSON(resp, 200, qv::json::Value::object());
  });
  service->handle("/stuck/", [shared](HTTPServerRequest&, HTTPServerResponse& resp) {
    ++shared->entered;
    shared->released.wait();
    qv::sendJSON(resp, 200, qv::json::Value::object());
  });
  ASSERT_TRUE(service->start());
  port = service->port();
  std::vector<int> busy;
  for (const char* target : {"/long/x", "/stuck/x"}) {
    busy.push_back(connectLoopback(port));
    sendAll(busy.back(), simpleGet(target));
  }
  ASSERT_TRUE(eventually([&] { return shared->entered == 2; }, 30s));

  // The return of close() is watched through a future with a time limit. If close() did wait for
  // its handlers, the test would report that and go on to release them instead of hanging in
  // join().
  std::promise<void> closed;
  auto done = closed.get_future();
  std::thread closing([&] {
    service->close();
    closed.set_value();
  });
  const bool returned = done.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "close waited for its handlers";
  EXPECT_TRUE(eventually([&] { return shared->cancelled.load(); }, 30s)) << "the long operation was not cancelled";
  // Comes after the check of close() and before join(). The stuck handler has nothing else to wake
  // it, and a close() that was still waiting for it can return now.
  shared->release.set_value();
  closing.join();
  // The service outlives the handler that still runs when it is let go.
  service.reset();
  closeAll(busy);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- projects and files

class DeveloperProjects : public ::testing::Test {
 protected:
  // These tests don't call start(), which would otherwise create the project root.
  void SetUp() override {
    fs::create_directories(dir / "data/projects");
    service = qv::newDeveloperService((dir / "data/projects").string(), "", loopbackOptions());
  }
  fs::path root() const { return dir / "data/projects"; }
  // Sets both times to whole seconds, and for a symbolic link it changes the link itself. It has
  // to come after a folder's contents are written, because adding an entry gives the folder a new
  // modification time.
  void setTime(const fs::path& p, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST_F(DeveloperProjects, TheNameRuleTakesLettersAndDigitsOfAnyScript) {
  std::string sixtyFour, sixtyFive;
  // This character takes three bytes in UTF-8, so the valid name is 192 bytes long. The limit of
  // 64 must therefore count characters.
  for (int i = 0; i < 64; ++i) sixtyFour += "工";
  sixtyFive = sixtyFour + "程";
  const std::string rule = "工程名称只能包含文字、数字、连字符或下划线，最长 64 字";
  struct Case {
    std::string name;
    bool valid;
  };
  // The name with the zero byte is built with an explicit length, as it would otherwise end after
  // "a". The last row isn't valid UTF-8 and must be refused, not read as letters.
  const Case cases[] = {
      {"演示_工程1", true}, {sixtyFour, true}, {"a-b_c", true}, {"٣٤", true}, {"Ωmega", true},
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"a ", false},
      {"", false}, {"a b", false}, {" a", false}, {"a.b", false}, {sixtyFive, false},
      {"..", false}, {"a/b", false}, {"a\\b", false}, {std::string("a\0b", 3), false}, {"\xff\xfe", false},
  };
  // The matcher must stay within its memory: a complaint on stderr means it fell back to a slow path.
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // None of these projects exists: projectPath checks the name and joins it to the root, without
    // looking for the folder.
    auto p = service->projectPath(c.name);
    EXPECT_EQ(p.has_value(), c.valid) << "[" << c.name << "]";
    if (p) EXPECT_EQ(*p, (root() / c.name).string());
    else EXPECT_EQ(p.error().message(), rule) << "[" << c.name << "]";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DeveloperProjects, FilePathRefusesEveryFormThatCouldLeaveTheProject) {
  dir.write("data/projects/demo/main.py", "print(1)\n");
  dir.write("data/projects/demo/res/img/logo.ico", "ico");
  dir.write("outside/secret.txt", "secret");
  // Three kinds of links: a folder that leads out of the project, a file that does the same, and a
  // project that is itself a link to another one. The first two are refused as links, while the
  // third counts as a project that doesn't exist.
  fs::create_directory_symlink(dir / "outside", root() / "demo/linked");
  fs::create_symlink(dir / "outside/secret.txt", root() / "demo/secret.txt");
  fs::create_directory_symlink(root() / "demo", root() / "alias");
  const std::string bad = "文件路径无效";
  struct Case {
    std::string project;
    std::string path;
    std::string error;  // empty: accepted
  };
  // "new/deeper/file.txt" is accepted although none of it exists, so the path can be used to
  // create a file. "./main.py" and "res/../main.py" would stay inside the project but are refused
  // by their form. Backslashes and colons are refused as well, which covers drive letters, network
  // shares and named streams.
  const Case cases[] = {
      {"demo", "main.py", ""},
      {"demo", "res/img/new.png", ""},
      {"demo", "new/deeper/file.txt", ""},
      {"demo", "", bad},
      {"demo", "/etc/passwd", bad},
      {"demo", "//x", bad},
      {"demo", "a//b", bad},
      {"demo", "./main.py", bad},
      {"demo", "res/../main.py", bad},
      {"demo", "..", bad},
      {"demo", "res/", bad},
      {"demo", "..\\x", bad},
      {"demo", "\\\\host\\share", bad},
      {"demo", "C:x", bad},
      {"demo", "C:/x", bad},
      {"demo", "main.py:stream", bad},
      {"demo", std::string("ma\0in.py", 8), bad},
      {"demo", "linked/secret.txt", "不允许访问符号链接"},
      {"demo", "secret.txt", "不允许访问符号链接"},
      {"alias", "main.py", "工程不存在"},
      {"missing", "main.py", "工程不存在"},
      {"a b", "main.py", "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
  };
  for (const auto& c : cases) {
    auto p = service->filePath(c.project, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.path << ": " << p.error().message();
      EXPECT_EQ(*p, (root() / c.project / c.path).string());
    } else {
      ASSERT_FALSE(p) << c.project << " [" << c.path << "]";
      EXPECT_EQ(p.error().message(), c.error) << c.project << " [" << c.path << "]";
    }
  }
  EXPECT_EQ(qv::testing::readFile(dir / "outside/secret.txt"), "secret");
}

// Every listing reads every project's icon: one past what an export takes is left out, as a
// missing one is, and never read (a sparse gigabyte would take seconds).
TEST_F(DeveloperProjects, TheListShowsIconsUpToTheExportLimitOnly) {
  struct Case {
    std::string project;
    std::uint64_t size;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"template-sized", 40000, true},
      {"at-the-limit", qv::exportLogoLimit, true},
      {"one-past", qv::exportLogoLimit + 1, false},
      {"sparse-gigabyte", std::uint64_t{1} << 30, false},
  };
  for (const auto& c : cases) {
    dir.write("data/projects/" + c.project + "/main.py", "");
    auto logo = dir.write("data/projects/" + c.project + "/res/img/logo.ico", "\x01");
    // Growing the file adds zero bytes without writing them, so the large one takes up hardly any
    // disk space. This gives the expected content below: the first byte 0x01, then size - 1 zeros.
    fs::resize_file(logo, c.size);
  }
  auto list = service->projects();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    auto row = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.name == c.project; });
    ASSERT_NE(row, list->end());
    if (!c.shown) {
      EXPECT_EQ(row->icon, "");
      continue;
    }
    std::string bytes = "\x01" + std::string(c.size - 1, '\0');
    EXPECT_EQ(row->icon, "data:image/x-icon;base64," + qv::crypto::base64Encode(bytes));
  }
}

TEST_F(DeveloperProjects, TheListKeepsRealProjectsNewestFirstAndNeverOpensAFifoIcon) {
  dir.write("data/projects/演示_1/build.qv", "{}");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The icon has to survive it on the way to base64.
  dir.write("data/projects/演示_1/res/img/logo.ico", std::string("\x00\x01ico", 5));
  dir.write("data/projects/package/__init__.py", "");
  dir.write("data/projects/fifo-logo/main.py", "");
  fs::create_directories(root() / "fifo-logo/res/img");
  // Opening a FIFO for reading blocks until a writer appears, and none does here. A listing that
  // opened this icon would hang.
  ASSERT_EQ(::mkfifo((root() / "fifo-logo/res/img/logo.ico").c_str(), 0600), 0);
  dir.write("data/projects/linked-icon/main.py", "");
  fs::create_directories(root() / "linked-icon/res");
  dir.write("elsewhere/img/logo.ico", "foreign");
  fs::create_directory_symlink(dir / "elsewhere/img", root() / "linked-icon/res/img");
  // From here on some entries must be missing from the list: a name with a blank, a main.py that
  // is a folder, a stray file and a link to a project. A project with an empty icon stays in and
  // shows none.
  dir.write("data/projects/with blank/main.py", "");
  dir.write("data/projects/folder-main/main.py/inner.py", "");
  dir.write("data/projects/empty-icon/main.py", "");
  dir.write("data/projects/empty-icon/res/img/logo.ico", "");
  dir.write("data/projects/stray.txt", "");
  fs::create_directory_symlink(root() / "package", root() / "linked");

  // The offsets are spread so that the order by time differs from the order by name and from the
  // order of creation.
  const std::time_t base = 1700000000;
  setTime(root() / "演示_1", base + 30);
  setTime(root() / "package", base + 10);
  setTime(root() / "fifo-logo", base + 40);
  setTime(root() / "linked-icon", base + 20);
  setTime(root() / "empty-icon", base);

  auto list = service->projects();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fifo-logo", "演示_1", "linked-icon", "package", "empty-icon"}));
  for (const auto& p : *list) {
    if (p.name == "演示_1") {
      EXPECT_EQ(p.icon, "data:image/x-icon;base64," + qv::crypto::base64Encode(std::string("\x00\x01ico", 5)));
    } else {
      EXPECT_EQ(p.icon, "") << p.name;
    }
    EXPECT_FALSE(p.toJSON().contains("updatedNanos"));
  }
  EXPECT_THAT((*list)[0].updated, ::testing::MatchesRegex("20[0-9-]{8}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})"));
  // The first row is the project with the FIFO. Its icon is empty, and an empty icon is left out
  // of the JSON instead of being sent as "".
  EXPECT_FALSE((*list)[0].toJSON().contains("icon"));

  fs::remove_all(root());
  // A root that can't be read is an error. An empty list would look like a user without projects.
  EXPECT_FALSE(service->projects());
}

TEST_F(DeveloperProjects, OrderFollowsTheTimeAcrossAChangeOfZoneOffset) {
  // Around the end of summer time the later moment has the smaller local text.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  dir.write("data/projects/before/main.py", "");
  dir.write("data/projects/after/main.py", "");
  setTime(root() / "before", 1698540600);  // 02:50+02:00 on the day the clocks go back
  setTime(root() / "after", 1698541800);   // 02:10+01:00, twenty minutes later
  auto list = service->projects();
  // The zone is reset before the first assertion that can end the test, so a failure can't carry
  // it into later tests. The texts in the list were made while the zone was still set.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "after");
  EXPECT_LT((*list)[0].updated, (*list)[1].updated) << "the texts alone would order them the other way";
}

TEST_F(DeveloperProjects, FilesListsTwoThousandEntriesInNameOrderAndNoMore) {
  dir.write("data/projects/demo/b.py", "");
  dir.write("data/projects/demo/a/z.py", "");
  dir.write("data/projects/demo/a/.quorvix/environment.json", "{}");
  dir.write("data/projects/demo/.ropeproject/config.py", "");
  dir.write("data/projects/demo/C.py", "");
  fs::create_symlink(dir / "nowhere", root() / "demo/a/link");
  dir.write("data/projects/demo/a/m.py", "");
  auto small = service->files("demo");
  ASSERT_TRUE(small) << small.error().message();
  // The two folders whose names begin with a dot are missing together with their contents, and so
  // is the link. The order is by byte value, so "C.py" comes before "a", and a folder comes before
  // what it holds.
  EXPECT_EQ(*small, (std::vector<qv::developerFile>{
                        {"C.py", false}, {"a", true}, {"a/m.py", false}, {"a/z.py", false}, {"b.py", false}}));

  dir.write("data/projects/big/main.py", "");
  // main.py and f1 to f1999 make exactly 2000 entries. One more gives an error and not a shortened
  // list, so a caller can't take a part for the whole.
  for (int i = 1; i < 2000; ++i) dir.write("data/projects/big/f" + std::to_string(i), "");
  auto full = service->files("big");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 2000u);
  dir.write("data/projects/big/one-more", "");
  auto over = service->files("big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "工程文件过多");

  EXPECT_EQ(service->files("missing").error().message(), "工程不存在");
  fs::create_directory_symlink(root() / "demo", root() / "alias");
  EXPECT_EQ(service->files("alias").error().message(), "工程不存在");
}

TEST_F(DeveloperProjects, DeletionRefusesOnlyTheProjectThatIsRunning) {
  dir.write("data/projects/running/main.py", "");
  dir.write("data/projects/owner/main.py", "");
  dir.write("data/projects/owner/res/a.txt", "");
  // A sleeping child plays the running project. The test ends it at the bottom instead of letting
  // its 30 seconds run out.
  auto child = qv::Process::start({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().message();
  {
    // mu guards these fields. The block releases it again before deleteProject is called.
    std::lock_guard lock(service->mu);
    service->cmd = std::make_shared<qv::Process>(std::move(*child));
    // The two names differ on purpose. Deletion has to go by runProject, so "running" is refused
    // and "owner" can be deleted although it is the current project.
    service->runProject = "running";
    service->project = "owner";  // a language-server preparation took the log
  }
  auto refused = service->deleteProject("running");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请先停止工程");
  EXPECT_TRUE(fs::exists(root() / "running/main.py"));

  ASSERT_TRUE(service->deleteProject("owner"));
  EXPECT_FALSE(fs::exists(root() / "owner"));
  // Deleting something that isn't there counts as done, but a name that breaks the rule is still
  // an error.
  EXPECT_TRUE(service->deleteProject("never-existed"));
  EXPECT_EQ(service->deleteProject("a b").error().message(), "工程名称只能包含文字、数字、连字符或下划线，最长 64 字");

  fs::create_directory_symlink(root() / "running", root() / "alias");
  ASSERT_TRUE(service->deleteProject("alias"));
  EXPECT_TRUE(fs::exists(root() / "running/main.py")) << "deleting a link removes the link only";
  std::lock_guard lock(service->mu);
  service->cmd->terminateTree();
}

TEST_F(DeveloperProjects, CreationJobsReportStagesAndEndOnce) {
  auto o = loopbackOptions();
  std::latch release(1);
  // Stands in for the real creation and runs apart from the caller. It refers to the latch of this
  // test, so each job must have ended before the test returns; the waits for done below see to
  // that.
  o.createProject = [&](qv::developerService& s, const std::string& name, const std::string& version,
                        const std::string& environmentId, const qv::pythonProgress& progress) -> qv::Status {
    progress("创建 Python " + version, 40, {});
    // Holds both jobs at 40 percent until the test has seen that state. One count_down releases
    // the two of them.
    release.wait();
    if (name == "broken") {
      progress("写入模板", 70, {});
      return qv::fail("磁盘已满");
    }
    EXPECT_EQ(environmentId, "");
    fs::create_directories(fs::path(s.root) / name);
    return qv::ok();
  };
  service = qv::newDeveloperService(root().string(), "", o);
  auto first = service->startProjectCreation("demo", "", "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(first->stage, "正在启动");
  EXPECT_EQ(first->percent, 1);
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(eventually([&] { return service->creationStatus(first->id)->percent == 40; }, 10s));
  // No version was asked for, so the default 3.13 was filled in before the hook was called.
  EXPECT_EQ(service->creationStatus(first->id)->stage, "创建 Python 3.13");
  // Starts while the first job is still held at the latch, so jobs for different projects can run
  // side by side.
  auto broken = service->startProjectCreation("broken", "3.11", "");
  ASSERT_TRUE(broken);
  release.count_down();

  ASSERT_TRUE(eventually([&] { return service->creationStatus(first->id)->done; }, 10s));
  auto done = *service->creationStatus(first->id);
  EXPECT_EQ(done.stage, "工程创建完成");
  EXPECT_EQ(done.percent, 100);
  // The error key is absent because the job ended without one.
  EXPECT_EQ(done.toJSON().dump(), R"({"id":")" + first->id + R"(","name":"demo","stage":"工程创建完成","percent":100,"done":true})");
  ASSERT_TRUE(eventually([&] { return service->creationStatus(broken->id)->done; }, 10s));
  auto failed = *service->creationStatus(broken->id);
  EXPECT_EQ(failed.stage, "创建失败");
  EXPECT_EQ(failed.error, "磁盘已满");
  // A failed job keeps the last percentage it reported, 70 here, and is marked as done all the
  // same.
  EXPECT_EQ(failed.percent, 70);

  struct Refusal {
    std::string name, version, environment, error;
  };
  // "demo" is refused because the first job has created its folder by now. " 3.12" shows that the
  // version is compared as given, without trimming.
  const Refusal refusals[] = {
      {"demo", "", "", "工程已存在"},
      {"new", "3.9", "", "当前只支持 Python 3.10、3.11、3.12 和 3.13"},
      {"new", "3.14", "", "当前只支持 Python 3.10、3.11、3.12 和 3.13"},
      {"new", " 3.12", "", "当前只支持 Python 3.10、3.11、3.12 和 3.13"},
      {"a b", "3.12", "", "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
  };
  for (const auto& r : refusals) {
    auto st = service->startProjectCreation(r.name, r.version, r.environment);
    ASSERT_FALSE(st) << r.name << " " << r.version;
    EXPECT_EQ(st.error().message(), r.error);
  }
  // The environment id has the right form but belongs to no environment, so the request is refused
  // before a job starts.
  EXPECT_FALSE(service->startProjectCreation("new", "3.12", "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(service->creationStatus("feedface").error().message(), "工程创建任务不存在或已过期");
}

TEST_F(DeveloperProjects, AJobThatOutlivesTheServiceStillFinishesItsRecord) {
  auto o = loopbackOptions();
  std::latch release(1);
  o.createProject = [&](qv::developerService& s, const std::string&, const std::string&, const std::string&,
                        const qv::pythonProgress& progress) -> qv::Status {
    release.wait();
    progress("still here: " + s.root, 50, {});
    return qv::ok();
  };
  service = qv::newDeveloperService(root().string(), "", o);
  auto job = service->startProjectCreation("late", "3.12", "");
  ASSERT_TRUE(job);
  std::weak_ptr<qv::developerService> alive = service;
  // The job table is held by a pointer of its own, so the record can still be read after the
  // service is gone.
  auto table = service->creations;
  service.reset();  // the App lets go while the job runs
  EXPECT_FALSE(alive.expired()) << "the job keeps the service";
  release.count_down();
  // The last hold on the service goes when the job ends. After that the record must already be
  // complete, so no further wait is needed to read it.
  ASSERT_TRUE(eventually([&] { return alive.expired(); }, 10s));
  std::shared_lock lock(table->mu);
  EXPECT_TRUE(table->jobs.at(job->id).done);
  EXPECT_EQ(table->jobs.at(job->id).stage, "工程创建完成");
}

TEST_F(DeveloperProjects, ANewLanguageServerSessionEndsTheOldOneAndStopActsOnce) {
  // Each session gets a real process, so a stop can be seen from outside. A failed start is noted
  // with EXPECT, because ASSERT can't be used in a function that returns a value.
  auto start = [] {
    auto s = std::make_shared<qv::pythonLSPSession>();
    auto p = qv::Process::start({.program = "/bin/sleep", .args = {"30"}});
    EXPECT_TRUE(p);
    s->cmd = std::make_shared<qv::Process>(std::move(*p));
    return s;
  };
  // tryWait gives two layers: whether the call worked and, inside, a value once the process has
  // ended. The outer one is tested first because the inner one exists only on success.
  auto ended = [](const std::shared_ptr<qv::pythonLSPSession>& s) {
    return eventually([&] {
      auto st = s->cmd->tryWait();
      return st && st->has_value();
    }, 10s);
  };
  auto first = start(), second = start(), other = start();
  service->registerLanguageServer("demo", first);
  service->registerLanguageServer("other", other);
  service->registerLanguageServer("demo", second);
  EXPECT_TRUE(ended(first));
  // Registering the second session must stop the one it replaces and leave the new one running.
  EXPECT_FALSE(second->cmd->tryWait()->has_value());
  service->unregisterLanguageServer("demo", first);  // not the current one: nothing changes
  EXPECT_EQ(service->lspSessions.at("demo"), second);

  // The session's own clean-up signals done; here it never comes, so the wait is bounded.
  auto o = loopbackOptions();
  o.languageServerWait = 200ms;
  auto quick = qv::newDeveloperService(root().string(), "", o);
  // The second session is now registered with two services. It is stopped through this one, which
  // waits 200 ms at most for the signal that doesn't come.
  quick->registerLanguageServer("demo", second);
  quick->stopLanguageServer("demo");
  EXPECT_TRUE(ended(second));
  second->stop();  // again: nothing more happens

  // The first service still lists the second session, which has already been stopped. Stopping it
  // once more must do no harm and must not keep "other" from being ended.
  service->stopAllLanguageServers();
  EXPECT_TRUE(ended(other));
}

}  // namespace
