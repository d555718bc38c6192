#pragma once
// The developer workspace service's core: the browser workspace's HTTP and WebSocket server,
// the projects below its root, the one project run and the jobs that outlive a request. The
// route families sit above it and are mounted in one place, workspace/routes.h.
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/web_server.h"
#include "runtimes/python_environment.h"
#include "runtimes/python_tools.h"
#include "workspace/app_export_progress.h"
#include "workspace/editor_shortcuts.h"

namespace Poco::Net {
class ServerSocket;
}  // namespace Poco::Net

namespace qv {

class androidLogStreams;

// ---------------------------------------------------------------- limits and names

inline constexpr int developerPort = 9090;
// Where a debugging run's debugger waits for its client, on loopback.
inline constexpr int developerDebugPort = 5678;
inline constexpr std::chrono::seconds developerHeaderLimit{5};
inline constexpr std::chrono::seconds developerCloseLimit{3};
inline constexpr std::chrono::seconds languageServerStopWait{5};
// How long stop waits for a killed run to end.
inline constexpr std::chrono::seconds developerStopLimit{5};
// How long a run's output is still read after its interpreter ended: a child it left behind
// may hold the pipe for ever.
inline constexpr std::chrono::seconds developerRunDrainLimit{2};
// How often a run-log stream looks at the ring when nothing woke it.
inline constexpr std::chrono::milliseconds developerLogTick{150};
// How long one send of a reply may wait for a stalled reader, so it cannot hold a lock or a
// worker for ever.
inline constexpr std::chrono::seconds developerReplySendTimeout{30};
// How long an SDK tool's start waits to see whether the tool dies at once.
inline constexpr std::chrono::milliseconds sdkToolStartWait{900};
inline constexpr size_t developerBodyLimit = 2 * 1024 * 1024;
inline constexpr size_t projectFileLimit = 2000;
// Connections of busy clients; those that passed a token check (long-lived WebSockets among
// them) get their own allowance on top, and connections beyond both wait in the queue.
inline constexpr int developerBusyClients = 64;
inline constexpr int developerWebSocketAllowance = 64;
inline constexpr int developerQueuedConnections = 1024;
// New connections let in to show their request while strangers hold every place of theirs:
// a browser opens at most six at once to one address, so this leaves room for the page's
// requests and for a second tab.
inline constexpr int developerProbationConnections = 16;
// After its limit, close cancels what is still at work and waits this much longer for the
// handlers to notice; then it stops waiting.
inline constexpr std::chrono::seconds developerCancelGrace{2};
inline constexpr const char* developerTokenCookie = "quorvix_dev_token";
// The route probe's target: any public address serves, no packet leaves.
inline constexpr const char* developerRouteProbeTarget = "1.1.1.1";

inline constexpr const char* developerNotStarted = "开发服务尚未启动";
inline constexpr const char* developerTokenInvalid = "开发访问凭证无效";

// The access URLs handed to the main window.
struct DeveloperInfo {
  std::string localUrl;
  std::string lanUrl;
  std::string error;
  nlohmann::ordered_json toJSON() const;
};

// One project of the list.
struct developerProject {
  std::string name;
  std::string updated;  // the folder's modification time, local RFC 3339
  std::string icon;     // a data URL of res/img/logo.ico, or empty
  std::int64_t updatedNanos = 0;  // the same time, for ordering (not sent)
  nlohmann::ordered_json toJSON() const;
};

// One entry of a project's file list.
struct developerFile {
  std::string path;
  bool isDir = false;
  nlohmann::ordered_json toJSON() const;
  bool operator==(const developerFile&) const = default;
};

// One project creation job; an environment creation job has no name and, once done, the
// new environment's id.
struct projectCreationStatus {
  std::string id;
  std::string name;
  std::string stage;
  int percent = 0;
  bool done = false;
  std::string error;
  std::string environmentId;
  nlohmann::ordered_json toJSON() const;
};

// A copy of the run state: whether a project process runs, the log owner, the ring and the
// number of lines dropped before its first.
struct developerStatus {
  bool running = false;
  std::string project;
  std::vector<std::string> log;
  std::uint64_t logStart = 0;
  nlohmann::ordered_json toJSON() const;
};

inline constexpr size_t developerLogLines = 500;

// The body of a workspace API request: every key a text, a missing one empty.
struct workspaceRequest {
  std::string id;
  std::string alias;
  std::string name;
  std::string pythonVersion;
  std::string environmentId;
  std::string project;
  std::string path;
  std::string content;
  std::string expectedHash;
  std::string tool;
  // Binds the keys; one of another type is the reader's mismatch, which makes the body invalid.
  void bind(json::Reader& r);
};

// The largest file the workspace API reads or saves.
inline constexpr size_t workspaceFileLimit = 2 * 1024 * 1024;

// Appends lines to a ring of developerLogLines, counting what falls off its front in
// logStart; the caller holds the ring's lock.
void appendRingLocked(std::deque<std::string>& log, std::uint64_t& logStart,
                      const std::vector<std::string>& lines);

// One live language-server bridge. stop acts once: it closes the socket and ends the
// server's process tree.
struct pythonLSPSession {
  std::shared_ptr<Process> cmd;
  std::shared_ptr<web::WebSocketSession> conn;
  std::shared_ptr<std::promise<void>> doneSignal = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = doneSignal->get_future().share();
  std::once_flag stopOnce;

  void stop();
};

// A network interface as the LAN address lookup sees it; addresses in text form, IPv6 ones
// included ("::ffff:10.0.0.2").
struct networkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool readable = true;  // false: its address list could not be read
  std::vector<std::string> addresses;
};

// The address in dotted decimal when it is IPv4 (or IPv4 in IPv6 form) and private.
std::optional<std::string> privateIPv4(std::string_view address);
// The local address the system would use towards target:80 (UDP connect; nothing is sent).
std::optional<std::string> routeProbe(const std::string& target);
// The machine's interfaces in the order the system lists them.
std::vector<networkInterface> systemInterfaces();

class developerService;

// Creates a project folder with its environment, reporting (stage, percent).
using projectCreator = std::function<Status(developerService& service, const std::string& name,
                                            const std::string& pythonVersion,
                                            const std::string& environmentId,
                                            const pythonProgress& progress)>;

struct developerServiceOptions {
  // 0: any free port at once. The fallback after a taken port is always any free port.
  int port = developerPort;
  // Tests give 127.0.0.1; the studio listens on every interface.
  std::string host = "0.0.0.0";
  std::chrono::milliseconds headerLimit = developerHeaderLimit;
  std::chrono::milliseconds closeLimit = developerCloseLimit;
  std::chrono::milliseconds languageServerWait = languageServerStopWait;
  std::chrono::milliseconds stopLimit = developerStopLimit;
  std::chrono::milliseconds runDrainLimit = developerRunDrainLimit;
  std::chrono::milliseconds logTick = developerLogTick;
  std::chrono::milliseconds replySendTimeout = developerReplySendTimeout;
  std::chrono::milliseconds cancelGrace = developerCancelGrace;
  // The loopback port a debugging run's debugger listens on.
  int debugPort = developerDebugPort;
  // How long an SDK tool start waits to see whether the tool dies at once.
  std::chrono::milliseconds sdkToolWait = sdkToolStartWait;
  // The page tree the static routes and the landing page serve, by path inside it
  // ("website/index.html"); none: the embedded "frontend/dist". What it gives must stay valid
  // while the service runs: a slow reply goes on after its handler.
  std::function<std::optional<std::string_view>(std::string_view path)> pageTree;
  // The LAN address lookup's two sources; none: the system's.
  std::function<std::optional<std::string>()> routeProbe;
  std::function<std::vector<networkInterface>()> interfaces;
  // The program's environment, the base of every child's; none: this process's own.
  std::function<EnvList()> environ;
  // Passed to the service's environment manager.
  pythonEnvironmentOptions environments;
  pythonToolOptions tools;
  // Creates the project of a creation job.
  projectCreator createProject;
};

using developerHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
// The same route's reply to a plain GET or HEAD, made without a worker; nothing leaves it to
// the full handler.
using developerQuickHandler = std::function<std::optional<web::QuickReply>(const web::QuickRequest&)>;

// A longest-prefix route table: a pattern ending in "/" takes every path below it, any other
// pattern only its own path.
class developerRouter {
 public:
  void handle(std::string pattern, developerHandler handler);
  // A quick answer beside the handler of the same pattern.
  void handleQuick(std::string pattern, developerQuickHandler handler);
  // The handler for a request path (without query), or nullptr.
  const developerHandler* match(std::string_view path) const;
  // The quick answer of the pattern match picks, or nullptr.
  const developerQuickHandler* matchQuick(std::string_view path) const;
  // The pattern that match would pick, or empty.
  std::string matchPattern(std::string_view path) const;

 private:
  std::map<std::string, developerHandler, std::less<>> routes_;
  std::map<std::string, developerQuickHandler, std::less<>> quick_;
};

class developerService : public std::enable_shared_from_this<developerService> {
 public:
  using dependencyInstallerFn = std::function<Status(const std::string& project, const std::string& python,
                                                     const nlohmann::json& options,
                                                     const std::vector<std::string>& requirements)>;
  using dependencyUninstallerFn = std::function<Status(const std::string& project, const std::string& python,
                                                       const std::vector<std::string>& names)>;
  struct removalPlan {
    std::vector<std::string> removable;
    std::map<std::string, std::vector<std::string>> stillNeeded;
  };
  using dependencyRemovalResolverFn =
      std::function<Result<removalPlan>(const std::string& python, const std::vector<std::string>& names)>;

  ~developerService();
  developerService(const developerService&) = delete;
  developerService& operator=(const developerService&) = delete;

  // ------------------------------------------------------------ fields, in declared order
  // The user's editor shortcuts, from the studio's settings; the defaults when unset.
  std::function<EditorShortcuts()> editorShortcuts;
  std::string root;
  std::string python;
  std::string sdkSource;
  // The isolated language server and debugger of envs' interpreters; declared first so the
  // manager, whose creations call it, goes first.
  std::unique_ptr<pythonDevelopmentTools> developmentTools;
  std::unique_ptr<pythonEnvironmentManager> envs;
  std::function<Result<pythonEnvironment>(const std::string& version)> environmentFactory;
  std::function<Result<pythonEnvironment>(const std::string& version, const pythonProgress& progress)>
      environmentProgressFactory;
  // Written by start before the first request is served; never changes afterwards.
  std::string token;
  std::unique_ptr<Poco::Net::ServerSocket> listener;
  std::unique_ptr<web::Server> server;
  std::optional<Error> startErr;

  std::mutex filesMu;
  std::mutex lspMu;
  std::map<std::string, std::shared_ptr<pythonLSPSession>> lspSessions;
  std::mutex createMu;
  // The creation jobs live in a table the job threads share, so a job that ends after the
  // service never writes freed memory.
  struct creationTable {
    std::shared_mutex mu;
    std::map<std::string, projectCreationStatus> jobs;
  };
  std::shared_ptr<creationTable> creations = std::make_shared<creationTable>();
  std::shared_mutex& creationMu = creations->mu;
  // Environment creations polled by the editor, apart from the project creations.
  std::shared_ptr<creationTable> environmentCreations = std::make_shared<creationTable>();

  std::mutex dependencyMu;
  dependencyInstallerFn dependencyInstaller;
  dependencyUninstallerFn dependencyUninstaller;
  dependencyRemovalResolverFn dependencyRemovalResolver;

  mutable std::mutex mu;
  std::shared_ptr<Process> cmd;
  // The project the running process belongs to; the log owner may be another project.
  std::string runProject;
  std::shared_ptr<std::promise<void>> runDone;
  std::shared_future<void> runEnded;  // runDone's, for every waiter
  // Set when stop or close killed the running process: its end then reads as exit code 1.
  bool runKilled = false;
  int debugPort = 0;
  // A debugging run's mark in its environment. The debugger's adapter takes it along when it
  // leaves the run's process tree, and is found by it once the run is over.
  std::string debugMark;
  // The mark of an ended debugging run whose adapter still serves a page: the last relay's
  // end, the next debugging run or close ends that adapter.
  std::string debugLeftover;
  int debugRelays = 0;  // the pages relayed on "/dap/"
  std::string project;
  // A deque: a full ring drops one line from its front for every line added.
  std::deque<std::string> log;
  std::uint64_t logStart = 0;

  // The open run-log streams; appendLog wakes them and close ends them.
  std::shared_ptr<androidLogStreams> logStreams;

  // Told the lines of each batch the ring takes, in order (a run's output comes in batches).
  std::function<void(const std::string& project, std::span<const std::string> lines)> onLog;
  std::function<void(const std::string& project, int exitCode)> onExit;
  // Prepares an AI project's own environment before its run, reporting progress: bound to
  // prepareAIRuntime; tests may put another in its place.
  std::function<Status(const Ctx& ctx, const std::string& project, const pythonProgress& progress)> ensureAIRuntime;

  mutable std::mutex runtimeContextMu;
  // Each project's registrations in order, the last one in force; each is removed by its own
  // restore, in whatever order they end.
  std::map<std::string, std::vector<std::pair<std::uint64_t, Ctx>>> runtimeContexts;
  std::uint64_t runtimeContextSerial = 0;
  std::function<Result<pythonEnvironment>(const Ctx& ctx, const std::string& version, const pythonProgress& progress)>
      runtimeEnvironmentFactory;
  std::string exportBaseDir;
  std::string exportRuntimeDir;
  std::shared_mutex exportMu;
  std::map<std::string, appExportProgress> exports;

  // ------------------------------------------------------------ lifecycle and listener
  Status start();
  void close();
  DeveloperInfo info() const;
  // The actual port, 0 without listener.
  int port() const;
  std::string localIPv4() const;

  // Where the route table (workspace/routes.h) mounts the route families; before start.
  developerRouter& routes() { return router_; }
  void handle(std::string pattern, developerHandler handler) { router_.handle(std::move(pattern), std::move(handler)); }

  // The handler of "/": the landing page, else 404.
  void page(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);
  // The handler of "/website/" and "/assets/".
  void staticFiles(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);
  // What page and staticFiles answer to a GET or HEAD of a page or file that exists (200 or
  // 304), built here for both them and the server's event loop; nothing for the rest.
  std::optional<web::QuickReply> pageReply(std::string_view target) const;
  std::optional<web::QuickReply> staticReply(std::string_view target, std::string_view ifNoneMatch) const;
  // The handler of "/api/": the workspace page's JSON interface.
  void api(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

  // ------------------------------------------------------------ token checks
  // tokenForms admits the query and cookie forms: true only for GET of a download route.
  bool androidAuthorized(const Poco::Net::HTTPRequest& req, bool tokenForms) const;
  bool androidCookie(const Poco::Net::HTTPRequest& req) const;
  bool webSocketAuthorized(const Poco::Net::HTTPRequest& req, bool tls = false) const;
  // "Bearer <token>" exactly, as sent, for the workspace API.
  bool bearerAuthorized(const Poco::Net::HTTPRequest& req) const;
  // Whether the request carries the token in any of its forms (bearer, query, cookie),
  // wherever it is accepted: what lets a connection in when strangers fill the service.
  bool presentsToken(const Poco::Net::HTTPRequest& req) const;

  // ------------------------------------------------------------ projects and files
  Result<std::string> projectPath(const std::string& name) const;
  Result<std::string> filePath(const std::string& projectName, const std::string& relativePath) const;
  Result<std::vector<developerProject>> projects() const;
  Status deleteProject(const std::string& name);
  Result<std::vector<developerFile>> files(const std::string& projectName) const;
  Result<projectCreationStatus> startProjectCreation(const std::string& name, const std::string& pythonVersion,
                                                     const std::string& environmentId);
  Result<projectCreationStatus> creationStatus(const std::string& id) const;
  // An environment of that version made on a thread of its own, its stages kept for polling.
  Result<projectCreationStatus> startEnvironmentCreation(const std::string& pythonVersion);
  Result<projectCreationStatus> environmentCreationStatus(const std::string& id) const;

  // ------------------------------------------------------------ the run and its log
  developerStatus status() const;
  // Adds a line to the ring of the current log owner, then tells onLog (no lock held).
  void appendLog(const std::string& line);
  // The same for several lines at once, in order, under one lock.
  void appendLogLines(const std::vector<std::string>& lines);
  // A line of the project's own (its dependency sync, its environment preparation): added and
  // told to onLog only while the project owns the log, so a log never carries the lines of
  // another project whose work overlaps its run.
  void appendProjectLog(const std::string& project, const std::string& line);
  // Makes the project the log owner, unless a process runs: its output keeps its owner.
  void setLogOwner(const std::string& project);
  // The registered cancellation context of a project, else the service's own (close ends it).
  Ctx projectRuntimeContext(const std::string& project) const;
  // Registers ctx for the project; the function returned puts back what was registered
  // before (registrations nest), or removes the entry.
  std::function<void()> setProjectRuntimeContext(const std::string& project, const Ctx& ctx);
  // Empty for AI projects (they run on the SDK of their own environment), else sdkSource.
  std::string projectSDKSource(const std::string& project) const;

  // Defined with the runs: the entry file of a project folder.
  Result<std::string> runnableEntry(const std::string& project, const std::string& folder, bool packageMode) const;
  // Starts the project's process; returns once it runs.
  Status runEntry(const std::string& project, bool packageMode, bool debug);
  Status runPreparedEntry(const std::string& project, bool packageMode, bool debug);
  // Kills the running process and waits for its run to end (at most 5 s).
  Status stop();

  // Defined with the dependency sync: brings the project's environment in line with its
  // build file, logging through appendLog.
  Status ensureProjectDependencies(const std::string& project, const std::string& folder,
                                   const std::string& python);
  // The folder of the isolated debugger (may be empty when the project's own one works).
  Result<std::string> isolateDebugTool(const std::string& project, const std::string& folder,
                                       const std::string& python);
  Result<std::string> isolateLanguageServer(const std::string& project, const std::string& folder,
                                            const std::string& python);

  // ------------------------------------------------------------ language-server sessions
  void registerLanguageServer(const std::string& projectName, const std::shared_ptr<pythonLSPSession>& session);
  void unregisterLanguageServer(const std::string& projectName, const std::shared_ptr<pythonLSPSession>& session);
  void stopLanguageServer(const std::string& projectName);
  void stopAllLanguageServers();

  // ------------------------------------------------------------ interpreters, bindings, creation
  // The bound environment's interpreter; without a binding the default interpreter, except
  // for AI projects.
  Result<std::string> pythonForProject(const std::string& project) const;
  // The bound environment, with the build file's Python section brought in line with it.
  Result<pythonEnvironment> projectEnvironment(const std::string& project) const;
  Status bindProjectEnvironment(const std::string& project, const std::string& environmentId) const;
  // Rewrites build.qv's "python" section for the version unless it already says so.
  Status syncProjectPythonConfig(const std::string& project, const std::string& version) const;
  Result<std::string> sdkToolPythonForProject(const std::string& project) const;
  // Removes an environment no listed project is bound to.
  Status deleteEnvironment(const std::string& id) const;
  // Makes a project from the template on a chosen or a new environment, under createMu.
  Status createProjectWithProgress(const std::string& name, const std::string& pythonVersion,
                                   const std::string& environmentId, const pythonProgress& progress);

  // The interpreter of an AI project's bound environment when it may be used without a
  // preparation (binding, version and dependencies current); defined with the AI Python calls.
  Result<std::string> aiPythonForProject(const std::string& project) const;

  // The program's environment as the service's children start from it.
  EnvList programEnviron() const;
  const developerServiceOptions& options() const { return options_; }

 private:
  friend std::shared_ptr<developerService> newDeveloperCore(const std::string&, const std::string&,
                                                            developerServiceOptions);
  explicit developerService(developerServiceOptions options);
  void serve(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);
  std::optional<std::string_view> pageFile(std::string_view path) const;

  developerServiceOptions options_;
  // Cancelled by close: the service's long operations (language-server and debugger
  // installs, environment creations, dependency installs) derive from it.
  Ctx lifetime_ = Context::withCancel(Context::background());
  developerRouter router_;
  std::atomic<bool> closed_{false};
  std::atomic<int> activeRequests_{0};
};

// The service's core over projectsRoot (<data>/projects) with the service runtime's
// interpreter as default: no route mounted and no hook of a route family bound (the route
// table's newDeveloperService does both); nothing is created or tested yet.
std::shared_ptr<developerService> newDeveloperCore(const std::string& projectsRoot,
                                                   const std::string& serviceRuntime,
                                                   developerServiceOptions options = {});

// The first value of the query parameter, or empty (also for a target that does not parse).
std::string firstQueryValue(const Poco::Net::HTTPRequest& req, const std::string& key);
// The value of the first cookie of that exact name in the request's cookie headers.
std::optional<std::string> firstCookie(const Poco::Net::HTTPRequest& req, std::string_view name);

// Whether a request of this method and path may carry the token as query or cookie.
bool downloadTokenForms(std::string_view method, std::string_view path);

// The project name rule, applied to the name exactly as received.
bool validProjectName(std::string_view name);
// A folder is a project when build.qv, __init__.py or main.py stands in it as a regular file.
bool isProjectDirectory(const std::string& folder);

// A plain-text refusal: the text and a line feed.
void sendPlainError(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
                    const std::string& text);
// JSON reply helpers of every handler of the service.
void sendJSON(Poco::Net::HTTPServerResponse& resp, int status, const json::Value& value);
void sendError(Poco::Net::HTTPServerResponse& resp, int status, const Error& error);
void sendError(Poco::Net::HTTPServerResponse& resp, int status, const std::string& text);
// Reads at most 2 MiB of the body and decodes its first JSON value; bind fills the record.
Status decodeBody(Poco::Net::HTTPServerRequest& req, const std::function<void(json::Reader&)>& bind);
Result<json::Value> decodeBody(Poco::Net::HTTPServerRequest& req);

// ---------------------------------------------------------------- SDK source and tool interpreter
// QUORVIX_SDK_SOURCE of environ (the last entry wins), then the built-in default folder.
std::string resolveLocalSDKSource(const EnvList& environ = currentEnviron());
// The service runtime's site-packages when the SDK is installed there, else empty.
std::string resolveInstalledSDKSource(const std::string& serviceRuntime);
// The first candidate, trimmed, absolute and clean, that is an SDK source tree; else empty.
std::string resolveSDKSourceCandidates(const std::vector<std::string>& candidates);
// The service's SDK source: the local one, else the service runtime's installed one.
std::string resolveSDKSource(const EnvList& environ, const std::string& serviceRuntime);
// The interpreter the SDK's desktop tools run on (the interpreter itself on this system).
std::string sdkToolPython(const std::string& python);
// "ai_" and 32 lowercase hexadecimal digits.
bool isAIProjectName(std::string_view name);

// The interpreter's arguments for a run of entry as the main module of folder's package; with
// debug the debugger waits for its client on the loopback debug port first.
std::vector<std::string> packageEntryArgs(const std::string& folder, const std::string& entry, bool debug,
                                          int port = developerDebugPort);

// Defined with the debugger probes: whether python imports debugpy with folder first on its
// path, and whether the debug port can be listened on.
Status checkPythonDebugpy(const std::string& python, const std::string& folder, const EnvList& environ);
Status canListenDebugPort(int port = developerDebugPort);
// The environment entry that marks a debugging run's processes.
std::string debugMarkEntry(const std::string& mark);
// Ends, with its tree, every debugger adapter that carries the mark: the adapter leaves the
// run's tree to outlive it and would otherwise hold the debug port.
void endDebugAdapters(const std::string& mark);

}  // namespace qv
