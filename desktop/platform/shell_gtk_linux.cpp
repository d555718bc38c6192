/*
 * Runs the studio window on GTK and WebKitGTK and carries messages between the page and the bound
 * code. The page posts JSON with a per-run token; handleMessage checks it and starts a thread for
 * the work, and the reply returns through deliver and post as a script run on the GTK loop.
 * Widgets belong to the thread inside run, while State::mu guards what other threads share with
 * it. Quitting hides the window, runs the shutdown hook on a worker and then ends the loop. A
 * separate process-wide gate decides which thread may show an error box.
 */
#include "platform/shell_gtk_linux.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "platform/page_protocol.h"

namespace qv {

namespace {

constexpr std::string_view kSchemePrefix = "quorvix://";
constexpr std::string_view kAppOrigin = "quorvix://app/";
// The title of the page's alert and confirm dialogs.
constexpr const char* kDialogTitle = "QuorvixStudio";
// A quit that lands while startup still runs lets it finish first (bounded, so a hung
// startup cannot keep the program alive).
constexpr auto kStartupDrainLimit = std::chrono::seconds(10);

using Json = nlohmann::json;

// A JS string literal holding text: the JSON writer escapes U+2028, U+2029 and "<", so
// neither a line separator nor "</script>" can end it early.
std::string jsStringLiteral(const std::string& text) { return json::write(json::Value(text)); }

// The message is written twice, first as JSON and then as a string literal that the page parses
// back, so no part of it is read as script. A page that has not yet defined __quorvixReceive
// silently loses the message.
std::string deliveryScript(const Json& message) {
  return "(function(m){if(typeof window.__quorvixReceive==='function')window.__quorvixReceive(m);})"
         "(JSON.parse(" +
         jsStringLiteral(json::write(json::Value(message))) + "));";
}

// Gives the page its one way to post to the shell. The object is frozen and the property cannot be
// redefined, so later scripts cannot swap it. The token is merged last and so overrides a token
// field in obj. What is posted is a string, the one kind of value onScriptMessage accepts.
std::string bridgeScript(const std::string& token) {
  return "(function () {\n"
         "  if (window.__quorvixNative) return;\n"
         "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvix;\n"
         "  if (!h) return;\n"
         "  var token = " + jsStringLiteral(token) + ";\n"
         "  var native = Object.freeze({\n"
         "    kind: 'gtk',\n"
         "    token: token,\n"
         "    post: function (obj) { h.postMessage(JSON.stringify(Object.assign({}, obj, {token: token}))); }\n"
         "  });\n"
         "  Object.defineProperty(window, '__quorvixNative', {value: native, writable: false, configurable: false});\n"
         "})();\n";
}

// The page-tree path of a quorvix:// URI, or nothing when the URI names no file of ours.
std::optional<std::string> pagePath(std::string_view uri, const std::string& startPage) {
  if (!uri.starts_with(kAppOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the file
  // name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string encoded(rest);
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // Null means a malformed escape or an encoded zero byte.
  if (!decoded) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  if (path.empty()) {
    // The bare origin means the start page, whose setting may itself carry a query or fragment
    // that is not part of the file name.
    std::string_view sp = startPage;
    return std::string(sp.substr(0, sp.find_first_of("?#")));
  }
  size_t pos = 0;
  // Segments are checked after decoding, so "%2e%2e" is refused just as ".." is. An empty segment
  // is refused except at the very end: "a//b" and "/a" fail, while "a/" passes, its last segment
  // being empty with end equal to the path's size.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + pos, end - pos);
    if (seg == ".." || seg == "." || (seg.empty() && end != path.size())) return std::nullopt;
    pos = end + 1;
  }
  if (path.find('\\') != std::string::npos) return std::nullopt;
  return path;
}

void finishResponse(WebKitURISchemeRequest* request, const void* data, size_t size, const char* type,
                    int status, const char* reason) {
  // The stream does not copy the bytes and gets no function to free them. They must stay valid
  // until the engine has read them, which can be after this function returns; that is why the 404
  // text is a static array.
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  // Without the header too, fetch() in the page sees no content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so these calls drop just the local ones.
  g_object_unref(response);
  g_object_unref(stream);
}

// ------------------------------------------------------------------ error dialogs

// GTK is one per process, so the bookkeeping of who may run a dialog is too.
struct DialogRequest {
  // A request goes from queued to taken to closed, or from queued to dropped when the waiter gives
  // up or the loop ends. Each change is made under the gate's mutex, so a box is either shown or
  // abandoned, not both.
  enum Phase { queued, taken, closed, dropped } phase = queued;
  std::string caption, text;
};

// Two states exclude each other: a registered GTK loop that shows boxes for other threads, or,
// without one, a single thread showing its own box (fallbackBusy). The pending list holds weak
// references because the thread waiting in showError and the queued task own the request.
struct DialogGate {
  std::mutex mu;
  std::condition_variable cv;
  bool loopActive = false;
  std::thread::id loopThread;
  bool fallbackBusy = false;
  std::vector<std::weak_ptr<DialogRequest>> pending;
};

DialogGate& dialogGate() {
  static DialogGate* gate = new DialogGate;  // never destroyed: usable until exit
  return *gate;
}

// A variable that is set but empty counts as no display.
bool displayNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void runErrorDialog(const std::string& caption, const std::string& text) {
  // GTK accepts valid UTF-8 only, while error texts can carry bytes in another encoding; bad bytes
  // are replaced instead of losing the whole text. The body goes through "%s" so that a percent
  // sign in it is not taken as a format.
  gchar* body = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gchar* title = g_utf8_make_valid(caption.c_str(), static_cast<gssize>(caption.size()));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", body);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_free(body);
  g_free(title);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Runs on the GTK loop for a request queued by showError on another thread. It claims the request,
// shows the box and reports the end, waking the waiter after both changes.
gboolean dialogTask(gpointer data) {
  auto req = *static_cast<std::shared_ptr<DialogRequest>*>(data);
  auto& gate = dialogGate();
  {
    std::lock_guard lock(gate.mu);
    // The waiter may have given up after its time limit, or the loop registration may have ended;
    // a late box would then surprise the user.
    if (req->phase != DialogRequest::queued) return G_SOURCE_REMOVE;
    req->phase = DialogRequest::taken;
  }
  gate.cv.notify_all();
  // The mutex must be free here. gtk_dialog_run turns a nested loop that can dispatch another
  // dialogTask on this same thread, and that one locks the gate too.
  runErrorDialog(req->caption, req->text);
  {
    std::lock_guard lock(gate.mu);
    req->phase = DialogRequest::closed;
  }
  gate.cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Marks the calling thread as the one running the GTK loop for its lifetime.
class LoopRegistration {
 public:
  LoopRegistration() {
    auto& gate = dialogGate();
    std::unique_lock lock(gate.mu);
    // Waits for a box that another thread is showing without a loop, since two threads must not
    // drive GTK at once. run therefore blocks here until that box is closed.
    gate.cv.wait(lock, [&] { return !gate.fallbackBusy; });
    gate.loopActive = true;
    gate.loopThread = std::this_thread::get_id();
  }
  ~LoopRegistration() {
    auto& gate = dialogGate();
    {
      std::lock_guard lock(gate.mu);
      // Clearing the flag and dropping the queued requests happen under one lock, so no request
      // can slip in between and wait for a loop that is gone. A request already taken is left
      // alone, as its box is being shown. The notice then wakes the waiters, who see dropped and
      // return.
      gate.loopActive = false;
      gate.loopThread = {};
      for (auto& w : gate.pending)
        if (auto req = w.lock(); req && req->phase == DialogRequest::queued) req->phase = DialogRequest::dropped;
      gate.pending.clear();
    }
    gate.cv.notify_all();
  }
};

}  // namespace

// ------------------------------------------------------------------ shared state

struct GtkShell::State : std::enable_shared_from_this<GtkShell::State> {
  // Guards what threads other than the GTK one read or write: live, quitRequested, startupRunning,
  // frameOrigin, bindings and runtime. Hooks and posted tasks are called without it, because they
  // may come back into methods that lock it.
  std::mutex mu;
  // Signals the end of the startup hook, which beginQuit's worker waits for.
  std::condition_variable cv;
  bool ran = false;
  bool live = false;        // the GTK loop runs and the widgets exist
  // Remembers a quit that arrives before the widgets exist; run looks at it when it sets live.
  bool quitRequested = false;
  bool quitting = false;    // main thread only
  bool startupRunning = false;
  std::string token;
  // The developer service's origin, once it listens; empty before.
  std::string frameOrigin;
  // Changed on the GTK thread alone once the loop runs, which is why setHideOnClose posts its
  // change and onDelete reads it without the lock.
  WindowOptions options;
  ShellBindings bindings;
  // GtkRuntime points back at this State, a cycle that would keep both alive; run breaks it by
  // resetting this pointer at the end.
  WindowContext runtime;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // Runs fn on the GTK loop; dropped once the loop has ended.
  void post(std::function<void(State&)> fn);
  void requestQuit();
  void beginQuit();
  void deliver(const Json& message);
  void handleMessage(const std::string& text);
  // Opens url in the system browser on a thread of its own; with a call id, the outcome is
  // the page's reply.
  void openExternal(const std::string& url, Json replyId = nullptr);
  void startCall(Json id, std::string method, Json args);
  void startHook(std::function<void(WindowContext)> hook, const char* name, bool isStartup);
  bool inFrameOrigin(std::string_view uri);
};

namespace {

using StateRef = std::shared_ptr<GtkShell::State>;

// Holds a strong reference, so State outlives a task still in the queue even if the shell object
// is gone.
struct Task {
  StateRef state;
  std::function<void(GtkShell::State&)> fn;
};

// Looks at live again, since the loop may have ended between post and dispatch and the widgets
// with it. live is cleared on this same thread, so it cannot change while fn runs. The lock is
// released first because fn may take it.
gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  bool live;
  {
    std::lock_guard lock(task->state->mu);
    live = task->state->live;
  }
  if (live) task->fn(*task->state);
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

StateRef& refOf(gpointer data) { return *static_cast<StateRef*>(data); }

void deleteRef(gpointer data, GClosure*) { delete static_cast<StateRef*>(data); }

// Connects a handler that owns its own heap copy of the state reference, freed by deleteRef when
// the signal is disconnected or the instance dies. G_CALLBACK erases the type, so the callback's
// parameters must match the signal exactly, with the gpointer last.
template <class F>
void connectSignal(gpointer instance, const char* name, F callback, const StateRef& state) {
  g_signal_connect_data(instance, name, G_CALLBACK(callback), new StateRef(state), deleteRef, GConnectFlags(0));
}

// The face of the shell given to bound code. Window operations are posted to the GTK loop and
// return before they take effect; after the loop has ended they do nothing.
class GtkRuntime final : public WindowRuntime {
 public:
  explicit GtkRuntime(StateRef state) : state_(std::move(state)) {}

  void emit(const std::string& event, const Json& args) override {
    state_->deliver(page::eventMessage(event, args));
  }
  void show() override {
    state_->post([](GtkShell::State& s) {
      // A late show must not bring back the window that beginQuit has hidden while shutdown is
      // still working.
      if (s.quitting) return;
      gtk_widget_show(s.window);
      gtk_window_present(GTK_WINDOW(s.window));
    });
  }
  void unminimise() override {
    state_->post([](GtkShell::State& s) {
      if (s.quitting) return;
      gtk_window_deiconify(GTK_WINDOW(s.window));
      gtk_window_present(GTK_WINDOW(s.window));
    });
  }
  void openURL(const std::string& url) override { state_->openExternal(url); }
  void quit() override { state_->requestQuit(); }
  void setHideOnClose(bool hide) override {
    state_->post([hide](GtkShell::State& s) { s.options.hideOnClose = hide; });
  }
  void allowFrameOrigin(const std::string& origin) override {
    // Set at once instead of being posted, so a frame navigation that follows this call already
    // finds the origin allowed, and the value is kept even when the loop is not yet live.
    std::lock_guard lock(state_->mu);
    state_->frameOrigin = origin;
  }

 private:
  StateRef state_;
};

}  // namespace

// The gate through which other threads reach the widgets. Without a live loop the function is
// discarded and the caller is not told. The source owns the Task and deletes it through deleteTask
// whether or not fn ran.
void GtkShell::State::post(std::function<void(State&)> fn) {
  {
    std::lock_guard lock(mu);
    if (!live) return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new Task{shared_from_this(), std::move(fn)}, deleteTask);
}

// Setting quitRequested and reading live share one lock, and run sets live and reads quitRequested
// under the same lock. Whichever comes second sees the other's mark, so an early quit is not lost;
// should both sides post, beginQuit ignores the repeat.
void GtkShell::State::requestQuit() {
  bool isLive;
  {
    std::lock_guard lock(mu);
    quitRequested = true;
    isLive = live;
  }
  if (isLive) post([](State& s) { s.beginQuit(); });
}

// Main thread. The loop keeps running while shutdown does its work, so shutdown code that
// marshals onto the loop (or results of calls still in flight) cannot deadlock it.
void GtkShell::State::beginQuit() {
  if (quitting) return;
  quitting = true;
  if (window) gtk_widget_hide(window);
  std::function<void(WindowContext)> hook;
  WindowContext ctx;
  {
    std::lock_guard lock(mu);
    hook = bindings.shutdown;
    ctx = runtime;
  }
  // The detached worker owns this reference, so State stays valid until shutdown is done.
  auto self = shared_from_this();
  auto body = [self, hook, ctx] {
    {
      std::unique_lock lock(self->mu);
      // Lets startup finish before shutdown undoes its work, for at most ten seconds. This wait
      // blocks the worker and not the loop, so posts from startup still get served.
      self->cv.wait_for(lock, kStartupDrainLimit, [&] { return !self->startupRunning; });
    }
    // An exception leaving a thread would end the whole program, so it is logged and the quit goes
    // on.
    try {
      if (hook) hook(ctx);
    } catch (const std::exception& e) {
      log::info(std::string("shell: shutdown failed: ") + e.what());
    } catch (...) {
      log::info("shell: shutdown failed with an unknown exception");
    }
    // gtk_main_quit has to run on the loop's own thread, while adding an idle source is allowed
    // from any thread. It is queued behind the results delivered during shutdown, as the priority
    // is the same.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception& e) {
    log::info(std::string("shell: no thread for shutdown: ") + e.what());
    // With no thread to be had, shutdown runs on the loop itself: the window freezes meanwhile,
    // but the program still ends.
    body();
  }
}

// Callable from any thread: the script is built on the caller's thread and just its evaluation is
// posted. The script's result is not asked for, so an exception in the page's receiver does not
// come back here.
void GtkShell::State::deliver(const Json& message) {
  std::string script = deliveryScript(message);
  post([script = std::move(script)](State& s) {
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

bool GtkShell::State::inFrameOrigin(std::string_view uri) {
  std::lock_guard lock(mu);
  // An empty origin would count as a prefix of every address, so it is ruled out first.
  if (frameOrigin.empty() || !uri.starts_with(frameOrigin)) return false;
  // Not "http://127.0.0.1:41234" as the start of "http://127.0.0.1:412345/".
  return uri.size() == frameOrigin.size() || uri[frameOrigin.size()] == '/';
}

// Runs off the loop because openInBrowser waits for the opener, up to five seconds, and the window
// would freeze for that time.
void GtkShell::State::openExternal(const std::string& url, Json replyId) {
  auto self = shared_from_this();
  auto body = [self, url, replyId] {
    auto st = page::openInBrowser(url);
    if (!st) log::info("shell: cannot open " + log::redactURL(url) + ": " + st.error().message());
    // A null id marks a request nobody waits on, such as a clicked link; its failure is just
    // logged. Otherwise success is answered with a null value.
    if (replyId.is_null()) return;
    self->deliver(page::resultMessage(replyId, st ? Result<Json>(Json(nullptr)) : Result<Json>(qv::fail(st.error()))));
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception& e) {
    log::info(std::string("shell: no thread to open an address: ") + e.what());
    if (!replyId.is_null()) deliver(page::resultMessage(replyId, qv::fail(e.what())));
  }
}

// Each call gets its own thread, so calls overlap and replies can arrive in another order than the
// calls; the page pairs them by id. The bound function must cope with running on several threads
// at once.
void GtkShell::State::startCall(Json id, std::string method, Json args) {
  std::function<Result<Json>(const std::string&, const Json&)> call;
  {
    std::lock_guard lock(mu);
    // Copied under the lock because run clears the bindings when the loop ends, while this thread
    // may still be working.
    call = bindings.call;
  }
  auto self = shared_from_this();
  auto body = [self, call, id, method, args] {
    // Stays the answer when no function is bound; each path below ends in one reply, so the page's
    // promise does not hang.
    Result<Json> r = qv::fail("no bound object");
    try {
      if (call) r = call(method, args);
    } catch (const std::exception& e) {
      log::info("shell: call " + method + " threw: " + e.what());
      r = qv::fail(e.what());
    } catch (...) {
      log::info("shell: call " + method + " threw an unknown exception");
      r = qv::fail("unknown exception");
    }
    self->deliver(page::resultMessage(id, r));
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception& e) {
    log::info(std::string("shell: no thread for a call: ") + e.what());
    // The page still gets an answer when no thread can be started.
    deliver(page::resultMessage(id, qv::fail(e.what())));
  }
}

void GtkShell::State::startHook(std::function<void(WindowContext)> hook, const char* name, bool isStartup) {
  WindowContext ctx;
  {
    std::lock_guard lock(mu);
    ctx = runtime;
    // Set before the thread starts. If the thread set it itself, a quit arriving in between would
    // see no startup and run shutdown alongside it.
    if (isStartup) startupRunning = true;
  }
  auto self = shared_from_this();
  std::string what = name;
  auto body = [self, hook, ctx, what, isStartup] {
    try {
      if (hook) hook(ctx);
    } catch (const std::exception& e) {
      log::info("shell: " + what + " failed: " + e.what());
    } catch (...) {
      log::info("shell: " + what + " failed with an unknown exception");
    }
    // Reached after an exception too, so a failed startup does not make a quit wait out its limit.
    if (isStartup) {
      {
        std::lock_guard lock(self->mu);
        self->startupRunning = false;
      }
      self->cv.notify_all();
    }
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception& e) {
    log::info("shell: no thread for " + what + ": " + e.what());
    // The hook will not run, so the mark is taken back; otherwise a quit would wait the full ten
    // seconds for it.
    if (isStartup) {
      std::lock_guard lock(mu);
      startupRunning = false;
    }
  }
}

// Main thread, from the script message handler.
void GtkShell::State::handleMessage(const std::string& text) {
  const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
  // The view must be showing one of our own pages at this moment; a message sent from any other
  // address is ignored without a reply.
  if (!shown || !std::string_view(shown).starts_with(kSchemePrefix)) return;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  Json msg = *parsed;
  auto tok = msg.find("token");
  if (tok == msg.end() || !tok->is_string()) return;
  const auto& given = tok->get_ref<const std::string&>();
  // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its running time does not
  // depend on where the bytes differ, so timing tells nothing about how much of a guess was right.
  if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "call") {
    Json id = msg.value("id", Json());
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string()) {
      deliver(page::resultMessage(id, qv::fail("missing method")));
      return;
    }
    // Missing and null arguments both become an empty list; any other non-array is answered with
    // an error instead of being wrapped.
    Json args = msg.value("args", Json::array());
    if (args.is_null()) args = Json::array();
    if (!args.is_array()) {
      deliver(page::resultMessage(id, qv::fail("args must be an array")));
      return;
    }
    startCall(std::move(id), m->get<std::string>(), std::move(args));
  } else if (kind == "ready") {
    std::function<void(WindowContext)> hook;
    {
      std::lock_guard lock(mu);
      hook = bindings.domReady;
    }
    // Can run again after a page reload. It is not marked as startup, so a quit does not wait for
    // it.
    startHook(std::move(hook), "domReady", false);
  } else if (kind == "openURL") {
    auto u = msg.find("url");
    auto id = msg.find("id");
    // Without an id the request is one-way: a bad url is then dropped in silence, while with an id
    // it is answered with an error.
    Json replyId = id != msg.end() ? Json(*id) : Json(nullptr);
    if (u != msg.end() && u->is_string()) openExternal(u->get<std::string>(), replyId);
    else if (!replyId.is_null()) deliver(page::resultMessage(replyId, qv::fail("url must be a string")));
  }
}

// ------------------------------------------------------------------ GTK callbacks

namespace {

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *refOf(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string_view> body;
  std::string path;
  if (auto p = pagePath(uri ? uri : "", s.options.startPage)) {
    path = std::move(*p);
    body = resources::find(s.options.pageRoot + path);
  }
  if (!body) {
    static const char notFound[] = "404 not found";
    // The - 1 leaves the terminating zero out of the body.
    finishResponse(request, notFound, sizeof notFound - 1, "text/plain; charset=utf-8", 404, "Not Found");
    return;
  }
  finishResponse(request, body->data(), body->size(), page::contentType(path), 200, "OK");
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge posts strings; other values are dropped before any parsing.
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  refOf(data)->handleMessage(message);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // Returning FALSE leaves response decisions to the engine's default. TRUE means the decision has
  // been made here, so each such path must first call use or ignore.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = raw ? raw : "";
  // The developer service's pages, in the frame and in the windows it opens ("create").
  if (refOf(data)->inFrameOrigin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // about:blank and about:srcdoc load nothing from anywhere.
    if (uri.starts_with(kSchemePrefix) || uri == "about:blank" || uri == "about:srcdoc") {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A refused web address goes to the browser only when the user clicked a link. A redirect or a
    // script that navigates by itself must not start the browser, so it is just logged.
    bool userLink = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
    if (userLink && page::isWebURL(uri)) refOf(data)->openExternal(uri);
    else log::info("shell: refused navigation to " + log::redactURL(uri));
    return TRUE;
  }
  // Any other new window is never ours to open.
  webkit_policy_decision_ignore(decision);
  // The page's attempt to open a window on a web address becomes a browser tab; other schemes are
  // dropped.
  if (page::isWebURL(uri)) refOf(data)->openExternal(uri);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView* parent, WebKitNavigationAction* action, gpointer data);
void setWindowIcon(GtkWindow* window);

// A window of the developer service's pages, in a view related to the opener's, so it has
// the same cookies and never passes a "#token=" address to another program.
void onStudioViewReady(WebKitWebView* view, gpointer) {
  // The window is built at ready-to-show and not in onCreate, so a view that turns out to serve
  // just a download can be closed before anything appears on screen.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "QuorvixStudio");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  setWindowIcon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
}

void onStudioViewClose(WebKitWebView* view, gpointer) {
  // For a view that was never put in a window this returns the view itself, which is not a
  // GtkWindow, so the view alone is destroyed.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  else gtk_widget_destroy(GTK_WIDGET(view));
}

void onStudioViewLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A committed load means the view has content to show. onDownloadStarted reads this mark to tell
  // a real window from one opened just for a download.
  if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), "qv-shown", GINT_TO_POINTER(1));
}

GtkWidget* onCreate(WebKitWebView* parent, WebKitNavigationAction* action, gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (raw && refOf(data)->inFrameOrigin(raw)) {
    // The engine requires the new view to be related to its opener. It gets the same policy and
    // create handlers, so its navigations and the windows it opens in turn follow the same rules
    // as the main view.
    GtkWidget* child = webkit_web_view_new_with_related_view(parent);
    g_object_set_data(G_OBJECT(child), "qv-studio-window", GINT_TO_POINTER(1));
    connectSignal(child, "decide-policy", onDecidePolicy, refOf(data));
    connectSignal(child, "create", onCreate, refOf(data));
    g_signal_connect(child, "ready-to-show", G_CALLBACK(onStudioViewReady), nullptr);
    g_signal_connect(child, "close", G_CALLBACK(onStudioViewClose), nullptr);
    g_signal_connect(child, "load-changed", G_CALLBACK(onStudioViewLoad), nullptr);
    return child;
  }
  if (raw && page::isWebURL(raw)) refOf(data)->openExternal(raw);
  // Null tells the engine that no window was made.
  return nullptr;
}

// The framed service's pages are cross-site to the window's own page, so the engine never
// sends their strict same-site cookie, not even on the top-level download window they open
// themselves. Every view of this context shows only our pages (other navigations are
// refused), so within it the cookie is kept as lax: it rides on those top-level loads, and
// the service still checks that they come from its own origin.
struct CookieRead {
  // Keeps State alive while the engine reads the cookies asynchronously.
  StateRef state;
  WebKitCookieManager* manager;
};

void onFrameCookiesRead(GObject*, GAsyncResult* result, gpointer data) {
  // Takes ownership at once, so the early return on an error frees the request too.
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* err = nullptr;
  GList* cookies = webkit_cookie_manager_get_cookies_finish(read->manager, result, &err);
  if (err) {
    log::info(std::string("shell: cannot read the service's cookies: ") + err->message);
    g_error_free(err);
    return;
  }
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    // Skipping cookies that are not strict also ends the cycle: adding the lax copy raises
    // "changed" again, which leads to another read, and that one finds nothing strict left to
    // replace.
    if (soup_cookie_get_same_site_policy(cookie) != SOUP_SAME_SITE_POLICY_STRICT) continue;
    // The list owns its cookies, so a copy is altered and stored; the original is freed with the
    // list.
    SoupCookie* lax = soup_cookie_copy(cookie);
    soup_cookie_set_same_site_policy(lax, SOUP_SAME_SITE_POLICY_LAX);
    webkit_cookie_manager_add_cookie(read->manager, lax, nullptr, nullptr, nullptr);
    soup_cookie_free(lax);
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

void onCookiesChanged(WebKitCookieManager* manager, gpointer data) {
  std::string origin;
  {
    auto& s = *refOf(data);
    std::lock_guard lock(s.mu);
    // Copied out so that the lock is not held while the engine is called.
    origin = s.frameOrigin;
  }
  if (origin.empty()) return;
  webkit_cookie_manager_get_cookies(manager, (origin + "/").c_str(), nullptr, onFrameCookiesRead,
                                    new CookieRead{refOf(data), manager});
}

// Downloads go to the user's download folder, under a name not yet taken there.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path dir = special ? special : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // filename() drops folder parts, so a suggested "a/b.txt" is stored as "b.txt" in the download
  // folder. The next line replaces the names that would mean a folder.
  std::string name = std::filesystem::path(suggested && *suggested ? suggested : "download").filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  std::filesystem::path target = dir / name;
  std::string stem = target.stem().string(), ext = target.extension().string();
  // "a.pdf" becomes "a (1).pdf", then "a (2).pdf". Just the last extension is split off, so
  // "x.tar.gz" becomes "x.tar (1).gz".
  for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n)
    target = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  // FALSE hands the choice of destination back to the engine.
  if (!uri) return FALSE;
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  // A studio window opened only for a download has nothing to show.
  WebKitWebView* view = webkit_download_get_web_view(download);
  // Both marks are needed: the first keeps the main window from being closed by its own downloads,
  // the second spares a studio window that already shows a page.
  if (view && g_object_get_data(G_OBJECT(view), "qv-studio-window") && !g_object_get_data(G_OBJECT(view), "qv-shown"))
    onStudioViewClose(view, nullptr);
}

// The page's alert and confirm boxes as the studio's own dialog: its title, its buttons in the
// page's language, the window's theme, over the window. Prompts and leave-page questions stay
// the engine's (the page asks neither).
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE lets the engine show its own dialog for the other kinds.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWindow* parent = nullptr;
  {
    auto& s = *refOf(data);
    std::lock_guard lock(s.mu);
    if (s.window) parent = GTK_WINDOW(s.window);
  }
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const char* message = webkit_script_dialog_get_message(dialog);
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), kDialogTitle);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  // Turns a nested loop until the user answers. The page's script stands still meanwhile, while
  // posted tasks and signals keep running.
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // An alert has no answer to give back. Closing the box or pressing Escape yields another
  // response than OK, so it counts as a refusal.
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& s = *refOf(data);
  if (s.options.hideOnClose) gtk_widget_hide(widget);
  else s.beginQuit();
  // TRUE keeps GTK from destroying the window. A hidden window can be shown again, and on a quit
  // run itself destroys it after the loop has ended.
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::info("shell: web process ended (" +
            std::string(reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                            : "terminated") +
            ")");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log::info("shell: page load failed: " + log::redactURL(uri ? uri : "") + ": " + (error ? error->message : ""));
  // FALSE leaves the engine's own error page in place.
  return FALSE;
}

gboolean onQuitSignal(gpointer data) {
  // GLib calls this from the loop and not inside the signal handler, so taking the mutex is
  // allowed here.
  refOf(data)->requestQuit();
  // Keeps the source installed, so a second signal during shutdown does not kill the process, and
  // run still has a source to remove.
  return G_SOURCE_CONTINUE;
}

// Does the work of deleteRef for the places where GLib passes no closure argument.
void deleteRefNotify(gpointer data) { delete static_cast<StateRef*>(data); }

void setWindowIcon(GtkWindow* window) {
  auto icon = resources::find("resources/icon.png");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool okWrite = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data()), icon->size(), &err);
  // The loader must be closed before it is released, even after a failed write. In that case no
  // error pointer is passed, since err is already set and GLib wants an empty one.
  bool okClose = gdk_pixbuf_loader_close(loader, okWrite ? &err : nullptr);
  if (okWrite && okClose) {
    // The loader owns the pixbuf and the window takes its own reference, so this has to come
    // before the loader is released.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    log::info(std::string("shell: window icon unreadable: ") + (err ? err->message : "unknown"));
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
}

// Creates missing parents as well, but restricts just the last folder to its owner. The mode is
// applied to a folder that already existed too.
Status makeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("cannot create " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0700);
  return ok();
}

}  // namespace

// ------------------------------------------------------------------ the shell

GtkShell::GtkShell(GtkShellOptions options)
    : options_(options), state_(std::make_shared<State>()) {}

GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> makeGtkShell(GtkShellOptions options) { return std::make_shared<GtkShell>(options); }

bool gtkDisplayAvailable() {
  if (!displayNamed()) return false;
  // Callers on several threads take turns in initialising GTK.
  static std::mutex mu;
  std::lock_guard lock(mu);
  return gtk_init_check(nullptr, nullptr);
}

Result<std::string> GtkShell::webRuntimeVersion() {
  // Asks the loaded library for its version, so it needs neither a display nor a prior run.
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

void GtkShell::requestQuit() { state_->requestQuit(); }

// Builds the context, the view and the window in that order, then blocks in the GTK loop until a
// quit. The calling thread becomes the GTK thread and must be the one that uses the widgets
// throughout.
Status GtkShell::run(const WindowOptions& options, ShellBindings bindings) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.ran) return fail("the window has already run");
    // Set before the checks that can fail, so a shell whose run failed cannot be run again; a new
    // one has to be made.
    s.ran = true;
  }
  if (!displayNamed() || !gtk_init_check(nullptr, nullptr)) return fail("cannot open the display for the window");
  auto token = crypto::randomHex(32);
  if (!token) return fail(token.error());

  std::string dataDir, cacheDir;
  if (!options.dataDir.empty()) {
    dataDir = options.dataDir + "/data";
    cacheDir = options.dataDir + "/cache";
    for (auto& dir : {dataDir, cacheDir})
      if (auto st = makeFolder(dir); !st) return fail(st.error());
  }

  {
    // Filled in before any handler is connected, since the scheme, message and policy handlers
    // read these fields as soon as the page loads.
    std::lock_guard lock(s.mu);
    s.options = options;
    s.bindings = std::move(bindings);
    s.token = *token;
    s.runtime = std::make_shared<GtkRuntime>(state_);
  }

  // Lives until run returns, so error boxes from other threads are routed to this loop from here
  // on, and those still queued at the end are dropped by its destructor.
  LoopRegistration loop;

  WebKitWebsiteDataManager* manager =
      dataDir.empty() ? webkit_website_data_manager_new(nullptr)
                      : webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                        "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "quorvix", onSchemeRequest, new StateRef(state_),
                                         deleteRefNotify);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Without these two registrations the engine treats the page as an insecure origin and refuses
  // fetch() calls to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorvix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvix");
  // The window shows only our pages: the framed developer service's cookie is not a
  // tracker's, and its pages need it for their plain links and downloads.
  WebKitCookieManager* cookies =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  connectSignal(cookies, "changed", onCookiesChanged, state_);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard.
  connectSignal(content, "script-message-received::quorvix", onScriptMessage, state_);
  webkit_user_content_manager_register_script_message_handler(content, "quorvix");
  // Together with the top-frame setting below, this keeps the script and its token away from the
  // framed service's pages.
  static const gchar* const allowList[] = {"quorvix://*/*", nullptr};
  std::string script = bridgeScript(s.token);
  WebKitUserScript* userScript =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, userScript);
  webkit_user_script_unref(userScript);

  GtkWidget* viewWidget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(viewWidget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const char* devtools = std::getenv("QUORVIX_DEVTOOLS");
  // Just the exact value "1" turns the inspector on.
  webkit_settings_set_enable_developer_extras(settings, devtools && std::string_view(devtools) == "1");
  // A script can open a window only in answer to a user's action.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GDK wants channels from 0 to 1: 20 becomes about 0.078.
  GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0, options.alpha};
  webkit_web_view_set_background_color(view, &background);
  connectSignal(view, "decide-policy", onDecidePolicy, state_);
  connectSignal(view, "create", onCreate, state_);
  connectSignal(view, "web-process-terminated", onWebProcessTerminated, state_);
  connectSignal(view, "load-failed", onLoadFailed, state_);
  connectSignal(view, "script-dialog", onScriptDialog, state_);

  // The page is dark; the window's own dialogs follow it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  setWindowIcon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), viewWidget);
  connectSignal(window, "delete-event", onDelete, state_);

  bool quitEarly;
  {
    // Publishing the widgets, setting live and reading quitRequested form one step. From here on
    // post accepts tasks, though none runs before gtk_main starts.
    std::lock_guard lock(s.mu);
    s.window = window;
    s.view = view;
    s.live = true;
    quitEarly = s.quitRequested;
  }
  // Posted and not called directly: it has to run inside gtk_main, because a loop that has not
  // started cannot be ended. By then the startup hook has been started below, and beginQuit's
  // worker waits for it.
  if (quitEarly) s.post([](State& st) { st.beginQuit(); });

  guint termSource = g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGTERM, onQuitSignal, new StateRef(state_),
                                            deleteRefNotify);
  guint intSource = g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, onQuitSignal, new StateRef(state_),
                                           deleteRefNotify);

  std::string start = std::string(kAppOrigin) + options.startPage;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  {
    std::function<void(WindowContext)> hook;
    {
      std::lock_guard lock(s.mu);
      hook = s.bindings.startup;
    }
    // Started after live is set, so what the hook emits or shows is queued for the loop and not
    // discarded.
    s.startHook(std::move(hook), "startup", true);
  }

  // Returns once beginQuit's worker has run the shutdown hook and queued gtk_main_quit.
  gtk_main();

  // Removed first, so no signal can ask for a quit while the window is being taken down.
  g_source_remove(termSource);
  g_source_remove(intSource);
  {
    std::lock_guard lock(s.mu);
    // From here on post discards new tasks and runTask skips those already queued, so nothing
    // touches the widgets destroyed below.
    s.live = false;
    s.window = nullptr;
    s.view = nullptr;
    // The hooks and the context may hold each other; nothing runs them from here on.
    s.bindings = {};
    s.runtime.reset();
  }
  // The window takes the view with it; the content manager and the context are released afterwards
  // because the view uses both. The loop that follows turns at most 1000 times, so a source that
  // is always ready cannot hold up the exit.
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  // Let queued tasks (now no-ops) and the window's teardown run.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return ok();
}

// Shows the box in one of three ways: directly when called on the loop's thread, through a queued
// task when another thread runs the loop, or on the calling thread when no loop is registered. It
// returns once the box is closed or cannot be shown.
void GtkShell::showError(const std::string& caption, const std::string& text) {
  if (!displayNamed()) return;
  auto& gate = dialogGate();
  std::unique_lock lock(gate.mu);
  for (;;) {
    if (gate.loopActive) {
      // Waiting for a task on one's own loop would never end, so the box runs right here, with the
      // lock released for its nested loop.
      if (gate.loopThread == std::this_thread::get_id()) {
        lock.unlock();
        runErrorDialog(caption, text);
        return;
      }
      auto req = std::make_shared<DialogRequest>();
      req->caption = caption;
      req->text = text;
      // Clears out requests that are finished, so the list does not grow with each box.
      std::erase_if(gate.pending, [](const std::weak_ptr<DialogRequest>& w) { return w.expired(); });
      gate.pending.push_back(req);
      // Queued with the lock held: dialogTask cannot change the phase until wait_for releases it,
      // so its notice is not missed.
      g_idle_add_full(G_PRIORITY_DEFAULT, dialogTask, new std::shared_ptr<DialogRequest>(req),
                      [](gpointer p) { delete static_cast<std::shared_ptr<DialogRequest>*>(p); });
      bool moved = gate.cv.wait_for(lock, options_.dialogWaitLimit,
                                    [&] { return req->phase != DialogRequest::queued; });
      if (!moved) {
        // Marked under the lock, so a task that reaches the loop later sees it and shows nothing.
        req->phase = DialogRequest::dropped;
        log::info("shell: the window loop did not take the error box in time");
        return;
      }
      if (req->phase == DialogRequest::dropped) return;
      // No limit here: the box is on screen, and the user may take as long as needed to close it.
      gate.cv.wait(lock, [&] { return req->phase == DialogRequest::closed; });
      return;
    }
    if (!gate.fallbackBusy) break;
    // After waking, the loop starts over, because a window loop may have registered itself in the
    // meantime and must then take the box.
    gate.cv.wait(lock);
  }
  // No loop runs: show the box on this thread, one at a time.
  gate.fallbackBusy = true;
  // fallbackBusy now keeps other callers and LoopRegistration waiting, so the mutex need not be
  // held while the box is open.
  lock.unlock();
  if (gtk_init_check(nullptr, nullptr)) {
    runErrorDialog(caption, text);
    // No loop will run after this, so the pending events are handled here and the requests
    // flushed; otherwise the closed box could stay on the screen.
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }
  lock.lock();
  gate.fallbackBusy = false;
  lock.unlock();
  // Wakes both the callers waiting for their turn and a run that waits to register its loop.
  gate.cv.notify_all();
}

}  // namespace qv
