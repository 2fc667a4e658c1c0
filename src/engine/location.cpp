/*
 * Translates between request locations and their written form, and cuts excerpts of matched values
 * for records. Parse looks a kind up in kPlaces and keeps its place and name, and Matches later
 * weighs these against a value's target, source and name. LocationText and Excerpt serve records:
 * one writes the place, the other a bounded piece of the value with credentials masked. Both cut
 * on character boundaries through runeStart and escape through Quote.
 */
#include "engine/location.hpp"

#include <array>
#include <vector>

#include "base/strings.hpp"
#include "inspect/decoder.hpp"

namespace brivel::engine {
namespace {

using inspect::Source;

struct PlaceName {
  std::string_view word;
  Place place;
  bool named;  // takes a field name
};
// Parse and the word list in its error both read this table, so a Place without a row here cannot
// be written in an exclusion.
constexpr std::array<PlaceName, 13> kPlaces = {{
    {"path", Place::kPath, false},
    {"method", Place::kMethod, false},
    {"body", Place::kBody, false},
    {"remote_addr", Place::kRemoteAddr, false},
    {"args", Place::kArgs, true},
    {"form", Place::kForm, true},
    {"multipart", Place::kMultipart, true},
    {"json", Place::kJSON, true},
    {"xml", Place::kXML, true},
    {"files", Place::kFiles, true},
    {"header", Place::kHeader, true},
    {"cookie", Place::kCookie, true},
    {"args_names", Place::kArgsNames, true},
}};

std::string_view placeWords() {
  // Built on first use and kept for the life of the program, so the returned view stays valid.
  static const std::string words = [] {
    std::string w;
    for (const PlaceName& p : kPlaces) w += (w.empty() ? "" : ", ") + std::string(p.word);
    return w;
  }();
  return words;
}

// The field sources a place covers.
bool covers(Place p, Source s) {
  switch (p) {
    // "args:q" thus covers a posted form field q as well as a query argument, while "form:q"
    // leaves the query argument inspected.
    case Place::kArgs: return s == Source::kQuery || s == Source::kForm || s == Source::kMultipart;
    case Place::kForm: return s == Source::kForm;
    case Place::kMultipart: return s == Source::kMultipart;
    case Place::kJSON: return s == Source::kJSON;
    case Place::kXML: return s == Source::kXML;
    case Place::kFiles: return s == Source::kFile;
    case Place::kHeader: return s == Source::kHeader;
    case Place::kCookie: return s == Source::kCookie;
    // Single-value places and args_names end here; Matches decides them by target without asking
    // covers.
    default: return false;
  }
}

bool fieldTarget(Target t) {
  // kArgsNames is absent, so "args:q" does not excuse a match found in the field's name itself.
  return t == Target::kArgs || t == Target::kHeaders || t == Target::kCookies || t == Target::kFiles;
}

// Field values of args whose source is the text body as one value read as
// "body" like the raw body: both are the body.
bool isWholeBody(const Location& w) {
  return w.target == Target::kBody || (w.target == Target::kArgs && w.source == Source::kBody);
}

bool secretHeader(std::string_view name) { return name == "authorization" || name == "proxy-authorization"; }

bool cookieText(const Location& w) {
  return w.target == Target::kCookies || (w.target == Target::kHeaders && w.name == "cookie");
}

// Characters of tokens and session identifiers; "=" and ";" are left out so
// the names of cookies stay readable.
bool tokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '+' || c == '/' || c == '%' || c == '~';
}
constexpr size_t kMaskedRun = 8;
constexpr size_t kShownNameBytes = 96;

// The byte at i begins a UTF-8 sequence (or is ASCII or invalid).
bool runeStart(std::string_view s, size_t i) {
  // Continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80. The end of the text
  // counts as a start, so a cut there stands and nothing is read past it.
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// A field's name for records: escaped like excerpts, and bounded (a name
// may be the attacker's payload: a query argument without a value).
std::string shownName(std::string_view name) {
  size_t to = std::min(name.size(), kShownNameBytes);
  while (to > 0 && !runeStart(name, to)) --to;
  // The cut comes before escaping, so no escape sequence is split; the escaped name may be longer
  // than kShownNameBytes.
  const std::string q = Quote(name.substr(0, to));
  return q.substr(1, q.size() - 2) + (to < name.size() ? "..." : "");
}

}  // namespace

std::string LocationText(const Location& where) {
  switch (where.target) {
    case Target::kURI: return "path";
    case Target::kMethod: return "method";
    case Target::kBody: return "body";
    case Target::kRemoteAddr: return "remote_addr";
    case Target::kArgsNames: return "args_names:" + shownName(where.name);
    case Target::kArgs:
    case Target::kHeaders:
    case Target::kCookies:
    case Target::kFiles: {
      std::string out(inspect::SourceName(where.source));
      // A field without a name is written as its source alone, with no colon.
      if (!where.name.empty()) out.append(":").append(shownName(where.name));
      return out;
    }
    case Target::kUnknown: break;
  }
  return "";
}

Result<LocationPattern> LocationPattern::Parse(std::string_view text) {
  LocationPattern p;
  p.text_ = std::string(text);
  const size_t colon = text.find(':');
  // Just the first colon separates: in "xml:a:b" the name is "a:b". Without a colon, substr takes
  // the whole text as the kind.
  const std::string_view word = text.substr(0, colon);
  const PlaceName* found = nullptr;
  for (const PlaceName& n : kPlaces) {
    if (n.word == word) found = &n;
  }
  if (found == nullptr) return Errorf("location {}: unknown kind (one of {})", Quote(text), placeWords());
  p.place_ = found->place;
  // anyName_ is still true from its initialiser, so a bare "header" matches every header field.
  if (colon == std::string_view::npos) return p;
  if (!found->named) return Errorf("location {}: {} is one value and takes no name", Quote(text), word);
  std::string_view name = text.substr(colon + 1);
  if (name.empty()) return Errorf("location {}: empty name", Quote(text));
  if (name.back() == '*') {
    p.prefix_ = true;
    name.remove_suffix(1);
  }
  p.anyName_ = name.empty();  // "json:*"
  p.name_ = std::string(name);
  // Both spellings are kept because JSON names stay as the request gave them, while query, header
  // and cookie names arrive normalised.
  p.folded_ = inspect::NormalizeText(name);
  return p;
}

bool LocationPattern::nameMatches(std::string_view name) const {
  if (anyName_) return true;
  const auto is = [&](const std::string& want) {
    // substr stops at the end of a shorter name, which then compares unequal: "blo" does not match
    // "blocks*".
    return prefix_ ? name.substr(0, want.size()) == want : name == want;
  };
  return is(name_) || is(folded_);
}

bool LocationPattern::Matches(const Location& w) const {
  switch (place_) {
    case Place::kPath: return w.target == Target::kURI;
    case Place::kMethod: return w.target == Target::kMethod;
    case Place::kBody: return isWholeBody(w);
    case Place::kRemoteAddr: return w.target == Target::kRemoteAddr;
    case Place::kArgsNames: return w.target == Target::kArgsNames && nameMatches(w.name);
    default:
      // Target and source must both fit: a form field q has target kArgs and source kForm, so
      // "args:q" and "form:q" match it but "json:q" does not.
      return fieldTarget(w.target) && !isWholeBody(w) && covers(place_, w.source) && nameMatches(w.name);
  }
}

std::string Excerpt(const Location& where, std::string_view value, size_t begin, size_t end) {
  if (where.target == Target::kHeaders && secretHeader(where.name)) {
    const size_t space = value.find(' ');
    // Without a space near the start there is no scheme to tell from the credential, so nothing of
    // the value is shown. "Basic abc" becomes "Basic ***".
    if (space == std::string_view::npos || space > kExcerptBytes) return "***";
    const std::string scheme = Quote(value.substr(0, space));
    return scheme.substr(1, scheme.size() - 2) + " ***";
  }
  // Keeps the window start inside the value, as substr throws for a start past the end.
  begin = std::min(begin, value.size());
  end = std::min(std::max(end, begin), value.size());
  // The window: a little of what led to the match, then the match, within
  // the bound.
  size_t from = value.size() <= kExcerptBytes ? 0 : (begin > kExcerptLead ? begin - kExcerptLead : 0);
  // Near the end the window moves back to fill the bound: in 100 bytes with begin 90, from is
  // first 74, leaving 26 bytes, and becomes 36.
  if (value.size() > kExcerptBytes && value.size() - from < kExcerptBytes) from = value.size() - kExcerptBytes;
  // A match longer than the rest of the window is cut: in 200 bytes with begin 40, the window is
  // 24 to 88.
  size_t to = std::min(value.size(), from + kExcerptBytes);
  while (from > 0 && !runeStart(value, from)) --from;
  while (to > from && !runeStart(value, to)) --to;
  std::string shown;
  if (cookieText(where)) {
    // Runs are measured over the whole value: a cut must not leave a short,
    // readable piece of a long identifier.
    size_t i = 0;
    while (i < value.size() && i < to) {
      if (!tokenByte(value[i])) {
        if (i >= from) shown += value[i];
        ++i;
        continue;
      }
      size_t j = i;
      while (j < value.size() && tokenByte(value[j])) ++j;
      if (j > from) {
        const size_t a = std::max(i, from), b = std::min(j, to);
        // The run's full length decides, even if one byte of it falls in the window.
        // "sid=abcdef12" becomes "sid=***", while "lang=en" stays.
        if (j - i >= kMaskedRun) {
          shown += "***";
        } else {
          shown.append(value.substr(a, b - a));
        }
      }
      // This may jump past the window's end, which ends the loop.
      i = j;
    }
  } else {
    shown = std::string(value.substr(from, to - from));
  }
  // Quoting follows masking, since the letters and digits of escapes would otherwise count towards
  // token runs.
  std::string q = Quote(shown);
  std::string out = from > 0 ? "..." : "";
  out.append(q, 1, q.size() - 2);
  if (to < value.size()) out += "...";
  return out;
}

}  // namespace brivel::engine
