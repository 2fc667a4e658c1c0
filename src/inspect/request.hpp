// A request decomposed into the normalised texts rules match against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"

namespace brivel::inspect {

// One inspected value: its name (normalised; only keeps values apart and
// serves the name targets) and its normalised value.
struct Field {
  std::string name;
  std::string value;
};
using FieldList = std::vector<Field>;

// The first value under the name, or nullptr.
const std::string* FindField(const FieldList& fields, std::string_view name);

struct RequestData {
  std::string URI;     // decoded path, normalised
  std::string Method;  // lower-cased only
  // Every value of every name, in arrival order: backends differ in which of
  // several values they read, so each one is inspected.
  FieldList Args;
  FieldList Headers;  // header fields, then the trailer fields the server kept
  FieldList Cookies;
  std::string Body;        // normalised; at most the limit's worth
  std::string RemoteAddr;  // peer address without port
  bool BodyOverLimit = false;   // the body was longer than the limit: its tail is not in Body
  bool BodyUnreadable = false;  // reading the body failed (broken framing, client gone)
};

// The parts of a request some rule looks at; the others are left empty
// instead of being normalised for nobody. The body is read in any case (its
// length decides BodyOverLimit, and trailer fields follow it).
struct Parts {
  bool uri = true;
  bool args = true;
  bool headers = true;
  bool cookies = true;
  bool body = true;
};

// Never fails; reads the body up to the limit (10 MiB when not positive) and
// puts a re-readable body back into the request.
http::Task<RequestData> DecomposeRequest(http::Request& r, int64_t bodyLimit, Parts parts = {});

struct ExtractedBody {
  std::string bytes;       // the first limit bytes at most
  bool overLimit = false;  // at least one more byte followed them
};

// Reads the body up to the limit and one byte beyond it (to tell a body of
// exactly the limit from a longer one), and replaces the request's body by the
// bytes read followed by whatever was left unread, so the upstream still
// receives the whole body. A read error leaves the body as it is.
http::Task<Result<ExtractedBody>> ExtractBody(http::Request& r, int64_t bodyLimit);

// Query string as form data: pairs holding ";" are skipped (the forwarded
// query drops them too); escapes are decoded leniently.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);
// Cookie header values into name/value pairs, in order; malformed ones skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::vector<std::string_view>& lines);

}  // namespace brivel::inspect
