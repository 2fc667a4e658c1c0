// MaxMind DB files written at test time with MaxMind's own writer, so no
// third-party database is needed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace brivel::testing {

// Writes dir/name of the given database type; entries as "cidr=ISO",
// "cidr=ISO:ASN" or "cidr=:ASN".
inline std::string MakeMMDB(const TempDir& dir, const std::string& name, const std::string& type,
                            const std::vector<std::string>& entries) {
  const std::string path = dir.path() + "/" + name;
  std::vector<std::string> argv = {"/usr/bin/perl", std::string(BRIVEL_SOURCE_DIR) + "/tests/geo/make_mmdb.pl", path,
                                   type};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = RunToEnd(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

}  // namespace brivel::testing
