// The workspace API over real HTTP on 127.0.0.1: token and request checks, file reads and
// conflict-checked saves, deletion, projects, creation jobs, environments and bindings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "support/developer_world.h"
#include "support/hostile_json.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::DeveloperWorld;
using qv::testing::eventually;
using ::testing::HasSubstr;

namespace {

// Holds what call() got back. A status of 0 means no answer arrived: the transport failure has
// been recorded by then, and status checks on the reply fail as well.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string cacheControl;
  std::string body;
  nlohmann::json json() const {
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. Indexing such a value by key does throw, so tests check the status before they look
    // into the JSON.
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v;
  }
  std::string error() const {
    auto v = json();
    // Each condition guards the next, so a plain-text 404 page, a list or a non-string "error"
    // gives "". An empty result therefore means "no JSON error text", not success.
    return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
  }
};

// Escapes a value for one query parameter. The listed separators are encoded on top of the
// characters Poco always escapes, so "../x" becomes "..%2Fx" and a backslash becomes "%5C".
// Targets that need a broken escape are written by hand, since this would turn their "%" into
// "%25".
std::string q(const std::string& value) {
  std::string out;
  Poco::URI::encode(value, "&=+?#/", out);
  return out;
}

// Options for a service that depends on nothing outside the test. Port 0 lets the system pick a
// free port, so call() has to ask the running service for the number. The two hooks answer with no
// route and no interfaces, which keeps results independent of the machine's network.
qv::developerServiceOptions loopback() {
  qv::developerServiceOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.routeProbe = [] { return std::optional<std::string>(); };
  o.interfaces = [] { return std::vector<qv::networkInterface>{}; };
  return o;
}

// One service is shared by the whole suite, since starting it per test would be slow and tests
// differ in their project instead. Anything a test leaves behind, such as projects, environments
// or a live run, is visible to later tests, so checks on shared lists look for a subset and the
// run test stops its run.
class WorkspaceAPI : public ::testing::Test {
 protected:
  static inline DeveloperWorld* world = nullptr;

  // Runs once before the first test. The service must have started before a request is made,
  // because port() is read for each connection.
  static void SetUpTestSuite() {
    auto o = loopback();
    // Creation jobs make a bare project at once; the template's own creation is tested with it.
    o.createProject = [](qv::developerService& s, const std::string& name, const std::string&, const std::string&,
                         const qv::pythonProgress& progress) -> qv::Status {
      // This is the one progress report made here, at 40. The 100 that the creation test sees at
      // the end must therefore come from the service's own job handling.
      progress("正在创建", 40, {});
      // The path is resolved by the service, and a refused name is passed on as the job's error
      // before a folder is made.
      auto folder = s.projectPath(name);
      if (!folder) return qv::fail(folder.error());
      fs::create_directories(*folder);
      // The creation test compares this text exactly, to show that the replacement hook ran and
      // wrote into the right folder.
      return qv::saveDeveloperFile(fs::path(*folder) / "main.py", "print('made')\n");
    };
    world = new DeveloperWorld(std::move(o));
    auto started = world->service().start();
    ASSERT_TRUE(started) << started.error().message();
  }
  static void TearDownTestSuite() {
    // The service is closed while the world that owns its files still exists; deleting first would
    // leave close() working on a destroyed object.
    world->service().close();
    delete world;
    world = nullptr;
  }

  // Gives each test a project named after itself, holding a main.py with known text. Several tests
  // rely on that exact text, so change it together with them.
  void SetUp() override {
    project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names may hold letters and digits only besides "_" and "-".
    for (auto& c : project)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // Long test names are cut: one of 65 characters ending in "WithItsOwn" keeps its first 60 and
    // ends in "WithI". Tests add suffixes such as "_new" or "_other" to the result. Two tests
    // whose names share their first 60 characters would share a project.
    project = project.substr(0, 60);
    folder = fs::path(world->makeProject(project, "{}"));
    write("main.py", "print('hi')\n");
  }

  static qv::developerService& service() { return world->service(); }

  // Writes straight to disk, past the API, as another program would. Tests use it to prepare files
  // and to build states the service did not make itself.
  void write(const std::string& rel, const std::string& bytes) const {
    world->dir().write("projects/" + project + "/" + rel, bytes);
  }
  std::string read(const std::string& rel) const { return qv::testing::readFile(folder / rel); }

  static std::string bearer() { return "Bearer " + service().token; }

  // One request on its own connection; auth is the Authorization value (none when empty).
  static Reply call(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                    const std::string& auth) {
    Reply r;
    // A Poco exception becomes a recorded failure and an empty Reply, so one broken connection
    // does not end the test body and a request made on another thread can still return normally.
    try {
      Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service().port()));
      // Two minutes, longer than the 60 seconds the FIFO test waits, so that test notices a
      // blocked request before the client gives up on it.
      session.setTimeout(Poco::Timespan(120, 0));
      Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
      if (!auth.empty()) req.set("Authorization", auth);
      // No body and an empty body are different requests: nullopt sends no Content-Length, while
      // "" sends a length of 0. With a body the length is required, as it tells the server where
      // the body ends. It must be set before sendRequest writes the headers.
      if (body) req.setContentLength(static_cast<std::streamsize>(body->size()));
      std::ostream& out = session.sendRequest(req);
      if (body) out << *body;
      Poco::Net::HTTPResponse resp;
      std::istream& in = session.receiveResponse(resp);
      r.status = resp.getStatus();
      r.contentType = resp.getContentType();
      r.cacheControl = resp.get("Cache-Control", "");
      Poco::StreamCopier::copyToString(in, r.body);
    } catch (const Poco::Exception& e) {
      ADD_FAILURE() << method << " " << target << ": " << e.displayText();
    }
    return r;
  }
  static Reply get(const std::string& target) { return call("GET", target, std::nullopt, bearer()); }
  static Reply del(const std::string& target) { return call("DELETE", target, std::nullopt, bearer()); }
  // Sends a JSON body with the valid token. dump() throws on strings that are not UTF-8, so tests
  // that need raw or malformed bytes build the body themselves and use call().
  static Reply send(const std::string& method, const std::string& target, const nlohmann::json& body) {
    return call(method, target, body.dump(), bearer());
  }

  std::string fileTarget(const std::string& rel) const { return "/api/file?project=" + q(project) + "&path=" + q(rel); }
  // An empty expectedHash is still sent as a field, and the service then writes without a conflict
  // check. The method can be chosen because both PUT and POST save.
  Reply save(const std::string& rel, const std::string& content, const std::string& expectedHash = "",
             const std::string& method = "PUT") const {
    return send(method, "/api/file",
                {{"project", project}, {"path", rel}, {"content", content}, {"expectedHash", expectedHash}});
  }

  std::string project;
  fs::path folder;
};

// Permission bits of the path itself, without following a link. The mask drops the file type but
// keeps the setuid, setgid and sticky bits. A missing path gives 0, which then fails the
// comparison with an expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- tokens and request shapes

TEST_F(WorkspaceAPI, EveryRouteNeedsTheExactBearerForm) {
  const std::string t = service().token;
  const std::vector<std::string> refused = {
      "",                          // none
      "Bearer ",                   // the scheme without a token
      "bearer " + t,               // lower-case scheme word
      "Bearer  " + t,              // two spaces
      "Token " + t,                // another scheme
      t,                           // the token alone
      "Bearer " + t.substr(1),     // one digit short
      "Bearer " + t + "0",         // one digit more
  };
  // The unknown path is included on purpose: it also answers 401, which shows that the token is
  // checked before the path is looked up. With a valid token the same path gives 404.
  for (const std::string& target : std::vector<std::string>{"/api/status", "/api/files?project=" + project, "/api/nowhere"}) {
    for (const auto& auth : refused) {
      Reply r = call("GET", target, std::nullopt, auth);
      EXPECT_EQ(r.status, 401) << target << " with [" << auth << "]";
      EXPECT_EQ(r.error(), "开发访问凭证无效") << target;
    }
    // Also before any body is looked at.
    Reply bad = call("POST", target, "not json", "bearer " + t);
    EXPECT_EQ(bad.status, 401) << target;
  }
  Reply ok = get("/api/status");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.cacheControl, "no-store");
  EXPECT_TRUE(ok.body.ends_with("\n"));
  // Holds while no project is running, so a test that starts a run has to stop it before it ends.
  EXPECT_EQ(ok.json()["running"], false);
}

TEST_F(WorkspaceAPI, BodiesAreReadFirstThenThePathThenTheMethod) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    // A "-" means that the error text is not compared, as for the row that succeeds.
    std::string error;  // "*": any decoder text; empty: a 404 page
  };
  // The rows show the order by pairs. A broken body sent to the unknown path gives 400, so the
  // body is decoded before the path is looked up. Known paths with a wrong method give 400 with
  // the unsupported-request text, while unknown paths give 404 whatever the method. The two
  // nesting rows check the depth limit at the top level and inside a field.
  const std::vector<Case> cases = {
      {"POST", "/api/stop", "", 400, "*"},
      {"POST", "/api/stop", "{\"project\":", 400, "*"},
      {"POST", "/api/nowhere", "{", 400, "*"},
      {"GET", "/api/nowhere", std::nullopt, 404, ""},
      {"DELETE", "/api/nowhere", std::nullopt, 404, ""},
      {"GET", "/api/", std::nullopt, 404, ""},
      {"GET", "/api/model", std::nullopt, 404, ""},
      {"POST", "/api/model", "{}", 404, ""},
      {"GET", "/api/project/environment/", std::nullopt, 404, ""},
      {"GET", "/api/status?x=1", std::nullopt, 200, "-"},
      {"POST", "/api/status", "{}", 400, "不支持的请求"},
      {"GET", "/api/run", std::nullopt, 400, "不支持的请求"},
      {"GET", "/api/stop", std::nullopt, 400, "不支持的请求"},
      {"DELETE", "/api/status", std::nullopt, 400, "不支持的请求"},
      {"PATCH", "/api/file", "{}", 400, "不支持的请求"},
      {"PUT", "/api/projects", "{}", 400, "不支持的请求"},
      {"POST", "/api/file", "{\"project\": 5}", 400, "json: cannot unmarshal number 5 into field project of type string"},
      {"POST", "/api/file", "[1]", 400, "*"},
      {"POST", "/api/file", qv::testing::nestedLists(100000), 400, "json: nesting deeper than 512 levels"},
      {"POST", "/api/file", "{\"project\":" + qv::testing::nestedLists(600) + "}", 400,
       "json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.target, c.body, bearer());
    // Names the case in later failures, since many rows share a route and differ just in their
    // body.
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.body.value_or("(no body)") + "]");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      // This page is plain text, so error() would return "" for it and the raw body is compared
      // instead.
      EXPECT_EQ(r.body, "404 page not found\n");
    } else if (c.error == "*") {
      EXPECT_FALSE(r.error().empty()) << r.body;
    } else if (c.error != "-") {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---------------------------------------------------------------- reading files

TEST_F(WorkspaceAPI, AReadShowsInvalidBytesAsReplacementsButHashesTheStoredBytes) {
  // The literals are split because a hex escape takes in all hex digits that follow: "\xffb" would
  // be read as one escape. The byte c3 opens a two-byte sequence, but "(" cannot continue it.
  const std::string stored = std::string("a\xff") + "b\xc3(" + "\xe4\xbd\xa0\n";
  write("odd.txt", stored);
  Reply r = get(fileTarget("odd.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.json();
  // Each bad byte becomes one U+FFFD, and the "(" after c3 is kept rather than swallowed with it.
  // The valid three-byte character passes unchanged.
  EXPECT_EQ(v["content"], "a\xef\xbf\xbd" "b\xef\xbf\xbd(\xe4\xbd\xa0\n");
  // The hash covers the bytes on disk, not the text shown. It is what a later save sends as
  // expectedHash, so hashing the decoded text would make an unchanged file look modified.
  EXPECT_EQ(v["hash"], qv::crypto::sha256Hex(stored));
  EXPECT_EQ(v["hash"].get<std::string>().size(), 64u);
}

TEST_F(WorkspaceAPI, ReadsStopAtTwoMebibytes) {
  // The limit is inclusive: 2097152 bytes are read, and 2097153 are refused with no partial
  // content.
  const std::string limit(2 * 1024 * 1024, 'x');
  write("exact.txt", limit);
  write("over.txt", limit + "y");
  Reply exact = get(fileTarget("exact.txt"));
  ASSERT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["content"].get<std::string>().size(), limit.size());
  EXPECT_EQ(exact.json()["hash"], qv::crypto::sha256Hex(limit));
  Reply over = get(fileTarget("over.txt"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "文件超过 2 MB");
}

TEST_F(WorkspaceAPI, ReadsRefuseWhatIsNoRegularFileOrLiesOutside) {
  fs::create_directories(folder / "sub");
  // The link's target lies outside the project, so following it would expose a file the project
  // does not own.
  fs::create_symlink("/etc/hostname", folder / "link.txt");
  struct Case {
    std::string target;
    std::string error;  // substring
  };
  const std::vector<Case> cases = {
      {fileTarget("sub"), "not a regular file"},
      {fileTarget("missing.py"), "No such file"},
      {fileTarget("link.txt"), "符号链接"},
      {fileTarget("../x"), ""},
      {fileTarget(""), ""},
      {"/api/file?project=" + q("no such") + "&path=main.py", ""},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 400) << c.target << ": " << r.body;
    // HasSubstr("") matches every string, so for the rows with no expected text this is the check
    // that an error was reported at all.
    EXPECT_FALSE(r.error().empty()) << c.target;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.target;
  }
}

// Each query pair is read on its own: one that cannot be read is absent, the rest still count.
TEST_F(WorkspaceAPI, AQueryPairThatCannotBeReadLeavesTheOthers) {
  // One unreadable escape sits in a value ("%zz") and one in a key ("%G1"), both placed before
  // pairs that are needed, so giving up at the first bad pair would lose the project or the path.
  Reply r = get("/api/file?junk=%zz&project=" + q(project) + "&bad%G1=1&path=main.py");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["content"], "print('hi')\n");
  // A "%" at the very end is the third kind of bad escape: it has no digits to read.
  EXPECT_EQ(get("/api/files?project=" + q(project) + "&x=%").status, 200);
  // The pair itself reads as absent, as an empty path does.
  Reply unreadable = get("/api/file?project=" + q(project) + "&path=main%zz.py");
  EXPECT_EQ(unreadable.status, 400);
  // Compared with the live answer for an empty path instead of a fixed text, so the two cases stay
  // equal even if the wording changes.
  EXPECT_EQ(unreadable.error(), get(fileTarget("")).error());
}

// A FIFO in a file's place: neither the read nor a save's conflict check may open it for
// good, since both hold the files lock that every other file request needs.
TEST_F(WorkspaceAPI, AFifoIsAnsweredAtOnceAndTheFilesLockGoesFree) {
  const fs::path fifo = folder / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs a request on its own thread, so that a block shows up as a test failure instead of a
  // hang.
  auto bounded = [&](std::function<Reply()> request) {
    auto f = std::async(std::launch::async, std::move(request));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the FIFO";
      // Opening the write end releases a reader stuck in open(), and closing it gives that reader
      // end-of-file, so the request can finish and get() can return. O_NONBLOCK keeps the test
      // from blocking here too: if no reader is waiting, open() fails and fd is negative.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return f.get();
  };
  Reply read = bounded([&] { return get(fileTarget("pipe.txt")); });
  EXPECT_EQ(read.status, 400);
  EXPECT_THAT(read.error(), HasSubstr("not a regular file"));
  // A non-empty hash is what makes the save look at the existing file; with an empty one the
  // conflict check would be skipped. The FIFO counts as no file, hence the "deleted" answer.
  Reply checked = bounded([&] { return save("pipe.txt", "x", std::string(64, 'a')); });
  EXPECT_EQ(checked.status, 400);
  EXPECT_EQ(checked.error(), "文件已在外部删除，请刷新文件");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a refused save replaced the FIFO";
  // An ordinary read that has to get the same lock, so it would stall if either earlier request
  // still held it.
  Reply next = bounded([&] { return get(fileTarget("main.py")); });
  EXPECT_EQ(next.status, 200);
}

// ---------------------------------------------------------------- saving files

TEST_F(WorkspaceAPI, SavesCompareTheHashIgnoringCaseAndRefuseStaleOrGoneFiles) {
  const std::string first = "print('one')\n";
  write("a.py", first);
  std::string digest = qv::crypto::sha256Hex(first);
  std::string upper = digest;
  // Changes just the letters a to f, giving the same digest in another spelling.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  Reply saved = save("a.py", "print('two')\n", upper);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["saved"], true);
  EXPECT_EQ(saved.json()["hash"], qv::crypto::sha256Hex("print('two')\n"));
  EXPECT_EQ(read("a.py"), "print('two')\n");

  // The page still holds the first digest.
  Reply stale = save("a.py", "print('three')\n", digest, "POST");
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.error(), "文件已被其他来源修改，请刷新后再保存");
  EXPECT_EQ(read("a.py"), "print('two')\n");

  fs::remove(folder / "a.py");
  // The hash is the right one for the last saved content, so the refusal comes from the missing
  // file alone. A save that carries a hash must not bring a deleted file back.
  Reply gone = save("a.py", "print('four')\n", saved.json()["hash"]);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.error(), "文件已在外部删除，请刷新文件");
  EXPECT_FALSE(fs::exists(folder / "a.py"));

  // Without a hash the file is made, its folders too, and nothing is left beside it.
  Reply made = save("deep/er/new.py", "x = 1\n");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(read("deep/er/new.py"), "x = 1\n");
  EXPECT_EQ(modeOf(folder / "deep"), 0700u);
  for (const auto& e : fs::directory_iterator(folder / "deep/er"))
    EXPECT_EQ(e.path().filename(), "new.py");
  // With no hash an existing file is overwritten whatever it holds.
  Reply overwritten = save("deep/er/new.py", "x = 2\n");
  EXPECT_EQ(overwritten.status, 200);
  EXPECT_EQ(read("deep/er/new.py"), "x = 2\n");
}

TEST_F(WorkspaceAPI, ASaveKeepsTheModeOfTheFileItReplaces) {
  write("run.sh", "#!/bin/sh\necho one\n");
  ASSERT_EQ(::chmod((folder / "run.sh").c_str(), 0755), 0);
  write("notes.txt", "n\n");
  ASSERT_EQ(::chmod((folder / "notes.txt").c_str(), 0640), 0);
  // This save carries a hash and the next does not, so the mode is checked on both ways of
  // replacing a file. The third save makes a new file, which has no mode to inherit and gets 0600.
  ASSERT_EQ(save("run.sh", "#!/bin/sh\necho two\n", qv::crypto::sha256Hex("#!/bin/sh\necho one\n")).status, 200);
  ASSERT_EQ(save("notes.txt", "m\n").status, 200);
  ASSERT_EQ(save("fresh.txt", "f\n").status, 200);
  EXPECT_EQ(modeOf(folder / "run.sh"), 0755u);
  EXPECT_EQ(modeOf(folder / "notes.txt"), 0640u);
  EXPECT_EQ(modeOf(folder / "fresh.txt"), 0600u);
  EXPECT_EQ(read("run.sh"), "#!/bin/sh\necho two\n");
}

// Within a body of at most 2 MiB, content grows past the limit only through bytes that are
// not UTF-8, each of which decodes to the three bytes of U+FFFD.
TEST_F(WorkspaceAPI, DecodedContentIsLimitedToTwoMebibytes) {
  const size_t limit = 2 * 1024 * 1024;
  const size_t invalid = limit / 3;  // 699050 bytes decode to 2097150
  auto body = [&](size_t ascii) {
    // Joined by hand because the JSON library refuses to dump a string holding 0xff bytes. The
    // body is about 700 KB, well under the body limit, so the refusal below is about the decoded
    // size.
    return "{\"project\":\"" + project + "\",\"path\":\"big.txt\",\"content\":\"" + std::string(invalid, '\xff') +
           std::string(ascii, 'z') + "\"}";
  };
  // Leaves room for 2097152 - 2097150 = 2 ASCII bytes, which lands exactly on the limit. The later
  // call adds one more and goes over by a single byte.
  Reply within = call("PUT", "/api/file", body(limit - invalid * 3), bearer());
  ASSERT_EQ(within.status, 200) << within.body.substr(0, 200);
  std::string stored = read("big.txt");
  EXPECT_EQ(stored.size(), limit);
  EXPECT_EQ(within.json()["hash"], qv::crypto::sha256Hex(stored));
  EXPECT_TRUE(stored.starts_with("\xef\xbf\xbd\xef\xbf\xbd"));

  Reply over = call("PUT", "/api/file", body(limit - invalid * 3 + 1), bearer());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "文件超过 2 MB");
  // The size is refused before the file is touched, so the earlier content survives.
  EXPECT_EQ(read("big.txt"), stored);
}

TEST_F(WorkspaceAPI, OfParallelSavesWithOneHashExactlyOneWins) {
  write("shared.py", "base\n");
  const std::string digest = qv::crypto::sha256Hex("base\n");
  constexpr int writers = 8;
  // The count must equal the number of threads, since each waits here until all have arrived. That
  // also requires std::launch::async: a deferred task would start inside get() and wait for others
  // that had not begun.
  std::latch go(writers);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < writers; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    replies.push_back(std::async(std::launch::async, [&, i] {
      go.arrive_and_wait();
      return save("shared.py", "writer " + std::to_string(i) + "\n", digest);
    }));
  }
  int won = -1;
  int refused = 0;
  for (int i = 0; i < writers; ++i) {
    Reply r = replies[static_cast<size_t>(i)].get();
    if (r.status == 200) {
      EXPECT_EQ(won, -1) << "two saves won";
      won = i;
    } else {
      EXPECT_EQ(r.error(), "文件已被其他来源修改，请刷新后再保存");
      ++refused;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(refused, writers - 1);
  // The file holds the whole text of the save that was answered with 200, so a refused writer left
  // nothing in it.
  EXPECT_EQ(read("shared.py"), "writer " + std::to_string(won) + "\n");
}

// ---------------------------------------------------------------- deleting files

TEST_F(WorkspaceAPI, OnlyTheProjectsOwnEntryFilesCannotBeDeleted) {
  write("__init__.py", "");
  write("sub/main.py", "print('sub')\n");
  write("sub/__init__.py", "");
  fs::create_directories(folder / "empty");
  write("full/x.py", "");
  struct Case {
    std::string path;
    int status;
    std::string error;
    // Whether the path is absent afterwards, not whether the request removed it: missing.py is
    // refused and still counts as gone.
    bool gone;
  };
  // Protection depends on the place, not the name: main.py and __init__.py are refused at the top
  // of the project but deleted inside sub. Folders go when empty, and a folder with content is
  // refused and keeps it.
  const std::vector<Case> cases = {
      {"main.py", 400, "不能删除工程入口文件", false},
      {"__init__.py", 400, "不能删除工程入口文件", false},
      {"sub/main.py", 200, "", true},
      {"sub/__init__.py", 200, "", true},
      {"empty", 200, "", true},
      {"full", 400, "remove", false},
      {"missing.py", 400, "No such file", true},
      {"../main.py", 400, "", false},
  };
  for (const auto& c : cases) {
    Reply r = del(fileTarget(c.path));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 200) EXPECT_EQ(r.json()["deleted"], true) << c.path;
    else EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.path;
    // This path points outside the project folder, where the check below would say nothing about
    // the project.
    if (c.path.starts_with("..")) continue;
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.path)), c.gone) << c.path;
  }
  EXPECT_EQ(read("main.py"), "print('hi')\n");
  EXPECT_TRUE(fs::exists(folder / "full/x.py"));

  // A name holding a backslash (a run's open("out\\result.txt") makes one) is that file where
  // it exists; where it does not, the backslash splits as "/" does.
  write("out\\result.txt", "r");
  write("..\\up.py", "u");
  write("sub2/x.py", "x");
  // The first two are single file names that contain a backslash. The third exists just as x.py
  // inside sub2, so it is found by the fallback that treats the backslash as a separator.
  for (std::string path : {"out\\result.txt", "..\\up.py", "sub2\\x.py"}) {
    Reply r = del(fileTarget(path));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_FALSE(fs::exists(folder / "out\\result.txt"));
  EXPECT_FALSE(fs::exists(folder / "..\\up.py"));
  EXPECT_FALSE(fs::exists(folder / "sub2/x.py"));
  EXPECT_EQ(del(fileTarget("..\\up.py")).status, 400) << "once gone, it is \"..\" again";
}

// ---------------------------------------------------------------- projects and creation jobs

TEST_F(WorkspaceAPI, ProjectsAndTheirFilesAreListedAndDeleted) {
  write("pkg/mod.py", "");
  Reply files = get("/api/files?project=" + q(project));
  ASSERT_EQ(files.status, 200) << files.body;
  std::vector<std::string> paths;
  // Folders get a trailing "/", so the comparison also checks isDir: "pkg/" would not match a file
  // named pkg.
  for (const auto& f : files.json()) paths.push_back(f["path"].get<std::string>() + (f["isDir"] == true ? "/" : ""));
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"main.py", "build.qv", "pkg/", "pkg/mod.py"}));

  Reply missing = get("/api/files?project=nothere");
  EXPECT_EQ(missing.status, 400);
  EXPECT_FALSE(missing.error().empty());

  world->makeProject("doomed", "{}");
  Reply list = get("/api/projects");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& p : list.json()) names.push_back(p["name"]);
  // The projects of other tests live under the same root, so an exact list would depend on which
  // tests ran before.
  EXPECT_THAT(names, ::testing::IsSupersetOf(std::vector<std::string>{project, "doomed"}));

  Reply gone = del("/api/projects?name=doomed");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json()["deleted"], true);
  EXPECT_FALSE(fs::exists(fs::path(world->projectsRoot()) / "doomed"));
  Reply badName = del("/api/projects?name=" + q("../x"));
  EXPECT_EQ(badName.status, 400);
}

TEST_F(WorkspaceAPI, ACreationJobIsStartedAndPolledToItsEnd) {
  const std::string name = project + "_job";
  Reply started = send("POST", "/api/project-creations", {{"name", name}, {"pythonVersion", "3.12"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["id"];
  EXPECT_EQ(started.json()["name"], name);
  EXPECT_EQ(started.json()["done"], false);

  // Kept outside the lambda so that the last answer polled can be printed on a timeout and
  // examined afterwards.
  nlohmann::json last;
  ASSERT_TRUE(eventually(
      [&] {
        last = get("/api/project-creations?id=" + id).json();
        return last.value("done", false);
      },
      60s))
      << last.dump();
  // Checked apart from "done", which says that the job ended, not that it succeeded.
  EXPECT_FALSE(last.contains("error")) << last.dump();
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(qv::testing::readFile(fs::path(world->projectsRoot()) / name / "main.py"), "print('made')\n");

  Reply again = send("POST", "/api/project-creations", {{"name", name}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "工程已存在");
  Reply unknown = get("/api/project-creations?id=nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_FALSE(unknown.error().empty());
  // Uses a fresh name, so the refusal is due to the version and not to a project that already
  // exists.
  Reply badVersion = send("POST", "/api/project-creations", {{"name", name + "2"}, {"pythonVersion", "2.7"}});
  EXPECT_EQ(badVersion.status, 400);
}

// ---------------------------------------------------------------- environments and bindings

TEST_F(WorkspaceAPI, EnvironmentsAreListedNamedAndBoundAndANewProjectAnswersWithItsOwn) {
  // Missing requirements for real Python environments fail the test with the reason, instead of
  // skipping it unnoticed.
  if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
  const std::string env = world->environment("3.11");
  ASSERT_FALSE(env.empty());

  Reply created = send("POST", "/api/projects", {{"name", project + "_new"}, {"environmentId", env}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["name"], project + "_new");
  EXPECT_EQ(created.json()["environment"]["id"], env);
  EXPECT_EQ(created.json()["environment"]["pythonVersion"], "3.11");
  EXPECT_TRUE(fs::exists(fs::path(world->projectsRoot()) / (project + "_new") / "build.qv"));
  Reply twice = send("POST", "/api/projects", {{"name", project + "_new"}, {"environmentId", env}});
  EXPECT_EQ(twice.status, 400);

  Reply made = send("POST", "/api/environments", {{"pythonVersion", "3.11"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string other = made.json()["id"];
  EXPECT_NE(other, env);
  EXPECT_EQ(made.json()["pythonVersion"], "3.11");
  EXPECT_TRUE(fs::exists(made.json()["pythonPath"].get<std::string>()));
  Reply renamed = send("PUT", "/api/environments", {{"id", other}, {"alias", "工作"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["alias"], "工作");
  Reply listed = get("/api/environments");
  ASSERT_EQ(listed.status, 200);
  std::map<std::string, std::string> aliases;
  for (const auto& e : listed.json()) aliases[e["id"]] = e["alias"];
  EXPECT_EQ(aliases.count(env), 1u) << listed.body;
  // Indexing adds an empty alias when the environment is not listed, so a missing entry fails here
  // as a mismatch.
  EXPECT_EQ(aliases[other], "工作") << listed.body;
  EXPECT_EQ(send("PUT", "/api/environments", {{"id", std::string(32, 'f')}, {"alias", "x"}}).status, 400);
  EXPECT_EQ(send("POST", "/api/environments", {{"pythonVersion", "2.7"}}).status, 400);

  Reply bound = send("POST", "/api/project/environment", {{"project", project}, {"environmentId", env}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  // Compares the whole object, so an extra field in the answer would fail too.
  EXPECT_EQ(bound.json(), nlohmann::json({{"environmentId", env}}));
  Reply shown = get("/api/project/environment?project=" + q(project));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json()["id"], env);
  Reply unknownEnv =
      send("POST", "/api/project/environment", {{"project", project}, {"environmentId", std::string(32, 'e')}});
  EXPECT_EQ(unknownEnv.status, 400);
}

TEST_F(WorkspaceAPI, AnEnvironmentCreationJobReportsItsStagesAndEndsWithTheNewEnvironment) {
  if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
  Reply started = send("POST", "/api/env-creations", {{"pythonVersion", "3.11"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["id"];
  EXPECT_EQ(started.json()["done"], false);
  nlohmann::json last;
  // Allows five minutes, against one for project creation, because this job builds a real
  // environment and not the bare folder of the replacement hook.
  ASSERT_TRUE(eventually(
      [&] {
        last = get("/api/env-creations?id=" + id).json();
        return last.value("done", false);
      },
      300s))
      << last.dump();
  EXPECT_FALSE(last.contains("error")) << last.dump();
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["stage"], "环境创建完成");
  // The default keeps a missing id from throwing; the search below then finds no match and fails
  // with the list printed.
  const std::string made = last.value("environmentId", "");
  Reply listed = get("/api/environments");
  bool found = false;
  for (const auto& e : listed.json()) found = found || (e["id"] == made && e["pythonVersion"] == "3.11");
  EXPECT_TRUE(found) << made << " in " << listed.body;

  // Refusals: a version not offered, a job that does not exist; the project jobs are apart.
  EXPECT_EQ(send("POST", "/api/env-creations", {{"pythonVersion", "2.7"}}).error(),
            "当前只支持 Python 3.10、3.11、3.12 和 3.13");
  EXPECT_EQ(get("/api/env-creations?id=nope").error(), "环境创建任务不存在或已过期");
  // The id belongs to a real environment job, so the refusal shows that project jobs are looked up
  // separately.
  EXPECT_EQ(get("/api/project-creations?id=" + id).status, 400);
}

// ---------------------------------------------------------------- runs

TEST_F(WorkspaceAPI, OneRunAtATimeStopsOnAnEmptyObjectAndHoldsItsOwnBinding) {
  if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
  const std::string env = world->environment("3.11");
  ASSERT_FALSE(env.empty());
  const std::string other = project + "_other";
  world->makeProject(other, "{}");
  world->dir().write("projects/" + other + "/main.py", "print('other')\n");
  // Both projects are bound before the run starts, because the running project's binding cannot be
  // changed until it stops.
  for (const auto& name : {project, other})
    ASSERT_EQ(send("POST", "/api/project/environment", {{"project", name}, {"environmentId", env}}).status, 200);
  // flush=True is needed because Python buffers output that does not go to a terminal, and the
  // line could stay unseen during the sleep. The 300 seconds outlast the 120-second wait for the
  // log line, so the project is still running for the checks that follow.
  write("main.py", "import time\nprint('started', flush=True)\ntime.sleep(300)\n");

  // An empty object is sent because a request with an empty body is refused as well, also with
  // 400. The message is what shows that the stop itself was reached.
  Reply stopIdle = send("POST", "/api/stop", nlohmann::json::object());
  EXPECT_EQ(stopIdle.status, 400);
  EXPECT_EQ(stopIdle.error(), "没有正在运行的工程");

  // Releases both starts together, so they compete for the single run slot. Either may win, so the
  // loop below counts successes and does not expect a certain one.
  std::latch go(2);
  auto start = [&] {
    go.arrive_and_wait();
    return send("POST", "/api/run", {{"project", project}});
  };
  auto first = std::async(std::launch::async, start);
  auto second = std::async(std::launch::async, start);
  std::vector<Reply> runs = {first.get(), second.get()};
  int started = 0;
  for (const auto& r : runs) {
    if (r.status == 200) {
      ++started;
      EXPECT_EQ(r.json()["running"], true) << r.body;
      EXPECT_EQ(r.json()["project"], project) << r.body;
    } else {
      EXPECT_EQ(r.error(), "已有工程正在运行") << r.body;
    }
  }
  ASSERT_EQ(started, 1) << runs[0].body << runs[1].body;

  nlohmann::json state;
  ASSERT_TRUE(eventually(
      [&] {
        state = get("/api/status").json();
        // A log that is absent reads as null and has no elements, so the poll simply tries again.
        // The match is on the whole line.
        for (const auto& line : state["log"])
          if (line == "started") return true;
        return false;
      },
      120s))
      << state.dump();
  EXPECT_EQ(state["running"], true);

  // Refused even though the environment is the one already bound: what counts is that this project
  // is running. The other project can be bound meanwhile, and the run goes on.
  Reply refused = send("POST", "/api/project/environment", {{"project", project}, {"environmentId", env}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "请先停止工程再切换 Python 环境");
  Reply allowed = send("POST", "/api/project/environment", {{"project", other}, {"environmentId", env}});
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(get("/api/status").json()["running"], true);

  // Also clears the way for the rest of the suite, which shares this service. The rebinding after
  // it shows that the hold on the project ended with the run.
  Reply stopped = send("POST", "/api/stop", nlohmann::json::object());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["running"], false);
  Reply rebound = send("POST", "/api/project/environment", {{"project", project}, {"environmentId", env}});
  EXPECT_EQ(rebound.status, 200) << rebound.body;
  Reply missing = send("POST", "/api/run", {{"project", "nothere"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
