// The dataset routes of the Android-style API.
#include <Poco/Net/HTTPResponse.h>

#include "base/web_server.h"
#include "workspace/android/compat.h"
#include "workspace/android/form.h"
#include "workspace/developer.h"
#include "workspace/yolo/yolo.h"

namespace qv {

namespace {

// Starts from an explicit array, so an empty list of names is sent as [] and not as null.
json::Value textList(const std::vector<std::string>& names) {
  json::Value out = json::Value::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

}  // namespace

// Picks the operation by comparing the rest of the path with fixed route names, and a branch that
// matches sends its reply and returns. The caller must hand over the lock held: the slow calls
// release it through unlocked and take it back before the reply is built. The path has to begin
// with the API prefix, because that prefix is cut off by length alone.
void yoloAPI(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
             const std::string& path, const androidForm& form, std::unique_lock<std::mutex>& lock) {
  (void)req;
  // For operations that yield no value: the caller supplies what a success should send, here true.
  auto done = [&](const Status& st, json::Value data) {
    if (!st) return androidReply(resp, nullptr, &st.error());
    androidReply(resp, data);
  };
  // For operations that yield a value; toJSON runs on success alone, so it can dereference the
  // result without a check.
  auto reply = [&](const auto& result, auto&& toJSON) {
    if (!result) return androidReply(resp, nullptr, &result.error());
    androidReply(resp, toJSON(*result));
  };
  // A false return means the error reply has already gone out, so the caller must return without
  // sending another.
  auto integer = [&](const char* key, std::int64_t& out) {
    auto parsed = androidIntParam(form.query(key));
    if (!parsed) {
      androidReply(resp, nullptr, &parsed.error());
      return false;
    }
    out = *parsed;
    return true;
  };
  // "/api/tool/yolo/img/labels" leaves "img/labels". A path shorter than the prefix would make
  // substr throw.
  const std::string route = path.substr(std::string_view("/api/tool/yolo/").size());

  auto same = [](const json::Value& v) { return v; };
  if (route == "status") return reply(yoloStatus(service), same);
  if (route == "datasets") return reply(yoloDatasets(service), same);
  if (route == "files") return reply(yoloDatasetFiles(service, form.query("name")), same);
  if (route == "tags") return reply(yoloTags(service, form.query("name")), textList);
  if (route == "img/labels")
    return reply(yoloImageLabels(service, form.query("name"), form.query("iname")), [](const auto& labels) {
      json::Value out = json::Value::array();
      for (const auto& l : labels) out.push_back(l.toJSON());
      return out;
    });
  if (route == "img/add/label") return done(yoloAddLabel(service, form.query("label")), true);
  if (route == "img/del/label") {
    std::int64_t line = 0;
    if (!integer("line", line)) return;
    return done(yoloDeleteLabel(service, form.query("name"), form.query("iname"), line), true);
  }
  if (route == "del/tag") {
    std::int64_t index = 0;
    if (!integer("index", index)) return;
    return done(yoloDeleteTag(service, form.query("name"), index), true);
  }
  if (route == "clean/tags") return reply(yoloCleanTags(service, form.query("name")), textList);
  // Lets other requests proceed while a script or an export runs. State guarded by the lock may
  // change during the call, so nothing read before it should be relied on afterwards.
  auto unlocked = [&](auto&& call) {
    lock.unlock();
    auto result = call();
    lock.lock();
    return result;
  };
  // An absent type or any value other than "zip" means false.
  const bool training = form.query("type") == "zip";
  if (route == "import") return done(normalizeYoloImport(service, form.query("name")), true);
  if (route == "export") {
    // A successful export has already answered through resp, which leaves just the failure to
    // report here.
    auto st = unlocked([&] { return serveYoloExport(service, resp, form.query("name"), training); });
    if (!st) androidReply(resp, nullptr, &st.error());
    return;
  }
  if (route == "exportfile") {
    auto written = unlocked([&] { return exportYoloToOutput(service, form.query("name"), training); });
    if (!written) return androidReply(resp, nullptr, &written.error());
    // By now the file has been written; failing to show it is still reported as an error, without
    // the path.
    if (auto shown = openExportedYoloFile(*written); !shown) return androidReply(resp, nullptr, &shown.error());
    return androidReply(resp, json::Value{{"path", *written}});
  }
  if (route == "windows") return reply(unlocked([&] { return yoloWindows(service, form.query("project")); }), same);
  if (route == "capture") {
    std::int64_t hwnd = 0;
    // The hwnd parameter is optional: when it is empty the number parser is skipped and 0 is
    // passed on. A value that is present but malformed ends the request.
    if (!form.query("hwnd").empty() && !integer("hwnd", hwnd)) return;
    return reply(unlocked([&] { return yoloCapture(service, form.query("project"), form.query("path"), hwnd); }),
                 same);
  }
  if (route == "detect")
    return reply(unlocked([&] {
                   return yoloDetect(service, form.query("project"), form.query("param"), form.query("bin"),
                                     form.query("yaml"), form.query("image"));
                 }),
                 same);
  // Reached when no route name matched.
  web::sendPlain(resp, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, "此 Android 设备功能在 Windows 上不可用\n");
}

}  // namespace qv
