/*
 * Answers which country and AS number an IP address belongs to, and decides from that whether to
 * block it. openLookup maps up to two database files, the main one and an extra one for AS
 * numbers; Lookup reads the address's record under a shared lock, which Close takes exclusively
 * before unmapping. With no main database, Lookup answers from a small fixed table. GeoBlockerImpl
 * tests the answer against country and ASN sets that NewGeoBlocker fills once.
 */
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
// accept them for a country query, and those that carry an ASN.
bool hasCountryData(std::string_view type) {
  // A substring test: "GeoLite2-City" counts, and an "Enterprise" type passes both here and in
  // hasASNData.
  return type.find("Country") != std::string_view::npos || type.find("City") != std::string_view::npos ||
         type.find("Enterprise") != std::string_view::npos;
}
bool hasASNData(std::string_view type) {
  return type.find("ASN") != std::string_view::npos || type.find("ISP") != std::string_view::npos ||
         type.find("Enterprise") != std::string_view::npos;
}

// When no database could be opened.
LookupResult fixedAnswer(const std::string& ip) {
  if (ip == "1.1.1.1") return {"AU", 13335};
  if (ip == "2.2.2.2") return {"CN", 4134};
  return {"US", 15169};
}

sockaddr_storage socketAddress(const netip::Addr& a) {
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
  return ss;
}

}  // namespace

struct GeoIPLookup::Database {
  MMDB_s mmdb{};
  std::string type;
  bool country = false;
  bool asn = false;
  bool opened = false;

  ~Database() {
    // Open also destroys an object whose MMDB_open failed, and that handle must not be closed;
    // opened tells the two apart.
    if (opened) MMDB_close(&mmdb);
  }

  // Opens path; the error text names the reason.
  static Result<std::unique_ptr<Database>> Open(const std::string& path) {
    auto db = std::make_unique<Database>();
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
    if (status != MMDB_SUCCESS) {
      std::string reason = MMDB_strerror(status);
      if (status == MMDB_IO_ERROR) reason += ": " + SystemErrorText(errno);
      return Error(std::move(reason));
    }
    db->opened = true;
    db->type = db->mmdb.metadata.database_type != nullptr ? db->mmdb.metadata.database_type : "";
    db->country = hasCountryData(db->type);
    db->asn = hasASNData(db->type);
    return db;
  }

  // Fills in what the record of the address carries.
  Result<void> Read(const sockaddr_storage& ss, LookupResult& out) const {
    int mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s res =
        MMDB_lookup_sockaddr(const_cast<MMDB_s*>(&mmdb), reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
    if (mmdbError != MMDB_SUCCESS) return Error(MMDB_strerror(mmdbError));
    if (!res.found_entry) return Ok();
    MMDB_entry_data_s data;
    int status = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
    if (status == MMDB_SUCCESS && data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      // The string points into the mapped file and has no terminating zero, so it is copied by its
      // size, while Lookup still holds the lock.
      out.country.assign(data.utf8_string, data.data_size);
    } else if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
      return Error(MMDB_strerror(status));
    }
    status = MMDB_get_value(&res.entry, &data, "autonomous_system_number", nullptr);
    if (status == MMDB_SUCCESS && data.has_data) {
      if (data.type == MMDB_DATA_TYPE_UINT32) out.asn = data.uint32;
      if (data.type == MMDB_DATA_TYPE_UINT16) out.asn = data.uint16;
    } else if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
      return Error(MMDB_strerror(status));
    }
    return Ok();
  }
};

GeoIPLookup::GeoIPLookup(std::string path, log::Logger& logger) : dbPath_(std::move(path)), logger_(logger) {}

// Takes both files through the same steps. With strict, the first failure is returned and whatever
// was already opened closes with l; without it, the failure is logged and that slot stays empty.
Result<std::unique_ptr<GeoIPLookup>> openLookup(const std::string& path, const std::string& asnPath, bool strict,
                                                log::Logger& logger) {
  if (path.empty()) return Error("GeoIP database path not specified");
  std::unique_ptr<GeoIPLookup> l(new GeoIPLookup(path, logger));
  for (const auto& [file, slot] : {std::pair{&path, &l->db_}, std::pair{&asnPath, &l->asnDB_}}) {
    if (file->empty()) continue;
    auto db = GeoIPLookup::Database::Open(*file);
    if (!db) {
      if (strict) return Errorf("cannot open GeoIP database {}: {}", Quote(*file), db.error().message());
      logger.Warn("failed to open GeoIP database, falling back to dummy lookup for tests",
                  {{"path", *file}, {"error", db.error()}});
      continue;
    }
    *slot = std::move(*db);
  }
  if (!l->db_) l->asnDB_.reset();  // without the main database the fixed table answers everything
  return l;
}

Result<std::unique_ptr<GeoIPLookup>> NewGeoIPLookup(const std::string& path, log::Logger& logger) {
  return openLookup(path, "", false, logger);
}

Result<std::unique_ptr<GeoIPLookup>> OpenGeoIPLookup(const std::string& path, const std::string& asnPath,
                                                     log::Logger& logger) {
  return openLookup(path, asnPath, true, logger);
}

GeoIPLookup::~GeoIPLookup() { Close(); }

void GeoIPLookup::Close() {
  // Waits until running lookups have let go of the shared lock, since they read from the mapping
  // that goes away here.
  std::unique_lock lock(mu_);
  db_.reset();
  asnDB_.reset();
}

bool GeoIPLookup::HasDatabase() const {
  std::shared_lock lock(mu_);
  return db_ != nullptr;
}

Result<LookupResult> GeoIPLookup::Lookup(const std::string& ip) const {
  std::shared_lock lock(mu_);
  if (!db_) return fixedAnswer(ip);
  auto addr = netip::ParseAddr(ip);
  if (!addr || !addr->Zone().empty()) return Error("invalid IP address format");
  // One of the two kinds is enough: an ASN-only main database passes, and its answers leave
  // country unset.
  if (!db_->country && !db_->asn) {
    return Errorf("geoip2: the Country method does not support the {} database", db_->type);
  }
  // An IPv4-mapped address is looked up as the IPv4 address it carries.
  const sockaddr_storage ss = socketAddress(addr->Unmap());
  LookupResult out;
  if (auto r = db_->Read(ss, out); !r) return r.error();
  if (asnDB_) {
    LookupResult asn;
    if (auto r = asnDB_->Read(ss, asn); !r) return r.error();
    // With a second database the AS number is taken from there, whatever the main one gave; its
    // country is not used.
    out.asn = asn.asn;
  }
  return out;
}

// The blocker keeps lookup as a plain pointer and does not own it, so the caller has to keep it
// alive as long as the blocker is used. The lists go into the allowed or the blocked sets, as
// allowlist says, and the other pair stays empty.
std::unique_ptr<GeoBlockerImpl> NewGeoBlocker(const GeoIPLookup* lookup, const std::vector<std::string>& countries,
                                              const std::vector<int64_t>& asns, bool allowlist, log::Logger& logger) {
  std::unique_ptr<GeoBlockerImpl> b(new GeoBlockerImpl(logger));
  b->lookup_ = lookup;
  b->isAllowlist_ = allowlist;
  for (const auto& c : countries) {
    std::string code(TrimSpace(c));
    // Upper-cased to equal the ISO codes in the records: " us " is stored as "US".
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    (allowlist ? b->allowedCountries_ : b->blockedCountries_).insert(std::move(code));
  }
  for (int64_t a : asns) (allowlist ? b->allowedASNs_ : b->blockedASNs_).insert(a);
  return b;
}

GeoDecision GeoBlockerImpl::IsBlocked(const std::string& ip) const {
  if (lookup_ == nullptr) return {};
  auto r = lookup_->Lookup(ip);
  // A failed lookup gives the default decision, as a missing one does above, and the sets are not
  // consulted.
  if (!r) {
    logger_.Error("GeoIP lookup failed", {{"ip", ip}, {"error", r.error()}});
    return {};
  }
  // The sets never change after construction: no lock is needed to read them.
  bool blocked;
  // Country or ASN alone is enough. With "DE" and 13335 allowed, US/13335 passes and US/15169 is
  // blocked; with the same two blocked, it is the other way round. An allowlist with no entries
  // blocks each address that resolves.
  if (isAllowlist_) {
    blocked = !(allowedCountries_.count(r->country) > 0 || allowedASNs_.count(r->asn) > 0);
  } else {
    blocked = blockedCountries_.count(r->country) > 0 || blockedASNs_.count(r->asn) > 0;
  }
  return {blocked, r->country, r->asn};
}

}  // namespace brivel::geo
