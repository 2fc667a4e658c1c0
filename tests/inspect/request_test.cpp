#include "inspect/request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brivel::inspect {
namespace {

// A body delivered in pieces, optionally failing after them.
class PiecesBody : public http::BodyReader {
 public:
  PiecesBody(std::vector<std::string> pieces, bool fail = false) : pieces_(std::move(pieces)), fail_(fail) {}
  http::Task<Result<size_t>> Read(std::span<char> buf) override {
    if (i_ == pieces_.size()) {
      if (fail_) co_return Error("unexpected EOF");
      co_return size_t{0};
    }
    std::string& p = pieces_[i_];
    const size_t n = std::min(buf.size(), p.size());
    std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    p.erase(0, n);
    if (p.empty()) ++i_;
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
  bool fail_;
};

template <typename T, typename F>
T run(F f) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, f(), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  return std::move(*out);
}

http::Request request(std::string query = "", std::vector<std::pair<std::string, std::string>> headers = {},
                      std::unique_ptr<http::BodyReader> body = nullptr, int64_t length = 0) {
  http::Request r;
  r.Method = "PoSt";
  r.URL.Path = "/a'b/%41";
  r.URL.RawQuery = std::move(query);
  r.RemoteAddr = "[2001:db8::1]:443";
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  r.Body = body ? std::move(body) : std::make_unique<http::EmptyBody>();
  r.ContentLength = length;
  return r;
}

std::string readAll(http::Request& r) {
  return run<std::string>([&]() -> http::Task<std::string> { co_return *co_await http::ReadAll(*r.Body); });
}

TEST(DecomposeRequest, FieldsAreNormalised) {
  auto r = request("id=1&id=2&A=%3Cb%3E&bad=%zz&semi=1;x&q=a+b",
                   {{"User-Agent", "Mozilla SELECT"},
                    {"Accept", "application/xhtml+xml"},
                    {"X-Twice", "first"},
                    {"X-Twice", "second"},
                    {"Cookie", "a=1; session=\"Quoted\"; bad\"=x; =empty"},
                    {"Cookie", "a=2"}});
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(d.URI, "/a'b/a");
  EXPECT_EQ(d.Method, "post");
  EXPECT_EQ(d.Args.at("id"), "1");
  EXPECT_EQ(d.Args.at("a"), "<b>");
  EXPECT_EQ(d.Args.at("q"), "a b");
  EXPECT_EQ(d.Args.count("bad"), 0u);
  EXPECT_EQ(d.Args.count("semi"), 0u);
  EXPECT_EQ(d.Headers.at("user-agent"), "mozilla select");
  EXPECT_EQ(d.Headers.at("accept"), "application/xhtml xml");
  EXPECT_EQ(d.Headers.at("x-twice"), "first");
  EXPECT_EQ(d.Cookies.at("a"), "2");
  EXPECT_EQ(d.Cookies.at("session"), "quoted");
  EXPECT_EQ(d.Cookies.count("bad\""), 0u);
  EXPECT_EQ(d.RemoteAddr, "2001:db8::1");
  EXPECT_EQ(d.Body, "");
}

TEST(DecomposeRequest, RemoteAddressForms) {
  for (const auto& [remote, want] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.1:5000", "10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, {" 10.0.0.1 ", "10.0.0.1"}, {"[::1]:80", "::1"}}) {
    auto r = request();
    r.RemoteAddr = remote;
    EXPECT_EQ(run<RequestData>([&] { return DecomposeRequest(r, 0); }).RemoteAddr, want) << remote;
  }
}

TEST(ExtractBody, ReplaysWhatItReadAndForwardsTheRest) {
  // Within the limit (0 means 10 MiB): read whole, then readable again.
  auto r = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"he", "llo"}), 5);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(d.Body, "hello");
  EXPECT_EQ(readAll(r), "hello");

  // Beyond the limit: the first bytes are inspected, all of them forwarded.
  auto big = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"ABCDEFGHIJ", "KLMNOP"}), 16);
  const auto got = run<std::string>([&]() -> http::Task<std::string> { co_return (co_await ExtractBody(big, 4)).value(); });
  EXPECT_EQ(got, "ABCD");
  EXPECT_EQ(readAll(big), "ABCDEFGHIJKLMNOP");

  // A read error: no body inspected, the stream is left as it is.
  auto broken = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"xy"}, true), -1);
  http::BodyReader* before = broken.Body.get();
  const RequestData bd = run<RequestData>([&] { return DecomposeRequest(broken, 0); });
  EXPECT_EQ(bd.Body, "");
  EXPECT_EQ(broken.Body.get(), before);

  // A body that ends at once: empty, replaced by an empty replay.
  auto empty = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{}), -1);
  EXPECT_EQ(run<RequestData>([&] { return DecomposeRequest(empty, 0); }).Body, "");
  EXPECT_EQ(readAll(empty), "");
}

TEST(DecomposeRequest, TenMegabyteBody) {
  const std::string body(10 << 20, 'X');
  auto r = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{body, "TAIL"}), -1);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 10 << 20); });
  EXPECT_EQ(d.Body.size(), body.size());
  EXPECT_EQ(d.Body[0], 'x');
  EXPECT_EQ(readAll(r).size(), body.size() + 4);
}

}  // namespace
}  // namespace brivel::inspect
