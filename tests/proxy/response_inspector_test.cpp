// The route of an upstream answer, decided from its status, header and
// first bytes: a table of answers against the default configuration.
#include "proxy/response_inspector.hpp"

#include <gtest/gtest.h>

namespace brivel::proxy {
namespace {

constexpr auto kInspect = ResponseRoute::kInspect;
constexpr auto kStream = ResponseRoute::kStream;
constexpr auto kRefetch = ResponseRoute::kRefetch;
constexpr auto kUndecided = ResponseRoute::kUndecided;

DLPConfig masking() {
  DLPConfig c = DefaultDLPConfig();
  for (auto& d : c.detectors) d.action = "mask";
  return c;
}

struct Case {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> header;
  std::string head;
  bool complete;
  bool headRequest;
  bool refetchable;
  ResponseRoute want;
};

TEST(ResponseInspector, RoutesByStatusTypeAndFirstBytes) {
  const std::string text(kSniffBytes, 't');
  const std::string binary = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kSniffBytes, '\0');
  const std::string parts = "\r\n--b\r\nContent-Range: bytes 0-1/9\r\ncontent-type : image/png\r\n\r\nab";
  const std::string htmlParts = "--b\nContent-Type: text/html\n\n<p>";
  const Case cases[] = {
      {"html", 200, {{"Content-Type", "text/html"}}, "", false, false, true, kInspect},
      {"json", 200, {{"Content-Type", "application/problem+json"}}, "", false, false, true, kInspect},
      {"png", 200, {{"Content-Type", "image/png"}}, "", false, false, true, kStream},
      {"octets over any limit", 200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", "99999999999"}},
       "", false, false, true, kStream},
      {"HEAD of a page", 200, {{"Content-Type", "text/html"}, {"Content-Length", "50000000"}}, "", false, true, true,
       kStream},
      {"204", 204, {{"Content-Type", "text/html"}}, "", false, false, true, kStream},
      {"304", 304, {{"Content-Type", "text/html"}}, "", false, false, true, kStream},
      {"empty page", 200, {{"Content-Type", "text/html"}, {"Content-Length", "0"}}, "", false, false, true, kStream},
      {"untyped, no bytes yet", 200, {}, "", false, false, true, kUndecided},
      {"untyped, too few bytes", 200, {}, "abc", false, false, true, kUndecided},
      {"untyped text", 200, {}, text, false, false, true, kInspect},
      {"untyped binary", 200, {}, binary, false, false, true, kStream},
      {"untyped, short and complete", 200, {}, "abc", true, false, true, kInspect},
      {"untyped binary, short and complete", 200, {}, std::string("\x01\x02", 2), true, false, true, kStream},
      {"untyped but coded", 200, {{"Content-Encoding", "gzip"}}, binary, false, false, true, kInspect},
      {"png, coded", 200, {{"Content-Type", "image/png"}, {"Content-Encoding", "br"}}, "", false, false, true, kStream},
      {"range of a page", 206, {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-9/100"}}, "", false, false,
       true, kRefetch},
      {"range of a page, not repeatable", 206, {{"Content-Type", "text/html"}}, "", false, false, false, kInspect},
      {"range of a png", 206, {{"Content-Type", "image/png"}, {"Content-Range", "bytes 0-9/100"}}, "", false, false,
       true, kStream},
      {"Content-Range on a 200 page", 200, {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-9/100"}}, "",
       false, false, true, kRefetch},
      {"untyped range, text", 206, {}, text, false, false, true, kRefetch},
      {"untyped range, binary", 206, {}, binary, false, false, true, kStream},
      {"png parts", 206, {{"Content-Type", "multipart/byteranges; boundary=b"}}, parts, false, false, true, kStream},
      {"page parts", 206, {{"Content-Type", "multipart/byteranges; boundary=b"}}, htmlParts, false, false, true,
       kRefetch},
      {"parts, type not seen yet", 206, {{"Content-Type", "multipart/byteranges; boundary=b"}}, "--b\r\nConte", false,
       false, true, kUndecided},
      {"parts without a type", 206, {{"Content-Type", "multipart/byteranges; boundary=b"}},
       "--b\r\nContent-Range: bytes 0-1/9\r\n\r\nab" + binary, false, false, true, kRefetch},
      {"parts, ended early", 206, {{"Content-Type", "multipart/byteranges; boundary=b"}}, "--b\r\nConte", true, false,
       true, kRefetch},
  };
  ResponseInspector inspector(masking(), 0, nullptr, std::chrono::seconds(5));
  for (const Case& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.header) h.Add(k, v);
    const ResponseRoute got = inspector.route({c.status, h, c.head, c.complete, c.headRequest, c.refetchable});
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
  }
}

// Nothing reads responses without response rules and active detectors:
// every answer streams, pages included; rules installed later are seen.
TEST(ResponseInspector, WithoutReadersEverythingStreams) {
  DLPConfig off = DefaultDLPConfig();
  for (auto& d : off.detectors) d.action = "off";
  bool rules = false;
  ResponseInspector inspector(off, 0, [&] { return rules; }, std::chrono::seconds(5));
  http::Header h;
  h.Set("Content-Type", "text/html");
  EXPECT_EQ(inspector.route({206, h, "", false, false, true}), kStream);
  EXPECT_EQ(inspector.route({200, h, "", false, false, true}), kStream);
  EXPECT_EQ(inspector.scanCapacity(), 0);
  rules = true;
  EXPECT_EQ(inspector.route({200, h, "", false, false, true}), kInspect);
  EXPECT_FALSE(inspector.acquireScan());
}

// The inspected types are the operator's: a custom list moves a type from
// one route to the other.
TEST(ResponseInspector, CustomInspectedTypes) {
  DLPConfig c = masking();
  c.inspectTypes = MediaTypes({"application/pdf"});
  ResponseInspector inspector(c, 0, nullptr, std::chrono::seconds(5));
  http::Header pdf, html;
  pdf.Set("Content-Type", "application/pdf");
  html.Set("Content-Type", "text/html");
  EXPECT_EQ(inspector.route({200, pdf, "", false, false, true}), kInspect);
  EXPECT_EQ(inspector.route({200, html, "", false, false, true}), kStream);
}

TEST(ResponseInspector, FirstPartType) {
  EXPECT_EQ(firstPartType("multipart/byteranges; boundary=x", "--x\r\nContent-Type: video/mp4\r\n\r\n"), "video/mp4");
  EXPECT_EQ(firstPartType("Multipart/Byteranges", "\r\n--x\nCONTENT-TYPE:text/plain; charset=x\n\n"), "text/plain");
  EXPECT_EQ(firstPartType("multipart/byteranges", "--x\r\n\r\nContent-Type: text/plain\r\n"), "");
  EXPECT_EQ(firstPartType("multipart/byteranges", "no boundary"), "");
  EXPECT_EQ(firstPartType("text/html", "--x\r\nContent-Type: video/mp4\r\n\r\n"), "");
}

}  // namespace
}  // namespace brivel::proxy
