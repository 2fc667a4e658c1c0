// WebSocket through the pipeline: the opening handshake is screened like any
// request, checked for the WebSocket fields, and sent on without extensions
// (a compressed frame could not be read); the upstream's 101 must answer the
// client's key. The connection is then relayed frame by frame, each client
// text message scored by the request rules.
#include "base/strings.hpp"
#include "metrics/metrics.hpp"
#include "proxy/handler.hpp"
#include "proxy/messages.hpp"
#include "proxy/websocket_relay.hpp"

namespace brivel::proxy {

namespace ws = http::ws;

namespace {

const Error errWebSocketAccept("upstream answered the WebSocket handshake with a wrong Sec-WebSocket-Accept");
const Error errWebSocketExtension("upstream chose a WebSocket extension that was not offered");
const Error errWebSocketProtocol("upstream chose a WebSocket subprotocol that was not offered");

bool offered(const http::Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    if (http::HasToken(v, token)) return true;
  }
  return false;
}

}  // namespace

http::Task<bool> ProxyHandler::refuseWebSocketHandshake(http::ResponseWriter& w, http::Request& r,
                                                        const std::string& ip) {
  const ws::HandshakeError e = ws::CheckHandshake(r.Method, r.Header);
  if (e == ws::HandshakeError::kNone) co_return false;
  const bool version = e == ws::HandshakeError::kVersion;
  Refusal f{.verdict = metrics::Verdict::kBadWebSocketHandshake,
            .level = log::Level::kInfo,
            .why = "websocket handshake refused",
            .attrs = {{"ip", ip}, {"path", r.URL.Path}, {"reason", ws::HandshakeErrorName(e)}},
            .status = version ? 426 : 400,
            .message = kMsgBadWebSocket,
            .close = true,
            // A version the proxy does not speak is answered with the one it does.
            .field = version ? "Sec-WebSocket-Version" : "",
            .fieldValue = "13"};
  co_await refuse(w, r, ip, f);
  co_return true;
}

void ProxyHandler::prepareWebSocket(http::ReverseProxy& rp, const http::Request& r, const std::string& ip,
                                    const Upstream& upstream) {
  rp.Rewrite = [previous = std::move(rp.Rewrite)](const http::Request& in, http::ClientRequest& out) {
    previous(in, out);
    // Compressed frames (permessage-deflate) could not be scored.
    out.Header.Del("Sec-WebSocket-Extensions");
  };
  rp.ModifyResponse = [previous = std::move(rp.ModifyResponse), &r,
                       accept = ws::AcceptFor(r.Header.Get("Sec-WebSocket-Key"))](
                          http::ClientResponse& res) -> Result<void> {
    if (res.StatusCode == 101) {
      const auto accepts = res.Header.Values("Sec-WebSocket-Accept");
      if (accepts.size() != 1 || TrimSpace(accepts.front()) != accept) return errWebSocketAccept;
      if (res.Header.Has("Sec-WebSocket-Extensions")) return errWebSocketExtension;
      const auto chosen = res.Header.Values("Sec-WebSocket-Protocol");
      if (chosen.size() > 1 ||
          (chosen.size() == 1 && !offered(r.Header, "Sec-WebSocket-Protocol", TrimSpace(chosen.front())))) {
        return errWebSocketProtocol;
      }
    }
    return previous ? previous(res) : Ok();
  };
  wsJudge judge;
  if (engine_) {
    judge = [this, &r, &ip](const std::string& text) { return judgeMessage(r, ip, text); };
  }
  const wsLimits limits{static_cast<uint64_t>(websocket_.MaxMessageBytes), websocket_.IdleTimeout};
  rp.Relay = [this, limits, judge = std::move(judge), &r, &ip, &upstream](http::Duplex& client,
                                                                          http::ClientResponse& res) {
    return relayWebSocket(client, res, limits, judge, logger_, wsOrigin{ip, r.URL.Path, upstream.Name});
  };
}

http::Task<std::optional<ws::CloseCode>> ProxyHandler::judgeMessage(const http::Request& handshake,
                                                                    const std::string& ip, const std::string& text) {
  // The message as the body of a request to the handshake's path, without
  // its query, headers or cookies (those were judged with the handshake):
  // its text is one argument, and the fields of its JSON, if it reads as
  // JSON, are arguments too.
  http::Request m;
  m.Method = handshake.Method;
  m.URL.Path = handshake.URL.Path;
  m.URL.RawPath = handshake.URL.RawPath;
  m.RequestURI = handshake.URL.EscapedPath();
  m.Proto = handshake.Proto;
  m.Host = handshake.Host;
  m.RemoteAddr = handshake.RemoteAddr;
  m.TLS = handshake.TLS;
  m.Header.Set("Content-Type", "text/plain; charset=utf-8");
  m.ContentLength = static_cast<int64_t>(text.size());
  m.Body = std::make_unique<http::StringBody>(text);
  WafResult res = co_await engine_->EvaluateRequest(m, ip);
  const std::optional<wafRefusal> refusal = judgeWAF(m, res, ip);
  if (!refusal) co_return std::nullopt;
  Refusal f{.verdict = metrics::Verdict::kBlockWebSocket,
            .why = "websocket message blocked by WAF rule engine",
            .attrs = {{"ip", ip}, {"path", handshake.URL.Path}, {"score", res.score}, {"rules", res.rules}},
            // An engine error was reported as such.
            .report = res.verdict != RulesOutcome::kError,
            .rules = std::move(res.rules),
            .score = res.score,
            .answer = Refusal::Answer::kNone};
  noteRefusal(handshake, ip, f);
  // A message longer than the inspection limit is refused as too big to
  // inspect; anything else is a policy violation.
  co_return refusal->status == 413 ? ws::CloseCode::kMessageTooBig : ws::CloseCode::kPolicyViolation;
}

}  // namespace brivel::proxy
