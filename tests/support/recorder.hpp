// A response writer that keeps what a handler wrote, and a runner for tasks
// that need no network.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace brivel::testing {

struct Recorder : http::ResponseWriter {
  http::Header h;
  int status = 0;
  std::string body;
  http::Header headerAtStatus;  // the header as it stood when the status was written
  http::Header& Header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) {
      status = s;
      headerAtStatus = h;
    }
  }
  http::Task<Result<void>> Write(std::string_view p) override {
    if (status == 0) WriteHeader(200);
    body.append(p);
    co_return Ok();
  }
  http::Task<Result<void>> Flush() override { co_return Ok(); }
  bool SetWriteDeadline(http::Clock::time_point) override { return false; }
  void Abort() override {}
  http::Task<Result<http::Duplex*>> SwitchProtocols() override { co_return Error("not supported"); }
};

// Runs a task to its end on a private io_context and returns its result;
// exceptions propagate.
inline void RunTask(http::Task<void> t) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, std::move(t), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}
template <typename T>
T RunTask(http::Task<T> t) {
  std::optional<T> out;
  RunTask([](http::Task<T> task, std::optional<T>& result) -> http::Task<void> {
    result.emplace(co_await std::move(task));
  }(std::move(t), out));
  return std::move(*out);
}

}  // namespace brivel::testing
