// The buffered response path: when a rule engine or a detector inspects
// responses, the upstream's whole answer is captured in memory, refused when
// it cannot be inspected, judged by the engine's response rules, scanned by
// the detectors, and only then written to the client, possibly masked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <cstring>
#include <map>
#include <span>

#include "base/cpu.hpp"
#include "compress/codec.hpp"
#include "compress/coding.hpp"
#include "metrics/metrics.hpp"
#include "proxy/handler.hpp"
#include "proxy/messages.hpp"

namespace brivel::proxy {

namespace asio = boost::asio;

const Error errUpstreamUpgrade("upstream switched protocols on the DLP path");

namespace {

// Bodies from this size on are scanned on a thread of their own, so that a
// long scan neither stalls the other connections of the request's worker nor
// keeps it from noticing that the client left.
constexpr size_t kOffloadScanBytes = 256 * 1024;

asio::thread_pool& scanThreads() {
  static asio::thread_pool pool(static_cast<size_t>(cpu::UsableCPUs()));
  return pool;
}

}  // namespace

bool isUpgradeRequest(const http::Header& h) {
  if (h.Get("Upgrade").empty()) return false;
  for (std::string_view v : h.Values("Connection")) {
    if (http::HasToken(v, "upgrade")) return true;
  }
  return false;
}

void prepareDLPProxy(http::ReverseProxy& rp, dlpProxyHooks& hooks, const bool* whole) {
  hooks.rewrite = std::move(rp.Rewrite);
  hooks.modify = std::move(rp.ModifyResponse);
  hooks.whole = whole;
  // A switch is answered only where a relay reads the new protocol.
  hooks.relayed = static_cast<bool>(rp.Relay);
  rp.Rewrite = [&hooks](const http::Request& in, http::ClientRequest& out) {
    if (hooks.rewrite) hooks.rewrite(in, out);
    // A representation without content coding is what the scanners can
    // read, and a complete one is what they can judge.
    out.Header.Del("Accept-Encoding");
    if (*hooks.whole) {
      out.Header.Del("Range");
      out.Header.Del("If-Range");
    }
  };
  rp.ModifyResponse = [&hooks](http::ClientResponse& res) -> Result<void> {
    if (res.StatusCode == 101 && !hooks.relayed) return errUpstreamUpgrade;
    return hooks.modify ? hooks.modify(res) : Ok();
  };
}

bufferClass classifyBuffered(const http::Request& r, const responseBuffer& b, const proxyFailure& f, bool abandoned) {
  if (f.kind == failUpstream) return bufferClass::bufUpstreamFailed;
  if (f.kind == failClientCancel) return bufferClass::bufClientCancelled;
  if (f.kind == failUpgrade) return bufferClass::bufUpgrade;
  if (b.overflow()) return bufferClass::bufOversize;
  if (b.exhausted()) return bufferClass::bufBudgetExhausted;
  if (r.Cancel && r.Cancel->Cancelled()) return bufferClass::bufClientCancelled;
  if (abandoned) return bufferClass::bufInterrupted;
  if (b.encoded()) return bufferClass::bufEncoded;
  if (b.partial()) return bufferClass::bufPartial;
  return bufferClass::bufScannable;
}

namespace {

std::vector<std::string> summaryOf(const std::map<std::string, int64_t>& totals) {
  std::vector<std::string> out;
  out.reserve(totals.size());
  for (const auto& [name, n] : totals) out.push_back(name + ":" + std::to_string(n));
  return out;
}

}  // namespace

std::optional<maskSummary::Summary> maskSummary::Add(const std::vector<dlp::Finding>& masked,
                                                    http::Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (const auto& f : masked) totals_[f.Rule] += f.Count;
  ++responses_;
  if (last_ && now - *last_ < std::chrono::minutes(1)) return std::nullopt;
  last_ = now;
  Summary s{responses_, summaryOf(totals_)};
  totals_.clear();
  responses_ = 0;
  return s;
}

std::vector<std::string> findingSummary(const std::vector<dlp::Finding>& findings) {
  std::map<std::string, int64_t> totals;  // ordered by name, byte-wise
  for (const auto& f : findings) totals[f.Rule] += f.Count;
  return summaryOf(totals);
}

namespace {

// A refusal answered with the DLP page: 500, without the fields of the
// upstream's answer.
Refusal dlpRefusal(metrics::Verdict verdict, std::string_view why, std::vector<log::Attr> attrs) {
  return {.verdict = verdict,
          .why = why,
          .attrs = std::move(attrs),
          .status = 500,
          .message = kMsgDLPBlock,
          .freshHeader = true};
}

// A request with a body (of any length, or of unknown length) cannot be
// sent again: its body was read on the way up.
bool repeatable(const http::Request& r) { return r.ContentLength == 0; }

}  // namespace

const Error errSpillAnswered("the oversize response was answered by the DLP path");

// An inspected answer larger than the buffer (oversize_action: stream). The
// first buffer is judged as a whole response would be, with the same
// refusals while nothing has been sent: response rules, then the streaming
// form of the detectors, masking in place. What follows goes through the
// same scan on its way to the client; a block from then on can only cut the
// response.
class ProxyHandler::oversizeStream final : public spillSink {
 public:
  oversizeStream(ProxyHandler& h, http::ResponseWriter& w, http::Request& r, const std::string& ip)
      : h_(h), w_(w), r_(r), ip_(ip) {}
  ~oversizeStream() override { releaseSlot(); }
  oversizeStream(const oversizeStream&) = delete;
  oversizeStream& operator=(const oversizeStream&) = delete;

  http::Task<Result<void>> Begin(responseBuffer& b) override {
    b_ = &b;
    contentType_ = std::string(b.Header().Get("Content-Type"));
    if (h_.engine_) {
      auto [block, rules] = h_.engine_->EvaluateResponse(b.body());
      if (block) {
        co_await h_.blockByRules(w_, r_, b, ip_, rules);
        co_return errSpillAnswered;
      }
    }
    const DLPConfig& dlp = h_.inspector_->dlp();
    if (dlp.Active() && h_.inspector_->acquireScan()) {
      slot_ = true;
      scan_.emplace(dlp.startStreamScan(!dlp.maskExempt(r_.URL.Path) && dlp.masks(contentType_, b.body())));
    } else if (dlp.Active() && dlp.enforcing()) {
      std::vector<log::Attr> attrs{
          {"ip", ip_}, {"path", r_.URL.Path}, {"max_concurrent_scans", h_.inspector_->scanCapacity()}};
      co_await h_.answerBusy(w_, r_, ip_, b, metrics::Verdict::kDLPScanBusy,
                             "response refused: DLP concurrent scan limit reached", std::move(attrs));
      co_return errSpillAnswered;
    } else if (dlp.Active()) {
      metrics::CountVerdict(metrics::Verdict::kDLPScanSkipped);
      h_.logger_.Debug("DLP log-only scan skipped: concurrent scan limit reached", {{"ip", ip_}, {"path", r_.URL.Path}});
    }
    size_t n = b.body().size();
    if (scan_) {
      n = b.body().size() < kOffloadScanBytes
              ? scanHeld()
              : co_await asio::co_spawn(
                    scanThreads(), [&]() -> asio::awaitable<size_t> { co_return scanHeld(); }, asio::use_awaitable);
      // The slot bounds the scans of whole buffers; the chunks that follow
      // cost their own size each.
      releaseSlot();
      if (scan_->Blocked() || overrun_) {
        const scanOutcome out = scan_->Outcome();
        const bool found = !out.blocked.empty();
        co_await h_.blockByDetector(w_, r_, b,
                                    ip_, found ? "response blocked by DLP detectors"
                                               : "response blocked: DLP masking would enlarge the body",
                                    found ? out.blocked : out.masked);
        co_return errSpillAnswered;
      }
    }
    b.sendHeader(scan_ && scan_->Rewrites());
    const std::string_view held = b.body().substr(0, n);
    Result<void> sent = Ok();
    {
      const sendRegistry::Registration send = h_.inspector_->sends().Begin(co_await asio::this_coro::executor, w_);
      for (size_t off = 0; off < held.size() && sent; off += kSendSlice) {
        sent = co_await b.passOn(held.substr(off, kSendSlice));
        send.Progress();
      }
    }
    b.release();
    if (!sent) w_.Abort();
    co_return sent;
  }

  http::Task<Result<void>> Write(std::string_view p) override {
    const std::string_view out = scan_ ? scan_->Feed(p) : p;
    if (scan_ && scan_->Blocked()) {
      cut();
      co_return errSpillAnswered;
    }
    if (out.empty()) co_return Ok();
    auto sent = co_await b_->passOn(out);
    if (!sent) w_.Abort();
    co_return sent;
  }

  http::Task<void> End(bool complete) override {
    // An interrupted exchange was aborted towards the client already.
    if (cut_ || !complete) co_return;
    if (scan_) {
      const std::string_view rest = scan_->Finish();
      if (scan_->Blocked()) {
        cut();
        co_return;
      }
      if (!rest.empty() && !(co_await b_->passOn(rest))) {
        w_.Abort();
        co_return;
      }
    }
    const scanOutcome out = scan_ ? scan_->Outcome() : scanOutcome{};
    h_.logFindings(r_, ip_, contentType_, out);
    if (!out.masked.empty()) h_.countMasks(r_, ip_, out.masked);
    metrics::CountVerdict(out.masked.empty() ? metrics::Verdict::kAllow : metrics::Verdict::kMaskDLP);
  }

 private:
  static constexpr size_t kSendSlice = 64 * 1024;

  // Feeds the held buffer in slices and writes what the scan releases back
  // over it: a mask is never longer than its match (a longer one blocks), so
  // what is released never passes what was fed. Returns the bytes to send.
  size_t scanHeld() {
    const std::span<char> held = b_->heldBytes();
    size_t at = 0;
    for (size_t off = 0; off < held.size() && !scan_->Blocked(); off += kSendSlice) {
      const size_t len = std::min(kSendSlice, held.size() - off);
      const std::string_view out = scan_->Feed(std::string_view(held.data() + off, len));
      if (at + out.size() > off + len) {  // cannot happen while masks stay within their matches
        overrun_ = true;
        break;
      }
      if (!out.empty()) std::memmove(held.data() + at, out.data(), out.size());  // an empty view may have no data
      at += out.size();
    }
    return at;
  }

  // A block after the header went: the client's response is cut (the
  // connection closed, or the stream reset).
  void cut() {
    cut_ = true;
    w_.Abort();
    const scanOutcome out = scan_->Outcome();
    const bool found = !out.blocked.empty();
    h_.noteDetectorRefusal(r_, ip_, metrics::Verdict::kBlockDLPStream,
                           found ? "response cut: DLP detectors matched after it had started"
                                 : "response cut: DLP masking would enlarge the body",
                           found ? out.blocked : out.masked);
  }

  void releaseSlot() {
    if (slot_) h_.inspector_->releaseScan();
    slot_ = false;
  }

  ProxyHandler& h_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const std::string& ip_;
  responseBuffer* b_ = nullptr;
  std::string contentType_;
  std::optional<DLPStreamScan> scan_;
  bool slot_ = false;
  bool cut_ = false;
  bool overrun_ = false;
};

http::Task<void> ProxyHandler::serveInspected(http::ResponseWriter& w, http::Request& r, http::ReverseProxy& rp,
                                              const std::string& ip, proxyFailure& failure) {
  if (isUpgradeRequest(r.Header) && !rp.Relay) {
    // A WebSocket would be relayed, inspection or not, had the operator
    // enabled them: say so, rather than blame the inspection.
    const bool webSocketOff = !websocket_.Enabled && http::ws::IsWebSocketUpgrade(r.Header);
    Refusal f{.verdict = metrics::Verdict::kBlockDLPUpgrade,
              .why = webSocketOff ? "websocket upgrade refused: websockets are disabled"
                                  : "protocol upgrade refused on the DLP path",
              .attrs = {{"ip", ip}, {"path", r.URL.Path}},
              .status = 501,
              .message = webSocketOff ? kMsgWebSocketOff : kMsgUpgrade};
    co_await refuse(w, r, ip, f);
    co_return;
  }
  // Range and If-Range go to the upstream when the request can be sent
  // again: a part of a streamed answer is relayed as it is, a part of an
  // inspected one is discarded and the whole asked for (the scanners judge
  // whole representations only). The other requests ask for the whole at
  // once.
  bool whole = !repeatable(r);
  dlpProxyHooks hooks;
  prepareDLPProxy(rp, hooks, &whole);
  // Half the budget held: make room before this response needs its share.
  if (inspector_->budget().inUse() > inspector_->budget().limit() / 2) cutStalledSends();
  const bool head = r.Method == "HEAD";
  const struct {
    const proxyFailure& failure;
    const bool& whole;
    bool head;
  } routing{failure, whole, head};
  const Duration writeIdle = dlpWriteTimeout_ > Duration::zero() ? dlpWriteTimeout_ : config::kDefaultDLPWriteTimeout;
  for (;;) {
    // The destructor hands the reservation back on every way out.
    responseBuffer buf(maxResponseBytes_, head, &inspector_->budget());
    std::optional<oversizeStream> spill;
    if (inspector_->dlp().oversize == OversizeAction::kStream) buf.spillTo(&spill.emplace(*this, w, r, ip));
    if (rp.Relay) buf.allowSwitch();
    buf.routeTo(
        w,
        // (Two words captured: held inside the std::function, no allocation.)
        [this, &routing](int status, const http::Header& h, std::string_view first, bool complete) {
          // An error page of the proxy's own is answered after the exchange.
          if (routing.failure.kind != failNone) return ResponseRoute::kInspect;
          return inspector_->route({status, h, first, complete, routing.head, !routing.whole});
        },
        writeIdle);
    if (compression_) buf.codeStreamWith([&](int status, http::Header& h) { return streamCoder(r, status, h); });
    const http::ProxyOutcome outcome = co_await rp.ServeHTTP(buf, r);
    if (buf.switched()) {
      // Relayed until its end; the relay counted and logged what happened.
      if (outcome == http::ProxyOutcome::kServed) metrics::CountVerdict(metrics::Verdict::kAllow);
      co_return;
    }
    co_await buf.finish(outcome == http::ProxyOutcome::kServed);
    if (const std::optional<Error>& e = buf.codingFailure()) {
      // The client's response was cut: it is served by nobody's count.
      logger_.Warn("response cut: coding it for the client failed", {{"ip", ip}, {"path", r.URL.Path}, {"error", *e}});
      co_return;
    }
    if (buf.route() == ResponseRoute::kRefetch && failure.kind == failNone && !whole) {
      logger_.Debug("partial response of an inspected type discarded; asking for the whole representation",
                    {{"ip", ip}, {"path", r.URL.Path}});
      whole = true;
      continue;
    }
    // Answered, counted and logged as it went.
    if (buf.route() == ResponseRoute::kSpill) co_return;
    if (buf.route() == ResponseRoute::kStream) {
      // As on the plain path, an exchange that broke off after the status
      // was sent is counted nowhere. A body passed unread is told apart
      // from an answer that had none to read.
      if (outcome == http::ProxyOutcome::kServed) {
        metrics::CountVerdict(buf.streamed() > 0 ? metrics::Verdict::kAllowStreamed : metrics::Verdict::kAllow);
      }
      co_return;
    }
    co_await serveCaptured(w, r, buf, outcome == http::ProxyOutcome::kAbandoned, ip, failure);
    co_return;
  }
}

http::Task<void> ProxyHandler::serveCaptured(http::ResponseWriter& w, http::Request& r, responseBuffer& buf,
                                             bool abandoned, const std::string& ip, const proxyFailure& failure) {
  bufferClass c = classifyBuffered(r, buf, failure, abandoned);
  if (c == bufferClass::bufEncoded && compression_) c = decodeFromUpstream(buf);
  if (c != bufferClass::bufScannable) {
    buf.release();
    co_await answerUnscanned(w, r, c, failure, ip, buf);
    co_return;
  }
  if (engine_) {
    auto [block, rules] = engine_->EvaluateResponse(buf.body());
    if (block) {
      co_await blockByRules(w, r, buf, ip, rules);
      co_return;
    }
  }
  const auto [masked, answered] = co_await applyDetectors(w, r, buf, ip);
  if (answered) co_return;
  metrics::CountVerdict(masked ? metrics::Verdict::kMaskDLP : metrics::Verdict::kAllow);
  // Most answers go out as they are: no coroutine is started for them.
  const compress::Coding coding =
      clientCoding(r, buf.status(), buf.Header(), static_cast<int64_t>(buf.body().size()));
  if (coding != compress::Coding::kIdentity) co_await encodeForClient(buf, coding);
  co_await commitScanned(w, buf);
}

bufferClass ProxyHandler::decodeFromUpstream(responseBuffer& b) {
  compress::DecodeLimits limits = compression_->Decode;
  limits.maxBytes = std::min(limits.maxBytes, b.limit());  // it is held whole, as any inspected body
  compress::BodyDecoder decoder(b.Header().Values("Content-Encoding"), limits);
  std::string plain;
  compress::DecodeStatus s = decoder.Write(b.body(), plain);
  if (s == compress::DecodeStatus::kOk) s = decoder.Finish(plain);
  if (s == compress::DecodeStatus::kOverLimit) return bufferClass::bufOversize;
  if (s != compress::DecodeStatus::kDone) return bufferClass::bufEncoded;
  if (!b.reserveExtra(static_cast<int64_t>(plain.capacity()))) return bufferClass::bufBudgetExhausted;
  b.takeDecodedBody(std::move(plain));
  return bufferClass::bufScannable;
}

compress::Coding ProxyHandler::clientCoding(const http::Request& r, int status, http::Header& h,
                                           std::optional<int64_t> length) const {
  if (!compression_) return compress::Coding::kIdentity;
  compress::ResponseFacts facts;
  facts.status = status;
  facts.headRequest = r.Method == "HEAD";
  facts.contentType = h.Get("Content-Type");
  facts.contentEncoding = h.Values("Content-Encoding");
  facts.cacheControl = h.Values("Cache-Control");
  facts.length = length;
  const compress::CompressDecision d = compress::Compressible(compression_->Policy, facts);
  if (d == compress::CompressDecision::kDisabled || d == compress::CompressDecision::kType ||
      d == compress::CompressDecision::kEncoded) {
    return compress::Coding::kIdentity;
  }
  // Whether or not this one is coded, the answer depends on Accept-Encoding.
  h.Set("Vary", compress::VaryWithAcceptEncoding(h.Get("Vary")));
  if (d != compress::CompressDecision::kCompress) return compress::Coding::kIdentity;
  return compress::NegotiateCoding(r.Header.Values("Accept-Encoding"), compression_->Policy.codings);
}

std::unique_ptr<compress::Encoder> ProxyHandler::streamCoder(const http::Request& r, int status, http::Header& h) const {
  const std::optional<int64_t> length = http::DeclaredLength(h);
  const compress::Coding coding = clientCoding(r, status, h, length);
  if (coding == compress::Coding::kIdentity) return nullptr;
  auto enc = compress::MakeEncoder(coding, compression_->Encoder, length);
  if (!enc) return nullptr;
  DescribeCodedBody(h, compress::CodingName(coding));
  return std::move(*enc);
}

http::Task<void> ProxyHandler::encodeForClient(responseBuffer& b, compress::Coding coding) {
  auto encode = [&]() -> std::optional<std::string> {
    auto enc = compress::MakeEncoder(coding, compression_->Encoder, b.body().size());
    std::string out;
    if (!enc || !(*enc)->WriteWhole(b.body(), out)) return std::nullopt;
    return out;
  };
  std::optional<std::string> coded;
  if (b.body().size() < kOffloadScanBytes) {
    coded = encode();
  } else {
    // As a large scan: off the worker, which has other connections to serve.
    coded = co_await asio::co_spawn(
        scanThreads(), [&]() -> asio::awaitable<std::optional<std::string>> { co_return encode(); },
        asio::use_awaitable);
  }
  // A coder that failed, or a budget that cannot hold the copy: the body
  // goes out as it is.
  if (!coded || !b.reserveExtra(static_cast<int64_t>(coded->capacity()))) co_return;
  b.encodeBody(std::move(*coded), compress::CodingName(coding));
}

http::Task<void> ProxyHandler::answerUnscanned(http::ResponseWriter& w, http::Request& r, bufferClass c,
                                               const proxyFailure& f, const std::string& ip, responseBuffer& b) {
  // Failures the error handler saw were counted and logged there; what it
  // wrote went into the buffer and is discarded.
  Refusal refusal;
  switch (c) {
    case bufferClass::bufUpstreamFailed:
      co_await serveBlockPage(w, f.status, f.message);
      co_return;
    case bufferClass::bufUpgrade:
      co_await serveBlockPage(w, 501, kMsgUpgrade);
      co_return;
    case bufferClass::bufClientCancelled:
      if (f.kind == failClientCancel) {
        w.WriteHeader(502);
        co_return;
      }
      refusal = {.verdict = metrics::Verdict::kClientCancel,
                 .level = log::Level::kDebug,
                 .why = "client cancelled the request while the response was buffered",
                 .attrs = {{"ip", ip}, {"path", r.URL.Path}},
                 .answer = Refusal::Answer::kStatus,
                 .status = 502};
      break;
    case bufferClass::bufOversize:
      refusal = dlpRefusal(metrics::Verdict::kBlockDLPOversize,
                           "response blocked: upstream body exceeds the DLP buffer limit",
                           {{"ip", ip}, {"path", r.URL.Path}, {"limit_bytes", b.limit()}});
      break;
    case bufferClass::bufBudgetExhausted:
    {
      cutStalledSends();  // for the requests that come next
      std::vector<log::Attr> attrs{{"ip", ip}, {"path", r.URL.Path}, {"budget_bytes", inspector_->budget().limit()}};
      co_await answerBusy(w, r, ip, b, metrics::Verdict::kDLPBudgetExhausted,
                          "response refused: DLP buffering budget exhausted", std::move(attrs));
      co_return;
    }
    case bufferClass::bufInterrupted:
      refusal = {.verdict = metrics::Verdict::kBadGateway,
                 .level = log::Level::kError,
                 .why = "upstream response interrupted while buffering for DLP",
                 .attrs = {{"ip", ip}, {"path", r.URL.Path}},
                 .status = 502,
                 .message = kMsgInterrupted};
      break;
    case bufferClass::bufEncoded:
      refusal = dlpRefusal(metrics::Verdict::kBlockDLPEncoded,
                           "response blocked: upstream body has a content encoding the DLP scanner cannot read",
                           {{"ip", ip}, {"path", r.URL.Path}});
      break;
    case bufferClass::bufPartial:
      refusal = dlpRefusal(metrics::Verdict::kBlockDLPPartial,
                           "response blocked: upstream sent a partial response on the DLP path",
                           {{"ip", ip}, {"path", r.URL.Path}});
      break;
    case bufferClass::bufScannable:
      co_return;
  }
  co_await refuse(w, r, ip, refusal);
}

http::Task<void> ProxyHandler::commitScanned(http::ResponseWriter& w, responseBuffer& b) {
  const auto timeout = dlpWriteTimeout_ > Duration::zero() ? dlpWriteTimeout_ : config::kDefaultDLPWriteTimeout;
  const bool deadline = w.SetWriteDeadline(http::Clock::now() + timeout);
  {
    const sendRegistry::Registration send = inspector_->sends().Begin(co_await asio::this_coro::executor, w);
    co_await b.commit(w, [&send] { send.Progress(); });
    if (deadline) {
      (void)co_await w.Flush();
      w.SetWriteDeadline(http::Clock::time_point{});  // a kept-alive connection must not be cut later
    }
  }
  b.release();
}

void ProxyHandler::cutStalledSends() {
  const size_t cut = inspector_->cutStalledSends();
  if (cut == 0) return;
  metrics::M().DLPSlowReadersCut.Increment(static_cast<double>(cut));
  logger_.Warn("cut clients that stopped reading their responses to free the DLP budget",
               {{"count", cut}, {"idle_for", inspector_->slowReaderGrace()}});
}

scanOutcome ProxyHandler::scanBody(const http::Request& r, responseBuffer& b) const {
  // The request outlives its scan, and its cancel signal with it: a plain
  // pointer keeps the callback inside std::function's own storage, where a
  // copy of the shared pointer would be allocated for each pass.
  const http::CancelSignal* cancel = r.Cancel.get();
  const std::function<bool()> stop = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
  const std::function<bool(int64_t)> reserve = [&b](int64_t n) { return b.reserveExtra(n); };
  const DLPConfig& dlp = inspector_->dlp();
  const bool mayMask = !dlp.maskExempt(r.URL.Path) && dlp.masks(b.Header().Get("Content-Type"), b.body());
  return inspector_->passes().scan(b.body(), stop, reserve, mayMask);
}

http::Task<scanOutcome> ProxyHandler::scanOffWorker(const http::Request& r, responseBuffer& b) const {
  // The buffer is left alone by this request while it waits here.
  co_return co_await asio::co_spawn(
      scanThreads(), [&]() -> asio::awaitable<scanOutcome> { co_return scanBody(r, b); }, asio::use_awaitable);
}

http::Task<std::pair<bool, bool>> ProxyHandler::applyDetectors(http::ResponseWriter& w, http::Request& r,
                                                               responseBuffer& b, const std::string& ip) {
  if (!inspector_->dlp().Active() || b.body().empty()) co_return std::pair{false, false};
  if (!inspector_->acquireScan()) {
    if (!inspector_->dlp().enforcing()) {
      metrics::CountVerdict(metrics::Verdict::kDLPScanSkipped);
      logger_.Debug("DLP log-only scan skipped: concurrent scan limit reached", {{"ip", ip}, {"path", r.URL.Path}});
      co_return std::pair{false, false};
    }
    std::vector<log::Attr> attrs{{"ip", ip}, {"path", r.URL.Path}, {"max_concurrent_scans", inspector_->scanCapacity()}};
    co_await answerBusy(w, r, ip, b, metrics::Verdict::kDLPScanBusy,
                        "response refused: DLP concurrent scan limit reached", std::move(attrs));
    co_return std::pair{false, true};
  }
  // A small body is scanned where it is, without a coroutine of its own.
  scanOutcome out;
  if (b.body().size() < kOffloadScanBytes) {
    out = scanBody(r, b);
  } else {
    out = co_await scanOffWorker(r, b);
  }
  inspector_->releaseScan();

  logFindings(r, ip, b.Header().Get("Content-Type"), out);
  if (!out.blocked.empty()) {
    co_await blockByDetector(w, r, b, ip, "response blocked by DLP detectors", out.blocked);
    co_return std::pair{false, true};
  }
  if (out.cancelled) {
    b.release();
    Refusal f{.verdict = metrics::Verdict::kClientCancel,
              .level = log::Level::kDebug,
              .why = "client cancelled the request while the response was scanned",
              .attrs = {{"ip", ip}, {"path", r.URL.Path}},
              .answer = Refusal::Answer::kStatus,
              .status = 502};
    co_await refuse(w, r, ip, f);
    co_return std::pair{false, true};
  }
  if (out.budgetExhausted) {
    std::vector<log::Attr> attrs{{"ip", ip},
                                 {"path", r.URL.Path},
                                 {"detectors", findingSummary(out.masked)},
                                 {"budget_bytes", inspector_->budget().limit()}};
    co_await answerBusy(w, r, ip, b, metrics::Verdict::kDLPBudgetExhausted,
                        "response refused: DLP buffering budget exhausted while masking", std::move(attrs));
    co_return std::pair{false, true};
  }
  if (out.enlarged) {
    co_await blockByDetector(w, r, b, ip, "response blocked: DLP masking would enlarge the body", out.masked);
    co_return std::pair{false, true};
  }
  if (!out.body) co_return std::pair{false, false};
  b.replaceBody(std::move(*out.body));
  countMasks(r, ip, out.masked);
  co_return std::pair{true, false};
}

void ProxyHandler::logFindings(const http::Request& r, const std::string& ip, std::string_view contentType,
                               const scanOutcome& out) {
  if (!out.logged.empty()) {
    logger_.Info("DLP detectors matched (log only)",
                 {{"ip", ip}, {"path", r.URL.Path}, {"detectors", findingSummary(out.logged)}});
  }
  if (!out.unmasked.empty()) {
    logger_.Info(inspector_->dlp().maskExempt(r.URL.Path)
                     ? "DLP detectors matched; not masked on this path (mask_exempt_paths, logged only)"
                     : "DLP detectors matched; not masked in this content type (logged only)",
                 {{"ip", ip},
                  {"path", r.URL.Path},
                  {"content_type", std::string(contentType)},
                  {"detectors", findingSummary(out.unmasked)}});
  }
}

void ProxyHandler::countMasks(const http::Request& r, const std::string& ip,
                              const std::vector<dlp::Finding>& masked) {
  for (const dlp::Finding& f : masked) {
    metrics::M().DLPMasked.Add({{"detector", f.Rule}}).Increment(static_cast<double>(f.Count));
  }
  logger_.Debug("response masked by DLP detectors",
                {{"ip", ip}, {"path", r.URL.Path}, {"detectors", findingSummary(masked)}});
  if (auto summary = masks_.Add(masked, http::Clock::now())) {
    logger_.Info("responses masked by DLP detectors since the last summary",
                 {{"responses", summary->responses}, {"detectors", summary->detectors}});
  }
}

http::Task<void> ProxyHandler::blockByRules(http::ResponseWriter& w, http::Request& r, responseBuffer& b,
                                            const std::string& ip, const std::vector<std::string>& rules) {
  // Response rules block in every engine mode.
  b.release();
  Refusal f = dlpRefusal(metrics::Verdict::kBlockDLP,
                         "response blocked by WAF DLP ruleset - sensitive data leak prevented",
                         {{"ip", ip}, {"path", r.URL.Path}, {"rules", rules}});
  f.report = true;
  f.rules = rules;
  co_await refuse(w, r, ip, f);
}

http::Task<void> ProxyHandler::answerBusy(http::ResponseWriter& w, http::Request& r, const std::string& ip,
                                          responseBuffer& b, metrics::Verdict verdict, std::string_view message,
                                          std::vector<log::Attr> attrs) {
  b.release();
  Refusal f{.verdict = verdict,
            .why = message,
            .attrs = std::move(attrs),
            .status = 503,
            .message = kMsgBusy,
            .freshHeader = true,
            .field = "Retry-After",
            .fieldValue = "5"};
  co_await refuse(w, r, ip, f);
}

http::Task<void> ProxyHandler::blockByDetector(http::ResponseWriter& w, http::Request& r, responseBuffer& b,
                                               const std::string& ip, std::string_view message,
                                               const std::vector<dlp::Finding>& findings) {
  b.release();
  Refusal f = detectorRefusal(r, ip, metrics::Verdict::kBlockDLPDetector, message, findings);
  co_await refuse(w, r, ip, f);
}

void ProxyHandler::noteDetectorRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                                       std::string_view message, const std::vector<dlp::Finding>& findings) {
  Refusal f = detectorRefusal(r, ip, verdict, message, findings);
  noteRefusal(r, ip, f);
}

Refusal ProxyHandler::detectorRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                                      std::string_view message, const std::vector<dlp::Finding>& findings) {
  std::vector<std::string> summary = findingSummary(findings);
  Refusal f = dlpRefusal(verdict, message, {{"ip", ip}, {"path", r.URL.Path}, {"detectors", summary}});
  f.report = true;
  f.rules = std::move(summary);
  return f;
}

}  // namespace brivel::proxy
