// serve as an operator runs it: the built binary with a configuration file,
// its listeners, records and exit statuses.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/collector.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/mmdb.hpp"
#include "support/process.hpp"

namespace brivel::cmd {
namespace {

using brivel::testing::Eventually;
using brivel::testing::FreePort;
using brivel::testing::Process;
using brivel::testing::RawConn;
using brivel::testing::RunToEnd;
using brivel::testing::TempDir;
using brivel::testing::TLSFiles;
using brivel::testing::WaitListening;

// Every serve needs an upstream; nothing listens on this one, which is fine
// for tests of the listeners.
const std::string kBrivel = "brivel:\n  upstreams: [{name: app, url: \"http://127.0.0.1:9\"}]\n";

// Opens a fresh connection for each call and returns the status and the body joined by a space, so
// a test can compare "200 OK" whole or take the first three characters when the status alone
// matters. The explicit Content-Length of 0 lets the same text serve POST and DELETE as well as
// GET.
std::string get(int port, const std::string& method, const std::string& path) {
  RawConn c(port);
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto r = c.Read();
  return std::to_string(r.status) + " " + r.body;
}

// Relies on RawConn's constructor throwing std::runtime_error when it cannot connect. Any other
// exception passes through to the test rather than counting as a refusal.
bool refused(int port) {
  try {
    RawConn c(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST(Serve, MetricsListenerServesTheCatalogueAndProbes) {
  TempDir dir;
  const int mainPort = FreePort();
  const int metricsPort = FreePort();
  // kBrivel ends inside the "brivel:" mapping, so appended keys must start with exactly two spaces
  // to become siblings of "upstreams". The other tests that extend it follow the same rule.
  const std::string cfg = dir.Write("c.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(mainPort) +
                                                  "\"\n  metrics:\n    enabled: true\n    listen_addr: \"127.0.0.1:" +
                                                  std::to_string(metricsPort) + "\"\n    path: /stats\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("msg=\"Brivel WAF listening and proxying\" addr=127.0.0.1:" + std::to_string(mainPort) +
                              " tls=false"))
      << p.Stdout();
  ASSERT_TRUE(p.WaitForOutput("msg=\"starting Prometheus metrics server\" addr=127.0.0.1:" +
                              std::to_string(metricsPort) + " path=/stats"));
  // The record says that the server is starting, so the port itself is polled before the first
  // request goes out.
  ASSERT_TRUE(WaitListening(metricsPort));
  // The probes answer any of these methods, not just GET, and they do so on the metrics port even
  // though the exposition has moved to /stats.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(get(metricsPort, method, "/healthz"), "200 OK");
    EXPECT_EQ(get(metricsPort, method, "/readyz"), "200 OK");
  }
  // Setting a path replaces the usual one: the exposition must not be reachable at both.
  EXPECT_EQ(get(metricsPort, "GET", "/metrics").substr(0, 3), "404");
  // get() drops the headers, and the content type has to be checked here, so this request uses a
  // connection of its own.
  RawConn c(metricsPort);
  c.Send("GET /stats HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Most entries hold the value and the newline after it, so a metric that is there with another
  // value fails too. The zeros hold because nothing has been sent to the main listener yet. The
  // upstream is expected to read 1 here although nothing listens at its address.
  for (const char* present :
       {"# HELP brivel_request_duration_seconds Request processing latency in seconds.\n",
        "# TYPE brivel_request_duration_seconds histogram\n", "brivel_request_duration_seconds_bucket{le=\"0.005\"} 0\n",
        "brivel_anomaly_score_bucket{le=\"0\"} 0\n", "brivel_anomaly_score_bucket{le=\"100\"} 0\n",
        "brivel_rate_limited_total 0\n", "brivel_upstream_errors_total 0\n", "brivel_active_connections 0\n",
        "brivel_ratelimit_redis_fallback_total 0\n", "brivel_ratelimit_redis_breaker_open 0\n",
        "brivel_ratelimit_local_overflow_total 0\n", "brivel_upstream_healthy{upstream=\"app\"} 1\n",
        "brivel_dlp_buffered_bytes 0\n",
        // Known label values are there from the start, at 0.
        "brivel_requests_total{verdict=\"allow\"} 0\n", "brivel_requests_total{verdict=\"gateway_timeout\"} 0\n",
        "brivel_engine_panics_total{phase=\"response\"} 0\n", "brivel_engine_nil_rules_total{phase=\"request\"} 0\n",
        "brivel_security_events_dropped_total{reason=\"queue_full\"} 0\n",
        "brivel_dlp_masked_total{detector=\"payment_card\"} 0\n",
        "# HELP brivel_ratelimit_redis_fallback_total Requests rate-limited by the in-memory limiter because Redis "
        "failed or its circuit breaker was open.\n"}) {
    EXPECT_NE(r.body.find(present), std::string::npos) << present;
  }
  // The opening brace at the end limits the check to labelled samples: HELP and TYPE lines for
  // these names would not trip it.
  for (const char* absent : {"brivel_rules_evaluated_total{", "brivel_rule_matches_total{"}) {
    EXPECT_EQ(r.body.find(absent), std::string::npos) << absent;
  }
  // promtool, the Prometheus project's own checker, accepts the exposition.
  const std::string file = dir.Write("metrics.txt", r.body);
  // A shell is needed for the input redirection. A machine without promtool fails here too, since
  // the shell then returns a nonzero status.
  const auto check = RunToEnd({"/bin/sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // The refusal is checked after Wait() has returned, so the process is gone by then and the
  // result does not depend on timing.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(refused(metricsPort));
}

TEST(Serve, WithoutMetricsThereIsNoSecondListener) {
  TempDir dir;
  const int mainPort = FreePort();
  const std::string cfg = dir.Write("c.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(mainPort) + "\"\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying"));
  ASSERT_TRUE(WaitListening(mainPort));
  // On the main listener /healthz is an ordinary path: it is proxied to the upstream, where
  // nothing listens, and comes back as 502 instead of the probe's 200.
  EXPECT_EQ(get(mainPort, "GET", "/healthz").substr(0, 3), "502");
  EXPECT_EQ(p.Stdout().find("starting Prometheus metrics server"), std::string::npos);
  // SIGINT here, where the other tests send SIGTERM: both must end in a clean exit with status 0,
  // and the record below names the signal as "interrupt".
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  // Records of the shutdown, in order.
  const std::string& out = p.Stdout();
  const size_t a = out.find("msg=\"received shutdown signal, shutting down gracefully...\" signal=interrupt\n");
  const size_t b = out.find("msg=\"Brivel WAF shut down cleanly\"\n");
  // Both positions are checked against npos before they are compared. npos is the largest size_t,
  // so a missing second record would otherwise satisfy a < b.
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

// The threads of a process named `name`.
int threadsNamed(int pid, const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // Linux lists one directory per thread under /proc/<pid>/task, and its comm file holds the
    // thread's name and a newline, which getline strips. A thread that ends between the listing
    // and the read yields no line and is not counted. The kernel keeps at most 15 characters of a
    // name, so a longer one would never match here.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(Serve, OneWorkerPerCPUTheProcessMayRunOn) {
  // Started under a narrower affinity mask (as taskset or a cpuset starts
  // it), the proxy serves with one worker per CPU it may use, not one per
  // CPU of the machine.
  cpu_set_t mine;
  // Kept for two uses: to choose CPUs the process is really allowed to run on, and to restore the
  // mask after each child has been started.
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  // CPU numbers need not start at 0 or be contiguous. With a mask of {2, 5, 7}, the round for n =
  // 2 narrows to {2, 5}, where simply taking CPUs 0 and 1 could ask for ones outside the mask.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  // With three or more CPUs, both 1 and 2 differ from the full count, so a proxy that ignored its
  // mask would show a wrong number in each round.
  if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs to tell a mask from the machine";
  TempDir dir;
  for (const size_t n : {size_t{1}, size_t{2}}) {
    const int port = FreePort();
    // The same file is rewritten in each round. The previous child has exited by then, so no
    // running process sees the change.
    const std::string cfg = dir.Write("c.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n");
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &narrowed);
    // The child inherits the mask of the thread that starts it.
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    Process p({BRIVEL_BINARY, "serve", "-config", cfg});
    // Restored straight after the start, before any assertion about the child can leave the test,
    // so later tests on this thread do not inherit the narrowed mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    // The newline after the number matters: without it, "workers=1" would also match "workers=16".
    ASSERT_TRUE(p.WaitForOutput("msg=\"Brivel WAF listening and proxying\" addr=127.0.0.1:" + std::to_string(port) +
                                " tls=false workers=" + std::to_string(n) + "\n"))
        << p.Stdout();
    ASSERT_TRUE(WaitListening(port));
    // Counted before the first request: a thread a worker starts later (the
    // resolver's) inherits its name.
    EXPECT_TRUE(Eventually([&] { return threadsNamed(p.Pid(), "http-worker") == static_cast<int>(n); }))
        << threadsNamed(p.Pid(), "http-worker") << " worker threads under a mask of " << n;
    EXPECT_EQ(get(port, "GET", "/").substr(0, 3), "502");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(Serve, OptionalScreeningComponentsJoinThePipeline) {
  // Geo without a readable database and rate limiting without Redis: both
  // still run, on their fallbacks.
  TempDir dir;
  const int port = FreePort();
  // No country or ASN list is given, so the unreadable database is only a warning here. With a
  // policy set, the same path is fatal, as AGeoPolicyNeverRunsOnInventedData checks.
  const std::string cfg = dir.Write(
      "c.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(port) +
                    "\"\n  geo: {enabled: true, geoip_db: /nonexistent/geo.mmdb}\n"
                    "  rate_limit:\n    enabled: true\n    default_zone: {requests: 1, burst: 1}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  EXPECT_NE(p.Stdout().find("level=WARN msg=\"failed to open GeoIP database, falling back to dummy lookup for tests\" "
                            "path=/nonexistent/geo.mmdb"),
            std::string::npos);
  EXPECT_NE(p.Stdout().find("msg=\"no Redis URL specified, running with local in-memory WAF rate limiting\""),
            std::string::npos);
  EXPECT_EQ(get(port, "GET", "/").substr(0, 3), "502");  // allowed, and the upstream is down
  // The zone allows one request with a burst of one, and the request above has used it up. A 429
  // instead of another 502 shows that the limiter answered before the upstream was tried.
  EXPECT_EQ(get(port, "GET", "/").substr(0, 3), "429");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Every line of the output is one JSON object with time, level and msg first.
void expectJSONLines(const std::string& out) {
  size_t lines = 0;
  // Walks the pieces that end in a newline; text after the last newline is not looked at. For
  // "a\nb\nc" it checks "a" and "b".
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    ++lines;
    // regex_match must cover the whole line, so stray text before the opening brace or after the
    // closing one fails. The raw string needs its own delimiter because the pattern contains a
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"re(\{"time":"[^"]+","level":"(DEBUG|INFO|WARN|ERROR)","msg":".*\})re")))
        << line;
  }
  // Keeps an empty or nearly empty output from passing just because the loop had nothing to check.
  EXPECT_GT(lines, 3u);
}

TEST(Serve, GeoPolicyOnRealDataReportsEveryRefusalInJSONRecords) {
  TempDir dir;
  const std::string country =
      brivel::testing::MakeMMDB(dir, "country.mmdb", "GeoIP2-Country", {"2.2.2.0/24=CN", "8.8.8.0/24=US", "9.9.9.0/24=US"});
  const std::string asn = brivel::testing::MakeMMDB(dir, "asn.mmdb", "GeoLite2-ASN", {"9.9.9.0/24=:19281"});
  brivel::testing::Collector collector;
  brivel::testing::Origin origin([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    co_await w.Write("from origin");
  });
  const int port = FreePort();
  const std::string cfg = dir.Write(
      "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstreams: [{name: app, url: \"" +
                    origin.url() + "\"}]\n  proxy: {trusted_proxies: [127.0.0.1]}\n"
                    "  geo: {enabled: true, geoip_db: " + country + ", asn_db: " + asn +
                    ", countries: [CN], asns: [19281]}\n"
                    "  reporting: {grpc_endpoint: \"" + collector.url() + "\", batch_size: 1, flush_interval: 50ms}\n"
                    "  logging: {format: json}\n  rate_limt: {enabled: true}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("\"msg\":\"Brivel WAF listening and proxying\"")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  // Everything but the address stays the same between calls, so a difference in the answers comes
  // from the geo lookup. The host, path, query and user agent reappear in the expected event.
  const auto from = [&](const std::string& ip) {
    return testing::Fetch(port, "GET /account?id=7 HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: Mozilla/5.0\r\n"
                                "X-Forwarded-For: " + ip + "\r\n\r\n");
  };
  EXPECT_EQ(from("2.2.2.2").status, 403);  // by country
  EXPECT_EQ(from("9.9.9.9").status, 403);  // by ASN, from the separate database
  const auto admitted = from("8.8.8.8");
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.body, "from origin");

  ASSERT_TRUE(testing::Eventually([&] { return collector.Batches().size() >= 2; }));
  const auto batches = collector.Batches();
  // The wait above accepts two or more; this insists on exactly two, so an event for the admitted
  // request would show up as a third batch.
  ASSERT_EQ(batches.size(), 2u);
  for (const std::string& needle :
       {std::string(R"("source_ip":"2.2.2.2","source_country":"CN","source_asn":0,"method":"GET","host":"shop.example",)"
                    R"("path":"/account","query_string":"id=7","user_agent":"Mozilla/5.0","verdict":"block_geo",)"),
        std::string(R"("source_ip":"9.9.9.9","source_country":"US","source_asn":19281,)")}) {
    EXPECT_TRUE(batches[0].find(needle) != std::string::npos || batches[1].find(needle) != std::string::npos)
        << needle << "\n" << batches[0] << "\n" << batches[1];
  }
  // The batch is a JSON array whose first event starts with its id. The 4 that opens the third
  // group marks a version 4 UUID, the random kind.
  EXPECT_TRUE(std::regex_search(batches[0], std::regex(R"(^\[\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)")))
      << batches[0];
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string& out = p.Stdout();
  expectJSONLines(out);
  EXPECT_NE(out.find(R"("msg":"unknown configuration key is ignored","key":"brivel.rate_limt","line":8})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("msg":"geo policy","policy":"deny countries [CN] asns [19281]"})"), std::string::npos);
  EXPECT_NE(out.find(R"("msg":"request blocked by geo policy","ip":"9.9.9.9","country":"US","asn":19281})"),
            std::string::npos);
}

// Where each rule matched reaches the log record and the security event,
// the excerpt escaped and a cookie's identifier masked; an exclusion lets an
// editor's field through (and nothing else), and a reload replaces it.
TEST(Serve, MatchLocationsInRecordsAndEventsAndExclusionsReloaded) {
  TempDir dir;
  brivel::testing::Collector collector;
  brivel::testing::Origin origin([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    co_await w.Write("from origin");
  });
  // The severities differ so that the score tells which rules counted: 20 and 5 add up to the 25
  // expected in the log record at the end. Both rules carry the xss tag that the exclusion names.
  dir.Write("rules/r.yaml",
            "- {id: xss-x, phase: req_body, targets: [args], operator: contains, pattern: '<script', severity: 20,"
            " tags: [xss], enabled: true}\n"
            "- {id: xss-c, phase: req_body, targets: [cookies], operator: contains, pattern: '<script', severity: 5,"
            " tags: [xss], enabled: true}\n");
  dir.Write("rules/x.yaml", "exclusions:\n  - {path: /edit/, methods: [POST], tags: [xss], locations: ['args:text']}\n");
  const int port = FreePort();
  // Kept as a string because the same text is written again later to set off the reload.
  const std::string config =
      "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstreams: [{name: app, url: \"" +
      origin.url() + "\"}]\n  engine: {rules_dir: \"" + dir.path() + "/rules\"}\n"
      "  reporting: {grpc_endpoint: \"" + collector.url() + "\", batch_size: 1, flush_interval: 50ms}\n"
      "  logging: {format: json}\n";
  const std::string cfg = dir.Write("c.yaml", config);
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("\"msg\":\"Brivel WAF listening and proxying\"")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  const auto post = [&](const std::string& body) {
    return testing::Fetch(port, "POST /edit/page HTTP/1.1\r\nHost: shop.example\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  // The query decodes to a quote, <script>, the control byte 0x01 and x, so the excerpt has
  // something to escape at each level. The cookie puts an identifier right after the matched text
  // to show that it gets masked.
  const auto blocked = testing::Fetch(port, "GET /search?q=%22%3Cscript%3E%01x HTTP/1.1\r\nHost: shop.example\r\n"
                                            "Cookie: sid=<script>0123456789abcdef\r\n\r\n");
  EXPECT_EQ(blocked.status, 403);
  ASSERT_TRUE(testing::Eventually([&] { return collector.Batches().size() >= 1; }));
  const std::string event = collector.Batches()[0];
  EXPECT_NE(event.find(R"("matched_rules":["xss-x","xss-c"],"matches":[)"
                       R"({"rule_id":"xss-x","location":"args:q","excerpt":"\\\"\u003cscript\u003e\\x01x"},)"
                       R"({"rule_id":"xss-c","location":"cookie:sid","excerpt":"\u003cscript\u003e***"}],)"),
            std::string::npos)
      << event;
  // Searches the whole event, not just the excerpt, so the identifier must not slip out through
  // another field either. The log output gets the same check at the end.
  EXPECT_EQ(event.find("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(post("text=%3Cscript%3Ealert(1)").body, "from origin");   // the editor's field
  // Only xss-x can match here, so its severity of 20 is enough on its own for a refusal.
  EXPECT_EQ(post("text=x&title=%3Cscript%3E").status, 403);          // any other field
  EXPECT_EQ(testing::Fetch(port, "GET /edit/page?text=%3Cscript%3E HTTP/1.1\r\nHost: shop.example\r\n\r\n").status,
            403);  // another method

  // The exclusion moves elsewhere: the next reload (the configuration file
  // written) installs it with the rules.
  dir.Write("rules/x.yaml", "exclusions:\n  - {path: /other/, tags: [xss], locations: ['args:text']}\n");
  dir.Write("c.yaml", config);
  // Looks for the second occurrence of the record, because the rule set in force before the
  // rewrite already accounts for one. Stopping at the first would let the next request run against
  // the old exclusion.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string& out = p.Stdout();
        const std::string msg = "\"msg\":\"waf rule set updated successfully\"";
        const size_t first = out.find(msg);
        // The npos test has to come first: npos + 1 wraps to 0, and the second search would start
        // over from the beginning.
        return first != std::string::npos && out.find(msg, first + 1) != std::string::npos;
      },
      std::chrono::seconds(10)));
  // The very request that reached the origin earlier. Its path is no longer under an exclusion, so
  // the new one has replaced the old and was not added to it.
  EXPECT_EQ(post("text=%3Cscript%3Ealert(1)").status, 403);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string& out = p.Stdout();
  expectJSONLines(out);
  EXPECT_NE(out.find(R"("msg":"request blocked by WAF rule engine","ip":"127.0.0.1","path":"/search","score":25,)"
                     R"("rules":["xss-x","xss-c"],)"
                     R"("matches":["xss-x at args:q: \\\"\u003cscript\u003e\\x01x","xss-c at cookie:sid: \u003cscript\u003e***"]})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("0123456789abcdef"), std::string::npos);
}

// The whole shutdown fits in its 10 s: an upstream and a collector that
// never answer cost the request in flight and the pending events, not two
// deadlines in a row, and the last record is written when everything has
// stopped.
TEST(Serve, ShutdownKeepsItsDeadlineWithHungPeers) {
  TempDir dir;
  brivel::testing::Collector collector;
  // Set before the proxy starts, so that no delivery can succeed and the event stays undelivered
  // until shutdown.
  collector.hang = true;
  // Declared before the origin whose handler captures it by reference. Locals are destroyed in
  // reverse order, so the latch outlives the origin.
  brivel::testing::Latch reached;
  brivel::testing::Origin silentUpstream([&](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
    if (r.URL.Path != "/slow") co_return;  // the health probe
    reached.Open();
    // Waits in steps of 10 ms on the coroutine's own executor, so the thread stays free for other
    // requests, and ends once the request is cancelled. as_tuple hands back a timer error as a
    // value instead of throwing it out of the handler.
    while (!r.Cancel->Cancelled()) {  // never answers
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  });
  const int port = FreePort();
  // A flush interval of one hour keeps the event from being sent on the timer during the test, so
  // it is still pending when the signal arrives.
  const std::string cfg = dir.Write(
      "c.yaml", "brivel:\n  upstreams: [{name: app, url: \"" + silentUpstream.url() + "\"}]\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  engine: {rules_dir: \"" +
                    std::string(BRIVEL_SOURCE_DIR) + "/rules\"}\n  reporting: {grpc_endpoint: \"" + collector.url() +
                    "\", flush_interval: 1h}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  // The query decodes to an SQL injection, 1' union select password from users--, which the rules
  // refuse. It provides the one pending event that the shutdown record counts as count=1.
  EXPECT_EQ(testing::Fetch(port, "GET /?id=1%27%20union%20select%20password%20from%20users-- HTTP/1.1\r\nHost: h\r\n\r\n")
                .status,
            403);
  // A request the upstream never answers.
  RawConn inFlight(port);
  inFlight.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // The signal must not be sent before the request has reached the upstream; otherwise nothing
  // might be in flight and the shutdown would have no reason to use its deadline.
  ASSERT_TRUE(reached.Wait(std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // The wait allows far more than the limit, so a shutdown that is merely too slow still ends and
  // is reported by the duration check below.
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Leaves 2 s of slack over the 10 s deadline, yet stays well below the 20 s that two deadlines
  // in a row would take.
  EXPECT_LT(took, std::chrono::seconds(12));
  const std::string& out = p.Stdout();
  EXPECT_NE(out.find("level=WARN msg=\"shutdown deadline passed: requests still in flight were cut\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=WARN msg=\"security events not delivered before the shutdown deadline\" count=1\n"),
            std::string::npos)
      << out;
  const std::string last = "msg=\"Brivel WAF shut down cleanly\"\n";
  // Guards the substr below: with a shorter output the unsigned subtraction would wrap, and substr
  // would throw std::out_of_range.
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

TEST(Serve, AGeoPolicyNeverRunsOnInventedData) {
  TempDir dir;
  const std::string head = kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n";
  // An allow list cannot be decided without country data, so start-up has to fail instead of using
  // the fallback that OptionalScreeningComponentsJoinThePipeline accepts.
  const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config",
                           dir.Write("g.yaml", head + "  geo: {enabled: true, geoip_db: /nonexistent/geo.mmdb, "
                                                      "mode: allow, countries: [US]}\n")});
  EXPECT_EQ(r.status, 1);
  // The expected text stops after the colon, which leaves the underlying reason for the failed
  // open unchecked.
  EXPECT_NE(r.out.find("level=ERROR msg=\"failed to open GeoIP database for the geo policy\" error=\"cannot open "
                       "GeoIP database \\\"/nonexistent/geo.mmdb\\\": "),
            std::string::npos)
      << r.out;
  // Inert keys and a policy that geo being off makes moot: warnings, and it serves.
  Process p({BRIVEL_BINARY, "serve", "-config",
             dir.Write("w.yaml", head + "  geo: {countries: [US]}\n  engine: {owasp_crs: true}\n")});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("level=WARN msg=\"configuration key is accepted but has no effect\" "
                            "key=brivel.engine.owasp_crs line=5\n"),
            std::string::npos)
      << p.Stdout();
  EXPECT_NE(p.Stdout().find("level=WARN msg=\"a geo policy is set but geo is not enabled: nobody is refused by "
                            "country or ASN\"\n"),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, BotDetectionNeedsAUsableSecret) {
  TempDir dir;
  const int port = FreePort();
  const std::string head = kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config",
                           dir.Write("weak.yaml", head + "  bot: {enabled: true, secret: short}\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=\"bot detection is enabled but its signing secret is unusable\" "
                       "error=\"bot.secret: shorter than 32 bytes\""),
            std::string::npos)
      << r.out;

  // Exactly 32 bytes, the shortest secret accepted, where the five bytes of "short" were refused
  // above.
  Process p({BRIVEL_BINARY, "serve", "-config",
             dir.Write("good.yaml", head + "  bot: {enabled: true, secret: \"" + std::string(32, 'k') + "\"}\n")});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  auto tool = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: sqlmap/1.7\r\n\r\n");
  EXPECT_EQ(tool.status, 403);
  // The 200 comes from the proxy's own challenge page. Had the request gone on to the upstream,
  // where nothing listens, the answer would have been 502.
  auto browser = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  EXPECT_EQ(browser.status, 200);
  EXPECT_NE(browser.body.find("Verifying your browser..."), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, PortsInUse) {
  TempDir dir;
  // Holds its port until the end of the test, so both runs below meet the same conflict, first on
  // the main listener and then on the metrics one.
  brivel::testing::BusyPort occupied;
  const std::string busyAddr = "127.0.0.1:" + std::to_string(occupied.port());

  // The main listener's port: fatal even though start-up had finished.
  const auto mainBusy = RunToEnd({BRIVEL_BINARY, "serve", "-config",
                                  dir.Write("m.yaml", kBrivel + "  listen_addr: \"" + busyAddr + "\"\n")});
  EXPECT_EQ(mainBusy.status, 1);
  EXPECT_NE(mainBusy.out.find("level=ERROR msg=\"http server failed\" error=\"listen tcp " + busyAddr +
                              ": bind: address already in use\"\n"),
            std::string::npos)
      << mainBusy.out;

  // The metrics port: logged, and the proxy keeps serving.
  const int mainPort = FreePort();
  Process p({BRIVEL_BINARY, "serve", "-config",
             dir.Write("x.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(mainPort) +
                                     "\"\n  metrics: {enabled: true, listen_addr: \"" + busyAddr + "\"}\n")});
  ASSERT_TRUE(p.WaitForOutput("level=ERROR msg=\"metrics server failed to start\" error=\"listen tcp " + busyAddr +
                              ": bind: address already in use\"\n"))
      << p.Stdout();
  ASSERT_TRUE(WaitListening(mainPort));
  // A 502 shows that the main listener accepts requests and tries the upstream, despite the failed
  // metrics server.
  EXPECT_EQ(get(mainPort, "GET", "/").substr(0, 3), "502");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, HTTPSWithMinimumTLS12) {
  TLSFiles tls;
  const int port = FreePort();
  // ACME is switched on next to the certificate files. The files must win: curl below trusts
  // nothing but rsa.crt, so a certificate from elsewhere would fail its check.
  const std::string cfg = tls.dir().Write(
      "c.yaml", kBrivel + "  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  tls:\n    enabled: true\n" +
                    "    cert_file: " + tls.path("rsa.crt") + "\n    key_file: " + tls.path("rsa1.pem") +
                    "\n    acme: {enabled: true, domains: [example.com]}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("tls=true")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::string ca = tls.path("rsa.crt");
  // ALPN: h2 for clients that offer it, HTTP/1.1 for the others.
  for (const char* version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
    for (const auto& [proto, want] : {std::pair{"--http2", "502 2"}, std::pair{"--http1.1", "502 1.1"}}) {
      // The body is thrown away and curl prints the status and the protocol version, so "502 2"
      // means that the handshake succeeded, HTTP/2 was negotiated and the dead upstream was tried.
      // A certificate error would leave a different output and put the reason in r.err.
      const auto r = RunToEnd({"/bin/sh", "-c",
                               std::string("curl -sS --cacert ") + ca + " " + version + " " + proto +
                                   " -o /dev/null -w '%{http_code} %{http_version}' " + url});
      EXPECT_EQ(r.out, want) << version << " " << proto << r.err;
    }
  }
  // A client that offers at most TLS 1.1 (and allows it at its end) is refused.
  const auto old = RunToEnd({"/bin/sh", "-c",
                             "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                 " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' 2>&1"});
  EXPECT_NE(old.status, 0);
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  // The alert comes from the server, which shows that the proxy turned the version down and not
  // that the client's own settings stopped it.
  EXPECT_NE(old.out.find("alert protocol version"), std::string::npos) << old.out;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, TLSConfigurationFailuresAreFatal) {
  TLSFiles tls;
  // Port 0 is enough because none of these runs gets as far as serving. The text ends inside the
  // "tls:" mapping, so each case continues it with keys indented by four spaces.
  const std::string head = kBrivel + "  listen_addr: \"127.0.0.1:0\"\n  tls:\n    enabled: true\n";
  const struct {
    std::string tls;
    std::string error;
  } cases[] = {
      {"    cert_file: " + tls.path("rsa.crt") + "\n", "TLS is enabled but certificate or key file paths are not specified"},
      {"    cert_file: " + tls.path("rsa.crt") + "\n    key_file: " + tls.path("ec1.pem") + "\n",
       "tls: private key does not match public key"},
      {"    cert_file: " + tls.path("none.crt") + "\n    key_file: " + tls.path("ec1.pem") + "\n",
       "open " + tls.path("none.crt") + ": no such file or directory"},
      {"    cert_file: " + tls.path("rsa1.pem") + "\n    key_file: " + tls.path("ec1.pem") + "\n",
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    // RunToEnd returns when the process exits by itself, so a configuration that was accepted by
    // mistake would keep serving instead of giving a status of 1.
    const auto r = RunToEnd({BRIVEL_BINARY, "serve", "-config", tls.dir().Write("bad.yaml", head + c.tls)});
    EXPECT_EQ(r.status, 1);
    // The closing quote and newline pin the end of the error, so extra text after the expected
    // message fails as well.
    EXPECT_NE(r.out.find("level=ERROR msg=\"failed to load TLS certificates\" error=\"" + c.error + "\"\n"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace brivel::cmd
