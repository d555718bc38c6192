// The environment of a Python child, end to end: cleanPythonEnv, the launcher's collapse of
// duplicate names, and what a real interpreter then sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "common/python_child.h"

namespace {

using namespace std::chrono_literals;

// Prints the interpreter's view of its environment: os.environ, the raw block it was
// started with (duplicates would show there) and the UTF-8 mode flag.
constexpr const char* kProbe = R"(
import json, os, sys
raw = open('/proc/self/environ', 'rb').read().split(b'\0')
print(json.dumps({
    'environ': dict(os.environ),
    'raw': [e.decode('utf-8', 'replace') for e in raw if e],
    'utf8_mode': sys.flags.utf8_mode,
}))
)";

TEST(CleanPythonEnv, RealInterpreterSeesTheCleanedEnvironment) {
  qv::EnvList inherited = qv::currentEnviron();
  for (const char* e : {"PYTHONPATH=/somewhere/else", "pythonpath=/lower/case", "VIRTUAL_ENV=/some/venv",
                        "PYTHONHOME=/no/such/home", "PYTHONUTF8=0", "QV_USER_SETTING=kept",
                        "QV_USER_SETTING=kept", "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:8"})
    inherited.emplace_back(e);

  qv::SpawnOptions o{.program = "/usr/bin/python3", .args = {"-c", kProbe}};
  o.env = qv::cleanPythonEnv(inherited);
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), 20s), o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.success()) << r->status.text() << "\n" << r->err;
  auto doc = nlohmann::json::parse(r->out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r->out;
  const auto& env = doc["environ"];

  for (const char* gone : {"PYTHONPATH", "pythonpath", "VIRTUAL_ENV", "PYTHONHOME"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  const std::pair<const char*, const char*> fixed[] = {
      {"PYTHONNOUSERSITE", "1"},   {"PYTHONFAULTHANDLER", "1"}, {"PYTHONUNBUFFERED", "1"},
      {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"},
  };
  for (const auto& [name, value] : fixed) {
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_EQ(env[name], value) << name;
  }
  // The earlier PYTHONUTF8=0 would have won in the interpreter had it reached it.
  EXPECT_EQ(doc["utf8_mode"], 1);
  EXPECT_EQ(env["QV_USER_SETTING"], "kept");
  EXPECT_EQ(env["http_proxy"], "http://127.0.0.1:9");
  EXPECT_EQ(env["HTTP_PROXY"], "http://127.0.0.1:8");

  // Each name arrives once.
  std::vector<std::string> raw = doc["raw"];
  auto count = [&](const std::string& prefix) {
    return std::count_if(raw.begin(), raw.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("PYTHONUTF8="), 1);
  EXPECT_EQ(count("QV_USER_SETTING="), 1);
  std::vector<std::string> names;
  for (const auto& e : raw) names.push_back(e.substr(0, e.find('=')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
