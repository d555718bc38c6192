// The store stand-in as the studio meets it: records through the SDK stand-in's store client,
// the demo wheel over HTTP with its MD5, installed offline into a venv and run; and the
// modes other tests switch at run time.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "common/app_info.h"
#include "common/python_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Context;
using qv::testing::TempDir;

const std::string kPython = "/usr/bin/python3";
// The paths start from the source folder given at compile time, so the tests don't depend on the
// directory they are run from.
const std::string kServer = std::string(QV_SOURCE_DIR) + "/testing/store/store_server.py";
const std::string kSdkSrc = std::string(QV_SOURCE_DIR) + "/testing/sdk/src";
const std::string kDemoWheel = "quorvix_demo_1001-1.0.0-py3-none-any.whl";

// Changes ASCII letters only. MD5 values are compared through it because a record may spell its
// digest in upper case while the hasher here gives lower case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One line from fd within the bound; nothing on time-out, end or error.
std::optional<std::string> readLine(int fd, std::string& buf, std::chrono::milliseconds bound) {
  // The deadline is set once, so bytes that trickle in without a newline can't stretch the wait.
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The buffer is searched before the descriptor is polled, because one read may bring several
    // lines. With "a\nb" it returns "a" and leaves "b" for the next call.
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    // Rounded down to whole milliseconds, so less than one left counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero is the end of the stream and a negative value an error. What was read of an unfinished
    // line stays in buf, where the caller can print it.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// The stand-in on a random port, its standard error in a log file; ended by closing its
// standard input.
class StoreServer {
 public:
  // A constructor can't return a failure, so a server that does not start marks the test as failed
  // and leaves the base address empty. Users therefore assert up() before they send anything.
  explicit StoreServer(const TempDir& dir, std::vector<std::string> args = {}) {
    log_ = (dir / "store_server.log").string();
    qv::SpawnOptions o;
    o.program = kPython;
    o.args = {kServer};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdIn = qv::Redirect::pipe();
    o.stdOut = qv::Redirect::pipe();
    // The pipe on standard output is read for one line only. The log goes to a file, so it can't
    // fill a pipe that nobody empties, and it can be shown when something fails.
    o.stdErr = qv::Redirect::file(log_);
    auto p = qv::Process::start(o);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    std::string buf;
    auto line = readLine(proc_.stdoutFd(), buf, 20s);
    // The prefix is 17 characters long, so the size check asks for at least one character of the
    // port.
    if (line && line->rfind("http://127.0.0.1:", 0) == 0 && line->size() > 17) base_ = *line;
    else ADD_FAILURE() << "no address line: " << line.value_or("<none>") << "\n" << log();
  }
  // Closing standard input asks the server to end, and it must then do so within ten seconds and
  // with success. A server that never started is left out, as its failure has been reported
  // already.
  ~StoreServer() {
    if (proc_.valid()) {
      proc_.closeStdin();
      auto st = proc_.wait(Context::withTimeout(Context::background(), 10s));
      EXPECT_TRUE(st && st->success()) << (st ? st->text() : st.error().message()) << "\n" << log();
    }
  }
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  bool up() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  qv::Process& process() { return proc_; }
  std::string log() const { return qv::testing::readFile(log_); }

  // Changes settings or records; the reply is the settings in force.
  qv::json::Value control(const std::string& body) {
    qv::HttpClient client;
    auto r = client.fetch(ctx(), qv::HttpRequest::postJSON(base_ + "/_control", body), 1 << 20);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    // A failed request has been reported by the line above. The caller then gets a null value, as
    // it does for a reply that can't be parsed.
    return r ? qv::json::parse(r->body).value_or(qv::json::Value()) : qv::json::Value();
  }
  // A path that was never asked for counts as 0. Trouble with the statistics gives -1, which can't
  // be mistaken for an expected count.
  int count(const std::string& path) {
    qv::HttpClient client;
    auto r = client.fetch(ctx(), qv::HttpRequest::get(base_ + "/_stats"), 1 << 20);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "stats";
      return -1;
    }
    auto v = qv::json::parse(r->body);
    if (!v || !v->contains("paths")) return -1;
    const auto& paths = (*v)["paths"];
    return paths.contains(path) ? paths[path].get<int>() : 0;
  }
  // Each call starts a new limit of 30 seconds, so a long test does not use up the time of its
  // later requests.
  static qv::Ctx ctx() { return Context::withTimeout(Context::background(), 30s); }

 private:
  qv::Process proc_;
  std::string base_;
  std::string log_;
};

// The extra settings are added after the cleaning, so a PYTHONPATH that a test passes on purpose
// is not removed with the inherited ones.
qv::EnvList pythonEnv(const std::vector<std::string>& extra) {
  qv::EnvList env = qv::cleanPythonEnv(qv::currentEnviron());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Errors and normal output arrive together in out, so a failure message can show the whole
// traceback. When the run itself fails, the reason is put in out as well, and callers need to look
// in one place only.
qv::RunResult runPython(const std::string& python, std::vector<std::string> args,
                        const std::vector<std::string>& extraEnv, std::chrono::seconds limit) {
  qv::SpawnOptions o;
  o.program = python;
  o.args = std::move(args);
  o.env = pythonEnv(extraEnv);
  o.stdErr = qv::Redirect::toStdout();
  auto r = qv::run(Context::withTimeout(Context::background(), limit), o);
  if (!r) {
    qv::RunResult failed;
    failed.out = r.error().message();
    return failed;
  }
  return *r;
}

// What the SDK stand-in's store client makes of the store: "ok <json>" or "error <message>".
const char* kClientScript = R"(
import json, sys
from quorvix.windows import store
try:
    value = store.get_apps(sys.argv[2]) if sys.argv[1] == "apps" else store.update_exe()
    print("ok " + json.dumps(value, ensure_ascii=False))
except store.StoreError as e:
    print("error " + str(e))
)";

// Python's own argv[0] is "-c" here, so what and id arrive as argv[1] and argv[2]. A StoreError is
// printed and the script still succeeds. Any other exception makes the exit status bad and is
// caught by the expectation below.
std::string sdkClient(const StoreServer& server, const std::string& what, const std::string& id = "") {
  auto r = runPython(kPython, {"-c", kClientScript, what, id},
                     {"PYTHONPATH=" + kSdkSrc, "QUORVIX_STORE_URL=" + server.base()}, 60s);
  EXPECT_TRUE(r.status.success()) << r.status.text() << "\n" << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Downloads url into file, hashing on the way; the response (or the failure).
struct Download {
  qv::Result<qv::HttpResponse> response;
  std::string md5;
  // Counted while the body arrives, so it also tells how far a failed download came.
  int64_t bytes = 0;
};

// Keeps the body in memory and writes the file only once the request has succeeded. The HTTP
// status is not judged here: with no redirects allowed, a 302 is a response like any other and its
// body is written too.
Download download(const std::string& url, const fs::path& file, const qv::Ctx& ctx,
                  int maxRedirects = 10) {
  qv::HttpOptions opts;
  opts.maxRedirects = maxRedirects;
  qv::HttpClient client(opts);
  qv::crypto::Hasher md5(qv::crypto::Digest::md5);
  std::string content;
  Download d{qv::HttpResponse{}, "", 0};
  qv::HttpHandlers h;
  // An ok status tells the client to go on with the next piece.
  h.body = [&](std::string_view piece) {
    md5.update(piece);
    content.append(piece);
    d.bytes += static_cast<int64_t>(piece.size());
    return qv::Status{};
  };
  d.response = client.send(ctx, qv::HttpRequest::get(url), h);
  d.md5 = md5.hexDigest();
  if (d.response) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  return d;
}

// Reads the demo app's record the way a script of the studio would. Each call is one request for
// /apps/1001, which tests that look at the counts have to allow for.
qv::AppInfo demoRecord(const StoreServer& server) {
  std::string out = sdkClient(server, "apps", "1001");
  EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
  // Output too short to hold a record is parsed as null. It then ends in the failure branch below,
  // where substr(3) on fewer than three characters would have thrown.
  auto doc = qv::json::parse(out.size() > 3 ? out.substr(3) : "null");
  qv::AppInfo rec;
  if (!doc || !doc->is_array() || doc->size() != 1) {
    ADD_FAILURE() << out;
    return rec;
  }
  EXPECT_TRUE(qv::readAppInfo((*doc)[0], rec)) << out;
  return rec;
}

TEST(StoreStandin, DemoAppDownloadsInstallsOfflineAndRunsUntilTerminated) {
  TempDir tmp;
  StoreServer server(tmp);
  ASSERT_TRUE(server.up());

  qv::AppInfo rec = demoRecord(server);
  EXPECT_EQ(rec.id, 1001);
  EXPECT_FALSE(rec.name.empty());
  // The server has put its own address, with the random port, into the record. The counts then
  // show that reading a record does not fetch its wheel.
  ASSERT_EQ(rec.filePath, server.base() + "/wheels/" + kDemoWheel);
  ASSERT_EQ(rec.fileMd5.size(), 32u);
  EXPECT_EQ(server.count("/apps/1001"), 1);
  EXPECT_EQ(server.count("/wheels/" + kDemoWheel), 0);

  fs::path wheel = tmp / "dl" / kDemoWheel;
  Download d = download(rec.filePath, wheel, StoreServer::ctx());
  ASSERT_TRUE(d.response) << d.response.error().message();
  ASSERT_EQ(d.response->status, 200);
  EXPECT_EQ(d.response->contentLength, d.bytes);
  EXPECT_EQ(d.md5, lower(rec.fileMd5));
  // The digest so far came from the stream. Reading the file again also covers the writing, before
  // pip is given the file.
  auto onDisk = qv::crypto::md5FileHex(wheel);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, d.md5);
  EXPECT_EQ(server.count("/wheels/" + kDemoWheel), 1);

  // A venv of Debian's interpreter; the wheel needs nothing else, so pip installs it
  // without any index.
  fs::path venv = tmp / "venv";
  auto made = runPython(kPython, {"-m", "venv", venv.string()}, {}, 180s);
  ASSERT_TRUE(made.status.success()) << made.out;
  std::string vpy = (venv / "bin/python").string();
  // --no-index keeps pip from looking for packages on the network, and --isolated makes it ignore
  // settings from the environment and the user's configuration.
  auto pip = runPython(vpy, {"-m", "pip", "install", "--no-index", "--isolated",
                             "--disable-pip-version-check", wheel.string()},
                       {}, 180s);
  ASSERT_TRUE(pip.status.success()) << pip.out;

  qv::SpawnOptions o;
  o.program = vpy;
  o.args = {"-m", "quorvix_demo_1001.main"};
  o.env = pythonEnv({});
  o.dir = tmp.str();
  o.stdOut = qv::Redirect::pipe();
  o.stdErr = qv::Redirect::toStdout();
  auto app = qv::Process::start(o);
  ASSERT_TRUE(app) << app.error().message();
  std::string buf;
  auto line = readLine(app->stdoutFd(), buf, 30s);
  ASSERT_TRUE(line) << buf;
  // The process number in the line must be that of the process started here, so the signal below
  // goes to the app itself and not to a wrapper around it.
  EXPECT_EQ(*line, "quorvix demo app 1001 running (pid " + std::to_string(app->pid()) + ")");

  // Still running after it has spoken: waiting a while ends by the bound, not by its exit.
  auto early = app->wait(Context::withTimeout(Context::background(), 700ms), qv::OnContextEnd::leave);
  // With OnContextEnd::leave the end of the bound does not touch the process. An error is the good
  // outcome here: it means the app was still running after 700 ms.
  ASSERT_FALSE(early) << "the app ended by itself: " << early->text();
  EXPECT_TRUE(early.error().is(qv::ErrorKind::deadlineExceeded)) << early.error().message();

  ASSERT_TRUE(app->signal(SIGTERM));
  auto ended = app->wait(Context::withTimeout(Context::background(), 20s));
  ASSERT_TRUE(ended) << ended.error().message();
  // The app must answer SIGTERM by ending with success, not merely disappear.
  EXPECT_TRUE(ended->success()) << ended->text();
}

struct ClientCase {
  const char* name;
  const char* control;  // JSON for /_control before the call
  const char* what;     // "apps" or "update"
  const char* id;
  const char* expect;   // the client's line starts with this
};
// GoogleTest finds this overload by the argument's type. Without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// One server for a whole suite, as a test of the studio would use it: each case starts from
// the start-up settings and records, with the counts cleared.
template <class Param>
class SharedServer : public ::testing::TestWithParam<Param> {
 protected:
  // Static members of a template exist once per parameter type, so the client suite and the wheel
  // suite each have a server and a folder of their own.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new StoreServer(*dir_);
  }
  static void TearDownTestSuite() {
    // The server goes first: its destructor may still read the log, which lies in the folder
    // deleted next.
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->up());
    server_->control(R"({"reset": true, "resetStats": true})");
  }
  static TempDir* dir_;
  static StoreServer* server_;
};
template <class Param>
TempDir* SharedServer<Param>::dir_ = nullptr;
template <class Param>
StoreServer* SharedServer<Param>::server_ = nullptr;

class StoreStandinClient : public SharedServer<ClientCase> {};

// What the SDK client reports for each record mode of the stand-in.
TEST_P(StoreStandinClient, SeesTheMode) {
  const ClientCase& c = GetParam();
  StoreServer& server = *server_;
  // Applied on top of the reset in SetUp, so a case describes its full difference from the
  // start-up state.
  server.control(c.control);
  std::string out = sdkClient(server, c.what, c.id);
  std::string expect = c.expect;
  size_t at = expect.find("{base}");
  // The port is known only at run time, so the six characters of {base} in the expected text are
  // replaced by the real address.
  if (at != std::string::npos) expect.replace(at, 6, server.base());
  // Only the beginning is compared, so a row can stop after the fields it is about. A failure
  // prints the whole answer.
  EXPECT_EQ(out.substr(0, expect.size()), expect) << out;
}

// {base} inside the control JSON is filled in by the server and {base} in the expected text by the
// test, and the two must agree. The spaces after colons and commas are those of Python's
// json.dumps, and the order of the keys is the order they were sent in.
INSTANTIATE_TEST_SUITE_P(
    Modes, StoreStandinClient,
    ::testing::Values(
        ClientCase{"UnknownIdIsEmptyList", "{}", "apps", "424242", "ok []"},
        ClientCase{"MissingIdIs404", R"({"missing": ["1001"]})", "apps", "1001", "error store request GET {base}/apps/1001 failed: HTTP 404"},
        ClientCase{"OtherIdsStayServedWhenOneIsMissing", R"({"missing": ["7"]})", "apps", "1001", "ok [{\"id\": 1001"},
        ClientCase{"WrongBody", R"({"wrongBody": true})", "apps", "1001", "error store answered GET {base}/apps/1001 with invalid JSON"},
        ClientCase{"WrongBodyUpdate", R"({"wrongBody": true})", "update", "", "error store answered GET {base}/update with invalid JSON"},
        ClientCase{"NoUpdate", "{}", "update", "", "ok null"},
        ClientCase{"UpdateRecordWithBase", R"({"update": {"name": "2.1.0", "v": 2100, "update": 0, "file": "{base}/setup.exe", "file_64": "", "desc": "d"}})",
                   "update", "", "ok {\"name\": \"2.1.0\", \"v\": 2100, \"update\": 0, \"file\": \"{base}/setup.exe\""},
        ClientCase{"RecordsAddedAtRunTime", R"({"apps": {"55": [{"id": 55, "name": "n", "filePath": "{base}/wheels/x.whl", "fileMd5": "AB"}]}})",
                   "apps", "55", "ok [{\"id\": 55, \"name\": \"n\", \"filePath\": \"{base}/wheels/x.whl\", \"fileMd5\": \"AB\"}]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A slow store answers, but not before the delay; a client with a shorter limit gives up.
TEST(StoreStandin, SlowReplyComesAfterTheDelay) {
  TempDir tmp;
  StoreServer server(tmp, {"--slow", "1.5"});
  ASSERT_TRUE(server.up());
  qv::HttpOptions quick;
  // A fifth of the server's delay, so the client gives up well before the reply. Its own limit
  // shows as timedOut, while an expired context shows as deadlineExceeded.
  quick.timeout = 300ms;
  auto early = qv::HttpClient(quick).fetch(StoreServer::ctx(), qv::HttpRequest::get(server.base() + "/apps/1001"), 1 << 20);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(qv::ErrorKind::timedOut)) << early.error().message();

  auto start = std::chrono::steady_clock::now();
  auto r = qv::HttpClient().fetch(StoreServer::ctx(), qv::HttpRequest::get(server.base() + "/apps/1001"), 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  // Measured from before the request, so the time includes the full delay of 1.5 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.control(R"({"slow": 0})")["slow"], 0.0);
  // The request whose client gave up was counted as well.
  EXPECT_EQ(server.count("/apps/1001"), 2);
}

struct WheelCase {
  const char* name;
  const char* control;
  // With 0 the client follows nothing and hands back the redirect itself, which lets a test look
  // at addresses that are not HTTP.
  int maxRedirects;
  bool chunked;            // the final answer has no length
  const char* finalPath;   // path of the answering address; empty when the redirect itself is the answer
  const char* location;    // the redirect's Location prefix ({base}: host and port) when finalPath is empty
  std::vector<std::pair<std::string, int>> counts;  // requests per path afterwards
};
void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class StoreStandinWheel : public SharedServer<WheelCase> {};

TEST_P(StoreStandinWheel, TransferMode) {
  const WheelCase& c = GetParam();
  StoreServer& server = *server_;
  // The record is read under the start-up settings. The mode is switched on afterwards and so
  // concerns the wheel alone.
  qv::AppInfo rec = demoRecord(server);
  server.control(c.control);

  TempDir tmp;
  Download d = download(rec.filePath, tmp / "x.whl", StoreServer::ctx(), c.maxRedirects);
  ASSERT_TRUE(d.response) << d.response.error().message();
  if (*c.finalPath) {
    EXPECT_EQ(d.response->status, 200);
    // The response carries the address that finally answered, so this shows where the redirects
    // led.
    EXPECT_EQ(d.response->url, server.base() + c.finalPath);
    EXPECT_EQ(d.md5, lower(rec.fileMd5));
    // A chunked answer has no length and reports -1. Otherwise the announced length must equal the
    // bytes received.
    EXPECT_EQ(d.response->contentLength, c.chunked ? -1 : d.bytes);
    EXPECT_EQ(lower(d.response->header("Transfer-Encoding").value_or("")), c.chunked ? "chunked" : "");
  } else {
    EXPECT_EQ(d.response->status, 302);
    std::string want = c.location;
    auto put = [&](const std::string& key, const std::string& value) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    };
    put("{base}", server.base().substr(7));  // host:port
    std::string location = d.response->header("Location").value_or("");
    EXPECT_EQ(location.substr(0, want.size()), want) << location;
    if (location.rfind("file://", 0) == 0) {
      // The file address names the served wheel itself.
      auto md5 = qv::crypto::md5FileHex(location.substr(7));
      ASSERT_TRUE(md5) << md5.error().message();
      EXPECT_EQ(*md5, lower(rec.fileMd5));
    }
  }
  // The counts are exact, which works on a shared server because SetUp clears them before each
  // case.
  for (const auto& [path, n] : c.counts) EXPECT_EQ(server.count(path), n) << path;
}

// The two addresses of the demo wheel: the one its record names, and the one the HTTP redirects
// end at.
const std::string kW = "/wheels/" + kDemoWheel;
const std::string kF = "/files/" + kDemoWheel;

// In ThreeRedirects the setting http:3 leads from /wheels over /redirect/2 and /redirect/1 to
// /files, each asked once. The two redirects that leave HTTP use a limit of 0, and RedirectToFile
// also checks that /files was not touched.
INSTANTIATE_TEST_SUITE_P(
    Modes, StoreStandinWheel,
    ::testing::Values(
        WheelCase{"WithLength", "{}", 10, false, "/wheels/quorvix_demo_1001-1.0.0-py3-none-any.whl", "", {{kW, 1}, {kF, 0}}},
        WheelCase{"Chunked", R"({"chunked": true})", 10, true, "/wheels/quorvix_demo_1001-1.0.0-py3-none-any.whl", "", {{kW, 1}}},
        WheelCase{"ChunkedAndThrottled", R"({"chunked": true, "throttle": 20000})", 10, true,
                  "/wheels/quorvix_demo_1001-1.0.0-py3-none-any.whl", "", {{kW, 1}}},
        WheelCase{"RedirectToOtherPath", R"({"redirect": "http"})", 10, false, "/files/quorvix_demo_1001-1.0.0-py3-none-any.whl", "", {{kW, 1}, {kF, 1}}},
        WheelCase{"ThreeRedirects", R"({"redirect": "http:3"})", 10, false, "/files/quorvix_demo_1001-1.0.0-py3-none-any.whl", "",
                  {{kW, 1}, {"/redirect/2/" + kDemoWheel, 1}, {"/redirect/1/" + kDemoWheel, 1}, {kF, 1}}},
        WheelCase{"RedirectToFile", R"({"redirect": "file"})", 0, false, "", "file:///", {{kW, 1}, {kF, 0}}},
        WheelCase{"RedirectToFtp", R"({"redirect": "ftp"})", 0, false, "", "ftp://{base}/wheels/quorvix_demo_1001-1.0.0-py3-none-any.whl", {{kW, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A throttled body keeps a download going long enough to cancel it; the server then
// answers the next request at once.
TEST(StoreStandin, ThrottledWheelCanBeCancelledMidBody) {
  TempDir tmp;
  StoreServer server(tmp, {"--throttle", "400"});
  ASSERT_TRUE(server.up());
  qv::AppInfo rec = demoRecord(server);
  // The limit lies in the context and covers the whole request, so it ends the transfer in the
  // middle of the body.
  Download d = download(rec.filePath, tmp / "x.whl", Context::withTimeout(Context::background(), 800ms));
  ASSERT_FALSE(d.response);
  EXPECT_TRUE(d.response.error().is(qv::ErrorKind::deadlineExceeded)) << d.response.error().message();
  // The handler counted these bytes before the failure. More than none shows that the body had
  // begun, and the upper bound shows that the throttle held it back.
  EXPECT_GT(d.bytes, 0);
  EXPECT_LT(d.bytes, 1200);

  server.control(R"({"throttle": 0})");
  Download again = download(rec.filePath, tmp / "y.whl", StoreServer::ctx());
  ASSERT_TRUE(again.response) << again.response.error().message();
  EXPECT_EQ(again.md5, lower(rec.fileMd5));
}

// Records and wheels from a data folder: {base} is filled in, a missing fileMd5 is the MD5
// of the wheel the record names, a given one is kept as written.
TEST(StoreStandin, DataFolder) {
  TempDir tmp;
  std::string bytes = "not a zip, but served as given";
  tmp.write("data/wheels/custom-2.0-py3-none-any.whl", bytes);
  // The first record names the wheel with a query and gives no digest, so the server has to find
  // the file by the path without ?x=1. The second gives a digest that could not be an MD5 and must
  // come back unchanged.
  tmp.write("data/apps.json", R"({"77": [
      {"id": 77, "name": "custom", "filePath": "{base}/wheels/custom-2.0-py3-none-any.whl?x=1"},
      {"id": 77, "name": "second", "filePath": "{base}/wheels/custom-2.0-py3-none-any.whl", "fileMd5": "ABC"}]})");
  tmp.write("data/update.json", R"({"name": "9.9", "v": 9999, "update": 1, "file": "{base}/u.exe", "file_64": "", "desc": ""})");
  // The folder is filled before the server starts, so these records belong to the start-up state
  // that a reset returns to.
  StoreServer server(tmp, {"--data", (tmp / "data").string()});
  ASSERT_TRUE(server.up());

  auto r = qv::HttpClient().fetch(StoreServer::ctx(), qv::HttpRequest::get(server.base() + "/apps/77"), 1 << 20);
  ASSERT_TRUE(r && r->status == 200);
  auto doc = qv::json::parse(r->body);
  ASSERT_TRUE(doc && doc->size() == 2) << r->body;
  qv::AppInfo first, second;
  ASSERT_TRUE(qv::readAppInfo((*doc)[0], first));
  ASSERT_TRUE(qv::readAppInfo((*doc)[1], second));
  EXPECT_EQ(first.filePath, server.base() + "/wheels/custom-2.0-py3-none-any.whl?x=1");
  EXPECT_EQ(first.fileMd5, qv::crypto::md5Hex(bytes));
  EXPECT_EQ(second.fileMd5, "ABC");
  // The demo stays served beside the folder's apps.
  EXPECT_EQ(demoRecord(server).id, 1001);

  Download d = download(first.filePath, tmp / "c.whl", StoreServer::ctx());
  ASSERT_TRUE(d.response && d.response->status == 200);
  EXPECT_EQ(d.md5, qv::crypto::md5Hex(bytes));
  // The 30 characters reach just past the version code.
  EXPECT_EQ(sdkClient(server, "update").substr(0, 30), "ok {\"name\": \"9.9\", \"v\": 9999, ");

  // A reset brings back the start-up records and settings.
  server.control(R"({"apps": {"77": []}, "chunked": true})");
  // An empty list set at run time takes the place of the folder's records for that id.
  EXPECT_EQ(sdkClient(server, "apps", "77"), "ok []");
  auto settings = server.control(R"({"reset": true, "resetStats": true})");
  EXPECT_EQ(settings["chunked"], false);
  EXPECT_EQ(sdkClient(server, "apps", "77").substr(0, 14), "ok [{\"id\": 77,");
  // The counts were cleared together with the settings, so only the request made after the reset
  // is left.
  EXPECT_EQ(server.count("/apps/77"), 1);
}

TEST(StoreStandin, ControlRefusesUnknownSettingsAndStatsAreNotCounted) {
  TempDir tmp;
  StoreServer server(tmp);
  ASSERT_TRUE(server.up());
  // An unknown name, text where a number belongs, an unknown kind of redirect, a string where a
  // list belongs, JSON that is not an object, and JSON that breaks off.
  for (const char* body : {R"({"bogus": 1})", R"({"slow": "fast"})", R"({"redirect": "gopher"})",
                           R"({"missing": "1001"})", "[1]", "{"}) {
    // Sent by hand because the helper control() treats any status but 200 as a failure.
    auto r = qv::HttpClient().fetch(StoreServer::ctx(), qv::HttpRequest::postJSON(server.base() + "/_control", body), 1 << 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body << " " << r->body;
  }
  auto r = qv::HttpClient().fetch(StoreServer::ctx(), qv::HttpRequest::get(server.base() + "/_stats"), 1 << 20);
  ASSERT_TRUE(r);
  // Neither the refused control requests nor this request for the statistics may appear. The text
  // is compared exactly, down to the spaces.
  EXPECT_EQ(r->body, R"({"total": 0, "paths": {}})");
}

TEST(StoreStandin, StopsOnSigterm) {
  TempDir tmp;
  // Held by pointer so that the test can run the destructor itself at the end.
  auto server = std::make_unique<StoreServer>(tmp);
  ASSERT_TRUE(server->up());
  // Standard input is still open here, so the signal alone has to end the server, and with
  // success.
  ASSERT_TRUE(server->process().signal(SIGTERM));
  auto st = server->process().wait(Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success()) << st->text();
  server.reset();  // the destructor's wait sees the same end
}

}  // namespace
