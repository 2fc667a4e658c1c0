// Per-request costs of the screening steps: the local rate-limit decision,
// a round trip to a real Redis server for the shared window, and verifying
// a challenge cookie.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bot/bot.hpp"
#include "ratelimit/limiter.hpp"

using namespace brivel;

namespace {

// Static, so the pointer handed to the limiters and the challenge manager outlives them.
log::Logger& quiet() {
  static log::Logger l(log::Level::kError, [](std::string_view) {});
  return l;
}

// Drives one Allow call to completion on the calling thread. The coroutine refers to locals here,
// which works because run() returns only once it has finished. An exception is dropped and reads
// as a refusal.
bool allowOnce(ratelimit::RedisRateLimiter& l, boost::asio::io_context& ioc, const std::string& ip) {
  http::Request r;
  bool allowed = false;
  boost::asio::co_spawn(ioc, [&]() -> http::Task<void> { allowed = *(co_await l.Allow(r, ip)); },
                        [](std::exception_ptr) {});
  // A finished run() leaves the context stopped; without this, the next call's run() would return
  // at once.
  ioc.restart();
  ioc.run();
  return allowed;
}

void BM_LocalLimiter(benchmark::State& state) {
  auto l = ratelimit::NewRedisRateLimiter("", 1000000000, std::chrono::seconds(60), 1000000000, &quiet());
  boost::asio::io_context ioc;
  int i = 0;
  // Cycles through 256 addresses: the 257th iteration is back at 198.51.100.0.
  for (auto _ : state) benchmark::DoNotOptimize(allowOnce(*l, ioc, "198.51.100." + std::to_string(i++ % 256)));
}
BENCHMARK(BM_LocalLimiter);

// A redis-server of its own on a fixed loopback port for the run.
void BM_RedisWindow(benchmark::State& state) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/redis-server", "redis-server", "--port", "16399", "--bind", "127.0.0.1", "--save", "",
          "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
    // Reached only when execl fails; leaves the child at once, so it never goes on to run
    // benchmarks itself.
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto l = ratelimit::NewRedisRateLimiter("redis://127.0.0.1:16399", 1000000000, std::chrono::seconds(60), 1,
                                          &quiet());
  boost::asio::io_context ioc;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(allowOnce(*l, ioc, "198.51.100." + std::to_string(i++ % 256)));
  l->Close();
  kill(pid, SIGTERM);
  // Waits for the server to exit, so the port is released before the library calls this function
  // again.
  waitpid(pid, nullptr, 0);
}
// Wall time, because a round trip is mostly waiting, which CPU time would leave out.
BENCHMARK(BM_RedisWindow)->UseRealTime();

void BM_VerifyChallengeCookie(benchmark::State& state) {
  const std::string secret(40, 's');
  auto cm = std::move(bot::NewChallengeManager(secret, {std::string(40, 'o')}, &quiet())).value();
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string nonce(32, 'a');
  // The MAC takes the address without its port; the address, time and nonce must match RemoteAddr
  // and the cookie below.
  const auto raw = bot::challengeMAC(secret, "203.0.113.5", ts, nonce);
  std::string mac;
  // Two digits per byte, so 0x0a gives "0a".
  for (unsigned char c : raw) mac += fmt::format("{:02x}", c);
  // Counts up from 0 to the first value powOK accepts, outside the timed loop.
  int counter = 0;
  while (!bot::powOK(mac, std::to_string(counter))) ++counter;
  http::Request r;
  r.RemoteAddr = "203.0.113.5:4000";
  r.Header.Add("Cookie", "brivel_challenge=" + ts + ":" + nonce + ":" + std::to_string(counter) + ":" + mac);
  for (auto _ : state) benchmark::DoNotOptimize(cm->VerifyChallengeCookie(r));
}
BENCHMARK(BM_VerifyChallengeCookie);

}  // namespace
