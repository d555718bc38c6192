// The AI link: pairing, the connection's life and status, the device protocol and the
// request dispatcher.
#include "ai/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "ai/python.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "workspace/developer.h"

namespace qv {

using Value = json::Value;

// Keeps a device link to the AI service over a WebSocket and answers the requests that arrive on
// it. Each attempt gets a new generation number; threads of an older one notice the change under
// mu and leave the newer state alone. startConnection puts runConnection on its own thread, which
// dials, introduces the device and reads frames until the link fails, whereupon retry waits and
// starts over. Requests pass through answer to the dispatcher, which operationMu keeps apart from
// connecting and disconnecting. mu guards the saved pairing, status and socket, while writeMu
// orders what is sent.
nlohmann::ordered_json AIStatus::toJSON() const {
  nlohmann::ordered_json j;
  j["connected"] = connected;
  j["status"] = status;
  j["project"] = project;
  return j;
}

// Exactly six ASCII digits: "012345" passes, "12345" and "1234567" do not. The pattern is compiled
// once, on first use.
bool validPairingCode(const std::string& code) {
  static const RE2 pattern("^[0-9]{6}$");
  return RE2::FullMatch(code, pattern);
}

std::string aiDeviceEndpoint(const std::string& serviceHost) {
  // A host name or IPv4 address, optionally with a port: nothing that could add a path,
  // user info or a second address to the URL.
  static const RE2 pattern("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?$");
  // An empty string means the host was refused. The pattern limits a port to five digits but not
  // to a range, so the finished URL must parse as well.
  if (!RE2::FullMatch(serviceHost, pattern)) return "";
  std::string url = "wss://" + serviceHost + "/api/device";
  if (!ws::parseEndpoint(url)) return "";
  return url;
}

namespace {

// These methods wait on a tool or on Python, so they get a thread of their own; on the reader's
// thread they would hold up every later frame, including the request that stops them.
bool threadedMethod(const std::string& method) {
  return method == "tools.call" || method == "python.eval" || method == "python.invoke";
}

}  // namespace

// ---------------------------------------------------------------- construction and state

std::shared_ptr<aiConnection> newAIConnection(const std::string& statePath, std::shared_ptr<developerService> dev,
                                              aiConnectionOptions options) {
  // The link must be owned by a shared_ptr from the start, because its threads keep it alive
  // through shared_from_this.
  auto link = std::make_shared<aiConnection>(aiConnection::Private{}, std::move(options));
  link->path = statePath;
  link->dev = std::move(dev);
  link->state = AIStatus{false, aiStatusDisconnected, ""};
  link->attempt_ = Context::withCancel(Context::background());

  // Read into a separate record and adopted only if the whole read succeeds, so a damaged file
  // cannot leave half a pairing behind.
  aiSavedState read;
  auto st = readJSONFile(statePath, [&](json::Reader& r) {
    r.field("deviceId", read.deviceId);
    r.field("resumeToken", read.resumeToken);
    r.field("project", read.project);
    r.field("projectId", read.projectId);
  }, stateFileLimit);
  if (st) link->stored = read;
  // The file holds a credential: an older, wider mode does not survive.
  struct stat info {};
  if (::stat(statePath.c_str(), &info) == 0 && (info.st_mode & 07777) != 0600) ::chmod(statePath.c_str(), 0600);
  // The device id is made when none is stored and saved at once, so it stays the same over
  // restarts. Disconnecting clears the pairing but not this id.
  if (link->stored.deviceId.empty()) {
    if (auto id = crypto::randomHex(16)) link->stored.deviceId = *id;
    (void)link->persist();
  }
  if (link->dev) {
    link->syncEngine = std::make_shared<aiSyncEngine>(link->dev, link->options_.sync);
    // The link owns the service and the service owns this callback; a strong pointer here would
    // close a cycle and neither would be freed.
    std::weak_ptr<aiConnection> weak = link;
    link->dev->onExit = [weak](const std::string& project, int exitCode) {
      if (auto self = weak.lock()) self->sendProjectExit(project, exitCode);
    };
  }
  return link;
}

AIStatus aiConnection::status() const {
  std::lock_guard lock(mu);
  return state;
}

aiSavedState aiConnection::saved() const {
  std::lock_guard lock(mu);
  return stored;
}

// Call this with mu released, since status() locks it. The callback gets a copy and also runs
// outside the lock.
void aiConnection::notifyStatus() {
  if (onStatus) onStatus(status());
}

// Reads the saved pairing without locking: the caller holds mu, except in newAIConnection, where
// no other thread knows the link yet.
Status aiConnection::persist() {
  Value v = Value::object();
  v["deviceId"] = stored.deviceId;
  v["resumeToken"] = stored.resumeToken;
  v["project"] = stored.project;
  v["projectId"] = stored.projectId;
  // Replaced atomically: a crash mid-write must not lose the pairing or the device id.
  return saveDeveloperFile(path, json::write(v, json::Layout::compact()), 0600);
}

// ---------------------------------------------------------------- threads

template <class F>
bool aiConnection::spawn(F&& body) {
  {
    // Counted before the thread exists, so waitThreads cannot see zero while one is about to
    // start.
    std::lock_guard lock(threadsMu_);
    ++threads_;
  }
  // The thread is detached, and this reference keeps the link alive until its body is done.
  auto self = shared_from_this();
  try {
    std::thread([self, body = std::forward<F>(body)]() mutable {
      body();
      std::lock_guard lock(self->threadsMu_);
      if (--self->threads_ == 0) self->threadsDone_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(std::string("ai: 无法启动线程: ") + e.what());
    // No thread will take the count back, so it is done here, waking a waiter if this was the
    // last.
    std::lock_guard lock(threadsMu_);
    if (--threads_ == 0) threadsDone_.notify_all();
    return false;
  }
}

bool aiConnection::spawnThread(std::function<void()> body) { return spawn(std::move(body)); }

// Returns true once no spawned thread is left and false when the bound passes first. Detached
// threads cannot be joined, so the count takes the place of a join.
bool aiConnection::waitThreads(std::chrono::milliseconds bound) const {
  std::unique_lock lock(threadsMu_);
  return threadsDone_.wait_for(lock, bound, [this] { return threads_ == 0; });
}

// ---------------------------------------------------------------- the link's life

std::shared_ptr<ws::Client> aiConnection::nextGenerationLocked() {
  // Called with mu held. The higher number makes running threads stale, the cancel ends a dial in
  // progress, and the notification wakes a retry that is still sleeping.
  ++sequence;
  attempt_->cancel();
  attempt_ = Context::withCancel(Context::background());
  generationChanged_.notify_all();
  // The old socket is handed back instead of closed here, so that the caller can close it after
  // releasing mu.
  auto old = std::move(conn);
  conn = nullptr;
  return old;
}

Status aiConnection::connect(const std::string& code) {
  // Both checks come before anything is cancelled, so a mistyped code leaves the present link
  // working.
  if (!validPairingCode(code)) return fail(aiCodeInvalid);
  if (!configured()) return fail(aiHostMissing);
  // Waits for a request being dispatched to leave the lock; what belonged to the old link is then
  // wound up before the new attempt starts.
  std::lock_guard op(operationMu);
  cancelProjectTask();
  cancelPython();
  closeTools();
  closeSyncSession();
  startConnection(code, "");
  return ok();
}

void aiConnection::startConnection(const std::string& code, const std::string& resumeToken) {
  std::shared_ptr<ws::Client> old;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu);
    old = nextGenerationLocked();
    generation = sequence;
    state = AIStatus{false, aiStatusConnecting, stored.project};
  }
  // mu is released by now: notifyStatus takes it again, and closing the old socket must not hold
  // up others that need it.
  notifyStatus();
  if (old) old->close();
  // The thread takes copies of the code, token and generation, as the caller's strings may be gone
  // before it runs.
  if (!spawn([self = shared_from_this(), generation, code, resumeToken] {
        self->runConnection(generation, code, resumeToken);
      }))
    setError(generation, std::string(aiStatusDialFailed) + "无法启动连接线程");
}

void aiConnection::disconnect() { end(true); }

void aiConnection::close() { end(false); }

// disconnect forgets the pairing; close keeps the token and project in the state file, so a later
// start can resume. Both end work in progress first and raise the generation, which also stops a
// pending retry.
void aiConnection::end(bool unpair) {
  std::lock_guard op(operationMu);
  cancelProjectTask();
  cancelPython();
  dropPythonServer();
  closeTools();
  closeSyncSession();
  std::shared_ptr<ws::Client> old;
  {
    std::lock_guard lock(mu);
    old = nextGenerationLocked();
    if (unpair) {
      stored.resumeToken.clear();
      stored.project.clear();
      stored.projectId.clear();
      (void)persist();
    }
    state = AIStatus{false, aiStatusDisconnected, stored.project};
  }
  notifyStatus();
  // The service hears a normal close, not a dropped connection.
  if (old) old->closeNormally(options_.closeLimit);
}

void aiConnection::setError(std::uint64_t generation, const std::string& text) {
  {
    std::lock_guard lock(mu);
    // A late failure of an older attempt must not overwrite the status of the newer one. The
    // generation is not raised here, so a retry for the same one still finds itself current.
    if (sequence != generation) return;
    conn = nullptr;
    state = AIStatus{false, std::string(trimSpace(text)), stored.project};
  }
  notifyStatus();
}

void aiConnection::retry(std::uint64_t generation, const std::string& code, const std::string& resumeToken) {
  spawn([self = shared_from_this(), generation, code, resumeToken] {
    std::string nextCode = code, nextToken = resumeToken;
    {
      std::unique_lock lock(self->mu);
      // close, disconnect and a newer attempt wake the sleeper, which then ends.
      self->generationChanged_.wait_for(lock, self->options_.retryDelay,
                                        [&] { return self->sequence != generation; });
      // Checked again under mu, because the wait also ends when the full delay has passed.
      if (self->sequence != generation) return;
      // A saved token wins over the code. If a link was first made with a code and accepted, the
      // token stored then is what the next attempt uses; if the first dial failed, there is no
      // token yet and the same code is tried again.
      if (!self->stored.resumeToken.empty()) {
        nextCode.clear();
        nextToken = self->stored.resumeToken;
      }
    }
    // Called after mu is released, since startConnection locks it and moves on to the next
    // generation.
    self->startConnection(nextCode, nextToken);
  });
}

Status aiConnection::writeJSON(const std::shared_ptr<ws::Client>& socket, const Value& value,
                               std::span<const std::string_view> keepOrder) {
  if (!socket) return fail("AI 连接未建立");
  // The text is built before writeMu is taken, so other senders wait only for the socket call.
  std::string text = aiMessageText(value, keepOrder);
  std::lock_guard lock(writeMu);
  return socket->writeText(std::move(text));
}

Status aiConnection::queueText(const std::shared_ptr<ws::Client>& socket, std::string text) {
  if (!socket) return fail("AI 连接未建立");
  std::lock_guard lock(writeMu);
  return socket->queueText(std::move(text));
}

// The caller holds mu, because the saved device id is read here. A token that is not empty selects
// resuming, whatever the code holds.
Value aiConnection::hello(const std::string& code, const std::string& resumeToken) const {
  Value device = Value::object();
  device["appVersion"] = aiAppVersion;
  device["capabilities"] = Value::array({"project.sync", "project.prepare", "project.run", "project.logs",
                                         "tools.colors", "tools.inspector", "mcp.windows.v1", "python.eval",
                                         "python.invoke"});
  device["id"] = stored.deviceId;
  std::string name;
  if (options_.hostName) {
    name = options_.hostName().value_or("");
  } else {
    // Zeroed, with the last byte kept out of the call, so a name cut short by its length still
    // ends in a NUL.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  device["name"] = name;
  device["platform"] = aiWirePlatform;
  device["syncProtocolVersion"] = aiSyncProtocolVersion;
  device["windowsVersion"] = aiWireWindowsVersion;
  Value h = Value::object();
  if (!resumeToken.empty()) {
    h["type"] = "pair.resume";
    h["resumeToken"] = resumeToken;
  } else {
    h["type"] = "pair.claim";
    h["code"] = code;
  }
  h["device"] = std::move(device);
  return h;
}

void aiConnection::runConnection(std::uint64_t generation, const std::string& code, const std::string& resumeToken) {
  Ctx ctx;
  {
    std::lock_guard lock(mu);
    ctx = attempt_;
  }
  auto dialed = ws::Client::dial(ctx, options_.endpoint, options_.client);
  if (!dialed) {
    setError(generation, aiStatusDialFailed + dialed.error().message());
    retry(generation, code, resumeToken);
    return;
  }
  std::shared_ptr<ws::Client> socket = *dialed;
  Value helloMessage;
  {
    std::lock_guard lock(mu);
    // Dialing ran without mu, so the link may have been replaced meanwhile. The socket is not in
    // conn yet and no one else would close it.
    if (sequence != generation) {
      socket->close();
      return;
    }
    conn = socket;
    state.status = aiStatusVerifying;
    // Built under the same hold of mu, as hello reads the saved device id.
    helloMessage = hello(code, resumeToken);
  }
  notifyStatus();
  if (auto st = writeJSON(socket, helloMessage); !st) {
    setError(generation, aiStatusDialFailed + st.error().message());
    socket->close();
    return;
  }

  while (true) {
    auto frame = socket->read();
    // A frame that cannot be decoded is treated like a failed read: both end this link and lead to
    // a retry.
    Result<aiDeviceMessage> message = frame ? decodeDeviceMessage(frame->data) : Result<aiDeviceMessage>(fail(frame.error()));
    if (!message) {
      bool current = false;
      {
        // A call started for a link that is gone must not outlive it. Checked and cancelled
        // under one hold of mu: released in between, a newer connection could start its own
        // call first and lose it here.
        std::lock_guard lock(mu);
        current = sequence == generation;
        if (current) cancelPython();
      }
      // Files half received over this link are sent again from their start by the next one:
      // their parts would only hold the disk meanwhile.
      if (current && syncEngine) {
        std::lock_guard lock(syncEngine->mu);
        syncEngine->dropIncoming();
      }
      // The status is set before the retry, whose new attempt would otherwise have its
      // "connecting" state overwritten.
      setError(generation, aiStatusLost);
      retry(generation, code, resumeToken);
      socket->close();
      return;
    }
    bool connected;
    {
      std::lock_guard lock(mu);
      if (sequence != generation) {
        socket->close();
        return;
      }
      connected = state.connected;
    }
    const auto& m = *message;
    if (m.type == "rpc.request") {
      // Requests that come before the pairing is accepted are dropped without an answer.
      if (!connected) continue;
      // The other methods are answered right here, one after another in the order they arrive.
      if (!threadedMethod(m.method)) {
        answer(socket, generation, m);
        continue;
      }
      // Beyond the limit, or without a thread to run on, the request is refused, never lost.
      bool started = threadedRequests_.fetch_add(1) < options_.maxThreadedRequests &&
                     spawn([self = shared_from_this(), socket, generation, m] {
                       self->answer(socket, generation, m);
                       self->threadedRequests_.fetch_sub(1);
                     });
      if (!started) {
        // fetch_add counted this request even though it was refused. With a limit of 4, the fifth
        // sees 4, fails the test 4 < 4 and must take its own count back, or the limit would shrink
        // for good.
        threadedRequests_.fetch_sub(1);
        (void)writeJSON(socket, response(m.id, fail(aiTooManyRequests)));
      }
    } else if (m.type == "pair.accepted") {
      {
        std::lock_guard lock(mu);
        if (sequence != generation) {
          socket->close();
          return;
        }
        // The token and project are saved before the status is announced, so a listener that reads
        // them on "connected" finds the new ones.
        stored.resumeToken = m.resumeToken;
        stored.project = m.project.name;
        stored.projectId = m.project.id;
        state = AIStatus{true, aiStatusConnected, m.project.name};
        (void)persist();
      }
      notifyStatus();
    } else if (m.type == "pair.rejected") {
      std::string text = m.message.empty() ? std::string(aiStatusRejected) : m.message;
      {
        std::lock_guard lock(mu);
        if (sequence == generation) {
          // The refused pairing is forgotten, so no later attempt resumes with its token. Unlike a
          // lost link, a rejection is not retried.
          stored.resumeToken.clear();
          stored.project.clear();
          stored.projectId.clear();
          (void)persist();
        }
      }
      setError(generation, text);
      socket->close();
      return;
    }
  }
}

void aiConnection::answer(const std::shared_ptr<ws::Client>& socket, std::uint64_t generation,
                          const aiDeviceMessage& request) {
  // Queued, not waited for: the reader goes on with the next request while this one goes out,
  // and answers waiting together leave in one write.
  (void)queueText(socket, aiMessageText(response(request.id, handleRPCForSequence(generation, request.method,
                                                                                  request.params)),
                                        aiFixedOrderRecords(request.method)));
}

// Carries either a result or an error message, never both, under the id of the request it answers.
Value aiConnection::response(const std::string& id, const Result<Value>& result) {
  Value r = Value::object();
  r["id"] = id;
  r["type"] = "rpc.response";
  if (result) {
    r["ok"] = true;
    r["result"] = *result;
  } else {
    r["ok"] = false;
    r["error"] = Value{{"message", result.error().message()}};
  }
  return r;
}

// ---------------------------------------------------------------- dispatcher

std::string aiConnection::localProjectLocked() const {
  // The endpoint never changes for a link, so the id alone tells when to compute afresh.
  if (!localName_.empty() && localNameId_ == stored.projectId) return localName_;
  // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give the
  // same hash.
  std::string input = options_.endpoint;
  input.push_back('\0');
  input += stored.projectId;
  // The prefix and 32 hex digits make a folder name of 35 characters, free of anything the service
  // put in the project's name. The same project id at another endpoint gets a different folder.
  localName_ = "ai_" + crypto::sha256Hex(input).substr(0, 32);
  localNameId_ = stored.projectId;
  return localName_;
}

void aiConnection::closeSyncSession() {
  if (!syncEngine) return;
  std::lock_guard lock(syncEngine->mu);
  syncEngine->closeSession();
}

// Only asks the task to stop and does not wait for it to end.
void aiConnection::cancelProjectTask() {
  std::lock_guard lock(taskMu);
  if (task && task->state == "running" && task->cancel) task->cancel();
}

// Locks mu and taskMu one after the other, never together; the caller must not hold either.
// Without a service the project counts as missing, not running and without an environment.
Value aiConnection::statusObject(const std::string& localName) {
  bool exists = false;
  if (dev) {
    if (auto folder = dev->projectPath(localName)) exists = fileExists(std::filesystem::path(*folder) / "build.qv");
  }
  bool running = false;
  if (dev) {
    auto s = dev->status();
    running = s.running && s.project == localName;
  }
  std::string project;
  {
    std::lock_guard lock(mu);
    project = stored.project;
  }
  Value v = Value::object();
  v["capabilities"] = Value::array({"mcp.windows.v1", "python.eval", "python.invoke"});
  v["environmentReady"] = dev && dev->aiPythonForProject(localName).has_value();
  v["project"] = project;
  v["projectExists"] = exists;
  v["pythonBusy"] = pythonBusy();
  v["running"] = running;
  {
    std::lock_guard lock(taskMu);
    v["taskId"] = task && task->state == "running" ? task->taskId : "";
  }
  v["toolSessions"] = toolSessionCount();
  return v;
}

Result<Value> aiConnection::stopProject(const std::string& localName) {
  cancelProjectTask();
  cancelPython();
  // Call it only when dev is set. The test on the name keeps a run of another project from being
  // stopped.
  auto ours = [&] {
    auto s = dev->status();
    return s.running && s.project == localName;
  };
  if (dev && ours()) {
    // A run that ended by itself meanwhile is stopped all the same: only a run that is
    // still going makes stop's error the answer.
    if (auto stopped = dev->stop(); !stopped && ours()) return fail(stopped.error());
  }
  return Value{{"running", false}};
}

// Checks come before any routing: the generation must be current and connected, and the request
// must name the paired project. Past that point projectName in the parameters holds the local
// folder name instead of the service's, which is what the methods below work with.
Result<Value> aiConnection::handleRPCForSequence(std::uint64_t generation, const std::string& method,
                                                 const std::optional<Value>& rawParams) {
  // A unique_lock, because the long calls below let go of it before they wait.
  std::unique_lock op(operationMu);
  auto params = decodeRequestParams(rawParams);
  if (!params) return fail(params.error());

  std::string localName, storedId, storedProject;
  {
    std::lock_guard lock(mu);
    localName = localProjectLocked();
    storedId = stored.projectId;
    storedProject = stored.project;
    if (sequence != generation || !state.connected) return fail(aiSessionStale);
  }
  // A missing id, one that is not a string or one that differs is refused, and so is every request
  // while no project id is stored.
  auto id = params->find("projectId");
  if (storedId.empty() || id == params->end() || !id->is_string() || id->get<std::string>() != storedId)
    return fail(aiProjectMismatch);

  // The id matches but the name differs: the project was renamed at the service. The local folder
  // comes from the endpoint and the id, so it stays the same.
  if (auto name = params->find("projectName");
      name != params->end() && name->is_string() && !name->get<std::string>().empty() &&
      name->get<std::string>() != storedProject) {
    {
      std::lock_guard lock(mu);
      stored.project = name->get<std::string>();
      state.project = stored.project;
      (void)persist();
    }
    notifyStatus();
    closeTools();
  }
  (*params)["projectName"] = localName;

  if (method == "device.info" || method == "device.status") return statusObject(localName);
  if (method == "project.stop") return stopProject(localName);
  if (method == "tools.call") {
    auto worker = toolWorker(localName, *params);
    if (!worker) return fail(worker.error());
    // The worker is chosen under the lock, but the call runs without it; otherwise stop and
    // disconnect would wait for this call to finish.
    op.unlock();
    return (*worker)->call(*params, options_.tools.callLimit);
  }
  if (method == "tools.close") return closeToolSession(*params);
  if (method == "project.prepare" || method == "project.run") {
    // A project task and a Python call do not run side by side, so the request is refused instead
    // of queued.
    if (pythonBusy()) return fail(aiPythonRunning);
    return startProjectTask(localName, method == "project.run");
  }
  if (method == "project.task") {
    auto record = projectTaskStatus(*params);
    if (!record) return fail(record.error());
    return Value(*record);
  }
  if (method == "python.eval" || method == "python.invoke") {
    auto call = startPythonCall(localName, method, *params);
    if (!call) return fail(call.error());
    // Released once the call is registered. Held any longer, the lock would keep project.stop from
    // reaching cancelPython while this thread waits.
    op.unlock();
    return waitPythonCall(*call);
  }
  // A "project." method that matches nothing in this block falls through to the unknown-method
  // error at the end.
  if (method.starts_with("project.") && syncEngine) {
    aiSyncEngine& sync = *syncEngine;
    if (method == "project.manifest") return sync.manifest(localName);
    if (method == "project.sync.begin") {
      // Syncing changes project files, so it does not begin while Python or a project task may be
      // using them, and open tools are closed first.
      if (pythonBusy()) return fail(aiPythonRunning);
      if (projectTaskRunning()) return fail(aiSyncTaskRunning);
      closeTools();
      return sync.begin(*params);
    }
    if (method == "project.file.begin") return sync.fileBegin(*params);
    if (method == "project.file.chunk") return sync.fileChunk(*params);
    if (method == "project.file.commit") return sync.fileCommit(*params);
    if (method == "project.sync.commit") return sync.commit(*params);
    if (method == "project.sync.abort") return sync.abort(*params);
  }
  return fail(std::string(aiUnknownMethod) + method);
}

// ---------------------------------------------------------------- device events

void aiConnection::sendProjectLog(const std::string& project, std::span<const std::string> lines) {
  if (lines.empty()) return;
  std::shared_ptr<ws::Client> socket;
  std::string module;
  {
    std::lock_guard lock(mu);
    // Lines of another project, or lines that come while the link is not accepted, are dropped,
    // not kept for later.
    if (!state.connected || !conn || project != localProjectLocked()) return;
    socket = conn;
    // Events carry the name the service knows, not the local folder name that was compared above.
    module = stored.project;
  }
  // One time for the whole batch. The texts are finished before writeMu is taken, so a large batch
  // holds up other senders only while it is queued.
  const std::string time = rfc3339Now();
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const auto& line : lines) texts.push_back(aiProjectLogText(module, line, time));
  std::lock_guard lock(writeMu);
  (void)socket->queueEvents(std::move(texts));
}

void aiConnection::sendProjectExit(const std::string& project, int exitCode) {
  std::shared_ptr<ws::Client> socket;
  std::string module;
  {
    std::lock_guard lock(mu);
    // The same test as for log lines: an exit is reported only for the paired project and only
    // over an accepted link.
    if (!state.connected || !conn || project != localProjectLocked()) return;
    socket = conn;
    module = stored.project;
  }
  Value event = Value::object();
  event["data"] = Value{{"exitCode", exitCode}, {"module", module}};
  event["event"] = "project.exit";
  event["type"] = "device.event";
  (void)writeJSON(socket, event);
}

}  // namespace qv
