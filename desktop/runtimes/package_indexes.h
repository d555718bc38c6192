#pragma once
// Package-index fallback: installs try the primary index, then each fallback index, until
// one succeeds. Also the index settings an environment manager keeps, and the helpers that
// keep index credentials (a URL's user name and password) out of every message, log line
// and child argument list: labels and displayed command lines drop them, step errors are
// scrubbed, and moveIndexCredentialsToEnvironment hands a child its credential-bearing
// index URLs through its environment, which other local users cannot read.
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/python_child.h"

namespace qv {

// ---------------------------------------------------------------- attempts

struct packageIndexAttempt {
  std::string IndexURL;              // empty: no index argument (the installer's default)
  std::vector<std::string> Options;  // the caller's extra installer arguments, copied

  bool operator==(const packageIndexAttempt&) const = default;
};

// Never empty. Options holding "--index-url" or "--extra-index-url" give the one attempt
// (primary as given, untrimmed); otherwise primary then fallbacks, trimmed, blanks and
// repeats dropped (a trailing "/" does not make an index different); none left gives one
// attempt without an index.
std::vector<packageIndexAttempt> packageIndexAttempts(std::string_view primary,
                                                      const std::vector<std::string>& fallbacks,
                                                      const std::vector<std::string>& options);

// How an attempt is named to the user: the last "--index-url" value of the options, else the
// index; "默认下载源" when empty; shown without user information, query or fragment.
std::string packageIndexLabel(std::string_view index, const std::vector<std::string>& options);

// Receives each report of the loop; callers forward it as progress or as a log line.
using packageIndexSink = std::function<void(const std::string& message)>;
// Runs one install against one attempt.
using packageIndexStep = std::function<Status(const packageIndexAttempt& attempt)>;

// Runs step over the attempts in order until one succeeds. Reports go to sink (may be
// empty). Every error text that enters a report or the result is scrubbed of the indexes'
// credentials. Holds no lock and keeps no state between calls.
Status installWithPackageIndexes(const Ctx& ctx, std::string_view primary,
                                 const std::vector<std::string>& fallbacks,
                                 const packageIndexSink& sink, const packageIndexStep& step,
                                 const std::vector<std::string>& options);

// ---------------------------------------------------------------- settings

struct packageIndexSettings {
  std::string indexURL;                 // primary index
  std::vector<std::string> extraIndex;  // fallback indexes, in order
  std::string pythonInstallMirror;      // CPython download mirror

  bool operator==(const packageIndexSettings&) const = default;
};

// The defaults of the launcher configuration.
packageIndexSettings defaultPackageIndexSettings();

// The index settings of one owner, read by its installers and changed by setIndexes.
class packageIndexStore {
 public:
  packageIndexStore() : packageIndexStore(defaultPackageIndexSettings()) {}
  explicit packageIndexStore(packageIndexSettings initial) : value_(std::move(initial)) {}

  // A blank primary or mirror keeps the current one; the fallbacks are always replaced as
  // given (not trimmed), so an empty list empties them.
  void setIndexes(std::string_view primary, const std::vector<std::string>& fallbacks,
                  std::string_view mirror);
  // A copy, so no caller holds the lock while an installer runs.
  packageIndexSettings indexes() const;

 private:
  mutable std::shared_mutex indexesMu_;
  packageIndexSettings value_;
};

// ---------------------------------------------------------------- credentials

// A URL for people: scheme, host, port and path, without user information, query or
// fragment. Text that is no URL comes back as it is, except that a "user:password@" before
// its first "/" is dropped too.
std::string displayURL(std::string_view url);

struct urlCredentials {
  bool present = false;   // the URL had user information
  std::string url;        // the URL without it (query and fragment kept)
  std::string username;   // percent-decoded
  std::string password;   // percent-decoded; empty when there was none
  std::string rawUserInfo;  // as written, without the "@"
};

// Splits the user information of a scheme://user:password@host/... URL from the rest.
urlCredentials splitURLCredentials(std::string_view url);

// Environment variables through which an installer takes its index options.
struct indexEnvironmentNames {
  std::string indexURL;       // single value
  std::string extraIndexURL;  // a list
  char extraIndexSeparator;
  std::string findLinks;      // a list
  char findLinksSeparator;
};

// uv's and pip's names.
const indexEnvironmentNames& uvIndexEnvironment();
const indexEnvironmentNames& pipIndexEnvironment();

struct childIndexArguments {
  std::vector<std::string> arguments;  // for the command line: no credentials
  EnvList environment;                 // "NAME=value" entries to append last to the child's
                                       // environment (after dropping inherited ones)
  std::vector<std::string> display;    // the argument list as given, URLs shown by displayURL
};

// Moves index options whose URL carries credentials ("--index-url", "--extra-index-url",
// "--find-links", also in the "--name=value" form) from the argument list into environment
// entries. An installer lets the command line override the variable of the same option, so
// when one value of an option carries credentials, every value of that option moves, in
// order. Fails when a value that has to move cannot be written into the variable's list.
Result<childIndexArguments> moveIndexCredentialsToEnvironment(
    const std::vector<std::string>& arguments, const indexEnvironmentNames& names);

// Removes credentials from texts that may echo index URLs (installer output and errors):
// the user information of every "scheme://...@" in the text, and every occurrence of the
// given URLs' passwords (or token-style user names) that is long enough to be told apart
// from ordinary words.
class credentialScrubber {
 public:
  credentialScrubber() = default;
  explicit credentialScrubber(const std::vector<std::string>& urls);
  void add(std::string_view url);
  std::string scrub(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace qv
