/*
 * Drives the Python bridge against real child interpreters to check answers, failures, time limits
 * and child lifetime. The suite builds its runtimes once; each test then makes its own bridges
 * over them, with a log directory of its own. Besides the answer, tests look at the child's
 * process ID, which is 0 while no child runs, and at the last request ID, which goes on counting
 * when a child is replaced. Stalls come from a local socket that never replies, so no outside
 * service is involved.
 */
#include "shell/bridge.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/runtime_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qv::testing::TempDir;

namespace {

// Service runtimes with the SDK stand-in, one as shipped and two with a store client changed.
struct Runtimes {
  // The runtimes are built in subfolders of this directory, so the object must outlive the bridges
  // that start them.
  TempDir dir;
  std::string script;
  std::string withSdk;
  std::string noisy;
  std::string noStoreClient;

  // Throws because the constructor has no result to return. After a throw, the assignment in
  // SetUpTestSuite never happens and `runtimes` stays null.
  static qv::testing::ServiceRuntime make(const fs::path& at) {
    auto rt = qv::testing::makeServiceRuntime(at.string());
    if (!rt) throw std::runtime_error(rt.error().message());
    return *rt;
  }

  Runtimes() {
    auto written = qv::writeBridgeScript(dir.str());
    if (!written) throw std::runtime_error(written.error().message());
    script = *written;

    withSdk = make(dir / "sdk").python;

    // The forged lines carry ids 1, 2 and 3, the ids a new bridge gives its first three calls, so
    // a reader taking answers from standard output would match them. They are appended to the
    // package's own code and therefore run when it is imported.
    auto noisyRuntime = make(dir / "noisy");
    noisy = noisyRuntime.python;
    // A store client that writes to standard output in every way an SDK can: print,
    // os.write on descriptor 1 and a child process inheriting it. Each looks like an answer.
    std::ofstream(fs::path(noisyRuntime.sitePackages) / "quorvix/windows/store/__init__.py", std::ios::app)
        << "\nimport os as _os, subprocess as _sp\n"
           "print('{\"id\": 1, \"ok\": true, \"data\": {\"python\": \"forged\"}, \"error\": \"\"}', flush=True)\n"
           "_os.write(1, b'{\"id\": 2, \"ok\": false, \"data\": null, \"error\": \"forged\"}\\n')\n"
           "_sp.run(['/bin/echo', '{\"id\": 3, \"ok\": true, \"data\": null, \"error\": \"\"}'])\n";

    // Only the store package is removed. The interpreter still starts, and the failure comes from
    // the import inside the running child.
    auto noStore = make(dir / "nostore");
    noStoreClient = noStore.python;
    fs::remove_all(fs::path(noStore.sitePackages) / "quorvix/windows/store");
  }
};

// A pointer, so that the temporary directory goes at suite teardown and not during static
// destruction. Valid only between the two suite hooks.
Runtimes* runtimes = nullptr;

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtimes = new Runtimes(); }
  static void TearDownTestSuite() {
    delete runtimes;
    runtimes = nullptr;
  }

  std::unique_ptr<qv::pythonBridge> make(const std::string& python, std::chrono::milliseconds limit = qv::bridgeAnswerLimit) {
    qv::pythonBridge::Options o;
    o.answerLimit = limit;
    return std::make_unique<qv::pythonBridge>(python, runtimes->script, (logs / "store_service.log").string(), o);
  }

  // The handler copies the data into a local captured by reference, so it must have run by the
  // time call() returns. The 10 s context bounds a ping even where the bridge's own limit is
  // longer.
  static qv::Result<qv::json::Value> ping(qv::pythonBridge& b) {
    qv::json::Value out;
    auto st = b.call(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(10)), "ping",
                     qv::json::Value::object(), [&](const qv::json::Value& d) {
                       out = d;
                       return qv::ok();
                     });
    if (!st) return qv::fail(st.error());
    return out;
  }

  // The fixture is built anew for each test, so a log read here holds that test's output alone.
  TempDir logs;
};

// A store address that accepts connections and never answers.
struct SilentStore {
  int fd = -1;
  int port = 0;
  SilentStore() {
    // Nothing ever calls accept: the kernel completes connections from the listen backlog, so a
    // client connects and then waits for a reply. Close-on-exec keeps the bridge child from
    // inheriting the socket.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed struct, which makes the kernel pick a free one; getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentStore() { ::close(fd); }

  // A "get_apps" call whose bridge child (started by it) is pointed at this store.
  qv::Status call(qv::pythonBridge& b, const qv::Ctx& ctx, const std::string& appID) const {
    // A process gets its environment when it starts, so this works only on a bridge without a
    // running child. The variable is still set while the return expression runs.
    qv::testing::ScopedEnv url("QUORVIX_STORE_URL", "http://127.0.0.1:" + std::to_string(port));
    return b.call(ctx, "get_apps", qv::json::Value{{"app_id", appID}});
  }
};

}  // namespace

TEST_F(Bridge, PingsShareOneChildAndAnswerWithTheInterpreter) {
  auto b = make(runtimes->withSdk);
  EXPECT_EQ(b->childPid(), 0);  // nothing starts before the first call
  auto first = ping(*b);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT((*first)["python"].get<std::string>(), StartsWith("3."));
  EXPECT_EQ((*first)["executable"].get<std::string>(), runtimes->withSdk);
  int pid = b->childPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ping(*b));
  EXPECT_EQ(b->childPid(), pid);
  // Two pings, two IDs: numbering starts at 1.
  EXPECT_EQ(b->lastRequestID(), 2);
}

TEST_F(Bridge, ScriptFailuresCarryTheTracebackAndKeepTheChild) {
  auto b = make(runtimes->withSdk);
  auto st = b->call(qv::Context::background(), "launch_rockets", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("unsupported method: launch_rockets\nTraceback"));

  auto missing = make(runtimes->noStoreClient);
  ASSERT_FALSE(ping(*missing));
  // Taken after the first failure, to show that the second is answered by the same child.
  int pid = missing->childPid();
  auto again = ping(*missing);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("Traceback"));
  EXPECT_THAT(again.error().message(), HasSubstr("from quorvix.windows import store"));
  EXPECT_EQ(missing->childPid(), pid);
}

TEST_F(Bridge, NoServiceRuntimeFailsWithoutAChild) {
  // An empty path and a path to a file that does not exist must give the same error.
  for (std::string python : {std::string(), (logs / "missing/bin/python3").string()}) {
    auto b = make(python);
    auto st = b->call(qv::Context::background(), "ping", qv::json::Value::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "商店服务的 Python 运行时不可用");
    EXPECT_EQ(b->childPid(), 0);
  }
}

TEST_F(Bridge, WritesToStandardOutputNeverShiftAnAnswer) {
  auto b = make(runtimes->noisy);
  for (int i = 0; i < 3; ++i) {
    auto answer = ping(*b);
    ASSERT_TRUE(answer) << answer.error().message();
    // The forged data has a "python" field but no "executable", so this field shows that the
    // answer is the real one.
    EXPECT_EQ((*answer)["executable"].get<std::string>(), runtimes->noisy);
  }
  auto st = b->call(qv::Context::background(), "nope", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("unsupported method: nope"));
  // The stray writes went to the bridge log.
  b->close();
  // Read after the close, so the check does not race with output still on its way to the log.
  std::string log = qv::testing::readFile(logs / "store_service.log");
  EXPECT_THAT(log, HasSubstr("forged"));
}

TEST_F(Bridge, ChildKilledBetweenCallsIsReplaced) {
  auto b = make(runtimes->withSdk);
  ASSERT_TRUE(ping(*b));
  int pid = b->childPid();
  ::kill(pid, SIGKILL);
  // kill() returns before the process is gone, and a ping sent too early could still meet the
  // dying child.
  ASSERT_TRUE(qv::testing::eventually([&] { return !qv::testing::processAlive(pid); }, std::chrono::seconds(5)));
  auto answer = ping(*b);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_NE(b->childPid(), pid);
  // IDs belong to the bridge, not the child: the ping before the kill was 1, the one after it is
  // 2.
  EXPECT_EQ(b->lastRequestID(), 2);
}

TEST_F(Bridge, StalledStoreEndsTheChildAndIdsGoOn) {
  SilentStore store;
  // The limit also covers the next call's fresh child (an interpreter start and the SDK's
  // import): short enough to wait out, long enough for a loaded machine.
  auto b = make(runtimes->withSdk, std::chrono::seconds(10));
  auto st = store.call(*b, qv::Context::background(), "1001");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "商店服务未能及时响应");
  // The child is still blocked on the store and could not serve another call, so it is ended and
  // the ping below starts a new one.
  EXPECT_EQ(b->childPid(), 0);

  auto answer = ping(*b);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(b->lastRequestID(), 2);
}

TEST_F(Bridge, EndedContextEndsTheChildWithItsOwnError) {
  SilentStore store;
  auto b = make(runtimes->withSdk);
  auto ctx = qv::Context::withTimeout(qv::Context::background(), std::chrono::milliseconds(800));
  auto started = std::chrono::steady_clock::now();
  auto st = store.call(*b, ctx, "1");
  ASSERT_FALSE(st);
  // The context's own error comes back, not the message for a late answer seen in the previous
  // test.
  EXPECT_TRUE(st.error().is(qv::ErrorKind::deadlineExceeded));
  // A loose bound, since starting and ending a child takes time on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(b->childPid(), 0);

  // A call whose context is already over still sends, then ends the child.
  auto over = qv::Context::withCancel(qv::Context::background());
  over->cancel();
  auto late = b->call(over, "ping", qv::json::Value::object());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(qv::ErrorKind::cancelled));
  // The cancelled call took ID 2, after the stalled call's 1.
  EXPECT_EQ(b->lastRequestID(), 2);
  EXPECT_EQ(b->childPid(), 0);
}
