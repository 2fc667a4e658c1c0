// HTTP header fields with canonical names ("content-type" is kept as
// "Content-Type"), in arrival order, several values per name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivel::http {

// "content-type" -> "Content-Type". A name holding a byte that is not a token
// character (or a space) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code, or "" when it has none.
std::string_view StatusText(int code);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the name, or "".
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field whose name satisfies pred, in one pass: removing
  // names one Del at a time costs a scan each, which a request with
  // thousands of fields turns into quadratic time.
  template <typename Pred>
  void DelIf(Pred pred) {
    TakeIf([&](Field& f) { return pred(std::string_view(f.first)); });
  }
  // DelIf with the whole field at hand: pred may move the value out of a
  // field it removes (and must leave the fields it keeps as they are).
  template <typename Pred>
  void TakeIf(Pred pred) {
    size_t kept = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (pred(fields_[i])) continue;
      if (kept != i) fields_[kept] = std::move(fields_[i]);
      ++kept;
    }
    fields_.resize(kept);
  }
  void Clear() { fields_.clear(); }
  // Appends a field taken from another Header (its name is canonical
  // already), without copying it.
  void Append(Field&& f) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.push_back(std::move(f));
  }
  // Appends every field of another Header, leaving it empty. Into an empty
  // header the other's storage moves whole: no allocation at all.
  void AppendAll(Header&& other) {
    if (fields_.empty() && other.fields_.capacity() >= fields_.capacity()) {
      fields_.swap(other.fields_);
      other.fields_.clear();
      return;
    }
    Reserve(fields_.size() + other.fields_.size());
    for (Field& f : other.fields_) fields_.push_back(std::move(f));
    other.fields_.clear();
  }
  // Room for n fields at least (a typical message's count at least), so
  // that the fields about to be added take no further allocation.
  void Reserve(size_t n) { fields_.reserve(std::max(n, kTypicalFields)); }
  // Hands over every field, leaving the header empty.
  std::vector<Field> TakeFields() { return std::exchange(fields_, {}); }

  // Names are stored canonical; iteration follows insertion order.
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  // Room for a typical message's fields at once, instead of growing through
  // five reallocations on the way to a dozen. Kept under 1 KiB: glibc's
  // malloc serves blocks from 1 KiB up on a slower path (and tidies its
  // fast bins first), several times per request.
  static constexpr size_t kTypicalFields = 15;
  static_assert(kTypicalFields * sizeof(Field) < 1024);
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names and tokens. Inline: it
// is asked hundreds of times per message, mostly of names whose lengths
// differ, which the first comparison answers.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
// True when the comma-separated header value list holds the token (case-
// insensitive), e.g. HasToken("keep-alive, Upgrade", "upgrade").
bool HasToken(std::string_view list, std::string_view token);
// Calls f with each item of a comma-separated list, spaces and tabs trimmed,
// empty items included.
template <typename F>
void ForEachListItem(std::string_view list, F&& f) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    f(item);
    pos = end + 1;
  }
}
bool IsTokenChar(char c);
// Whether a field may stand in a trailer section. Framing, routing,
// authentication, caching and forwarding fields may not: a peer could
// otherwise change after the fact what the message said it was (its length,
// its host, who sent it). Such trailer fields are dropped where they arrive.
bool AllowedInTrailer(std::string_view name);
// The message's Content-Length when it is one plain decimal number.
std::optional<int64_t> DeclaredLength(const Header& h);
// Appends "Name: value\r\n"; a name that is no token is dropped, and line
// breaks inside the value become spaces (they would start a new field).
void AppendHeaderField(std::string& out, std::string_view name, std::string_view value);

}  // namespace brivel::http
