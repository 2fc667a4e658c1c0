/*
 * Sends batches of commands to a Redis server from coroutines and returns the parsed replies.
 * Pipeline takes an idle connection from the pool of the io_context it runs on, or dials,
 * authenticates and selects the database, then writes all commands at once and reads until each
 * has its reply. hiredis builds the RedisReply tree straight through the create callbacks, and
 * ReplyReader hands out finished trees. One deadline closes the connection in use, which makes the
 * pending operation fail; a connection goes back to the pool only after a complete exchange.
 */
#include "ratelimit/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <unordered_map>

#include "base/strings.hpp"
#include "http/deadline.hpp"

namespace brivel::ratelimit {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxIdlePerWorker = 16;

// One connection to the server, used by one exchange at a time.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  // Refers to sock, so it is declared after it and destroyed first.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  ReplyReader reader;
  bool broken = false;

  http::Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) {
    if (tls) co_return co_await tls->async_read_some(b, kTuple);
    co_return co_await sock.async_read_some(b, kTuple);
  }
  http::Task<error_code> writeAll(asio::const_buffer b) {
    if (tls) {
      auto [ec, n] = co_await asio::async_write(*tls, b, kTuple);
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(sock, b, kTuple);
    co_return ec;
  }
  void close() {
    broken = true;
    error_code ignored;
    sock.close(ignored);
  }
};

// Idle connections of one worker (one io_context), per client. A service of
// the io_context, so they are closed when it shuts down, never after.
class IdleConns : public asio::execution_context::service {
 public:
  using key_type = IdleConns;
  static inline asio::execution_context::id id;
  explicit IdleConns(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { idle.clear(); }
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<Conn>>> idle;
};

IdleConns& idleOf(const asio::any_io_executor& ex) {
  return asio::use_service<IdleConns>(asio::query(ex, asio::execution::context));
}

// Ids are not reused, unlike the addresses of clients, so a new client never finds idle
// connections of a destroyed one under its key.
std::atomic<uint64_t> nextClientID{1};

// hiredis builds our reply tree directly: no second copy, and an array
// header cannot make it allocate more than the bound.
RedisReply* attach(const redisReadTask* task, RedisReply node) {
  if (task->parent == nullptr) return new RedisReply(std::move(node));
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  parent->elements.push_back(std::move(node));  // reserved: addresses stay put
  return &parent->elements.back();
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  RedisReply r;
  r.type = task->type == REDIS_REPLY_STATUS  ? RedisReply::Type::kStatus
           : task->type == REDIS_REPLY_ERROR ? RedisReply::Type::kError
                                             : RedisReply::Type::kString;
  r.str.assign(str, len);
  return attach(task, std::move(r));
}

void* createArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > ReplyReader::kMaxElements) return nullptr;  // hiredis reports an error
  RedisReply r;
  r.type = RedisReply::Type::kArray;
  // hiredis keeps the address returned for a nested array as the parent of its elements. Reserving
  // the whole size now means push_back in attach does not reallocate and move a nested array that
  // is still being filled.
  r.elements.reserve(static_cast<size_t>(elements));
  return attach(task, std::move(r));
}

void* createInteger(const redisReadTask* task, long long value) {
  RedisReply r;
  r.type = RedisReply::Type::kInteger;
  r.integer = value;
  return attach(task, std::move(r));
}

void* createNil(const redisReadTask* task) { return attach(task, RedisReply{}); }

// hiredis frees only what it handed out as a whole reply: the root.
void freeObject(void* p) { delete static_cast<RedisReply*>(p); }

redisReplyObjectFunctions replyFunctions = {createString, createArray, createInteger, createNil, freeObject};

// Each argument is written with its length, so spaces or line breaks inside a key or password stay
// data: {"PING"} becomes *1, $4 and PING, each ended by CRLF.
void appendCommand(std::string& out, const RedisCommand& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* formatted = nullptr;
  const long long n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n > 0) out.append(formatted, static_cast<size_t>(n));
  redisFreeCommand(formatted);
}

}  // namespace

Result<RedisOptions> ParseRedisURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Error("redis: invalid URL");
  RedisOptions o;
  if (u->scheme() == "rediss") {
    o.tls = true;
  } else if (u->scheme() != "redis") {
    return Errorf("redis: invalid URL scheme: {}", std::string(u->scheme()));
  }
  if (!u->encoded_host().empty()) o.host = std::string(u->host_address());
  if (u->has_port()) {
    // port_number() is 0 for an empty port and for one above 65535 as well, so "host:" and
    // "host:70000" are refused along with port 0.
    if (u->port_number() == 0) return Error("redis: invalid port");
    o.port = std::string(u->port());
  }
  if (u->has_userinfo()) {
    o.username = std::string(u->user());
    o.password = std::string(u->password());
  }
  std::string_view path = u->encoded_path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The whole rest of the path must be a number: "/3" selects 3 and "/" leaves 0, while "/3a"
  // stops before the end and "/-1" parses but is negative, so both are errors.
  if (!path.empty()) {
    const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), o.db);
    if (ec != std::errc() || end != path.data() + path.size() || o.db < 0) {
      return Errorf("redis: invalid database number: {}", Quote(path));
    }
  }
  if (u->has_query() || u->has_fragment()) return Error("redis: URL options are not supported");
  return o;
}

struct ReplyReader::Impl {
  std::unique_ptr<redisReader, void (*)(redisReader*)> r{redisReaderCreateWithFunctions(&replyFunctions),
                                                         redisReaderFree};
};

ReplyReader::ReplyReader() : impl_(std::make_unique<Impl>()) {}
ReplyReader::~ReplyReader() = default;

Result<void> ReplyReader::Feed(std::string_view bytes) {
  redisReader& r = *impl_->r;
  // r.len - r.pos is what hiredis holds and has not consumed. With 1,040,000 bytes waiting, a read
  // of 16,384 would make 1,056,384, above the 1,048,576 allowed, and is refused before it is
  // copied.
  if (r.len - r.pos + bytes.size() > kMaxPendingBytes) return Error("redis: reply too large");
  if (redisReaderFeed(&r, bytes.data(), bytes.size()) != REDIS_OK) return Error("redis: out of memory");
  return Ok();
}

Result<std::optional<RedisReply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(impl_->r.get(), &raw) != REDIS_OK) {
    return Error(std::string("redis: protocol error: ") + impl_->r->errstr);
  }
  // No error and no object means the reply is incomplete: hiredis keeps what it has parsed so far,
  // and the caller feeds more and asks again.
  if (raw == nullptr) return std::optional<RedisReply>();
  std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(raw));
  return std::optional<RedisReply>(std::move(*reply));
}

struct RedisClient::Impl {
  RedisOptions opts;
  uint64_t id = nextClientID.fetch_add(1);
  std::atomic<bool> closed{false};
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};
};

RedisClient::RedisClient(RedisOptions o) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(o);
  impl_->tlsCtx.set_default_verify_paths();
}

RedisClient::~RedisClient() { Close(); }

// Sets an atomic flag only, so it can be called from any thread. Pipeline tests it at the start
// and again before pooling: an exchange under way can still return its replies, but its connection
// is not kept.
void RedisClient::Close() { impl_->closed = true; }

http::Task<Result<std::vector<RedisReply>>> RedisClient::Pipeline(std::vector<RedisCommand> cmds,
                                                                 http::Clock::time_point deadline) {
  // The copy keeps the options and the TLS context alive if the client is destroyed while this
  // coroutine is suspended.
  const std::shared_ptr<Impl> impl = impl_;
  if (impl->closed) co_return Error("redis: client is closed");
  auto ex = co_await asio::this_coro::executor;

  // The deadline closes whatever connection the exchange is using.
  auto current = std::make_shared<std::shared_ptr<Conn>>();
  http::Deadline limit(ex, [current] {
    if (*current) (*current)->close();
  });
  limit.Arm(deadline);
  const auto fail = [&](std::string what) -> Error {
    if (*current) (*current)->close();
    // The deadline acts by closing the connection, so the operation it cuts off fails with an
    // error of its own; once the limit has expired, a timeout is reported instead.
    if (limit.Expired()) return Error("redis: i/o timeout");
    return Error(std::move(what));
  };

  // A pooled connection the server has closed meanwhile fails before its
  // first reply: the exchange is tried once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    size_t setupCount = 0;
    bool reused = false;
    std::vector<RedisCommand> toSend;
    std::vector<std::shared_ptr<Conn>>& idle = idleOf(ex).idle[impl->id];
    // Only the first attempt uses the pool, so the second always dials and the loop ends after two
    // rounds at most.
    if (attempt == 0 && !idle.empty()) {
      *current = std::move(idle.back());
      idle.pop_back();
      reused = true;
      toSend = cmds;
    } else {
      const Impl& o = *impl;
      tcp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(o.opts.host, o.opts.port, kTuple);
      if (rec) co_return fail(fmt::format("dial tcp {}:{}: {}", o.opts.host, o.opts.port, rec.message()));
      *current = std::make_shared<Conn>(tcp::socket(ex));
      Conn& c = **current;
      // If the deadline passed while the name was being resolved, *current was still empty and
      // nothing was closed, so the expiry has to be noticed here.
      if (limit.Expired()) co_return fail("");
      auto [cec, ep] = co_await asio::async_connect(c.sock, endpoints, kTuple);
      if (cec) co_return fail(fmt::format("dial tcp {}:{}: {}", o.opts.host, o.opts.port, cec.message()));
      c.sock.set_option(tcp::no_delay(true));
      if (o.opts.tls) {
        c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.sock, impl->tlsCtx);
        error_code parseEc;
        asio::ip::make_address(o.opts.host, parseEc);
        if (parseEc) SSL_set_tlsext_host_name(c.tls->native_handle(), o.opts.host.c_str());
        c.tls->set_verify_mode(asio::ssl::verify_peer);
        c.tls->set_verify_callback(asio::ssl::host_name_verification(o.opts.host));
        auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) co_return fail("tls: " + hec.message());
      }
      // Authentication and the database go ahead of the caller's commands.
      if (!o.opts.password.empty()) {
        if (o.opts.username.empty()) {
          toSend.push_back({"AUTH", o.opts.password});
        } else {
          toSend.push_back({"AUTH", o.opts.username, o.opts.password});
        }
      }
      if (o.opts.db != 0) toSend.push_back({"SELECT", std::to_string(o.opts.db)});
      // With a password and database 2, AUTH and SELECT come first, so setupCount is 2 and six
      // caller commands make eight to send. A pooled connection has done this already and leaves
      // the count at 0.
      setupCount = toSend.size();
      toSend.insert(toSend.end(), cmds.begin(), cmds.end());
    }
    const auto retryable = [&] { return reused && attempt == 0 && !limit.Expired(); };

    Conn& c = **current;
    std::string out;
    for (const auto& cmd : toSend) appendCommand(out, cmd);
    if (auto wec = co_await c.writeAll(asio::buffer(out))) {
      if (retryable()) {
        (*current)->close();
        idleOf(ex).idle[impl->id].clear();
        continue;
      }
      co_return fail("redis: write: " + wec.message());
    }

    std::vector<RedisReply> replies;
    replies.reserve(toSend.size());
    char buf[16 * 1024];
    bool stale = false;
    while (replies.size() < toSend.size()) {
      // Replies already buffered are taken before the socket is read again: one read may hold
      // several, or only part of one.
      auto next = c.reader.Next();
      if (!next) co_return fail(next.error().message());
      if (*next) {
        replies.push_back(std::move(**next));
        continue;
      }
      auto [rec, n] = co_await c.readSome(asio::buffer(buf));
      if (rec) {
        // Once a reply has arrived the server has begun to run the commands, so the exchange is
        // not repeated.
        if (replies.empty() && retryable()) {
          stale = true;
          break;
        }
        co_return fail(rec == asio::error::eof ? "redis: connection closed" : "redis: read: " + rec.message());
      }
      if (auto fed = c.reader.Feed(std::string_view(buf, n)); !fed) co_return fail(fed.error().message());
    }
    if (stale) {
      // Its siblings in the pool most likely went the same way.
      (*current)->close();
      idleOf(ex).idle[impl->id].clear();
      continue;
    }
    if (limit.Expired()) co_return fail("");

    // The replies of the set-up commands are dropped; one that failed (a
    // wrong password, a database out of range) fails the exchange.
    for (size_t i = 0; i < setupCount; ++i) {
      // fail closes the connection, so one that is not logged in or is on the wrong database never
      // reaches the pool.
      if (replies[i].type == RedisReply::Type::kError) co_return fail(replies[i].str);
    }
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(setupCount));
    if (!c.broken && !impl->closed) {
      std::vector<std::shared_ptr<Conn>>& pool = idleOf(ex).idle[impl->id];
      // The move empties *current, so the deadline's callback can no longer close a connection
      // that is now idle or used by another exchange. With 16 idle already, the connection stays
      // in current and closes with it.
      if (pool.size() < kMaxIdlePerWorker) pool.push_back(std::move(*current));
    }
    co_return replies;
  }
}

}  // namespace brivel::ratelimit
