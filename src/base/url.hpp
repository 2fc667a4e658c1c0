// URL references (RFC 3986 generic syntax), shared by configuration checks
// and the upstream pool so both accept exactly the same texts.
#pragma once

#include <boost/url/url.hpp>

#include <string_view>

#include "base/error.hpp"

namespace brivel {

// Parses an absolute URL or a relative reference; the error carries the
// parser's reason.
Result<boost::urls::url> ParseURLReference(std::string_view text);

}  // namespace brivel
