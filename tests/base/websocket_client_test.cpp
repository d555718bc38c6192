// The TLS WebSocket client against the AI stand-in (an independent WebSocket implementation).
#include "base/websocket_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ai_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::ws {
namespace {

using qv::testing::AIStandIn;
using namespace std::chrono_literals;

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ready()) << peer.error();
    trust.emplace("SSL_CERT_FILE", peer.caFile());
  }
  std::string url() const { return "wss://" + peer.host() + "/api/device"; }
  // The 60 s context only keeps a broken run from hanging. Tests about limits set a much shorter
  // one in the options, so it is clear which limit ended the dial.
  Result<std::shared_ptr<Client>> dial(const ClientOptions& o = {}) {
    return Client::dial(Context::withTimeout(Context::background(), 60s), url(), o);
  }
  // The peer starts the closing handshake while reading waits: the reply must reach it (a
  // clean 1000, not an abrupt end) and the read must end with an error.
  void closeFromThePeer(std::future<Result<Message>>& reading) {
    ASSERT_TRUE(peer.command({{"cmd", "close"}}));
    // The search starts at event 0, so a close reported before this call is still found.
    auto closed = peer.waitFor(AIStandIn::event("ws_closed"), 0, 60s);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
    // Waiting with a limit turns a read that never ends into a test failure instead of a hang. The
    // get() below uses the future up, so a caller can pass each one only once.
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(reading.get());
  }
  // The connection number of the latest upgrade.
  int lastConn() {
    auto up = peer.all(AIStandIn::event("upgrade"));
    return up.empty() ? 0 : up.back()["conn"].get<int>();
  }

  qv::testing::TempDir dir;
  AIStandIn peer{dir.path()};
  std::optional<qv::testing::ScopedEnv> trust;
};

TEST_F(WebSocketClientTest, ExchangesTextAndBinaryMessagesWithOnlyTheWebSocketHeaders) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  auto up = peer.waitFor(AIStandIn::event("upgrade"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["path"], "/api/device");
  std::vector<std::string> names;
  for (const auto& h : (*up)["headers"]) names.push_back(h[0]);
  // Sorting leaves the order of headers free, while comparing the whole list still fails on an
  // extra, missing or repeated one. The expected names must stay sorted too.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"}));
  for (const auto& h : (*up)["headers"]) {
    if (h[0] == "Host") {
      EXPECT_EQ(h[1], peer.host());
    }
  }

  // Holds quotes, a newline and two three-byte UTF-8 characters, so any escaping, trimming or
  // re-encoding on the way would show in the comparison.
  const std::string text = "{\"a\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\n";
  ASSERT_TRUE((*c)->writeText(text));
  auto got = peer.waitFor(AIStandIn::event("message"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], text);
  EXPECT_FALSE((*got)["binary"].get<bool>());

  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"text", "plain"}}));
  // The content is JSON text but is sent as binary: the flag must follow the frame's type, not
  // what the data looks like. Both messages are ordered before the first read, so the two reads
  // also check that order is kept.
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"k", 1}}}, {"binary", true}}));
  auto m1 = (*c)->read();
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "plain");
  auto m2 = (*c)->read();
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, "{\"k\":1}");
}

// With these values the kernel probes after 60 s of silence, then every 10 s, and gives up after 6
// unanswered probes: a vanished peer is noticed after about 60 + 6 * 10 = 120 s.
TEST_F(WebSocketClientTest, EnablesTcpKeepAlive) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  int fd = (*c)->nativeHandle();
  ASSERT_GE(fd, 0);
  auto get = [fd](int level, int name) {
    // Starts at a value none of the checks expect, so a failed getsockopt cannot pass as a right
    // setting.
    int v = -1;
    socklen_t n = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &n), 0);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 6);
}

// The two cases fail for different reasons: in the first the name is right but no trusted CA
// vouches for it, in the second the CA is trusted and only the name is wrong. A client that
// checked just one of these would pass one case and fail the other.
TEST_F(WebSocketClientTest, RefusesPeersItCannotVerifyBeforeAnyUpgrade) {
  struct Case {
    const char* name;
    bool trustCA;
    const char* leaf;
  } cases[] = {
      {"CA not trusted", false, "localhost"},
      {"trusted leaf for another name", true, "other.test"},
  };
  qv::testing::TempDir empty;
  // An empty file replaces the fixture's CA file for the untrusted case, rather than leaving
  // OpenSSL to fall back on its default file.
  std::string noCA = empty.write("none.pem", "").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::ScopedEnv file("SSL_CERT_FILE", c.trustCA ? peer.caFile() : noCA);
    // Without this the system's certificate folder would still be consulted; the folder given here
    // holds no CA.
    qv::testing::ScopedEnv folder("SSL_CERT_DIR", empty.str());
    ASSERT_TRUE(peer.command({{"cmd", "set"}, {"leaf", c.leaf}}));
    // Taken afresh for each case: the first case leaves a "tcp" event behind, and a search from 0
    // in the second would be satisfied by that old one.
    size_t from = peer.size();
    auto r = dial();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    // The stand-in reports the connection from its own thread, maybe after the dial has failed.
    EXPECT_TRUE(peer.waitFor(AIStandIn::event("tcp"), from));
    // Searches the whole log, since no case may get as far as an upgrade. Together with the "tcp"
    // event this shows that the client reached the peer and then stopped during TLS.
    EXPECT_TRUE(peer.all(AIStandIn::event("upgrade")).empty());
  }
}

// The TLS part succeeds here; the refusal comes as an HTTP answer to the upgrade, and its status
// must reach the caller in the error text.
TEST_F(WebSocketClientTest, ARefusedUpgradeNamesItsStatus) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"refuse", true}}));
  auto r = dial();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("403"), std::string::npos) << r.error().message();
}

TEST_F(WebSocketClientTest, OneLimitCoversAStalledHandshake) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"stall", true}}));
  ClientOptions o;
  // Far below the 60 s of the context in dial(), so a timedOut error within this test comes from
  // the option.
  o.dialLimit = 500ms;
  auto r = dial(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timedOut)) << r.error().message();
  EXPECT_TRUE(peer.all(AIStandIn::event("upgrade")).empty());
}

TEST_F(WebSocketClientTest, CancellingTheContextEndsADial) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"stall", true}}));
  // No deadline is set on this context, so the cancelled kind checked below can come only from the
  // cancel call.
  auto ctx = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&] { return Client::dial(ctx, url()); });
  // Cancelling before the connection exists would test only a dial that never started; the event
  // shows that it is under way.
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("tcp")));
  ctx->cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::cancelled)) << r.error().message();
}

// The limit is inclusive: 4096 bytes in 4 fragments pass and 4097 fail. Each fragment is only
// about 1 KiB, so a check made on single frames would let the second message through.
TEST_F(WebSocketClientTest, TheReadLimitCountsTheReassembledMessage) {
  ClientOptions o;
  o.readMessageMax = 4096;
  auto c = dial(o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"type", "x"}}}, {"size", 4096}, {"fragments", 4}}));
  auto whole = (*c)->read();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->data.size(), 4096u);
  ASSERT_TRUE(peer.command({{"cmd", "send"}, {"json", {{"type", "x"}}}, {"size", 4097}, {"fragments", 4}}));
  auto over = (*c)->read();
  ASSERT_FALSE(over);
}

TEST_F(WebSocketClientTest, AnswersTheClosingHandshake) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  // The read may start before or after the peer's close arrives; either way it must end with an
  // error and the peer must get its reply.
  auto reading = std::async(std::launch::async, [&] { return (*c)->read(); });
  ASSERT_TRUE(peer.command({{"cmd", "close"}}));
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  auto closed = peer.waitFor(AIStandIn::event("ws_closed"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
}

// Messages waiting together leave in one write; each must still arrive whole, and each
// writer's in its order, big ones (written alone) included.
TEST_F(WebSocketClientTest, QueuedMessagesOfSeveralWritersArriveWholeAndInOrder) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  constexpr int writers = 3, each = 1500;
  // Builds the text from writer and number alone, so the receiving side can make the expected
  // message again instead of storing 4500 of them.
  auto message = [](int t, int i) {
    std::string m = std::to_string(t) + ":" + std::to_string(i) + ":";
    // Numbers 499, 999 and 1499 of each writer get 100 KiB of padding; the others vary below 3000
    // bytes, for example 81 gives 2997 and 82 wraps to 34.
    const size_t pad = i % 500 == 499 ? 100 * 1024 : static_cast<size_t>(i * 37 % 3000);
    return m + std::string(pad, static_cast<char>('a' + (i % 26)));
  };
  std::vector<std::thread> threads;
  // Failures are counted, not asserted, because an ASSERT inside a thread's lambda would leave
  // only that lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (!(*c)->queueText(message(t, i))) ++failures;
    });
  // All writers must be done before "end" is sent, or it would not mark the last message.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE((*c)->writeText("end"));
  // Events of other kinds carry no text, so the lookup uses a default instead of requiring the
  // field.
  ASSERT_TRUE(peer.waitFor([](const AIStandIn::Event& e) { return e.value("text", "") == "end"; }, 0, 120s));

  std::vector<int> next(writers, 0);
  int wrong = 0;
  for (const auto& e : peer.all(AIStandIn::event("message"))) {
    const std::string text = e["text"];
    if (text == "end") continue;
    // stoi stops at the first colon: "2:17:..." gives writer 2. The range check that follows must
    // stay ahead of the indexing into next.
    const int t = std::stoi(text);
    ASSERT_TRUE(t >= 0 && t < writers) << text.substr(0, 40);
    // One lost message makes every later one of that writer differ, so only the first four
    // mismatches are reported.
    if (text != message(t, next[t]) && ++wrong < 5) ADD_FAILURE() << "writer " << t << " message " << next[t] << ": " << text.substr(0, 40);
    ++next[t];
  }
  // Catches messages missing at a writer's end, which leave no mismatch behind. How the writers
  // interleave is left free.
  EXPECT_EQ(next, std::vector<int>(writers, each));
}

// Events may wait a moment for company, but a lone one still leaves without any later write,
// and a later message that is waited for takes every event before it along, in order.
TEST_F(WebSocketClientTest, EventsLeaveOnTheirOwnAndAlwaysBeforeWhatFollowsThem) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  // The sizes used below reach all three length forms of a WebSocket frame: 13 bytes fit the 7-bit
  // form, 153 and more need the 16-bit one, and 70,003 need the 64-bit one.
  auto texts = [](const std::string& prefix, int n, size_t size) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i) + ":" + std::string(size, 'e'));
    return v;
  };
  ASSERT_TRUE((*c)->queueEvents({"alone"}));
  // Nothing else is written until this arrives, so the event cannot have been carried out by a
  // later message.
  ASSERT_TRUE(peer.waitFor([](const AIStandIn::Event& e) { return e.value("text", "") == "alone"; }, 0, 30s));

  std::vector<std::string> expected{"alone"};
  for (auto batch : {texts("a", 3, 10), texts("b", 700, 150), texts("c", 2, 70'000)}) {
    // The copy must come first: the next line moves the batch's strings away.
    expected.insert(expected.end(), batch.begin(), batch.end());
    ASSERT_TRUE((*c)->queueEvents(std::move(batch)));
  }
  ASSERT_TRUE((*c)->writeText("end"));
  expected.push_back("end");
  ASSERT_TRUE(peer.waitFor([](const AIStandIn::Event& e) { return e.value("text", "") == "end"; }, 0, 60s));
  std::vector<std::string> got;
  for (const auto& e : peer.all(AIStandIn::event("message"))) got.push_back(e["text"]);
  ASSERT_EQ(got.size(), expected.size());
  // Compared as a plain bool, so a mismatch does not print hundreds of kilobytes of text.
  EXPECT_TRUE(got == expected);
}

// The benchmark trusts the stand-in's quiet count: every message counted once, big and small,
// and the closing handshake still answered.
TEST_F(WebSocketClientTest, TheQuietStandInCountsEveryMessage) {
  ASSERT_TRUE(peer.command({{"cmd", "set"}, {"quiet", true}}));
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  constexpr int count = 5000;
  // Long runs of one size (counted a run at a time) broken by other sizes, and varied sizes.
  std::vector<std::string> alike;
  // Only 700 and 1401 are 300 bytes long, which leaves runs of 700, 700 and 598 messages of 190
  // bytes.
  for (int i = 0; i < 2000; ++i) alike.push_back(std::string(i % 701 == 700 ? 300 : 190, 'a'));
  ASSERT_TRUE((*c)->queueEvents(std::move(alike)));
  for (int i = 2000; i < count; ++i)
    ASSERT_TRUE((*c)->queueText(std::string(i % 1000 == 999 ? 200 * 1024 : 50 + i % 200, 'q')));
  ASSERT_TRUE((*c)->writeText("{\"type\":\"last\"}"));
  long counted = 0;
  EXPECT_TRUE(qv::testing::eventually([&] {
    auto st = peer.command({{"cmd", "stats"}});
    // A failed command gives -1, which keeps the polling going until its limit.
    counted = st ? (*st)["messages"].get<long>() : -1;
    // With >= an overcount ends the wait at once and then fails the exact comparison below,
    // instead of using up the whole minute.
    return counted >= count + 1;
  }, 60s));
  EXPECT_EQ(counted, count + 1);
  // In quiet mode the messages are only counted, so none may show up in the event log.
  EXPECT_TRUE(peer.all(AIStandIn::event("message")).empty());
  auto reading = std::async(std::launch::async, [&] { return (*c)->read(); });
  closeFromThePeer(reading);
}

// The peer's close arrives while writes are being gathered: the close reply still goes out,
// before the connection ends, and the writer stops with an error.
TEST_F(WebSocketClientTest, AnswersAClosingHandshakeDuringAFlood) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  auto reading = std::async(std::launch::async, [&] { return (*c)->read(); });
  std::atomic<bool> stopped{false};
  std::thread flood([&] {
    const std::string line(100, 'x');
    // The count is only an upper bound; the loop is meant to end when queueText fails once the
    // connection has closed.
    for (int i = 0; i < 10'000'000; ++i)
      if (!(*c)->queueText(line)) break;
    stopped = true;
  });
  // An ASSERT can leave the test early, and destroying a joinable std::thread ends the process.
  // This guard closes the client first, so the flood's next write fails, and then joins. It is
  // declared after the thread and the flag, so it runs while both still exist.
  struct Join {
    std::shared_ptr<Client> client;
    std::thread& thread;
    ~Join() {
      client->close();
      thread.join();
    }
  } join{*c, flood};
  // Makes sure the flood is really flowing before the peer starts to close.
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("message")));
  closeFromThePeer(reading);
  EXPECT_TRUE(qv::testing::eventually([&] { return stopped.load(); }, 30s));
}

TEST_F(WebSocketClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  auto reading = std::async(std::launch::async, [&] { return (*c)->read(); });
  // Shows that the read is still waiting when close() is called, so the test covers waking it, not
  // a read begun on a closed client.
  ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  (*c)->close();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_FALSE((*c)->writeText("late"));
  EXPECT_TRUE(peer.waitFor(AIStandIn::event("closed")));
}

TEST_F(WebSocketClientTest, AWriteThatMissesItsLimitClosesTheConnection) {
  ClientOptions o;
  o.writeLimit = 1s;
  auto c = dial(o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(peer.waitFor(AIStandIn::event("upgrade")));
  ASSERT_TRUE(peer.command({{"cmd", "stop_reading"}}));
  auto reading = std::async(std::launch::async, [&] { return (*c)->read(); });
  // Writers of several threads at once, until the socket's buffers are full.
  std::atomic<bool> timedOut{false};
  std::vector<std::thread> writers;
  // Four writers of up to 400 chunks offer at most 400 MiB, meant to be far more than the socket
  // buffers take once the peer stops reading.
  const std::string chunk(256 * 1024, 'x');
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 400 && !timedOut; ++i) {
        auto st = (*c)->writeText(chunk);
        if (!st) {
          // One writer seeing the timeout is enough: the others may fail with another error
          // because the connection was closed under them.
          if (st.error().is(ErrorKind::timedOut)) timedOut = true;
          return;
        }
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_TRUE(timedOut);
  // The read ends although nothing was sent to it, which shows that the late write closed the
  // whole connection and did not just fail by itself.
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
}

// Needs no peer, so it uses no fixture. The accepted cases show the defaults: without a port it is
// 443 and stays out of the header, and without a path it is "/". Refused are another scheme, an
// empty host, user info, and a port that is empty, zero or above 65535.
TEST(WebSocketEndpointTest, ParsesHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    // The name without brackets, while the header keeps them: "[::1]:9" gives the host "::1".
    const char* host;
    const char* port;
    const char* header;
    const char* path;
  } cases[] = {
      {"wss://ai.example/api/device", true, "ai.example", "443", "ai.example", "/api/device"},
      {"wss://localhost:8443/api/device", true, "localhost", "8443", "localhost:8443", "/api/device"},
      {"wss://[::1]:9/x", true, "::1", "9", "[::1]:9", "/x"},
      {"wss://h", true, "h", "443", "h", "/"},
      {"ws://h/api/device", false, "", "", "", ""},
      {"wss://:80/x", false, "", "", "", ""},
      {"wss://h:0/x", false, "", "", "", ""},
      {"wss://h:99999/x", false, "", "", "", ""},
      {"wss://h:/x", false, "", "", "", ""},
      {"wss://u@h/x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = parseEndpoint(c.url);
    ASSERT_EQ(bool(e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->hostHeader, c.header);
    EXPECT_EQ(e->path, c.path);
  }
}

}  // namespace
}  // namespace qv::ws
