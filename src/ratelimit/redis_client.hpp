// A small asynchronous Redis client: hiredis only formats commands and parses
// replies; the I/O runs as coroutines on the caller's io_context, with one
// deadline covering a whole exchange. Connections are pooled per io_context,
// so a worker only ever touches its own sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"

namespace brivel::ratelimit {

struct RedisOptions {
  bool tls = false;  // rediss://
  std::string host = "localhost";
  std::string port = "6379";
  std::string username;
  std::string password;
  int64_t db = 0;
};

// redis://[[user]:password@]host[:port][/db] and rediss:// for TLS. The
// password is never part of an error text.
Result<RedisOptions> ParseRedisURL(std::string_view url);

struct RedisReply {
  enum class Type { kStatus, kError, kInteger, kString, kArray, kNil };
  Type type = Type::kNil;
  std::string str;  // status, error and string replies
  int64_t integer = 0;
  std::vector<RedisReply> elements;
};

using RedisCommand = std::vector<std::string>;

// Replies parsed from a server's bytes (hiredis parses), within bounds that a
// hostile or broken server cannot push past: at most 1 MiB waiting
// unparsed, at most 1024 elements per array, nesting as hiredis allows.
class ReplyReader {
 public:
  static constexpr size_t kMaxPendingBytes = 1 << 20;
  static constexpr int kMaxElements = 1024;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // An error when more would wait unparsed than the bound.
  Result<void> Feed(std::string_view bytes);
  // The next complete reply; nullopt while more bytes are needed; an error
  // for a protocol error, after which the reader is unusable.
  Result<std::optional<RedisReply>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions o);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Writes the commands in one go and reads one reply per command, all
  // before the deadline. Error replies are returned as replies; a failed or
  // late exchange is an error and its connection is dropped.
  http::Task<Result<std::vector<RedisReply>>> Pipeline(std::vector<RedisCommand> cmds,
                                                      http::Clock::time_point deadline);
  // Refuses every later call; pooled connections are dropped.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brivel::ratelimit
