// A request decomposed into the normalised texts rules match against.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"

namespace brivel::inspect {

inline constexpr int64_t kDefaultBodyLimit = 10 * 1024 * 1024;

struct RequestData {
  std::string URI;     // decoded path, normalised
  std::string Method;  // lower-cased only
  std::unordered_map<std::string, std::string> Args;     // lower-cased name -> normalised first value
  std::unordered_map<std::string, std::string> Headers;  // lower-cased name -> normalised first value
  std::unordered_map<std::string, std::string> Cookies;  // lower-cased name -> normalised value
  std::string Body;        // normalised
  std::string RemoteAddr;  // peer address without port
};

// Never fails; reads the body up to the limit (10 MiB when not positive) and
// puts a re-readable body back into the request.
http::Task<RequestData> DecomposeRequest(http::Request& r, int64_t bodyLimit);

// Reads the body up to the limit and replaces the request's body by the bytes
// read followed by whatever was left unread, so the upstream still receives
// the whole body. A read error leaves the body as it is.
http::Task<Result<std::string>> ExtractBody(http::Request& r, int64_t bodyLimit);

// Query string as form data: pairs with ";" or a bad escape are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// Cookie header values into name/value pairs, in order; malformed ones skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::vector<std::string_view>& lines);

}  // namespace brivel::inspect
