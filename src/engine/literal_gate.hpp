// Which large values can skip a set of patterns altogether, judged from the
// literal strings ("atoms") the patterns need: a text holding none of a
// pattern's atoms cannot match it.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::engine {

class LiteralGate {
 public:
  // Null when a gate cannot help: a pattern without atoms (it may match
  // anything), atoms with bytes outside ASCII, or atoms that no four byte
  // pairs between them cover.
  static std::unique_ptr<LiteralGate> Build(const std::vector<std::string>& patterns, const RE2::Options& opts);

  // False when no pattern can match text. The text must be lower-cased, as
  // every inspected value is: the atoms are.
  bool MayMatch(std::string_view text) const;
  // The indices of the atoms that occur in text, each once; nothing when the
  // anchor pairs stand so densely that checking them would cost more than
  // the automaton (a text made of them is no reason to slow down).
  std::optional<std::vector<int>> FindAtoms(std::string_view text) const;
  const std::vector<std::string>& Atoms() const { return atoms_; }

  static constexpr size_t kMaxAnchors = 4;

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
  std::vector<Pair> anchors_;
  std::array<std::vector<Place>, kMaxAnchors> places_;  // by anchor
};

}  // namespace brivel::engine
