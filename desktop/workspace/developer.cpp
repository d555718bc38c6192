/*
 * Runs an HTTP service guarded by a token: start prepares the project folder, draws the token and
 * listens on the configured port or any free one. Each request is routed by its path to the
 * longest registered pattern, and pages come from the embedded resources or a supplied tree. The
 * token checks share one comparison, and the ones that grant access also mark the connection as
 * proven for the server's connection budgets. Language-server sessions are kept one per project
 * under their own lock and are stopped outside it. close takes everything down once, in a fixed
 * order, and the destructor calls it too.
 */
#include "workspace/developer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SocketAddress.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/resources.h"
#include "common/python_child.h"
#include "platform/page_protocol.h"
#include "platform/platform.h"
#include "workspace/android/form.h"
#include "workspace/run_log_streams.h"

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using nlohmann::ordered_json;

namespace qv {

ordered_json DeveloperInfo::toJSON() const {
  return ordered_json{{"localUrl", localUrl}, {"lanUrl", lanUrl}, {"error", error}};
}

// ---------------------------------------------------------------- router

void developerRouter::handle(std::string pattern, developerHandler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

// A pattern ending in a slash matches every path that starts with it, any other pattern only
// itself, and the longest hit wins. With "/", "/api/" and "/api/run" registered, "/api/run" takes
// the last and "/api/x" takes "/api/". No hit gives an empty string, which match turns into null.
std::string developerRouter::matchPattern(std::string_view path) const {
  std::string best;
  for (const auto& [pattern, handler] : routes_) {
    bool hit = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (hit && pattern.size() > best.size()) best = pattern;
  }
  return best;
}

// The pointer leads into routes_, which has no lock of its own, so patterns have to be registered
// before requests are served.
const developerHandler* developerRouter::match(std::string_view path) const {
  std::string pattern = matchPattern(path);
  if (pattern.empty()) return nullptr;
  return &routes_.find(pattern)->second;
}

void developerRouter::handleQuick(std::string pattern, developerQuickHandler handler) {
  quick_[std::move(pattern)] = std::move(handler);
}

// Looks under the pattern that won among all the routes, not under the longest quick pattern. A
// quick handler on "/" is therefore passed over for "/api/x" once "/api/" is routed, and a quick
// pattern needs a route of the same name to be found.
const developerQuickHandler* developerRouter::matchQuick(std::string_view path) const {
  if (quick_.empty()) return nullptr;
  auto it = quick_.find(matchPattern(path));
  return it == quick_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- reply helpers

void sendJSON(HTTPServerResponse& resp, int status, const json::Value& value) {
  try {
    // The body is written out in full first, because its length goes into the headers ahead of the
    // first byte.
    std::string body = json::write(value, json::Layout::compactNewline());
    resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    resp.setContentType("application/json; charset=utf-8");
    resp.set("Cache-Control", "no-store");
    resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
    resp.sendBuffer(body.data(), body.size());
  } catch (const Poco::Exception&) {
    // The client went away; nothing to tell it.
  }
}

void sendPlainError(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const std::string& text) {
  web::sendPlain(resp, status, text + "\n");
}

void sendError(HTTPServerResponse& resp, int status, const std::string& text) {
  json::Value v = json::Value::object();
  v["error"] = text;
  sendJSON(resp, status, v);
}

void sendError(HTTPServerResponse& resp, int status, const Error& error) { sendError(resp, status, error.message()); }

Result<json::Value> decodeBody(HTTPServerRequest& req) {
  std::string body;
  try {
    std::istream& in = req.stream();
    char buf[16384];
    while (body.size() < developerBodyLimit && in) {
      // The last read shrinks to the room that is left, so the body never grows past the limit.
      // With a limit of 20000 the reads would ask for 16384 and then 3616 bytes.
      size_t want = std::min(sizeof buf, developerBodyLimit - body.size());
      in.read(buf, static_cast<std::streamsize>(want));
      body.append(buf, static_cast<size_t>(in.gcount()));
      if (in.gcount() == 0) break;
    }
    // The rest stays unread; the reply says so and the connection ends with it.
    if (body.size() >= developerBodyLimit && in.peek() != std::char_traits<char>::eof()) web::leaveBodyUnread(req);
  } catch (const Poco::Exception& e) {
    return fail("读取请求失败: " + e.displayText());
  }
  return json::parseFirst(body);
}

// bind returns nothing, so whatever goes wrong while it reads fields has to show in the reader,
// whose status becomes the result. When the body cannot be decoded, bind is not called at all.
Status decodeBody(HTTPServerRequest& req, const std::function<void(json::Reader&)>& bind) {
  auto value = decodeBody(req);
  if (!value) return fail(value.error());
  json::Reader r(*value);
  bind(r);
  return r.status();
}

// ---------------------------------------------------------------- LAN address

std::optional<std::string> privateIPv4(std::string_view address) {
  std::string text(address);
  // inet_pton rejects a zone suffix, so "fe80::1%eth0" is cut to "fe80::1" first.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  unsigned char b[16];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(b, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // An IPv4 address carried in IPv6 form has ten zero bytes and two of 0xff in front of its four
    // own bytes. Any other IPv6 address is turned away here, private or not.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) != 0) return std::nullopt;
    std::memcpy(b, v6.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 pass: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32.
  bool isPrivate = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  if (!isPrivate) return std::nullopt;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Connecting a datagram socket sends nothing. It makes the kernel choose a route to the target and
// with it the local address, which getsockname then reads; the port number has no influence on
// that. Without a route the result is empty.
std::optional<std::string> routeProbe(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  std::optional<std::string> out;
  if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      out = text;
  }
  ::close(fd);
  return out;
}

std::vector<networkInterface> systemInterfaces() {
  std::vector<networkInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs returns an entry for each address, so an interface with an IPv4 and an IPv6
    // address turns up more than once. Entries of one name are merged into one element and their
    // flags are added up.
    auto it = std::find_if(out.begin(), out.end(), [&](const networkInterface& n) { return n.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, false, false, true, {}});
      // push_back may move the vector's storage, so the iterator has to be taken again.
      it = out.end() - 1;
    }
    it->up = it->up || (a->ifa_flags & IFF_UP);
    it->loopback = it->loopback || (a->ifa_flags & IFF_LOOPBACK);
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      it->addresses.push_back(text);
    else if (a->ifa_addr->sa_family == AF_INET6 &&
             inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text))
      it->addresses.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Prefers the address that the system would use towards the probe target, provided it is a private
// one. Otherwise the first private address of a readable interface that is up and not loopback is
// taken, in list order. Empty means that none was found, and info then leaves out the LAN address.
std::string developerService::localIPv4() const {
  auto routed = options_.routeProbe ? options_.routeProbe() : routeProbe(developerRouteProbeTarget);
  if (routed) {
    if (auto ip = privateIPv4(*routed)) return *ip;
  }
  auto interfaces = options_.interfaces ? options_.interfaces() : systemInterfaces();
  for (const auto& n : interfaces) {
    if (!n.up || n.loopback || !n.readable) continue;
    for (const auto& a : n.addresses)
      if (auto ip = privateIPv4(a)) return *ip;
  }
  return "";
}

// ---------------------------------------------------------------- token checks

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so a wrong value does not
// show how much of it was right. It reads token.size() bytes from both sides, which is why the
// lengths are compared first. An empty token matches nothing, not even an empty value.
bool tokenEquals(std::string_view presented, const std::string& token) {
  if (token.empty() || presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// A connection that passed a token check leaves the budget of strangers. When the allowance
// for such connections is used up it stays in that budget and is still served.
bool proven(bool passed) {
  if (passed) (void)web::markProven();
  return passed;
}

}  // namespace

// The first value of the query parameter, or empty. Each pair is read on its own: a bad
// escape in one leaves the others readable.
std::string firstQueryValue(const Poco::Net::HTTPRequest& req, const std::string& key) {
  std::string_view target = req.getURI();
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return "";
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  for (const auto& [name, value] : parseURLQuery(query))
    if (name == key) return value;
  return "";
}

// Whole paths are compared, so "/api/file/get/" with a slash at the end is not among them, and a
// HEAD request on a listed path is refused as well.
bool downloadTokenForms(std::string_view method, std::string_view path) {
  static constexpr std::string_view routes[] = {
      "/api/file/get",          "/api/file/getpicture",   "/api/file/download",
      "/api/model/export",      "/api/model/exportplug",  "/api/model/exportwqv",
      "/api/tool/yolo/export",  "/api/model/exportstatus", "/api/model/openexportfolder",
  };
  if (method != "GET") return false;
  return std::find(std::begin(routes), std::end(routes), path) != std::end(routes);
}

namespace {

// A header's values as they came over the wire: the parser trims them and decodes "=?...?="
// words, so "to=?ken" would read as "token". A request the service's server did not read is
// taken as parsed.
std::vector<std::string> valuesAsSent(const Poco::Net::HTTPRequest& req, std::string_view name) {
  if (auto head = web::requestHeadAsSent()) return web::headersAsSent(*head, name);
  std::vector<std::string> values;
  // The collection keeps fields of equal name next to each other, so the walk may stop at the
  // first other name.
  for (auto it = req.find(std::string(name)); it != req.end() && Poco::icompare(it->first, std::string(name)) == 0; ++it)
    values.push_back(it->second);
  return values;
}

std::string valueAsSent(const Poco::Net::HTTPRequest& req, std::string_view name) {
  auto values = valuesAsSent(req, name);
  return values.empty() ? std::string() : std::move(values.front());
}

}  // namespace

std::optional<std::string> firstCookie(const Poco::Net::HTTPRequest& req, std::string_view name) {
  // Pairs split at ";", blanks around them dropped; the name compared exactly, a value in
  // double quotes taken without them.
  for (const std::string& header : valuesAsSent(req, "Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      size_t eq = pair.find('=');
      // Only the first "=" splits the pair, so t="x=y" gives x=y for the name t. The first pair
      // with the right name ends the search, even when its value is empty; later cookies of that
      // name are not looked at.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {

bool bearerCarries(const Poco::Net::HTTPRequest& req, const std::string& token) {
  std::string auth = valueAsSent(req, "Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched with its case and its single blank: "bearer abc" fails, and a second
  // blank would count as part of the token.
  return std::string_view(auth).starts_with(scheme) && tokenEquals(std::string_view(auth).substr(scheme.size()), token);
}

}  // namespace

bool developerService::androidCookie(const Poco::Net::HTTPRequest& req) const {
  if (token.empty()) return false;
  auto value = firstCookie(req, developerTokenCookie);
  return proven(value && tokenEquals(*value, token));
}

bool developerService::bearerAuthorized(const Poco::Net::HTTPRequest& req) const {
  if (token.empty()) return false;
  return proven(bearerCarries(req, token));
}

// Looks at the header, the query and the cookie without regard to route or origin, and does not
// mark the connection as proven. start hands it to the server as limits.proves; a route still
// needs one of the authorization checks to grant access.
bool developerService::presentsToken(const Poco::Net::HTTPRequest& req) const {
  if (token.empty()) return false;
  if (bearerCarries(req, token) || tokenEquals(firstQueryValue(req, "token"), token)) return true;
  auto cookie = firstCookie(req, developerTokenCookie);
  return cookie && tokenEquals(*cookie, token);
}

// The bearer header is accepted in every case, the query parameter and the cookie only when the
// caller allows token forms for the route.
bool developerService::androidAuthorized(const Poco::Net::HTTPRequest& req, bool tokenForms) const {
  if (token.empty()) return false;
  if (bearerAuthorized(req)) return true;
  if (!tokenForms) return false;
  if (proven(tokenEquals(firstQueryValue(req, "token"), token))) return true;
  // Browsers can attach cookies to requests that another site causes, so the cookie counts only
  // when the browser reports the request as coming from the same origin.
  if (valueAsSent(req, "Sec-Fetch-Site") == "same-origin") return androidCookie(req);
  return false;
}

// Browsers let any page open a WebSocket to any host but send the page's origin along, so it must
// equal the scheme plus the Host field, port included. A request without an Origin field is
// refused, as the expected text is never empty. The bearer header is not consulted, since page
// scripts cannot set it on a WebSocket.
bool developerService::webSocketAuthorized(const Poco::Net::HTTPRequest& req, bool tls) const {
  std::string expected = (tls ? "https://" : "http://") + req.get("Host", "");
  if (req.get("Origin", "") != expected) return false;
  if (token.empty()) return false;
  if (androidCookie(req)) return true;
  return proven(tokenEquals(firstQueryValue(req, "token"), token));
}

// ---------------------------------------------------------------- construction

developerService::developerService(developerServiceOptions options)
    : logStreams(std::make_shared<androidLogStreams>()), options_(std::move(options)) {}

// The server's callbacks hold a bare this, so close has to stop the server before the members go.
// After an earlier close this call does nothing.
developerService::~developerService() { close(); }

std::shared_ptr<developerService> newDeveloperCore(const std::string& projectsRoot,
                                                   const std::string& serviceRuntime,
                                                   developerServiceOptions options) {
  std::shared_ptr<developerService> s(new developerService(std::move(options)));
  // The callback below is kept by the environment manager, which the service owns. A shared_ptr in
  // it would close a cycle and keep the service alive for ever, hence the raw pointer.
  developerService* raw = s.get();
  pythonEnvironmentOptions envOptions = s->options_.environments;
  // Values set in the environment options win; only the missing ones are filled from the service.
  if (!envOptions.environ && s->options_.environ) envOptions.environ = s->options_.environ;
  if (!envOptions.lifetime) envOptions.lifetime = s->lifetime_;
  if (!envOptions.developmentTools) {
    // developmentTools is still null here, because it is built from the manager that these options
    // create. The callback reads the member only when it is called, so no tool may be asked for
    // before this function has set it.
    envOptions.developmentTools = [raw](const Ctx& ctx, const std::string& interpreter, const std::string& kind,
                                        const packageIndexSink& sink) {
      return raw->developmentTools->ensureTool(ctx, interpreter, kind, sink);
    };
  }
  // The environments lie beside the projects folder: "/data/projects" gives "/data/python". The
  // root is expected without a slash at its end, for parent_path would then remove only that
  // slash.
  s->envs = newPythonEnvironmentManager((fs::path(projectsRoot).parent_path() / "python").string(),
                                        std::move(envOptions));
  pythonToolOptions toolOptions = s->options_.tools;
  if (!toolOptions.environ && s->options_.environ) toolOptions.environ = s->options_.environ;
  s->developmentTools = std::make_unique<pythonDevelopmentTools>(*s->envs, std::move(toolOptions));
  s->root = projectsRoot;
  if (!serviceRuntime.empty()) s->python = platform::pythonExecutable(serviceRuntime);
  s->sdkSource = resolveSDKSource(s->programEnviron(), serviceRuntime);
  if (!s->options_.createProject) {
    s->options_.createProject = [](developerService& service, const std::string& name, const std::string& version,
                                   const std::string& environmentId, const pythonProgress& progress) {
      return service.createProjectWithProgress(name, version, environmentId, progress);
    };
  }
  // The factories capture the manager itself, so they are good only as long as the service keeps
  // this same manager.
  pythonEnvironmentManager* envs = s->envs.get();
  s->environmentFactory = [envs](const std::string& version) { return envs->create(version); };
  s->environmentProgressFactory = [envs](const std::string& version, const pythonProgress& progress) {
    return envs->createWithProgress(version, progress);
  };
  s->runtimeEnvironmentFactory = [envs](const Ctx& ctx, const std::string& version, const pythonProgress& progress) {
    return envs->createRuntimeWithProgressContext(ctx, version, progress);
  };
  return s;
}

EnvList developerService::programEnviron() const {
  return options_.environ ? options_.environ() : currentEnviron();
}

// ---------------------------------------------------------------- listener

namespace {

class RouteHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RouteHandler(std::function<void(HTTPServerRequest&, HTTPServerResponse&)> serve)
      : serve_(std::move(serve)) {}
  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override { serve_(req, resp); }

 private:
  std::function<void(HTTPServerRequest&, HTTPServerResponse&)> serve_;
};

// Poco deletes a handler after its request, so a new one is made each time, with its own copy of
// the callback.
class RouteFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit RouteFactory(std::function<void(HTTPServerRequest&, HTTPServerResponse&)> serve)
      : serve_(std::move(serve)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new RouteHandler(serve_);
  }

 private:
  std::function<void(HTTPServerRequest&, HTTPServerResponse&)> serve_;
};

// The result is a view into target, so the string behind it must outlive it. Without a "?" the
// whole target is the path.
std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// Works in the order folder, token, socket, server. Failures go through failStart, which both
// returns the error and keeps it in startErr, where info finds it later. listener is set last, so
// port gives 0 until the server has started.
Status developerService::start() {
  auto failStart = [this](Error e) -> Status {
    startErr = e;
    return fail(std::move(e));
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failStart(Error("创建工程目录失败: " + ec.message()));
  if (!fs::is_directory(root, ec)) return failStart(Error("创建工程目录失败: " + root + " 不是目录"));
  ::chmod(root.c_str(), 0700);

  auto drawn = crypto::randomHex(32);
  if (!drawn) return failStart(drawn.error());
  // The token is set before the server starts, since request threads read it without a lock.
  token = *drawn;

  auto sock = std::make_unique<web::CloexecServerSocket>();
  std::string firstError;
  // The configured port is tried first, then 0, with which the system picks a free one. A failed
  // socket is replaced by a new one before the second try, and only a failure on port 0 ends the
  // start. When the configured port is 0 itself, the first failure already does.
  for (int port : {options_.port, 0}) {
    try {
      sock->bind(Poco::Net::SocketAddress(options_.host, static_cast<Poco::UInt16>(port)), true, false);
      sock->listen(256);
      firstError.clear();
      break;
    } catch (const Poco::Exception& e) {
      if (firstError.empty()) firstError = e.displayText();
      sock = std::make_unique<web::CloexecServerSocket>();
      if (port == 0) return failStart(Error("开发服务监听失败: " + e.displayText()));
    }
  }

  web::ServerLimits limits;
  limits.openConnections = developerBusyClients;
  limits.provenConnections = developerWebSocketAllowance;
  limits.probationConnections = developerProbationConnections;
  limits.queuedConnections = developerQueuedConnections;
  limits.headerTimeout = options_.headerLimit;
  limits.sendTimeout = options_.replySendTimeout;
  // Strangers that never read can fill their budget; a request with the token still gets in.
  limits.proves = [this](const HTTPServerRequest& req) { return presentsToken(req); };
  limits.quick = [this](const web::QuickRequest& q) -> std::optional<web::QuickReply> {
    const developerQuickHandler* h = router_.matchQuick(requestPath(q.target));
    if (!h) return std::nullopt;
    return (*h)(q);
  };
  try {
    server = std::make_unique<web::Server>(
        *sock, new RouteFactory([this](HTTPServerRequest& req, HTTPServerResponse& resp) { serve(req, resp); }),
        limits);
    server->start();
  } catch (const Poco::Exception& e) {
    server.reset();
    return failStart(Error("开发服务监听失败: " + e.displayText()));
  }
  // Moving the pointer leaves the socket object where it is, so a reference to it stays good.
  listener = std::move(sock);
  return ok();
}

int developerService::port() const { return listener ? listener->address().port() : 0; }

void developerService::serve(HTTPServerRequest& req, HTTPServerResponse& resp) {
  // A handler that close stopped waiting for may end after the service's owner let it go.
  auto keep = weak_from_this().lock();
  // The listener's deadline covers the headers; bodies and WebSockets read without a receive
  // limit (close bounds them), and the next request gets the server's back. A plain GET reads
  // nothing more and keeps its socket as it is.
  Poco::Net::StreamSocket* socket = nullptr;
  const std::string& method = req.getMethod();
  // True when more may be read from the connection after the headers: another method than GET or
  // HEAD, an upgrade, a chunked body or a positive length. In the remaining cases socket stays
  // null and both timeout changes below are skipped.
  bool readsOn = (method != HTTPServerRequest::HTTP_GET && method != HTTPServerRequest::HTTP_HEAD) ||
                 req.has("Upgrade") || req.getChunkedTransferEncoding() || req.getContentLength64() > 0;
  if (readsOn)
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req)) socket = &impl->socket();
  try {
    if (socket) socket->setReceiveTimeout(Poco::Timespan(0));
  } catch (const Poco::Exception&) {
  }
  activeRequests_.fetch_add(1);
  // The destructor lowers the count on every way out, exceptions included; otherwise close would
  // wait its full limit for a request long gone. It is declared after keep and so destroyed before
  // it, while the service that holds the counter is still kept alive.
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{activeRequests_};
  try {
    const developerHandler* h = router_.match(requestPath(req.getURI()));
    if (h) (*h)(req, resp);
    else web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
  } catch (const Poco::Exception& e) {
    // Never the target: tokens travel in it.
    log::info(std::string("developer service: request failed: ") + e.className());
  } catch (const std::exception& e) {
    log::info(std::string("developer service: request failed: ") + e.what());
  }
  try {
    if (socket)
      socket->setReceiveTimeout(Poco::Timespan(
          std::chrono::duration_cast<std::chrono::microseconds>(web::ServerLimits{}.receiveTimeout).count()));
  } catch (const Poco::Exception&) {
  }
}

// The exchange lets the first call through and returns from every later one, also while the first
// is still at work on another thread.
void developerService::close() {
  if (closed_.exchange(true)) return;
  // Run-log streams last as long as their pages: they go first, or the drain waits for them.
  logStreams->endAll();
  if (server) {
    // Stop accepting and let idle connections go, give requests in progress the limit, then
    // cut every connection that is left, WebSockets included.
    server->drain();
    auto until = std::chrono::steady_clock::now() + options_.closeLimit;
    // Looks every 20 ms whether the last request has ended. A long one uses up closeLimit and is
    // then met by the cancel below.
    while (activeRequests_.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What is still at work (a language-server install, an environment creation) is
    // cancelled; a handler that does not end with it is no longer waited for.
    lifetime_->cancel();
    (void)server->stopWithin(options_.cancelGrace);
    try {
      listener->close();
    } catch (const Poco::Exception&) {
    }
  }
  // Needed for a service whose server never started, as the block above was skipped then.
  lifetime_->cancel();
  stopAllLanguageServers();
  std::vector<std::string> marks;
  {
    std::lock_guard lock(mu);
    if (cmd) {
      // Set before the kill and under the lock, so nobody who holds mu can find the run killed
      // here with the flag still false.
      runKilled = true;
      (void)cmd->kill();
      marks.push_back(debugMark);
    }
    // The mark is taken out rather than copied, so a debugger relay that ends later finds it empty
    // and does not search for the same adapter again. An empty mark in the list is passed over by
    // endDebugAdapters.
    marks.push_back(std::exchange(debugLeftover, {}));
  }
  // A debugging run's adapter is not in the run's tree: it goes with the service.
  for (const auto& mark : marks) endDebugAdapters(mark);
}

DeveloperInfo developerService::info() const {
  DeveloperInfo d;
  if (startErr) {
    d.error = startErr->message();
    return d;
  }
  if (!listener) {
    d.error = developerNotStarted;
    return d;
  }
  std::string p = std::to_string(port());
  // A browser does not send the part after "#", so the token stays out of the request line when
  // the page is opened; the page's own script can read it there.
  d.localUrl = "http://127.0.0.1:" + p + "/index.html#token=" + token;
  if (std::string ip = localIPv4(); !ip.empty()) d.lanUrl = "http://" + ip + ":" + p + "/index.html#token=" + token;
  return d;
}

// ---------------------------------------------------------------- pages

std::optional<std::string_view> developerService::pageFile(std::string_view path) const {
  // A supplied tree replaces the embedded one as a whole: a path it lacks is not looked up in the
  // resources.
  if (options_.pageTree) return options_.pageTree(path);
  return resources::find("frontend/dist/" + std::string(path));
}

namespace {

// A page tree given in the options lives as long as the service; the embedded one for ever.
web::BodyLife lifeOf(bool embedded) { return embedded ? web::BodyLife::embedded : web::BodyLife::server; }

// Embedded files never change while the program runs: each one's tag is worked out once.
std::string entityTag(std::string_view body, bool embedded) {
  // An entity tag is written in double quotes, which are part of its value; tagListed therefore
  // compares with them included.
  auto tagOf = [](std::string_view b) { return "\"" + crypto::sha256Hex(b).substr(0, 32) + "\""; };
  if (!embedded) return tagOf(body);
  static std::mutex mu;
  // Created once and never destroyed, so a thread still serving while the program exits does not
  // meet a map that is gone.
  static auto* tags = new std::map<const char*, std::string>;
  {
    std::lock_guard lock(mu);
    // The data's address serves as the key, which works because embedded bytes never move or
    // change. Bytes from a supplied tree give no such promise, so their tag is worked out on every
    // call.
    if (auto it = tags->find(body.data()); it != tags->end()) return it->second;
  }
  // The hash is computed outside the lock so that other files need not wait for it. Two threads
  // may both compute the tag of one file; emplace keeps the first, and the texts are equal anyway.
  std::string tag = tagOf(body);
  std::lock_guard lock(mu);
  return tags->emplace(body.data(), std::move(tag)).first->second;
}

// Compares weakly, as the prefix W/ is dropped: the list W/"a", "b" contains both "a" and "b", and
// "*" matches any tag. An empty list matches nothing, so a request without If-None-Match gets the
// full body.
bool tagListed(std::string_view list, std::string_view tag) {
  for (size_t at = 0; at < list.size();) {
    size_t end = std::min(list.find(',', at), list.size());
    std::string_view item = list.substr(at, end - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    at = end + 1;
  }
  return false;
}

// Static files: the browser keeps them but asks each time whether they are still current,
// so a page opened again costs a short reply per file instead of every byte (and the
// browser's compiled scripts stay valid), while a new studio's files are seen at once.
web::QuickReply staticFileReply(std::string_view body, const char* type, bool embedded, std::string_view ifNoneMatch) {
  web::QuickReply r;
  std::string tag = entityTag(body, embedded);
  // Has to be worked out before the tag is moved into the fields below.
  const bool current = tagListed(ifNoneMatch, tag);
  r.fields.emplace_back("ETag", std::move(tag));
  r.fields.emplace_back("Cache-Control", "no-cache");
  if (current) {
    r.status = HTTPResponse::HTTP_NOT_MODIFIED;
    return r;
  }
  r.fields.emplace_back("Content-Type", type);
  r.body = body;
  r.life = lifeOf(embedded);
  return r;
}

// An encoded "/" or "\" would let one segment name two.
bool encodedSeparator(std::string_view path) {
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Setting bit 0x20 turns F and C into small letters, so "%2F" and "%2f" both count, as do
    // "%5C" and "%5c". The loop's bound leaves out a cut-off escape at the end.
    char a = path[i + 1], b = static_cast<char>(path[i + 2] | 0x20);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

}  // namespace

std::optional<web::QuickReply> developerService::pageReply(std::string_view target) const {
  std::string_view path = requestPath(target);
  if (path != "/" && path != "/index.html") return std::nullopt;
  auto body = pageFile("website/index.html");
  if (!body) return std::nullopt;
  web::QuickReply r;
  r.fields.emplace_back("Cache-Control", "no-store");
  r.fields.emplace_back("Referrer-Policy", "no-referrer");
  r.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = *body;
  r.life = lifeOf(!options_.pageTree);
  return r;
}

// pageReply comes back empty for two reasons, which the path tells apart: another path gives 404,
// while a page path whose file is missing gives 500.
void developerService::page(HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (auto reply = pageReply(req.getURI())) return web::sendQuickReply(req, resp, *reply);
  std::string_view path = requestPath(req.getURI());
  if (path != "/" && path != "/index.html")
    return web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
  web::sendPlain(resp, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "开发工具页面不可用\n");
}

std::optional<web::QuickReply> developerService::staticReply(std::string_view target,
                                                             std::string_view ifNoneMatch) const {
  std::string_view path = requestPath(target);
  // The separators are looked for in the path as sent, because after decoding an escaped slash
  // looks like a real one.
  auto rel = encodedSeparator(path) ? std::nullopt : web::decodeTreePath(path);
  if (!rel) return std::nullopt;
  // The root and paths with a slash at the end stand for the folder's page: "help/" is served from
  // "help/index.html".
  if (rel->empty() || rel->ends_with('/')) {
    auto index = pageFile(*rel + "index.html");
    if (!index) return std::nullopt;
    return staticFileReply(*index, "text/html; charset=utf-8", !options_.pageTree, ifNoneMatch);
  }
  if (auto body = pageFile(*rel)) return staticFileReply(*body, page::contentType(*rel), !options_.pageTree, ifNoneMatch);
  return std::nullopt;
}

void developerService::staticFiles(HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
    resp.set("Allow", "GET, HEAD");
    return web::sendPlain(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n");
  }
  if (auto reply = staticReply(req.getURI(), req.get("If-None-Match", ""))) return web::sendQuickReply(req, resp, *reply);
  // An empty reply covers a bad path, a missing file and a folder named without its slash, so the
  // path is decoded once more to find the last of these.
  std::string_view path = requestPath(req.getURI());
  auto rel = encodedSeparator(path) ? std::nullopt : web::decodeTreePath(path);
  if (!rel) return web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
  if (rel->empty() || rel->ends_with('/')) return web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
  if (pageFile(*rel + "/index.html")) {
    // A folder without its slash: relative links inside its page need the slash.
    std::string target(path);
    // The path goes back as it was sent, escapes included, and the query moves behind the new
    // slash: "/help?x=1" becomes "/help/?x=1".
    target += "/";
    if (auto q = req.getURI().find('?'); q != std::string::npos) target += req.getURI().substr(q);
    resp.set("Location", target);
    return web::sendPlain(resp, HTTPResponse::HTTP_MOVED_PERMANENTLY, "301 moved permanently\n");
  }
  web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
}

// ---------------------------------------------------------------- language-server sessions

void pythonLSPSession::stop() {
  // A replacement, a stop by project name and the service's close can all reach the same session.
  // call_once lets one of them do the work; a caller that comes meanwhile waits for it, later ones
  // return at once.
  std::call_once(stopOnce, [this] {
    if (conn) conn->close(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
    if (cmd) cmd->terminateTree();
  });
}

void developerService::registerLanguageServer(const std::string& projectName,
                                              const std::shared_ptr<pythonLSPSession>& session) {
  std::shared_ptr<pythonLSPSession> old;
  {
    std::lock_guard lock(lspMu);
    auto& slot = lspSessions[projectName];
    old = slot;
    slot = session;
  }
  // Stopped after the lock is released, since ending a connection and a process tree may take time
  // and the other session methods need lspMu. Registering the same session twice must not stop it.
  if (old && old != session) old->stop();
}

void developerService::unregisterLanguageServer(const std::string& projectName,
                                                const std::shared_ptr<pythonLSPSession>& session) {
  std::lock_guard lock(lspMu);
  auto it = lspSessions.find(projectName);
  // A session that was replaced may be unregistered after its successor took the slot; the
  // comparison keeps it from removing that one.
  if (it != lspSessions.end() && it->second == session) lspSessions.erase(it);
}

void developerService::stopLanguageServer(const std::string& projectName) {
  std::shared_ptr<pythonLSPSession> session;
  {
    std::lock_guard lock(lspMu);
    auto it = lspSessions.find(projectName);
    if (it == lspSessions.end()) return;
    session = it->second;
  }
  session->stop();
  // Waits for the session's end, but no longer than languageServerWait, and the outcome is not
  // looked at, so a return does not prove that the session is over. The session is left in the map
  // for unregisterLanguageServer to remove.
  session->done.wait_for(options_.languageServerWait);
}

// Copies the sessions under the lock and stops them outside it; the shared pointers keep each one
// alive if it is unregistered meanwhile. Unlike stopLanguageServer it does not wait for them to
// finish.
void developerService::stopAllLanguageServers() {
  std::vector<std::shared_ptr<pythonLSPSession>> all;
  {
    std::lock_guard lock(lspMu);
    for (const auto& [name, s] : lspSessions) all.push_back(s);
  }
  for (const auto& s : all) s->stop();
}

}  // namespace qv
