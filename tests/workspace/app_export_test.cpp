// The single-file program export over a real service on loopback.
#include "workspace/app_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/zip.h"
#include "common/app_info.h"
#include "platform/shell.h"
#include "support/android_support.h"
#include "support/scoped_env.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/android/compat.h"
#include "workspace/developer.h"
#include "workspace/host_bundle.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::testing::MultipartBody;
using qv::testing::quote;
using qv::testing::runShell;
using qv::testing::TempDir;

namespace {

std::string randomText(size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  return s;
}

class AppExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "projects");
    fs::create_directories(dir / "tmp");
    qv::developerServiceOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    service = qv::newDeveloperService((dir / "projects").string(), "", o);
    service->exportBaseDir = (dir / "base").string();
    service->exportRuntimeDir = (dir / "base/python_env").string();
    qv::mountAndroidAPI(*service);
    ASSERT_TRUE(service->start());
    // A runtime whose interpreter is a link to its versioned name, with a link out of it,
    // compressed and plain files, and an index address with credentials.
    dir.write("base/python_env/bin/python3.11", randomText(4096));
    fs::permissions(dir / "base/python_env/bin/python3.11", fs::perms(0755));
    fs::create_symlink("python3.11", dir / "base/python_env/bin/python3");
    fs::create_symlink("/etc/hostname", dir / "base/python_env/outside");
    dir.write("base/python_env/lib/site.py", std::string(20000, 'a'));
    dir.write("base/python_env/lib/pic.PNG", std::string(20000, 'b'));
    dir.write("base/python_env/wheels/sdk.whl", std::string(20000, 'c'));
    dir.write("base/python_env/config.json",
              R"({"index_url":"https://alice:s3cret@mirror.example/simple","fallback_index_urls":)"
              R"(["https://bob:pw@other.example/simple","https://plain.example/simple"],"timeout":30})");
    program = dir.write("program", randomText(100000));
    qv::exportProgramPathHook = [this]() -> qv::Result<std::string> { return program.string(); };
    dir.write("projects/demo/main.py", "print('demo')\n");
    dir.write("projects/demo/build.qv", R"({"name":"Demo Tool","version":"1.5","python":{"version":"3.11"}})");
  }
  void TearDown() override {
    service->close();
    qv::exportProgramPathHook = nullptr;
    qv::setOpenerHook(nullptr);
  }

  nlohmann::json call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& type = "") {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service->port()));
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + service->token);
    if (method == "POST") {
      req.setContentType(type);
      req.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    std::string out;
    try {
      session.sendRequest(req) << body;
      Poco::Net::HTTPResponse resp;
      Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    } catch (const Poco::Exception& e) {
      ADD_FAILURE() << target << ": " << e.displayText();
    }
    return nlohmann::json::parse(out, nullptr, false);
  }
  nlohmann::json exportWith(const std::vector<std::pair<std::string, std::string>>& fields) {
    MultipartBody b;
    for (const auto& [k, v] : fields) b.field(k, v);
    return call("POST", "/api/model/exportexe", b.finish(), b.contentType());
  }
  nlohmann::json status(const std::string& job) { return call("GET", "/api/model/exportstatus?id=" + job); }

  // The payload of an exported file as its own ZIP file, and what Python's zipfile sees in it.
  nlohmann::json payloadOf(const std::string& exported) {
    auto bundle = qv::readEmbeddedBundle(exported);
    EXPECT_TRUE(bundle && bundle->present);
    if (!bundle || !bundle->present) return nullptr;
    std::string bytes = qv::testing::readFile(exported);
    std::ofstream(dir / "payload.zip", std::ios::binary)
        << bytes.substr(bundle->offset, bundle->length);
    auto script = dir.write("inspect.py", R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({i.filename: {"method": i.compress_type, "mode": i.external_attr >> 16,
                                   "md5": hashlib.md5(z.read(i)).hexdigest(),
                                   "text": z.read(i).decode("utf-8", "replace") if i.file_size < 65536 else ""}
                      for i in z.infolist()}))
)");
    auto r = runShell("/usr/bin/python3 " + quote(script.string()) + " " + quote((dir / "payload.zip").string()), false);
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::vector<std::string> exportsFolder() const {
    std::vector<std::string> out;
    if (fs::exists(dir / "base/exports"))
      for (const auto& e : fs::directory_iterator(dir / "base/exports")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> tempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir;
  qv::testing::ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
  std::shared_ptr<qv::developerService> service;
  fs::path program;
};

TEST_F(AppExport, OnlineExportWithProgress) {
  std::atomic<bool> finished{false};
  std::vector<nlohmann::json> seen;
  std::thread poller([&] {
    while (!finished) {
      auto s = status("job1");
      if (s["code"] == 1) seen.push_back(s["data"]);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto r = exportWith({{"jobId", " job1 "}, {"mode", "Online"}, {"project", "demo"}, {"appId", "123"}});
  finished = true;
  poller.join();
  ASSERT_EQ(r["code"], 1) << r.dump();
  std::string out = (dir / "base/exports/Quorvix-123").string();
  EXPECT_EQ(r["data"]["path"], out);
  EXPECT_EQ(r["data"]["mode"], "online");
  EXPECT_EQ(r["data"]["size"], fs::file_size(out));
  int last = -1;
  for (const auto& s : seen) {
    EXPECT_GE(s["percent"].get<int>(), last) << s.dump();
    last = s["percent"];
  }
  auto final = status("job1");
  EXPECT_EQ(final["data"].dump(),
            nlohmann::json({{"id", "job1"}, {"stage", "导出完成"}, {"percent", 100}, {"done", true}, {"path", out}})
                .dump());

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::string bytes = qv::testing::readFile(out);
  EXPECT_EQ(bytes.substr(0, 100000), qv::testing::readFile(program));
  EXPECT_EQ(bytes.substr(bytes.size() - 16), "QUORVIX-HOST-V1!");
  auto payload = payloadOf(out);
  ASSERT_TRUE(payload.is_object());
  auto manifest = qv::hostManifest::decode(payload["host.json"]["text"].get<std::string>());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->formatVersion, 1);
  EXPECT_EQ(manifest->mode, "online");
  EXPECT_EQ(manifest->appId, "123");
  EXPECT_EQ(manifest->bundleId, "online-123");
  EXPECT_EQ(manifest->bundleVersion.size(), 14u);
  EXPECT_FALSE(manifest->app);
  EXPECT_EQ(payload["python_env/wheels/sdk.whl"]["method"], 0);
  EXPECT_EQ(payload["python_env/lib/pic.PNG"]["method"], 0);
  EXPECT_EQ(payload["python_env/lib/site.py"]["method"], 8);
  EXPECT_EQ(payload["python_env/bin/python3"]["mode"], S_IFREG | 0755);
  EXPECT_EQ(payload["python_env/bin/python3"]["md5"], payload["python_env/bin/python3.11"]["md5"]);
  EXPECT_FALSE(payload.contains("python_env/outside"));
  std::string config = payload["python_env/config.json"]["text"];
  EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
  EXPECT_EQ(config.find("bob"), std::string::npos) << config;
  EXPECT_NE(config.find("https://mirror.example/simple"), std::string::npos) << config;
  EXPECT_NE(qv::testing::readFile(dir / "base/python_env/config.json").find("alice:s3cret@"), std::string::npos);

  // The next one of that name takes the next number; a name of dots only a default.
  auto second = exportWith({{"mode", "online"}, {"project", "demo"}, {"appId", "123"}});
  EXPECT_EQ(second["data"]["path"], out + "-2");
  auto dots = exportWith({{"mode", "online"}, {"project", "demo"}, {"appId", "1"}, {"outputName", " ... "}});
  EXPECT_EQ(dots["data"]["path"], (dir / "base/exports/QuorvixApp").string());
  auto dotted = exportWith({{"mode", "online"}, {"project", "demo"}, {"appId", "1"}, {"outputName", "Tool v1.2"}});
  auto dotted2 = exportWith({{"mode", "online"}, {"project", "demo"}, {"appId", "1"}, {"outputName", "Tool v1.2"}});
  EXPECT_EQ(dotted2["data"]["path"], (dir / "base/exports/Tool v1.2-2").string());
  EXPECT_EQ(exportsFolder(),
            (std::vector<std::string>{"Quorvix-123", "Quorvix-123-2", "QuorvixApp", "Tool v1.2", "Tool v1.2-2"}));
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(AppExport, OfflineExportCarriesTheWheelAndItsRecord) {
  std::string logo = randomText(3000);
  dir.write("projects/demo/res/img/logo.ico", logo);
  std::vector<std::pair<std::string, std::string>> form = {{"mode", "offline"},   {"project", "demo"},
                                                           {"title", "My App"},   {"version", "2.1"},
                                                           {"author", ""},        {"description", "does things"}};
  auto r = exportWith(form);
  ASSERT_EQ(r["code"], 1) << r.dump();
  EXPECT_EQ(r["data"]["path"], (dir / "base/exports/My App").string());
  auto payload = payloadOf(r["data"]["path"]);
  ASSERT_TRUE(payload.is_object());
  auto manifest = qv::hostManifest::decode(payload["host.json"]["text"].get<std::string>());
  ASSERT_TRUE(manifest && manifest->app) << payload["host.json"].dump();
  const std::string wheelName = "Demo_Tool-1.5-py3-none-any.whl";
  std::string wheelEntry;
  for (const auto& [name, _] : payload.items())
    if (name.starts_with("user_data/modules/")) wheelEntry = name;
  std::string md5 = payload[wheelEntry]["md5"];
  // The id as Python computes it from the title and the wheel's digest.
  auto py = runShell("/usr/bin/python3 -c " +
                     quote("import hashlib; d = hashlib.md5(b'my app:" + md5 +
                           "').digest(); print(int.from_bytes(d[:6], 'big'), d[:8].hex())"),
                     false);
  std::string id = py.out.substr(0, py.out.find(' '));
  std::string bundleHex = py.out.substr(py.out.find(' ') + 1, 16);
  EXPECT_EQ(wheelEntry, "user_data/modules/" + id + "/" + md5 + "/" + wheelName);
  EXPECT_EQ(manifest->mode, "offline");
  EXPECT_EQ(manifest->appId, id);
  EXPECT_EQ(manifest->bundleId, "offline-" + bundleHex);
  EXPECT_TRUE(manifest->bundleVersion.starts_with("2.1-")) << manifest->bundleVersion;
  const qv::AppInfo& app = *manifest->app;
  EXPECT_EQ(app.idText(), id);
  EXPECT_EQ(app.name, "My App");
  EXPECT_EQ(app.desc, "does things");
  EXPECT_EQ(app.filePath, "https://offline.quorvix.invalid/" + wheelName);
  EXPECT_EQ(app.fileMd5, md5);
  EXPECT_EQ(app.logo, "data:image/x-icon;base64," + qv::crypto::base64Encode(logo));
  EXPECT_EQ(app.auth, "Quorvix 应用");
  EXPECT_EQ(app.formatVer, 1);
  EXPECT_EQ(app.pythonVersion, "3.11");
  EXPECT_EQ(app.requiresPython, ">=3.11,<3.12");

  // Again: the same ids, a new bundle version.
  auto again = exportWith(form);
  ASSERT_EQ(again["code"], 1) << again.dump();
  EXPECT_EQ(again["data"]["path"], (dir / "base/exports/My App-2").string());
  auto payload2 = payloadOf(again["data"]["path"]);
  auto manifest2 = qv::hostManifest::decode(payload2["host.json"]["text"].get<std::string>());
  ASSERT_TRUE(manifest2 && manifest2->app);
  EXPECT_EQ(manifest2->appId, manifest->appId);
  EXPECT_EQ(manifest2->bundleId, manifest->bundleId);
  EXPECT_NE(manifest2->bundleVersion, manifest->bundleVersion);

  // Without a logo the record has none.
  fs::remove(dir / "projects/demo/res/img/logo.ico");
  auto plain = exportWith(form);
  ASSERT_EQ(plain["code"], 1) << plain.dump();
  auto payload3 = payloadOf(plain["data"]["path"]);
  auto manifest3 = qv::hostManifest::decode(payload3["host.json"]["text"].get<std::string>());
  ASSERT_TRUE(manifest3 && manifest3->app);
  EXPECT_EQ(manifest3->app->logo, "");
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(AppExport, FailuresEndTheJobAndLeaveNothing) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> form;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no project", {{"mode", "online"}, {"project", "ghost"}, {"appId", "1"}}, nullptr,
       "工程不存在或缺少 build.qv/入口文件"},
      {"bad project name", {{"mode", "online"}, {"project", "../x"}, {"appId", "1"}}, nullptr, ""},
      {"no runtime", {{"mode", "online"}, {"project", "demo"}, {"appId", "1"}},
       [this] { service->exportRuntimeDir = (dir / "nothing").string(); }, "Studio Python 运行环境不存在，无法导出"},
      {"empty app id", {{"mode", "online"}, {"project", "demo"}, {"appId", " "}}, nullptr, "请输入线上应用 ID"},
      {"app id with a letter", {{"mode", "online"}, {"project", "demo"}, {"appId", "12a"}}, nullptr,
       "线上应用 ID 必须是数字"},
      {"app id past 64 bits", {{"mode", "online"}, {"project", "demo"}, {"appId", "9223372036854775808"}}, nullptr,
       "线上应用 ID 必须是数字"},
      {"unknown mode", {{"mode", "zip"}, {"project", "demo"}, {"appId", "1"}}, nullptr, "不支持的导出类型"},
      {"description past what the exported program takes back",
       {{"mode", "offline"}, {"project", "demo"}, {"description", std::string(qv::appInfoDescLimit + 1, 'd')}}, nullptr,
       "应用信息过大: desc 超过 65536 字节"},
      {"logo too large", {{"mode", "offline"}, {"project", "demo"}},
       [this] { dir.write("projects/demo/res/img/logo.ico", std::string(2097153, 'x')); }, "应用图标不能超过 2 MB"},
      {"exported program", {{"mode", "online"}, {"project", "demo"}, {"appId", "1"}},
       [this] {
         std::string trailer("\x10\0\0\0\0\0\0\0", 8);
         std::ofstream(program, std::ios::binary | std::ios::app) << trailer << "QUORVIX-HOST-V1!";
       },
       "专用应用宿主不能再次导出应用"},
  };
  int n = 0;
  const std::string runtime = service->exportRuntimeDir;
  const std::string programBytes = qv::testing::readFile(program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service->exportRuntimeDir = runtime;
    fs::remove(dir / "projects/demo/res/img/logo.ico");
    std::ofstream(program, std::ios::binary) << programBytes;
    if (c.prepare) c.prepare();
    std::string job = "fail" + std::to_string(++n);
    auto form = c.form;
    form.emplace_back("jobId", job);
    auto r = exportWith(form);
    EXPECT_EQ(r["code"], 0) << r.dump();
    auto s = status(job)["data"];
    EXPECT_EQ(s["stage"], "导出失败");
    EXPECT_EQ(s["percent"], 0);
    EXPECT_EQ(s["done"], true);
    EXPECT_EQ(s["error"], r["msg"]);
    if (!c.error.empty()) {
      EXPECT_EQ(r["msg"], c.error);
    }
    EXPECT_TRUE(exportsFolder().empty());
    EXPECT_TRUE(tempLeftovers().empty());
  }
}

TEST_F(AppExport, StatusTableKeepsRunningJobs) {
  EXPECT_EQ(status("")["msg"], "缺少导出任务 ID");
  EXPECT_EQ(status("nope")["msg"], "导出任务不存在");
  qv::setAppExportProgress(*service, "running", "压缩应用数据", 150, "x");
  EXPECT_EQ(status("running")["data"]["percent"], 100);
  for (int i = 1; i <= 40; ++i) qv::finishAppExport(*service, "job" + std::to_string(i), "/p", nullptr);
  EXPECT_EQ(service->exports.size(), qv::appExportRecordLimit);
  EXPECT_EQ(status("running")["data"]["stage"], "压缩应用数据");
  EXPECT_EQ(status("job9")["msg"], "导出任务不存在");
  EXPECT_EQ(status("job10")["data"]["stage"], "导出完成");
  EXPECT_EQ(status("job40")["data"]["path"], "/p");
}

TEST_F(AppExport, OpenFolderAndDefaults) {
  std::vector<std::string> opened;
  qv::setOpenerHook([&](const std::string& target) -> qv::Status {
    opened.push_back(target);
    return qv::ok();
  });
  auto r = call("GET", "/api/model/openexportfolder");
  EXPECT_EQ(r["data"], (dir / "base/exports").string());
  EXPECT_EQ(opened, std::vector<std::string>{(dir / "base/exports").string()});
  qv::setOpenerHook([](const std::string&) -> qv::Status { return qv::fail("no desktop"); });
  EXPECT_EQ(call("GET", "/api/model/openexportfolder")["msg"], "打开导出文件夹失败: no desktop");
  auto d = call("GET", "/api/model/exportdefaults?name=demo");
  EXPECT_EQ(d["data"], nlohmann::json::parse(R"({"name":"Demo Tool","version":"1.5","outputName":"Demo Tool","icon":false})"));
}

}  // namespace

namespace {

// The offline id as Python computes it: MD5 of the title lower-cased as Unicode lower-cases it,
// ":" and the wheel's MD5; the first six bytes for the id, eight for the bundle.
std::pair<std::string, std::string> pythonOfflineIds(const std::string& title, const std::string& wheelMd5) {
  auto py = runShell("/usr/bin/python3 -c " +
                     quote("import hashlib, sys; d = hashlib.md5((sys.argv[1].lower() + ':' + sys.argv[2]).encode()).digest(); "
                           "print(int.from_bytes(d[:6], 'big'), d[:8].hex())") +
                         " " + quote(title) + " " + quote(wheelMd5),
                     false);
  return {py.out.substr(0, py.out.find(' ')), py.out.substr(py.out.find(' ') + 1, 16)};
}

}  // namespace

TEST_F(AppExport, OfflineIdsFollowTheLowerCasedTitle) {
  const std::vector<std::string> titles = {"My App", "ÄPFEL Straße", "Äpfel straße", "ÉCOLE Ωμέγα 工具"};
  std::map<std::string, std::string> ids;
  for (const auto& title : titles) {
    SCOPED_TRACE(title);
    auto r = exportWith({{"mode", "offline"}, {"project", "demo"}, {"title", title}});
    ASSERT_EQ(r["code"], 1) << r.dump();
    auto payload = payloadOf(r["data"]["path"]);
    auto manifest = qv::hostManifest::decode(payload["host.json"]["text"].get<std::string>());
    ASSERT_TRUE(manifest && manifest->app);
    auto [id, bundle] = pythonOfflineIds(title, manifest->app->fileMd5);
    EXPECT_EQ(manifest->appId, id);
    EXPECT_EQ(manifest->bundleId, "offline-" + bundle);
    ids[title] = id;
  }
  // Titles that differ only in letter case are one app.
  EXPECT_EQ(ids["ÄPFEL Straße"], ids["Äpfel straße"]);
  EXPECT_NE(ids["ÄPFEL Straße"], ids["My App"]);
}

// With the name taken, the progress of the last step names the file the export then writes.
// The program is a FIFO, so the export waits at that step until the test has looked.
TEST_F(AppExport, ProgressNamesTheNumberedFileWhenTheNameIsTaken) {
  dir.write("base/exports/Quorvix-5", "an earlier export");
  const std::string fifo = (dir / "program.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  qv::exportProgramPathHook = [fifo]() -> qv::Result<std::string> { return fifo; };
  const std::string bytes = randomText(5000);
  // Each opening of the program for reading is met by one writer: first the check for an
  // appended bundle (it finds none in no bytes), then the copy, once the test has looked.
  auto feed = [&](bool write) {
    int fd = -1;
    EXPECT_TRUE(qv::testing::eventually(
        [&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, std::chrono::seconds(60)));
    if (fd < 0) return;
    if (write) {
      ::fcntl(fd, F_SETFL, 0);
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
  };
  auto exported = std::async(std::launch::async, [&] {
    return exportWith({{"jobId", "taken"}, {"mode", "online"}, {"project", "demo"}, {"appId", "5"}});
  });
  feed(false);
  nlohmann::json seen;
  EXPECT_TRUE(qv::testing::eventually(
      [&] {
        seen = status("taken")["data"];
        return seen["stage"] == "生成单文件 EXE";
      },
      std::chrono::seconds(60)))
      << seen.dump();
  const std::string numbered = (dir / "base/exports/Quorvix-5-2").string();
  EXPECT_EQ(seen["detail"], "正在写入 " + numbered);
  feed(true);
  auto r = exported.get();
  ASSERT_EQ(r["code"], 1) << r.dump();
  EXPECT_EQ(r["data"]["path"], numbered);
  EXPECT_EQ(qv::testing::readFile(numbered).substr(0, bytes.size()), bytes);
}
