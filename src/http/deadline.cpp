/*
 * Runs a callback once a steady timer reaches its time. Each arming or disarming bumps a
 * generation count in the shared state, and a finished wait acts only if the count it captured is
 * still current. The idle variant re-arms from its own expiry.
 */
#include "http/deadline.hpp"

namespace brivel::http {

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpire)
    : s_(std::make_shared<State>(ex)) {
  s_->onExpire = std::move(onExpire);
}

Deadline::Deadline(const boost::asio::any_io_executor& ex, Clock::duration after, std::function<void()> onExpire)
    : Deadline(ex, std::move(onExpire)) {
  Arm(Clock::now() + after);
}

Deadline::~Deadline() { Disarm(); }

void Deadline::Arm(Clock::time_point at) {
  const uint64_t generation = ++s_->generation;
  s_->fired = false;
  s_->timer.expires_at(at);
  s_->timer.async_wait([weak = std::weak_ptr<State>(s_), generation](const boost::system::error_code&) {
    const auto s = weak.lock();
    // The error code is ignored: re-arming cancels the older wait, and its handler is turned away
    // by the generation.
    if (!s || s->generation != generation || s->timer.expiry() > Clock::now()) return;
    s->fired = true;
    if (s->onExpire) s->onExpire();
  });
}

void Deadline::Disarm() {
  ++s_->generation;
  s_->timer.cancel();
}

bool Deadline::Expired() const { return s_->fired; }

void IdleDeadline::Begin() {
  if (limit_ <= Clock::duration::zero()) return;
  since_ = Clock::now();
  waiting_ = true;
  if (armed_) return;
  if (!d_) d_.emplace(ex_, [this] { expire(); });
  armed_ = true;
  d_->Arm(since_ + limit_);
}

void IdleDeadline::expire() {
  armed_ = false;
  if (!waiting_) return;  // armed again by the next wait
  // With a 10 s limit, a timer armed at 0 and a wait begun at 7 expire at 10, find 3 s and re-arm
  // for 17.
  if (Clock::now() - since_ < limit_) {
    armed_ = true;
    d_->Arm(since_ + limit_);
    return;
  }
  expired_ = true;
  onIdle_();
}

}  // namespace brivel::http
