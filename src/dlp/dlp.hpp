// Data-loss prevention detectors: hand-written byte scanners for private key
// blocks, payment card numbers, US social security numbers, AWS access key
// IDs, GitHub tokens and Slack tokens, with counting and masking passes.
//
// Pure and reentrant: no regular expressions, no I/O, no state between calls.
// The input is never modified; when nothing is masked the caller's own bytes
// are handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::dlp {

// What one pass does with the matches of its patterns: counts them (log),
// replaces them (mask), or stops at the first (block).
enum class PassMode : uint8_t { kLog, kMask, kBlock };

// A pass's mode as a caller names it: the mode itself (what a decoded
// configuration hands over), or a word read as the word of a mode: "log",
// "mask", and any other word ("block", "off") block, so a word nobody meant
// never lets a match through unseen.
class PassAction {
 public:
  constexpr PassAction() = default;
  constexpr PassAction(PassMode m) : mode_(m) {}  // NOLINT: implicit by design
  constexpr PassAction(std::string_view word)     // NOLINT
      : mode_(word == "log" ? PassMode::kLog : word == "mask" ? PassMode::kMask : PassMode::kBlock) {}
  PassAction(const std::string& word) : PassAction(std::string_view(word)) {}  // NOLINT
  constexpr PassAction(const char* word) : PassAction(std::string_view(word)) {}  // NOLINT
  constexpr PassMode mode() const { return mode_; }

 private:
  PassMode mode_ = PassMode::kBlock;
};

// A scanner's answer: the leftmost candidate [s, e) starting at or after the
// start it was given.
struct Match {
  size_t s = 0;
  size_t e = 0;
  bool found = false;
};

using NextFunc = Match (*)(std::string_view data, size_t start);
using ValidateFunc = bool (*)(std::string_view candidate);
// Appends the masked form of match to dst.
using MaskFunc = void (*)(std::string& dst, std::string_view match);

struct Pattern {
  std::string Name;
  NextFunc Next = nullptr;           // a pattern without a scanner is ignored
  ValidateFunc Validate = nullptr;   // optional
  MaskFunc Mask = nullptr;           // optional; "[REDACTED]" when absent

  // What the streaming scan (dlp/stream.hpp) needs to know of the scanner.
  // Reach: whether a candidate is a match, and where it ends, depends on the
  // byte before it and its first Reach bytes only; 0 means unknown (the
  // stream scanner then assumes kDefaultReach, not bounded).
  size_t Reach = 0;
  // True when Reach holds for every body. Otherwise Reach is the longest match
  // the stream scanner is sure to find as Apply does; see StreamScanner.
  bool Bounded = false;
  // Optional: Next for a search that began before start and has ruled out
  // every candidate before it. Needed when Next treats start itself as a
  // candidate where an earlier search would not (nextCard inside a digit run);
  // when absent, Next is used.
  NextFunc Resume = nullptr;
};

struct Finding {
  std::string Rule;
  int64_t Count = 0;

  bool operator==(const Finding&) const = default;
};

struct ApplyOptions {
  PassAction Action;
  std::vector<Pattern> Patterns;  // in priority order
  int64_t MaxBytes = 0;           // 0 or less: 4 MiB
  std::function<bool()> Stop;     // optional: true abandons the work
  std::function<bool(int64_t bytes)> Reserve;  // optional: may a masked copy of this size be made?
};

class ApplyResult {
 public:
  // The masked copy when one was made, otherwise the caller's input.
  std::string_view Body() const { return masked_ ? std::string_view(maskedBody_) : input_; }
  bool Masked() const { return masked_; }
  // Moves the masked copy out (empty when nothing was masked).
  std::string TakeMaskedBody() { return std::move(maskedBody_); }

  std::vector<Finding> Findings;
  bool Blocked = false;
  bool Oversize = false;
  bool Cancelled = false;
  bool BudgetExhausted = false;
  bool Enlarged = false;

 private:
  friend ApplyResult Apply(std::string_view data, std::span<const Pattern> patterns, const ApplyOptions& opts);
  std::string_view input_;
  std::string maskedBody_;
  bool masked_ = false;
};

inline constexpr int64_t kDefaultMaxBytes = 4 * 1024 * 1024;
inline constexpr int64_t kMaxCount = 1000;

// The reach of the built-in detectors (Pattern::Reach).
// A payment card: up to 19 digits and 18 separators, then a separator and a
// 20th digit are read to see that the number has ended.
inline constexpr size_t kCardReach = 39;
// A social security number: 11 bytes and the byte after (the word boundary).
inline constexpr size_t kSSNReach = 12;
// An AWS access key ID: 20 bytes and the byte after.
inline constexpr size_t kAWSReach = 21;
// Not bounded by the scanners: a key block runs to its END line (or to the end
// of the body), tokens to the end of their run. These are the longest blocks
// and tokens the stream scanner finds exactly: RSA keys of 16384 bits fit in
// 16 KiB; GitHub plans for tokens of up to 255 bytes, Slack's are shorter.
inline constexpr size_t kKeyReach = 16 * 1024;
inline constexpr size_t kTokenReach = 257;  // 256-byte tokens and the byte after

// The six built-in detectors, in priority order: private_key, payment_card,
// ssn, aws_access_key, github_token, slack_token.
const std::vector<Pattern>& DefaultPatterns();

ApplyResult Apply(std::string_view data, const ApplyOptions& opts);
// The same with the patterns given apart (opts.Patterns is not read): a
// caller that runs the same passes over many bodies keeps them once instead
// of copying them into options per body.
ApplyResult Apply(std::string_view data, std::span<const Pattern> patterns, const ApplyOptions& opts);

// Exposed for tests and benchmarks.
Match nextPrivateKey(std::string_view data, size_t start);
Match nextCard(std::string_view data, size_t start);
Match resumeCard(std::string_view data, size_t start);
Match nextSSN(std::string_view data, size_t start);
Match nextAWS(std::string_view data, size_t start);
Match nextGitHub(std::string_view data, size_t start);
Match nextSlack(std::string_view data, size_t start);
bool boundary(std::string_view data, size_t pos);
Match nextValid(const Pattern& p, std::string_view data, size_t start);
std::vector<Finding> sortFindings(std::vector<Finding> in);
void maskCard(std::string& dst, std::string_view match);
void maskSSN(std::string& dst, std::string_view match);
void maskValue(std::string& dst, std::string_view match);
// The pattern's mask, or maskValue.
void appendMasked(std::string& dst, const Pattern& p, std::string_view match);

}  // namespace brivel::dlp
