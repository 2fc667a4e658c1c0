/*
 * Queues security events from other threads and delivers them as JSON batches from one background
 * loop. Enqueue adds an event to a mutex-guarded queue and wakes the loop, whose coroutine moves
 * events into a batch and flushes it by size, by time and once more when stopping. A flush encodes
 * the batch and posts it under a time limit; success clears the batch, failure keeps it for the
 * next flush. The batch has no lock: it belongs to the loop thread, and Stop reads it only after
 * joining that thread. Start may run once per buffer, since the promise behind Stop can be
 * fulfilled only once.
 */
#include "reporting/reporter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <future>
#include <random>

#include "base/strings.hpp"
#include "http/deadline.hpp"
#include "metrics/metrics.hpp"

namespace brivel::reporting {

namespace asio = boost::asio;

namespace {

// The shortest text that reads back as the same double; exponent form only
// for very small or very large magnitudes.
void appendFloat(std::string& out, double d) {
  char buf[64];
  const double a = std::abs(d);
  // Fixed form stays below 1e21, so at most 21 integer digits and a sign are written; 64 bytes
  // suffice and ec goes unread.
  const auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string text(buf, end);
  if (fmt == std::chars_format::scientific) {
    // "1e-7" rather than "1e-07", as JSON encoders commonly write it.
    const size_t n = text.size();
    // "1.5e-07" has its '0' second from the end and becomes "1.5e-7"; "1e-10" has a '1' there and
    // stays as it is.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

}  // namespace

std::string NewEventID() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::array<uint64_t, 2> r = {rng(), rng()};
  // Bits 12 to 15 of r[0] print as the first digit of the third group, which is therefore 4. The
  // top two bits of r[1] become 10, so the fourth group starts with 8, 9, a or b.
  r[0] = (r[0] & ~uint64_t{0xf000}) | 0x4000;                       // version 4
  r[1] = (r[1] & ~(uint64_t{0xc} << 60)) | (uint64_t{0x8} << 60);  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", r[0] >> 32, (r[0] >> 16) & 0xffff, r[0] & 0xffff,
                     r[1] >> 48, r[1] & 0xffffffffffffULL);
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s gives secs 0 and
  // frac -500000000, corrected to secs -1 and frac 500000000, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // The padding to nine digits keeps the place value: 5 ms is 5000000 ns, "005000000", and ends
    // as ".005".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string EncodeEvents(const std::vector<SecurityEvent>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    const SecurityEvent& e = events[i];
    if (i > 0) out += ',';
    // The key argument carries its own punctuation (opening brace or comma, quotes, colon) and is
    // appended raw; only the value is escaped.
    const auto text = [&](std::string_view key, std::string_view value) {
      out += key;
      AppendJSONString(out, value);
    };
    text("{\"id\":", e.ID);
    out += ",\"timestamp\":\"" + FormatTimestamp(e.Timestamp) + "\"";
    text(",\"source_ip\":", e.SourceIP);
    text(",\"source_country\":", e.SourceCountry);
    out += ",\"source_asn\":" + std::to_string(e.SourceASN);
    text(",\"method\":", e.Method);
    text(",\"host\":", e.Host);
    text(",\"path\":", e.Path);
    text(",\"query_string\":", e.QueryString);
    text(",\"user_agent\":", e.UserAgent);
    text(",\"verdict\":", e.Verdict);
    out += ",\"matched_rules\":";
    // An absent list is written as null and an empty one as [], so a reader can tell them apart.
    if (!e.MatchedRules) {
      out += "null";
    } else {
      out += '[';
      for (size_t j = 0; j < e.MatchedRules->size(); ++j) {
        if (j > 0) out += ',';
        AppendJSONString(out, (*e.MatchedRules)[j]);
      }
      out += ']';
    }
    out += ",\"matches\":[";
    for (size_t j = 0; j < e.Matches.size(); ++j) {
      const MatchedRule& m = e.Matches[j];
      text(j > 0 ? ",{\"rule_id\":" : "{\"rule_id\":", m.RuleID);
      text(",\"location\":", m.Location);
      text(",\"excerpt\":", m.Excerpt);
      out += '}';
    }
    out += ']';
    out += ",\"anomaly_score\":" + std::to_string(e.AnomalyScore);
    out += ",\"upstream_status\":" + std::to_string(e.UpstreamStatus);
    out += ",\"response_time_ms\":";
    appendFloat(out, e.ResponseTimeMS);
    text(",\"request_snippet\":", e.RequestSnippet);
    out += '}';
  }
  return out + "]";
}

http::Task<Result<void>> HTTPEventReporter::SendBatch(const std::vector<SecurityEvent>& events) {
  // Without an endpoint the batch counts as delivered, and flush clears it.
  if (endpoint_.empty()) co_return Ok();
  std::string body = EncodeEvents(events);
  http::ClientRequest req;
  if (!http::ParseRequestURL(endpoint_, req)) co_return Errorf("parse {}: invalid URL", Quote(endpoint_));
  req.Method = "POST";
  req.Header.Set("Content-Type", "application/json");
  req.ContentLength = static_cast<int64_t>(body.size());
  // The size is read above, before this move empties body. The request holds only a pointer to
  // reader, which must live until RoundTrip has finished.
  http::StringBody reader(std::move(body));
  req.Body = &reader;
  // The whole exchange is bounded; the buffer's own scope does not cut it.
  req.Cancel = std::make_shared<http::CancelSignal>();
  // (Not in one expression with the co_await: GCC 12 destroys such a
  // temporary twice.)
  const auto ex = co_await asio::this_coro::executor;
  http::Deadline limit(ex, timeout_, [cancel = req.Cancel] { cancel->Cancel(); });
  auto resp = co_await transport_.RoundTrip(req);
  limit.Disarm();
  if (!resp) {
    // Within this function only the deadline cancels this signal, so a cancelled signal marks the
    // failure as a timeout.
    if (req.Cancel->Cancelled()) {
      co_return Errorf("Post {}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                       Quote(endpoint_));
    }
    co_return resp.error();
  }
  const int status = (*resp)->StatusCode;
  if (status < 200 || status >= 300) co_return Errorf("unexpected status code from reporting server: {}", status);
  co_return Ok();
}

struct EventBuffer::Impl {
  // Declared before ioc and so destroyed after it: a send still suspended when the context goes
  // away belongs to this object.
  std::unique_ptr<EventReporter> reporter;
  size_t batchSize;
  Duration flushInterval;
  log::Logger& logger;

  std::mutex mu;  // queue
  std::deque<SecurityEvent> queue;

  asio::io_context ioc{1};
  std::thread thread;
  std::promise<void> ended;
  bool started = false;
  std::shared_ptr<http::CancelSignal> parent;
  uint64_t parentHook = 0;
  std::shared_ptr<http::CancelSignal> scope;  // the child scope; loop thread only
  asio::steady_timer wake{ioc};                // woken by events and cancellation
  std::vector<SecurityEvent> batch;            // loop thread only
  std::atomic<size_t> discarded{0};            // without a sender: events counted, never built

  Impl(std::unique_ptr<EventReporter> r, int64_t size, Duration interval, log::Logger& l)
      : reporter(std::move(r)), batchSize(static_cast<size_t>(size)), flushInterval(interval), logger(l) {}

  http::Task<void> flush() {
    // Read and reset in one step, so a Discard running at the same time is counted either in this
    // flush or in the next.
    const size_t counted = discarded.exchange(0, std::memory_order_relaxed);
    if (batch.empty() && counted == 0) co_return;
    logger.Info("flushing security events batch", {{"count", batch.size() + counted}});
    if (!reporter) {
      batch.clear();
      co_return;
    }
    // run waits for this flush, so the batch cannot change during the send; new events gather in
    // the queue meanwhile.
    Result<void> sent = co_await reporter->SendBatch(batch);
    if (!sent) {
      // Kept, and sent again with what arrives meanwhile, within a bound: a
      // collector that stays away must not cost unbounded memory.
      logger.Error("failed to send security events batch", {{"error", sent.error()}});
      if (batch.size() > kMaxKeptEvents) {
        // takeOne appends at the back, so the oldest are in front: of 10050 kept events the first
        // 50 go.
        const size_t dropped = batch.size() - kMaxKeptEvents;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(dropped));
        metrics::M().EventsDropped.Add({{"reason", "retention"}}).Increment(static_cast<double>(dropped));
        logger.Warn("dropped the oldest security events: the collector is unreachable",
                    {{"dropped", dropped}, {"kept", batch.size()}});
      }
      co_return;
    }
    batch.clear();
  }

  bool takeOne() {
    std::lock_guard lock(mu);
    if (queue.empty()) return false;
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
    return true;
  }

  http::Task<void> run() {
    auto nextTick = http::Clock::now() + flushInterval;
    while (!scope->Cancelled()) {
      if (takeOne()) {
        // The test is >= because a failed send leaves a full batch: with a size of 100, the next
        // event makes 101 and triggers another attempt.
        if (batch.size() >= batchSize) co_await flush();
        continue;
      }
      if (http::Clock::now() >= nextTick) {
        co_await flush();
        // A ticker: ticks missed while flushing are dropped.
        nextTick += flushInterval;
        // With a 5 s interval and a tick due at 10 s, a flush that ends at 17 s has missed the
        // tick at 15 s; the next is at 22 s.
        if (nextTick <= http::Clock::now()) nextTick = http::Clock::now() + flushInterval;
        continue;
      }
      // No wake-up is lost: the cancel posted by Enqueue runs on this same loop, so it cannot slip
      // in between the empty queue check and the wait.
      wake.expires_at(nextTick);
      // as_tuple returns a cancelled wait as an error code instead of throwing, so the loop simply
      // goes round again.
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Nothing that reached the queue is left behind by a stop.
    while (takeOne()) {
    }
    co_await flush();
  }
};

EventBuffer::EventBuffer(std::unique_ptr<EventReporter> reporter, int64_t batchSize, Duration flushInterval,
                         log::Logger& logger)
    : impl_(std::make_unique<Impl>(std::move(reporter), batchSize, flushInterval, logger)) {}

EventBuffer::~EventBuffer() { Stop(); }

bool EventBuffer::Enqueue(SecurityEvent e) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= kQueueCapacity) {
      static prometheus::Counter& full = metrics::M().EventsDropped.Add({{"reason", "queue_full"}});
      full.Increment();
      return false;
    }
    impl_->queue.push_back(std::move(e));
  }
  // Posted because the timer is not thread-safe. Before Start the handler just waits in the
  // context, and the event in the queue.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->wake.cancel(); });
  return true;
}

bool EventBuffer::Discard() {
  if (impl_->reporter) return false;
  // The loop is not woken; the count waits for the next flush. Relaxed order is enough, as no
  // other data depends on the counter.
  impl_->discarded.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void EventBuffer::Start(std::shared_ptr<http::CancelSignal> parent) {
  Impl& m = *impl_;
  m.started = true;
  m.scope = std::make_shared<http::CancelSignal>();
  // The parent scope may be cancelled from any thread: hand it to the loop.
  m.parent = parent;
  m.parentHook = parent->OnCancel([&m] {
    asio::post(m.ioc, [&m] {
      m.scope->Cancel();
      m.wake.cancel();
    });
  });
  // Spawned before the thread starts, so that ioc.run() finds work and does not return at once.
  // The promise is set even if run throws, which keeps Stop from waiting forever.
  asio::co_spawn(m.ioc, m.run(), [&m](std::exception_ptr) { m.ended.set_value(); });
  m.thread = std::thread([&m] { m.ioc.run(); });
}

void EventBuffer::Stop(std::chrono::steady_clock::time_point deadline) {
  Impl& m = *impl_;
  if (!m.started) return;
  // Cleared first, so the destructor's Stop after an explicit one returns early; get_future may be
  // called only once.
  m.started = false;
  asio::post(m.ioc, [&m] {
    m.scope->Cancel();
    m.wake.cancel();
  });
  const bool ended = m.ended.get_future().wait_until(deadline) == std::future_status::ready;
  m.ioc.stop();
  m.thread.join();
  // The hook captures the Impl by reference and must be gone before the Impl is.
  m.parent->Remove(m.parentHook);
  // The loop is stopped: its batch can be read here. The suspended send goes
  // with the io_context.
  if (!ended) {
    m.logger.Warn("security events not delivered before the shutdown deadline", {{"count", m.batch.size()}});
  }
}

}  // namespace brivel::reporting
