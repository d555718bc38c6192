/*
 * Moves an app record between JSON and its struct, and bounds how much text it may hold. Reading
 * binds key after key through one json::Reader, and readAppInfo asks that reader for its status
 * only after the last field. Neither direction checks sizes, so a caller that wants the limits has
 * to run checkAppInfoSize itself.
 */
#include "common/app_info.h"

namespace qv {

void AppInfo::read(json::Reader& r) {
  r.field("id", id);
  r.field("name", name);
  r.field("uid", uid);
  r.field("desc", desc);
  r.field("filePath", filePath);
  r.field("fileMd5", fileMd5);
  r.field("logo", logo);
  r.field("type", type);
  r.field("format_ver", formatVer);
  r.field("auth", auth);
  r.field("pythonVersion", pythonVersion);
  r.field("requiresPython", requiresPython);
}

json::Value AppInfo::toJSON() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  v["uid"] = uid;
  v["desc"] = desc;
  v["filePath"] = filePath;
  v["fileMd5"] = fileMd5;
  v["logo"] = logo;
  v["type"] = type;
  v["format_ver"] = formatVer;
  v["auth"] = auth;
  if (!pythonVersion.empty()) v["pythonVersion"] = pythonVersion;
  if (!requiresPython.empty()) v["requiresPython"] = requiresPython;
  return v;
}

Status checkAppInfoSize(const AppInfo& record, appInfoSource source) {
  const bool bundled = source == appInfoSource::bundle;
  const std::pair<const char*, const std::string*> texts[] = {
      {"name", &record.name},     {"desc", &record.desc}, {"filePath", &record.filePath},
      {"fileMd5", &record.fileMd5}, {"logo", &record.logo}, {"auth", &record.auth},
      {"pythonVersion", &record.pythonVersion}, {"requiresPython", &record.requiresPython},
  };
  size_t total = 0;
  for (const auto& [key, text] : texts) {
    const bool logo = text == &record.logo;
    // A bundled logo may reach 25 + 699051 * 4 = 2796229 bytes, a store logo only 8192. Sizes are
    // bytes, not characters.
    size_t limit = text == &record.desc ? appInfoDescLimit : logo && bundled ? exportLogoTextLimit : appInfoTextLimit;
    if (text->size() > limit)
      return fail("应用信息过大: " + std::string(key) + " 超过 " + std::to_string(limit) + " 字节");
    // A full-sized bundled icon would alone overrun the record's 131072 bytes, so it stays out of
    // the sum.
    if (!(logo && bundled)) total += text->size();
  }
  if (total > appInfoRecordLimit)
    return fail("应用信息过大: 记录超过 " + std::to_string(appInfoRecordLimit) + " 字节");
  return ok();
}

Status readAppInfo(const json::Value& value, AppInfo& out) {
  json::Reader r(value);
  out.read(r);
  return r.status();
}

}  // namespace qv
