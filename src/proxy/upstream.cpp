/*
 * Spreads requests over a list of upstreams and probes the members over HTTP in the background.
 * Building or reloading the pool turns configs into members and posts one watch loop per new
 * member to a single probe thread. That loop turns probe results into the member's health flag,
 * which request threads read without a lock. Each request thread picks from its own cached copy of
 * the list and refreshes it when the pool's generation number changes. Closing ends the loops but
 * leaves the list in place, so requests are still given members, with the health last recorded.
 */
#include "proxy/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "http/client.hpp"

namespace brivel::proxy {

namespace asio = boost::asio;

namespace {

struct ProbeSettings {
  std::string path;
  Duration interval;
  Duration timeout;
  int64_t healthy;
  int64_t unhealthy;
};

// Falls back field by field: an empty path or a number of zero or less takes the default, so a
// threshold of -1 is replaced while 1 stays.
ProbeSettings settingsOf(const config::HealthCheckConfig& hc) {
  const config::HealthCheckConfig& d = config::kDefaultHealthCheck;
  return ProbeSettings{hc.Path.empty() ? d.Path : hc.Path, hc.Interval > Duration::zero() ? hc.Interval : d.Interval,
                       hc.Timeout > Duration::zero() ? hc.Timeout : d.Timeout,
                       hc.HealthyThreshold > 0 ? hc.HealthyThreshold : d.HealthyThreshold,
                       hc.UnhealthyThreshold > 0 ? hc.UnhealthyThreshold : d.UnhealthyThreshold};
}

// The set holds views into configs, which outlives it. An empty list passes, so callers check for
// that separately.
bool namesValid(const std::vector<config::UpstreamConfig>& configs) {
  std::unordered_set<std::string_view> seen;
  for (const auto& c : configs) {
    if (c.Name.empty() || !seen.insert(c.Name).second) return false;
  }
  return true;
}

http::Task<void> sleepUntil(http::Clock::time_point tp, http::CancelSignal& stop) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  const uint64_t id = stop.OnCancel([&t] { t.cancel(); });
  // as_tuple turns a cancelled wait into a plain result instead of an exception. The caller can't
  // tell the two endings apart from here and must look at the signal itself.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // The callback refers to the local timer, so it has to be gone before this frame is.
  stop.Remove(id);
}

}  // namespace

// Runs the loops on one thread: other threads only post work to it, which is why the cancel
// signals and stopHC need no lock. The count of running loops is the exception, because closeAll
// waits on it from outside.
struct UpstreamPool::Impl {
  asio::io_context ioc{1};
  // Keeps run() from returning while no probe is pending, for example before the first member is
  // started.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  http::Transport transport;
  std::shared_ptr<http::CancelSignal> root = std::make_shared<http::CancelSignal>();  // probe thread only
  std::thread thread;
  std::mutex runningMu;
  std::condition_variable runningCv;
  int running = 0;  // watch loops not yet ended; guarded by runningMu

  // The thread enters run() at once, so ioc and work must stay declared above it.
  Impl() : thread([this] { ioc.run(); }) {}
  ~Impl() {
    asio::post(ioc, [this] { root->Cancel(); });
    work.reset();
    ioc.stop();
    // No handler may run while the members are being destroyed, and destroying a std::thread that
    // is still joinable would terminate the process.
    thread.join();
  }

  // One probe: true when the upstream answered 200-399 (after redirects);
  // otherwise the reason.
  http::Task<std::pair<bool, std::string>> probe(const Upstream& u, const ProbeSettings& s,
                                           const std::shared_ptr<http::CancelSignal>& stop) {
    boost::urls::url target = u.TargetURL;
    target.set_path(s.path);
    // The whole exchange, redirects included, is bounded by the timeout.
    auto deadline = std::make_shared<http::CancelSignal>();
    // Joins both reasons to give up, the timeout and the loop's stop, in the one signal that the
    // requests watch.
    const uint64_t link = stop->OnCancel([deadline] { deadline->Cancel(); });
    asio::steady_timer timer(co_await asio::this_coro::executor, s.timeout);
    // The handler shares ownership of the signal because it still runs after timer.cancel(),
    // possibly when this coroutine has ended. It then gets an error code and does nothing.
    timer.async_wait([deadline](boost::system::error_code ec) {
      if (!ec) deadline->Cancel();
    });
    // Stands for each exit that comes before a final status: a bad URL, a failed or timed-out
    // exchange, an unusable Location, or too many redirects.
    std::pair<bool, std::string> result{false, "request failed"};
    std::string url(target.buffer());
    // Allows the first request and ten redirects, eleven requests in all. If the eleventh answer
    // redirects again, the loop runs out and the probe fails.
    for (int redirects = 0; redirects <= 10; ++redirects) {
      http::ClientRequest req;
      if (!http::ParseRequestURL(url, req)) break;
      req.Cancel = deadline;
      auto resp = co_await transport.RoundTrip(req);
      if (!resp) break;
      const int status = (*resp)->StatusCode;
      const std::string location((*resp)->Header.Get("Location"));
      // A redirect status without Location is not followed and is judged below like other
      // statuses, so it counts as a success.
      if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && !location.empty()) {
        auto base = boost::urls::parse_uri(url);
        auto ref = boost::urls::parse_uri_reference(location);
        if (!base || !ref) break;
        boost::urls::url next;
        if (!boost::urls::resolve(*base, *ref, next)) break;
        url = std::string(next.buffer());
        continue;
      }
      if (status >= 200 && status < 400) {
        result = {true, ""};
      } else {
        result = {false, "status code " + std::string(http::StatusText(status))};
      }
      break;
    }
    timer.cancel();
    // The stop signal outlives the probe, so without this each probe would leave a callback behind
    // on it.
    stop->Remove(link);
    co_return result;
  }

  // The member and settings are taken by value because the coroutine outlives its caller. Its
  // reference also keeps a member dropped by a reload alive until the loop ends.
  http::Task<void> watch(std::shared_ptr<Upstream> u, ProbeSettings s, std::shared_ptr<http::CancelSignal> stop,
                   log::Logger& logger) {
    auto next = http::Clock::now();
    while (!stop->Cancelled()) {
      const auto [ok, reason] = co_await probe(*u, s, stop);
      if (stop->Cancelled()) break;  // a probe cut short says nothing about the upstream
      {
        std::unique_lock lock(u->mu);
        if (ok) {
          // Only unbroken runs count. With an unhealthy threshold of 3, two failures, a success
          // and another failure leave the count at 1 and the member healthy.
          u->consecutiveFailures = 0;
          ++u->consecutiveSuccess;
          if (!u->healthy && u->consecutiveSuccess >= s.healthy) {
            u->healthy = true;
            logger.Info("upstream recovered and marked healthy", {{"upstream", u->Name}, {"url", RedactedURL(u->TargetURL)}});
          }
        } else {
          u->consecutiveSuccess = 0;
          ++u->consecutiveFailures;
          if (u->healthy && u->consecutiveFailures >= s.unhealthy) {
            u->healthy = false;
            logger.Warn("upstream marked unhealthy",
                        {{"upstream", u->Name}, {"url", RedactedURL(u->TargetURL)}, {"reason", reason}});
          }
        }
      }
      // A ticker: probes keep their rhythm; one that overran is followed at
      // once by the next, never by a burst.
      next += s.interval;
      // With a 10 s interval, a probe begun at 0 s that ends at 3 s is followed at 10 s. If it
      // ends at 25 s, the next time moves from 10 s to 25 s, and the one after is due at 35 s.
      const auto now = http::Clock::now();
      if (next < now) next = now;
      co_await sleepUntil(next, *stop);
    }
  }

  // Starts the loop of one member (any thread).
  void start(std::shared_ptr<Upstream> u, const config::HealthCheckConfig& hc, log::Logger& logger) {
    // settingsOf runs here, on the calling thread, so hc need not outlive the call. The logger is
    // kept by reference and must outlive the loop.
    asio::post(ioc, [this, u = std::move(u), s = settingsOf(hc), &logger]() mutable {
      auto stop = std::make_shared<http::CancelSignal>();
      // After closeAll a member added by a reload gets no loop: it keeps its initial healthy state
      // and a null stopHC.
      if (root->Cancelled()) return;
      u->stopHC = stop;
      root->OnCancel([stop] { stop->Cancel(); });
      {
        // Counted before the loop is spawned, so closeAll can't see zero while one is about to
        // run. The completion handler takes it back even if the loop ends by an exception.
        std::lock_guard lock(runningMu);
        ++running;
      }
      asio::co_spawn(ioc, watch(std::move(u), std::move(s), stop, logger), [this](std::exception_ptr) {
        std::lock_guard lock(runningMu);
        if (--running == 0) runningCv.notify_all();
      });
    });
  }
  // Stops every loop and waits until the last has ended, so nothing changes
  // a member's health once this returns.
  void closeAll() {
    asio::post(ioc, [this] { root->Cancel(); });
    // Waiting on the probe thread would block the very handlers being waited for, so there the
    // cancel is only queued.
    if (ioc.get_executor().running_in_this_thread()) return;
    // The flag is set by a handler queued behind the cancel, so loops started
    // before it are already counted.
    std::promise<void> cancelled;
    asio::post(ioc, [&cancelled] { cancelled.set_value(); });
    cancelled.get_future().wait();
    std::unique_lock lock(runningMu);
    runningCv.wait(lock, [this] { return running == 0; });
  }
  // Returns without waiting. Posting keeps it behind the member's own start, which was posted
  // earlier, so stopHC is already set if a loop was begun.
  void stop(std::shared_ptr<Upstream> u) {
    asio::post(ioc, [u = std::move(u)] {
      if (u->stopHC) u->stopHC->Cancel();
    });
  }
};

std::string RedactedURL(const boost::urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy = u;
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

Result<std::shared_ptr<Upstream>> newUpstream(const config::UpstreamConfig& cfg) {
  auto parsed = ParseURLReference(cfg.URL);
  if (!parsed) return Errorf("upstream {}: url cannot be parsed", Quote(cfg.Name));
  auto u = std::make_shared<Upstream>();
  u->Name = cfg.Name;
  u->TargetURL = std::move(*parsed);
  u->rawURL = cfg.URL;
  u->responseHeaderTimeout = cfg.ResponseHeaderTimeout;
  u->responseIdleTimeout = cfg.ResponseIdleTimeout;
  u->preserveHost = cfg.PreserveHost;
  return u;
}

namespace {

std::atomic<uint64_t> lastNumber{0};
// Relaxed order is enough, since only uniqueness matters. Numbers begin at 1, so the zeros in a
// fresh workerView match no pool.
uint64_t newNumber() { return lastNumber.fetch_add(1, std::memory_order_relaxed) + 1; }

// A worker's view of the pool it used last: the members, each behind a
// reference of this thread's own (its count is changed by this thread only,
// where the members' own counts would be changed by every worker per
// request), and its round-robin turn.
struct workerView {
  uint64_t pool = 0;
  uint64_t generation = 0;
  std::vector<std::shared_ptr<Upstream>> members;
  uint64_t turn = 0;
};
// One view per thread, not per pool: a thread that alternates between two pools rebuilds it at
// each switch.
thread_local workerView view;

}  // namespace

UpstreamPool::UpstreamPool(log::Logger& logger)
    : generation_(newNumber()), id_(newNumber()), logger_(logger), impl_(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is complete. impl_ is declared last and so destroyed first, which
// joins the probe thread before the other members go.
UpstreamPool::~UpstreamPool() = default;

Result<std::unique_ptr<UpstreamPool>> NewUpstreamPool(const std::vector<config::UpstreamConfig>& configs,
                                                      log::Logger& logger) {
  if (!namesValid(configs)) return Error("duplicate or empty upstream name");
  std::vector<std::shared_ptr<Upstream>> members;
  for (const auto& c : configs) {
    auto u = newUpstream(c);
    if (!u) return u.error();
    members.push_back(std::move(*u));
  }
  if (members.empty()) return Error("upstream pool cannot be empty");
  std::unique_ptr<UpstreamPool> pool(new UpstreamPool(logger));
  pool->upstreams_ = members;
  // Each config gave exactly one member or ended the function, so index i pairs a member with its
  // own health settings.
  for (size_t i = 0; i < members.size(); ++i) pool->impl_->start(members[i], configs[i].HealthCheck, logger);
  return pool;
}

Result<std::shared_ptr<Upstream>> UpstreamPool::Next() {
  if (view.pool != id_ || view.generation != generation_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    // Each worker starts its turns one member further than the worker before
    // it: starting all of them at the first member would send the first
    // request of every worker there, which with many workers and little
    // traffic is most of them.
    if (view.pool != id_) view.turn = firstTurns_.fetch_add(1, std::memory_order_relaxed);
    view.pool = id_;
    // Reload stores the number while holding mu_ exclusively, so under the shared lock it belongs
    // to the list copied below.
    view.generation = generation_.load(std::memory_order_relaxed);
    view.members.clear();
    for (const auto& u : upstreams_) {
      // The thread's reference keeps the pool's own: a member a reload
      // dropped lives on while a request of this worker still holds it.
      view.members.emplace_back(u.get(), [keep = u](Upstream*) mutable { keep.reset(); });
    }
  }
  const size_t n = view.members.size();
  if (n == 0) return Error("no upstreams configured");
  for (size_t i = 0; i < n; ++i) {
    // Skipped members use up turns too. With three members and turn 4, index 1 is tried; if it is
    // unhealthy, index 2 is returned and the next call starts at index 0.
    const auto& u = view.members[view.turn++ % n];
    if (u->Healthy()) return u;
  }
  logger_.Warn("all upstreams are marked unhealthy, falling back to first configured");
  return view.members.front();
}

// All configs are parsed before the list or a loop is touched, so an error leaves the pool as it
// was. A member whose name and URL text both match keeps its health, counts and running loop;
// otherwise a new one starts out healthy.
Result<void> UpstreamPool::Reload(const std::vector<config::UpstreamConfig>& configs) {
  if (configs.empty()) return Error("upstream pool cannot be empty");
  if (!namesValid(configs)) return Error("duplicate or empty upstream name");
  std::unique_lock lock(mu_);
  std::unordered_map<std::string_view, std::shared_ptr<Upstream>> current;
  for (const auto& u : upstreams_) current.emplace(u->Name, u);
  std::vector<std::shared_ptr<Upstream>> next;
  std::vector<std::pair<std::shared_ptr<Upstream>, const config::HealthCheckConfig*>> fresh;
  std::unordered_set<const Upstream*> kept;
  for (const auto& c : configs) {
    auto u = newUpstream(c);
    if (!u) return u.error();
    auto it = current.find(c.Name);
    if (it != current.end() && it->second->rawURL == c.URL && kept.insert(it->second.get()).second) {
      next.push_back(it->second);
    } else {
      next.push_back(*u);
      fresh.emplace_back(*u, &c.HealthCheck);
    }
  }
  for (const auto& u : upstreams_) {
    if (kept.count(u.get()) == 0) impl_->stop(u);
  }
  upstreams_ = std::move(next);
  // Stored after the list is replaced and before mu_ is released. Workers that see the new number
  // take the lock and copy the new list on their next call.
  generation_.store(newNumber(), std::memory_order_release);
  for (auto& [u, hc] : fresh) impl_->start(u, *hc, logger_);
  return Ok();
}

void UpstreamPool::Close() { impl_->closeAll(); }

std::vector<std::string> UpstreamPool::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& u : upstreams_) out.push_back(u->Name);
  return out;
}

std::vector<std::pair<std::string, bool>> UpstreamPool::Health() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, bool>> out;
  // The lock fixes the list, not the flags: probes may change health between two reads, so the
  // result isn't a snapshot of one instant.
  for (const auto& u : upstreams_) out.emplace_back(u->Name, u->Healthy());
  return out;
}

std::vector<config::UpstreamConfig> UpstreamPool::Serving() const {
  std::shared_lock lock(mu_);
  std::vector<config::UpstreamConfig> out;
  // Carries the name and the URL as configured, including any password. The other settings are not
  // filled in.
  for (const auto& u : upstreams_) out.push_back(config::UpstreamConfig{u->Name, u->rawURL, {}});
  return out;
}

}  // namespace brivel::proxy
