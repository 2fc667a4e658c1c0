// Request bodies parsed into named fields, the way the application behind
// the proxy reads them: form data, JSON, multipart form data and XML. Pure
// functions from bytes to fields or a refusal reason; no allocation beyond
// what the fields need, every loop bounded by the body's length and the
// limits.
//
// A body that one of these parsers refuses is refused as a whole by the
// caller: the application may read it another way than the rules would
// have (a second part header, a missing closing boundary, a key past the
// field limit), so nothing about it can be vouched for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::inspect {

// Where a value came from. The name of a field is its location within that
// source: "q" (query, form, multipart), "user.tags[0]" (JSON), "/a/b/@id"
// (XML); rules naming a location combine the two ("json:user.name").
enum class Source : uint8_t { kQuery, kForm, kJSON, kMultipart, kXML, kBody, kFile, kHeader, kCookie };
inline constexpr size_t kSourceCount = 9;
// "args", "form", "json", "multipart", "xml", "body", "files", "header", "cookie".
std::string_view SourceName(Source s);

// How a body is read, from its declared type.
enum class BodyKind : uint8_t {
  kForm,       // application/x-www-form-urlencoded
  kJSON,       // application/json, text/json, anything "+json"
  kMultipart,  // multipart/form-data
  kXML,        // application/xml, text/xml, anything "+xml" (SOAP included)
  kBinary,     // images, audio, video, fonts, archives, PDF, octet streams: never text
  kText,       // anything else, or no type: the text as one value
};

// Why a body was refused. kNone: it was not.
enum class BodyError : uint8_t {
  kNone,
  kSyntax,          // not what its type says (broken JSON, XML, part headers)
  kTooDeep,         // nesting beyond the limit
  kTooManyFields,   // more names and values than the limit
  kUnterminated,    // ended inside a structure (multipart without its closing boundary)
  kConflict,        // a header or parameter given twice, or a part without a name
  kEncoding,        // a character set, transfer or content encoding the parsers do not read
};
inline constexpr size_t kBodyErrorCount = 7;
// "none", "syntax", "too_deep", "too_many_fields", "unterminated", "conflict", "encoding".
std::string_view BodyErrorName(BodyError e);

struct BodyLimits {
  // Names and values together (a JSON key counts once, its value once).
  size_t maxFields = 4096;
  // Objects and arrays (JSON) or elements (XML) open at once.
  size_t maxDepth = 32;
};
// The bounds the settings may not exceed: deeper documents would cost stack,
// more fields a rule pass per field.
inline constexpr size_t kMaxFieldsCeiling = 1 << 20;
inline constexpr size_t kMaxDepthCeiling = 512;
// Fixed bounds on the pieces of a multipart body (and of a part's headers).
inline constexpr size_t kMaxPartHeaderBytes = 8 * 1024;
inline constexpr size_t kMaxBoundaryBytes = 70;  // RFC 2046
// How many leading bytes of an uploaded file are kept for type checks.
inline constexpr size_t kFileHeadBytes = 16;

// The bytes fields point into when they are not the body's own bytes:
// decoded values and paths, appended in blocks that never move, so a view
// stays valid as long as the ParsedBody (moved or not) lives.
class TextArena {
 public:
  std::string_view Copy(std::string_view s);
  // Copies s and decodes the copy where it stands with a decoding that
  // never lengthens a text (it returns the new length); what it saved is
  // given back to the arena. No temporary string per value.
  std::string_view CopyDecoded(std::string_view s, size_t (*decode)(char*, size_t));

 private:
  char* take(size_t n);  // room for n bytes that never moves
  static constexpr size_t kFirstBlockBytes = 4 * 1024;
  static constexpr size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t room_ = 0;
};

// One value as its format decoded it (escapes of the format undone, nothing
// else: normalisation for matching comes later). The views point into the
// parsed body's bytes or its arena: valid while both live.
struct BodyField {
  std::string_view name;  // the location within the source
  std::string_view value;
  Source source;
};

// Locations longer than this are cut (the names themselves never are): a
// long key repeated in every element's path would otherwise cost its length
// once per element.
inline constexpr size_t kMaxLocationBytes = 256;

struct UploadedFile {
  std::string field;     // the part's name
  std::string filename;  // as declared (filename*, when given, decoded)
  std::string type;      // the part's declared Content-Type, may be empty
  std::string head;      // the first kFileHeadBytes bytes of the content
};

struct ParsedBody {
  std::vector<BodyField> fields;  // every value
  // Every name, each occurrence: form and part names, JSON keys, XML element
  // and attribute names. (A key whose value is an empty object has no value
  // but still a name.) `name` holds the location, `value` the name itself.
  std::vector<BodyField> names;
  std::vector<UploadedFile> files;
  BodyError error = BodyError::kNone;
  TextArena text;
};

// The declared type's kind; `contentType` is the header value as sent.
BodyKind BodyKindOf(std::string_view contentType);

// Each parser reads a whole body, which must outlive the result (values
// that need no decoding are views of it). `truncated`: the body is the first part of
// a longer one (the inspection limit cut it), so ending inside a structure is
// expected and not refused; what was read before is kept.
ParsedBody ParseForm(std::string_view body, const BodyLimits& limits);
ParsedBody ParseJSON(std::string_view body, const BodyLimits& limits, bool truncated = false);
ParsedBody ParseMultipart(std::string_view body, std::string_view boundary, const BodyLimits& limits,
                          bool truncated = false);
ParsedBody ParseXML(std::string_view body, const BodyLimits& limits, bool truncated = false);

// Reads a body by its declared type (its charset checked, its boundary
// taken from it). A text body becomes one value (source kBody), and, when it
// reads as JSON, the fields of that JSON as well: applications that parse
// JSON whatever the declared type are common, and a payload must not pass by
// declaring text/plain. A binary body yields nothing.
ParsedBody ParseBody(std::string_view contentType, std::string_view body, const BodyLimits& limits,
                     bool truncated = false);

}  // namespace brivel::inspect
