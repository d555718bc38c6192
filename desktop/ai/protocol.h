#pragma once
// The device protocol of the AI link: the values the service reads, the form of a message
// on the wire and the reading of what comes in. Shared by the dispatcher and its handlers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv {

inline constexpr const char* aiAppVersion = "2.0.33";
// Values the service reads; they name the platform the protocol was made for.
inline constexpr const char* aiWirePlatform = "windows";
inline constexpr const char* aiWireWindowsVersion = "Windows";
inline constexpr int aiSyncProtocolVersion = 2;
inline constexpr size_t aiLogLineLimit = 16384;
inline constexpr const char* aiLogCutMark = "\n[日志内容过长，已截断]";

// One incoming message; missing keys read as empty.
struct aiDeviceMessage {
  std::string type;
  std::string id;
  std::string method;
  std::optional<json::Value> params;  // absent when the message has none
  std::string resumeToken;
  struct {
    std::string name;
    std::string id;
  } project;
  std::string message;
};

// The first JSON value of the data; a value of the wrong type for a key (a numeric id) is
// an error, as is anything but an object or null.
Result<aiDeviceMessage> decodeDeviceMessage(std::string_view data);

// A message as the link writes it: compact, object keys sorted at every level, a numeric
// value that is whole written without a fraction. The objects at the paths of keepOrder
// (records with a fixed field list, such as "/result" or "/result/entries/*", "*" standing
// for every element of a list) keep their own key order; what they hold is sorted as usual.
std::string aiMessageText(const json::Value& value, std::span<const std::string_view> keepOrder = {});

// The paths of an answer's records with a fixed field list, for the request's method.
std::span<const std::string_view> aiFixedOrderRecords(const std::string& method);

// The "project.log" event of one output line, byte for byte what aiMessageText writes for it,
// written straight into one string: it goes out for every line a paired project prints.
std::string aiProjectLogText(std::string_view module, std::string_view line, std::string_view time);

// The parameters of a request: one JSON object (null reads as an empty one), its numbers
// held as doubles.
Result<json::Value> decodeRequestParams(const std::optional<json::Value>& params);

}  // namespace qv
