/*
 * Chooses how an upstream answer travels to the client and limits how many scans run at once. The
 * route is worked out from the configuration and the answer's status, header and first bytes, and
 * changes no state, so it can be asked again with a longer head while it is undecided. Scan slots
 * are a shared atomic count: each successful acquire needs one release.
 */
#include "proxy/response_inspector.hpp"

#include "base/strings.hpp"
#include "http/header.hpp"

namespace brivel::proxy {

// With DLP inactive the scan count starts at 0, so acquireScan refuses every caller.
ResponseInspector::ResponseInspector(DLPConfig dlp, int64_t budgetLimit, std::function<bool()> responseRules,
                                     Duration slowReaderGrace)
    : dlp_(std::move(dlp)),
      passes_(dlp_),
      responseRules_(std::move(responseRules)),
      budget_(budgetLimitOf(budgetLimit)),
      scans_(dlp_.Active() ? dlp_.MaxConcurrentScans() : 0),
      scanCapacity_(dlp_.Active() ? dlp_.MaxConcurrentScans() : 0),
      grace_(slowReaderGrace) {}

bool ResponseInspector::anyReader() const { return dlp_.Active() || (responseRules_ && responseRules_()); }

// An empty result means either that head ends too early or that the part names no type; route
// tells the two apart by how much of the body it has. A head of "--b\r\nContent-Type: text/plain"
// without a final line feed gives nothing yet.
std::string_view firstPartType(std::string_view contentType, std::string_view head) {
  if (!http::EqualFold(mediaTypeOf(contentType), "multipart/byteranges")) return {};
  // The first part's header: the lines after the first boundary line, up to
  // the first empty line. Bare LF line ends are read too.
  const size_t boundary = head.find("--");
  if (boundary == std::string_view::npos) return {};
  size_t pos = head.find('\n', boundary);
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    const size_t end = head.find('\n', start);
    if (end == std::string_view::npos) return {};  // the line is not complete in head
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};  // the header ended without a type
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && http::EqualFold(TrimSpace(line.substr(0, colon)), "Content-Type")) {
      return mediaTypeOf(line.substr(colon + 1));
    }
    pos = end;
  }
  return {};
}

namespace {

// "identity" alone does not count as a coding, while "identity, gzip" does.
bool encoded(const http::Header& h) {
  bool coded = false;
  for (std::string_view v : h.Values("Content-Encoding")) {
    http::ForEachListItem(v, [&](std::string_view token) {
      coded = coded || (!token.empty() && !http::EqualFold(token, "identity"));
    });
  }
  return coded;
}

}  // namespace

ResponseRoute ResponseInspector::route(const UpstreamAnswer& a) const {
  if (!anyReader()) return ResponseRoute::kStream;
  // These answers have no body to read, so they stream even when rules are active.
  if (a.headRequest || !http::BodyAllowedForStatus(a.status) || http::DeclaredLength(a.header) == 0) {
    return ResponseRoute::kStream;
  }
  const std::string_view type = a.header.Get("Content-Type");
  const bool multipart = http::EqualFold(mediaTypeOf(type), "multipart/byteranges");
  const bool partial = a.status == 206 || a.header.Has("Content-Range") || multipart;
  const bool sniffable = a.complete || a.head.size() >= kSniffBytes;
  bool inspected = true;  // what cannot be told is read
  if (multipart) {
    // The parts carry the representation's type.
    const std::string_view part = firstPartType(type, a.head);
    if (part.empty() && !sniffable) return ResponseRoute::kUndecided;
    // A part still without a type once enough bytes are here keeps inspected true.
    if (!part.empty()) inspected = dlp_.inspectTypes.contains(part);
  } else if (mediaTypeOf(type).empty() && encoded(a.header)) {
    // Coded bytes say nothing about what they encode.
    inspected = true;
  } else {
    if (mediaTypeOf(type).empty() && !sniffable) return ResponseRoute::kUndecided;
    inspected = dlp_.inspects(type, a.head);
  }
  if (!inspected) return ResponseRoute::kStream;
  // Only a part that would be inspected is refetched; one that cannot be asked for again is
  // inspected as it stands.
  if (partial && a.refetchable) return ResponseRoute::kRefetch;
  return ResponseRoute::kInspect;
}

bool ResponseInspector::acquireScan() {
  int64_t free = scans_.load(std::memory_order_acquire);
  do {
    if (free <= 0) return false;
  } while (!scans_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

// Call only after acquireScan returned true, or the count grows past its starting capacity.
void ResponseInspector::releaseScan() { scans_.fetch_add(1, std::memory_order_acq_rel); }

size_t ResponseInspector::cutStalledSends() { return sends_.CutStalled(http::Clock::now(), grace_); }

}  // namespace brivel::proxy
