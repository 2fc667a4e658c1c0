// Where in a request a rule matched, as operators read and write it: in
// records ("args:q", "json:user.name", "header:referer", "path") and in
// exclusions, which name the same places to leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/rule.hpp"
#include "inspect/body.hpp"

namespace brivel::engine {

// One inspected value's place: the target it was read for and, for fields,
// their source and name (the name as the request gave it, normalised for
// query names, headers and cookies). The name is a view into the request's
// record: a Location lives no longer than the evaluation.
struct Location {
  Target target = Target::kUnknown;
  inspect::Source source = inspect::Source::kQuery;
  std::string_view name;
};

// "path", "method", "body", "remote_addr" for the targets that are one
// value; "<source>:<name>" for fields ("args:q", "form:comment",
// "json:user.tags[0]", "xml:/a/@id", "files:avatar", "header:referer",
// "cookie:sid"); "args_names:<name>" when the match was in a field's name.
std::string LocationText(const Location& where);

// The places an exclusion may name. `kArgs` stands for the query, form and
// multipart fields together (what a form posts, by whichever method).
enum class Place : uint8_t {
  kPath,
  kMethod,
  kBody,
  kRemoteAddr,
  kArgs,
  kForm,
  kMultipart,
  kJSON,
  kXML,
  kFiles,
  kHeader,
  kCookie,
  kArgsNames,
};

// A place, with or without a field name: "args:wikitext" (that field),
// "header" (every header field), "json:blocks*" (every field whose path
// begins with "blocks").
class LocationPattern {
 public:
  // "kind" or "kind:name"; a name ending in "*" names every field whose name
  // begins with the rest. Kinds that are one value (path, method, body,
  // remote_addr) take no name. An error names what is wrong.
  static Result<LocationPattern> Parse(std::string_view text);
  bool Matches(const Location& where) const;
  const std::string& text() const { return text_; }

 private:
  bool nameMatches(std::string_view name) const;
  std::string text_;
  Place place_ = Place::kPath;
  bool anyName_ = true;
  bool prefix_ = false;
  std::string name_;    // as written
  std::string folded_;  // as the request's normalised names read (query names, headers, cookies)
};

// How much of a value an excerpt shows at most, in bytes of the value.
inline constexpr size_t kExcerptBytes = 64;
// How much of it comes before the matched text, when the value is longer.
inline constexpr size_t kExcerptLead = 16;

// A short excerpt of a matched value for records: at most kExcerptBytes of
// it around the matched span [begin, end), cut on character boundaries
// ("..." marks a cut), control bytes, quotes, backslashes and invalid UTF-8
// escaped. Credentials never appear: an Authorization value keeps only its
// scheme, and in cookies (the Cookie header or one cookie) every run of
// eight or more token characters, where session identifiers are, becomes
// "***".
std::string Excerpt(const Location& where, std::string_view value, size_t begin, size_t end);

}  // namespace brivel::engine
