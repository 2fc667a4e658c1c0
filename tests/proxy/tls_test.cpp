#include "proxy/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "support/process.hpp"

namespace brivel::proxy {
namespace {

using brivel::testing::TLSFiles;

TEST(ConfigureTLS, OffMeansNoSettings) {
  auto r = ConfigureTLS(false, "", "", true, {"a.example"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
}

TEST(ConfigureTLS, KeyFormatsAndFailures) {
  TLSFiles f;
  for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
           {"rsa.crt", "rsa8.pem"}, {"rsa.crt", "rsa1.pem"}, {"ec.crt", "ec8.pem"}, {"ec.crt", "ec1.pem"}}) {
    auto r = ConfigureTLS(true, f.path(cert), f.path(key), false, {});
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().message();
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*r)->native_handle()), TLS1_2_VERSION);
  }
  const struct {
    std::string cert, key, err;
  } cases[] = {
      {f.path("rsa.crt"), "", "TLS is enabled but certificate or key file paths are not specified"},
      {"", f.path("rsa1.pem"), "TLS is enabled but certificate or key file paths are not specified"},
      {f.path("rsa.crt"), f.path("ec8.pem"), "tls: private key does not match public key"},
      {f.path("ec.crt"), f.path("rsa8.pem"), "tls: private key does not match public key"},
      {f.path("missing.crt"), f.path("rsa8.pem"), "open " + f.path("missing.crt") + ": no such file or directory"},
      {f.path("rsa8.pem"), f.path("rsa8.pem"), "tls: failed to find any PEM data in certificate input"},
      {f.path("rsa.crt"), f.path("rsa.crt"), "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto r = ConfigureTLS(true, c.cert, c.key, true, {"a.example"});
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace brivel::proxy
