// The device protocol's messages: sorted keys and whole numbers on the wire, requests read
// with their numbers as doubles.
#include "ai/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv {

using Value = json::Value;

// Field errors gather in the reader and are checked once at the end, so a partly filled message is
// never returned.
Result<aiDeviceMessage> decodeDeviceMessage(std::string_view data) {
  auto doc = json::parseFirst(data);
  if (!doc) return fail(doc.error());
  aiDeviceMessage m;
  json::Reader r(*doc);
  r.field("type", m.type);
  r.field("id", m.id);
  r.field("method", m.method);
  // Copied whatever its type; when absent, m.params stays unset. decodeRequestParams tells these
  // cases apart later.
  if (const Value* p = r.find("params")) m.params = *p;
  r.field("resumeToken", m.resumeToken);
  r.object("project", [&](json::Reader& p) {
    p.field("name", m.project.name);
    p.field("id", m.project.id);
  });
  r.field("message", m.message);
  if (auto st = r.status(); !st) return fail(st.error());
  return m;
}

namespace {

constexpr double wholeLimit = 9007199254740992.0;  // 2^53: every whole double below is exact

// path is where v sits in the message ("" for the root, "/key", "/*" for a list element); it
// is kept only when some object keeps its order.
Value sortedForWire(const Value& v, std::string& path, std::span<const std::string_view> keepOrder) {
  const bool tracked = !keepOrder.empty();
  const size_t at = path.size();
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    if (!tracked || std::find(keepOrder.begin(), keepOrder.end(), path) == keepOrder.end())
      std::sort(keys.begin(), keys.end());
    Value out = Value::object();
    for (const auto& k : keys) {
      if (tracked) path.append("/").append(k);
      out[k] = sortedForWire(v.at(k), path, keepOrder);
      // Cuts the path back to this object's own, so the next key is not appended to its sibling's.
      path.resize(at);
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    if (tracked) path.append("/*");
    for (const auto& e : v) out.push_back(sortedForWire(e, path, keepOrder));
    path.resize(at);
    return out;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 goes out as 3, while 2.5 and 2^53 itself stay doubles. The range test must come before
    // the cast, because converting a double that does not fit an int64 is undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < wholeLimit) return Value(static_cast<std::int64_t>(d));
  }
  return v;
}

// The counterpart for incoming values: 5 becomes 5.0 at any depth, so handlers meet one number
// type, and sortedForWire turns it back into 5 on the way out. Integers beyond 2^53 may be
// rounded.
Value numbersAsDoubles(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = numbersAsDoubles(it.value());
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(numbersAsDoubles(e));
    return out;
  }
  if (v.is_number()) return Value(v.get<double>());
  return v;
}

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

}  // namespace

std::string aiMessageText(const Value& value, std::span<const std::string_view> keepOrder) {
  std::string path;
  return json::write(sortedForWire(value, path, keepOrder)) + "\n";
}

// The paths start at the root of the whole message, hence the leading "/result". The arrays are
// static because the returned span only points at them.
std::span<const std::string_view> aiFixedOrderRecords(const std::string& method) {
  static constexpr std::string_view task[] = {"/result"};
  static constexpr std::string_view manifest[] = {"/result/entries/*"};
  if (method == "project.task") return task;
  if (method == "project.manifest") return manifest;
  return {};
}

std::string aiProjectLogText(std::string_view module, std::string_view line, std::string_view time) {
  // The limit counts raw bytes, before escaping and without the cut mark, so the finished text can
  // be longer.
  const bool cut = line.size() > aiLogLineLimit;
  const std::string_view kept = cut ? line.substr(0, aiLogLineLimit) : line;
  std::string out;
  // Room for the keys and a little escaping; a line full of quotes grows once more.
  out.reserve(kept.size() + module.size() + time.size() + 160);
  // Written by hand, so the keys must be kept in sorted order here to match what aiMessageText
  // produces: data, event, type outside and level, message, module, time inside.
  out += R"({"data":{"level":"i","message":")";
  json::appendEscaped(out, kept);
  if (cut) json::appendEscaped(out, aiLogCutMark);
  // In a raw string \n is two characters, the JSON escape, so the decoded message ends in a
  // newline. The real newline appended last ends the whole text, as in aiMessageText.
  out += R"(\n","module":")";
  json::appendEscaped(out, module);
  out += R"(","time":")";
  json::appendEscaped(out, time);
  out += R"("},"event":"project.log","type":"device.event"})";
  out += '\n';
  return out;
}

// Absent params are an error, but an explicit null counts as an empty object. A list such as [1]
// fails with "params: cannot decode array into an object".
Result<Value> decodeRequestParams(const std::optional<Value>& params) {
  if (!params) return fail("params: unexpected end of JSON input");
  if (params->is_null()) return Value::object();
  if (!params->is_object())
    return fail(std::string("params: cannot decode ") + typeName(*params) + " into an object");
  return numbersAsDoubles(*params);
}

}  // namespace qv
