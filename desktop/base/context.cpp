/*
 * Ends operations by an explicit cancel or a deadline and passes that end down a tree of contexts.
 * make links a new context to its parent through a callback and hands its deadline to a single
 * timer thread. Cancel, timer and parent meet in finish, which records the first reason, wakes
 * waiters and runs the callbacks outside the lock. A child owns its parent, while parent and timer
 * hold the child only weakly, so they don't keep a dropped one alive.
 */
#include "base/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace qv {

Error cancelledError() { return Error("context canceled", ErrorKind::cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::deadlineExceeded); }

namespace {

// One thread for the whole process fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: contexts may outlive static destruction order.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Item{when, std::move(ctx), std::move(fire)});
    }
    // A deadline after the one the thread waits for needs no wakeup: it is looked at when
    // that one fires. Most deadlines are such (a call's limit is later than the last one's).
    if (earliest) cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
    // With std::greater this puts the earliest deadline on top; the default order would give the
    // latest.
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Item item = queue_.top();
      queue_.pop();
      // fire ends in finish, whose callbacks may create contexts with deadlines; add would then
      // deadlock if mu_ were still held.
      lock.unlock();
      if (auto ctx = item.ctx.lock()) item.fire(*ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  bool started_ = false;
};

}  // namespace

Ctx Context::background() {
  // Never destroyed: destructors of statics made before it, and threads still running at
  // exit, may copy it.
  static const Ctx* bg = new Ctx(std::make_shared<Context>(Private{}));
  return *bg;
}

Ctx Context::make(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->parent_ = parent;
  if (parent) {
    auto pd = parent->deadline();
    // The earlier deadline wins: a child asking for 45 seconds under a parent with 10 left gets
    // 10.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  ctx->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    std::weak_ptr<Context> weakParent = parent;
    // If the parent has already ended, this runs at once and ctx takes the parent's reason before
    // make returns. The weak pointers keep the parent's callback list from holding the child, or
    // the parent itself, alive.
    ctx->parentSubscription_ = parent->onDone([weak, weakParent] {
      auto self = weak.lock();
      auto p = weakParent.lock();
      if (self && p) {
        auto reason = p->err();
        self->finish(reason ? *reason : cancelledError());
      }
    });
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      ctx->finish(deadlineError());
    } else {
      DeadlineTimer::instance().add(*deadline, ctx, [](Context& c) { c.finish(deadlineError()); });
    }
  }
  return ctx;
}

Ctx Context::withCancel(const Ctx& parent) { return make(parent, std::nullopt); }
Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  return make(parent, deadline);
}
Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parentSubscription_) parent_->removeCallback(parentSubscription_);
}

void Context::cancel() { finish(cancelledError()); }

void Context::finish(const Error& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first reason stays: a deadline that passes after a cancel changes nothing, and the
    // callbacks don't run twice.
    if (err_) return;
    err_ = reason;
    callbacks.swap(callbacks_);
    runningCallbacks_ = true;
    callbackThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // The callbacks run in order of registration, since ids grow and the map is sorted. mu_ is free,
  // so they may call done or err.
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(mu_);
    runningCallbacks_ = false;
  }
  // This second wakeup is for removeCallback, which waits for runningCallbacks_ to clear; the
  // first was for wait and waitFor.
  cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Status Context::check() const {
  auto e = err();
  if (e) return fail(*e);
  return ok();
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended, so fn runs here without the lock. 0 is no real id, as nextId_
  // starts at 1, and removeCallback ignores it.
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (!id) return;
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  // A callback may be running right now on the cancelling thread; once this returns the
  // caller may free what the callback uses, so wait for it.
  if (runningCallbacks_ && callbackThread_ != std::this_thread::get_id())
    cv_.wait(lock, [this] { return !runningCallbacks_; });
}

Context::Subscription::Subscription(Ctx ctx, std::function<void()> fn) : ctx_(std::move(ctx)) {
  if (ctx_) id_ = ctx_->onDone(std::move(fn));
}
Context::Subscription::~Subscription() { reset(); }
Context::Subscription::Subscription(Subscription&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  // The source gives up its id so that its destructor doesn't remove the callback that now belongs
  // here.
  o.id_ = 0;
}
Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The callback held so far goes first, or it would stay registered with nothing left to remove
    // it.
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
void Context::Subscription::reset() {
  if (ctx_ && id_) ctx_->removeCallback(id_);
  ctx_.reset();
  id_ = 0;
}

}  // namespace qv
