// The Android-style API over a real service on loopback.
#include "workspace/android/compat.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "shell/settings.h"
#include "support/android_support.h"
#include "support/hostile_input.h"
#include "support/package_index.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/android/form.h"
#include "workspace/android/http.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::testing::MultipartBody;
using qv::testing::TempDir;

namespace {

// What call() hands back. A status of 0 means that no response head was received, so a status
// check fails after a broken exchange instead of matching by chance.
struct Reply {
  int status = 0;
  Poco::Net::NameValueCollection headers;
  std::string body;
  // Lookup ignores case, and a missing header reads as "", so comparing with "" also stands for
  // "header not sent".
  std::string header(const std::string& n) const { return headers.get(n, ""); }
  // Parsing without exceptions: a body that is not JSON gives a discarded value. Indexing that by
  // key then throws, which GoogleTest reports as a failure of the test.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Query values percent-encoded whole.
std::string esc(const std::string& s) { return qv::percentEncodeName(s); }

// Fixture that starts a fresh service on loopback for each test, over its own temporary folder,
// and talks to it through real HTTP requests. SetUp runs adjust() on the options, constructs the
// service, runs prepare() and then starts it; the helpers below may be used only after that, since
// they need the port and the token. Tests also reach into the service object directly, which works
// because it lives in the test process.
class AndroidAPI : public ::testing::Test {
 protected:
  // For fixtures that need other options, or the service set up before it starts.
  virtual void adjust(qv::developerServiceOptions&) {}
  // Runs when the service object exists but has neither its routes mounted nor its port open, so a
  // fixture can change members here without racing a request.
  virtual void prepare() {}

  void SetUp() override {
    fs::create_directories(dir / "projects");
    qv::developerServiceOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, so tests can run side by side; call() therefore
    // asks service->port() for the real one.
    o.port = 0;
    adjust(o);
    service = qv::newDeveloperService((dir / "projects").string(), "", o);
    // Exports that the service writes itself land under this folder, as "base/exports/demo.wqv"
    // does in the upload test, and so go away with the temporary folder.
    service->exportBaseDir = (dir / "base").string();
    prepare();
    qv::mountAndroidAPI(*service);
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and closes
    // the service.
    ASSERT_TRUE(service->start());
    dir.write("projects/demo/main.py", "print(1)\n");
  }
  void TearDown() override { service->close(); }

  // declared: a Content-Length announced without sending the body, for refusals that come
  // before it is read.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& type = "application/x-www-form-urlencoded",
             std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer *"}},
             std::int64_t declared = -1) {
    // A new session per call, so no request depends on the connection state left by an earlier
    // one.
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service->port()));
    // The timeout is read at call time, so a test changes replyWait before the request it should
    // apply to.
    session.setTimeout(Poco::Timespan(replyWait.count(), 0));
    session.setKeepAlive(true);
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);  // so that a "Connection: close" of the reply is the server's own
    // "Bearer *" is a placeholder for the real token, which exists only once the service does and
    // so cannot stand in a default argument or a table. Other values go out as written, and an
    // empty list sends no credentials at all.
    for (auto& [k, v] : headers) req.set(k, v == "Bearer *" ? "Bearer " + service->token : v);
    // Without a body, a method other than POST sends neither Content-Type nor Content-Length. A
    // POST sends both even when empty, so its length is then 0 rather than missing.
    if (method == "POST" || !body.empty()) {
      req.setContentType(type);
      req.setContentLength64(declared >= 0 ? declared : static_cast<Poco::Int64>(body.size()));
    }
    Reply r;
    try {
      auto& out = session.sendRequest(req);
      // With a declared length the body is withheld. The service then has to answer from the
      // headers alone; if it waited for the body, the call would run into the session timeout.
      if (declared < 0) out << body;
      Poco::Net::HTTPResponse resp;
      std::istream& in = session.receiveResponse(resp);
      r.status = resp.getStatus();
      for (const auto& [k, v] : resp) r.headers.add(k, v);
      Poco::StreamCopier::copyToString(in, r.body);
    } catch (const Poco::Exception& e) {
      // A non-fatal failure, because the function has to return a value: the caller still gets the
      // reply as far as it was filled, and its own checks run on that.
      ADD_FAILURE() << method << " " << target << ": " << e.displayText();
    }
    return r;
  }
  Reply get(const std::string& target) { return call("GET", target); }
  Reply post(const std::string& target, const std::string& form) { return call("POST", target, form); }
  Reply upload(const std::string& target, MultipartBody& b) {
    return call("POST", target, b.finish(), b.contentType());
  }
  // Replies are compared byte for byte, so key order and the closing newline are part of what is
  // tested. The data is pasted in as ready JSON text.
  static std::string ok(const std::string& data = "null") { return "{\"code\":1,\"data\":" + data + "}\n"; }
  // The message is pasted in unescaped: a caller whose message holds quotes has to write their
  // JSON escapes itself, as the "%zz" check does.
  static std::string err(const std::string& m) { return "{\"code\":0,\"msg\":\"" + m + "\"}\n"; }

  // Declared before the service, so it is destroyed after it: the folder outlives the object that
  // works in it.
  TempDir dir;
  std::shared_ptr<qv::developerService> service;
  // Seconds to wait for a reply. The stalled-reader test lowers it and the slow-index test raises
  // it.
  std::chrono::seconds replyWait{60};
};

TEST_F(AndroidAPI, AccessMethodsAndUnknownPaths) {
  // The empty header list leaves the token out, so the request must stop at the access check, with
  // a real 401 instead of a code 0 envelope.
  auto r = call("GET", "/api/file/dir?path=sdcard/korvalune/label", "", "", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "开发访问凭证无效");
  // Both methods get 405, but the text is compared for PUT alone, since a reply to HEAD carries no
  // body.
  for (const char* m : {"HEAD", "PUT"}) {
    r = call(m, "/api/file/dir");
    EXPECT_EQ(r.status, 405) << m;
    if (std::string(m) == "PUT") {
      EXPECT_EQ(r.body, "不支持的请求\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Routes match exactly: "/api/file/dir" is a route, while the same path with a trailing slash
  // counts as unknown and gets 501.
  for (const char* p : {"/api/model/", "/api/file/dir/", "/api/tool/nothing", "/api/tool/yolo/nothing"}) {
    r = get(p);
    EXPECT_EQ(r.status, 501) << p;
    EXPECT_EQ(r.body, "此 Android 设备功能在 Windows 上不可用\n") << p;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << p;
  }
  // A known route with the wrong method differs from an unknown path: the HTTP status stays 200
  // and the refusal is in the envelope.
  r = get("/api/file/upload");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, err("不支持的请求"));
  EXPECT_EQ(get("/api/file/upload2").body, err("不支持的请求"));
  EXPECT_EQ(get("/api/tool/editor/api").body, ok("[]"));
  // A body the handler does not read ends the connection instead of becoming the next request.
  EXPECT_EQ(call("GET", "/api/tool/editor/api", "GET /x HTTP/1.1\r\n\r\n").header("Connection"), "Close");
  EXPECT_EQ(call("POST", "/api/tool/editor/api", "{}", "application/json").header("Connection"), "Close");
  // The same route with a form body does not announce a close, so the two closes above come from
  // the kind of body and not from the route.
  EXPECT_NE(post("/api/tool/editor/api", "a=1").header("Connection"), "Close");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(AndroidAPI, QueryAgainstFormValues) {
  // F: the body's value wins over the query's; Q: the query only, also for a POST.
  auto r = post("/api/file/save?path=sdcard/korvalune/model/demo/q.txt&content=fromquery",
                "path=sdcard/korvalune/model/demo/f.txt&content=frombody");
  EXPECT_EQ(r.body, ok());
  EXPECT_EQ(dir.read("projects/demo/f.txt"), "frombody");
  EXPECT_FALSE(fs::exists(dir / "projects/demo/q.txt"));
  // With an empty body the form has no "path" or "content", so the query's values take effect and
  // q.txt, missing a moment ago, is written.
  r = post("/api/file/save?path=sdcard/korvalune/model/demo/q.txt&content=fromquery", "");
  EXPECT_EQ(dir.read("projects/demo/q.txt"), "fromquery");
  // This route reads its name from the query alone: had the body won here too, "other" would have
  // been looked up instead of demo.
  r = post("/api/model/get?name=demo", "name=other");
  EXPECT_EQ(r.json()["data"]["name"], "demo");
}

// A query value that cannot be read is absent, as if not sent: every route answers as it
// would without it, unknown paths included. A body that cannot be read stays an error.
TEST_F(AndroidAPI, AQueryValueThatCannotBeReadIsAbsent) {
  const std::string unavailable = "此 Android 设备功能在 Windows 上不可用\n";
  // For the last two targets the expected body is fetched from the same route without the
  // parameter while the table is built. This ties the test to the rule "same as absent" and not to
  // a particular message.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/tool/nothing?x=%zz", 501, unavailable},
      {"/api/model/?name=%4", 501, unavailable},
      {"/api/tool/editor/api?x=%zz", 200, ok("[]")},
      {"/api/model/get?name=%zz", 200, get("/api/model/get").body},
      {"/api/file/dir?bad%zz=1&path=%zz", 200, get("/api/file/dir").body},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Pairs are dropped one by one: the readable "name" between two unreadable pairs survives and
  // finds the project.
  auto r = get("/api/model/get?bad=%zz&name=demo&more=%G1");
  EXPECT_EQ(r.json()["data"]["name"], "demo") << r.body;
  // The unreadable query path does not fail the request, and the body's own path is used.
  EXPECT_EQ(post("/api/file/save?path=%zz", "path=sdcard/korvalune/model/demo/a.txt&content=x").body, ok());
  EXPECT_EQ(dir.read("projects/demo/a.txt"), "x");
  // The same bad escape inside the body is an error. The message quotes the escape, so the
  // expected text contains the backslashes that JSON puts before those quotes.
  EXPECT_EQ(post("/api/file/save", "path=%zz&content=x").body, err("invalid URL escape \\\"%zz\\\""));
}

// The dataset and model roots are folders: neither a save nor an upload puts a file in their
// place, whether they exist yet or not, and they list as folders afterwards.
TEST_F(AndroidAPI, AToolRootIsNeverReplacedByAFile) {
  // Only the label root exists on disk; "yolo/models", which stands behind temp/yolo_model, does
  // not. The loop thus covers an existing and a missing root, and the third spelling adds slashes
  // at both ends.
  fs::create_directories(dir / "yolo/labels");
  for (const std::string root : {"sdcard/korvalune/temp/yolo_model", "sdcard/korvalune/label", "/sdcard/korvalune/label/"}) {
    EXPECT_EQ(post("/api/file/save", "path=" + esc(root) + "&content=x").body, err("不能覆盖工具根目录")) << root;
    MultipartBody b;
    b.file("data", "x.txt", "x");
    EXPECT_EQ(upload("/api/file/upload?path=" + esc(root), b).body, err("上传目标不是普通文件")) << root;
  }
  // A refused save or upload must not leave anything behind: neither a file in place of the
  // missing root nor an entry in the existing one.
  EXPECT_FALSE(fs::exists(dir / "yolo/models"));
  EXPECT_TRUE(fs::is_directory(dir / "yolo/labels"));
  EXPECT_TRUE(fs::is_empty(dir / "yolo/labels"));
  // The model root is still missing on disk at this point, yet it has to list as a folder.
  for (const char* root : {"sdcard/korvalune/temp/yolo_model", "sdcard/korvalune/label"}) {
    auto listed = get(std::string("/api/file/dir?path=") + root).json();
    EXPECT_EQ(listed["code"], 1) << root << ": " << listed.dump();
    EXPECT_EQ(listed["data"]["isFile"], false) << root;
  }
  // Below a root a file is saved as ever.
  EXPECT_EQ(post("/api/file/save", "path=sdcard/korvalune/temp/yolo_model/m.txt&content=x").body, ok());
  EXPECT_EQ(dir.read("yolo/models/m.txt"), "x");
}

// The export route takes bodies up to 5 GiB; a client that sends 199 MiB of empty parts with
// long names over the wire gets the refusal of the form, and the service keeps its budget.
TEST_F(AndroidAPI, AFormOfManyEmptyPartsIsRefusedWithinItsBudget) {
  qv::testing::EmptyPartsForm form{3400, 60000, false};
  // A raw socket instead of call(), because the reply has to be read while the body is still being
  // sent.
  int fd = qv::testing::connectLoopback(service->port());
  ASSERT_GE(fd, 0);
  // The peak is reset before the baseline is taken, so that the later difference covers this
  // request and not what earlier tests used.
  qv::testing::resetResidentPeak();
  const size_t before = qv::testing::residentBytes();
  // Sending needs its own thread: the service may answer and stop reading long before the body
  // ends, and a single thread could then sit blocked in a send without reaching the reply.
  std::thread sender([&] {
    qv::testing::sendAll(fd, "POST /api/model/exportexe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 service->token + "\r\nContent-Type: " + form.contentType() +
                                 "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n");
    auto body = form.stream();
    std::string chunk(65536, '\0');
    // Stops once the service has answered and closed: sends then fail at once.
    while (body->read(chunk.data(), chunk.size()) || body->gcount() > 0) {
      qv::testing::sendAll(fd, std::string_view(chunk.data(), static_cast<size_t>(body->gcount())));
      // A poll with zero timeout just looks at the socket state: an error or hang-up means that
      // the service has closed, and the rest of the body is pointless.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) break;
    }
  });
  auto reply = qv::testing::readRawReply(fd, std::chrono::seconds(60));
  ::shutdown(fd, SHUT_RDWR);
  // The order matters. The shutdown above wakes a sender still blocked on the socket, the join
  // waits until it no longer uses the descriptor, and only then is the descriptor closed.
  sender.join();
  ::close(fd);
  const size_t peak = qv::testing::residentPeakBytes();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, err("multipart: form values exceed the memory limit"));
  // Both figures are unsigned; taking the smaller of the two as the base makes the difference 0,
  // not a huge number, if the peak lies below the baseline. Client and service share this process,
  // so the budget covers both.
  EXPECT_LT(peak - std::min(peak, before), qv::testing::memoryBudget(size_t{48} << 20)) << "the form keeps at most 8 MiB";
}

TEST_F(AndroidAPI, BodyLimits) {
  const std::string prefix = "path=sdcard/korvalune/model/demo/s.txt&content=";
  // 2 << 20 is 2,097,152 bytes. That much content is accepted, and the save after it, with one
  // more "a", is refused.
  std::string two = std::string(2 << 20, 'a');
  EXPECT_EQ(post("/api/file/save", prefix + two).body, ok());
  EXPECT_EQ(fs::file_size(dir / "projects/demo/s.txt"), 2u << 20);
  EXPECT_EQ(post("/api/file/save", "path=sdcard/korvalune/model/demo/t.txt&content=" + two + "a").body,
            err("文件超过 2 MB"));
  std::string four = "path=sdcard/korvalune/model/demo/big.txt&content=";
  // Pads the whole body, field names included, to exactly 4,194,304 bytes. The body is then read
  // and the content limit refuses it; the next request announces one byte more and gets the other
  // message, which shows that the body limit sits between the two.
  four += std::string((4 << 20) - four.size(), 'b');
  EXPECT_EQ(post("/api/file/save", four).body, err("文件超过 2 MB")) << "4 MiB exactly is read";
  EXPECT_EQ(call("POST", "/api/file/save", "", "application/x-www-form-urlencoded", {{"Authorization", "Bearer *"}},
                 (4 << 20) + 1)
                .body,
            err("http: request body too large"));
  EXPECT_FALSE(fs::exists(dir / "projects/demo/big.txt"));

  // The upload routes: 51 MiB of body at most.
  MultipartBody b;
  b.file("data", "x", "");
  // An upload with empty content, built to learn how many bytes the multipart framing takes.
  // Subtracting that from 51 MiB makes the next body exactly 51 MiB, which holds only while both
  // use the same field and file names.
  std::string frame = b.finish();
  std::string fill((51 << 20) - frame.size(), 'u');
  MultipartBody at;
  at.file("data", "x", fill);
  auto r = upload("/api/file/upload?path=sdcard/korvalune/model/demo/up.bin", at);
  EXPECT_EQ(r.body, err("上传内容超过 50 MB")) << "the form is read whole; the content budget refuses it";
  // One byte over the limit, announced but not sent, so the refusal has to come from
  // Content-Length alone.
  r = call("POST", "/api/file/upload?path=sdcard/korvalune/model/demo/up.bin", "", at.contentType(),
           {{"Authorization", "Bearer *"}}, (51 << 20) + 1);
  EXPECT_EQ(r.body, err("http: request body too large"));
  EXPECT_FALSE(fs::exists(dir / "projects/demo/up.bin"));
  // A small body of the wrong type: it passes the size limit and is refused for its Content-Type.
  r = call("POST", "/api/file/upload?path=sdcard/korvalune/model/demo/up.bin", "plain", "text/plain");
  EXPECT_EQ(r.body, err("request Content-Type isn't multipart/form-data"));
}

TEST_F(AndroidAPI, CreateRenameRemove) {
  const std::string p = "sdcard/korvalune/model/demo";
  // The steps run in order on one tree and build on each other: new.txt is created, refused as a
  // duplicate, blocks nothing when its own rename fails, and is renamed in the end. "floder" is
  // the spelling the route takes for a folder, as the directory check below confirms. The entry
  // file is protected just at the top of a project: pkg/main.py may be removed. Removing something
  // that is missing succeeds.
  struct {
    std::string route, form, reply;
  } steps[] = {
      {"create", "path=" + p + "&name=pkg&type=floder", ok()},
      {"create", "path=" + p + "/pkg/&name=main.py&type=file", ok()},
      {"create", "path=" + p + "&name=new.txt", ok()},
      {"create", "path=" + p + "&name=new.txt", err("文件已存在")},
      {"create", "path=" + p + "&name=a:b", err("文件名无效")},
      {"create", "path=" + p + "&name=a%00b", err("文件名无效")},
      {"create", "path=" + p + "&name=..", err("文件名无效")},
      {"create", "path=" + p + "&name=a%5Cb", err("文件名无效")},
      {"create", "path=" + p + "/../x&name=y", err("文件路径无效")},
      {"rename", "path=" + p + "/new.txt&name=pkg", err("目标文件已存在")},
      {"rename", "path=" + p + "/new.txt&name=a%00b", err("文件名无效")},
      {"rename", "path=" + p + "/main.py&name=x.py", err("不能重命名工程入口文件")},
      {"rename", "path=sdcard/korvalune/label&name=x", err("不能重命名工具根目录")},
      {"rename", "path=" + p + "/new.txt&name=renamed.txt", ok()},
      {"remove", "path=" + p + "/main.py", err("不能删除工程入口文件")},
      {"remove", "path=sdcard/korvalune/label", err("不能删除工具根目录")},
      {"remove", "path=sdcard/korvalune/temp/yolo_model/", err("不能删除工具根目录")},
      {"remove", "path=" + p + "/pkg/main.py", ok()},
      {"remove", "path=" + p + "/missing", ok()},
      {"remove", "path=" + p + "/a:b", err("文件路径无效")},
  };
  for (const auto& s : steps) EXPECT_EQ(post("/api/file/" + s.route, s.form).body, s.reply) << s.route << " " << s.form;
  EXPECT_TRUE(fs::is_directory(dir / "projects/demo/pkg"));
  EXPECT_FALSE(fs::exists(dir / "projects/demo/pkg/main.py"));
  EXPECT_TRUE(fs::exists(dir / "projects/demo/renamed.txt"));
  EXPECT_FALSE(fs::exists(dir / "projects/demo/new.txt"));
  EXPECT_TRUE(fs::exists(dir / "projects/demo/main.py"));
  // An empty folder in the way is not replaced either.
  fs::create_directories(dir / "projects/demo/emptydir");
  // The plain rename of a directory on POSIX silently replaces an empty target directory, so the
  // route has to look for the target itself.
  fs::create_directories(dir / "projects/demo/other");
  EXPECT_EQ(post("/api/file/rename", "path=" + p + "/other&name=emptydir").body, err("目标文件已存在"));
  EXPECT_TRUE(fs::exists(dir / "projects/demo/other"));
}

TEST_F(AndroidAPI, ProjectsTreeAndRename) {
  dir.write("projects/demo/sub/b.py", "");
  dir.write("projects/demo/a.py", "");
  dir.write("projects/demo/.quorvix/x", "");
  // On Linux the backslash is part of this one file name, while virtual paths take it as a
  // separator. Such a file could not be addressed, and the tree leaves it out, as it does the
  // .quorvix folder and the link out of the project.
  dir.write("projects/demo/back\\slash", "");
  fs::create_symlink("/etc", dir / "projects/demo/link");
  // The whole reply is compared, which also fixes the order of the entries, the virtual form of
  // the paths and the absence of "childs" on files.
  auto r = get("/api/model/get?name=demo");
  EXPECT_EQ(r.body,
            ok("{\"name\":\"demo\",\"path\":\"sdcard/korvalune/model/demo\",\"isFile\":false,\"childs\":["
               "{\"name\":\"a.py\",\"path\":\"sdcard/korvalune/model/demo/a.py\",\"isFile\":true},"
               "{\"name\":\"main.py\",\"path\":\"sdcard/korvalune/model/demo/main.py\",\"isFile\":true},"
               "{\"name\":\"sub\",\"path\":\"sdcard/korvalune/model/demo/sub\",\"isFile\":false,\"childs\":["
               "{\"name\":\"b.py\",\"path\":\"sdcard/korvalune/model/demo/sub/b.py\",\"isFile\":true}]}]}"));
  EXPECT_EQ(get("/api/model/get?name=nope").body, err("工程不存在"));

  dir.write("projects/icon/main.py", "");
  dir.write("projects/icon/res/img/logo.ico", "ico");
  r = get("/api/model/getlist");
  auto rows = r.json()["data"];
  ASSERT_EQ(rows.size(), 2u) << r.body;
  // The loop does not depend on the order of the rows: the icon expected is chosen by each row's
  // name, and "default" stands for a project without one.
  for (const auto& row : rows) {
    EXPECT_EQ(row["length_format"], "");
    EXPECT_EQ(row["ico"], row["name"] == "icon" ? "sdcard/korvalune/model/icon/res/img/logo.ico" : "default");
  }

  EXPECT_EQ(get("/api/model/rename?name=demo&rename=demo").body, err("新工程名称与原名称相同"));
  EXPECT_EQ(get("/api/model/rename?name=demo&rename=icon").body, err("目标工程已存在"));
  // The escape decodes to "a/b", a name that would lead into another folder. Just the refusal is
  // checked, not its wording.
  EXPECT_EQ(get("/api/model/rename?name=demo&rename=a%2Fb").json()["code"], 0);
  EXPECT_EQ(get("/api/model/rename?name=demo&rename=moved").body, ok());
  EXPECT_TRUE(fs::exists(dir / "projects/moved/main.py"));

  // The running project is what counts, not the log owner.
  {
    // Fakes a running project by setting the state under the service's own lock, since request
    // threads read it. "moved" is marked as running while "icon" owns the log, so a check against
    // the wrong field would refuse the wrong rename.
    std::lock_guard lock(service->mu);
    service->cmd = std::make_shared<qv::Process>();
    service->runProject = "moved";
    service->project = "icon";
  }
  EXPECT_EQ(get("/api/model/rename?name=moved&rename=again").body, err("请先停止工程"));
  EXPECT_EQ(get("/api/model/rename?name=icon&rename=icon2").body, ok()) << "another project runs";
  {
    std::lock_guard lock(service->mu);
    // Without a process nothing counts as running, although runProject still says "moved"; the
    // rename refused before now goes through.
    service->cmd.reset();
  }
  EXPECT_EQ(get("/api/model/rename?name=moved&rename=again").body, ok());
}

// Checks the number parser without a service. An empty error marks a row that must parse. The
// edges are the two ends of the signed 64-bit range: 9223372036854775807 parses and the next
// number is out of range. One sign is allowed; spaces, a second sign and a hex prefix are syntax
// errors.
TEST(AndroidIntParam, SignedDecimal64) {
  struct {
    std::string text;
    std::int64_t value;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"-12", -12, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"+-1", 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = qv::androidIntParam(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(AndroidAPI, TreeLimit) {
  // Together with main.py and the folder f these make 1998 + 2 = 2000 entries, the most the tree
  // allows. The .ropeproject folder has to stay uncounted, or the first request would already
  // fail.
  for (int i = 0; i < 1998; ++i) dir.write("projects/demo/f/" + std::to_string(i), "");
  dir.write("projects/demo/.ropeproject/x", "");
  auto r = get("/api/model/get?name=demo");
  EXPECT_EQ(r.json()["code"], 1) << "main.py, f and 1998 more: 2000";
  dir.write("projects/demo/f/one-more", "");
  EXPECT_EQ(get("/api/model/get?name=demo").body, err("工程文件过多"));
}

TEST_F(AndroidAPI, EditorConfigAndShortcuts) {
  EXPECT_EQ(get("/api/tool/config/get").body, ok("{\"editor_fontsize\":14,\"editor_autocode\":false,\"autoclear\":true}"));
  // An empty reply means that just the refusal is checked, not its text; an empty file column
  // means that the stored file must stay as it was. Font sizes 8 and 40 are the inclusive bounds.
  // Stored JSON has its keys sorted at every level and writes <, > and & as escapes. A save
  // replaces the whole file: "z" from one row is gone after the next.
  struct {
    std::string config, reply, file;
  } cases[] = {
      {R"({"editor_fontsize":7})", err("编辑器字号应在 8 到 40 之间"), ""},
      {R"({"editor_fontsize":41})", err("编辑器字号应在 8 到 40 之间"), ""},
      {R"({"editor_fontsize":8})", ok("true"), R"({"editor_fontsize":8})"},
      {R"({"z":{"b":1,"a":[{"y":1,"x":"<&>"}]},"editor_fontsize":40})", ok("true"),
       R"({"editor_fontsize":40,"z":{"a":[{"x":"\u003c\u0026\u003e","y":1}],"b":1}})"},
      {R"({"editor_fontsize":"16px","autoclear":false})", ok("true"), R"({"autoclear":false,"editor_fontsize":"16px"})"},
      {R"([1])", "", ""},
  };
  const auto file = dir / "editor_config.json";
  for (const auto& c : cases) {
    // Taken before each save, so that a refused save can be shown to leave the previous content in
    // place.
    std::string before = qv::testing::readFile(file);
    auto r = post("/api/tool/config/save", "config=" + esc(c.config));
    if (c.reply.empty()) {
      EXPECT_EQ(r.json()["code"], 0) << c.config;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.config;
    }
    EXPECT_EQ(qv::testing::readFile(file), c.file.empty() ? before : c.file) << c.config;
  }
  // Reading fills the gaps with defaults: editor_autocode was not in the last save and comes back
  // as false, while the two saved values win.
  EXPECT_EQ(get("/api/tool/config/get").body, ok("{\"editor_fontsize\":\"16px\",\"editor_autocode\":false,\"autoclear\":false}"));

  auto defaults = get("/api/tool/shortcuts/get").json()["data"];
  EXPECT_EQ(defaults["save"], "Ctrl+S");
  EXPECT_EQ(defaults["stepOut"], "Shift+F11");
  qv::settingsStore store(dir / "settings.json", qv::launcherConfig{});
  auto mine = qv::defaultEditorShortcuts();
  mine["save"] = "Ctrl+Alt+S";
  mine["run"] = "F9";
  auto changed = store.setEditorShortcuts(mine);
  ASSERT_TRUE(changed.status) << changed.status.error().message();
  // The callback refers to a store that is local to this test. It is taken away again right after
  // the request, so the service does not keep a reference to an object that ends before it.
  service->editorShortcuts = [&store] { return store.get().shortcuts; };
  auto saved = get("/api/tool/shortcuts/get").json()["data"];
  service->editorShortcuts = nullptr;
  EXPECT_EQ(saved["save"], "Ctrl+Alt+S");
  EXPECT_EQ(saved["run"], "F9");
}

TEST_F(AndroidAPI, FileReplies) {
  dir.write("projects/demo/page.html", "<script>alert(1)</script>");
  // The length is passed explicitly: 8 bytes of PNG signature plus "rest" make 12. The extension
  // says nothing about images, so the image/png expected below has to come from the content.
  dir.write("projects/demo/data.bin", std::string("\x89PNG\r\n\x1a\nrest", 12));
  // A "\\" is a separator in virtual paths, so no such name is reached here.
  std::string name = "q\"b\nx\t中.txt";
  dir.write("projects/demo/" + name, "0123456789");
  // Opening a pipe for reading normally blocks until somebody writes to it. The route has to
  // recognise that this is not a regular file and refuse it, or the request would hang.
  ASSERT_EQ(::mkfifo((dir / "projects/demo/pipe").c_str(), 0600), 0);

  auto r = get("/api/file/get?path=sdcard/korvalune/model/demo/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  // The page is project content served from the service's own origin. The sandbox policy keeps its
  // script from running there, and nosniff keeps browsers from guessing another type.
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/api/file/getpicture?path=sdcard/korvalune/model/demo/data.bin").header("Content-Type"), "image/png");
  EXPECT_EQ(get("/api/file/get?path=sdcard/korvalune/model/demo/pipe").body, err("文件不存在或超过 50 MB"));
  EXPECT_EQ(get("/api/file/get?path=sdcard/korvalune/model/demo/missing").body, err("文件不存在或超过 50 MB"));
  EXPECT_EQ(get("/api/file/get?path=sdcard/korvalune/model/demo").body, err("文件路径无效"));

  r = get("/api/file/download?path=" + esc("sdcard/korvalune/model/demo/" + name));
  EXPECT_EQ(r.body, "0123456789");
  // Quote, line feed and tab arrive as escapes inside the quoted name. A raw line feed would end
  // the header line in the middle of the name.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"q\\\"b\\nx\\t中.txt\"");

  r = call("GET", "/api/file/get?path=sdcard/korvalune/model/demo/" + esc(name), "", "",
           {{"Authorization", "Bearer *"}, {"Range", "bytes=2-4"}});
  // Both ends of a range are included, so 2-4 is three bytes. The end of the 10-byte file is the
  // limit: a range starting at 20 has nothing to give and gets 416.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.header("Content-Range"), "bytes 2-4/10");
  r = call("GET", "/api/file/get?path=sdcard/korvalune/model/demo/" + esc(name), "", "",
           {{"Authorization", "Bearer *"}, {"Range", "bytes=20-"}});
  EXPECT_EQ(r.status, 416);
  // The date is sent back exactly as received, which has to count as "not modified" even if the
  // file's own time has a fraction of a second that the header cannot carry.
  std::string modified = get("/api/file/get?path=sdcard/korvalune/model/demo/page.html").header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  r = call("GET", "/api/file/get?path=sdcard/korvalune/model/demo/page.html", "", "",
           {{"Authorization", "Bearer *"}, {"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");

  // "default" is the icon value that the project list gives for a project without its own icon, so
  // a client can pass it back here without a special case.
  r = get("/api/file/getpicture?path=default");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, qv::testing::readFile(fs::path(QV_SOURCE_DIR) / "desktop/resources/icon.png"));
}

TEST_F(AndroidAPI, ByteRanges) {
  dir.write("projects/demo/digits.txt", "0123456789");
  const std::string target = "/api/file/get?path=sdcard/korvalune/model/demo/digits.txt";
  struct Case {
    std::string range;
    int status;
    std::string contentRange;                                // of a single-part reply
    std::vector<std::pair<std::string, std::string>> parts;  // of a multipart reply: range, bytes
    std::string body;                                        // of the other replies
  };
  // The file has 10 bytes. "-3" is a suffix: 10 - 3 = 7, so bytes 7-9. An end beyond the file is
  // cut to 9. Ranges outside the file are dropped, and if one remains the reply is single-part.
  // "-6,0-4" asks for 6 + 5 = 11 bytes, more than the file, so it is sent whole. An unknown unit
  // is ignored with 200, but a malformed list of bytes is refused as a whole, even when part of it
  // is valid.
  const Case cases[] = {
      {"bytes=2-4", 206, "bytes 2-4/10", {}, "234"},
      {"bytes=-3", 206, "bytes 7-9/10", {}, "789"},
      {"bytes=7-", 206, "bytes 7-9/10", {}, "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", {}, "89"},
      {"bytes=0-1, 20-30", 206, "bytes 0-1/10", {}, "01"},
      {"bytes=0-1,5-6", 206, "", {{"0-1", "01"}, {"5-6", "56"}}, ""},
      {"bytes= 8-, 0-0 ,-1", 206, "", {{"8-9", "89"}, {"0-0", "0"}, {"9-9", "9"}}, ""},
      // Together larger than the file: sent whole, never multiplied.
      {"bytes=0-9,0-9", 200, "", {}, "0123456789"},
      {"bytes=-6,0-4", 200, "", {}, "0123456789"},
      {"items=0-1", 200, "", {}, "0123456789"},
      {"bytes=20-", 416, "bytes */10", {}, ""},
      {"bytes=20-,30-", 416, "bytes */10", {}, ""},
      {"bytes=3-2", 416, "bytes */10", {}, ""},
      {"bytes=0-1,x", 416, "bytes */10", {}, ""},
      {"bytes=-0", 416, "bytes */10", {}, ""},
      {"bytes=", 416, "bytes */10", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = call("GET", target, "", "", {{"Authorization", "Bearer *"}, {"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // Checked for all outcomes, the 416 replies with their empty body included: the announced
    // length has to equal what arrived.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.range;
    if (c.parts.empty()) {
      EXPECT_EQ(r.body, c.body) << c.range;
      EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
      continue;
    }
    const std::string prefix = "multipart/byteranges; boundary=";
    std::string type = r.header("Content-Type");
    ASSERT_TRUE(type.starts_with(prefix)) << c.range << ": " << type;
    // The service chooses the boundary, so it is taken from the reply and the expected body is
    // built around it. Parts must come in the order asked for, not sorted by offset.
    std::string boundary = type.substr(prefix.size());
    ASSERT_GE(boundary.size(), 16u);
    std::string expected;
    for (const auto& [range, bytes] : c.parts)
      expected += "\r\n--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes " + range +
                  "/10\r\n\r\n" + bytes;
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected) << c.range;
    // In a multipart reply the ranges stand in the parts; the outer header must not name one.
    EXPECT_EQ(r.header("Content-Range"), "") << c.range;
  }
  // An empty file has no byte to give.
  dir.write("projects/demo/empty.txt", "");
  auto r = call("GET", "/api/file/get?path=sdcard/korvalune/model/demo/empty.txt", "", "",
                {{"Authorization", "Bearer *"}, {"Range", "bytes=0-,-5"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */0");
}

// Conditions on the file's modification time, with and without a Range. The file's time is
// set, so every date below is exactly before, at or after it.
TEST_F(AndroidAPI, ModificationTimeConditions) {
  const fs::path file = dir / "projects/demo/digits.txt";
  const std::string target = "/api/file/get?path=sdcard/korvalune/model/demo/digits.txt";
  // The fraction is set to zero because HTTP dates count whole seconds. The assertion stops just
  // this helper, not the test that calls it.
  auto setTime = [&](std::time_t at) {
    struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  dir.write("projects/demo/digits.txt", "0123456789");
  setTime(1704164645);  // 2024-01-02 03:04:05 UTC
  const std::string at = "Tue, 02 Jan 2024 03:04:05 GMT";
  const std::string before = "Tue, 02 Jan 2024 03:04:04 GMT";
  const std::string after = "Tue, 02 Jan 2024 03:04:06 GMT";
  // Confirms the starting point: the dates in the table are meaningful only if the service reports
  // exactly this second.
  ASSERT_EQ(get(target).header("Last-Modified"), at);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // If-Modified-Since accepts the three date forms of HTTP and wins over a Range: an unchanged
  // file gives 304, not 206. If-Unmodified-Since fails with 412 before either of them counts.
  // If-Range needs the very same time; an earlier or even a later date, an entity tag or an
  // unreadable value gives the whole file. Other dates that cannot be read are ignored.
  const Case cases[] = {
      {{{"If-Modified-Since", at}}, 304, ""},
      {{{"If-Modified-Since", after}}, 304, ""},
      {{{"If-Modified-Since", before}}, 200, "0123456789"},
      {{{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304, ""},
      {{{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304, ""},
      {{{"If-Modified-Since", at + ", " + at}}, 200, "0123456789"},  // a list: ignored
      {{{"If-Modified-Since", "yesterday"}}, 200, "0123456789"},
      {{{"If-Modified-Since", at}, {"Range", "bytes=2-4"}}, 304, ""},
      {{{"If-Modified-Since", before}, {"Range", "bytes=2-4"}}, 206, "234"},
      {{{"If-Unmodified-Since", at}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", after}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", before}}, 412, ""},
      {{{"If-Unmodified-Since", before}, {"Range", "bytes=2-4"}}, 412, ""},
      {{{"If-Unmodified-Since", before}, {"If-Modified-Since", before}}, 412, ""},
      {{{"If-Unmodified-Since", "not a date"}}, 200, "0123456789"},
      {{{"If-Range", at}, {"Range", "bytes=2-4"}}, 206, "234"},
      {{{"If-Range", "Tue Jan  2 03:04:05 2024"}, {"Range", "bytes=2-4"}}, 206, "234"},
      {{{"If-Range", before}, {"Range", "bytes=2-4"}}, 200, "0123456789"},
      {{{"If-Range", after}, {"Range", "bytes=2-4"}}, 200, "0123456789"},
      {{{"If-Range", "\"v1\""}, {"Range", "bytes=2-4"}}, 200, "0123456789"},
      {{{"If-Range", "W/\"v1\""}, {"Range", "bytes=2-4"}}, 200, "0123456789"},
      {{{"If-Range", "soon"}, {"Range", "bytes=2-4"}}, 200, "0123456789"},
      {{{"If-Range", before}, {"Range", "bytes=20-"}}, 200, "0123456789"},  // the Range is not looked at
      {{{"If-Range", before}}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + ": " + v + "; ";
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer *");
    auto r = call("GET", target, "", "", headers);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, c.body) << label;
    // All 206 rows ask for bytes 2-4, so one value serves for them; any other status must carry no
    // Content-Range.
    EXPECT_EQ(r.header("Content-Range"), c.status == 206 ? "bytes 2-4/10" : "") << label;
  }

  // A download resumed after the file changed gets the new file whole.
  auto head = call("GET", target, "", "", {{"Authorization", "Bearer *"}, {"Range", "bytes=0-4"}});
  ASSERT_EQ(head.status, 206);
  dir.write("projects/demo/digits.txt", "abcdefghijklmnop");
  // The new time is set explicitly, one minute on. The date from the first part then no longer
  // matches, so the client gets 16 new bytes from the start instead of a tail that it would append
  // to "01234" from the old file.
  setTime(1704164645 + 60);
  auto rest = call("GET", target, "", "",
                   {{"Authorization", "Bearer *"}, {"Range", "bytes=5-"}, {"If-Range", head.header("Last-Modified")}});
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, "abcdefghijklmnop");
}

TEST_F(AndroidAPI, DownloadTokenForms) {
  const std::string target = "/api/file/get?path=sdcard/korvalune/model/demo/main.py";
  // A token in the query is accepted for a GET that downloads a file. The same URL by POST is
  // refused, and so is a listing, which is not a download.
  auto withToken = target + "&token=" + service->token;
  EXPECT_EQ(call("GET", withToken, "", "", {}).status, 200);
  EXPECT_EQ(call("POST", withToken, "", "application/x-www-form-urlencoded", {}).status, 401);
  EXPECT_EQ(call("GET", "/api/file/dir?path=sdcard/korvalune/label&token=" + service->token, "", "", {}).status, 401);
  // The cookie alone is not enough, since a browser also attaches cookies to requests that other
  // sites cause. It counts together with a Sec-Fetch-Site of "same-origin".
  const std::string cookie = std::string(qv::developerTokenCookie) + "=" + service->token;
  EXPECT_EQ(call("GET", target, "", "", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(call("GET", target, "", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
  EXPECT_EQ(call("GET", target, "", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}).status, 401);
}

TEST_F(AndroidAPI, UploadsAndPackagesOverHTTP) {
  MultipartBody two;
  two.field("targetPath", "sdcard/korvalune/model/demo/in");
  // One path for two files: the first file takes it and lands in x/one.txt. The second has none
  // and falls back to its own file name, of which only the part after the backslash is kept.
  two.field("paths", "x/one.txt");
  two.file("files", "a", "1");
  two.file("files", "sub\\a.txt", "2");
  EXPECT_EQ(upload("/api/file/upload2", two).body, ok("true"));
  EXPECT_EQ(dir.read("projects/demo/in/x/one.txt"), "1");
  EXPECT_EQ(dir.read("projects/demo/in/a.txt"), "2");

  MultipartBody zip;
  zip.file("data", "a.zip", qv::testing::makeZip({{.name = "deep/z.txt", .data = "z"}}));
  EXPECT_EQ(upload("/api/file/upload?zip=sdcard/korvalune/model/demo/unpacked", zip).body, ok("true"));
  EXPECT_EQ(dir.read("projects/demo/unpacked/deep/z.txt"), "z");

  dir.write("projects/中文/main.py", "print('中')\n");
  auto r = get("/api/model/export?name=" + esc("中文"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // Two names for two kinds of client: a plain ASCII one, and the real one in UTF-8 with percent
  // escapes, where 中 becomes %E4%B8%AD.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"QuorvixApp.wqv\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.wqv");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(get("/api/model/exportplug?name=" + esc("中文")).header("Content-Disposition"),
            "attachment; filename=\"QuorvixApp.qvplug\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.qvplug");
  // An export is a download too, so the token in the query passes the access check and the reply
  // is about the missing project.
  EXPECT_EQ(call("GET", "/api/model/export?name=nope&token=" + service->token, "", "", {}).body, err("工程不存在"));

  MultipartBody package;
  package.file("data", "p.wqv", r.body);
  // The target lies directly below the model root, so the archive becomes a project of its own.
  // Uploading it a second time must not overwrite that project.
  EXPECT_EQ(upload("/api/file/upload?zip=sdcard/korvalune/model/imported", package).body, ok("true"));
  EXPECT_EQ(dir.read("projects/imported/main.py"), "print('中')\n");
  EXPECT_EQ(upload("/api/file/upload?zip=sdcard/korvalune/model/imported", package).body, err("工程已存在"));

  // Two exports in a row do not replace each other: the second gets "-2" in its name. The path in
  // the reply is the real one on disk, not a virtual one.
  auto first = get("/api/model/exportwqv?name=demo").json();
  auto second = get("/api/model/exportwqv?name=demo").json();
  EXPECT_EQ(first["data"]["path"], (dir / "base/exports/demo.wqv").string());
  EXPECT_EQ(second["data"]["path"], (dir / "base/exports/demo-2.wqv").string());
  EXPECT_EQ(second["data"]["mode"], "wqv");
}

TEST_F(AndroidAPI, ListingLimitOverHTTP) {
  // 5000 entries are the most that a listing returns; the next file makes the same request fail
  // instead of cutting the list short.
  for (int i = 0; i < 5000; ++i) dir.write("yolo/labels/s" + std::to_string(i), "");
  auto r = get("/api/file/dir?path=sdcard/korvalune/label");
  EXPECT_EQ(r.json()["data"]["childs"].size(), 5000u);
  dir.write("yolo/labels/one-more", "");
  EXPECT_EQ(get("/api/file/dir?path=sdcard/korvalune/label").body, err("目录文件过多"));
}

}  // namespace

// ---------------------------------------------------------------- runs and the dependency sync

namespace {

bool logHas(const qv::developerService& s, const std::string& line) {
  // Takes the log once, so both iterators belong to the same copy, and compares whole lines: "up"
  // does not match a longer line that contains it.
  auto log = s.status().log;
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

TEST_F(AndroidAPI, RunInPackageModeAndStop) {
  constexpr auto limit = std::chrono::seconds(60);
  service->python = "/usr/bin/python3";
  // Nothing may be fetched from outside: a debugging run taken by mistake fails here.
  service->envs->setIndexes("http://127.0.0.1:1/simple", {}, "file://" + (dir / "no-mirror").string());
  // Package mode: "__init__.py" comes before "main.py".
  dir.write("projects/pkg/__init__.py", "print('from init', flush=True)\n");
  dir.write("projects/pkg/main.py", "print('from main', flush=True)\n");
  EXPECT_EQ(get("/api/model/run?name=pkg").body, ok());
  // Waits for the output and for the end of the run together. The check for "from main" after it
  // would prove little while the process could still print.
  EXPECT_TRUE(qv::testing::eventually([&] { return logHas(*service, "from init") && !service->status().running; },
                                      limit));
  EXPECT_FALSE(logHas(*service, "from main"));

  EXPECT_EQ(get("/api/model/stop").body, err("没有正在运行的工程"));
  EXPECT_EQ(get("/api/model/run?name=nope").body, err("工程不存在"));

  // Only "1" asks for a debugging run; "true" is an ordinary one.
  dir.write("projects/long/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  // The query says "true" and the body says "1". Taking the value from the body, or "true" as a
  // yes, would start a debugging run, which cannot get its tools from the index set above.
  EXPECT_EQ(post("/api/model/run?name=long&debug=true", "debug=1").body, ok());
  // The script sleeps for 120 seconds after printing, longer than this wait of 60, so the checks
  // that follow find it running.
  EXPECT_TRUE(qv::testing::eventually([&] { return logHas(*service, "up"); }, limit));
  EXPECT_TRUE(service->status().running);
  EXPECT_EQ(service->status().project, "long");
  EXPECT_EQ(get("/api/model/run?name=pkg").json()["code"], 0) << "one run at a time";
  EXPECT_EQ(post("/api/model/stop", "").body, ok());
  // Stop answers once the run has ended: no waiting is needed between its reply and this check.
  EXPECT_FALSE(service->status().running);
}

TEST_F(AndroidAPI, DebugRunNeedsItsDebugger) {
  // An interpreter without a debugger and no index to fetch one from: a debugging run fails
  // before anything starts.
  const fs::path venv = dir / "venv";
  auto made = qv::run(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(60)),
                      {.program = "/usr/bin/python3", .args = {"-m", "venv", "--without-pip", venv.string()},
                       .stdErr = qv::Redirect::toStdout()});
  // Two things can go wrong: the program may not start or run over its time, or it may end with an
  // error. Both have to be ruled out before the environment is used.
  ASSERT_TRUE(made && made->status.success());
  service->python = (venv / "bin/python3").string();
  service->envs->setIndexes("http://127.0.0.1:1/simple", {}, "file://" + (dir / "no-mirror").string());
  dir.write("projects/dbg/main.py", "print('must not run', flush=True)\n");
  auto r = get("/api/model/run?name=dbg&debug=1");
  EXPECT_EQ(r.json()["code"], 0) << r.body;
  // rfind with position 0 tests for a prefix. What follows it depends on how the fetch failed and
  // is not compared.
  EXPECT_EQ(r.json()["msg"].get<std::string>().rfind("准备独立 Python 调试工具失败: ", 0), 0u) << r.body;
  EXPECT_FALSE(service->status().running);
  EXPECT_FALSE(logHas(*service, "must not run"));
}

TEST_F(AndroidAPI, DependencyPlanAndInstall) {
  struct Install {
    std::string project, python;
    nlohmann::json options;
    std::vector<std::string> requirements;
  };
  // The installer is called on the service's threads while the test reads the list on its own, so
  // both sides take this lock.
  std::mutex mu;
  std::vector<Install> installs;
  service->python = "/usr/bin/python3";
  service->dependencyInstaller = [&](const std::string& project, const std::string& python,
                                     const nlohmann::json& options, const std::vector<std::string>& reqs) {
    std::lock_guard lock(mu);
    installs.push_back({project, python, options, reqs});
    return qv::ok();
  };

  // Without a build file the lists are null.
  EXPECT_EQ(get("/api/model/pip?name=demo").body, ok(R"({"install":null,"options":null})"));
  EXPECT_EQ(get("/api/model/dependencies?name=demo").body,
            ok(R"({"changed":false,"options":null,"requirements":null,"install":null,"remove":null})"));

  dir.write("projects/demo/build.qv", R"({"name":"demo","pip":{"options":["--pre"],"install":["a","b>=1"]}})");
  // "pip" shows what the build file says, while "dependencies" below compares it with the last
  // sync. In both, ">" comes back as a JSON escape.
  EXPECT_EQ(get("/api/model/pip?name=demo").body, ok(R"({"install":["a","b\u003e=1"],"options":["--pre"]})"));
  EXPECT_EQ(get("/api/model/dependencies?name=demo").body,
            ok(R"({"changed":true,"options":["--pre"],"requirements":["a","b\u003e=1"],"install":["a","b\u003e=1"],)"
               R"("remove":[]})"));
  // Installing changes things, so it is left to POST; the GET must be refused without calling the
  // installer.
  EXPECT_EQ(get("/api/model/dependencies/install?name=demo").body, err("不支持的请求"));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(installs.empty()) << "a plan or a GET installs nothing";
  }

  EXPECT_EQ(post("/api/model/dependencies/install?name=demo", "").body, ok("true"));
  {
    std::lock_guard lock(mu);
    // Fatal, because the lines after it index the first element.
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].project, "demo");
    EXPECT_EQ(installs[0].python, "/usr/bin/python3");
    EXPECT_EQ(installs[0].requirements, (std::vector<std::string>{"a", "b>=1"}));
    EXPECT_EQ(installs[0].options, nlohmann::json::array({"--pre"}));
  }
  EXPECT_EQ(get("/api/model/dependencies?name=demo").json()["data"]["changed"], false);
  // The plan is compared again on the second request: with nothing new it succeeds without calling
  // the installer, so the count stays at 1.
  EXPECT_EQ(post("/api/model/dependencies/install?name=demo", "").body, ok("true"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(installs.size(), 1u) << "nothing changed, nothing installed";
  }

  // A failed install is the reply's error; nothing is recorded as synced.
  dir.write("projects/demo/build.qv", R"({"name":"demo","pip":{"options":["--pre"],"install":["a","b>=1","c"]}})");
  service->dependencyInstaller = [](const std::string&, const std::string&, const nlohmann::json&,
                                    const std::vector<std::string>&) { return qv::Status(qv::fail("index down")); };
  auto r = post("/api/model/dependencies/install?name=demo", "");
  EXPECT_EQ(r.json()["code"], 0) << r.body;
  EXPECT_NE(r.json()["msg"].get<std::string>().find("index down"), std::string::npos) << r.body;
  // The plan still reports a change, so a later attempt installs again instead of taking the
  // failed one as done.
  EXPECT_EQ(get("/api/model/dependencies?name=demo").json()["data"]["changed"], true);

  // The sync runs with the files lock held, so the file routes wait for it.
  dir.write("projects/demo/build.qv", R"({"name":"demo","pip":{"options":["--pre"],"install":["a","b>=1","c","d"]}})");
  // Two signals between the threads: "entered" tells the test that the installer is running, and
  // "release" lets it return. In between, the install stands still at a known point. A promise can
  // be set once, so the installer must be called a single time here.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  service->dependencyInstaller = [&](const std::string&, const std::string&, const nlohmann::json&,
                                     const std::vector<std::string>&) {
    entered.set_value();
    released.wait();
    return qv::Status(qv::ok());
  };
  auto pending = std::async(std::launch::async, [&] { return post("/api/model/dependencies/install?name=demo", ""); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // try_lock is called from the test's own thread while the request waits in the installer on
  // another one, so failing to get the lock means that somebody else holds it. A lock obtained by
  // surprise is given back at once, or the service could not go on.
  const bool lockFree = service->filesMu.try_lock();
  if (lockFree) service->filesMu.unlock();
  // Released before the result is checked, so that the pending request can end whatever the check
  // says.
  release.set_value();
  EXPECT_FALSE(lockFree) << "the install must hold the files lock";
  EXPECT_EQ(pending.get().body, ok("true"));

  for (const char* route : {"pip", "dependencies"})
    EXPECT_EQ(get(std::string("/api/model/") + route + "?name=nope").body, err("工程不存在")) << route;
  EXPECT_EQ(post("/api/model/dependencies/install?name=nope", "").body, err("工程不存在"));
}


// ---------------------------------------------------------------- replies to a stalled reader

namespace {

// The same service with a send limit of half a second, so that a client which stops reading is
// given up quickly enough to test.
class AndroidAPIShortSends : public AndroidAPI {
 protected:
  void adjust(qv::developerServiceOptions& o) override { o.replySendTimeout = std::chrono::milliseconds(500); }
};

// A connection that asks for the target and then reads nothing; its receive buffer is
// small, so the reply soon fills what the kernel holds for it.
int stalledRequest(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because the receive buffer determines the window that the connection
  // starts with.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr = qv::testing::loopbackAddress(port);
  // The request is short, so one send has to take it whole; a partial send counts as a failure. On
  // success the caller owns the descriptor and closes it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(AndroidAPIShortSends, AStalledReaderLetsTheFilesLockGo) {
  // 40 MiB, meant to be far more than the socket buffers on both sides can take, so that the reply
  // cannot be finished without a reader.
  constexpr std::uintmax_t size = 40u << 20;
  dir.write("projects/demo/big.bin", "");
  // Growing the file by its size avoids writing 40 MiB of content; the new part reads as zeros.
  fs::resize_file(dir / "projects/demo/big.bin", size);
  const int fd = stalledRequest(service->port(), "GET /api/file/download?path=sdcard/korvalune/model/demo/big.bin HTTP/1.1\r\n"
                                                 "Host: 127.0.0.1\r\nAuthorization: Bearer " +
                                                     service->token + "\r\n\r\n");
  ASSERT_GE(fd, 0);
  // Once the reply has begun, its handler holds the files lock and is held up by the reader;
  // the lock comes free within the send limit.
  pollfd begun{fd, POLLIN, 0};
  // Waits until the first bytes can be read but does not read them. Saving earlier could get the
  // lock before the download had taken it, and the test would show nothing.
  ASSERT_EQ(::poll(&begun, 1, 60000), 1) << "no reply began";
  replyWait = std::chrono::seconds(30);
  // The save needs the files lock that the stalled download holds. Its success within the
  // shortened wait shows that the download let go without the client reading a byte.
  EXPECT_EQ(post("/api/file/save", "path=sdcard/korvalune/model/demo/after.txt&content=saved").body, ok());
  EXPECT_EQ(dir.read("projects/demo/after.txt"), "saved");

  // The stalled reply was cut off, not finished later.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::uintmax_t got = 0;
  char buf[65536];
  // Drains what the kernel had accepted for the client and ends on a close, an error or 30 seconds
  // of silence. A complete reply would be larger than the file, as the headers are counted too;
  // anything below the file's size shows that it was cut off.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::uintmax_t>(n);
  ::close(fd);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, size);
}

// ---------------------------------------------------------------- locks against a slow index

namespace {

// The SDK stand-in and one large incompressible wheel behind a package index whose file
// downloads can be slowed to a crawl, so an environment creation or a dependency install
// lasts as long as the test wants.
class AndroidSlowIndex : public AndroidAPI {
 protected:
  // Shared by the whole suite: building the wheel and starting the index happens once, while the
  // service is new for each test.
  static inline std::unique_ptr<TempDir> wheels;
  static inline std::unique_ptr<qv::testing::PackageIndex> index;

  static void SetUpTestSuite() {
    wheels = std::make_unique<TempDir>();
    qv::testing::WheelSpec big{
        "dep_big", "1.0", {{"dep_big/__init__.py", ""}, {"dep_big/noise.bin", qv::testing::incompressibleBytes(400000)}}};
    // Stored without compression, and the content does not compress anyway, so the download is at
    // least 400,000 bytes and its duration follows from the throttle.
    big.stored = true;
    qv::testing::writeWheel(wheels->str(), big);
    qv::testing::PackageIndex::Options o;
    o.wheelDirs = {wheels->str()};
    index = std::make_unique<qv::testing::PackageIndex>(o);
  }
  static void TearDownTestSuite() {
    // The index serves files out of the wheel folder, so it goes first.
    index.reset();
    wheels.reset();
  }

  void adjust(qv::developerServiceOptions& o) override {
    // Environments get the SDK from the index and nothing else.
    o.environments.developmentTools = [](const qv::Ctx&, const std::string&, const std::string&,
                                         const qv::packageIndexSink&) -> qv::Result<std::string> { return std::string(); };
  }
  void prepare() override {
    // If the index did not start there is no address to set; the test itself asserts that it
    // started and reports the reason.
    if (index->started()) service->envs->setIndexes(index->simpleURL(), {}, "file://" + (dir / "no-mirror").string());
  }
  void TearDown() override {
    // Lifted before the service closes, so that a test which stopped early does not leave
    // downloads crawling, and the next one starts at full speed.
    if (index) index->control({{"throttle", 0}});
    AndroidAPI::TearDown();
  }
};

}  // namespace

TEST_F(AndroidSlowIndex, CreationFreesTheFilesAnInstallHoldsThemAndTheBoundVersionIsPackaged) {
  ASSERT_TRUE(index->started()) << index->error();
  if (qv::testing::pyenvPython("3.11").empty() && !fs::exists("/usr/bin/python3.11")) GTEST_SKIP() << "no CPython 3.11";
  // Creating an environment and installing into it can take minutes, so the default wait for a
  // reply would be too short.
  replyWait = std::chrono::seconds(900);
  constexpr auto slow = std::chrono::minutes(5);

  // A creation whose new environment fetches the SDK at 100 bytes a second releases the
  // files lock: a save goes through while it crawls.
  ASSERT_TRUE(index->control({{"throttle", 100}}));
  auto creating = std::async(std::launch::async, [&] { return post("/api/model/create?name=made&pythonVersion=3.11", ""); });
  // The request for the SDK file shows that the creation has reached its slow download. Only from
  // here on does a save say something about the lock during that download.
  ASSERT_TRUE(qv::testing::eventually([&] { return index->requests("/files/quorvix-1.3.36-py3-none-any.whl") > 0; }, slow));
  EXPECT_EQ(post("/api/file/save", "path=sdcard/korvalune/model/demo/while.txt&content=saved").body, ok());
  EXPECT_EQ(dir.read("projects/demo/while.txt"), "saved");
  // Looks without waiting: the creation must still be under way after the save has returned.
  // Otherwise the save might simply have come after it.
  EXPECT_EQ(creating.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the save waited for the creation";
  ASSERT_TRUE(index->control({{"throttle", 0}}));
  auto created = creating.get();
  ASSERT_EQ(created.body, ok()) << created.body;
  auto env = service->projectEnvironment("made");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->PythonVersion, "3.11");

  // The package's build file names the bound 3.11, though the file says 3.13.
  dir.write("projects/made/build.qv",
            R"({"name":"made","python":{"version":"3.13","requires":">=3.13,<3.14"},"pip":{"install":["dep_big"]}})");
  auto exported = get("/api/model/export?name=made");
  ASSERT_EQ(exported.status, 200);
  // A refused export also comes with status 200 and a JSON body, so the zip signature is what
  // tells a package from an error.
  ASSERT_EQ(exported.body.substr(0, 4), "PK\x03\x04") << exported.body.substr(0, 400);
  std::string build;
  const auto z = qv::testing::inspectZip(exported.body);
  for (const auto& e : z["entries"])
    if (e["name"] == "build.qv") build = e["data"];
  EXPECT_NE(build.find("\"version\": \"3.11\""), std::string::npos) << z.dump();
  // The range follows from the bound version: 3.11 gives at least 3.11 and below 3.12, in place of
  // the 3.13 range in the project's file.
  EXPECT_NE(build.find("\"requires\": \"\\u003e=3.11,\\u003c3.12\""), std::string::npos) << build;
  EXPECT_EQ(build.find("3.13"), std::string::npos) << build;
  EXPECT_NE(build.find("dep_big"), std::string::npos) << build;

  // An install from the crawling index holds the files lock until it returns: a read of a
  // file waits for it.
  ASSERT_TRUE(index->control({{"throttle", 20000}}));
  // The record of the last sync. It must not name dep_big yet, or finding it there later would
  // prove nothing.
  const fs::path synced = dir / "projects/made/.quorvix/dependencies.json";
  ASSERT_EQ(qv::testing::readFile(synced).find("dep_big"), std::string::npos);
  auto installing = std::async(std::launch::async, [&] { return post("/api/model/dependencies/install?name=made", ""); });
  // By now the download has begun. At 20,000 bytes a second its 400,000 bytes take about 20
  // seconds, well beyond the two seconds for which the read is watched below.
  ASSERT_TRUE(qv::testing::eventually([&] { return index->requests("/files/dep_big-1.0-py3-none-any.whl") > 0; }, slow));
  const bool lockFree = service->filesMu.try_lock();
  if (lockFree) service->filesMu.unlock();
  EXPECT_FALSE(lockFree) << "the install must hold the files lock";
  // The install records what it synced before it lets the lock go.
  bool syncedFirst = false;
  auto reading = std::async(std::launch::async, [&] {
    auto r = get("/api/file/get?path=sdcard/korvalune/model/demo/while.txt");
    // Looks at the record as soon as the read has been answered. If the lock were let go before
    // the record was written, the read could get through first and find the old record. The test
    // reads the flag after get(), which orders the two threads.
    syncedFirst = qv::testing::readFile(synced).find("dep_big") != std::string::npos;
    return r;
  });
  // Only a broken lock lets the read through in this time; a slow machine merely sees less.
  EXPECT_FALSE(qv::testing::eventually(
      [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(2)));
  // Full speed again before the futures are collected, so the install and the read that waits for
  // it can finish.
  ASSERT_TRUE(index->control({{"throttle", 0}}));
  auto installed = installing.get();
  auto read = reading.get();
  EXPECT_EQ(installed.body, ok("true")) << installed.body;
  EXPECT_EQ(read.body, "saved");
  EXPECT_TRUE(syncedFirst) << "the read ended before the install it waited for";
}
