// A server answering every request with the same 1 KiB body, for comparing
// the HTTP platform with nginx under wrk (bench/http_server.sh).
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "http/server.hpp"

// Blocks SIGINT and SIGTERM, serves on a second thread and keeps the main thread waiting for
// either signal, then shuts the server down and joins. Exits with 2 when no address is given and 1
// when listening fails.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_server <addr> [workers]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread starts, since new threads inherit the mask; otherwise a signal
  // could end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static const std::string body(1024, 'x');
  brivel::http::ServerOptions o;
  o.Addr = argv[1];
  o.Workers = argc > 2 ? std::atoi(argv[2]) : 0;
  o.Handler = brivel::http::MakeHandler([](brivel::http::ResponseWriter& w, brivel::http::Request&) -> brivel::http::Task<void> {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write(body);
  });
  brivel::http::Server server(o);
  if (auto r = server.Listen(); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  std::thread t([&] { (void)server.Serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(brivel::http::Clock::now() + std::chrono::seconds(2));
  t.join();
  return 0;
}
