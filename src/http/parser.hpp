// Internal: a streaming HTTP/1.1 message parser on Beast's basic_parser that
// keeps header fields and trailer fields apart and hands body bytes straight
// into the caller's buffer. Included only by the few translation units that
// carry Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http/header.hpp"

namespace brivel::http::detail {

// While a body is read, the only bytes waiting in a connection's buffer
// without being taken are an incomplete chunk-size line (with its extensions)
// or trailer section. Past this much, the peer is sending an endless one.
inline constexpr size_t kMaxPendingBodyBytes = 64 * 1024;

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  explicit MessageParser(size_t maxTrailerBytes = 64 * 1024) : maxTrailerBytes_(maxTrailerBytes) {}

  // Start line.
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // responses
  int version = 11;
  Header fields;  // names canonical, ready to be taken over whole
  Fields trailers;

  // Where the next body bytes go; the parser stops when it is full. Bytes
  // handed to put() from the target itself, at the point the parser has
  // filled it to, are taken in place.
  void SetTarget(char* out, size_t cap) {
    out_ = out;
    cap_ = cap;
    len_ = 0;
  }
  size_t Taken() const { return len_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
    if (inTrailer_) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > maxTrailerBytes_) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
      if (AllowedInTrailer(std::string_view(name.data(), name.size()))) {
        trailers.emplace_back(std::string(name), std::string(value));
      }
    } else {
      fields.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    if (size == 0) inTrailer_ = true;
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view b) {
    const size_t n = std::min(b.size(), cap_ - len_);
    // Bytes read straight into the target are already where they belong.
    if (n > 0 && b.data() != out_ + len_) std::memcpy(out_ + len_, b.data(), n);
    len_ += n;
    return n;
  }

  size_t maxTrailerBytes_;
  size_t trailerBytes_ = 0;
  bool inTrailer_ = false;
  char* out_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace brivel::http::detail
