// Country of a client address from a MaxMind DB file, and the country/ASN
// policy built on it.
#pragma once

#include <maxminddb.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace brivel::geo {

struct LookupResult {
  std::string country;  // ISO 3166-1 alpha-2, "" when the address is not in the database
  int64_t asn = 0;
};

class GeoIPLookup {
 public:
  ~GeoIPLookup();
  GeoIPLookup(const GeoIPLookup&) = delete;
  GeoIPLookup& operator=(const GeoIPLookup&) = delete;

  // With a database: the country and the ASN of the address, each read when
  // the database carries it (0 for an ASN it does not), the ASN from the
  // separate ASN database when one is open. Without a database (it could not
  // be opened, or was closed): a fixed table.
  Result<LookupResult> Lookup(const std::string& ip) const;
  // Closes the databases; lookups waiting on them finish first.
  void Close();
  // False when answers come from the fixed table (no file could be opened,
  // or it was closed): nothing to report as a client's whereabouts.
  bool HasDatabase() const;

 private:
  struct Database;  // one open MaxMind DB file and what its records carry
  friend Result<std::unique_ptr<GeoIPLookup>> openLookup(const std::string&, const std::string&, bool, log::Logger&);
  GeoIPLookup(std::string path, log::Logger& logger);

  std::string dbPath_;
  std::unique_ptr<Database> db_;     // absent: fixed answers
  std::unique_ptr<Database> asnDB_;  // optional, answers the ASN
  log::Logger& logger_;
  mutable std::shared_mutex mu_;
};

// Fails only for an empty path; a file that cannot be opened gives a lookup
// with the fixed answers, and a warning.
Result<std::unique_ptr<GeoIPLookup>> NewGeoIPLookup(const std::string& path, log::Logger& logger);
// For a configured policy, where invented answers would refuse or admit
// everyone: fails naming the file when either database cannot be opened.
// asnPath may be empty.
Result<std::unique_ptr<GeoIPLookup>> OpenGeoIPLookup(const std::string& path, const std::string& asnPath,
                                                     log::Logger& logger);

struct GeoDecision {
  bool blocked = false;
  std::string country;
  int64_t asn = 0;
};

class GeoBlockerImpl {
 public:
  GeoDecision IsBlocked(const std::string& ip) const;

 private:
  friend std::unique_ptr<GeoBlockerImpl> NewGeoBlocker(const GeoIPLookup*, const std::vector<std::string>&,
                                                       const std::vector<int64_t>&, bool, log::Logger&);
  explicit GeoBlockerImpl(log::Logger& logger) : logger_(logger) {}

  const GeoIPLookup* lookup_ = nullptr;
  std::unordered_set<std::string> allowedCountries_, blockedCountries_;
  std::unordered_set<int64_t> allowedASNs_, blockedASNs_;
  bool isAllowlist_ = false;
  log::Logger& logger_;
};

// Country codes are trimmed and upper-cased; an allow-list blocks everything
// not listed, a deny-list only what is listed.
std::unique_ptr<GeoBlockerImpl> NewGeoBlocker(const GeoIPLookup* lookup, const std::vector<std::string>& countries,
                                              const std::vector<int64_t>& asns, bool allowlist, log::Logger& logger);

}  // namespace brivel::geo
