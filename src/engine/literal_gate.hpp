// Which large values can skip a set of patterns altogether, judged from the
// literal strings ("atoms") the patterns need: a text holding none of a
// pattern's atoms cannot match it.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"

namespace brivel::engine {

class LiteralGate {
 public:
  // Null when a gate cannot help: a pattern without atoms (it may match
  // anything), atoms with bytes outside ASCII, or atoms that no four byte
  // pairs between them cover.
  static std::unique_ptr<LiteralGate> Build(const std::vector<std::string>& patterns, const RE2::Options& opts);

  // False when no pattern can match text. The text's ASCII must be
  // lower-cased, as every inspected value is: the atoms are.
  bool MayMatch(std::string_view text) const;
  // The indices of the atoms that occur in text, each once; nothing when the
  // anchor pairs stand so densely that checking them would cost more than
  // the automaton (a text made of them is no reason to slow down), or when
  // the text holds a character that RE2 folds onto a letter of an atom.
  std::optional<std::vector<int>> FindAtoms(std::string_view text) const;
  const std::vector<std::string>& Atoms() const { return atoms_; }
  // What the answer of MayMatch depends on: the bytes of the atoms and the
  // folding characters it looks for. A text that differs from another only
  // where it holds none of them leaves the gate the same atoms to find.
  const ByteSet& ReadBytes() const { return reads_; }
  std::span<const std::string_view> ReadCharacters() const { return folds_; }

  static constexpr size_t kMaxAnchors = 4;

  // The characters beyond ASCII whose case folding orbit in RE2 holds an
  // ASCII letter (S s U+017F, K k U+212A), in UTF-8. RE2 lower-cases them
  // into the atoms too, with or without (?i), so an atom's "s" may stand for
  // U+017F in the text, which the inspection's lower-casing keeps.
  struct Fold {
    std::string_view utf8;
    char letter;
  };
  static constexpr Fold kFoldedOntoASCII[] = {{"\xc5\xbf", 's'}, {"\xe2\x84\xaa", 'k'}};

 private:
  using Pair = std::array<char, 2>;
  struct Place {
    uint32_t atom;
    uint32_t offset;  // of the anchor pair inside the atom
  };
  LiteralGate() = default;
  // Checks the atoms anchored by pair k at text position p.
  void verify(std::string_view text, size_t k, size_t p, std::vector<bool>& seen, std::vector<int>& found) const;

  re2::FilteredRE2 filter_{3};
  std::vector<std::string> atoms_;
  ByteSet reads_{""};
  // The pairs the search looks for: first those anchoring atoms, then the
  // last two bytes of each folding character whose letter an atom holds.
  std::vector<Pair> anchors_;
  size_t atomAnchors_ = 0;
  std::vector<std::string_view> folds_;  // by anchor, from atomAnchors_ on
  std::array<std::vector<Place>, kMaxAnchors> places_;  // by anchor
};

// Which large values can skip a set of patterns, judged from the bytes they
// hold: the patterns' literals are taken down to single bytes (RE2's
// FilteredRE2 with atoms of any length), and a literal counts as present
// when the text holds each of its bytes somewhere. Coarser than
// LiteralGate, but it decides sets whose literals no four byte pairs find
// or that a pattern with only short literals (">", "%", "]") would leave
// ungated: the body patterns of a pack, against form and text bodies that
// hold none of "<", "\"", "%", ":".
class ByteGate {
 public:
  // Null when some pattern needs no byte at all, or a literal holds a byte
  // outside ASCII.
  static std::unique_ptr<ByteGate> Build(const std::vector<std::string>& patterns, const RE2::Options& opts);

  // False when no pattern can match text (lower-cased as for LiteralGate).
  bool MayMatch(std::string_view text) const;
  // As LiteralGate's: the bytes of the atoms and of the folding characters,
  // each of which it counts on its own.
  const ByteSet& ReadBytes() const { return reads_; }

 private:
  ByteGate() = default;
  using Bytes = std::array<uint64_t, 4>;  // a set of byte values
  re2::FilteredRE2 filter_{1};
  std::vector<std::string> atoms_;
  std::vector<Bytes> atomBytes_;  // by atom: the bytes it holds
  ByteSet reads_{""};
  // The atoms that make some pattern a candidate on their own (a pattern's
  // only literal, or one side of an alternation): a text holding the bytes of
  // one is decided at once, without the filter.
  std::vector<Bytes> sufficient_;
};

}  // namespace brivel::engine
