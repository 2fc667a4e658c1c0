/*
 * Moves bytes between nghttp2 and a byte stream with two coroutines per connection. The reader
 * feeds input to the session and wakes the writer, which drains the session's output, writes it
 * and sleeps until woken again. Whatever queues frames must therefore wake the writer, as Consumed
 * does after returning window credit. Both loops end in Close, and the shared closed_ flag makes
 * the subclass hear of the end once.
 */
#include "http/h2_common.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

#include "http/header.hpp"

namespace brivel::http::h2 {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDetached = [](std::exception_ptr) {};
// Bytes gathered for one socket write.
constexpr size_t kWriteBatch = 64 * 1024;
// How long a connection that sent its GOAWAY still reads (and drops) input.
constexpr Clock::duration kLinger = std::chrono::seconds(2);

}  // namespace

bool ConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "TE"}) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

void FieldList::Add(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  std::string n(name);
  // The leading colon of a pseudo-header such as ":path" is no token character, so the check
  // starts after it.
  for (size_t i = n.front() == ':' ? 1 : 0; i < n.size(); ++i) {
    char& ch = n[i];
    if (!IsTokenChar(ch)) return;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string v(value);
  for (char& ch : v) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  store_.emplace_back(std::move(n), std::move(v));
}

std::vector<nghttp2_nv> FieldList::View() const {
  std::vector<nghttp2_nv> nv;
  nv.reserve(store_.size());
  for (const auto& [n, v] : store_) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

void Outbox::Append(std::string_view bytes) {
  // Taken bytes are erased only once they are more than half: at pos 60 of 100, 40 bytes move.
  // Small reads thus don't each shift the whole buffer.
  if (pos > data.size() / 2) {
    data.erase(0, pos);
    pos = 0;
  }
  data.append(bytes);
}

ssize_t Outbox::Read(nghttp2_session* session, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags) {
  const size_t n = std::min(length, pending());
  std::memcpy(buf, data.data() + pos, n);
  pos += n;
  if (pos == data.size()) {
    data.clear();
    pos = 0;
  }
  // Tested after the copy, so the last bytes and EOF leave in one call, and an empty final body
  // gives 0 with EOF instead of deferring.
  if (final && pending() == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailer.empty()) {
      const auto nv = trailer.View();
      // NO_END_STREAM leaves ending the stream to the trailer's HEADERS frame. If the submit
      // fails, the flag stays off and the DATA frame ends the stream.
      if (nghttp2_submit_trailer(session, stream, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
  // nghttp2 does not ask a deferred stream again until nghttp2_session_resume_data, so appending
  // alone sends nothing.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

bool Connection::PeerStalled(Clock::time_point now, Clock::duration limit) {
  if (writing_) return writeProgress_ + limit <= now;
  const size_t unsent = stream_->Unsent();
  // With a 10 s limit, sweeps at 0, 5 and 10 that all see 5000 unsent bytes report a stall at 10;
  // had the one at 5 seen 4000, the count would restart there. A write since the last sweep also
  // restarts it.
  if (unsent == 0 || unsent < unsentSeen_ || writeProgress_ != progressSeen_) stillSince_ = now;
  unsentSeen_ = unsent;
  progressSeen_ = writeProgress_;
  return stillSince_ + limit <= now;
}

size_t Inbox::Take(std::span<char> out) {
  const size_t n = std::min(out.size(), unread());
  std::memcpy(out.data(), data.data() + pos, n);
  pos += n;
  if (pos == data.size()) {
    data.clear();
    pos = 0;
  }
  return n;
}

size_t Inbox::Drop() {
  // Counted before clearing: dropped bytes still occupy the connection window until the count is
  // passed to Consumed.
  const size_t n = unread();
  data.clear();
  pos = 0;
  return n;
}

Connection::Connection(std::unique_ptr<ByteStream> stream, const asio::any_io_executor& ex)
    : stream_(std::move(stream)), writeEvent_(ex) {}

bool Connection::NewSession(bool server, void* userData,
                            const std::function<void(nghttp2_session_callbacks*)>& callbacks,
                            const std::function<void(nghttp2_option*)>& options,
                            std::span<const nghttp2_settings_entry> settings) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  callbacks(cb);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (options) options(opt);
  const int rv = server ? nghttp2_session_server_new2(&session_, cb, userData, opt)
                        : nghttp2_session_client_new2(&session_, cb, userData, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // Stream 0 means the whole connection, whose window SETTINGS cannot change. Both calls only
  // queue frames; the write loop sends them.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void Connection::Consumed(int32_t stream, bool streamClosed, size_t n) {
  if (closed_) return;
  if (streamClosed) {
    nghttp2_session_consume_connection(session_, n);
  } else {
    nghttp2_session_consume(session_, stream, n);
  }
  // Consuming may queue a WINDOW_UPDATE, which a sleeping writer would not send.
  WakeWriter();
}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Connection::Start(std::shared_ptr<void> keep) {
  const auto ex = writeEvent_.get_executor();
  // Each coroutine takes its own copy of keep, so the connection lives until both loops have
  // returned.
  asio::co_spawn(ex, [this, keep]() { return readLoop(keep); }, kDetached);
  asio::co_spawn(ex, [this, keep]() { return writeLoop(keep); }, kDetached);
}

Task<void> Connection::readLoop(std::shared_ptr<void> /*keep*/) {
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await stream_->ReadSome(asio::buffer(buf));
    if (ec) break;
    if (closed_) continue;  // lingering: what the peer still sends is dropped
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;  // an error nghttp2 cannot even answer
    // The writer sends what this produced, and ends the connection once
    // nghttp2 is done with it (a GOAWAY exchanged).
    WakeWriter();
  }
  Close(false);
}

Task<void> Connection::writeLoop(std::shared_ptr<void> /*keep*/) {
  std::string out;
  while (!closed_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close(false);
        co_return;
      }
      if (n == 0) break;
      // Copied because nghttp2's pointer is valid only until the next mem_send. Size is checked
      // before each piece, so the last may carry a batch past 64 KiB.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        Close(true);
        co_return;
      }
      if (out.capacity() > 16384) std::string().swap(out);  // an idle connection keeps little
      // The timer serves as an event: it never expires, and WakeWriter's cancel ends the wait. A
      // wake during a socket write finds no wait to end, but the loop asks nghttp2 again before
      // sleeping.
      writeEvent_.expires_at(Clock::time_point::max());
      co_await writeEvent_.async_wait(kTuple);
      continue;
    }
    // Written piece by piece, so that a slow reader is told from one that
    // stopped (WriteStalled).
    writing_ = true;
    // Set before the first write, so PeerStalled does not count the idle time since the previous
    // batch.
    writeProgress_ = Clock::now();
    error_code ec;
    for (asio::const_buffer rest = asio::buffer(out); rest.size() > 0 && !ec;) {
      size_t n = 0;
      std::tie(ec, n) = co_await stream_->WriteSome(rest);
      rest += n;
      writeProgress_ = Clock::now();
    }
    writing_ = false;
    if (ec) break;
  }
  Close(false);
}

bool Connection::markClosed() {
  if (closed_) return false;
  // Set before onClosed, so a Close made from within it finds the connection already closed and
  // does not notify again.
  closed_ = true;
  onClosed();
  WakeWriter();
  return true;
}

void Connection::Close(bool linger) {
  if (!markClosed()) {
    // A second close without linger, such as the read loop's at end of input, cuts a lingering
    // connection; a repeated lingering one changes nothing.
    if (!linger) Cut();
    return;
  }
  if (!linger) {
    Cut();
    return;
  }
  stream_->ShutdownSend();
  // Only recorded here: the owner has to poll LingerOver and call Cut.
  lingerUntil_ = Clock::now() + kLinger;
}

void Connection::Cut() { stream_->Close(); }

void Connection::Abort() {
  // The result is ignored, so a connection already lingering is reset too.
  markClosed();
  stream_->Abort();
}

}  // namespace brivel::http::h2
