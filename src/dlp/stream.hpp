// The detectors over a body that arrives in pieces: a response too large to
// hold is scanned, and masked, while it streams to the client.
//
// A StreamScanner is fed the body chunk by chunk and hands back the bytes that
// may now be sent. It finds what Apply finds on the whole body, however the
// body is split: the same findings and counts (the kMaxCount cap of the log
// pass included), the same masked bytes, and a block for the same bodies. It
// gets there by running the detectors' own scanners over the bytes it holds,
// and by holding only what a scanner may still need: for every pattern, the
// bytes from its first undecided candidate on, which its Reach bounds.
//
// Equivalence, and where it ends. A pattern's candidate is decided by the
// byte before it and its first Reach bytes (Pattern::Reach).
// - Bounded patterns (cards, social security numbers, AWS key IDs): the
//   scanner is run over everything held, and a candidate's answer is taken
//   once Reach bytes from its start have arrived. Exact for every body.
// - The others (key blocks, GitHub and Slack tokens) are judged in fixed
//   views: the candidates from x to x + step (step: Reach, at least
//   kMinStep) on the bytes up to x + step + Reach, whatever the chunks, so
//   the answer depends on the body alone. A key block whose END line ends
//   within kKeyReach bytes of its start, or a token of up to 256 bytes, is
//   found exactly as Apply finds it. A longer one, when its view does not
//   reach its end, is taken to end where its view ends (between Reach and
//   Reach + step bytes after its start): it is still counted, blocked and
//   masked up to there, and the bytes after it are scanned afresh. So an
//   over-long token followed by '_' counts where Apply would not, and the
//   rest of an over-long key block is sent unmasked. A BEGIN label longer than
//   the view is not a key block.
// - Masks longer than their match (none of the built-ins) block at the first
//   such match: the bytes before it may have gone already.
//
// What is held. Log: nothing (every chunk is handed back at once); block: the
// bytes from the first undecided candidate on, and nothing once a match is
// certain; mask: the same, and a certain match until every pattern has been
// decided up to its end. Held() stays within Window() (64 KiB for the
// built-ins, set by the key block's reach); the memory kept, look-behind and
// compaction slack included, within twice that plus one chunk. A call costs
// the new bytes' scan and at most a bounded pattern's reach again, whatever
// the chunk sizes: a body trickled a byte at a time costs well under a
// microsecond per byte, not the window per byte.
//
// Not thread-safe; one scanner per body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/dlp.hpp"

namespace brivel::dlp {

// The reach assumed for a pattern that does not state its own.
inline constexpr size_t kDefaultReach = 4096;
// A pattern that is not bounded is judged in views of its reach and a step of
// at least this many candidates, so that short reaches do not cost a scanner
// call every few hundred bytes.
inline constexpr size_t kMinStep = 4096;

class StreamScanner {
 public:
  // The pass's mode, as Apply's.
  StreamScanner(PassAction action, std::vector<Pattern> patterns);

  // Scans the next bytes of the body. The answer is what may be sent now,
  // valid until the next call: the chunk itself for a log scan; for mask and
  // block scans the bytes no match can touch any more, masked where a match
  // was, and nothing once Blocked().
  std::string_view Feed(std::string_view chunk);
  // The body has ended: decides what was held back and hands back the rest.
  std::string_view Finish();

  // A block scan found a match (or a mask grew longer than its match): send
  // nothing more. Fed on, the scanner keeps counting, so that after Finish its
  // findings are Apply's.
  bool Blocked() const { return blocked_; }
  bool Enlarged() const { return enlarged_; }
  // The findings so far, as Apply reports them (one per rule, by rule).
  std::vector<Finding> Findings() const;
  // Bytes received and not handed back yet.
  uint64_t Held() const { return total_ - sent_; }
  // The most bytes Held() may reach after a call returns.
  uint64_t Window() const { return window_; }
  // Bytes kept in memory (held, and the look-behind the scanners need).
  size_t Buffered() const { return buf_.size(); }

 private:
  using Mode = PassMode;
  enum class State { kOpen, kFound, kDone };
  struct Cursor {
    size_t pattern = 0;  // index into patterns_
    uint64_t reach = 0;
    bool bounded = false;
    uint64_t step = 0;  // not bounded: the view decides the candidates from x to x + step
    State state = State::kOpen;
    uint64_t x = 0;       // kOpen: every candidate before x is decided
    bool resume = false;  // x was reached by ruling candidates out, not as a match's end
    uint64_t s = 0;       // kFound: the match [s, e)
    uint64_t e = 0;
    int64_t count = 0;
  };

  void settle(Cursor& c);
  void countPass();
  void maskPass();
  void release(uint64_t to);
  void compact();
  std::string_view held(uint64_t from, uint64_t to) const {
    return std::string_view(buf_).substr(from - base_, to - from);
  }

  Mode mode_;
  std::vector<Pattern> patterns_;
  std::vector<Cursor> cursors_;
  std::string buf_;     // the body's bytes from base_ on
  uint64_t base_ = 0;
  uint64_t total_ = 0;  // bytes fed
  uint64_t sent_ = 0;   // bytes handed back (their masked form, for a mask scan)
  uint64_t window_ = 0;
  bool finished_ = false;
  bool blocked_ = false;
  bool enlarged_ = false;
  size_t enlargedBy_ = 0;
  std::string out_;
};

}  // namespace brivel::dlp
