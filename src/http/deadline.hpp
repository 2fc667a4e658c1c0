// The one way a timer guards an operation in this code base.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "http/http.hpp"

namespace brivel::http {

// When the armed time comes, onExpire runs (typically: close the socket the
// guarded operation waits on), unless Disarm or the destructor came first.
// The pending wait holds only a weak reference to the guard's state and runs
// onExpire only if the arming it belongs to is still the current one and its
// time has really come. So a wait that completes in the same turn as the
// operation it guards, after Disarm, does nothing, and a guard may be a
// coroutine local that onExpire refers to: declare it after what onExpire
// touches, so it goes first.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpire);
  // Armed at once.
  Deadline(const boost::asio::any_io_executor& ex, Clock::duration after, std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(Clock::time_point at);
  void Disarm();
  // Whether onExpire ran since the last Arm.
  bool Expired() const;

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> onExpire;
    uint64_t generation = 0;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

// Cuts a stream of waits (the reads of a body) when one of them goes
// `limit` without progress. Begin and End bracket each wait; the timer is
// armed once and re-arms itself while progress comes, so a wait costs a
// clock read rather than a timer operation, and nothing at all is armed
// for a stream that never has to wait. Time between waits (the reader busy
// elsewhere) never counts. Must not move once Begin was called.
class IdleDeadline {
 public:
  IdleDeadline(boost::asio::any_io_executor ex, Clock::duration limit, std::function<void()> onIdle)
      : ex_(std::move(ex)), limit_(limit), onIdle_(std::move(onIdle)) {}

  // A wait starts now; a no-op when the limit is zero (no limit).
  void Begin();
  // The wait ended (bytes came, or it failed).
  void End() { waiting_ = false; }
  // Whether onIdle ran.
  bool Expired() const { return expired_; }

 private:
  void expire();

  boost::asio::any_io_executor ex_;
  Clock::duration limit_;
  std::function<void()> onIdle_;
  std::optional<Deadline> d_;  // made at the first wait
  Clock::time_point since_;
  bool waiting_ = false;
  bool armed_ = false;
  bool expired_ = false;
};

// The time a request body may keep its reader waiting for the client, all
// waits together: `allowance` once, plus a second for every `minRate` bytes
// the client delivered. An upload at any modest rate never runs out; a
// client that sends a byte within every idle limit (each wait short enough)
// does. Time the reader spends elsewhere (the handler busy upstream) never
// counts. Pure bookkeeping: the caller's sweep asks Exhausted.
class BodyPace {
 public:
  // A wait for the client starts (a no-op while one is under way).
  void Wait(Clock::time_point now) {
    if (waiting_) return;
    waiting_ = true;
    since_ = now;
  }
  // The wait ended with n bytes taken.
  void Took(Clock::time_point now, size_t n) {
    if (waiting_) waited_ += now - since_;
    waiting_ = false;
    bytes_ += n;
  }
  // Whether the wait under way has used up the time the body earned; never
  // with a minRate of 0 (no minimum).
  bool Exhausted(Clock::time_point now, Clock::duration allowance, uint64_t minRate) const {
    if (!waiting_ || minRate == 0) return false;
    const auto earned = std::chrono::milliseconds(static_cast<int64_t>(bytes_ / minRate * 1000 + bytes_ % minRate * 1000 / minRate));
    return waited_ + (now - since_) >= allowance + earned;
  }

 private:
  Clock::duration waited_{0};  // in the waits that ended
  Clock::time_point since_;
  uint64_t bytes_ = 0;
  bool waiting_ = false;
};

}  // namespace brivel::http
