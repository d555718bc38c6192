#pragma once
// The debugger bridge: the editor's WebSocket on "/dap/" relayed byte for byte to the
// debugger of the running debugging session on loopback.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace qv {

class developerService;
namespace web {
class WebSocketSession;
}

// The debugger's output goes to the page in binary messages of at most this size.
inline constexpr std::size_t dapReadBuffer = 32 * 1024;
// What one page message may hold.
inline constexpr std::size_t dapMessageLimit = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds dapConnectLimit{250};

inline constexpr const char* noDebuggingRun = "当前没有正在调试的 Python 工程";
inline constexpr const char* debuggerNotReady = "debugpy 尚未就绪，请重试";

// The handler of "/dap/" and every path below it.
void debugDAP(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

// Relays between the socket and the connected TCP descriptor until either side ends; the
// end of the debugger's side closes the socket at once.
void proxyDAP(web::WebSocketSession& socket, int connection);

}  // namespace qv
