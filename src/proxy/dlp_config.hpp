// The dlp section of the configuration: one action per built-in detector and
// the number of response scans that may run at once. Built once at start-up
// and read-only afterwards, so every request thread may share it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/names.hpp"
#include "config/yaml.hpp"
#include "dlp/dlp.hpp"
#include "dlp/stream.hpp"

namespace brivel::proxy {

// Every error of ParseDLPConfig wraps this one.
extern const Error ErrInvalidDLPConfig;

inline constexpr int64_t kDefaultMaxConcurrentScans = 4;
inline constexpr int64_t kMaxConcurrentScansLimit = 4096;

// What a detector does with its matches in a response; the words are the
// configuration's.
enum class DetectorAction : uint8_t { kLog, kMask, kBlock, kOff };
inline constexpr NameTable<DetectorAction, 4> kDetectorActionWords{{"log", "mask", "block", "off"}};
static_assert(kDetectorActionWords.unique());
using DLPAction = Named<DetectorAction, kDetectorActionWords>;

struct dlpDetector {
  dlp::Pattern pattern;
  DLPAction action;
};

// What one response scan found and, when the mask pass replaced something,
// the masked body.
struct scanOutcome {
  std::vector<dlp::Finding> blocked;
  std::vector<dlp::Finding> masked;
  std::vector<dlp::Finding> logged;
  // Matches of masking detectors in a content type that is not masked.
  std::vector<dlp::Finding> unmasked;
  std::optional<std::string> body;
  bool budgetExhausted = false;
  bool enlarged = false;
  bool cancelled = false;
};

// The passes of DLPConfig::scan over one response body that arrives in
// pieces (dlp::StreamScanner): Feed and Finish answer the bytes that may be
// sent, masked where the mask pass replaced something, and nothing once a
// blocking detector has matched (then the response is to be reset). The log
// and not-masking passes see every chunk as it comes; the mask pass sees what
// the block pass lets through.
class DLPStreamScan {
 public:
  std::string_view Feed(std::string_view chunk);
  std::string_view Finish();
  // A blocking detector matched, or a mask grew longer than its match.
  bool Blocked() const { return (block_ && block_->Blocked()) || (mask_ && mask_->Blocked()); }
  // Whether a mask pass may rewrite the bytes (and so their length).
  bool Rewrites() const { return mask_ && mayMask_; }
  // The findings so far (the body of the outcome is never set).
  scanOutcome Outcome() const;

 private:
  friend struct DLPConfig;
  std::optional<dlp::StreamScanner> block_, log_, mask_;
  bool mayMask_ = true;
  std::string out_;
};


// A list of media types, each "type/subtype", "type/*" or "+suffix" in
// lower case; the one matcher of masking and of inspection.
class MediaTypes {
 public:
  MediaTypes() = default;
  explicit MediaTypes(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  // Whether the media type of a Content-Type value is listed (parameters,
  // surrounding space and case do not matter); an empty type never is.
  bool contains(std::string_view contentType) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// The media type of a Content-Type value: parameters and space removed.
std::string_view mediaTypeOf(std::string_view contentType);

// How much of a body without a type is looked at to tell text from a
// binary format.
inline constexpr size_t kSniffBytes = 1024;
// Whether a body without a type reads as text: its first kSniffBytes hold
// no control byte other than whitespace.
bool looksLikeText(std::string_view body);

// The media types masking rewrites by default: text a person reads. Not
// SVG, PDF, images, fonts, archives or octet streams, where a digit run is
// part of a format (coordinates, cross-reference offsets) and rewriting it
// corrupts the file.
const std::vector<std::string>& DefaultMaskContentTypes();

// The media types response rules and detectors look at by default: the
// text formats (pages, JSON, XML, scripts, form data). Anything else, a
// download, an image or a video, streams to the client unread.
const std::vector<std::string>& DefaultInspectContentTypes();

// What becomes of an inspected response that would pass
// dlp_max_response_bytes.
enum class OversizeAction {
  kBlock,   // refused (500, the DLP page)
  kStream,  // its first buffer judged and sent, the rest scanned as it streams
};

struct DLPConfig;

// The patterns of each pass of a scan, taken from a configuration once:
// whoever scans many bodies under one configuration keeps them, rather than
// gathering them per body.
struct dlpPasses {
  explicit dlpPasses(const DLPConfig& cfg);
  // DLPConfig::scan with these passes.
  scanOutcome scan(std::string_view body, const std::function<bool()>& stop,
                   const std::function<bool(int64_t)>& reserve, bool mayMask = true) const;

  std::vector<dlp::Pattern> block, log, mask;
};

struct DLPConfig {
  std::vector<dlpDetector> detectors;  // always the six built-ins, in detector order
  int64_t maxScans = 0;                // 0: not set
  MediaTypes maskTypes{DefaultMaskContentTypes()};
  MediaTypes inspectTypes{DefaultInspectContentTypes()};
  // Path prefixes where detectors that mask only log: an editor shows what it
  // will save, and a masked value it posts back is written over the original.
  std::vector<std::string> maskExemptPaths;
  OversizeAction oversize = OversizeAction::kBlock;

  // At least one detector runs (its action is not "off").
  bool Active() const;
  // At least one detector masks or blocks.
  bool enforcing() const;
  int64_t MaxConcurrentScans() const { return maxScans > 0 ? maxScans : kDefaultMaxConcurrentScans; }
  // "name=action" per detector, in detector order.
  std::vector<std::string> Summary() const;
  int index(std::string_view name) const;
  // The patterns of the detectors whose action is `action`, in detector order.
  std::vector<dlp::Pattern> patterns(DLPAction action) const;
  // Whether masking may rewrite a body of this Content-Type (parameters and
  // case do not matter). A missing type is decided by the body: text is
  // masked, anything with control bytes is not.
  bool masks(std::string_view contentType, std::string_view body) const;
  // Whether the request path lies under one of mask_exempt_paths (compared
  // as the client sent it, decoded, case and all).
  bool maskExempt(std::string_view path) const;
  // Whether response rules and detectors read a body of this Content-Type;
  // a missing type is decided by the body's first bytes as for masks.
  bool inspects(std::string_view contentType, std::string_view body) const;
  // Runs the block, log and mask passes, each with the detectors of that
  // action only; a blocking finding ends the scan. Without mayMask the mask
  // pass only finds (scanOutcome::unmasked). stop abandons it; reserve is
  // asked for the masked copy's memory before it is made.
  scanOutcome scan(std::string_view body, const std::function<bool()>& stop,
                   const std::function<bool(int64_t)>& reserve, bool mayMask = true) const;
  // The same passes over a body that streams; memory stays within the
  // scanners' windows whatever the body's size.
  DLPStreamScan startStreamScan(bool mayMask = true) const;
};

DLPConfig DefaultDLPConfig();
const std::vector<std::string>& DLPDetectorNames();

// Decodes the undecoded dlp node; a null pointer (no dlp key) or a null
// scalar gives the defaults. Errors read
// "invalid brivel.dlp configuration: line N: ...".
Result<DLPConfig> ParseDLPConfig(const yaml::NodePtr& node);

}  // namespace brivel::proxy
