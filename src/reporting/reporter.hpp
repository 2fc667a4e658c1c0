// Security events in batches: a bounded queue, a flush task that groups
// events by count and by time, and an HTTP sender that posts each batch as
// one JSON array to a collector.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "log/logger.hpp"
#include "reporting/event.hpp"

namespace brivel::reporting {

// The JSON array of a batch: every key of every event, in order; "&", "<"
// and ">" inside texts as \u0026, \u003c and \u003e.
std::string EncodeEvents(const std::vector<SecurityEvent>& events);
// A random identifier for an event, in the UUID version 4 form.
std::string NewEventID();
// RFC 3339 with up to nine fractional digits (trailing zeros dropped), UTC as "Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

class EventReporter {
 public:
  virtual ~EventReporter() = default;
  // Runs on the buffer's own loop.
  virtual http::Task<Result<void>> SendBatch(const std::vector<SecurityEvent>& events) = 0;
};

class HTTPEventReporter : public EventReporter {
 public:
  // timeout bounds a whole exchange.
  HTTPEventReporter(std::string endpoint, std::chrono::milliseconds timeout)
      : endpoint_(std::move(endpoint)), timeout_(timeout) {}
  http::Task<Result<void>> SendBatch(const std::vector<SecurityEvent>& events) override;

 private:
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  http::Transport transport_;
};

class EventBuffer {
 public:
  static constexpr size_t kQueueCapacity = 1000;
  // While the collector is unreachable the batch is kept and grows; past this
  // many events the oldest are dropped, counted and logged.
  static constexpr size_t kMaxKeptEvents = 10000;

  // reporter may be null: batches are then dropped.
  EventBuffer(std::unique_ptr<EventReporter> reporter, int64_t batchSize, Duration flushInterval, log::Logger& logger);
  ~EventBuffer();
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;

  // The queue's writer side: false (and the event dropped and counted) when
  // it is full.
  bool Enqueue(SecurityEvent e);
  // Without a sender every event would be dropped at its flush: true, and
  // the event only counted (the flush logs it as if it had been queued);
  // false with a sender, whose events are enqueued.
  bool Discard();
  // Starts the flush task; stopping the root scope or Stop ends it.
  void Start(std::shared_ptr<http::CancelSignal> scope);
  // Ends the flush task after a last flush and waits for it, at most until
  // the deadline: a batch still being sent then is abandoned (logged with
  // its size), so a collector that hangs cannot hold up a shutdown.
  void Stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::reporting
