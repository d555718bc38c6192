#pragma once
// A guarded slot for the window context. The shell's start-up hook fills it on its own thread
// while bound methods and progress reporters on other threads read it; an event raised
// before it is filled is dropped.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace qv {

class WindowContextSlot {
 public:
  void set(WindowContext ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  WindowContext get() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  // Sends the event when the context exists; true when it was sent.
  bool emit(const std::string& event, const nlohmann::json& args) const {
    auto ctx = get();
    if (!ctx) return false;
    ctx->emit(event, args);
    return true;
  }

 private:
  mutable std::mutex mu_;
  WindowContext ctx_;
};

}  // namespace qv
