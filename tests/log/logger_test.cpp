/*
 * Pins the exact text of log records, in the key=value and JSON forms, and how a Logger filters
 * and delivers them. The formatting tests pass a fixed "T" as the time so that whole lines can be
 * compared, while lines a Logger stamps itself are matched by prefix, substring or pattern. The
 * Logger tests collect output through a sink lambda that copies each string_view into a local
 * captured by reference, so that local is declared before the logger.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace brivel::log {
namespace {

using namespace std::chrono_literals;

TEST(FormatRecord, AttributesInOrderWithQuotingWhereNeeded) {
  EXPECT_EQ(FormatRecord("T", Level::kInfo, "WAF engine failure policy",
                         {{"mode", "block"}, {"fail_closed", true}, {"explicit", false},
                          {"dlp_max_response_bytes", int64_t{10485760}}, {"dlp_write_timeout", Duration(60s)}}),
            "time=T level=INFO msg=\"WAF engine failure policy\" mode=block fail_closed=true explicit=false "
            "dlp_max_response_bytes=10485760 dlp_write_timeout=1m0s\n");
  // The list is joined and bracketed first, then quoted once as a whole, since it holds a space
  // and equals signs.
  EXPECT_EQ(FormatRecord("T", Level::kWarn, "x", {{"detectors", std::vector<std::string>{"ssn=log", "aws=mask"}}}),
            "time=T level=WARN msg=x detectors=\"[ssn=log aws=mask]\"\n");
  EXPECT_EQ(FormatRecord("T", Level::kError, "failed", {{"error", Error("open x: no such file")}}),
            "time=T level=ERROR msg=failed error=\"open x: no such file\"\n");
  // With no attributes the newline follows the message directly, with no trailing space.
  EXPECT_EQ(FormatRecord("T", Level::kDebug, "d", {}), "time=T level=DEBUG msg=d\n");
}

TEST(FormatJSONRecord, TypedAttributesInOrderAndParseable) {
  EXPECT_EQ(FormatJSONRecord("T", Level::kWarn, "request blocked by WAF rule engine",
                             {{"ip", "10.0.0.1"}, {"score", int64_t{25}}, {"blocked", true},
                              {"rules", std::vector<std::string>{"942100", "x\"y"}}, {"took", Duration(1500ms)},
                              {"error", Error("a <b> & \"c\"\n")}}),
            R"({"time":"T","level":"WARN","msg":"request blocked by WAF rule engine","ip":"10.0.0.1","score":25,)"
            R"("blocked":true,"rules":["942100","x\"y"],"took":"1.5s","error":"a \u003cb\u003e \u0026 \"c\"\n"})"
            "\n");
  // Bytes that are not UTF-8 still make a valid line.
  EXPECT_EQ(FormatJSONRecord("T", Level::kInfo, "m", {{"ua", "\xff\x01"}}),
            R"({"time":"T","level":"INFO","msg":"m","ua":"\ufffd\u0001"})" "\n");
  std::vector<std::string> lines;
  Logger logger(Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); });
  logger.Info("before");
  // The switch applies from the next record on, so one logger yields a text line and then a JSON
  // line.
  logger.SetFormat(Format::kJSON);
  logger.Info("after", {{"n", 1}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  EXPECT_EQ(lines[1].rfind("{\"time\":\"", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(R"(,"level":"INFO","msg":"after","n":1})"), std::string::npos) << lines[1];
}

TEST(NeedsQuoting, Table) {
  // An equals sign forces quotes but a lone backslash does not; valid UTF-8 stays bare, except the
  // no-break space (c2 a0). The NUL case passes its length because a plain literal would end at
  // the NUL and repeat the empty case.
  const struct {
    std::string in;
    bool quote;
  } cases[] = {
      {"", true},         {"plain", false},     {"a b", true},     {"k=v", true},
      {"say\"", true},    {"tab\t", true},      {"nl\n", true},    {"back\\slash", false},
      {"caf\xc3\xa9", false}, {"\xc2\xa0", true}, {"\xff", true},  {"/api/v1?x=1", true},
      {"10.0.0.1", false}, {std::string("\0", 1), true}, {"\x7f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsQuoting(c.in), c.quote) << c.in;
  EXPECT_EQ(FormatRecord("T", Level::kInfo, "m", {{"path", "/a b\n"}}), "time=T level=INFO msg=m path=\"/a b\\n\"\n");
}

TEST(NowText, LocalRFC3339WithMilliseconds) {
  const std::regex re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))");
  EXPECT_TRUE(std::regex_match(NowText(), re)) << NowText();
}

TEST(Logger, FiltersBelowMinimumLevel) {
  std::vector<std::string> lines;
  // The minimum is inclusive: kWarn itself passes.
  Logger logger(Level::kWarn, [&](std::string_view l) { lines.emplace_back(l); });
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=w\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" level=ERROR msg=e\n"), std::string::npos);
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string out;  // the sink appends, as a stream would, under the logger's lock
  // Appending one character at a time gives overlapping sink calls a chance to interleave and
  // break the pattern below.
  Logger logger(Level::kInfo, [&](std::string_view l) {
    for (char c : l) out.push_back(c);
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(64, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line(R"(time=\S+ level=INFO msg=tick thread=\d i=\d+ pad=x{64})");
  size_t count = 0;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    // Without this stop, npos + 1 would wrap start to 0 and the loop would never end.
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  // 8 * 500 = 4000 lines; a dropped record would leave the remaining lines well formed, so only
  // the count shows it.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace brivel::log
