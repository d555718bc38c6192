// Completion and hover round trips on a 2,000-line module through the studio's "/lsp"
// WebSocket, against the same requests to the same language server started directly on its
// pipes (as editors run it), in the same run, on one interpreter and one tool folder.
//
// Both sides keep one session open for the whole run and are warmed up with one batch first.
// A repetition is one batch of requests (four kinds of completion and hover in turn at fixed
// places), each sent to both sides in turn; every round trip is a sample of its kind. The kinds take from a few milliseconds
// to a few hundred, so each is judged on its own: for every kind, the studio's median and
// 95th percentile at most 1.1 times the direct ones of the same kind; 25 repetitions by
// default, so that each kind's 95th percentile rests on a dozen samples above it. Also
// printed, not judged: the rate of the "/dap/" relay for 64 MiB sent by a fake debugger on
// loopback.
//
// QV_BENCH_LSP_BATCH sets the requests a repetition (default 40).
#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "workspace/developer.h"
#include "workspace/python_lsp.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using nlohmann::json;
using Poco::Net::WebSocket;

constexpr double kTarget = 1.1;
constexpr int kModuleLines = 2000;
constexpr std::size_t kRelayBytes = 64u << 20;

// One language-server session, however it is reached: send a message, read the next one.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const std::string& message) = 0;
  virtual std::optional<std::string> next() = 0;

  // The answer to the request with this id (notifications on the way are dropped).
  std::optional<json> call(int id, const std::string& method, const json& params) {
    if (!send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump())) return std::nullopt;
    for (;;) {
      auto m = next();
      if (!m) return std::nullopt;
      json j = json::parse(*m, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id && !j.contains("method")) return j;
    }
  }
  bool notify(const std::string& method, const json& params) {
    return send(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }
};

class SocketChannel : public Channel {
 public:
  SocketChannel(std::unique_ptr<Poco::Net::HTTPClientSession> session, std::unique_ptr<WebSocket> ws)
      : session_(std::move(session)), ws_(std::move(ws)) {}
  bool send(const std::string& message) override {
    try {
      return ws_->sendFrame(message.data(), static_cast<int>(message.size()), WebSocket::FRAME_TEXT) >= 0;
    } catch (const Poco::Exception&) {
      return false;
    }
  }
  std::optional<std::string> next() override {
    try {
      Poco::Buffer<char> frame(0);
      int flags = 0;
      ws_->receiveFrame(frame, flags);
      int op = flags & WebSocket::FRAME_OP_BITMASK;
      // Every message of the studio's servers is one frame; anything else ends the session.
      if (op != WebSocket::FRAME_OP_TEXT && op != WebSocket::FRAME_OP_BINARY) return std::nullopt;
      return std::string(frame.begin(), frame.size());
    } catch (const Poco::Exception&) {
      return std::nullopt;
    }
  }
  WebSocket& socket() { return *ws_; }

 private:
  std::unique_ptr<Poco::Net::HTTPClientSession> session_;
  std::unique_ptr<WebSocket> ws_;
};

class PipeChannel : public Channel {
 public:
  explicit PipeChannel(Process p) : process_(std::move(p)), reader_(process_.stdoutFd()) {}
  ~PipeChannel() override { process_.terminateTree(); }
  bool send(const std::string& message) override {
    return process_.writeStdin("Content-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message).has_value();
  }
  std::optional<std::string> next() override {
    auto body = readLSPFrame(reader_);
    if (!body) return std::nullopt;
    return *body;
  }

 private:
  Process process_;
  lspFrameReader reader_;
};

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  IndexStandIn index;
  std::shared_ptr<developerService> service;
  std::string python;
  std::string tool;
  std::string uri;
  std::string module;
  std::unique_ptr<Channel> studio, direct;
  int batch = 40;
  int nextId = 100;
} g;

constexpr int kKinds = 4;
const char* const kKindNames[kKinds] = {"attribute completion", "hover on a class", "os.path completion",
                                        "hover on a module"};
// Round-trip seconds, by request kind.
using Samples = std::array<std::vector<double>, kKinds>;
Samples g_studio, g_direct;

// A module of classes with methods and module functions, kModuleLines long.
std::string bigModule() {
  std::string out = "import os\nimport json\n\n";
  int lines = 3, n = 0;
  while (lines < kModuleLines - 8) {
    out += "class Widget" + std::to_string(n) + ":\n";
    out += "    def __init__(self, size):\n        self.size = size\n";
    out += "    def grow(self, by):\n        return self.size + by\n\n";
    out += "def helper_" + std::to_string(n) + "(value):\n    return os.path.join(str(value), 'x')\n\n";
    lines += 9;
    ++n;
  }
  while (lines < kModuleLines - 2) {
    out += "\n";
    ++lines;
  }
  out += "w = Widget0(1)\nw.gr";
  return out;
}

// The request of a batch's i-th round trip: completion and hover in turn at fixed places.
std::pair<std::string, json> request(int i) {
  json doc = {{"uri", g.uri}};
  switch (i % kKinds) {
    case 0:  // attribute completion at the end of the module
      return {"textDocument/completion", {{"textDocument", doc}, {"position", {{"line", kModuleLines - 1}, {"character", 4}}}}};
    case 1:  // hover on a class name
      return {"textDocument/hover", {{"textDocument", doc}, {"position", {{"line", kModuleLines - 2}, {"character", 6}}}}};
    case 2:  // completion of os.path's members inside a function, after "    return os.path."
      return {"textDocument/completion", {{"textDocument", doc}, {"position", {{"line", 10}, {"character", 19}}}}};
    default:  // hover on os
      return {"textDocument/hover", {{"textDocument", doc}, {"position", {{"line", 0}, {"character", 8}}}}};
  }
}

// A reply that did the work: completion items, or hover contents.
bool answered(const json& reply) {
  const json& result = reply.contains("result") ? reply["result"] : json();
  if (result.is_object() && result.contains("items")) return result["items"].is_array() && !result["items"].empty();
  if (result.is_array()) return !result.empty();
  if (result.is_object() && result.contains("contents")) {
    const json& c = result["contents"];
    return c.is_string() ? !c.get<std::string>().empty() : !c.empty();
  }
  return false;
}

Status openSession(Channel& c) {
  auto init = c.call(1, "initialize", {{"processId", nullptr}, {"rootUri", g.uri.substr(0, g.uri.rfind('/'))},
                                       {"capabilities", json::object()}});
  if (!init || !(*init)["result"].contains("capabilities")) return fail("initialize was not answered");
  if (!c.notify("initialized", json::object())) return fail("initialized could not be sent");
  if (!c.notify("textDocument/didOpen",
                {{"textDocument", {{"uri", g.uri}, {"languageId", "python"}, {"version", 1}, {"text", g.module}}}}))
    return fail("didOpen could not be sent");
  // Warm-up: one batch, so both sides time a server whose caches are full.
  for (int i = 0; i < g.batch; ++i) {
    auto [method, params] = request(i);
    auto reply = c.call(g.nextId++, method, params);
    if (!reply) return fail("a warm-up request was not answered");
    if (!answered(*reply)) return fail(method + " answered nothing: " + reply->dump().substr(0, 200));
  }
  return ok();
}

Result<std::unique_ptr<SocketChannel>> dial(const std::string& target) {
  try {
    auto session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", static_cast<Poco::UInt16>(g.service->port()));
    session->setTimeout(Poco::Timespan(600, 0));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Origin", "http://127.0.0.1:" + std::to_string(g.service->port()));
    Poco::Net::HTTPResponse resp;
    auto ws = std::make_unique<WebSocket>(*session, req, resp);
    ws->setMaxPayloadSize(64 << 20);
    ws->setReceiveTimeout(Poco::Timespan(600, 0));
    return std::make_unique<SocketChannel>(std::move(session), std::move(ws));
  } catch (const Poco::Exception& e) {
    return fail(target.substr(0, target.find('?')) + ": " + e.displayText());
  }
}

Status prepare() {
  std::string source;
  if (auto st = prepareScratch(g.dir, "qv-lsp-bench", &source); !st) return st;
  if (const char* v = std::getenv("QV_BENCH_LSP_BATCH"); v && *v) g.batch = std::max(4, std::atoi(v));
  const fs::path wheels = g.dir->path() / "wheels";
  fs::create_directories(wheels);
  auto built = buildDebianWheels(source, wheels);
  if (!built) return fail(built.error());
  developmentToolPins pins;
  for (const auto& entry : fs::directory_iterator(wheels)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("python_lsp_server-"))
      pins.languageServer = name.substr(18, name.find("-py3-") - 18);
  }
  if (auto st = g.index.start(source, {wheels.string()}); !st) return st;

  auto venv = qv::run(Context::withTimeout(Context::background(), std::chrono::minutes(2)),
                      {.program = systemPython(), .args = {"-m", "venv", "--without-pip", (g.dir->path() / "venv").string()},
                       .stdErr = Redirect::toStdout()});
  if (!venv || !venv->status.success()) return fail("venv: " + (venv ? venv->out : venv.error().message()));
  g.python = (g.dir->path() / "venv/bin/python3").string();

  developerServiceOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.tools.pins = pins;
  g.service = newDeveloperService((g.dir->path() / "projects").string(), "", o);
  g.service->python = g.python;
  g.service->sdkSource.clear();
  g.service->envs->setIndexes(g.index.simpleURL(), {}, "file://" + (g.dir->path() / "no-mirror").string());
  if (auto st = g.service->start(); !st) return st;

  auto folder = g.service->projectPath("bench");
  fs::create_directories(*folder);
  g.module = bigModule();
  std::ofstream(fs::path(*folder) / "big.py") << g.module;
  std::ofstream(fs::path(*folder) / "main.py") << "import big\n";
  auto tool = ensurePythonLanguageServer(*g.service, "bench", *folder, g.python);
  if (!tool) return fail(tool.error());
  g.tool = *tool;
  auto config = languageServerConfig(*g.service, "bench");
  if (!config) return fail(config.error());
  g.uri = (*config)["rootUri"].get<std::string>() + "/big.py";

  auto socket = dial("/lsp?project=bench&token=" + g.service->token);
  if (!socket) return fail(socket.error());
  g.studio = std::move(*socket);
  auto started = Process::start({.program = g.python,
                                 .args = {"-u", "-m", "pylsp"},
                                 .env = pythonToolEnv(g.service->programEnviron(), "", {g.tool}),
                                 .dir = *folder,
                                 .stdIn = Redirect::pipe(),
                                 .stdOut = Redirect::pipe(),
                                 .stdErr = Redirect::null()});
  if (!started) return fail(started.error());
  g.direct = std::make_unique<PipeChannel>(std::move(*started));
  if (auto st = openSession(*g.studio); !st) return failWrap("studio", st.error());
  if (auto st = openSession(*g.direct); !st) return failWrap("direct", st.error());
  return ok();
}

// One round trip of a request on one side: its seconds, or why it failed.
Result<double> roundTrip(Channel& c, int i) {
  auto [method, params] = request(i);
  auto start = Clock::now();
  auto answer = c.call(g.nextId++, method, params);
  double seconds = secondsSince(start);
  if (!answer || answer->contains("error")) return fail("no answer to " + method);
  if (!answered(*answer)) return fail(method + " answered nothing: " + answer->dump().substr(0, 200));
  return seconds;
}

// A repetition is one batch in which every request goes to both sides, one right after the
// other, the side that goes first alternating: both meet the same moment's load, so a burst
// of the machine's other work lands in both tails rather than in one side's batch.
void BM_Pairs(benchmark::State& state) {
  static int round = 0;  // each kind's requests so far, over all repetitions
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < g.batch; ++i) {
      // Alternating by each kind's own count: the second of a pair runs while the first
      // server may still be busy after its reply, so neither side of a kind may always be it.
      if (i % kKinds == 0) ++round;
      const bool studioFirst = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool studio = studioFirst == (turn == 0);
        auto seconds = roundTrip(studio ? *g.studio : *g.direct, i);
        if (!seconds) {
          state.SkipWithError(((studio ? "studio: " : "direct: ") + seconds.error().message()).c_str());
          return;
        }
        (studio ? g_studio : g_direct)[static_cast<size_t>(i % kKinds)].push_back(*seconds);
        total += *seconds;
      }
    }
    state.SetIterationTime(total);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// 64 MiB from a fake debugger through "/dap/": MiB/s, or nothing when it could not run.
std::optional<double> relayRate() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return std::nullopt;
  }
  std::thread peer([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string chunk(1 << 20, 'd');
    for (std::size_t sent = 0; sent < kRelayBytes;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kRelayBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  {
    // The relay needs a debugging run; here the port of the fake stands in for one.
    std::lock_guard lock(g.service->mu);
    g.service->debugPort = ntohs(addr.sin_port);
  }
  std::optional<double> rate;
  auto socket = dial("/dap/?token=" + g.service->token);
  if (socket) {
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < kRelayBytes) {
      auto m = (*socket)->next();
      if (!m) break;
      got += m->size();
    }
    if (got == kRelayBytes) rate = static_cast<double>(kRelayBytes) / (1 << 20) / secondsSince(start);
    (*socket)->socket().close();
  }
  peer.join();
  ::close(listener);
  std::lock_guard lock(g.service->mu);
  g.service->debugPort = 0;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_Pairs", BM_Pairs);
  if (auto status = initialize(argc, argv, 25, prepare)) return *status;
  std::printf("python %s, %d requests a repetition, module of %d lines\n", g.python.c_str(), g.batch, kModuleLines);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto rate = relayRate();
  g.studio.reset();
  g.direct.reset();
  if (g.service) g.service->close();
  g.index.stop();

  bool pass = true;
  std::printf("\nround trips by kind (milliseconds), through /lsp against pylsp on its pipes\n");
  std::printf("  %-22s %6s %6s %9s %9s %9s %9s\n", "kind", "direct", "/lsp", "d median", "s median", "d p95", "s p95");
  std::vector<std::pair<std::string, double>> ratios;
  for (int k = 0; k < kKinds; ++k) {
    const auto &d = g_direct[k], &s = g_studio[k];
    if (d.empty() || s.empty()) {
      std::printf("\nmissing samples of %s: direct %zu, studio %zu\n", kKindNames[k], d.size(), s.size());
      return 2;
    }
    const double dm = median(d), sm = median(s), d95 = percentile(d, 0.95), s95 = percentile(s, 0.95);
    std::printf("  %-22s %6zu %6zu %9.3f %9.3f %9.3f %9.3f\n", kKindNames[k], d.size(), s.size(), dm * 1e3, sm * 1e3,
                d95 * 1e3, s95 * 1e3);
    ratios.emplace_back(std::string(kKindNames[k]) + " median, /lsp / direct", sm / dm);
    ratios.emplace_back(std::string(kKindNames[k]) + " p95, /lsp / direct", s95 / d95);
  }
  if (rate) std::printf("  /dap/ relay, 64 MiB from a fake debugger: %.0f MiB/s (not judged)\n\n", *rate);
  else std::printf("  /dap/ relay: could not be measured (not judged)\n\n");
  for (const auto& [what, ratio] : ratios) pass = verdict(what, ratio, true, kTarget) && pass;
  return pass ? 0 : 1;
}
