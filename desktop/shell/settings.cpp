/*
 * Loads, checks, saves and hands out the studio's settings. The constructor builds defaults from
 * the launcher configuration and lays the file over them. A change from the page arrives as JSON,
 * is bound to a typed value, written to disk under the store's lock and only then kept in memory;
 * the reply is the new settings or the error. Pip sources and shortcuts from the file and from the
 * page pass through the same two validators, which also bring them into canonical form. New pip
 * sources go to the index receivers after the save, while a capture change runs its window pass
 * before it.
 */
#include "shell/settings.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

// The shipped default of capture exclusion is fixed at build time; only "true" turns it on.
#ifndef QV_CAPTURE_EXCLUSION_DEFAULT
#define QV_CAPTURE_EXCLUSION_DEFAULT "true"
#endif

namespace fs = std::filesystem;

namespace qv {
namespace {

// ---------------------------------------------------------------- text helpers

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---------------------------------------------------------------- URLs

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Takes only characters that isHex accepts; for others the result has no meaning.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every "%" starts a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%4" the "%" is at 1, 1 + 2 reaches the size 3,
    // and the text is refused.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Relies on validEscapes having passed, since hexValue does not check its digits. "%41" gives 4 *
// 16 + 1 = 65, the letter A. Decoding happens once: "%2541" becomes "%41" and no more.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ASCII characters a host may hold unescaped; bytes of UTF-8 names are allowed as they are.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Stricter than hostChar: bytes outside ASCII must be escaped here. "@" is allowed because
// parseURL splits at the last one.
bool userinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// C0 controls and DEL as bytes, C1 controls (U+0080 to U+009F) as UTF-8: none belongs in a
// host name, and a NUL would cut it short wherever it is passed on.
bool holdsControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0085 is the byte pair C2 85 and is caught; C2 A0 lies just past the range and passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

struct ParsedURL {
  std::string scheme;    // lower case
  std::string hostname;  // without port and IPv6 brackets, escapes decoded
  bool fragment = false;
};

// A scheme, "//" and an authority are what an index address needs; anything that does not
// split into them, or that holds a malformed escape, port or host, does not parse.
std::optional<ParsedURL> parseURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;

  ParsedURL out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut before the query, since a "?" after "#" belongs to the fragment. A bare
  // "#" at the end sets the flag too.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // This is not a parse failure: the hostname stays empty, and validatePipSources refuses it for
  // that.
  if (rest.substr(0, 2) != "//") return out;  // no authority: no host

  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!validEscapes(path)) return std::nullopt;

  // Splitting at the last "@" keeps an "@" inside a password with the user info instead of moving
  // it into the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!userinfoChar(c)) return std::nullopt;
    if (!validEscapes(userinfo)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 address is full of colons: splitting at the last
  // ":" would take its final group for a port.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port)
    if (!isDigit(c)) return std::nullopt;
  // At most five digits keeps std::stoi within int; the range then refuses 0 and, for example,
  // 70000. An empty port, as in "host:", is accepted.
  if (!port.empty() && (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535))
    return std::nullopt;
  for (char c : host)
    if (!hostChar(c)) return std::nullopt;
  if (!validEscapes(host)) return std::nullopt;
  out.hostname = unescape(host);
  // Must follow the decoding: "%00" passes both hostChar and validEscapes and becomes a control
  // byte only in unescape.
  if (holdsControl(out.hostname)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- shortcuts

const std::vector<std::string>& editorActions() {
  static const std::vector<std::string> actions = {"save",     "run",      "stop",   "format",
                                                   "continue", "stepOver", "stepIn", "stepOut"};
  return actions;
}

// The length limit leaves at most two digits for atoi. "F0" and "F05" fail on the leading zero,
// "F13" on the range.
bool functionKey(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  std::string_view n = key.substr(1);
  if (n[0] == '0') return false;
  for (char c : n)
    if (!isDigit(c)) return false;
  int v = std::atoi(std::string(n).c_str());
  return v >= 1 && v <= 12;
}

// Capital letters only: "s" is refused, not raised to "S".
bool letterOrDigitKey(std::string_view key) {
  return key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || isDigit(key[0]));
}

// ---------------------------------------------------------------- defaults and file

bool buildDefaultCaptureExclusion() { return std::string_view(QV_CAPTURE_EXCLUSION_DEFAULT) == "true"; }

// The indexes of the launcher configuration in the order installs try them: trimmed,
// blanks and repeats (ignoring trailing "/") skipped, as the install loop forms them.
std::vector<PipSource> sourcesFromConfig(const launcherConfig& config) {
  std::vector<std::string> urls{config.indexURL};
  urls.insert(urls.end(), config.fallbackIndexURLs.begin(), config.fallbackIndexURLs.end());
  std::vector<PipSource> out;
  std::set<std::string> seen;
  for (const auto& raw : urls) {
    std::string url(trimSpace(raw));
    // Only the comparison drops the trailing "/"; the entry keeps the address as configured until
    // validatePipSources trims it.
    std::string identity = trimTrailingSlashes(url);
    if (identity.empty() || !seen.insert(identity).second) continue;
    out.push_back(PipSource{"", url});
  }
  return out;
}

// One element of a pip source list, in the file and from the page alike.
void bindPipSource(json::Reader& e, PipSource& p) {
  e.field("name", p.name);
  e.field("url", p.url);
}

void bindSettings(json::Reader& r, AppSettings& s) {
  r.field("captureExclusion", s.captureExclusion);
  r.array<PipSource>("pipSources", s.pipSources, bindPipSource);
  // Entries are laid over the defaults, so a file naming some actions keeps the others.
  r.field("shortcuts", s.shortcuts);
}

// A parse error quotes the text it stopped at, which may be an address with a password.
std::string withoutQuotedInput(std::string message) {
  // Cuts from the marker on, so the cause named before it still reaches the log.
  if (auto at = message.find("; last read:"); at != std::string::npos) message.resize(at);
  return message;
}

void logReadFailure(const std::string& cause) {
  log::info("读取设置失败，使用默认设置: " + withoutQuotedInput(cause));
}

// A file that cannot be read or bound is given up whole, but sources or shortcuts that bind and
// then fail validation fall back on their own. One repeated shortcut, for example, resets the
// whole shortcut table, while the sources and the capture switch from the file stay.
AppSettings loadSettings(const fs::path& path, const AppSettings& defaults) {
  auto doc = readJSONFile(path, stateFileLimit);
  if (!doc) {
    if (!doc.error().is(ErrorKind::notFound)) logReadFailure(doc.error().message());
    return defaults;
  }
  AppSettings s = defaults;
  json::Reader r(*doc);
  bindSettings(r, s);
  if (auto st = r.status(); !st) {
    logReadFailure(st.error().message());
    return defaults;
  }
  auto sources = validatePipSources(s.pipSources);
  s.pipSources = sources ? *sources : defaults.pipSources;
  auto shortcuts = validateEditorShortcuts(s.shortcuts);
  s.shortcuts = shortcuts ? *shortcuts : defaults.shortcuts;
  return s;
}

SettingsChange failed(AppSettings current, Error e) { return {std::move(current), fail(std::move(e))}; }

// The page's first argument wrapped in an object, so the lenient reader binds it.
json::Value firstArgument(const nlohmann::json& args) {
  json::Value wrapped = json::Value::object();
  if (args.is_array() && !args.empty()) {
    // In its strict mode dump throws on invalid UTF-8; replace substitutes the bad bytes instead.
    // When args is empty or no array, the wrapper stays without "arg", which the methods below
    // meet as a missing field.
    auto parsed = json::parse(args[0].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (parsed) wrapped["arg"] = *parsed;
  }
  return wrapped;
}

// The page also learns whether the window system can honour the capture switch at all, so
// it never claims an exclusion that nothing performs.
json::Value forPage(const settingsStore& store, const AppSettings& settings) {
  json::Value v = settings.toJSON();
  // Added to the page's copy only: the file is written from toJSON() alone, so this flag never
  // reaches it.
  v["captureExclusionSupported"] = store.captureExclusionSupported();
  return v;
}

Result<json::Value> reply(const settingsStore& store, const SettingsChange& change) {
  // A failed change answers with the error alone; the unchanged settings it carries are not sent.
  if (!change.status) return fail(change.status.error());
  return forPage(store, change.settings);
}

}  // namespace

// ---------------------------------------------------------------- records

json::Value PipSource::toJSON() const { return json::Value{{"name", name}, {"url", url}}; }

json::Value AppSettings::toJSON() const {
  json::Value j = json::Value::object();
  j["captureExclusion"] = captureExclusion;
  json::Value list = json::Value::array();
  for (const auto& p : pipSources) list.push_back(p.toJSON());
  j["pipSources"] = std::move(list);
  json::Value table = json::Value::object();
  for (const auto& [action, keys] : shortcuts) table[action] = keys;  // std::map: sorted
  j["shortcuts"] = std::move(table);
  return j;
}

// ---------------------------------------------------------------- validation

Result<std::vector<PipSource>> validatePipSources(const std::vector<PipSource>& sources) {
  // A list that passes has a first entry, which applyPipSources takes as the primary index.
  if (sources.empty() || sources.size() > maxPipSources) return fail("请配置 1 到 20 个 pip 下载源");
  std::vector<PipSource> out;
  std::set<std::string> seen;
  for (const auto& source : sources) {
    std::string name(trimSpace(source.name));
    std::string url = trimTrailingSlashes(std::string(trimSpace(source.url)));

    auto parsed = parseURL(url);
    // parseURL already refuses tabs and line breaks, and hostChar a space in the host; this
    // catches a space in the path or query.
    bool blank = url.find_first_of(" \t\r\n") != std::string::npos;
    if (url.size() > maxPipSourceURLBytes || blank || !parsed ||
        (parsed->scheme != "http" && parsed->scheme != "https") || parsed->hostname.empty() ||
        parsed->fragment)
      return fail("pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址");
    // Compared after trimming, so two entries that differ only in a trailing "/" are repeats. The
    // comparison is by bytes: the same host in another letter case counts as a different source.
    if (!seen.insert(url).second) return fail("pip 源地址重复");
    // The host name is filled in before the length check, so a nameless source whose host exceeds
    // 60 characters is refused as well.
    if (name.empty()) name = parsed->hostname;
    if (countCodePoints(name) > maxPipSourceNameChars) return fail("pip 源名称最多 60 个字符");
    out.push_back(PipSource{std::move(name), std::move(url)});
  }
  return out;
}

Result<EditorShortcuts> validateEditorShortcuts(const EditorShortcuts& shortcuts) {
  // The size check and the lookup of each known action together rule out foreign names: if one of
  // the eight entries is unknown, a known action is missing, its value reads as empty and fails
  // the key check below.
  if (shortcuts.size() != editorActions().size()) return fail("快捷键配置不完整");
  EditorShortcuts out;
  std::set<std::string> taken;
  for (const auto& action : editorActions()) {
    auto it = shortcuts.find(action);
    std::string_view value = it == shortcuts.end() ? std::string_view() : std::string_view(it->second);

    std::vector<std::string_view> pieces;
    // Splits at each "+", and the last piece is the key: "Shift+Ctrl+S" gives the modifiers Shift
    // and Ctrl and the key S, rebuilt below as "Ctrl+Shift+S". An empty value still yields one
    // empty piece, so back() has something to return.
    for (size_t start = 0;;) {
      size_t plus = value.find('+', start);
      pieces.push_back(value.substr(start, plus == std::string_view::npos ? plus : plus - start));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
    std::string_view key = pieces.back();
    pieces.pop_back();

    bool ctrl = false, alt = false, shift = false;
    for (auto m : pieces) {
      // Modifier names must match in letter case too. A repeated modifier is refused, and so is
      // the empty piece that "Ctrl++" leaves between its plus signs.
      bool* seenModifier = m == "Ctrl" ? &ctrl : m == "Alt" ? &alt : m == "Shift" ? &shift : nullptr;
      if (!seenModifier || *seenModifier) return fail("快捷键格式无效");
      *seenModifier = true;
    }
    bool plainKey = letterOrDigitKey(key);
    if (!plainKey && !functionKey(key)) return fail("字母或数字快捷键需组合 Ctrl 或 Alt");
    // Shift does not count, as Shift+S is ordinary typing of a capital. Function keys need no
    // modifier: a bare "F5" passes.
    if (plainKey && !ctrl && !alt) return fail("字母或数字快捷键需组合 Ctrl 或 Alt");

    std::string canonical;
    if (ctrl) canonical += "Ctrl+";
    if (alt) canonical += "Alt+";
    if (shift) canonical += "Shift+";
    canonical += key;
    // The set holds canonical forms, so "Alt+Ctrl+R" and "Ctrl+Alt+R" on two actions collide.
    if (!taken.insert(canonical).second) return fail("快捷键重复：" + canonical);
    out[action] = std::move(canonical);
  }
  return out;
}

void applyPipSources(const std::vector<PipSource>& sources,
                     const std::vector<IndexReceiver>& receivers) {
  if (sources.empty()) return;
  std::vector<std::string> fallbacks;
  for (size_t i = 1; i < sources.size(); ++i) fallbacks.push_back(sources[i].url);
  for (const auto& receiver : receivers)
    if (receiver) receiver(sources.front().url, fallbacks);
}

// ---------------------------------------------------------------- the store

settingsStore::settingsStore(fs::path path, std::optional<launcherConfig> config,
                             SettingsStoreOptions options)
    : path_(std::move(path)), options_(options) {
  launcherConfig cfg = config ? std::move(*config) : readLauncherConfig("");
  // Support limits only the default. A true stored in the file is loaded as it stands, and the
  // page gets the support flag beside it.
  defaults_.captureExclusion = buildDefaultCaptureExclusion() && options_.captureExclusionSupported;
  std::vector<PipSource> built = sourcesFromConfig(cfg);
  auto cleaned = validatePipSources(built);
  // Configured indexes that fail validation are kept as built, so the defaults may hold a list
  // that setPipSources would not accept.
  defaults_.pipSources = cleaned ? *cleaned : built;
  defaults_.shortcuts = defaultEditorShortcuts();
  value_ = loadSettings(path_, defaults_);
  // Saves killed in an earlier run leave copies of the settings, index passwords included.
  removeStaleSaves(path_.parent_path());
}

std::unique_ptr<settingsStore> newSettingsStore(fs::path path, std::optional<launcherConfig> config,
                                                SettingsStoreOptions options) {
  return std::make_unique<settingsStore>(std::move(path), std::move(config), options);
}

AppSettings settingsStore::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

Status settingsStore::save(const AppSettings& settings) {
  // Serialized once, before the loop, so each attempt writes the same bytes.
  std::string bytes = json::write(settings.toJSON(), json::Layout::indented(2));
  if (fs::path dir = path_.parent_path(); !dir.empty())
    if (auto st = makeDirs(dir, 0700); !st) return st;
  // This error is returned only when saveAttempts is zero or less.
  Status last = fail("保存设置: 没有尝试");
  for (int attempt = 0; attempt < options_.saveAttempts; ++attempt) {
    // 0600: pip source addresses can carry a user name and password.
    last = saveDeveloperFile(path_, bytes, 0600);
    if (last) return last;
    // The caller's lock is held through the pauses: with the default 5 attempts and 20 ms, a save
    // that keeps failing blocks other users of the store for at least 100 ms.
    std::this_thread::sleep_for(options_.saveRetryPause);
  }
  return last;
}

Status settingsStore::shareWithSDK() {
  {
    // The existence check, the read of value_ and the write share one lock, so no save can land
    // between them.
    std::lock_guard lock(mu_);
    if (!fileExists(path_)) {
      // The first creation is compact; later saves are indented.
      std::string bytes = json::write(value_.toJSON(), json::Layout::compact());
      if (auto st = saveDeveloperFile(path_, bytes, 0600); !st) return st;
    }
  }
  // Reached only when the file was there or has just been written, so a child is not pointed at a
  // file that could not be created. path_ is const and needs no lock here.
  if (::setenv(settingsEnvVar, path_.c_str(), 1) != 0) return fail(systemError("setenv " + std::string(settingsEnvVar)));
  return ok();
}

SettingsChange settingsStore::setPipSources(const std::vector<PipSource>& sources,
                                            const std::vector<IndexReceiver>& receivers) {
  auto cleaned = validatePipSources(sources);
  // get() locks mu_, which is not recursive, so it may be called only before the lock below is
  // taken. Failures after that point pass value_ directly.
  if (!cleaned) return failed(get(), cleaned.error());
  std::lock_guard lock(mu_);
  // The change is made on a copy, so a failed save leaves nothing to undo in memory.
  AppSettings next = value_;
  next.pipSources = std::move(*cleaned);
  if (auto st = save(next); !st) return failed(value_, Error::wrap("保存 pip 源失败", st.error()));
  value_ = std::move(next);
  // Under the store's lock: the managers' index locks come after it.
  applyPipSources(value_.pipSources, receivers);
  return {value_, ok()};
}

// Takes the same steps as setPipSources, without receivers to notify. The returned table holds the
// canonical spelling, which can differ from the one passed in.
SettingsChange settingsStore::setEditorShortcuts(const EditorShortcuts& shortcuts) {
  auto canonical = validateEditorShortcuts(shortcuts);
  if (!canonical) return failed(get(), canonical.error());
  std::lock_guard lock(mu_);
  AppSettings next = value_;
  next.shortcuts = std::move(*canonical);
  if (auto st = save(next); !st) return failed(value_, Error::wrap("保存快捷键失败", st.error()));
  value_ = std::move(next);
  return {value_, ok()};
}

SettingsChange settingsStore::setCaptureExclusion(bool enabled, const CapturePass& apply) {
  std::lock_guard lock(mu_);
  if (!apply) return failed(value_, Error("设置截图屏蔽失败: 没有窗口设置程序"));
  const bool remembered = value_.captureExclusion;
  // The windows come before the file here, so a switch that could not be carried out is not saved.
  // When this pass fails, file and memory are untouched and no second pass is run.
  if (auto st = apply(enabled); !st) return failed(value_, Error::wrap("设置截图屏蔽失败", st.error()));
  AppSettings next = value_;
  next.captureExclusion = enabled;
  auto saved = save(next);
  if (saved) {
    value_ = std::move(next);
    return {value_, ok()};
  }
  // The windows follow the new value already: put them back to the stored one.
  if (auto restored = apply(remembered); !restored)
    return failed(value_, Error::withCause("保存设置失败: " + saved.error().message() +
                                               "；恢复截图屏蔽失败: " + restored.error().message(),
                                           restored.error()));
  // The second pass worked here, so windows, file and memory hold the old value again and only the
  // save error is reported.
  return failed(value_, Error::wrap("保存设置失败", saved.error()));
}

Status settingsStore::withCaptureExclusion(const CapturePass& pass) {
  // Reading the value and running the pass under one lock keeps a retry from applying a value that
  // setCaptureExclusion has replaced in the meantime. The pass must not call back into the store,
  // as that would lock mu_ twice.
  std::lock_guard lock(mu_);
  return pass(value_.captureExclusion);
}

// ---------------------------------------------------------------- window methods

Result<json::Value> getSettingsMethod(settingsStore& store, const nlohmann::json&) {
  return forPage(store, store.get());
}

Result<json::Value> setPipSourcesMethod(settingsStore& store, const nlohmann::json& args,
                                        const std::vector<IndexReceiver>& receivers) {
  json::Value arg = firstArgument(args);
  json::Reader r(arg);
  std::vector<PipSource> sources;
  // Without an argument the list stays empty and validatePipSources refuses it, so no separate
  // check is needed.
  r.array<PipSource>("arg", sources, bindPipSource);
  if (auto st = r.status(); !st) return fail(st.error());
  return reply(store, store.setPipSources(sources, receivers));
}

Result<json::Value> setEditorShortcutsMethod(settingsStore& store, const nlohmann::json& args) {
  json::Value arg = firstArgument(args);
  json::Reader r(arg);
  EditorShortcuts table;
  // Binds into an empty table, not over the defaults as loadSettings does, so the page must send
  // all eight actions; a partial table fails the size check.
  r.field("arg", table);
  if (auto st = r.status(); !st) return fail(st.error());
  return reply(store, store.setEditorShortcuts(table));
}

Result<json::Value> setCaptureExclusionMethod(settingsStore& store, const nlohmann::json& args,
                                              const CapturePass& apply) {
  json::Value arg = firstArgument(args);
  json::Reader r(arg);
  bool enabled = false;
  // false is a valid setting, so enabled alone cannot show that the argument was missing; the
  // result of field does. A binding error is reported first, with its own message.
  if (!r.field("arg", enabled)) {
    if (auto st = r.status(); !st) return fail(st.error());
    return fail("SetCaptureExclusion: missing argument");
  }
  return reply(store, store.setCaptureExclusion(enabled, apply));
}

}  // namespace qv
