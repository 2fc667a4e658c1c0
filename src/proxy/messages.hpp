// The texts of the refusal pages, shared by the pipeline and the buffered
// response path.
#pragma once

#include <string_view>

namespace brivel::proxy {

constexpr std::string_view kMsgGeo = "Blocked by Geo-IP Access Control Policy";
constexpr std::string_view kMsgBot = "Blocked by Automated Bot Protection";
constexpr std::string_view kMsgRate = "Rate Limit Exceeded. Please slow down your requests.";
constexpr std::string_view kMsgWAF = "Blocked by WAF security policy due to malicious payload signature.";
constexpr std::string_view kMsgBodyLimit = "Request body exceeds the inspection limit";
constexpr std::string_view kMsgBadBody = "Malformed request body";
constexpr std::string_view kMsgNoUpstream = "Bad Gateway: No healthy origin servers available.";
constexpr std::string_view kMsgUpstreamFailed = "Bad Gateway: Connection refused on origin server.";
constexpr std::string_view kMsgUpgrade =
    "Protocol upgrades (WebSocket) are not supported while Data Leak Prevention inspects responses.";
constexpr std::string_view kMsgWebSocketOff = "WebSocket connections are not enabled on this server.";
constexpr std::string_view kMsgBadWebSocket = "Malformed WebSocket handshake";
constexpr std::string_view kMsgUpstreamTimeout = "Gateway Timeout: The origin server did not answer in time.";
constexpr std::string_view kMsgInterrupted = "Bad Gateway: The origin server response was interrupted.";
constexpr std::string_view kMsgDLPBlock = "Data Leak Prevention: Blocked due to unauthorized sensitive payload detection.";
constexpr std::string_view kMsgBusy = "Service busy: response inspection capacity is exhausted. Please retry shortly.";

}  // namespace brivel::proxy
