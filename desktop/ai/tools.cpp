// Tool sessions of the AI link: starting, pruning and closing them, one call at a time per
// session, and the masking of what their error output would tell about the machine.
#include "ai/tools.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "ai/protocol.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace fs = std::filesystem;

namespace qv {

using Value = json::Value;

namespace {

// How long a failure waits for the rest of the error output once the replies have ended.
constexpr std::chrono::seconds stderrDrainBound{2};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A folder in both separator forms, and its real path when that differs (a folder reached
// through a link shows up resolved in the adapter's own messages).
void maskFolder(std::string& text, const std::string& folder, const std::string& mark) {
  if (folder.empty()) return;
  std::vector<std::string> forms{folder};
  std::error_code ec;
  if (auto real = fs::canonical(folder, ec); !ec && real.string() != folder) forms.push_back(real.string());
  for (const auto& form : forms) {
    replaceAll(text, backslashed(form), mark);
    replaceAll(text, form, mark);
  }
}

// One reply, or why none came, handed from the call's reader thread to the call.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<Result<std::string>> value;

  void put(Result<std::string> v) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(v);
    ready.notify_all();
  }
};

}  // namespace

std::int64_t aiToolNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string maskToolDiagnostic(const std::string& tail, const std::string& temporary, const std::string& project) {
  // Compiled once: every failing call masks its tail.
  static const RE2 quoted(R"re(["'](?:[A-Za-z]:[\\/]|\\\\)[^"'\r\n]+["'])re");
  static const RE2 drive(R"re(\b[A-Za-z]:[\\/][^\s"'<>|]+)re");
  // Linux paths: every folder of the machine is one of these.
  static const RE2 quotedPosix(R"re(["']/[^"'\r\n]+["'])re");
  static const RE2 posix(R"re((^|[\s(\[=,])/[^\s"'<>|)\]]+)re");
  std::string text(trimSpace(tail));
  maskFolder(text, temporary, "<temporary>");
  maskFolder(text, project, "<project>");
  RE2::GlobalReplace(&text, quoted, R"("<local-path>")");
  RE2::GlobalReplace(&text, drive, "<local-path>");
  RE2::GlobalReplace(&text, quotedPosix, R"("<local-path>")");
  RE2::GlobalReplace(&text, posix, R"(\1<local-path>)");
  return text;
}

// ---------------------------------------------------------------- one session

std::string aiToolWorker::diagnostic() const { return maskToolDiagnostic(stderrTail.str(), directory, root); }

void aiToolWorker::close() {
  closed = true;
  if (cmd.valid()) cmd.kill();
}

void aiToolWorker::stderrEnded() {
  std::lock_guard lock(stderrMu_);
  stderrEnded_ = true;
  stderrDone_.notify_all();
}

void aiToolWorker::awaitStderr(std::chrono::milliseconds bound) const {
  std::unique_lock lock(stderrMu_);
  stderrDone_.wait_for(lock, bound, [this] { return stderrEnded_; });
}

Result<Value> aiToolWorker::call(const Value& params, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu);
  if (closed) return fail(aiToolClosed);
  lastUsed = aiToolNow();
  struct Touch {
    aiToolWorker& w;
    ~Touch() { w.lastUsed = aiToolNow(); }
  } touch{*this};

  if (auto st = cmd.streams().writeStdin(aiMessageText(params)); !st) {
    // Its process is gone: the next call starts afresh rather than failing here until idle.
    closed = true;
    return fail(st.error());
  }

  auto slot = std::make_shared<ReplySlot>();
  try {
    // The reader outlives a timed-out call: it stays blocked until the killed tree closes
    // the output, then drops its result into the slot nobody waits on any more.
    std::thread([self = shared_from_this(), slot] {
      auto line = self->output->next();
      if (line && !self->output->cutLast()) return slot->put(std::move(*line));
      self->awaitStderr(stderrDrainBound);
      std::string text = aiToolExited;
      if (std::string diag = self->diagnostic(); !diag.empty()) {
        text += "：" + diag;
      } else if (line) {
        text += "：reply line longer than " + std::to_string(aiToolReplyLineLimit) + " bytes";
      } else if (const auto& err = self->output->error()) {
        text += "：" + err->message();
      }
      slot->put(fail(text));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("无法启动读取线程: ") + e.what());
  }

  std::unique_lock wait(slot->mu);
  if (!slot->ready.wait_for(wait, limit, [&] { return slot->value.has_value(); })) {
    close();
    return fail(aiToolTimedOut);
  }
  Result<std::string> got = std::move(*slot->value);
  wait.unlock();
  if (!got) {
    // Ended or unreadable: the process goes when the session is next pruned or closed.
    closed = true;
    return fail(got.error());
  }

  auto reply = json::parse(*got);
  if (!reply) return fail(reply.error());
  bool okay = false;
  std::string error;
  json::Reader r(*reply);
  r.field("ok", okay);
  r.field("error", error);
  if (auto st = r.status(); !st) return fail(st.error());
  if (!okay) return fail(error);
  const Value* result = r.find("result");
  // Held the way request parameters are: numbers as doubles.
  auto held = decodeRequestParams(Value{{"result", result ? *result : Value()}});
  if (!held) return fail(held.error());
  return held->at("result");
}

}  // namespace qv
