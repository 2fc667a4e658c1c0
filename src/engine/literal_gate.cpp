#include "engine/literal_gate.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/cpu.hpp"

namespace brivel::engine {
namespace {

// The bytes of the atoms, and those of every folding character when the
// gate counts bytes one by one.
ByteSet readBytes(const std::vector<std::string>& atoms, bool foldBytes) {
  std::string bytes;
  for (const std::string& a : atoms) bytes += a;
  if (foldBytes) {
    for (const LiteralGate::Fold& f : LiteralGate::kFoldedOntoASCII) bytes += f.utf8;
  }
  return ByteSet(bytes);
}

// Bytes of lower-cased HTML, JSON and prose, most common first; what is not
// listed is rarer still. Atoms are looked for by rare byte pairs, so that
// the vectorised search stops as seldom as possible.
constexpr std::string_view kByCommonness =
    " etaoinsrhldcum\"<>=/.,:-_0123456789pvfgwyb\n\t'()[]{};&kx!?@#%*+$|^~`\\jzq";

double commonness(char c) {
  const size_t at = kByCommonness.find(c);
  return at == std::string_view::npos ? 0 : static_cast<double>(kByCommonness.size() - at);
}

// How often a pair is expected to stop the search: byte frequencies fall
// off much faster than their rank, hence the squares.
double pairCost(char a, char b) {
  const double ca = commonness(a);
  const double cb = commonness(b);
  // A "q" is nearly always followed by "u": that pair is as common as its q.
  if (a == 'q' && b == 'u') return (1 + ca * ca) * 1000;
  return (1 + ca * ca) * (1 + cb * cb);
}

bool holds(const std::string& atom, std::array<char, 2> pair) {
  for (size_t k = 0; k + 1 < atom.size(); ++k) {
    if (atom[k] == pair[0] && atom[k + 1] == pair[1]) return true;
  }
  return false;
}

// Up to four byte pairs such that every atom holds at least one, picked one
// at a time by expected stops per atom covered, or (when that needs more
// than four) by atoms covered first; empty when neither fits.
std::vector<std::array<char, 2>> chooseAnchors(const std::vector<std::string>& atoms, bool coverFirst) {
  std::vector<std::array<char, 2>> anchors;
  std::vector<bool> covered(atoms.size(), false);
  for (;;) {
    std::vector<std::array<char, 2>> candidates;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (covered[i]) continue;
      for (size_t k = 0; k + 1 < atoms[i].size(); ++k) candidates.push_back({atoms[i][k], atoms[i][k + 1]});
    }
    if (candidates.empty()) return anchors;
    if (anchors.size() == LiteralGate::kMaxAnchors)
      return coverFirst ? decltype(anchors){} : chooseAnchors(atoms, true);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::array<char, 2> best{};
    size_t bestCover = 0;
    double bestCost = -1;
    for (const auto& pair : candidates) {
      size_t cover = 0;
      for (size_t i = 0; i < atoms.size(); ++i) cover += !covered[i] && holds(atoms[i], pair) ? 1 : 0;
      const double cost = pairCost(pair[0], pair[1]) / static_cast<double>(cover);
      const bool better = coverFirst ? cover > bestCover || (cover == bestCover && cost < bestCost) : cost < bestCost;
      if (bestCost < 0 || better) {
        best = pair;
        bestCover = cover;
        bestCost = cost;
      }
    }
    anchors.push_back(best);
    for (size_t i = 0; i < atoms.size(); ++i) covered[i] = covered[i] || holds(atoms[i], best);
  }
}

}  // namespace

std::unique_ptr<LiteralGate> LiteralGate::Build(const std::vector<std::string>& patterns, const RE2::Options& opts) {
  if (patterns.empty()) return nullptr;
  re2::FilteredRE2 filter(3);
  for (const std::string& p : patterns) {
    int id = 0;
    if (filter.Add(p, opts, &id) != RE2::NoError) return nullptr;
  }
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  // With no atom found, a pattern that needs none is still a candidate.
  std::vector<int> unconditional;
  filter.AllPotentials({}, &unconditional);
  if (!unconditional.empty() || atoms.empty()) return nullptr;
  for (const std::string& a : atoms) {
    if (a.size() < 2 || std::any_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return nullptr;
    }
  }
  auto anchors = chooseAnchors(atoms, false);
  if (anchors.empty()) return nullptr;
  std::unique_ptr<LiteralGate> g(new LiteralGate());
  g->filter_ = std::move(filter);
  g->atoms_ = std::move(atoms);
  g->anchors_ = std::move(anchors);
  g->atomAnchors_ = g->anchors_.size();
  g->reads_ = readBytes(g->atoms_, false);
  for (const Fold& f : kFoldedOntoASCII) {
    if (std::none_of(g->atoms_.begin(), g->atoms_.end(),
                     [&](const std::string& a) { return a.find(f.letter) != std::string::npos; })) {
      continue;
    }
    g->anchors_.push_back({f.utf8[f.utf8.size() - 2], f.utf8.back()});
    g->folds_.push_back(f.utf8);
  }
  for (size_t i = 0; i < g->atoms_.size(); ++i) {
    const std::string& a = g->atoms_[i];
    for (size_t k = 0; k < g->atomAnchors_; ++k) {
      for (size_t off = 0; off + 1 < a.size(); ++off) {
        if (a[off] == g->anchors_[k][0] && a[off + 1] == g->anchors_[k][1]) {
          g->places_[k].push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(off)});
        }
      }
    }
  }
  return g;
}

void LiteralGate::verify(std::string_view text, size_t k, size_t p, std::vector<bool>& seen,
                         std::vector<int>& found) const {
  for (const Place& place : places_[k]) {
    const std::string& a = atoms_[place.atom];
    if (seen[place.atom] || p < place.offset || p - place.offset + a.size() > text.size()) continue;
    const char* at = text.data() + p - place.offset;
    // The ends differ for most near misses: no call for those.
    if (at[0] != a.front() || at[a.size() - 1] != a.back() || std::memcmp(at, a.data(), a.size()) != 0) continue;
    seen[place.atom] = true;
    found.push_back(static_cast<int>(place.atom));
  }
}

namespace {

using Pairs = std::vector<std::array<char, 2>>;
constexpr size_t kMaxPairs = LiteralGate::kMaxAnchors + std::size(LiteralGate::kFoldedOntoASCII);

// The vectorised pair searches: onPair(k, p) for every position p where the
// pair of anchor k starts, in order of blocks; they stop early when onPair
// answers false (npos) and otherwise return where the byte-wise search of
// the rest begins. Hits are rare, so each tests 64 bytes before branching.
#ifdef __SSE2__
template <typename OnPair>
size_t pairSearchSSE2(std::string_view text, const Pairs& anchors, OnPair&& onPair) {
  __m128i first[kMaxPairs];
  __m128i second[kMaxPairs];
  for (size_t k = 0; k < anchors.size(); ++k) {
    first[k] = _mm_set1_epi8(anchors[k][0]);
    second[k] = _mm_set1_epi8(anchors[k][1]);
  }
  // Pairs starting in [at, at + 16): the block and the block one byte on.
  const auto pairsAt = [&](size_t at, unsigned* masks) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + 1));
    unsigned any = 0;
    for (size_t k = 0; k < anchors.size(); ++k) {
      masks[k] = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first[k]), _mm_cmpeq_epi8(b, second[k]))));
      any |= masks[k];
    }
    return any;
  };
  unsigned masks[4][kMaxPairs] = {};
  size_t i = 0;
  for (; i + 65 <= text.size(); i += 64) {
    if ((pairsAt(i, masks[0]) | pairsAt(i + 16, masks[1]) | pairsAt(i + 32, masks[2]) | pairsAt(i + 48, masks[3])) == 0)
      continue;
    for (size_t block = 0; block < 4; ++block) {
      for (size_t k = 0; k < anchors.size(); ++k) {
        for (unsigned m = masks[block][k]; m != 0; m &= m - 1) {
          if (!onPair(k, i + 16 * block + static_cast<size_t>(__builtin_ctz(m)))) return std::string_view::npos;
        }
      }
    }
  }
  return i;
}
#endif

#ifdef BRIVEL_AVX2_TARGET
// The same 32 bytes at a time, for processors that have AVX2 (chosen once at
// run time; the build targets the x86-64 baseline).
template <typename OnPair>
__attribute__((target("avx2"))) size_t pairSearchAVX2(std::string_view text, const Pairs& anchors,
                                                       OnPair&& onPair) {
  __m256i first[kMaxPairs];
  __m256i second[kMaxPairs];
  for (size_t k = 0; k < anchors.size(); ++k) {
    first[k] = _mm256_set1_epi8(anchors[k][0]);
    second[k] = _mm256_set1_epi8(anchors[k][1]);
  }
  const auto pairsAt = [&](size_t at, unsigned* masks) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + 1));
    unsigned any = 0;
    for (size_t k = 0; k < anchors.size(); ++k) {
      masks[k] = static_cast<unsigned>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first[k]), _mm256_cmpeq_epi8(b, second[k]))));
      any |= masks[k];
    }
    return any;
  };
  unsigned masks[2][kMaxPairs] = {};
  size_t i = 0;
  for (; i + 65 <= text.size(); i += 64) {
    if ((pairsAt(i, masks[0]) | pairsAt(i + 32, masks[1])) == 0) continue;
    for (size_t block = 0; block < 2; ++block) {
      for (size_t k = 0; k < anchors.size(); ++k) {
        for (unsigned m = masks[block][k]; m != 0; m &= m - 1) {
          if (!onPair(k, i + 32 * block + static_cast<size_t>(__builtin_ctz(m)))) return std::string_view::npos;
        }
      }
    }
  }
  return i;
}
#endif

}  // namespace

std::optional<std::vector<int>> LiteralGate::FindAtoms(std::string_view text) const {
  // Typical text stops the search every few hundred bytes at most.
  const size_t maxStops = 64 + text.size() / 32;
  size_t stops = 0;
  std::vector<int> found;
  std::vector<bool> seen(atoms_.size(), false);
  const auto onPair = [&](size_t k, size_t p) {
    if (++stops > maxStops) return false;
    if (k < atomAnchors_) {
      verify(text, k, p, seen, found);
      return true;
    }
    // A character that RE2 may match for an atom's letter: rare enough in
    // real text that the automaton can decide it.
    const std::string_view fold = folds_[k - atomAnchors_];
    return p + 2 < fold.size() || text.substr(p + 2 - fold.size(), fold.size()) != fold;
  };
  size_t i = 0;
#ifdef BRIVEL_AVX2_TARGET
  if (cpu::UseAVX2()) {
    i = pairSearchAVX2(text, anchors_, onPair);
  } else
#endif
  {
#ifdef __SSE2__
    i = pairSearchSSE2(text, anchors_, onPair);
#endif
  }
  if (i == std::string_view::npos) return std::nullopt;
  for (; i + 1 < text.size(); ++i) {
    for (size_t k = 0; k < anchors_.size(); ++k) {
      if (text[i] != anchors_[k][0] || text[i + 1] != anchors_[k][1]) continue;
      if (!onPair(k, i)) return std::nullopt;
    }
  }
  return found;
}

bool LiteralGate::MayMatch(std::string_view text) const {
  const auto found = FindAtoms(text);
  if (!found) return true;
  if (found->empty()) return false;
  std::vector<int> candidates;
  filter_.AllPotentials(*found, &candidates);
  return !candidates.empty();
}

std::unique_ptr<ByteGate> ByteGate::Build(const std::vector<std::string>& patterns, const RE2::Options& opts) {
  if (patterns.empty()) return nullptr;
  std::unique_ptr<ByteGate> g(new ByteGate());
  for (const std::string& p : patterns) {
    int id = 0;
    if (g->filter_.Add(p, opts, &id) != RE2::NoError) return nullptr;
  }
  g->filter_.Compile(&g->atoms_);
  g->reads_ = readBytes(g->atoms_, true);
  std::vector<int> unconditional;
  g->filter_.AllPotentials({}, &unconditional);
  if (!unconditional.empty() || g->atoms_.empty()) return nullptr;
  for (const std::string& a : g->atoms_) {
    Bytes bytes{};
    for (char c : a) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) return nullptr;
      bytes[b >> 6] |= uint64_t{1} << (b & 63);
    }
    g->atomBytes_.push_back(bytes);
  }
  for (size_t i = 0; i < g->atoms_.size(); ++i) {
    std::vector<int> candidates;
    g->filter_.AllPotentials({static_cast<int>(i)}, &candidates);
    if (!candidates.empty()) g->sufficient_.push_back(g->atomBytes_[i]);
  }
  return g;
}

bool ByteGate::MayMatch(std::string_view text) const {
  // Which byte values the text holds: a store per byte, eight bytes a turn.
  std::array<uint8_t, 256> present{};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto has = [&](const Bytes& want) {
    for (size_t w = 0; w < 4; ++w) {
      for (uint64_t m = want[w]; m != 0; m &= m - 1) {
        if (present[w * 64 + static_cast<size_t>(__builtin_ctzll(m))] == 0) return false;
      }
    }
    return true;
  };
  auto anySufficient = [&] { return std::any_of(sufficient_.begin(), sufficient_.end(), has); };
  // A text that holds the bytes of an atom sufficient on its own is decided
  // as soon as that is seen: large pages and documents mostly do, early.
  constexpr size_t kChunk = 1024;
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t end = std::min(n, at + kChunk);
    size_t i = at;
    for (; i + 8 <= end; i += 8) {
      present[p[i]] = 1;
      present[p[i + 1]] = 1;
      present[p[i + 2]] = 1;
      present[p[i + 3]] = 1;
      present[p[i + 4]] = 1;
      present[p[i + 5]] = 1;
      present[p[i + 6]] = 1;
      present[p[i + 7]] = 1;
    }
    for (; i < end; ++i) present[p[i]] = 1;
    if (anySufficient()) return true;
  }
  // The characters RE2 matches for an atom's letter stand for it.
  for (const LiteralGate::Fold& f : LiteralGate::kFoldedOntoASCII) {
    bool all = true;
    for (char c : f.utf8) all = all && present[static_cast<unsigned char>(c)] != 0;
    if (all) present[static_cast<unsigned char>(f.letter)] = 1;
  }
  if (anySufficient()) return true;
  std::vector<int> found;
  for (size_t i = 0; i < atoms_.size(); ++i) {
    if (has(atomBytes_[i])) found.push_back(static_cast<int>(i));
  }
  if (found.empty()) return false;
  std::vector<int> candidates;
  filter_.AllPotentials(found, &candidates);
  return !candidates.empty();
}

}  // namespace brivel::engine
