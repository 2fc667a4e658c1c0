/*
 * Turns YAML text into a tree of nodes and nodes into typed values. Parse checks the characters,
 * then Builder assembles libyaml's events into nodes that carry their line and a short tag.
 * DecodeMapping walks one mapping and passes each known key's value to the function registered for
 * it; the Decode overloads convert single values by tag, style and text. A null value leaves its
 * target as it was, so defaults must be in place before decoding starts.
 */
#include "config/yaml.hpp"

#include <yaml.h>

#include "base/strings.hpp"

#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace brivel::yaml {
namespace {

// libyaml passes a null pointer for an absent tag or anchor, which becomes the empty string here.
std::string text(const yaml_char_t* p) { return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p)); }

// "tag:yaml.org,2002:str" and "!!str" both become "!!str".
std::string shortTag(std::string tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.rfind(kLong, 0) == 0) return "!!" + tag.substr(kLong.size());
  return tag;
}

// Takes one optional sign and then at least one digit, so "-5" and "007" pass while "", "+" and
// "+-5" do not. Range is not checked here; the integer decoder does that.
bool isDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Besides the special words, a number needs a digit and also a dot or an exponent: "1.", ".5" and
// "1e5" pass, "12" and "." do not.
bool isFloatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  size_t fracDigits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  bool exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text a string.
    if (e == 0) return false;
  }
  // Leftover characters rule a float out: "1.2.3" stops at the second dot and stays a string.
  return i == s.size() && (dot || exp);
}

// Builds the node tree from the parser's events.
class Builder {
 public:
  Result<NodePtr> Run(yaml_parser_t& p);

 private:
  // A collection whose end event has not arrived yet. The innermost one is on top of the stack and
  // receives each finished child.
  struct Open {
    std::shared_ptr<Node> node;
    NodePtr pendingKey;  // mappings: the key waiting for its value
    std::string anchor;
  };

  void add(NodePtr n);

  std::vector<Open> stack_;
  // An alias shares the anchored node instead of copying it, so one node may have several parents.
  std::unordered_map<std::string, NodePtr> anchors_;
  // Stays null when the stream holds no document, for example only comments.
  NodePtr root_;
};

// Deeper nesting than this is refused: no configuration needs it, and the
// tree is released recursively.
constexpr size_t kMaxDepth = 512;

// YAML admits only printable characters (tab, line breaks and the byte order
// mark aside) in valid UTF-8. Checking up front gives binary input a clear
// error with its line instead of whatever the parser makes of it.
Result<void> checkCharacters(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    const auto [r, w] = DecodeRune(text, i);
    // The width tells bad bytes from a replacement character really written in the text: that one
    // decodes to the same rune but takes three bytes, and is accepted.
    if (r == kRuneError && w == 1) return Errorf("line {}: invalid UTF-8", line);
    const bool control = (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0x7F ||
                         (r >= 0x80 && r <= 0x9F && r != 0x85) || r == 0xFFFE || r == 0xFFFF;
    if (control) return Errorf("line {}: control characters are not allowed", line);
    if (r == '\n') ++line;
    i += w;
  }
  return Ok();
}

// Attaches a finished node to the innermost open collection, or makes it the root when none is
// open. Children of a mapping arrive alternately as key and value: for "a: 1" the first call parks
// "a" and the second stores the pair.
void Builder::add(NodePtr n) {
  if (stack_.empty()) {
    root_ = std::move(n);
    return;
  }
  Open& top = stack_.back();
  if (top.node->kind == Kind::kSequence) {
    top.node->items.push_back(std::move(n));
  } else if (!top.pendingKey) {
    top.pendingKey = std::move(n);
  } else {
    top.node->pairs.emplace_back(std::move(top.pendingKey), std::move(n));
    top.pendingKey.reset();
  }
}

// The parser's own reason with its line: for a token that could not be
// scanned, the line where that token began (an unterminated quote points at
// its opening, not at the end of the file); otherwise the line of the problem.
Error parseError(const yaml_parser_t& p) {
  const bool scanner = p.error == YAML_SCANNER_ERROR && p.context != nullptr;
  const size_t line = scanner ? p.context_mark.line : p.problem_mark.line;
  std::string msg = p.problem != nullptr ? p.problem : "syntax error";
  if (p.context != nullptr) msg = std::string(p.context) + ": " + msg;
  // libyaml counts lines from 0, messages from 1.
  return Errorf("line {}: {}", line + 1, msg);
}

Result<NodePtr> Builder::Run(yaml_parser_t& p) {
  for (bool done = false; !done;) {
    yaml_event_t e;
    // A failed parse delivers no event, so this return has none to delete.
    if (yaml_parser_parse(&p, &e) == 0) return parseError(p);
    const int line = static_cast<int>(e.start_mark.line) + 1;
    Result<void> r = Ok();
    switch (e.type) {
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Only the first document counts; the rest of the stream is not read.
        done = true;
        break;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        const bool map = e.type == YAML_MAPPING_START_EVENT;
        auto n = std::make_shared<Node>();
        n->kind = map ? Kind::kMapping : Kind::kSequence;
        n->line = line;
        const yaml_char_t* tag = map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        n->tag = tag != nullptr ? shortTag(text(tag)) : (map ? "!!map" : "!!seq");
        stack_.push_back(Open{n, nullptr, text(anchor)});
        // The check follows the push, so 512 open collections are accepted and the 513th is
        // refused.
        if (stack_.size() > kMaxDepth) r = Errorf("line {}: nesting deeper than {} levels", line, kMaxDepth);
        break;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        Open o = std::move(stack_.back());
        // The pop must come before add, which would otherwise put the collection into itself
        // instead of its parent.
        stack_.pop_back();
        // The name is registered only once the collection is complete. Reusing an anchor name
        // replaces the node for later aliases, while earlier ones keep theirs.
        if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
        add(o.node);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->line = line;
        // Copied by length, since an escape in a double-quoted scalar can produce a zero byte that
        // would cut a C string short.
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: n->style = Style::kSingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n->style = Style::kDoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: n->style = Style::kLiteral; break;
          case YAML_FOLDED_SCALAR_STYLE: n->style = Style::kFolded; break;
          default: n->style = Style::kPlain; break;
        }
        if (e.data.scalar.tag != nullptr) {
          n->tag = shortTag(text(e.data.scalar.tag));
          if (n->tag == "!") n->tag = "!!str";
        } else {
          // Only plain scalars are typed by their text: 5 becomes "!!int", but "5" in quotes stays
          // "!!str".
          n->tag = n->style == Style::kPlain ? ResolvePlainTag(n->value) : "!!str";
        }
        const std::string anchor = text(e.data.scalar.anchor);
        if (!anchor.empty()) anchors_[anchor] = n;
        add(n);
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = text(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          // Includes an alias to a collection that is still open: a cycle.
          r = Errorf("line {}: unknown anchor '{}' referenced", line, name);
        } else {
          add(it->second);
        }
        break;
      }
      default:
        break;
    }
    // Frees the event's strings on success and on error alike, which is why the cases set r
    // instead of returning. The nodes hold their own copies.
    yaml_event_delete(&e);
    if (!r) return r.error();
  }
  return root_;
}

}  // namespace

// Tries the types from narrow to wide, with string as the fallback: "12" is an integer, "1.5" a
// float, "10s" a string. "yes" is a string here too, though the boolean decoder accepts it.
std::string ResolvePlainTag(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  if (isDecimalInt(s)) return "!!int";
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    bool ok = true;
    // Any hex digit is accepted after each of the three prefixes. These forms get the integer tag,
    // but the integer decoder takes decimal text only and refuses them.
    for (char c : s.substr(2)) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (ok) return "!!int";
  }
  if (isFloatText(s)) return "!!float";
  return "!!str";
}

Result<NodePtr> Parse(std::string_view input) {
  if (auto r = checkCharacters(input); !r) return r.error();
  yaml_parser_t p;
  if (yaml_parser_initialize(&p) == 0) return Error("yaml: cannot create the parser");
  // libyaml reads the input in place, so it must stay alive until Run returns.
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  Builder b;
  Result<NodePtr> out = b.Run(p);
  // Reached on success and failure. The tree does not depend on the parser and outlives it.
  yaml_parser_delete(&p);
  return out;
}

Error TypeError(const Node& n, std::string_view into) {
  std::string what = n.tag;
  if (n.kind == Kind::kScalar) {
    // Values over 40 bytes are cut to 37 plus three dots, which keeps the message short.
    std::string shown = n.value.size() > 40 ? n.value.substr(0, 37) + "..." : n.value;
    what += " `" + shown + "`";
  }
  return Errorf("line {}: cannot unmarshal {} into {}", n.line, what, into);
}

// Any scalar will do, whatever its tag: an unquoted 8443 is stored as the text "8443".
Result<void> Decode(const Node& n, std::string& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != Kind::kScalar) return TypeError(n, "a text");
  out = n.value;
  return Ok();
}

Result<void> Decode(const Node& n, int64_t& out) {
  if (n.IsNull()) return Ok();
  // The tag test also refuses a number explicitly tagged as something else, such as !!str 5.
  if (n.kind != Kind::kScalar || n.IsQuoted() || !isDecimalInt(n.value) || n.tag != "!!int") {
    return TypeError(n, "an integer");
  }
  std::string_view s = n.value;
  // std::from_chars accepts a minus sign but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Catches overflow: 9223372036854775808 is one above the largest int64_t and is refused, not
  // clamped. Leading zeros do not mean octal, so 010 gives 10.
  if (ec != std::errc() || ptr != s.data() + s.size()) return TypeError(n, "an integer");
  out = v;
  return Ok();
}

Result<void> Decode(const Node& n, bool& out) {
  if (n.IsNull()) return Ok();
  // Judged by the text, not the tag, because words such as "on" and "no" are tagged as strings.
  if (n.kind == Kind::kScalar && !n.IsQuoted()) {
    static const std::unordered_set<std::string_view> kTrue = {"true", "True", "TRUE", "y", "Y", "yes",
                                                               "Yes", "YES", "on", "On", "ON"};
    static const std::unordered_set<std::string_view> kFalse = {"false", "False", "FALSE", "n", "N", "no",
                                                                "No", "NO", "off", "Off", "OFF"};
    if (kTrue.count(n.value) != 0) {
      out = true;
      return Ok();
    }
    if (kFalse.count(n.value) != 0) {
      out = false;
      return Ok();
    }
  }
  return TypeError(n, "a boolean");
}

Result<void> Decode(const Node& n, std::optional<bool>& out) {
  // Without this check the inner decoder would accept null and leave v false, turning an unset
  // value into an explicit false.
  if (n.IsNull()) return Ok();
  bool v = false;
  if (auto r = Decode(n, v); !r) return r;
  out = v;
  return Ok();
}

Result<void> Decode(const Node& n, Duration& out) {
  if (n.IsNull()) return Ok();
  // A bare number is refused even when it is 0: a unit is always required.
  if (n.kind != Kind::kScalar || n.tag != "!!str") return TypeError(n, "a duration");
  auto d = ParseDuration(n.value);
  if (!d) return TypeError(n, "a duration");
  out = *d;
  return Ok();
}

const Fields::Fn* Fields::Find(std::string_view key) const {
  for (const auto& [k, fn] : entries_) {
    if (k == key) return &fn;
  }
  return nullptr;
}

namespace {
// One listener per thread, so decoding on another thread does not report to it.
thread_local KeyListener tlKeyListener;
}  // namespace

void SetKeyListener(KeyListener listener) { tlKeyListener = std::move(listener); }

std::vector<std::string_view> Fields::Keys() const {
  std::vector<std::string_view> out;
  for (const auto& [key, fn] : entries_) out.push_back(key);
  return out;
}

// Runs in two passes, so a duplicate key is refused before any field is set. An error in the
// second pass leaves the fields decoded before it changed.
Result<void> DecodeMapping(const Node& n, std::string_view what, const Fields& fields) {
  if (tlKeyListener) {
    // Reported before the null check, so the listener learns the names even when the section is
    // empty.
    for (std::string_view key : fields.Keys()) tlKeyListener(what, key);
  }
  if (n.IsNull()) return Ok();
  if (n.kind != Kind::kMapping) return TypeError(n, what);
  // Duplicates are judged by the key's text before any value is decoded; the
  // error names the later occurrence.
  std::unordered_map<std::string_view, int> seen;
  seen.reserve(n.pairs.size());
  for (const auto& [k, v] : n.pairs) {
    if (k->kind != Kind::kScalar) continue;
    auto [it, inserted] = seen.emplace(k->value, k->line);
    if (!inserted) {
      return Errorf("line {}: mapping key \"{}\" already defined at line {}", k->line, k->value, it->second);
    }
  }
  for (const auto& [k, v] : n.pairs) {
    if (k->kind != Kind::kScalar) continue;
    if (const Fields::Fn* fn = fields.Find(k->value)) {
      if (auto r = (*fn)(v); !r) return r;
    } else if (fields.Others()) {
      // Unknown keys are no error here; without a handler they are skipped silently.
      fields.Others()(*k);
    }
  }
  return Ok();
}

}  // namespace brivel::yaml
