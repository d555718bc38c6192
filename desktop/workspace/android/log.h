#pragma once
// The run-log WebSocket under /log/: a page receives the lines the run log keeps, then each
// new line once, one small JSON message per line. The stream sends only, but it reads too:
// pings are answered and a page's close, EOF or error ends it at once, so a dead tab never
// keeps a worker of the service.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "workspace/run_log_streams.h"

namespace qv {

class developerService;

// What a page may send in one message; it has nothing to say, so little is read.
inline constexpr size_t androidLogReadLimit = 64 * 1024;

// "e" when the line holds "error" in any letter case or "错误", else "i".
bool androidLogIsError(std::string_view line);
// {"module":..,"msg":line + "\n","time":..,"type":..} with "<", ">" and "&" escaped.
std::string androidLogMessage(const std::string& module, const std::string& line, const std::string& time);

// The handler of every path below /log/.
void androidLog(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

}  // namespace qv
