/*
 * Checks how a client address is turned into a country and a network number (ASN), and how a
 * blocker decides from them. Small databases are built on the spot, opened as a lookup, and the
 * lookup is passed by raw pointer to a blocker, so it must outlive that blocker. The two ways of
 * opening differ: NewGeoIPLookup falls back to a fixed table when the file cannot be opened, while
 * OpenGeoIPLookup returns an error. A lookup that fails is logged and does not block the client.
 */
#include "geo/geoip.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/logs.hpp"
#include "support/mmdb.hpp"
#include "support/process.hpp"

namespace brivel::geo {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;

using brivel::testing::TempDir;

// Entries read "network=country", optionally followed by ":asn"; "=:asn" gives an ASN with no
// country. The type string matters as well, since a lookup refuses a database type it does not
// support.
std::string makeDB(const TempDir& dir, const std::string& name, const std::string& type,
                   const std::vector<std::string>& entries = {"1.1.1.0/24=AU", "2.2.2.0/24=CN", "8.8.8.0/24=US",
                                                              "89.160.20.0/24=DE", "2001:4860::/32=US"}) {
  return brivel::testing::MakeMMDB(dir, name, type, entries);
}

TEST(GeoIPLookup, CountriesFromADatabase) {
  TempDir dir;
  CapturedLogs logs;
  auto l = NewGeoIPLookup(makeDB(dir, "c.mmdb", "GeoIP2-Country"), logs.logger);
  ASSERT_TRUE(l.ok());
  struct Case {
    const char* ip;
    const char* country;
  };
  for (const Case& c : {Case{"1.1.1.1", "AU"}, Case{"2.2.2.2", "CN"}, Case{"::ffff:2.2.2.2", "CN"},
                        Case{"2001:4860:4860::8888", "US"}, Case{"10.0.0.1", ""}, Case{"::1", ""}}) {
    auto r = (*l)->Lookup(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip << ": " << r.error().message();
    EXPECT_EQ(r->country, c.country) << c.ip;
    EXPECT_EQ(r->asn, 0) << c.ip;  // a country database carries no ASN
  }
  // Parsing is strict: leading zeros, a zone suffix and a port are refused, so callers have to
  // strip such parts first.
  for (const char* bad : {"not-an-ip", "", "01.1.1.1", "fe80::1%eth0", "1.1.1.1:80"}) {
    auto r = (*l)->Lookup(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid IP address format");
  }
  // Closed: the fixed answers.
  EXPECT_TRUE((*l)->HasDatabase());
  (*l)->Close();
  EXPECT_FALSE((*l)->HasDatabase());
  EXPECT_EQ((*l)->Lookup("2.2.2.2")->country, "CN");
  // The database had no ASNs, so 15169 can only come from the fixed table that takes over after
  // Close.
  EXPECT_EQ((*l)->Lookup("8.8.8.8")->asn, 15169);
}

TEST(GeoIPLookup, MissingOrUnsuitableDatabases) {
  CapturedLogs logs;
  // An empty path is an error at once, whereas a path that cannot be opened still yields a working
  // lookup, as the next lines show.
  EXPECT_EQ(NewGeoIPLookup("", logs.logger).error().message(), "GeoIP database path not specified");
  auto l = NewGeoIPLookup("/nonexistent/geo.mmdb", logs.logger);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(logs.Has("level=WARN msg=\"failed to open GeoIP database, falling back to dummy lookup for tests\" "
                       "path=/nonexistent/geo.mmdb error="));
  struct Case {
    const char* ip;
    const char* country;
    int64_t asn;
  };
  // The fixed table knows a few addresses and answers US and 15169 for the rest. It does not check
  // the address, so even "garbage" succeeds.
  for (const Case& c : {Case{"1.1.1.1", "AU", 13335}, Case{"2.2.2.2", "CN", 4134}, Case{"10.0.0.1", "US", 15169},
                        Case{"garbage", "US", 15169}}) {
    auto r = (*l)->Lookup(c.ip);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->country, c.country) << c.ip;
    EXPECT_EQ(r->asn, c.asn) << c.ip;
  }
  // Without the fixed table, a deny-list of 15169 blocks every other client.
  auto b = NewGeoBlocker(l->get(), {}, {15169}, false, logs.logger);
  EXPECT_FALSE(b->IsBlocked("1.1.1.1").blocked);
  EXPECT_TRUE(b->IsBlocked("10.0.0.1").blocked);

  // A database with neither country nor ASN records: every lookup fails,
  // nobody is blocked.
  TempDir dir;
  // Opening succeeds with the unsuitable type; the error appears at each lookup instead.
  auto domain = NewGeoIPLookup(makeDB(dir, "d.mmdb", "GeoIP2-Domain"), logs.logger);
  ASSERT_TRUE(domain.ok());
  auto r = (*domain)->Lookup("1.1.1.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "geoip2: the Country method does not support the GeoIP2-Domain database");
  auto deny = NewGeoBlocker(domain->get(), {"AU"}, {}, false, logs.logger);
  EXPECT_FALSE(deny->IsBlocked("1.1.1.1").blocked);
  EXPECT_TRUE(logs.Has("level=ERROR msg=\"GeoIP lookup failed\" ip=1.1.1.1 error=\"geoip2: the Country method"));

  // A configured policy never runs on invented answers: the strict opening
  // names the file it could not read, the main one or the ASN one.
  auto strict = OpenGeoIPLookup("/nonexistent/geo.mmdb", "", logs.logger);
  ASSERT_FALSE(strict.ok());
  // Finding the text at position 0 makes this a prefix check; the system's reason after the colon
  // is left open.
  EXPECT_EQ(strict.error().message().rfind("cannot open GeoIP database \"/nonexistent/geo.mmdb\": ", 0), 0u)
      << strict.error().message();
  // The main database is valid here, so the error has to come from the second path.
  auto strictASN = OpenGeoIPLookup(makeDB(dir, "c.mmdb", "GeoIP2-Country"), dir.path() + "/missing-asn.mmdb",
                                   logs.logger);
  ASSERT_FALSE(strictASN.ok());
  EXPECT_NE(strictASN.error().message().find("missing-asn.mmdb"), std::string::npos);
}

TEST(GeoIPLookup, ASNsFromASNCombinedAndSeparateDatabases) {
  TempDir dir;
  CapturedLogs logs;
  const std::string asnOnly = makeDB(dir, "asn.mmdb", "GeoLite2-ASN", {"1.1.1.0/24=:13335", "8.8.8.0/24=:15169"});
  const std::string combined =
      makeDB(dir, "both.mmdb", "GeoIP2-Enterprise", {"1.1.1.0/24=AU:13335", "89.160.20.0/24=DE:29518"});
  const std::string country = makeDB(dir, "c.mmdb", "GeoIP2-Country");
  struct Case {
    // An empty asnDB means that both answers are taken from db alone.
    std::string db, asnDB;
    const char* ip;
    const char* country;
    int64_t asn;
  };
  const std::vector<Case> cases = {
      {asnOnly, "", "8.8.8.8", "", 15169},          // an ASN database alone: no country
      {asnOnly, "", "10.0.0.1", "", 0},             // not in it
      {combined, "", "89.160.20.1", "DE", 29518},   // both from one record
      {combined, "", "::ffff:1.1.1.1", "AU", 13335},
      {country, asnOnly, "8.8.8.8", "US", 15169},   // country from one file, ASN from the other
      {country, asnOnly, "89.160.20.1", "DE", 0},
  };
  for (const Case& c : cases) {
    auto l = OpenGeoIPLookup(c.db, c.asnDB, logs.logger);
    ASSERT_TRUE(l.ok()) << l.error().message();
    auto r = (*l)->Lookup(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip << ": " << r.error().message();
    EXPECT_EQ(r->country, c.country) << c.db << " " << c.ip;
    EXPECT_EQ(r->asn, c.asn) << c.db << " " << c.ip;
  }
  // A deny-list by ASN now refuses the network it names, and only it.
  auto l = OpenGeoIPLookup(country, asnOnly, logs.logger);
  ASSERT_TRUE(l.ok());
  auto b = NewGeoBlocker(l->get(), {}, {15169}, false, logs.logger);
  EXPECT_TRUE(b->IsBlocked("8.8.8.8").blocked);
  EXPECT_FALSE(b->IsBlocked("1.1.1.1").blocked);
}

TEST(GeoBlocker, AllowAndDenyLists) {
  TempDir dir;
  CapturedLogs logs;
  auto l = NewGeoIPLookup(makeDB(dir, "c.mmdb", "GeoLite2-Country"), logs.logger);
  ASSERT_TRUE(l.ok());
  // Borrowed from l, which has to stay alive while the blockers below use the pointer.
  const GeoIPLookup* lookup = l->get();
  struct Case {
    std::vector<std::string> countries;
    std::vector<int64_t> asns;
    bool allowlist;
    const char* ip;
    bool blocked;
  };
  const std::vector<Case> cases = {
      // Serve's policy: looked up, never blocked.
      {{}, {}, false, "2.2.2.2", false},
      {{" cn "}, {}, false, "2.2.2.2", true},
      {{"cn"}, {}, false, "1.1.1.1", false},
      {{"US"}, {}, true, "8.8.8.8", false},
      {{"US"}, {}, true, "89.160.20.1", true},
      {{"US"}, {}, true, "10.0.0.1", true},  // not in the database
      {{}, {15169}, true, "8.8.8.8", true},  // a country database carries no ASN: 0
      {{}, {0}, true, "10.0.0.1", false},
      {{"CN"}, {}, false, "not-an-ip", false},  // a failed lookup lets the client through
  };
  for (const Case& c : cases) {
    auto b = NewGeoBlocker(lookup, c.countries, c.asns, c.allowlist, logs.logger);
    EXPECT_EQ(b->IsBlocked(c.ip).blocked, c.blocked) << c.ip << " allowlist=" << c.allowlist;
  }
  // The decision is copied out, so it outlives the temporary blocker. It carries the country even
  // when nothing is blocked.
  auto d = NewGeoBlocker(lookup, {}, {}, false, logs.logger)->IsBlocked("89.160.20.1");
  EXPECT_EQ(d.country, "DE");
  EXPECT_EQ(d.asn, 0);
  // Left by the "not-an-ip" case in the loop above: the client was let through, but the failure is
  // on record.
  EXPECT_TRUE(logs.Has("level=ERROR msg=\"GeoIP lookup failed\" ip=not-an-ip error=\"invalid IP address format\""));
  // Without a lookup nothing is known and nothing blocked.
  auto none = NewGeoBlocker(nullptr, {"US"}, {}, true, logs.logger)->IsBlocked("8.8.8.8");
  EXPECT_FALSE(none.blocked);
  EXPECT_EQ(none.country, "");
}

}  // namespace
}  // namespace brivel::geo
