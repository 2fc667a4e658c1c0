// Challenge cookies as anyone may forge them: no input ever verifies (that
// would take the signing key), and none crashes the parser of the cookie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bot/bot.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<bot::ChallengeManager> cm =
      std::move(bot::NewChallengeManager("fuzzing-secret-0123456789abcdef0123456789",
                                         {"previous-secret-0123456789abcdef012345"}, nullptr))
          .value();
  http::Request r;
  r.RemoteAddr = "203.0.113.7:4000";
  r.Header.Add("Cookie", "brivel_challenge=" + std::string(reinterpret_cast<const char*>(data), size));
  if (cm->VerifyChallengeCookie(r)) std::abort();
  http::Request raw;
  raw.RemoteAddr = "203.0.113.7:4000";
  raw.Header.Add("Cookie", std::string(reinterpret_cast<const char*>(data), size));
  if (cm->VerifyChallengeCookie(raw)) std::abort();
  return 0;
}
