// Bot screening: user agents of known attack tools and crawlers are refused,
// and every other client must show that it runs a browser with JavaScript by
// solving a small proof of work. The solution travels in a cookie signed
// with HMAC-SHA-256 and bound to the client's address, so nothing is stored
// on the server and every node holding the secret can verify it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"

namespace brivel::bot {

inline constexpr std::string_view kCookieName = "brivel_challenge";
inline constexpr size_t kMinSecretBytes = 32;

// The first User-Agent, lower-cased, names a known tool.
bool MatchSignature(const http::Request& r);

// Empty, a well-known default, or too short: an error naming the reason.
Result<void> ValidateSecret(std::string_view secret);

// The address text without its port, in canonical form when it is an IP
// address (an IPv4-mapped address as plain IPv4).
std::string clientHost(std::string_view addr);
std::array<unsigned char, 32> challengeMAC(std::string_view key, std::string_view host, std::string_view ts,
                                           std::string_view nonce);
// SHA-256 of mac ":" counter, in hexadecimal, ends in "000".
bool powOK(std::string_view mac, std::string_view counter);

using ClientIPFunc = std::function<std::string(const http::Request&)>;

class ChallengeManager;
using ChallengeOption = std::function<void(ChallengeManager&)>;
// Replaces how the client address is found; an empty function is ignored.
ChallengeOption WithClientIP(ClientIPFunc f);

class ChallengeManager {
 public:
  http::Task<void> ServeChallenge(http::ResponseWriter& w, const http::Request& r) const;
  bool VerifyChallengeCookie(const http::Request& r) const;

  // For tests: the clock and the random source.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<bool(unsigned char*, size_t)> random;

 private:
  friend Result<std::unique_ptr<ChallengeManager>> NewChallengeManager(const std::string&,
                                                                       const std::vector<std::string>&, log::Logger*,
                                                                       std::vector<ChallengeOption>);
  friend ChallengeOption WithClientIP(ClientIPFunc f);
  ChallengeManager() = default;

  std::vector<std::string> keys_;  // the current secret first
  std::unique_ptr<log::Logger> ownLogger_;
  log::Logger* logger_ = nullptr;
  ClientIPFunc clientIP_;
};

// Errors: "bot.secret: <reason>" or "bot.previous_secrets[i]: <reason>".
Result<std::unique_ptr<ChallengeManager>> NewChallengeManager(const std::string& secret,
                                                              const std::vector<std::string>& previous,
                                                              log::Logger* logger,
                                                              std::vector<ChallengeOption> options = {});

class BotDetectorImpl {
 public:
  explicit BotDetectorImpl(std::unique_ptr<ChallengeManager> cm) : cm_(std::move(cm)) {}
  bool IsBot(const http::Request& r, const std::string&) const { return MatchSignature(r); }
  bool VerifyChallengeCookie(const http::Request& r) const { return cm_->VerifyChallengeCookie(r); }
  http::Task<void> ServeChallenge(http::ResponseWriter& w, const http::Request& r) const {
    return cm_->ServeChallenge(w, r);
  }
  ChallengeManager& manager() { return *cm_; }

 private:
  std::unique_ptr<ChallengeManager> cm_;
};

Result<std::unique_ptr<BotDetectorImpl>> NewBotDetector(const std::string& secret,
                                                         const std::vector<std::string>& previous,
                                                         log::Logger* logger,
                                                         std::vector<ChallengeOption> options = {});

}  // namespace brivel::bot
