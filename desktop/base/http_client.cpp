#include "base/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace qv {
namespace {

// The longest curl_multi_poll waits between looks at the context, should a wakeup be lost.
constexpr int kPollMs = 100;
// Body pieces of up to 64 KiB (libcurl's default is 16 KiB): a quarter of the callbacks,
// writes and progress events on a large download.
constexpr long kReceiveBufferBytes = 64 * 1024;

const char* curlInitError() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK ? nullptr : curl_easy_strerror(rc);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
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
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const HttpHandlers* handlers = nullptr;
  HttpResponse head;
  HttpHeaders pending;  // headers of the response being received
  bool headDelivered = false;
  bool inHeaders = false;
  std::int64_t downloaded = 0;
  std::optional<Error> handlerError;

  Status deliverHead() {
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    head.contentLength = length < 0 ? -1 : static_cast<std::int64_t>(length);
    head.headers = pending;
    if (handlers->response) return handlers->response(head);
    return ok();
  }
};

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
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending.empty()) {
    auto& value = t->pending.back().second;
    value += ' ';
    value += body;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->pending.emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->ctx->done()) return CURL_WRITEFUNC_ERROR;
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

int onXferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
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
  for (auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

Status requireSuccess(const HttpResponse& response) {
  if (response.status >= 200 && response.status <= 299) return ok();
  return fail("HTTP " + std::to_string(response.status));
}

Result<HttpResponse> HttpClient::send(const Ctx& ctxIn, const HttpRequest& request,
                                      const HttpHandlers& handlers) const {
  Ctx ctx = ctxIn ? ctxIn : Context::background();
  const std::string prefix =
      std::string(request.method == HttpMethod::post ? "POST " : "GET ") +
      log::redactURL(request.url);

  if (auto e = ctx->err()) return failWrap(prefix, *e);
  if (const char* why = curlInitError()) return fail(prefix + ": libcurl: " + why);

  std::string scheme;
  if (!validScheme(request.url, scheme)) return fail(prefix + ": not an absolute URL");
  if (scheme != "http" && scheme != "https")
    return fail(prefix + ": unsupported URL scheme \"" + scheme + "\"");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(prefix + ": libcurl could not start a transfer");
  CURL* h = easy.get();

  Transfer t;
  t.easy = h;
  t.ctx = ctx.get();
  t.handlers = &handlers;

  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next) {
      (void)headerList.release();
      headerList.reset(next);
    }
  };
  for (auto& [name, value] : request.headers)
    addHeader(value.empty() ? name + ";" : name + ": " + value);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  if (options_.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options_.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
  if (isLoopback(hostOf(request.url))) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options_.userAgent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = nonEmptyEnv("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  } else if (const char* bundle = nonEmptyEnv("CURL_CA_BUNDLE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  }
  if (const char* dir = nonEmptyEnv("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  if (request.method == HttpMethod::post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Our bodies are small; waiting for "100 Continue" would only add a round trip.
    addHeader("Expect:");
  }
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXferInfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return fail(prefix + ": libcurl could not start a transfer");

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<std::string> multiError;
  {
    // The context's end wakes the poll below; the subscription ends before the multi handle.
    CURLM* m = multi.get();
    Context::Subscription wake(ctx, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || ctx->done()) break;
      mc = curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      if (ctx->done()) break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (t.handlerError) return fail(*t.handlerError);
  if (finished && result == CURLE_OK) {
    if (!t.headDelivered) {
      if (auto st = t.deliverHead(); !st) return fail(st.error());
    }
    return t.head;
  }
  if (auto e = ctx->err()) return failWrap(prefix, *e);
  if (multiError) return fail(prefix + ": " + *multiError);
  if (!finished) return fail(prefix + ": transfer ended unexpectedly");

  // libcurl's own text is more telling, but it may quote an address; it is used only when
  // nothing secret of the addresses involved survives the redaction.
  std::string reason = redactURLsIn(std::string(trim(errbuf)));
  std::vector<std::string> secrets;
  secretParts(request.url, secrets);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    secretParts(effective, secrets);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    secretParts(redirect, secrets);
  for (auto& s : secrets)
    if (!reason.empty() && reason.find(s) != std::string::npos) reason.clear();
  if (reason.empty()) reason = curl_easy_strerror(result);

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
    if (chunk.size() > maxBody - body.size())
      return fail(std::string(request.method == HttpMethod::post ? "POST " : "GET ") +
                  log::redactURL(request.url) + ": response body exceeds " +
                  std::to_string(maxBody) + " bytes");
    body.append(chunk);
    return ok();
  };
  auto r = send(ctx, request, handlers);
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

}  // namespace qv
