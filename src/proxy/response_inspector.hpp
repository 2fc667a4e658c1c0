// Decides, per upstream answer, whether the response path inspects it
// (captured whole, judged by the response rules, scanned by the detectors),
// streams it to the client unread, or exchanges a partial answer for the
// whole representation; and owns what inspection shares across requests: the
// byte budget of captured bodies, the scan slots, and the committed sends
// that hold budget while their clients read.
//
// Built once with the handler and shared by every request thread: the
// decision reads only immutable configuration, the budget and the slots are
// atomic, the send registry locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/duration.hpp"
#include "http/http.hpp"
#include "proxy/dlp_config.hpp"
#include "proxy/response_buffer.hpp"

namespace brivel::proxy {

// An upstream answer as the decision sees it.
struct UpstreamAnswer {
  int status = 200;
  const http::Header& header;
  // The body's first bytes: at least kSniffBytes of them unless complete.
  std::string_view head;
  bool complete = false;
  bool headRequest = false;
  // The request can be repeated without Range (it has no body): a partial
  // answer of an inspected type is exchanged for the whole one.
  bool refetchable = false;
};

class ResponseInspector {
 public:
  // responseRules tells, per answer, whether the rule engine has response
  // rules installed (they can be reloaded); null when there is no engine.
  ResponseInspector(DLPConfig dlp, int64_t budgetLimit, std::function<bool()> responseRules, Duration slowReaderGrace);

  // Whether anything reads responses at all: response rules or a detector.
  bool anyReader() const;
  // The route of one answer. Not inspected, and streamed: bodiless answers
  // (HEAD, 1xx, 204, 304, an empty body), and bodies whose type is not in
  // inspect_content_types (a missing type is sniffed). A partial answer
  // (206, Content-Range, multipart/byteranges) of an inspected type is
  // refetched when the request allows, else inspected (and refused as
  // partial). kUndecided while the head is too short to sniff.
  ResponseRoute route(const UpstreamAnswer& a) const;

  // Takes a scan slot without waiting; false when all are taken.
  bool acquireScan();
  void releaseScan();
  int64_t scanCapacity() const { return scanCapacity_; }
  byteBudget& budget() { return budget_; }
  const byteBudget& budget() const { return budget_; }
  sendRegistry& sends() { return sends_; }
  // Cuts the committed sends whose clients took nothing for the grace
  // period; how many.
  size_t cutStalledSends();
  Duration slowReaderGrace() const { return grace_; }
  const DLPConfig& dlp() const { return dlp_; }
  // dlp()'s passes, gathered once.
  const dlpPasses& passes() const { return passes_; }

 private:
  DLPConfig dlp_;
  dlpPasses passes_;
  std::function<bool()> responseRules_;
  byteBudget budget_;
  sendRegistry sends_;
  std::atomic<int64_t> scans_;
  int64_t scanCapacity_;
  Duration grace_;
};

// The media type of the parts of a multipart/byteranges body, from the
// first part's header in head; empty when head does not show it.
std::string_view firstPartType(std::string_view contentType, std::string_view head);

}  // namespace brivel::proxy
