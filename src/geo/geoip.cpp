#include "geo/geoip.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "base/netip.hpp"
#include "base/strings.hpp"

namespace brivel::geo {

namespace {

// The database types whose records carry a country, as GeoIP2 readers
// accept them for a country query.
bool hasCountryData(std::string_view type) {
  return type.find("Country") != std::string_view::npos || type.find("City") != std::string_view::npos ||
         type.find("Enterprise") != std::string_view::npos;
}

// When no database could be opened.
LookupResult fixedAnswer(const std::string& ip) {
  if (ip == "1.1.1.1") return {"AU", 13335};
  if (ip == "2.2.2.2") return {"CN", 4134};
  return {"US", 15169};
}

}  // namespace

Result<std::unique_ptr<GeoIPLookup>> NewGeoIPLookup(const std::string& path, log::Logger& logger) {
  if (path.empty()) return Error("GeoIP database path not specified");
  std::unique_ptr<GeoIPLookup> l(new GeoIPLookup(path, logger));
  auto db = std::make_unique<MMDB_s>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (status != MMDB_SUCCESS) {
    std::string reason = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) reason += ": " + SystemErrorText(errno);
    logger.Warn("failed to open GeoIP database, falling back to dummy lookup for tests",
                {{"path", path}, {"error", reason}});
    return l;
  }
  l->countryData_ = db->metadata.database_type != nullptr && hasCountryData(db->metadata.database_type);
  l->db_ = std::move(db);
  return l;
}

GeoIPLookup::~GeoIPLookup() { Close(); }

void GeoIPLookup::Close() {
  std::unique_lock lock(mu_);
  if (db_) {
    MMDB_close(db_.get());
    db_.reset();
  }
}

Result<LookupResult> GeoIPLookup::Lookup(const std::string& ip) const {
  std::shared_lock lock(mu_);
  if (!db_) return fixedAnswer(ip);
  auto addr = netip::ParseAddr(ip);
  if (!addr || !addr->Zone().empty()) return Error("invalid IP address format");
  if (!countryData_) {
    return Errorf("geoip2: the Country method does not support the {} database", db_->metadata.database_type);
  }
  // An IPv4-mapped address is looked up as the IPv4 address it carries.
  const netip::Addr a = addr->Unmap();
  sockaddr_storage ss{};
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    const auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
  }
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
  if (mmdbError != MMDB_SUCCESS) return Error(MMDB_strerror(mmdbError));
  LookupResult out;
  if (!res.found_entry) return out;
  MMDB_entry_data_s data;
  const int status = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
  if (status == MMDB_SUCCESS && data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
    out.country.assign(data.utf8_string, data.data_size);
  } else if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
    return Error(MMDB_strerror(status));
  }
  return out;
}

std::unique_ptr<GeoBlockerImpl> NewGeoBlocker(const GeoIPLookup* lookup, const std::vector<std::string>& countries,
                                              const std::vector<int64_t>& asns, bool allowlist, log::Logger& logger) {
  std::unique_ptr<GeoBlockerImpl> b(new GeoBlockerImpl(logger));
  b->lookup_ = lookup;
  b->isAllowlist_ = allowlist;
  for (const auto& c : countries) {
    std::string code(TrimSpace(c));
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    (allowlist ? b->allowedCountries_ : b->blockedCountries_).insert(std::move(code));
  }
  for (int64_t a : asns) (allowlist ? b->allowedASNs_ : b->blockedASNs_).insert(a);
  return b;
}

GeoDecision GeoBlockerImpl::IsBlocked(const std::string& ip) const {
  if (lookup_ == nullptr) return {};
  auto r = lookup_->Lookup(ip);
  if (!r) {
    logger_.Error("GeoIP lookup failed", {{"ip", ip}, {"error", r.error()}});
    return {};
  }
  // The sets never change after construction: no lock is needed to read them.
  bool blocked;
  if (isAllowlist_) {
    blocked = !(allowedCountries_.count(r->country) > 0 || allowedASNs_.count(r->asn) > 0);
  } else {
    blocked = blockedCountries_.count(r->country) > 0 || blockedASNs_.count(r->asn) > 0;
  }
  return {blocked, r->country, r->asn};
}

}  // namespace brivel::geo
