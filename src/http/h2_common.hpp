// Internal: what the HTTP/2 server codec and the HTTP/2 client share. nghttp2
// keeps the protocol state; a Connection moves bytes between it and a TLS
// stream, and Outbox/Inbox hold one stream's body bytes on their way.
#pragma once

#include <linux/sockios.h>
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace brivel::http::h2 {

using TLSSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Receive windows: a stream's body bytes buffered before the reader takes
// them, and all streams' together. Windows open as bytes are read, not as
// they arrive, so a slow reader holds the sender back.
inline constexpr int32_t kStreamWindow = 256 * 1024;
inline constexpr int32_t kConnectionWindow = 1 << 20;
// Body bytes a stream holds for sending before its writer waits.
inline constexpr size_t kSendBuffer = 64 * 1024;

// Fields that belong to one HTTP/1.1 connection; they have no place in
// HTTP/2 (a message carrying one is malformed).
bool ConnectionSpecific(std::string_view name);

// Name/value pairs in the form nghttp2 takes (it copies them on submit).
// Names are lower-cased; a name that is no token is dropped, and line breaks
// in values become spaces (they would split the field on an HTTP/1.1 hop).
class FieldList {
 public:
  void Add(std::string_view name, std::string_view value);
  std::vector<nghttp2_nv> View() const;
  bool empty() const { return store_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> store_;
};

// One stream's outgoing body: the writer appends, nghttp2's data provider
// takes.
struct Outbox {
  std::string data;
  size_t pos = 0;
  bool final = false;  // nothing more will be appended
  FieldList trailer;   // sent after the last byte

  size_t pending() const { return data.size() - pos; }
  void Append(std::string_view bytes);
  // The data provider's read: up to length bytes into buf; at the end the
  // EOF flag (and the trailer); NGHTTP2_ERR_DEFERRED while it waits for more.
  ssize_t Read(nghttp2_session* session, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags);
};

// One stream's incoming body, not yet read.
struct Inbox {
  std::string data;
  size_t pos = 0;
  bool ended = false;

  size_t unread() const { return data.size() - pos; }
  size_t Take(std::span<char> out);
  // Forgets what was not read; returns how much that was.
  size_t Drop();
};

// The byte stream under a connection: TLS in service, a plain socket where
// the codec is exercised on its own (the frame fuzzer).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::tuple<boost::system::error_code, size_t>> ReadSome(boost::asio::mutable_buffer b) = 0;
  virtual Task<std::tuple<boost::system::error_code, size_t>> WriteSome(boost::asio::const_buffer b) = 0;
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
  // Closes with a reset: what still waits in the send queue is dropped at
  // once instead of waiting for a peer that does not read.
  virtual void Abort() = 0;
  // Bytes written that the peer has not acknowledged yet (0 when unknown).
  virtual size_t Unsent() const { return 0; }
};

// ByteStream over an Asio stream (a socket or an SSL stream).
template <typename S>
class StreamOf : public ByteStream {
 public:
  explicit StreamOf(S s) : s_(std::move(s)) {}
  Task<std::tuple<boost::system::error_code, size_t>> ReadSome(boost::asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  Task<std::tuple<boost::system::error_code, size_t>> WriteSome(boost::asio::const_buffer b) override {
    co_return co_await s_.async_write_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void ShutdownSend() override {
    boost::system::error_code ec;
    s_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
  }
  void Abort() override {
    boost::system::error_code ec;
    s_.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
    s_.lowest_layer().close(ec);
  }
  size_t Unsent() const override {
    int n = 0;
    auto& sock = const_cast<S&>(s_).lowest_layer();
    if (!sock.is_open() || ::ioctl(sock.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }
  S& stream() { return s_; }

 private:
  S s_;
};

// A connection driven by an nghttp2 session: a reader feeds what arrives
// to nghttp2, a writer sends what nghttp2 produces, gathered into writes of
// up to 64 KiB. The subclass makes the session (with itself as user data)
// and learns of the end in onClosed.
class Connection {
 public:
  Connection(std::unique_ptr<ByteStream> stream, const boost::asio::any_io_executor& ex);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the session (user data: the subclass object, as its callbacks
  // expect it). Windows are never opened automatically: the reader's
  // consumption opens them. Sends the settings, opens the connection window.
  bool NewSession(bool server, void* userData, const std::function<void(nghttp2_session_callbacks*)>& callbacks,
                  const std::function<void(nghttp2_option*)>& options, std::span<const nghttp2_settings_entry> settings);
  nghttp2_session* session() { return session_; }
  // The reader took n body bytes of the stream: the windows open by as much
  // (the connection's alone once the stream is closed).
  void Consumed(int32_t stream, bool streamClosed, size_t n);
  bool closed() const { return closed_; }
  void WakeWriter() { writeEvent_.cancel(); }
  // Ends the connection. With linger, the output is closed and input is
  // still read and dropped for a moment: a socket closed with unread input
  // is reset, and the peer would lose the GOAWAY that says why.
  void Close(bool linger);
  // A lingering connection whose time is up: cut.
  bool LingerOver(Clock::time_point now) const { return closed_ && lingerUntil_ <= now; }
  void Cut();
  // Whether the peer stopped reading for `limit`: a socket write under way
  // made no progress, or, with nothing more to write, the bytes the kernel
  // still holds for the peer did not shrink (its buffers can take a whole
  // small response, so no write need be under way). For a periodic sweep.
  bool PeerStalled(Clock::time_point now, Clock::duration limit);
  // Ends the connection with a reset (ByteStream::Abort).
  void Abort();

 protected:
  // Runs the reader and the writer; keep holds the connection while they run.
  void Start(std::shared_ptr<void> keep);
  virtual void onClosed() = 0;

  std::unique_ptr<ByteStream> stream_;
  nghttp2_session* session_ = nullptr;

 private:
  Task<void> readLoop(std::shared_ptr<void> keep);
  Task<void> writeLoop(std::shared_ptr<void> keep);

  // Marks the connection closed and tells the subclass; false when it was already.
  bool markClosed();

  boost::asio::steady_timer writeEvent_;
  bool writing_ = false;
  Clock::time_point writeProgress_;  // the last progress of the write under way
  // What PeerStalled saw last: the kernel's unacknowledged bytes, the write
  // progress, and since when neither moved.
  size_t unsentSeen_ = 0;
  Clock::time_point progressSeen_;
  Clock::time_point stillSince_ = Clock::now();
  bool closed_ = false;
  Clock::time_point lingerUntil_ = Clock::time_point::max();
};

}  // namespace brivel::http::h2
