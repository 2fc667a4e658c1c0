// The relay of one WebSocket connection after the upstream's 101: frames are
// parsed in both directions and passed on as they are, except the client's
// text messages, which are reassembled and judged whole before the upstream
// sees any of them. Violations of the framing rules, messages over the size
// limit, a refused message, silence past the idle limit and the server's
// shutdown close both sides with their status code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "http/client.hpp"
#include "http/http.hpp"
#include "http/websocket.hpp"
#include "log/logger.hpp"

namespace brivel::proxy {

// Why a relayed connection ended: the `reason` label of
// brivel_websocket_closes_total.
enum class wsEnd : uint8_t {
  kClient,          // the client closed (close frame, or end of its connection)
  kUpstream,        // the upstream closed
  kIdle,            // no frame either way for the idle limit (1001)
  kPolicy,          // a client message refused by the rules (1008)
  kProtocolError,   // a framing violation by either side (1002)
  kInvalidPayload,  // a text message that is not UTF-8 (1007)
  kMessageTooBig,   // a message over the size limit (1009)
  kShutdown,        // the proxy is shutting down (1001)
};
inline constexpr std::array<wsEnd, 8> kWsEnds = {wsEnd::kClient,        wsEnd::kUpstream,      wsEnd::kIdle,
                                                 wsEnd::kPolicy,        wsEnd::kProtocolError, wsEnd::kInvalidPayload,
                                                 wsEnd::kMessageTooBig, wsEnd::kShutdown};
std::string_view wsEndName(wsEnd e);
// Creates the labelled WebSocket series at 0.
void registerWebSocketSeries();

struct wsLimits {
  uint64_t maxMessage = 1 << 20;
  Duration idle = std::chrono::seconds(60);
};

// Judges one client text message: nothing lets it pass, a code refuses it
// and closes both sides with that code.
using wsJudge = std::function<http::Task<std::optional<http::ws::CloseCode>>(const std::string& text)>;

// Where a connection came from, for the logs.
struct wsOrigin {
  std::string ip;
  std::string path;
  std::string upstream;
};

// Relays until both directions have ended; the connections are done with
// when it returns. judge may be empty (nothing is judged).
http::Task<void> relayWebSocket(http::Duplex& client, http::ClientResponse& upstream, wsLimits limits, wsJudge judge,
                                log::Logger& logger, wsOrigin origin);

}  // namespace brivel::proxy
