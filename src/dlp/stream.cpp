#include "dlp/stream.hpp"

#include <algorithm>
#include <limits>

namespace brivel::dlp {
namespace {

constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();

// How far the bytes held may run ahead of a cursor's first undecided
// candidate: a bounded pattern decides as soon as Reach bytes have come, the
// others once their whole view has.
uint64_t lag(const Pattern& p) {
  const uint64_t reach = p.Reach > 0 ? p.Reach : kDefaultReach;
  return p.Reach > 0 && p.Bounded ? reach : reach + std::max<uint64_t>(reach, kMinStep);
}

}  // namespace

StreamScanner::StreamScanner(PassAction action, std::vector<Pattern> patterns)
    : mode_(action.mode()),
      patterns_(std::move(patterns)) {
  uint64_t most = 1;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    if (p.Next == nullptr) continue;  // ignored, as Apply ignores it
    Cursor c;
    c.pattern = i;
    c.reach = p.Reach > 0 ? p.Reach : kDefaultReach;
    c.bounded = p.Reach > 0 && p.Bounded;
    c.step = c.bounded ? 0 : std::max<uint64_t>(c.reach, kMinStep);
    cursors_.push_back(c);
    most = std::max(most, lag(p));
  }
  // An undecided cursor holds at most its lag; a certain match waits for the
  // others to be decided up to its end, which lies within a lag of its start.
  window_ = 2 * most;
}

// Decides the cursor's next match as far as the bytes received allow: leaves
// it kFound with a match Apply would report next for this pattern, kDone when
// there is none, or kOpen with x moved past every candidate ruled out.
void StreamScanner::settle(Cursor& c) {
  const Pattern& p = patterns_[c.pattern];
  while (c.state == State::kOpen) {
    uint64_t end = total_;    // the view the scanner is run over: [base_, end)
    uint64_t decided = kNoEnd;  // the view decides the candidates up to here
    if (c.bounded) {
      if (!finished_) {
        if (total_ < c.x + c.reach) return;
        decided = total_ - c.reach;
      }
    } else if (!finished_ || total_ > c.x + c.step + c.reach) {
      // A fixed view, so that over-long matches end at the same place
      // however the body was split.
      if (total_ < c.x + c.step + c.reach) return;
      end = c.x + c.step + c.reach;
      decided = c.x + c.step;
    }
    const std::string_view view = held(base_, end);
    const NextFunc next = c.resume && p.Resume != nullptr ? p.Resume : p.Next;
    const Match m = next(view, static_cast<size_t>(c.x - base_));
    const uint64_t s = base_ + m.s;
    const uint64_t e = base_ + m.e;
    if (m.found && (s < c.x || e <= s || e > end)) {
      c.state = State::kDone;  // an answer nextValid refuses ends the pattern's search
      return;
    }
    if (!m.found || s > decided) {
      if (decided == kNoEnd) {
        c.state = State::kDone;
        return;
      }
      if (decided + 1 > c.x) {
        c.x = decided + 1;
        c.resume = true;
      }
      if (c.bounded) return;
      continue;  // a later view may be complete already
    }
    if (p.Validate != nullptr && !p.Validate(held(s, e))) {
      c.x = e;  // as nextValid: the search goes on from the refused candidate's end
      c.resume = false;
      continue;
    }
    c.state = State::kFound;
    c.s = s;
    c.e = e;
  }
}

void StreamScanner::countPass() {
  for (Cursor& c : cursors_) {
    for (;;) {
      settle(c);
      if (c.state != State::kFound) break;
      ++c.count;
      if (mode_ == Mode::kBlock) {
        blocked_ = true;
        c.state = State::kDone;  // a block pass stops each pattern at its first match
        break;
      }
      if (c.count >= kMaxCount) {
        c.state = State::kDone;
        break;
      }
      c.state = State::kOpen;
      c.x = c.e;
      c.resume = false;
    }
  }
  if (mode_ == Mode::kLog) {
    sent_ = total_;
    return;
  }
  uint64_t safe = total_;
  for (const Cursor& c : cursors_) {
    if (c.state == State::kOpen) safe = std::min(safe, c.x);
  }
  if (!blocked_) release(safe);
}

// Apply's merge of one pending match per pattern, run as far as the cursors
// are decided: the leftmost match (the earlier pattern on a tie) is masked
// once no undecided pattern could still start a match before its end, since
// those would be searched again from there.
void StreamScanner::maskPass() {
  while (!blocked_) {
    Cursor* chosen = nullptr;
    uint64_t open = kNoEnd;
    for (Cursor& c : cursors_) {
      settle(c);
      if (c.state == State::kFound && (chosen == nullptr || c.s < chosen->s)) chosen = &c;
      if (c.state == State::kOpen) open = std::min(open, c.x);
    }
    release(std::min({open, chosen != nullptr ? chosen->s : kNoEnd, total_}));
    if (chosen == nullptr || open < chosen->e) return;
    const uint64_t s = chosen->s;
    const uint64_t e = chosen->e;
    const std::string_view match = held(s, e);
    const size_t before = out_.size();
    appendMasked(out_, patterns_[chosen->pattern], match);
    if (out_.size() - before > match.size()) {
      out_.resize(before);
      enlargedBy_ = chosen->pattern;
      blocked_ = enlarged_ = true;
      return;
    }
    ++chosen->count;
    for (Cursor& c : cursors_) {
      if (c.state == State::kFound && c.s < e) {
        c.state = State::kOpen;
        c.x = e;
        c.resume = false;
      }
    }
    sent_ = e;
  }
}

// Hands back the bytes from sent_ to `to` unchanged.
void StreamScanner::release(uint64_t to) {
  if (to <= sent_) return;
  out_.append(held(sent_, to));
  sent_ = to;
}

// Drops the bytes no cursor and no pending output needs, once they are half
// of what is held, so that each byte is moved a bounded number of times.
void StreamScanner::compact() {
  uint64_t keep = mode_ == Mode::kLog || blocked_ ? total_ : sent_;
  for (const Cursor& c : cursors_) {
    // The byte before a candidate decides its word boundary.
    if (c.state == State::kOpen) keep = std::min(keep, c.x > 0 ? c.x - 1 : 0);
    if (c.state == State::kFound) keep = std::min(keep, c.s > 0 ? c.s - 1 : 0);
  }
  keep = std::max(keep, base_);
  if (keep - base_ >= buf_.size() / 2 && keep > base_) {
    buf_.erase(0, keep - base_);
    base_ = keep;
  }
}

std::string_view StreamScanner::Feed(std::string_view chunk) {
  out_.clear();
  if (finished_) return {};
  buf_.append(chunk);
  total_ += chunk.size();
  if (mode_ == Mode::kMask) {
    maskPass();
  } else {
    countPass();
  }
  compact();
  if (mode_ == Mode::kLog) return chunk;
  return out_;
}

std::string_view StreamScanner::Finish() {
  out_.clear();
  if (finished_) return {};
  finished_ = true;
  if (mode_ == Mode::kMask) {
    maskPass();
  } else {
    countPass();
  }
  compact();
  if (mode_ == Mode::kLog) return {};
  return out_;
}

std::vector<Finding> StreamScanner::Findings() const {
  if (enlarged_) return {{patterns_[enlargedBy_].Name, 1}};  // as Apply reports it
  std::vector<Finding> found;
  for (const Cursor& c : cursors_) {
    if (c.count > 0) found.push_back({patterns_[c.pattern].Name, c.count});
  }
  return sortFindings(std::move(found));
}

}  // namespace brivel::dlp
