// A logger whose records the test can read, and a wait for conditions that
// another thread brings about.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log/logger.hpp"

namespace brivel::testing {

class CapturedLogs {
 public:
  log::Logger logger{log::Level::kDebug, [this](std::string_view l) {
                       std::lock_guard g(mu_);
                       text_.append(l);
                     }};
  bool Has(const std::string& s) { return Count(s) > 0; }
  size_t Count(const std::string& s) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (size_t p = text_.find(s); p != std::string::npos; p = text_.find(s, p + 1)) ++n;
    return n;
  }
  // Everything logged so far, which is then forgotten.
  std::string Take() {
    std::lock_guard g(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls f until it holds or the timeout passes; the last answer of f.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace brivel::testing
