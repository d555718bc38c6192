// Messages from the AI service: decoding never takes a wrongly typed field, a request's
// parameters are an object, the wire writer's text reads back and is stable, and the log
// event written straight is byte for byte the writer's.
#include "ai/connection.h"
#include "base/json.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);

  if (auto m = qv::decodeDeviceMessage(in)) {
    if (m->params) {
      auto p = qv::decodeRequestParams(m->params);
      FUZZ_CHECK(!p || p->is_object());
    }
  }

  if (auto v = qv::json::parse(in)) {
    const std::string text = qv::aiMessageText(*v);
    auto back = qv::json::parse(text);
    FUZZ_CHECK(back);
    FUZZ_CHECK(qv::aiMessageText(*back) == text);
    if (v->is_object() && v->contains("method") && (*v)["method"].is_string()) {
      const std::string kept = qv::aiMessageText(*v, qv::aiFixedOrderRecords((*v)["method"].get<std::string>()));
      FUZZ_CHECK(qv::json::parse(kept));
    }
  }

  auto [module, line] = qv::fuzz::firstLine(in);
  const std::string written = qv::aiProjectLogText(module, line, "2026/01/02 15:04:05");
  std::string message = line.size() > qv::aiLogLineLimit ? std::string(line.substr(0, qv::aiLogLineLimit)) + qv::aiLogCutMark
                                                          : std::string(line);
  message.push_back('\n');
  qv::json::Value event = qv::json::Value::object();
  event["type"] = "device.event";
  event["event"] = "project.log";
  event["data"] = qv::json::Value{
      {"time", "2026/01/02 15:04:05"}, {"module", std::string(module)}, {"message", message}, {"level", "i"}};
  FUZZ_CHECK(written == qv::aiMessageText(event));
  return 0;
}
