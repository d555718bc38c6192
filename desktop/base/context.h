#pragma once
// A cancellable context with an optional deadline, passed down every long operation.
// Cancelling a context cancels every context derived from it and runs the callbacks
// registered with onDone (which is how a running child process gets killed).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace qv {

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context (and its descendants) with a "context canceled" error.
  void cancel();

  bool done() const;
  // The reason once done: kind cancelled or deadlineExceeded; nothing while running.
  std::optional<Error> err() const;
  // Status form of err(), for early returns: ok while running.
  Status check() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (nothing when there is no deadline).
  std::optional<Clock::duration> remaining() const;

  // Blocks until done or until the timeout passes; true when done.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  using CallbackId = std::uint64_t;
  // Runs fn once when the context ends (on the cancelling thread, or at once on this
  // thread when it already has). Callbacks must be quick and must not block on the context.
  CallbackId onDone(std::function<void()> fn);
  void removeCallback(CallbackId id);

  // Keeps a callback registered for a scope.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Ctx ctx, std::function<void()> fn);
    ~Subscription();
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;

   private:
    void reset();
    Ctx ctx_;
    CallbackId id_ = 0;
  };

  struct Private {};
  explicit Context(Private) {}

 private:
  void finish(const Error& reason);
  static Ctx make(const Ctx& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  bool runningCallbacks_ = false;
  std::thread::id callbackThread_;
  Ctx parent_;
  CallbackId parentSubscription_ = 0;
};

Error cancelledError();
Error deadlineError();

}  // namespace qv
