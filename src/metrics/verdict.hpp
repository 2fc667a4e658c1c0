// How the proxy answered one request: the label of brivel_requests_total and
// the verdict of its security event. Every word comes from the one table
// below; dashboards, alerts and event consumers read these words, so they
// never change.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/names.hpp"

namespace brivel::metrics {

enum class Verdict : uint8_t {
  kAllow,
  kBlockGeo,
  kBlockBot,
  kChallengeBot,
  kRateLimited,
  kWafError,
  kBlockWaf,
  kBadGateway,
  kGatewayTimeout,
  kClientCancel,
  kBlockDLP,
  kBlockDLPDetector,
  kMaskDLP,
  kBlockDLPUpgrade,
  kBlockDLPOversize,
  kBlockDLPEncoded,
  kBlockDLPPartial,
  kDLPBudgetExhausted,
  kDLPScanBusy,
  kDLPScanSkipped,
  kAllowStreamed,
  kBlockDLPStream,
  kBlockWebSocket,
  kBadWebSocketHandshake,
  // Events only, never counted: an engine error that refused the request
  // (the request itself counts as waf_error and block_waf).
  kBlockedOnEngineError,
};

inline constexpr NameTable<Verdict, 25> kVerdictWords{{
    "allow",
    "block_geo",
    "block_bot",
    "challenge_bot",
    "rate_limited",
    "waf_error",
    "block_waf",
    "bad_gateway",
    "gateway_timeout",
    "client_cancel",
    "block_dlp",
    "block_dlp_detector",
    "mask_dlp",
    "block_dlp_upgrade",
    "block_dlp_oversize",
    "block_dlp_encoded",
    "block_dlp_partial",
    "dlp_budget_exhausted",
    "dlp_scan_busy",
    "dlp_scan_skipped",
    "allow_streamed",
    "block_dlp_stream",
    "block_websocket",
    "bad_websocket_handshake",
    "blocked",
}};
static_assert(kVerdictWords.unique());
static_assert(kVerdictWords.size() == static_cast<size_t>(Verdict::kBlockedOnEngineError) + 1);

// The verdicts that label brivel_requests_total: all but the event-only ones
// at the end.
inline constexpr size_t kCountedVerdicts = static_cast<size_t>(Verdict::kBlockedOnEngineError);
constexpr bool Counted(Verdict v) { return static_cast<size_t>(v) < kCountedVerdicts; }

constexpr std::string_view VerdictWord(Verdict v) { return kVerdictWords[v]; }

}  // namespace brivel::metrics
