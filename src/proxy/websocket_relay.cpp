#include "proxy/websocket_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <vector>

#include "http/deadline.hpp"
#include "metrics/metrics.hpp"

namespace brivel::proxy {

namespace asio = boost::asio;
namespace ws = http::ws;

namespace {

// After a close frame, how long the peers get to close their connections
// before the proxy closes them (never longer than the idle limit).
constexpr Duration kCloseGrace = std::chrono::seconds(5);
// A message held for judging keeps its buffer up to this size for the next.
constexpr size_t kKeptMessageCapacity = 64 * 1024;

constexpr std::string_view kToUpstream = "to_upstream";
constexpr std::string_view kToClient = "to_client";

wsEnd endFor(ws::FrameError e) {
  switch (ws::CloseCodeFor(e)) {
    case ws::CloseCode::kMessageTooBig: return wsEnd::kMessageTooBig;
    case ws::CloseCode::kInvalidPayload: return wsEnd::kInvalidPayload;
    default: return wsEnd::kProtocolError;
  }
}

// Writes to one side in order. The relay of the other direction may add a
// frame of the proxy's own (a close) while a relayed frame is being written:
// it waits behind it, whole, and the writer in progress sends it next.
class Outbox {
 public:
  Outbox(std::function<http::Task<Result<void>>(std::string_view)> write, std::function<void()> closeWrite)
      : write_(std::move(write)), closeWrite_(std::move(closeWrite)) {}

  // False when the side can no longer be written to.
  http::Task<bool> Send(std::string_view frame) {
    if (failed_ || finishing_) co_return false;
    if (busy_) {
      queued_.append(frame);
      co_return true;
    }
    busy_ = true;
    bool ok = static_cast<bool>(co_await write_(frame));
    while (ok && !queued_.empty()) {
      std::string next;
      next.swap(queued_);
      ok = static_cast<bool>(co_await write_(next));
    }
    busy_ = false;
    failed_ = !ok;
    if (finishing_) shut();
    co_return ok;
  }
  // Ends the side's writing once what is queued has gone.
  void Finish() {
    finishing_ = true;
    if (!busy_) shut();
  }

 private:
  void shut() {
    if (shut_) return;
    shut_ = true;
    closeWrite_();
  }

  std::function<http::Task<Result<void>>(std::string_view)> write_;
  std::function<void()> closeWrite_;
  std::string queued_;
  bool busy_ = false;
  bool failed_ = false;
  bool finishing_ = false;
  bool shut_ = false;
};

struct Side {
  bool client;
  std::function<http::Task<Result<size_t>>(std::span<char>)> read;
  Outbox out;
  prometheus::Counter& messages;  // data messages read from this side
  prometheus::Counter& bytes;
  bool sentClose = false;   // its close frame was read (nothing of it is relayed after)
  bool closeWritten = false;  // a close frame went to it
};

class Relay {
 public:
  Relay(const asio::any_io_executor& ex, http::Duplex& client, http::ClientResponse& upstream, wsLimits limits,
        wsJudge judge, log::Logger& logger, wsOrigin origin)
      : client_{true,
                [&client](std::span<char> b) { return client.Read(b); },
                Outbox([&client](std::string_view d) { return client.Write(d); }, [&client] { client.CloseWrite(); }),
                metrics::M().WebSocketMessages.Add({{"direction", std::string(kToUpstream)}}),
                metrics::M().WebSocketBytes.Add({{"direction", std::string(kToUpstream)}})},
        upstream_{false,
                  [&upstream](std::span<char> b) { return upstream.TunnelRead(b); },
                  Outbox([&upstream](std::string_view d) { return upstream.TunnelWrite(d); },
                         [&upstream] { upstream.TunnelClose(); }),
                  metrics::M().WebSocketMessages.Add({{"direction", std::string(kToClient)}}),
                  metrics::M().WebSocketBytes.Add({{"direction", std::string(kToClient)}})},
        limits_(limits),
        judge_(std::move(judge)),
        logger_(logger),
        origin_(std::move(origin)),
        lastFrame_(http::Clock::now()),
        timer_(ex),
        duplex_(client),
        cut_(ex, [&client, &upstream] {
          client.Close();
          upstream.TunnelAbort();
        }) {
    duplex_.OnShutdown([this] {
      shutdown_ = true;
      timer_.cancel();
    });
  }
  ~Relay() { duplex_.OnShutdown({}); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  http::Task<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    metrics::M().WebSocketOpened.Increment();
    metrics::M().WebSocketActive.Increment();
    co_await (pump(client_, upstream_) && pump(upstream_, client_) && watch());
    metrics::M().WebSocketActive.Decrement();
    const wsEnd end = end_.value_or(wsEnd::kClient);
    metrics::M().WebSocketCloses.Add({{"reason", std::string(wsEndName(end))}}).Increment();
    logger_.Debug("websocket closed", {{"ip", origin_.ip},
                                       {"path", origin_.path},
                                       {"upstream", origin_.upstream},
                                       {"reason", wsEndName(end)}});
  }

 private:
  // Reads one side until it ends, relaying its frames to the other.
  http::Task<void> pump(Side& from, Side& to) {
    ws::FrameParser parser(from.client, limits_.maxMessage);
    ws::UTF8Validator text;  // the relayed text message under way
    std::string held;        // the client's text message under way
    std::array<char, 4096> discard;
    for (;;) {
      while (!closing_) {
        auto f = parser.Next();
        if (!f) break;
        lastFrame_ = http::Clock::now();
        if (from.sentClose) continue;  // nothing follows a close
        co_await onFrame(from, to, parser, *f, text, held);
      }
      if (!closing_ && parser.error() != ws::FrameError::kNone) co_await refuse(from, parser.error());
      // Once closing, what still comes is read and dropped, so that closing
      // the connection does not reset it under the close frame.
      const std::span<char> into = closing_ ? std::span<char>(discard) : parser.Space();
      auto n = co_await from.read(into);
      if (!n || *n == 0) break;
      if (!closing_) parser.Commit(*n);
    }
    if (!closing_) {
      // A side that went away without the closing handshake: the other
      // side sees its connection end too.
      if (!end_) end_ = from.client ? wsEnd::kClient : wsEnd::kUpstream;
      to.out.Finish();
    }
    if (++ended_ == 2) timer_.cancel();
  }

  http::Task<void> onFrame(Side& from, Side& to, ws::FrameParser& parser, const ws::Frame& f, ws::UTF8Validator& text,
                           std::string& held) {
    const auto length = static_cast<double>(f.payload.size());
    if (f.opcode == ws::Opcode::kClose) {
      std::string payload(f.payload.data(), f.payload.size());
      if (f.masked) ws::Unmask(std::span<char>(payload.data(), payload.size()), f.mask);
      if (const ws::FrameError e = ws::CheckClosePayload(payload); e != ws::FrameError::kNone) {
        co_await refuse(from, e);
        co_return;
      }
      from.sentClose = true;
      if (!end_) end_ = from.client ? wsEnd::kClient : wsEnd::kUpstream;
      to.closeWritten = true;
      co_await relay(to, std::string_view(f.wire.data(), f.wire.size()));
      // Both have said goodbye: their connections should end now.
      if (client_.sentClose && upstream_.sentClose) armCut();
      co_return;
    }
    if (f.control()) {  // ping and pong pass as they are
      co_await relay(to, std::string_view(f.wire.data(), f.wire.size()));
      co_return;
    }
    const bool isText = parser.messageOpcode() == ws::Opcode::kText;
    from.bytes.Increment(length);
    if (from.client && isText && judge_) {
      const size_t at = held.size();
      held.append(f.payload.data(), f.payload.size());
      ws::Unmask(std::span<char>(held.data() + at, f.payload.size()), f.mask);
      if (!parser.messageEnded()) co_return;
      co_await judgeAndSend(from, to, held);
      held.clear();
      if (held.capacity() > kKeptMessageCapacity) std::string().swap(held);
      co_return;
    }
    if (isText) {
      bool valid;
      if (f.masked) {
        std::string plain(f.payload.data(), f.payload.size());
        ws::Unmask(std::span<char>(plain.data(), plain.size()), f.mask);
        valid = text.Feed(plain);
      } else {
        valid = text.Feed(std::string_view(f.payload.data(), f.payload.size()));
      }
      if (valid && parser.messageEnded()) valid = text.Complete();
      if (!valid) {
        co_await refuse(from, ws::FrameError::kInvalidUTF8);
        co_return;
      }
      if (parser.messageEnded()) text.Reset();
    }
    if (parser.messageEnded()) from.messages.Increment();
    co_await relay(to, std::string_view(f.wire.data(), f.wire.size()));
  }

  // A client text message, whole: checked, judged, and sent on as one frame.
  http::Task<void> judgeAndSend(Side& from, Side& to, const std::string& message) {
    ws::UTF8Validator v;
    if (!v.Feed(message) || !v.Complete()) {
      co_await refuse(from, ws::FrameError::kInvalidUTF8);
      co_return;
    }
    const std::optional<ws::CloseCode> refused = co_await judge_(message);
    if (closing_) co_return;  // the other direction ended the connection meanwhile
    if (refused) {
      const wsEnd end = *refused == ws::CloseCode::kMessageTooBig ? wsEnd::kMessageTooBig : wsEnd::kPolicy;
      co_await closeBoth(*refused, end, "client", "refused");
      co_return;
    }
    from.messages.Increment();
    // (Named: GCC 12 mishandles a temporary that must outlive a co_await.)
    const std::string frame = ws::EncodeFrame(ws::Opcode::kText, message, true);
    co_await relay(to, frame);
  }

  // Closes both sides for a violation by one of them.
  http::Task<void> refuse(const Side& by, ws::FrameError e) {
    const std::string_view who = by.client ? "client" : "upstream";
    co_await closeBoth(ws::CloseCodeFor(e), endFor(e), who, ws::FrameErrorName(e));
  }

  // A frame to a side; a side that cannot be written to ends the connection.
  http::Task<void> relay(Side& to, std::string_view frame) {
    if (closing_) co_return;
    const bool sent = co_await to.out.Send(frame);
    if (sent) co_return;
    if (closing_) co_return;
    closing_ = true;
    if (!end_) end_ = to.client ? wsEnd::kClient : wsEnd::kUpstream;
    cut_.Arm(http::Clock::now());
    timer_.cancel();
  }

  // Closes both sides with the code (the one that has not sent or been sent
  // a close frame yet gets one), then waits for them to close.
  http::Task<void> closeBoth(ws::CloseCode code, wsEnd end, std::string_view by, std::string_view why) {
    if (closing_) co_return;
    closing_ = true;
    if (!end_) end_ = end;  // a side that left first stays the reason
    armCut();
    timer_.cancel();
    if (end == wsEnd::kIdle) {
      logger_.Debug("websocket idle: closing", {{"ip", origin_.ip}, {"path", origin_.path}});
    } else if (end == wsEnd::kShutdown) {
      logger_.Debug("websocket closed: shutting down", {{"ip", origin_.ip}, {"path", origin_.path}});
    } else if (end != wsEnd::kPolicy) {
      logger_.Info("websocket closed on a protocol violation", {{"ip", origin_.ip},
                                                                {"path", origin_.path},
                                                                {"upstream", origin_.upstream},
                                                                {"by", by},
                                                                {"reason", why},
                                                                {"code", static_cast<int>(code)}});
    }
    for (Side* s : std::array<Side*, 2>{&client_, &upstream_}) {
      if (!s->closeWritten) {
        s->closeWritten = true;
        const std::string frame = ws::EncodeClose(code, std::string_view(), !s->client);
        (void)co_await s->out.Send(frame);
      }
      s->out.Finish();
    }
  }

  void armCut() { cut_.Arm(http::Clock::now() + std::min(kCloseGrace, limits_.idle)); }

  // Closes both sides with 1001 after the idle limit without a frame, or
  // when the server shuts down (the close grace ends well before the
  // shutdown deadline would cut the connections).
  http::Task<void> watch() {
    while (ended_ < 2) {
      if (!closing_ && shutdown_) {
        co_await closeBoth(ws::CloseCode::kGoingAway, wsEnd::kShutdown, "proxy", "shutdown");
        continue;
      }
      const http::Clock::time_point due = lastFrame_ + limits_.idle;
      if (!closing_ && http::Clock::now() >= due) {
        co_await closeBoth(ws::CloseCode::kGoingAway, wsEnd::kIdle, "proxy", "idle");
        continue;
      }
      timer_.expires_at(closing_ ? http::Clock::time_point::max() : due);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  Side client_;
  Side upstream_;
  wsLimits limits_;
  wsJudge judge_;
  log::Logger& logger_;
  wsOrigin origin_;
  http::Clock::time_point lastFrame_;
  bool closing_ = false;
  bool shutdown_ = false;  // the server began to shut down
  std::optional<wsEnd> end_;
  int ended_ = 0;
  asio::steady_timer timer_;
  http::Duplex& duplex_;
  // Closes both connections: the end of a close that was not completed in
  // time, or of a side that failed. Last, so it goes first.
  http::Deadline cut_;
};

}  // namespace

std::string_view wsEndName(wsEnd e) {
  switch (e) {
    case wsEnd::kClient: return "client";
    case wsEnd::kUpstream: return "upstream";
    case wsEnd::kIdle: return "idle";
    case wsEnd::kPolicy: return "policy";
    case wsEnd::kProtocolError: return "protocol_error";
    case wsEnd::kInvalidPayload: return "invalid_payload";
    case wsEnd::kMessageTooBig: return "message_too_big";
    case wsEnd::kShutdown: return "shutdown";
  }
  return "client";
}

void registerWebSocketSeries() {
  for (std::string_view d : {kToUpstream, kToClient}) {
    metrics::M().WebSocketMessages.Add({{"direction", std::string(d)}});
    metrics::M().WebSocketBytes.Add({{"direction", std::string(d)}});
  }
  for (wsEnd e : kWsEnds) metrics::M().WebSocketCloses.Add({{"reason", std::string(wsEndName(e))}});
}

http::Task<void> relayWebSocket(http::Duplex& client, http::ClientResponse& upstream, wsLimits limits, wsJudge judge,
                                log::Logger& logger, wsOrigin origin) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Relay relay(ex, client, upstream, limits, std::move(judge), logger, std::move(origin));
  co_await relay.Run();
}

}  // namespace brivel::proxy
