/*
 * Parses a URL reference with Boost.URL and returns a copy owning its text.
 */
#include "base/url.hpp"

#include <boost/url/parse.hpp>

namespace brivel {

Result<boost::urls::url> ParseURLReference(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Error(r.error().message());
  return boost::urls::url(*r);
}

}  // namespace brivel
