/*
 * Runs a dependency install against a list of package indexes until one succeeds, and handles the
 * credentials that index URLs may carry. The install loop turns a primary index, fallbacks and
 * options into attempts, passes each to a caller-supplied step, and stops at success or when the
 * context ends. Failure texts go through a scrubber loaded with the same URLs before they reach
 * the sink or the combined error. Separately, a child's argument list can be split into arguments,
 * environment entries and a printable form, so that credentials travel by environment variable.
 * The URL helpers at the top are the shared base: what counts as user information is decided in
 * one place for display, splitting and scrubbing. The settings store is the one piece of shared
 * state, guarded by a reader/writer lock.
 */
#include "runtimes/package_indexes.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "base/strings.h"
#include "common/paths.h"

namespace qv {
namespace {

bool hasToken(const std::vector<std::string>& options, std::string_view token) {
  return std::find(options.begin(), options.end(), token) != options.end();
}

// Fixed ASCII set, so the answer does not depend on the locale and negative char values are
// harmless, unlike with std::isspace.
bool asciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of "scheme:" at the start of text (RFC 3986 scheme), or 0.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    // The cast is required: std::isalnum is undefined for negative values, which plain char can
    // hold for non-ASCII bytes.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// True for "scheme://...".
bool isURL(std::string_view text) {
  // The "//" test keeps "localhost:8080" from counting as a URL: its scheme length is 10, but
  // "8080" follows.
  size_t n = schemeLength(text);
  return n > 0 && text.substr(n).starts_with("//");
}

// Where the user information of a URL-like text lies: [begin, at) with the "@" at at.
// The authority starts after "scheme://" (or at the start of text that has none) and is
// taken to end at the first "/", so that a "?" or "#" typed into a password does not cut
// it short and leave part of it on show.
struct UserInfoSpan {
  size_t begin = 0;
  // npos means no user information was found; begin is still valid then and marks where the
  // authority starts.
  size_t at = std::string_view::npos;
  bool present() const { return at != std::string_view::npos; }
};

UserInfoSpan findUserInfo(std::string_view url) {
  UserInfoSpan span;
  if (isURL(url)) span.begin = schemeLength(url) + 2;
  std::string_view authority = url.substr(span.begin);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" is used, so an unescaped "@" inside a password stays part of the user
  // information.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) span.at = span.begin + at;
  return span;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; "%2F" gives 2 * 16 + 15 = 47, a "/". A malformed or cut-off escape such as
// "%zz" or a trailing "%4" is copied unchanged rather than rejected.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The value of "--name=value", or nullopt.
std::optional<std::string_view> joinedValue(std::string_view arg, std::string_view name) {
  // Requiring "=" right after the name keeps "--index-urls=x" from matching "--index-url".
  // "--index-url=" yields an empty value, which is distinct from nullopt.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
    return arg.substr(name.size() + 1);
  return std::nullopt;
}

// Strips the user information of every "scheme://user@host" inside free text.
std::string stripEmbeddedUserInfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    size_t begin = mark + 3;
    size_t end = begin;
    // The host part ends at a slash, blank, quote or angle bracket, so an "@" later in the
    // sentence is not mistaken for the end of user information.
    while (end < text.size() && text[end] != '/' && !asciiBlank(text[end]) &&
           std::string_view("\"'`<>").find(text[end]) == std::string_view::npos)
      ++end;
    size_t at = text.substr(begin, end - begin).rfind('@');
    out.append(text.substr(pos, begin - pos));
    // Copying resumes just past the "@", or right after "://" when there is none, so pos moves
    // forward on each round and the loop ends.
    pos = at == std::string_view::npos ? begin : begin + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// How an argument of a child's command line is shown in logs.
std::string displayArgument(std::string_view arg) {
  if (arg.starts_with("--")) {
    // The option name is kept and the value is handled by recursion, so a URL after "=" gets the
    // full URL treatment. The value is shorter than the argument, which bounds the recursion.
    if (auto eq = arg.find('='); eq != std::string_view::npos)
      return std::string(arg.substr(0, eq + 1)) + displayArgument(arg.substr(eq + 1));
  }
  if (isURL(arg)) return displayURL(arg);
  return stripEmbeddedUserInfo(arg);
}

// Shorter secrets are not replaced in free text: they would match ordinary words, and the
// URL forms are stripped whatever their length.
constexpr size_t minSecretLength = 4;

}  // namespace

// ---------------------------------------------------------------- attempts

std::vector<packageIndexAttempt> packageIndexAttempts(std::string_view primary,
                                                      const std::vector<std::string>& fallbacks,
                                                      const std::vector<std::string>& options) {
  // The caller's own index choice replaces the fallback loop.
  if (hasToken(options, "--index-url") || hasToken(options, "--extra-index-url"))
    return {packageIndexAttempt{std::string(primary), options}};

  std::vector<packageIndexAttempt> attempts;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view raw) {
    std::string_view index = trimSpace(raw);
    std::string_view identity = index;
    while (!identity.empty() && identity.back() == '/') identity.remove_suffix(1);
    if (identity.empty() || !seen.emplace(identity).second) return;
    attempts.push_back(packageIndexAttempt{std::string(index), options});
  };
  add(primary);
  for (const auto& fallback : fallbacks) add(fallback);
  // With nothing configured there is still one attempt, with an empty index, so the install step
  // runs at least once.
  if (attempts.empty()) attempts.push_back(packageIndexAttempt{std::string(), options});
  return attempts;
}

std::string packageIndexLabel(std::string_view index, const std::vector<std::string>& options) {
  std::string_view candidate = index;
  // Later options overwrite earlier ones, so the last "--index-url" names the label. Comparing i +
  // 1 with the size avoids an unsigned underflow on an empty list.
  for (size_t i = 0; i + 1 < options.size(); ++i)
    if (options[i] == "--index-url") candidate = options[i + 1];
  if (candidate.empty()) return "默认下载源";
  return displayURL(candidate);
}

Status installWithPackageIndexes(const Ctx& ctx, std::string_view primary,
                                 const std::vector<std::string>& fallbacks,
                                 const packageIndexSink& sink, const packageIndexStep& step,
                                 const std::vector<std::string>& options) {
  // The step is mandatory and is checked before any work; the sink is optional and tested at each
  // use.
  if (!step) return fail("installWithPackageIndexes: no install step");
  std::vector<packageIndexAttempt> attempts = packageIndexAttempts(primary, fallbacks, options);
  const size_t count = attempts.size();

  // Loaded with all the URLs up front, not just the current attempt's, because an error text may
  // quote any of them.
  credentialScrubber scrubber;
  scrubber.add(primary);
  for (const auto& fallback : fallbacks) scrubber.add(fallback);
  for (const auto& option : options) scrubber.add(option);

  // Reads the context's error, so call it only once ctx->done() is true.
  auto ended = [&] { return Error::wrap("依赖安装已取消或超时", *ctx->err()); };
  std::vector<std::string> failures;
  for (size_t i = 0; i < count; ++i) {
    if (ctx->done()) return fail(ended());
    const packageIndexAttempt& attempt = attempts[i];
    std::string label = packageIndexLabel(attempt.IndexURL, attempt.Options);
    if (i == 0 && sink)
      sink("正在使用下载源（1/" + std::to_string(count) + "）：" + label);

    Status result = step(attempt);
    // An attempt that "succeeds" as its context ends may have been cut short.
    if (ctx->done()) return fail(ended());
    if (result) return ok();

    std::string text = scrubber.scrub(result.error().message());
    // With a single attempt the original result is returned untouched if scrubbing changed
    // nothing; otherwise a new error carries the scrubbed text and the same kind. The "all failed"
    // summary is used only for several attempts.
    if (count == 1) {
      if (text == result.error().message()) return result;
      return fail(Error(text, result.error().kind()));
    }
    failures.push_back(label + ": " + text);
    if (i + 1 < count && sink) {
      const packageIndexAttempt& next = attempts[i + 1];
      sink("当前下载源安装失败：" + label + "\n" + text + "\n正在切换备用下载源：" +
           packageIndexLabel(next.IndexURL, next.Options));
    }
  }
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += failures[i];
  }
  return fail("所有下载源均安装失败：\n" + joined);
}

// ---------------------------------------------------------------- settings

packageIndexSettings defaultPackageIndexSettings() {
  launcherConfig defaults = defaultLauncherConfig();
  return {defaults.indexURL, defaults.fallbackIndexURLs, defaults.pythonInstallMirror};
}

void packageIndexStore::setIndexes(std::string_view primary,
                                   const std::vector<std::string>& fallbacks,
                                   std::string_view mirror) {
  std::string_view trimmedPrimary = trimSpace(primary);
  std::string_view trimmedMirror = trimSpace(mirror);
  std::unique_lock lock(indexesMu_);
  // A blank primary or mirror keeps the stored value, whereas the fallback list is always
  // replaced, so an empty list clears it.
  if (!trimmedPrimary.empty()) value_.indexURL = std::string(trimmedPrimary);
  value_.extraIndex = fallbacks;
  if (!trimmedMirror.empty()) value_.pythonInstallMirror = std::string(trimmedMirror);
}

// Returns a copy made under the shared lock, so callers see one consistent set of values and can
// use it after the lock is released.
packageIndexSettings packageIndexStore::indexes() const {
  std::shared_lock lock(indexesMu_);
  return value_;
}

// ---------------------------------------------------------------- credentials

std::string displayURL(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (isURL(url)) {
    size_t n = schemeLength(url);
    for (char c : url.substr(0, n))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += "//";
    rest.remove_prefix(n + 2);
  }
  UserInfoSpan span = findUserInfo(url);
  if (span.present()) rest = url.substr(span.at + 1);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

urlCredentials splitURLCredentials(std::string_view url) {
  urlCredentials out;
  UserInfoSpan span = findUserInfo(url);
  if (!span.present()) {
    out.url = std::string(url);
    return out;
  }
  out.present = true;
  out.rawUserInfo = std::string(url.substr(span.begin, span.at - span.begin));
  out.url = std::string(url.substr(0, span.begin)) + std::string(url.substr(span.at + 1));
  // A view into out.rawUserInfo, which must stay unchanged until both parts are decoded.
  std::string_view info = out.rawUserInfo;
  auto colon = info.find(':');
  out.username = percentDecode(info.substr(0, colon));
  if (colon != std::string_view::npos) out.password = percentDecode(info.substr(colon + 1));
  return out;
}

const indexEnvironmentNames& uvIndexEnvironment() {
  // The static is built once, on first use, and lives until the program exits, so the returned
  // reference stays valid. The two tools differ in the find-links separator: comma here,
  // whitespace for pip.
  static const indexEnvironmentNames names{"UV_INDEX_URL", "UV_EXTRA_INDEX_URL", ' ',
                                           "UV_FIND_LINKS", ','};
  return names;
}

const indexEnvironmentNames& pipIndexEnvironment() {
  static const indexEnvironmentNames names{"PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", ' ',
                                           "PIP_FIND_LINKS", ' '};
  return names;
}

// Works in two passes: the first finds the index options and builds the display list, the second
// moves each kind of option with a credential into its variable. Kinds without credentials stay on
// the command line. The environment entries hold the real secrets; only the display list is meant
// for logs.
Result<childIndexArguments> moveIndexCredentialsToEnvironment(
    const std::vector<std::string>& arguments, const indexEnvironmentNames& names) {
  static constexpr std::string_view optionNames[3] = {"--index-url", "--extra-index-url",
                                                      "--find-links"};
  struct Occurrence {
    size_t first;  // argument index of the option
    size_t last;   // argument index of its value (the same for "--name=value")
    std::string value;
  };
  std::vector<Occurrence> found[3];
  bool carriesCredentials[3] = {false, false, false};

  childIndexArguments out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    int kind = -1;
    Occurrence occurrence{i, i, {}};
    for (int k = 0; k < 3 && kind < 0; ++k) {
      // An option that is the last argument has no value to take, so it falls through and is kept
      // as an ordinary argument.
      if (arg == optionNames[k] && i + 1 < arguments.size()) {
        kind = k;
        occurrence.last = i + 1;
        occurrence.value = arguments[i + 1];
      } else if (auto value = joinedValue(arg, optionNames[k])) {
        kind = k;
        occurrence.value = std::string(*value);
      }
    }
    if (kind < 0) {
      out.display.push_back(displayArgument(arg));
      continue;
    }
    bool secret = splitURLCredentials(occurrence.value).present;
    // A plain path is shown as it is, because displayURL would cut it at a "?" or "#".
    std::string shown = secret || isURL(occurrence.value) ? displayURL(occurrence.value)
                                                          : occurrence.value;
    if (occurrence.first == occurrence.last) {
      out.display.push_back(std::string(optionNames[kind]) + "=" + shown);
    } else {
      out.display.push_back(arg);
      out.display.push_back(shown);
    }
    carriesCredentials[kind] = carriesCredentials[kind] || secret;
    found[kind].push_back(std::move(occurrence));
    // Skips the value of a two-argument option, which would otherwise be handled again as an
    // argument of its own.
    i = found[kind].back().last;
  }

  std::vector<bool> moved(arguments.size(), false);
  const std::string* variable[3] = {&names.indexURL, &names.extraIndexURL, &names.findLinks};
  const char separator[3] = {0, names.extraIndexSeparator, names.findLinksSeparator};
  for (int k = 0; k < 3; ++k) {
    // One credential moves all occurrences of its kind, including those without any: an option
    // left on the command line could override the variable and drop the moved values.
    if (!carriesCredentials[k]) continue;
    std::string list;
    for (const auto& occurrence : found[k]) {
      for (size_t j = occurrence.first; j <= occurrence.last; ++j) moved[j] = true;
      if (k == 0) {
        list = occurrence.value;  // one value: the last one counts, as on a command line
        continue;
      }
      std::string value;
      for (char c : occurrence.value) {
        // A space separator stands for any ASCII whitespace, so a tab or newline inside a value
        // would split it too.
        bool splits = separator[k] == ' ' ? asciiBlank(c) : c == separator[k];
        if (!splits) {
          value += c;
        } else if (isURL(occurrence.value)) {
          // Inside a URL the separator can be percent-encoded: a comma is 0x2C, giving "%2C". A
          // value that is not a URL, such as a local path, has no such escape, so the whole call
          // fails instead of passing on a split value.
          static constexpr char hex[] = "0123456789ABCDEF";
          value += '%';
          value += hex[static_cast<unsigned char>(c) >> 4];
          value += hex[static_cast<unsigned char>(c) & 15];
        } else {
          return fail(std::string(optionNames[k]) + " value cannot be passed in " + *variable[k] +
                      ": " + displayURL(occurrence.value));
        }
      }
      if (!list.empty()) list += separator[k];
      list += value;
    }
    out.environment.push_back(*variable[k] + "=" + list);
  }
  // What remains keeps its original order; an option and its separate value were marked together,
  // so neither is left behind alone.
  for (size_t i = 0; i < arguments.size(); ++i)
    if (!moved[i]) out.arguments.push_back(arguments[i]);
  return out;
}

credentialScrubber::credentialScrubber(const std::vector<std::string>& urls) {
  for (const auto& url : urls) add(url);
}

void credentialScrubber::add(std::string_view url) {
  // Accepts a whole "--name=value" argument as well as a bare URL, so option lists can be fed in
  // unfiltered. Input without user information adds nothing.
  if (url.starts_with("--")) {
    if (auto eq = url.find('='); eq != std::string_view::npos) url.remove_prefix(eq + 1);
  }
  urlCredentials parts = splitURLCredentials(url);
  if (!parts.present) return;
  std::string_view raw = parts.rawUserInfo;
  auto colon = raw.find(':');
  // With a password the user name is an ordinary name; without one it is usually a token.
  std::vector<std::string> candidates;
  if (colon != std::string_view::npos && !parts.password.empty()) {
    // Both the encoded and the decoded form are kept, since a tool may print either: "p%40ss" and
    // "p@ss". Equal forms are stored once by the check below.
    candidates = {std::string(raw.substr(colon + 1)), parts.password};
  } else {
    candidates = {std::string(raw.substr(0, colon)), parts.username};
  }
  for (auto& secret : candidates) {
    if (secret.size() < minSecretLength) continue;
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
      secrets_.push_back(std::move(secret));
  }
  // Longer first, so that a secret containing another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string credentialScrubber::scrub(std::string_view text) const {
  // URL forms go first, which also covers secrets too short to be in the list; the loop then masks
  // the stored secrets wherever else they occur.
  std::string out = stripEmbeddedUserInfo(text);
  for (const auto& secret : secrets_) {
    size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), "***");
      // Continues after the inserted mask, so the asterisks are never matched as part of a secret.
      pos += 3;
    }
  }
  return out;
}

}  // namespace qv
