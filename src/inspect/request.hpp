// A request decomposed into the normalised texts rules match against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"
#include "inspect/body.hpp"

namespace brivel::inspect {

// One inspected value: its name, which keeps values apart and, with its
// source, says where the value was ("json" "user.name"): normalised for
// query arguments, lower-cased for headers and cookies, as the format
// decoded it for body fields; and its normalised value.
struct Field {
  std::string name;
  std::string value;
  Source source = Source::kQuery;
};
using FieldList = std::vector<Field>;

// The first value under the name, or nullptr.
const std::string* FindField(const FieldList& fields, std::string_view name);

struct RequestData {
  std::string URI;     // decoded path, normalised
  std::string Method;  // lower-cased only
  // Every value of every name, in arrival order: backends differ in which of
  // several values they read, so each one is inspected. The query's values,
  // then the body's (form, JSON, multipart, XML fields, or a text body as
  // one value); uploaded files are not among them.
  FieldList Args;
  // Every name: query and form names (with or without a value), JSON keys,
  // part names, XML element and attribute names. `name` holds the location,
  // `value` the normalised name.
  FieldList ArgNames;
  // The file names of uploads (`name` the part's name).
  FieldList Files;
  std::vector<UploadedFile> Uploads;  // declared types and first bytes, as sent
  FieldList Headers;  // header fields, then the trailer fields the server kept
  FieldList Cookies;
  std::string Body;        // normalised; at most the limit's worth
  std::string RemoteAddr;  // peer address without port
  bool BodyOverLimit = false;   // the body was longer than the limit: its tail is not in Body
  bool BodyUnreadable = false;  // reading the body failed (broken framing, client gone)
  // The body does not read as its declared type says (or exceeds a parsing
  // limit): the application might read it otherwise than the rules did.
  BodyError BodyRefused = BodyError::kNone;
};

// The parts of a request some rule looks at; the others are left empty
// instead of being normalised for nobody. The body is read in any case (its
// length decides BodyOverLimit, and trailer fields follow it).
struct Parts {
  bool uri = true;
  bool args = true;  // query and body fields, names and file names
  bool headers = true;
  bool cookies = true;
  bool body = true;
};

// Never fails; reads the body up to the limit (10 MiB when not positive),
// parses it by its declared type within the limits (whatever the parts: a
// body that cannot be parsed is refused even when no rule reads its fields),
// and puts a re-readable body back into the request.
http::Task<RequestData> DecomposeRequest(http::Request& r, int64_t bodyLimit, Parts parts = {},
                                         BodyLimits limits = {});

struct ExtractedBody {
  // The first limit bytes at most, kept by the request's new body: valid
  // until that body is read or replaced.
  std::string_view bytes;
  bool overLimit = false;  // at least one more byte followed them
};

// Reads the body up to the limit and one byte beyond it (to tell a body of
// exactly the limit from a longer one), and replaces the request's body by the
// bytes read followed by whatever was left unread, so the upstream still
// receives the whole body. A read error leaves the body as it is.
http::Task<Result<ExtractedBody>> ExtractBody(http::Request& r, int64_t bodyLimit);

// One element of a query string, its escapes decoded leniently.
struct QueryPair {
  std::string name;
  std::string value;
  bool hasValue = false;  // written with "=" (an empty value or none tells it apart)
};
// Query string as form data: pairs holding ";" are skipped (the forwarded
// query drops them too).
std::vector<QueryPair> ParseQuery(std::string_view q);
// Cookie header values into name/value pairs, in order; malformed ones skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::vector<std::string_view>& lines);

}  // namespace brivel::inspect
