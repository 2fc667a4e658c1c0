#include "config/yaml.hpp"

#include <libfyaml.h>

#include "base/strings.hpp"

#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace brivel::yaml {
namespace {

std::string tokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* p = fy_token_get_text(t, &len);
  return p == nullptr ? std::string() : std::string(p, len);
}

// "tag:yaml.org,2002:str" and "!!str" both become "!!str".
std::string shortTag(std::string tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.rfind(kLong, 0) == 0) return "!!" + tag.substr(kLong.size());
  return tag;
}

int lineOf(fy_event* e) {
  const fy_mark* m = fy_event_start_mark(e);
  return m == nullptr ? 0 : m->line + 1;
}

bool isDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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
    if (e == 0) return false;
  }
  return i == s.size() && (dot || exp);
}

// Builds the node tree from the parser's events.
class Builder {
 public:
  Result<NodePtr> Run(fy_parser* p);

 private:
  struct Open {
    std::shared_ptr<Node> node;
    NodePtr pendingKey;  // mappings: the key waiting for its value
    std::string anchor;
  };

  void add(NodePtr n);

  std::vector<Open> stack_;
  std::unordered_map<std::string, NodePtr> anchors_;
  NodePtr root_;
  int lastLine_ = 1;
  bool done_ = false;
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
    if (r == kRuneError && w == 1) return Errorf("line {}: invalid UTF-8", line);
    const bool control = (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0x7F ||
                         (r >= 0x80 && r <= 0x9F && r != 0x85) || r == 0xFFFE || r == 0xFFFF;
    if (control) return Errorf("line {}: control characters are not allowed", line);
    if (r == '\n') ++line;
    i += w;
  }
  return Ok();
}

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

Result<NodePtr> Builder::Run(fy_parser* p) {
  while (!done_) {
    fy_event* e = fy_parser_parse(p);
    if (e == nullptr) break;
    const fy_event_type type = e->type;
    // Empty scalars carry no position; they sit where the previous token ended.
    const int line = lineOf(e) > 0 ? lineOf(e) : lastLine_;
    lastLine_ = line;
    Result<void> r = Ok();
    switch (type) {
      case FYET_DOCUMENT_END:
        // Only the first document counts; the rest of the stream is not read.
        done_ = true;
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        const bool map = type == FYET_MAPPING_START;
        auto n = std::make_shared<Node>();
        n->kind = map ? Kind::kMapping : Kind::kSequence;
        n->line = line;
        fy_token* tag = map ? e->mapping_start.tag : e->sequence_start.tag;
        fy_token* anchor = map ? e->mapping_start.anchor : e->sequence_start.anchor;
        n->tag = tag != nullptr ? shortTag(tokenText(tag)) : (map ? "!!map" : "!!seq");
        stack_.push_back(Open{n, nullptr, tokenText(anchor)});
        if (stack_.size() > kMaxDepth) r = Errorf("line {}: nesting deeper than {} levels", line, kMaxDepth);
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        Open o = std::move(stack_.back());
        stack_.pop_back();
        // A key without a value (possible only in odd flow forms) gets null.
        if (o.pendingKey) {
          auto null = std::make_shared<Node>();
          null->tag = "!!null";
          null->line = o.pendingKey->line;
          o.node->pairs.emplace_back(std::move(o.pendingKey), std::move(null));
        }
        if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
        add(o.node);
        break;
      }
      case FYET_SCALAR: {
        auto n = std::make_shared<Node>();
        n->line = line;
        fy_token* value = e->scalar.value;
        n->value = tokenText(value);
        switch (value != nullptr ? fy_token_scalar_style(value) : FYSS_PLAIN) {
          case FYSS_SINGLE_QUOTED: n->style = Style::kSingleQuoted; break;
          case FYSS_DOUBLE_QUOTED: n->style = Style::kDoubleQuoted; break;
          case FYSS_LITERAL: n->style = Style::kLiteral; break;
          case FYSS_FOLDED: n->style = Style::kFolded; break;
          default: n->style = Style::kPlain; break;
        }
        if (e->scalar.tag != nullptr) {
          n->tag = shortTag(tokenText(e->scalar.tag));
          if (n->tag == "!") n->tag = "!!str";
        } else {
          n->tag = n->style == Style::kPlain ? ResolvePlainTag(n->value) : "!!str";
        }
        const std::string anchor = tokenText(e->scalar.anchor);
        if (!anchor.empty()) anchors_[anchor] = n;
        add(n);
        break;
      }
      case FYET_ALIAS: {
        const std::string name = tokenText(e->alias.anchor);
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
    fy_parser_event_free(p, e);
    if (!r) return r.error();
  }
  return root_;
}

}  // namespace

std::string ResolvePlainTag(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  if (isDecimalInt(s)) return "!!int";
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    bool ok = true;
    for (char c : s.substr(2)) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (ok) return "!!int";
  }
  if (isFloatText(s)) return "!!float";
  return "!!str";
}

Result<NodePtr> Parse(std::string_view text) {
  if (auto r = checkCharacters(text); !r) return r.error();
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.colorize = false;
  fy_diag* diag = fy_diag_create(&dcfg);
  if (diag == nullptr) return Error("yaml: cannot create the diagnostics");
  fy_diag_set_collect_errors(diag, true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG);
  cfg.diag = diag;
  fy_parser* p = fy_parser_create(&cfg);
  if (p == nullptr) {
    fy_diag_destroy(diag);
    return Error("yaml: cannot create the parser");
  }
  Result<NodePtr> out = NodePtr{};
  if (fy_parser_set_string(p, text.data(), text.size()) != 0) {
    out = Error("yaml: cannot read the input");
  } else {
    Builder b;
    out = b.Run(p);
    if (out && fy_parser_get_stream_error(p)) {
      void* it = nullptr;
      fy_diag_error* err = fy_diag_errors_iterate(diag, &it);
      if (err != nullptr) {
        out = Errorf("line {}: {}", err->line > 0 ? err->line : 1, err->msg != nullptr ? err->msg : "syntax error");
      } else {
        out = Error("yaml: syntax error");
      }
    }
  }
  fy_parser_destroy(p);
  fy_diag_destroy(diag);
  return out;
}

Error TypeError(const Node& n, std::string_view into) {
  std::string what = n.tag;
  if (n.kind == Kind::kScalar) {
    std::string shown = n.value.size() > 40 ? n.value.substr(0, 37) + "..." : n.value;
    what += " `" + shown + "`";
  }
  return Errorf("line {}: cannot unmarshal {} into {}", n.line, what, into);
}

Result<void> Decode(const Node& n, std::string& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != Kind::kScalar) return TypeError(n, "a text");
  out = n.value;
  return Ok();
}

Result<void> Decode(const Node& n, int64_t& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != Kind::kScalar || n.IsQuoted() || !isDecimalInt(n.value) || n.tag != "!!int") {
    return TypeError(n, "an integer");
  }
  std::string_view s = n.value;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return TypeError(n, "an integer");
  out = v;
  return Ok();
}

Result<void> Decode(const Node& n, bool& out) {
  if (n.IsNull()) return Ok();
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

Result<void> DecodeMapping(const Node& n, std::string_view what, const Fields& fields) {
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
    }
  }
  return Ok();
}

}  // namespace brivel::yaml
