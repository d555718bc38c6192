#pragma once
// HTTP(S) client over libcurl. Every request is bound to a context: cancelling it or its
// deadline aborts the transfer at once, even while the server sends nothing. Only http and
// https are spoken, on the first request and on every redirect, and a request begun on
// https follows no redirect to http; TLS is always verified.
// A status outside 2xx is not an error of the transfer: callers look at it (requireSuccess).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaders headers;  // a header named here replaces libcurl's own of that name
  std::string body;     // sent with post

  static HttpRequest get(std::string url);
  // A POST of a JSON text with "Content-Type: application/json".
  static HttpRequest postJSON(std::string url, std::string json);
};

struct HttpResponse {
  long status = 0;
  std::string url;                 // the final address, after redirects
  HttpHeaders headers;             // of the final response only, in arrival order
  std::int64_t contentLength = -1; // the announced length; -1 when none was announced
  std::string body;                // filled by HttpClient::fetch only

  // The first value of a header, the name compared ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  std::string userAgent = {};
  // Limit for the whole exchange, body included (kind timedOut); zero: none.
  std::chrono::milliseconds timeout{0};
  // Limit for connecting (kind timedOut); zero: libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // Redirects followed at most; one more fails the request. Zero: a redirect is returned
  // as the response itself.
  int maxRedirects = 10;
};

// What happens to the response while it arrives. Every member is optional.
struct HttpHandlers {
  // Once per request, with the final response's status, address and headers, before its
  // first body byte (or at the end when it has none). An error aborts the transfer.
  std::function<Status(const HttpResponse& head)> response;
  // Each piece of the body as it arrives. An error aborts the transfer.
  std::function<Status(std::string_view chunk)> body;
  // After each piece: bytes so far and the announced length (-1 when unknown).
  std::function<void(std::int64_t downloaded, std::int64_t total)> progress;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(std::move(options)) {}
  const HttpOptions& options() const { return options_; }

  // Runs one exchange. Returns the final response without its body. Errors: the context's
  // (cancelled / deadlineExceeded, wrapped), a handler's error unchanged, or a transport
  // error "GET <address>: <reason>" (kind timedOut for the client's own limits). Error texts
  // never carry the address's user info or query.
  Result<HttpResponse> send(const Ctx& ctx, const HttpRequest& request,
                            const HttpHandlers& handlers) const;

  // Like send, collecting the body into the response; more than maxBody bytes is an error.
  Result<HttpResponse> fetch(const Ctx& ctx, const HttpRequest& request, std::size_t maxBody,
                             const std::function<void(std::int64_t, std::int64_t)>& progress =
                                 {}) const;

 private:
  HttpOptions options_;
};

// "HTTP 404" (the status code) for a status outside 200 to 299; ok otherwise.
Status requireSuccess(const HttpResponse& response);

}  // namespace qv
