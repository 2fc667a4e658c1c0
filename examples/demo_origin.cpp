// A small origin server for trying the proxy: it answers every request with
// a short page describing what it received, and /healthz with "OK".
#include <signal.h>

#include <iostream>
#include <thread>

#include "http/server.hpp"

using namespace brivel;

// Runs the server on a second thread while the main thread waits for SIGINT or SIGTERM, then shuts
// it down with a two-second deadline and joins.
int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:9000";
  sigset_t set;
  sigemptyset(&set);
  // Blocked before any thread is started here, since new threads inherit the mask; otherwise a
  // signal could end the process instead of waiting for sigwait.
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http::ServerOptions o;
  o.Addr = addr;
  o.Workers = 1;
  o.Handler = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.URL.Path == "/healthz") {
      co_await w.Write("OK");
      co_return;
    }
    auto body = co_await http::ReadAll(*r.Body, 1 << 20);
    std::string page = "demo origin: " + r.Method + " " + r.RequestURI + "\n";
    page += "Host: " + r.Host + "\n";
    static const char* const kShown[] = {"X-Forwarded-For", "X-Real-Ip", "X-Forwarded-Proto", "X-Forwarded-Host"};
    for (const char* h : kShown) page += std::string(h) + ": " + std::string(r.Header.Get(h)) + "\n";
    // A failed body read shows as 0, just like an empty body.
    page += "body bytes: " + std::to_string(body ? body->size() : 0) + "\n";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    co_await w.Write(page);
  });
  http::Server server(o);
  // Listening before the thread starts lets a failure return 1 with nothing to join.
  if (auto r = server.Listen(); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  std::cerr << "demo origin listening on " << addr << "\n";
  std::thread t([&] { (void)server.Serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(http::Clock::now() + std::chrono::seconds(2));
  // Destroying a joinable std::thread would call std::terminate.
  t.join();
  return 0;
}
