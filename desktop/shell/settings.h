#pragma once
// The user's settings of the studio in <data>/studio_settings.json: capture exclusion, the
// pip download sources and the editor shortcuts. Every change is validated before the lock
// is taken; under the lock the file is written first and the value in memory changes only
// once the write succeeded, so file and memory agree after every call.
//
// Lock order: the store's lock, then an environment manager's index lock (applyPipSources
// runs under the store's lock), and the window pass of capture exclusion runs under it too.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "common/paths.h"
#include "workspace/editor_shortcuts.h"

namespace qv {

inline constexpr const char* settingsFileName = "studio_settings.json";
// Child processes find the settings file through this variable.
inline constexpr const char* settingsEnvVar = "QUORVIX_STUDIO_SETTINGS";

inline constexpr size_t maxPipSources = 20;
inline constexpr size_t maxPipSourceNameChars = 60;  // Unicode code points
inline constexpr size_t maxPipSourceURLBytes = 2048;

inline constexpr int settingsSaveAttempts = 5;
inline constexpr std::chrono::milliseconds settingsSaveRetryPause{20};

struct PipSource {
  std::string name;  // "name"
  std::string url;   // "url"

  json::Value toJSON() const;
  bool operator==(const PipSource&) const = default;
};

struct AppSettings {
  bool captureExclusion = true;        // "captureExclusion"
  std::vector<PipSource> pipSources;   // "pipSources", never null in JSON
  EditorShortcuts shortcuts;           // "shortcuts", keys in sorted order

  // The file's content and every method's result, keys in the file's order.
  json::Value toJSON() const;
  bool operator==(const AppSettings&) const = default;
};

// Pure checks of a change. The cleaned list (names and URLs trimmed, trailing "/" of URLs
// removed, empty names replaced by the host name) or the first failure.
Result<std::vector<PipSource>> validatePipSources(const std::vector<PipSource>& sources);
// The canonical table (modifiers in the order Ctrl, Alt, Shift) or the first failure.
Result<EditorShortcuts> validateEditorShortcuts(const EditorShortcuts& shortcuts);

// Receives package indexes: the primary index and the fallbacks in order. An environment
// manager binds it as setIndexes(primary, fallbacks, "") so its CPython mirror stays.
using IndexReceiver =
    std::function<void(const std::string& primary, const std::vector<std::string>& fallbacks)>;

// The first source becomes the primary index, the others the fallbacks, in every receiver
// that is set. An empty list does nothing.
void applyPipSources(const std::vector<PipSource>& sources,
                     const std::vector<IndexReceiver>& receivers);

// The window pass of capture exclusion: sets our windows to the given state.
using CapturePass = std::function<Status(bool enabled)>;

// The outcome of a change: the settings as they now are (the old ones when it failed) and
// the failure, if any.
struct SettingsChange {
  AppSettings settings;
  Status status;
};

struct SettingsStoreOptions {
  // False where the window system cannot keep windows out of screen capture: then a
  // settings file made from defaults says capture exclusion is off, so the page never
  // claims a protection that is not there.
  bool captureExclusionSupported = true;
  int saveAttempts = settingsSaveAttempts;
  std::chrono::milliseconds saveRetryPause = settingsSaveRetryPause;
};

class settingsStore {
 public:
  // Never fails: a missing file keeps the defaults silently; an unreadable or undecodable
  // one is logged and the defaults are used; an invalid part falls back to its default.
  // Without a launcher configuration, the one in the working folder is read.
  settingsStore(std::filesystem::path path, std::optional<launcherConfig> config = std::nullopt,
                SettingsStoreOptions options = {});
  settingsStore(const settingsStore&) = delete;
  settingsStore& operator=(const settingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool captureExclusionSupported() const { return options_.captureExclusionSupported; }
  // What the constructor started from before reading the file.
  const AppSettings& defaults() const { return defaults_; }

  // Writes the file (compact) when it is missing, then sets settingsEnvVar to its path in
  // this process's environment so every child started afterwards inherits it. setenv is not
  // safe beside threads that read the environment: call this before any such thread starts
  // (NewApp calls it right after making the store, before the window and the services run).
  Status shareWithSDK();

  // A deep copy of the current value, taken under the lock.
  AppSettings get() const;

  // The window methods' logic. Validation runs before the lock; a failed save leaves value
  // and file as they were.
  SettingsChange setPipSources(const std::vector<PipSource>& sources,
                               const std::vector<IndexReceiver>& receivers);
  SettingsChange setEditorShortcuts(const EditorShortcuts& shortcuts);
  // Runs apply(enabled) under the lock, saves, and on a failed save runs apply with the
  // old value to undo the pass. The pass may wait for the window toolkit's main loop, so
  // nothing that runs on the main loop may take this store's lock.
  SettingsChange setCaptureExclusion(bool enabled, const CapturePass& apply);

  // One pass with the stored value under the lock, for the scheduled retries.
  Status withCaptureExclusion(const CapturePass& pass);

 private:
  // Two-space indented, with retries; the caller holds mu_.
  Status save(const AppSettings& settings);

  const std::filesystem::path path_;
  const SettingsStoreOptions options_;
  AppSettings defaults_;
  mutable std::mutex mu_;
  AppSettings value_;
};

std::unique_ptr<settingsStore> newSettingsStore(std::filesystem::path path,
                                                std::optional<launcherConfig> config = std::nullopt,
                                                SettingsStoreOptions options = {});

// Bound window methods. args is the JSON array of the page's arguments; the result is the
// AppSettings as JSON, or the error whose message the page shows.
Result<json::Value> getSettingsMethod(settingsStore& store, const nlohmann::json& args);
// args: [ [ {"name": ..., "url": ...}, ... ] ]
Result<json::Value> setPipSourcesMethod(settingsStore& store, const nlohmann::json& args,
                                        const std::vector<IndexReceiver>& receivers);
// args: [ {"save": "Ctrl+S", ...} ]
Result<json::Value> setEditorShortcutsMethod(settingsStore& store, const nlohmann::json& args);
// args: [ true ]
Result<json::Value> setCaptureExclusionMethod(settingsStore& store, const nlohmann::json& args,
                                              const CapturePass& apply);

}  // namespace qv
