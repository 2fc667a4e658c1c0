// A collector of security events on loopback that records every batch and
// answers as told.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/origin.hpp"

namespace brivel::testing {

// The server thread writes while the test thread reads, so mu_ guards the batches and content
// type, and the two switches are atomic.
class Collector {
 public:
  std::atomic<int> status{200};
  std::atomic<bool> hang{false};
  std::vector<std::string> Batches() {
    std::lock_guard g(mu_);
    return batches_;
  }
  std::string Header() {
    std::lock_guard g(mu_);
    return contentType_;
  }
  std::string url() const { return origin_.url("/events"); }

 private:
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await http::ReadAll(*r.Body);
    // A hung request is neither recorded nor answered. Clearing hang doesn't release one already
    // waiting; only its cancellation does.
    if (hang) {
      while (!r.Cancel->Cancelled()) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return;
    }
    {
      // Recorded before the answer is written, so a client that has its response can rely on the
      // batch being here. A failed body read is stored as an empty batch.
      std::lock_guard g(mu_);
      batches_.push_back(body ? *body : "");
      contentType_ = std::string(r.Header.Get("Content-Type"));
    }
    w.WriteHeader(status);
  }
  std::mutex mu_;
  std::vector<std::string> batches_;
  std::string contentType_;
  // Declared last so that it is destroyed first, which joins the server thread before the members
  // it uses go away.
  Origin origin_{[this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); }};
};

}  // namespace brivel::testing
