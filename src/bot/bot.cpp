/*
 * Spots known scanners by User-Agent and runs a browser challenge that keeps no per-visitor state
 * on the server. ServeChallenge signs the client host, a timestamp and a random nonce; the page
 * searches for a counter and stores it in a cookie with the timestamp, nonce and MAC.
 * VerifyChallengeCookie rebuilds the MAC from that cookie and the request's client host, then
 * checks the proof of work. Both sides must go through clientHost and challengeMAC, or the MACs
 * differ. The first key signs and all keys verify, so cookies survive a change of secret.
 */
#include "bot/bot.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "inspect/request.hpp"

namespace brivel::bot {

namespace {

constexpr std::string_view kSignatures[] = {"sqlmap",   "nikto",      "dirbuster", "nmap",    "w3af",
                                            "hydra",    "gobuster",   "semrushbot", "mj12bot", "ahrefsbot"};
// Secrets that ship in examples and must never sign real cookies.
constexpr std::string_view kDefaultSecrets[] = {"brivel-default-secret", "please-change-this-default-secret"};
// Starts every signed message, so a MAC made for anything else under the
// same secret can never pass as a challenge. Exactly 24 bytes.
constexpr std::string_view kDomain = "brivel bot challenge v1\n";
static_assert(kDomain.size() == 24);
// Matches the max-age the page gives the cookie.
constexpr auto kMaxAge = std::chrono::seconds(3600);
// Lets a challenge signed by a clock slightly ahead of this one pass.
constexpr auto kMaxFuture = std::chrono::seconds(30);
// The longest well-formed value is 20 + 32 + 20 + 64 characters and three colons, 139 in all.
constexpr size_t kMaxCookieBytes = 160;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
  return out;
}

// Twenty digits can still exceed a signed 64-bit number, so ts needs the range check in
// VerifyChallengeCookie too; the counter stays text.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string remoteAddrIP(const http::Request& r) { return r.RemoteAddr; }

// The values are put into script strings unescaped, which works because ts is decimal and the
// others are hex.
std::string challengePage(std::string_view ts, std::string_view nonce, std::string_view mac) {
  std::string page;
  page.reserve(2600);
  page += R"(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Browser Verification - Orlisk Brivel</title>
    <style>
        body { background: #002b36; color: #839496; font-family: sans-serif; display: flex; align-items: center; justify-content: center; height: 100vh; margin: 0; }
        .box { text-align: center; background: #073642; padding: 40px; border-radius: 12px; border: 1px solid #586e75; max-width: 400px; }
        .spinner { width: 36px; height: 36px; border: 4px solid rgba(255, 255, 255, 0.1); border-left-color: #cb4b16; border-radius: 50%; animation: spin 1s linear infinite; margin: 20px auto; }
        @keyframes spin { to { transform: rotate(360deg); } }
    </style>
    <script>
        async function solvePoW() {
            const ts = ")";
  page += ts;
  page += R"(";
            const nonce = ")";
  page += nonce;
  page += R"(";
            const mac = ")";
  page += mac;
  // The target must agree with powOK: three hex zeros, about one hash in 4096. The script hashes
  // the MAC as hex text and writes the cookie in the order ts, nonce, counter, mac, which
  // VerifyChallengeCookie splits.
  page += R"(";
            const target = "000";
            let counter = 0;
            while (true) {
                const data = new TextEncoder().encode(mac + ":" + counter);
                const digest = await crypto.subtle.digest("SHA-256", data);
                const hex = Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, "0")).join("");
                if (hex.endsWith(target)) {
                    let cookie = "brivel_challenge=" + ts + ":" + nonce + ":" + counter + ":" + mac + "; path=/; max-age=3600; SameSite=Lax";
                    if (location.protocol === "https:") {
                        cookie += "; Secure";
                    }
                    document.cookie = cookie;
                    location.reload();
                    return;
                }
                counter++;
            }
        }
        window.addEventListener("load", solvePoW);
    </script>
</head>
<body>
    <div class="box">
        <h2>Verifying your browser...</h2>
        <p>Please wait while we secure your connection. This will take just a moment.</p>
        <div class="spinner"></div>
    </div>
</body>
</html>
)";
  return page;
}

}  // namespace

bool MatchSignature(const http::Request& r) {
  const std::string ua = ToLowerASCII(r.Header.Get("User-Agent"));
  if (ua.empty()) return false;
  for (std::string_view sig : kSignatures) {
    if (ua.find(sig) != std::string::npos) return true;
  }
  return false;
}

Result<void> ValidateSecret(std::string_view secret) {
  if (secret.empty()) return Error("empty");
  // Compared before the length, so a default that is also too short is reported as a default.
  for (std::string_view d : kDefaultSecrets) {
    if (secret == d) return Error("is a well-known default");
  }
  if (secret.size() < kMinSecretBytes) return Errorf("shorter than {} bytes", kMinSecretBytes);
  return Ok();
}

std::string clientHost(std::string_view addr) {
  std::string_view host = addr;
  if (!SplitHostPort(addr, host)) host = addr;
  auto ip = netip::ParseAddr(host);
  // Text that is not an address is used as it stands, so a challenge can still be bound to it.
  if (!ip) return std::string(host);
  if (ip->Is4In6()) return ip->Unmap().String();
  return ip->String();
}

std::array<unsigned char, 32> challengeMAC(std::string_view key, std::string_view host, std::string_view ts,
                                           std::string_view nonce) {
  std::string msg;
  msg.reserve(kDomain.size() + host.size() + ts.size() + nonce.size() + 2);
  // host can contain colons, but ts and nonce cannot, so the last two colons mark the fields and
  // two different triples cannot give the same message.
  msg.append(kDomain).append(host).append(":").append(ts).append(":").append(nonce);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

bool powOK(std::string_view mac, std::string_view counter) {
  std::string msg;
  msg.reserve(mac.size() + 1 + counter.size());
  // Hashes the hex text of the MAC, as the page does, not its 32 bytes.
  msg.append(mac).append(":").append(counter);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  // "000" at the end of the hex text: the last byte and the low half of the
  // one before are zero.
  return digest[31] == 0 && (digest[30] & 0x0f) == 0;
}

ChallengeOption WithClientIP(ClientIPFunc f) {
  return [f = std::move(f)](ChallengeManager& m) {
    if (f) m.clientIP_ = f;
  };
}

Result<std::unique_ptr<ChallengeManager>> NewChallengeManager(const std::string& secret,
                                                              const std::vector<std::string>& previous,
                                                              log::Logger* logger,
                                                              std::vector<ChallengeOption> options) {
  if (auto r = ValidateSecret(secret); !r) return Errorf("bot.secret: {}", r.error().message());
  // Old secrets meet the same rules, since a cookie signed with one is accepted too.
  for (size_t i = 0; i < previous.size(); ++i) {
    if (auto r = ValidateSecret(previous[i]); !r) return Errorf("bot.previous_secrets[{}]: {}", i, r.error().message());
  }
  std::unique_ptr<ChallengeManager> m(new ChallengeManager());
  // The order matters: ServeChallenge signs with the first key.
  m->keys_.push_back(secret);
  m->keys_.insert(m->keys_.end(), previous.begin(), previous.end());
  if (logger == nullptr) {
    // Owned by the manager, so logger_ stays valid as long as it does.
    m->ownLogger_ = std::make_unique<log::Logger>(log::Level::kInfo);
    logger = m->ownLogger_.get();
  }
  m->logger_ = logger;
  m->clientIP_ = remoteAddrIP;
  // Applied last so that they can replace the defaults set above.
  for (auto& opt : options) opt(*m);
  return m;
}

Result<std::unique_ptr<BotDetectorImpl>> NewBotDetector(const std::string& secret,
                                                         const std::vector<std::string>& previous,
                                                         log::Logger* logger, std::vector<ChallengeOption> options) {
  auto cm = NewChallengeManager(secret, previous, logger, std::move(options));
  if (!cm) return cm.error();
  return std::make_unique<BotDetectorImpl>(std::move(*cm));
}

http::Task<void> ChallengeManager::ServeChallenge(http::ResponseWriter& w, const http::Request& r) const {
  unsigned char raw[16];
  // A set random replaces OpenSSL's generator; RAND_bytes returns 1 on success.
  const bool ok = random ? random(raw, sizeof raw) : RAND_bytes(raw, sizeof raw) == 1;
  if (!ok) {
    logger_->Error("challenge nonce generation failed");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    (void)co_await w.Write("challenge unavailable");
    co_return;
  }
  const std::string nonce = hex(raw, sizeof raw);
  const std::string ts =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
  const auto mac = challengeMAC(keys_.front(), clientHost(clientIP_(r)), ts, nonce);
  const std::string page = challengePage(ts, nonce, hex(mac.data(), mac.size()));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // A stored copy would hand out an old ts and nonce that may be expired.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)co_await w.Write(page);
}

bool ChallengeManager::VerifyChallengeCookie(const http::Request& r) const {
  std::string value;
  bool found = false;
  for (auto& [name, v] : inspect::ParseCookies(r.Header.Values("Cookie"))) {
    // The first cookie of this name decides; later ones are not tried.
    if (name == kCookieName) {
      value = std::move(v);
      found = true;
      break;
    }
  }
  if (!found || value.size() > kMaxCookieBytes) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  // Stops after four cuts, and the rest becomes one more part: four fields give 4 parts, while an
  // extra colon gives 5 and is refused.
  while (parts.size() < 4) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 4) return false;
  const std::string_view ts = parts[0], nonce = parts[1], counter = parts[2], mac = parts[3];
  if (!allDigits(ts) || !allDigits(counter) || nonce.size() != 32 || mac.size() != 64) return false;
  std::array<unsigned char, 32> given{};
  for (size_t i = 0; i < 32; ++i) {
    // Accepts both letter cases, which is why the MAC is lowered again before powOK.
    const int hi = HexValue(mac[2 * i]), lo = HexValue(mac[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  int64_t issued = 0;
  // Numbers past the signed 64-bit range are refused here.
  if (const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), issued); ec != std::errc()) return false;

  // Computed wide: a ts near the 64-bit limit must not overflow.
  const __int128 nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const __int128 age = nowNs - static_cast<__int128>(issued) * 1000000000;
  // Both limits are inclusive: an age of exactly 3600 or -30 seconds passes.
  if (age > static_cast<__int128>(std::chrono::nanoseconds(kMaxAge).count()) ||
      age < -static_cast<__int128>(std::chrono::nanoseconds(kMaxFuture).count())) {
    logger_->Debug("challenge cookie rejected: expired or from the future");
    return false;
  }
  // Taken from this request, so a cookie carried to another address fails the MAC.
  const std::string host = clientHost(clientIP_(r));
  bool matched = false;
  for (const std::string& key : keys_) {  // every key, whatever matched before
    const auto want = challengeMAC(key, host, ts, nonce);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, and the loop goes on to the
    // next key after a match, so timing does not show which key fitted.
    matched |= CRYPTO_memcmp(want.data(), given.data(), given.size()) == 0;
  }
  if (!matched) {
    logger_->Debug("challenge cookie rejected: bad signature");
    return false;
  }
  if (powOK(ToLowerASCII(mac), counter)) return true;
  logger_->Debug("challenge cookie rejected: proof of work not satisfied");
  return false;
}

}  // namespace brivel::bot
