// Closed sets of words (verdicts, modes, actions): the code holds an enum,
// and each enum's words are one table, indexed by the enum, read where a word
// is written out (a metric label, a log record, an event) or read in (a
// configuration file).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brivel {

// The words of an enum whose values are 0 .. N-1, in the enum's order.
template <typename E, size_t N>
struct NameTable {
  std::array<std::string_view, N> words;

  static constexpr size_t size() { return N; }
  constexpr std::string_view operator[](E e) const { return words[static_cast<size_t>(e)]; }
  constexpr std::optional<E> find(std::string_view word) const {
    for (size_t i = 0; i < N; ++i) {
      if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  // No word is empty or used twice.
  constexpr bool unique() const {
    for (size_t i = 0; i < N; ++i) {
      if (words[i].empty()) return false;
      for (size_t j = i + 1; j < N; ++j) {
        if (words[i] == words[j]) return false;
      }
    }
    return true;
  }
};

// An enum value that may also be written as its word where the word is a
// literal (a table of cases, a default): the word is looked up while
// compiling, so a misspelt one does not compile. Converts to the enum, for
// switches and comparisons.
template <typename E, const auto& kWords>
class Named {
 public:
  constexpr Named(E e) : e_(e) {}  // NOLINT: implicit by design
  template <size_t M>
  consteval Named(const char (&word)[M]) : e_(lookup(std::string_view(word, M - 1))) {}  // NOLINT
  constexpr operator E() const { return e_; }  // NOLINT
  constexpr E value() const { return e_; }
  constexpr std::string_view word() const { return kWords[e_]; }
  friend constexpr bool operator==(Named a, Named b) { return a.e_ == b.e_; }
  friend constexpr bool operator==(Named a, E b) { return a.e_ == b; }

 private:
  static consteval E lookup(std::string_view word) {
    const std::optional<E> e = kWords.find(word);
    if (!e) throw "not a word of this set";  // fails the compilation
    return *e;
  }
  E e_;
};

}  // namespace brivel
