/*
 * Checks how upstream addresses in response headers are turned into the client's view of the site.
 * rewriteUpstreamURL decides on a single URL, and its empty result means the URL is left alone;
 * RewriteUpstreamOrigin applies the same mapping across a header and also adjusts cookie domains.
 */
#include "proxy/redirects.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace brivel::proxy {
namespace {

const PublicOrigin kClient{"https", "shop.example"};

// The text must be a valid absolute URL, since the parse result is used unchecked. The returned
// url owns a copy of it.
boost::urls::url upstreamURL(std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

TEST(RewriteUpstreamURL, OnlyTheUpstreamsOwnOriginUnderItsBasePath) {
  // The base path is cut off on the way out: /base/login becomes /login, and /base alone becomes
  // /.
  const auto base = upstreamURL("http://127.0.0.1:8080/base");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080/base/login?next=%2Fa#top", "https://shop.example/login?next=%2Fa#top"},
      {"http://127.0.0.1:8080/base", "https://shop.example/"},
      {"http://127.0.0.1:8080/base/", "https://shop.example/"},
      {"HTTP://127.0.0.1:8080/base/a", "https://shop.example/a"},
      {"//127.0.0.1:8080/base/a", "//shop.example/a"},  // keeps the page's scheme
      {"http://127.0.0.1:8080/basement", std::nullopt},  // not under the base path
      {"http://127.0.0.1:8080/other", std::nullopt},
      {"http://127.0.0.1:9090/base/a", std::nullopt},  // another port
      {"https://127.0.0.1:8080/base/a", std::nullopt},  // another scheme
      {"http://evil.example/base/a", std::nullopt},
      {"http://user@127.0.0.1:8080/base/a", std::nullopt},
      {"/base/a", std::nullopt},  // relative: the browser resolves it against the client's address
      {"not a url", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewriteUpstreamURL(in, base, kClient), want) << in;

  // Default ports count as written; no base path maps every path.
  const auto plain = upstreamURL("http://App.Internal");
  EXPECT_EQ(rewriteUpstreamURL("http://app.internal:80/x?y", plain, kClient), "https://shop.example/x?y");
  EXPECT_EQ(rewriteUpstreamURL("http://app.internal:8080/x", plain, kClient), std::nullopt);
  EXPECT_EQ(rewriteUpstreamURL("http://app.internal/x", plain, {"http", ""}), std::nullopt);  // no client host
}

TEST(RewriteUpstreamOrigin, RedirectFieldsAndCookieDomains) {
  const auto base = upstreamURL("http://127.0.0.1:8080/base");
  http::Header h;
  h.Add("Location", "http://127.0.0.1:8080/base/home");
  h.Add("Content-Location", "http://cdn.example/x");
  h.Add("Refresh", "0; URL='http://127.0.0.1:8080/base/next?a=1'");
  // A domain naming the upstream would make the browser reject the cookie, so the attribute is
  // removed and the cookie belongs to the client's host.
  h.Add("Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/; HttpOnly");
  h.Add("Set-Cookie", "pref=2; domain=.other.example; Path=/");
  // Holds a URL that would be rewritten in Location, but this field is not a redirect field and
  // stays as it is.
  h.Add("X-Other", "http://127.0.0.1:8080/base/home");
  int asked = 0;
  RewriteUpstreamOrigin(h, base, [&] {
    ++asked;
    return kClient;
  });
  const std::vector<http::Header::Field> want = {
      {"Location", "https://shop.example/home"},
      {"Content-Location", "http://cdn.example/x"},
      {"Refresh", "0; URL='https://shop.example/next?a=1'"},
      {"Set-Cookie", "sid=1; Path=/; HttpOnly"},
      {"Set-Cookie", "pref=2; domain=.other.example; Path=/"},
      {"X-Other", "http://127.0.0.1:8080/base/home"},
  };
  EXPECT_EQ(h.Fields(), want);
  // Both Location and Refresh needed the client's origin, yet it was worked out once.
  EXPECT_EQ(asked, 1);

  // Nothing to rewrite: the client's origin is not even worked out.
  http::Header plain;
  plain.Add("Content-Type", "text/html");
  RewriteUpstreamOrigin(plain, base, [&] {
    ++asked;
    return kClient;
  });
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace brivel::proxy
