/*
 * Sends one HTTP or HTTPS request at a time per call through libcurl, which is loaded with dlopen
 * on first use. HttpClient::send sets up an easy handle and drives it with a multi handle in the
 * calling thread, so that the end of the context can interrupt the wait. libcurl's callbacks share
 * a Transfer on send's stack: header lines collect there, the first body piece hands the finished
 * head to the caller's response handler, and later pieces go to the body and progress handlers.
 * Errors are labelled with a redacted address, and libcurl's own text is used only if no secret
 * part of an address is left in it. HttpClient::fetch builds on send to collect a body of limited
 * size.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/log.h"

namespace qv {
namespace {

// The longest curl_multi_poll waits between looks at the context, should a wakeup be lost.
constexpr int kPollMs = 100;
// Body pieces of up to 64 KiB (libcurl's default is 16 KiB): a quarter of the callbacks,
// writes and progress events on a large download.
constexpr long kReceiveBufferBytes = 64 * 1024;

// libcurl is opened on the first request: a studio that downloads nothing never maps it and
// the TLS and directory libraries it pulls in.
struct CurlLib {
  // The slot types come from curl.h, so calls are checked against the real signatures although the
  // functions are found only at run time. A new slot also needs its load line in curlInitError.
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};
// Set only by curlInitError. Everything that uses it, the deleters below included, relies on that
// function having returned null first.
const CurlLib* curlLib = nullptr;

const char* curlInitError() {
  static std::once_flag once;
  static const char* failure = nullptr;
  // Runs once per process, and its outcome is final: after a failure each later request gets the
  // same text without a new attempt. call_once also makes curlLib visible to other threads that
  // come through here.
  std::call_once(once, [] {
    static CurlLib lib;
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = "cannot load libcurl.so.4";
      return;
    }
    // Casts the symbol to the slot's own type; a missing one gives false, and the chain below
    // stops at the first of these.
    auto load = [handle](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      return slot != nullptr;
    };
    if (false
      || !load(lib.easy_cleanup, "curl_easy_cleanup")
      || !load(lib.easy_getinfo, "curl_easy_getinfo")
      || !load(lib.easy_init, "curl_easy_init")
      || !load(lib.easy_setopt, "curl_easy_setopt")
      || !load(lib.easy_strerror, "curl_easy_strerror")
      || !load(lib.global_init, "curl_global_init")
      || !load(lib.multi_add_handle, "curl_multi_add_handle")
      || !load(lib.multi_cleanup, "curl_multi_cleanup")
      || !load(lib.multi_info_read, "curl_multi_info_read")
      || !load(lib.multi_init, "curl_multi_init")
      || !load(lib.multi_perform, "curl_multi_perform")
      || !load(lib.multi_poll, "curl_multi_poll")
      || !load(lib.multi_remove_handle, "curl_multi_remove_handle")
      || !load(lib.multi_strerror, "curl_multi_strerror")
      || !load(lib.multi_wakeup, "curl_multi_wakeup")
      || !load(lib.slist_append, "curl_slist_append")
      || !load(lib.slist_free_all, "curl_slist_free_all")) {
      failure = "libcurl.so.4 lacks a function the client needs";
      return;
    }
    curlLib = &lib;
    CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      // The text belongs to libcurl, which is never closed, so the pointer stays valid.
      failure = lib.easy_strerror(rc);
      curlLib = nullptr;
    }
  });
  return failure;
}
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // lambda takes unsigned char since tolower is undefined for negative values.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut only at the back, which is enough to turn the "\r\n" that closes a header
  // block into an empty view.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The parts of an address that must never reach an error text: user info, query, fragment.
void secretParts(std::string_view url, std::vector<std::string>& out) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos && at > 0) out.emplace_back(authority.substr(0, at));
  auto query = url.find_first_of("?#");
  if (query != std::string_view::npos && query + 1 < url.size())
    out.emplace_back(url.substr(query + 1));
}

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Rewrites every "scheme://..." run of a text through redactURL.
std::string redactURLsIn(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t start = pos;
    while (start > 0 && schemeChar(text[start - 1])) --start;
    std::size_t end = pos + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           text[end] != '"' && text[end] != '\'' && text[end] != '>' && text[end] != ')')
      ++end;
    std::string clean = log::redactURL(std::string_view(text).substr(start, end - start));
    text.replace(start, end - start, clean);
    pos = start + clean.size();  // redactURL keeps the "://", so this is past it
  }
  return text;
}

bool validScheme(std::string_view url, std::string& scheme) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme.clear();
  for (char c : url.substr(0, colon)) {
    if (!schemeChar(c)) return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return true;
}

// The host of an absolute address, without user info, port or IPv6 brackets.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[')
    return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// Loopback traffic never goes through a proxy named by the environment.
bool isLoopback(const std::string& host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curlLib->easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curlLib->multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curlLib->slist_free_all(l); }
};

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  CURL* easy = nullptr;
  // Borrowed, like handlers below: both must outlive the transfer, which holds because send keeps
  // them until it returns.
  const Context* ctx = nullptr;
  const HttpHandlers* handlers = nullptr;
  HttpResponse head;
  HttpHeaders pending;  // headers of the response being received
  bool headDelivered = false;
  bool inHeaders = false;
  std::int64_t downloaded = 0;
  // A callback can only tell libcurl that it failed, so the handler's own error waits here for
  // send to return it.
  std::optional<Error> handlerError;

  Status deliverHead() {
    // Set before the handler runs, so the head is delivered at most once even when the handler
    // fails.
    headDelivered = true;
    long code = 0;
    curlLib->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    char* url = nullptr;
    if (curlLib->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    // The length is -1 when the server did not announce one, and progress handlers then get -1 as
    // the total.
    curl_off_t length = -1;
    if (curlLib->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    head.contentLength = length < 0 ? -1 : static_cast<std::int64_t>(length);
    head.headers = pending;
    if (handlers->response) return handlers->response(head);
    return ok();
  }
};

// Gets one header line per call. It must return the full count in every case, since libcurl takes
// any other number as a failure and ends the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->headDelivered) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx): forget the last one's.
    t->pending.clear();
    t->inHeaders = true;
    return n;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    t->inHeaders = false;
    return n;
  }
  if (!t->inHeaders) return n;
  // A line that starts with a blank continues the previous header's value, joined to it by one
  // space.
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending.empty()) {
    auto& value = t->pending.back().second;
    value += ' ';
    value += body;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // "Content-Type: text/html\r\n" is stored as "Content-Type" and "text/html". Only the first
  // colon separates, so a value may contain more of them.
  t->pending.emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->ctx->done()) return CURL_WRITEFUNC_ERROR;
  // The head waits for the first body piece because only then is the response known to be the
  // final one: libcurl does not pass on the body of a redirect it follows.
  if (!t->headDelivered) {
    if (auto st = t->deliverHead(); !st) {
      t->handlerError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (n == 0) return 0;
  if (t->handlers->body) {
    if (auto st = t->handlers->body(std::string_view(data, n)); !st) {
      t->handlerError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->downloaded += static_cast<std::int64_t>(n);
  if (t->handlers->progress) t->handlers->progress(t->downloaded, t->head.contentLength);
  return n;
}

// A result other than 0 makes libcurl abort the transfer. send then reports the context's error,
// not libcurl's.
int onXferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

// SOCK_CLOEXEC keeps connections from being inherited by programs the process starts.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// "GET <address>" for error texts, the address redacted.
std::string requestLabel(const HttpRequest& request) {
  return std::string(request.method == HttpMethod::post ? "POST " : "GET ") +
         log::redactURL(request.url);
}

const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::postJSON(std::string url, std::string json) {
  HttpRequest r;
  r.method = HttpMethod::post;
  r.url = std::move(url);
  r.body = std::move(json);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first match wins when a header is repeated, and the caller gets a copy of its value.
  for (auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

Status requireSuccess(const HttpResponse& response) {
  // Redirects that were not followed count as failures too: status 302 gives "HTTP 302".
  if (response.status >= 200 && response.status <= 299) return ok();
  return fail("HTTP " + std::to_string(response.status));
}

Result<HttpResponse> HttpClient::send(const Ctx& ctxIn, const HttpRequest& request,
                                      const HttpHandlers& handlers) const {
  // The callbacks and the loop use the context without a null check, so a null one is replaced
  // here.
  Ctx ctx = ctxIn ? ctxIn : Context::background();
  const std::string prefix = requestLabel(request);

  if (auto e = ctx->err()) return failWrap(prefix, *e);
  if (const char* why = curlInitError()) return fail(prefix + ": libcurl: " + why);

  std::string scheme;
  if (!validScheme(request.url, scheme)) return fail(prefix + ": not an absolute URL");
  if (scheme != "http" && scheme != "https")
    return fail(prefix + ": unsupported URL scheme \"" + scheme + "\"");

  std::unique_ptr<CURL, EasyDeleter> easy(curlLib->easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curlLib->multi_init());
  if (!easy || !multi) return fail(prefix + ": libcurl could not start a transfer");
  CURL* h = easy.get();

  Transfer t;
  t.easy = h;
  t.ctx = ctx.get();
  t.handlers = &handlers;

  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  // slist_append returns the head of the list, which after the first line is the pointer already
  // held. It is released before the reset, as the reset would otherwise free the list it is about
  // to keep. On failure the old list stays owned.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curlLib->slist_append(headerList.get(), line.c_str());
    if (next) {
      (void)headerList.release();
      headerList.reset(next);
    }
  };
  // libcurl sends a header without a value only when it is written "Name;". "Name:" means the
  // opposite, to leave the header out, which is how "Expect:" is used below.
  for (auto& [name, value] : request.headers)
    addHeader(value.empty() ? name + ";" : name + ": " + value);

  curlLib->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curlLib->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not go well with several
  // threads.
  curlLib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curlLib->easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // What began over TLS stays on it: a plain hop would let anybody on the way answer in
  // place of the server. libcurl refuses such a redirect before requesting it.
  const bool tlsOnly = scheme == "https";
#if LIBCURL_VERSION_NUM >= 0x075500
  curlLib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curlLib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tlsOnly ? "https" : "http,https");
#else
  curlLib->easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curlLib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(tlsOnly ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Without redirects a 3xx response comes back to the caller like any other. With them, exceeding
  // the maximum is an error.
  if (options_.maxRedirects > 0) {
    curlLib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curlLib->easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  } else {
    curlLib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Zero means that libcurl's default stays: no limit on the whole transfer, and its own limit on
  // connecting.
  if (options_.timeout.count() > 0)
    curlLib->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connectTimeout.count() > 0)
    curlLib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
  // An empty proxy string switches proxies off, even those libcurl would take from the
  // environment.
  if (isLoopback(hostOf(request.url))) curlLib->easy_setopt(h, CURLOPT_PROXY, "");
  if (!options_.userAgent.empty())
    curlLib->easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());

  curlLib->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curlLib->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE goes before CURL_CA_BUNDLE; a certificate folder is set in addition to either of
  // them.
  if (const char* file = nonEmptyEnv("SSL_CERT_FILE")) {
    curlLib->easy_setopt(h, CURLOPT_CAINFO, file);
  } else if (const char* bundle = nonEmptyEnv("CURL_CA_BUNDLE")) {
    curlLib->easy_setopt(h, CURLOPT_CAINFO, bundle);
  }
  if (const char* dir = nonEmptyEnv("SSL_CERT_DIR")) curlLib->easy_setopt(h, CURLOPT_CAPATH, dir);

  if (request.method == HttpMethod::post) {
    curlLib->easy_setopt(h, CURLOPT_POST, 1L);
    // With the size given, libcurl does not look for a NUL to find the end of the body. It does
    // not copy the body either, so the request must stay unchanged until send returns.
    curlLib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curlLib->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Our bodies are small; waiting for "100 Continue" would only add a round trip.
    addHeader("Expect:");
  }
  // Set after the last addHeader, so the list is complete and its head exists.
  if (headerList) curlLib->easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  curlLib->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curlLib->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curlLib->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curlLib->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curlLib->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls onXferInfo only with its progress meter switched on. That call notices a
  // cancelled context even while no body data arrives.
  curlLib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curlLib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXferInfo);
  curlLib->easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (curlLib->multi_add_handle(multi.get(), h) != CURLM_OK)
    return fail(prefix + ": libcurl could not start a transfer");

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<std::string> multiError;
  {
    // The context's end wakes the poll below; the subscription ends before the multi handle.
    CURLM* m = multi.get();
    Context::Subscription wake(ctx, [m] { curlLib->multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curlLib->multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiError = curlLib->multi_strerror(mc);
        break;
      }
      int queued = 0;
      // The result of a transfer appears only in this message queue; multi_perform itself reports
      // just problems of the multi handle.
      while (CURLMsg* msg = curlLib->multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      // A transfer that finished in this round keeps its result even if the context ended at the
      // same moment.
      if (finished || ctx->done()) break;
      // Returns early on socket activity or on the wakeup from the subscription above.
      mc = curlLib->multi_poll(m, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) {
        multiError = curlLib->multi_strerror(mc);
        break;
      }
      if (ctx->done()) break;
    }
  }
  curlLib->multi_remove_handle(multi.get(), h);

  // The order of these checks matters. A failed handler or an ended context also makes libcurl
  // report an error of its own, so the real causes are looked at first. A handler's error is
  // returned without the request label.
  if (t.handlerError) return fail(*t.handlerError);
  if (finished && result == CURLE_OK) {
    // A response without a body, such as a 204, never reaches onBody, so its head is delivered
    // here.
    if (!t.headDelivered) {
      if (auto st = t.deliverHead(); !st) return fail(st.error());
    }
    return t.head;
  }
  if (auto e = ctx->err()) return failWrap(prefix, *e);
  if (multiError) return fail(prefix + ": " + *multiError);
  if (!finished) return fail(prefix + ": transfer ended unexpectedly");

  // The first hop was https, which is allowed: an unsupported protocol is a redirect's,
  // and libcurl names it.
  if (tlsOnly && result == CURLE_UNSUPPORTED_PROTOCOL &&
      std::string_view(errbuf).find("\"http\"") != std::string_view::npos)
    return fail(prefix + ": refused a redirect from https to http");

  // libcurl's own text is more telling, but it may quote an address; it is used only when
  // nothing secret of the addresses involved survives the redaction.
  std::string reason = redactURLsIn(std::string(trim(errbuf)));
  // The addresses checked are the requested one, the one libcurl last used and the target of a
  // redirect it did not follow, since its text may quote any of them.
  std::vector<std::string> secrets;
  secretParts(request.url, secrets);
  char* effective = nullptr;
  if (curlLib->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    secretParts(effective, secrets);
  char* redirect = nullptr;
  if (curlLib->easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    secretParts(redirect, secrets);
  for (auto& s : secrets)
    if (!reason.empty() && reason.find(s) != std::string::npos) reason.clear();
  // This text depends on the result code alone and so holds nothing of an address.
  if (reason.empty()) reason = curlLib->easy_strerror(result);

  // The kind sits on the wrapped cause, so callers have to test it with is(); kind() of the
  // returned error is generic.
  ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timedOut : ErrorKind::generic;
  return failWrap(prefix, Error(reason, kind));
}

Result<HttpResponse> HttpClient::fetch(
    const Ctx& ctx, const HttpRequest& request, std::size_t maxBody,
    const std::function<void(std::int64_t, std::int64_t)>& progress) const {
  std::string body;
  HttpHandlers handlers;
  handlers.progress = progress;
  handlers.body = [&](std::string_view chunk) -> Status {
    // body never grows beyond maxBody, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes collected, a piece of 3 is refused before any of it is appended, while a piece of 2
    // still fits.
    if (chunk.size() > maxBody - body.size())
      return fail(requestLabel(request) + ": response body exceeds " + std::to_string(maxBody) +
                  " bytes");
    body.append(chunk);
    return ok();
  };
  auto r = send(ctx, request, handlers);
  if (!r) return r;
  // The response from send has only the head filled in; the collected body is added here, and only
  // on success. The status is not checked, which is left to requireSuccess.
  r->body = std::move(body);
  return r;
}

}  // namespace qv
