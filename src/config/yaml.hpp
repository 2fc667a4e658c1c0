// YAML documents as an immutable node tree with 1-based line numbers, and a
// small strict decoder for typed records on top of it.
//
// libyaml does the parsing (syntax errors with their line); the tree keeps
// each node's kind, resolved tag, scalar style and line, so a section can be
// handed on undecoded and decoded later with its own error texts. Anchors are
// resolved by sharing the anchored node, so aliases never copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace brivel::yaml {

enum class Kind { kScalar, kSequence, kMapping };
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // Resolved tag in short form: "!!null", "!!bool", "!!int", "!!float",
  // "!!str", "!!seq", "!!map", or an explicit tag as written.
  std::string tag;
  std::string value;  // scalar text
  int line = 0;       // 1-based
  std::vector<NodePtr> items;                        // sequence entries
  std::vector<std::pair<NodePtr, NodePtr>> pairs;    // mapping entries, in order

  bool IsNull() const { return kind == Kind::kScalar && tag == "!!null"; }
  bool IsQuoted() const { return kind == Kind::kScalar && style != Style::kPlain; }
};

// Parses the first document of text. An empty document (only comments or
// white space) gives a null pointer. Errors read "line N: <reason>".
Result<NodePtr> Parse(std::string_view text);

// The tag implied by a plain scalar's text.
std::string ResolvePlainTag(std::string_view text);

// ---- Strict typed decoding -------------------------------------------------
// A null node (absent key, "~", empty value) leaves the target as it is.
// Every error names the line of the offending node.

Error TypeError(const Node& n, std::string_view into);

Result<void> Decode(const Node& n, std::string& out);   // any scalar
Result<void> Decode(const Node& n, int64_t& out);       // plain decimal integer
Result<void> Decode(const Node& n, bool& out);          // plain true/false, yes/no, on/off, y/n
Result<void> Decode(const Node& n, Duration& out);      // duration text, never a bare number
Result<void> Decode(const Node& n, std::optional<bool>& out);

template <typename T>
Result<void> Decode(const Node& n, std::vector<T>& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != Kind::kSequence) return TypeError(n, "a list");
  out.clear();
  out.reserve(n.items.size());
  for (const NodePtr& item : n.items) {
    T v{};
    if (auto r = Decode(*item, v); !r) return r;
    out.push_back(std::move(v));
  }
  return Ok();
}

// Receives a mapping key the record does not decode.
using KeyFn = std::function<void(const Node& key)>;

// The keys a record decodes, each with the function that decodes its value.
// Keys the table does not name go to Others when set, else are ignored.
class Fields {
 public:
  using Fn = std::function<Result<void>(const NodePtr&)>;
  Fields& Others(KeyFn fn) {
    others_ = std::move(fn);
    return *this;
  }
  const KeyFn& Others() const { return others_; }
  Fields& Add(std::string_view key, Fn fn) {
    entries_.emplace_back(key, std::move(fn));
    return *this;
  }
  template <typename T>
  Fields& Field(std::string_view key, T& out) {
    return Add(key, [&out](const NodePtr& n) { return Decode(*n, out); });
  }
  const Fn* Find(std::string_view key) const;
  std::vector<std::string_view> Keys() const;

 private:
  std::vector<std::pair<std::string_view, Fn>> entries_;
  KeyFn others_;
};

// While set on a thread, every DecodeMapping there reports each key its table
// names, with the record's description: the settings can be listed from the
// decoder itself. Empty to stop.
using KeyListener = std::function<void(std::string_view what, std::string_view key)>;
void SetKeyListener(KeyListener listener);

// Decodes a mapping in document order after checking it for duplicate keys.
// `what` names the record in the type error of a non-mapping node.
Result<void> DecodeMapping(const Node& n, std::string_view what, const Fields& fields);

}  // namespace brivel::yaml
