#pragma once
// Error values. An operation returns Result<T> (or Status when it yields nothing); no
// exception crosses a function boundary. An Error carries its full message text and may
// wrap a cause, which stays inspectable through is().
#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace qv {

enum class ErrorKind {
  generic,
  cancelled,         // the context was cancelled
  deadlineExceeded,  // the context's deadline passed
  notFound,          // a file, entry or record does not exist
  timedOut,          // a limit of the operation itself (not the context's) passed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: <cause>" with the cause kept for is().
  static Error wrap(const std::string& prefix, const Error& cause) {
    return withCause(prefix + ": " + cause.message(), cause);
  }
  // The caller formats the whole text (for causes joined by "：" or placed mid-sentence).
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message), ErrorKind::generic);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == kind) return true;
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::generic;
  std::shared_ptr<Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> failWrap(const std::string& prefix, const Error& cause) {
  return tl::unexpected<Error>(Error::wrap(prefix, cause));
}
inline Status ok() { return {}; }

// An error from errno (or an explicit code): "<what>: <strerror>". ENOENT maps to notFound.
Error systemError(const std::string& what, int code);
Error systemError(const std::string& what);  // uses errno

}  // namespace qv
