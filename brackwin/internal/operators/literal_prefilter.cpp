#include "brackwin/internal/operators/literal_prefilter.h"

#include "brackwin/internal/operators/aho_corasick.h"

#include "brackwin/internal/operators/required_bytes.h"
#include "brackwin/internal/operators/restricted_pattern.h"
#include "brackwin/internal/operators/text_util.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brackwin::operators {
namespace {

// Greedy rounds that look for another clause; each one costs a few
// prefilter evaluations per atom at compile time only.
constexpr size_t kClauseRounds = 6;
// RE2 drops atoms shorter than this (its default is 3); short ones still
// tell a lot about short values.
constexpr int kMinAtomLength = 1;
// Largest table kept for one expression.
constexpr size_t kMaxTableBytes = size_t(64) << 10;
// Clauses of required bytes added after the literal ones.
constexpr size_t kByteClauses = 3;
// The bytes a shell skips between the letters of a command word, as the
// command-injection signatures allow them: quotes, `)`, `[`, `\` and `$`
// (the start of an empty expansion). Benign values rarely hold any.
constexpr std::string_view kEvasionBytes = "\"$'()[\\";
// How many times fewer texts, by the estimate below, a restricted
// pre-filter must let through to replace the plain one.
constexpr double kRestrictedGain = 2;
// Expressions shorter than this are not restricted: the evasion the
// restriction reads through spells out long lists of words, and the
// analysis costs loading time for every weak expression it is tried on.
constexpr size_t kMinRestrictedPattern = 512;

unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The first bytes of the only characters that RE2 pairs with ASCII
// letters: the Kelvin sign (U+212A, "k") and the long s (U+017F, "s"),
// which case folding matches, and the dotted capital I (U+0130), whose
// lowercase "i" RE2's literal analysis writes in its atoms. A text with
// one passes every clause.
constexpr int kKelvinLead = 0xE2;
constexpr int kLongSLead = 0xC5;
constexpr int kDottedILead = 0xC4;

// Probes the expression's prefilter: true when it lets a text through in
// which exactly the atoms flagged in `present` occur.
class Probe {
 public:
  explicit Probe(const re2::FilteredRE2& f) : f_(f) {}
  bool Passes(const std::vector<char>& present) {
    ids_.clear();
    for (size_t i = 0; i < present.size(); ++i) {
      if (present[i]) ids_.push_back(static_cast<int>(i));
    }
    f_.AllPotentials(ids_, &out_);
    return !out_.empty();
  }

 private:
  const re2::FilteredRE2& f_;
  std::vector<int> ids_;
  std::vector<int> out_;
};

// Clauses of literals from RE2's prefilter analysis; none when it has no
// useful condition.
std::vector<std::vector<std::string>> LiteralClauses(const re2::RE2& re) {
  re2::FilteredRE2 filter(kMinAtomLength);
  int id = 0;
  if (filter.Add(re.pattern(), re.options(), &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  if (atoms.empty()) return {};

  Probe probe(filter);
  const size_t n = atoms.size();
  // A prefilter that passes a text without any atom filters nothing; one
  // that rejects even a text with all atoms is not trusted.
  if (probe.Passes(std::vector<char>(n, 0)) || !probe.Passes(std::vector<char>(n, 1))) {
    return {};
  }

  // The condition is monotone in the atoms present. A set C of atoms is a
  // clause (some atom of C occurs in every text that passes) exactly when
  // a text with every atom except those of C is rejected. Start from all
  // atoms and drop each one that the rejection does not need; atoms that
  // earlier clauses used, then useless ones (empty, non-ASCII), then short
  // ones go first, so that the clauses differ and favour long literals.
  std::vector<char> used(n, 0);
  std::vector<std::vector<std::string>> clauses;
  std::vector<std::vector<char>> seen_sets;
  for (size_t round = 0; round < kClauseRounds; ++round) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    auto rank = [&](size_t i) {
      const bool useless = atoms[i].empty() || !IsAscii(atoms[i]);
      return std::make_tuple(!used[i], !useless, atoms[i].size());
    };
    // Ties by index, as a stable sort would leave them (whose scratch
    // buffer trips AddressSanitizer's new/free pairing check here).
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return std::make_pair(rank(a), a) < std::make_pair(rank(b), b); });
    std::vector<char> in_clause(n, 1);
    std::vector<char> present(n, 0);  // complement of in_clause
    for (size_t i : order) {
      present[i] = 1;
      if (probe.Passes(present)) {
        present[i] = 0;  // needed: keep it in the clause
      } else {
        in_clause[i] = 0;
      }
    }
    if (std::find(seen_sets.begin(), seen_sets.end(), in_clause) != seen_sets.end()) break;
    seen_sets.push_back(in_clause);
    std::vector<std::string> clause;
    for (size_t i = 0; i < n; ++i) {
      if (in_clause[i]) {
        clause.push_back(atoms[i]);
        used[i] = 1;
      }
    }
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

// Single bytes the match needs (few clauses, cheap), then the literals.
std::vector<std::vector<std::string>> AllClauses(const re2::RE2& re, const RequiredBytes& required) {
  std::vector<std::vector<std::string>> clauses;
  for (const ByteSet& set : required.clauses) {
    std::vector<std::string> clause;
    for (size_t b = 0; b < set.size(); ++b) {
      if (set[b]) clause.emplace_back(1, static_cast<char>(b));
    }
    clauses.push_back(std::move(clause));
  }
  for (auto& clause : LiteralClauses(re)) clauses.push_back(std::move(clause));
  return clauses;
}

// A rough share of ordinary texts that a pre-filter lets through, only to
// compare two of them.
double PassEstimate(const LiteralPrefilter* pf) {
  if (pf == nullptr) return 1;
  double pass = 1;
  for (const auto& clause : pf->Clauses()) pass = std::min(pass, ClauseOdds(clause));
  for (char c : pf->Escapes()) pass += AtomOdds(std::string_view(&c, 1)) / 4;
  return std::min(pass, 1.0);
}

// The pre-filter of `re` restricted to texts without the evasion bytes,
// which let every text with one of them through; null when the
// restriction is not understood or gives nothing.
std::unique_ptr<LiteralPrefilter> RestrictedPrefilter(const re2::RE2& re) {
  ByteSet excluded;
  for (char c : kEvasionBytes) excluded.set(static_cast<unsigned char>(c));
  const auto restricted = RestrictPattern(re.pattern(), excluded);
  if (!restricted) return nullptr;
  // Only a text with an escape may match.
  if (restricted->never) return LiteralPrefilter::FromClauses({}, kEvasionBytes);
  // The words the restriction spelt out, which hold what RE2's analysis
  // would find there, and the bytes it needs; the most selective first,
  // as only so many are kept.
  std::vector<std::vector<std::string>> clauses = restricted->clauses;
  for (const ByteSet& set : ReadRequiredBytes(restricted->pattern, kByteClauses).clauses) {
    std::vector<std::string> clause;
    for (size_t b = 0; b < set.size(); ++b) {
      if (set[b]) clause.emplace_back(1, static_cast<char>(b));
    }
    clauses.push_back(std::move(clause));
  }
  std::vector<std::pair<double, size_t>> rank;
  for (size_t i = 0; i < clauses.size(); ++i) rank.emplace_back(ClauseOdds(clauses[i]), i);
  std::sort(rank.begin(), rank.end());  // ties by index (no stable sort: see above)
  std::vector<std::vector<std::string>> ranked;
  for (const auto& [odds, i] : rank) ranked.push_back(std::move(clauses[i]));
  return LiteralPrefilter::FromClauses(ranked, kEvasionBytes);
}

}  // namespace

std::unique_ptr<LiteralPrefilter> LiteralPrefilter::Build(const re2::RE2& re) {
  if (re.options().encoding() != RE2::Options::EncodingUTF8) return nullptr;
  const RequiredBytes required = ReadRequiredBytes(re.pattern(), kByteClauses);
  auto pf = FromClauses(AllClauses(re, required));
  if (re.pattern().size() >= kMinRestrictedPattern && PassEstimate(pf.get()) * kRestrictedGain > 0.5) {
    auto narrow = RestrictedPrefilter(re);
    if (narrow && PassEstimate(narrow.get()) * kRestrictedGain < PassEstimate(pf.get())) pf = std::move(narrow);
  }
  // The shortest match of the whole expression: texts with an escape
  // meet the expression itself.
  if (pf) pf->min_length_ = required.min_length;
  return pf;
}

std::unique_ptr<LiteralPrefilter> LiteralPrefilter::FromClauses(
    const std::vector<std::vector<std::string>>& clauses, std::string_view escapes) {
  std::string escape_bytes;
  for (char c : escapes) {
    if (static_cast<unsigned char>(c) < 0x80 && escape_bytes.find(c) == std::string::npos) escape_bytes.push_back(c);
  }
  std::sort(escape_bytes.begin(), escape_bytes.end());
  auto escaped = [&](const std::string& atom) { return atom.find_first_of(escape_bytes) != std::string::npos; };
  // Keep the clauses that constrain anything, as folded ASCII atoms.
  std::vector<std::vector<std::string>> kept;
  for (const auto& clause : clauses) {
    if (kept.size() == kMaxClauses) break;
    std::vector<std::string> atoms;
    bool always = false, wide = false;
    for (const auto& atom : clause) {
      if (atom.empty()) always = true;
      // A text holding a non-ASCII atom holds a byte >= 0x80, which meets
      // the clause.
      if (!IsAscii(atom)) wide = true;
      // An atom with an escape is found only in texts that pass anyway.
      if (atom.empty() || !IsAscii(atom) || escaped(atom)) continue;
      std::string folded(atom);
      for (char& c : folded) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
      atoms.push_back(std::move(folded));
    }
    if (wide) atoms.emplace_back(kAnyWide);
    // A clause of escaped atoms only is met by no other text: it stays,
    // without atoms.
    if (always || clause.empty()) continue;
    std::sort(atoms.begin(), atoms.end());
    if (std::find(kept.begin(), kept.end(), atoms) != kept.end()) continue;
    kept.push_back(std::move(atoms));
  }
  // A table beyond the budget goes without its largest clauses.
  for (;;) {
    if (kept.empty() && escape_bytes.empty()) return nullptr;
    auto pf = Assemble(kept, escape_bytes);
    if (!pf || pf->MemoryBytes() <= kMaxTableBytes || kept.size() <= 1) {
      if (pf) {
        pf->clauses_ = std::move(kept);
        pf->escapes_ = std::move(escape_bytes);
      }
      return pf;
    }
    auto bytes = [](const std::vector<std::string>& clause) {
      size_t n = 0;
      for (const auto& atom : clause) n += atom.size();
      return n;
    };
    kept.erase(std::max_element(kept.begin(), kept.end(),
                                [&](const auto& a, const auto& b) { return bytes(a) < bytes(b); }));
  }
}

std::unique_ptr<LiteralPrefilter> LiteralPrefilter::Assemble(
    const std::vector<std::vector<std::string>>& kept, std::string_view escapes) {
  // Trie over the atoms; mask = the clauses whose atom ends here.
  TrieChildren children(1);
  std::vector<uint8_t> mask(1, 0);
  std::array<bool, 256> used{};
  uint8_t wide = 0;  // the clauses any byte >= 0x80 meets
  for (size_t c = 0; c < kept.size(); ++c) {
    for (const auto& atom : kept[c]) {
      if (atom == kAnyWide) {
        wide |= static_cast<uint8_t>(1u << c);
        continue;
      }
      for (char ch : atom) used[static_cast<uint8_t>(ch)] = true;
      const uint32_t s = TrieInsert(children, atom, false);
      mask.resize(children.size(), 0);
      mask[s] |= static_cast<uint8_t>(1u << c);
    }
  }
  // The trie, the state after a byte >= 0x80 and the sink.
  const size_t states = children.size() + 2;
  if (states > UINT16_MAX) return nullptr;  // a very large list: not worth a table

  auto pf = std::make_unique<LiteralPrefilter>();
  pf->clause_count_ = kept.size();
  pf->full_ = static_cast<uint8_t>((1u << kept.size()) - 1);
  const uint32_t classes = FoldedByteClasses(used, pf->class_of_);
  pf->classes_ = classes;
  // No atom holds an escape: each leads to the sink, as bytes >= 0x80 do.
  for (char c : escapes) pf->class_of_[static_cast<uint8_t>(c)] = kSinkClass;

  const auto sink = static_cast<uint32_t>(states - 1);
  const auto after_wide = static_cast<uint32_t>(states - 2);
  mask.resize(states, 0);
  std::vector<uint32_t> delta(states * classes, 0);
  std::vector<uint32_t> fail(states - 2, 0);
  // Breadth first, so that a state's failure row is complete before its own.
  std::vector<uint32_t> order{0};
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t s = order[i];
    uint32_t* row = &delta[size_t(s) * classes];
    if (s != 0) {
      const uint32_t* frow = &delta[size_t(fail[s]) * classes];
      std::copy(frow, frow + classes, row);
      mask[s] |= mask[fail[s]];
    }
    row[kSinkClass] = sink;
    row[kWideClass] = after_wide;
    for (auto [b, child] : children[s]) {
      // The child's failure: where the failure row leads on the same byte
      // (the root's own children fail to the root).
      fail[child] = s == 0 ? 0 : row[pf->class_of_[b]];
      row[pf->class_of_[b]] = child;
      order.push_back(child);
    }
  }
  std::fill(&delta[size_t(sink) * classes], &delta[size_t(sink) * classes] + classes, sink);
  mask[sink] = pf->full_;
  // No ASCII atom spans a byte >= 0x80: after one the scan goes on as
  // from the root.
  std::copy(&delta[0], &delta[classes], &delta[size_t(after_wide) * classes]);
  mask[after_wide] = wide;

  // Renumber so that the states satisfying some clause (the sink among
  // them) come last: the scan then needs one comparison per byte to know
  // whether anything was found. The root keeps 0 (no atom is empty).
  std::vector<uint32_t> id(states);
  uint32_t next_id = 0;
  // (The sink's mask is empty when there are escapes but no clauses.)
  auto is_marked = [&](size_t s) { return mask[s] != 0 || s == sink; };
  for (size_t s = 0; s < states; ++s) {
    if (!is_marked(s)) id[s] = next_id++;
  }
  const uint32_t first_marked = next_id;
  for (size_t s = 0; s < states; ++s) {
    if (is_marked(s)) id[s] = next_id++;
  }
  // Rows of classes_ + 1 cells: the successors, then the state's clause
  // mask. Successors as row offsets save a multiplication per byte when
  // they fit in 16 bits.
  const size_t stride = classes + 1;
  pf->states_ = states;
  pf->offsets_ = states * stride <= UINT16_MAX;
  const size_t unit = pf->offsets_ ? stride : 1;
  pf->marked_ = static_cast<uint32_t>(first_marked * unit);
  pf->table_.assign(states * stride, 0);
  for (size_t s = 0; s < states; ++s) {
    uint16_t* row = &pf->table_[id[s] * stride];
    for (size_t c = 0; c < classes; ++c) row[c] = static_cast<uint16_t>(id[delta[s * classes + c]] * unit);
    row[classes] = mask[s];
  }

  // The quick test: every atom of a clause starts with one of its first
  // bytes, so a text without any of them (and without non-ASCII bytes,
  // which the automaton lets through) fails that clause.
  std::vector<uint8_t> best;
  for (const auto& clause : kept) {
    std::array<bool, 256> first{};
    for (const auto& atom : clause) {
      const auto b = static_cast<uint8_t>(atom[0]);
      first[b] = true;
      if (b >= 'a' && b <= 'z') first[b - 32] = true;
    }
    std::vector<uint8_t> bytes;
    for (int b = 0; b < 256; ++b) {
      if (first[b]) bytes.push_back(static_cast<uint8_t>(b));
    }
    if (bytes.size() <= kMaxProbeBytes && (best.empty() || bytes.size() < best.size())) best = std::move(bytes);
  }
  if (!escapes.empty()) best.clear();  // a text with an escape must pass
  pf->probe_count_ = static_cast<uint8_t>(best.size());
  for (size_t k = 0; k < kMaxProbeBytes && !best.empty(); ++k) {
    std::memset(pf->probe_[k], k < best.size() ? best[k] : best[0], sizeof(pf->probe_[k]));
  }
  return pf;
}

bool LiteralPrefilter::ProbeHits(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(probe_[0]));
  const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(probe_[1]));
  const __m128i b2 = _mm_load_si128(reinterpret_cast<const __m128i*>(probe_[2]));
  const __m128i b3 = _mm_load_si128(reinterpret_cast<const __m128i*>(probe_[3]));
  static_assert(kMaxProbeBytes == 4);
  // A lane's top bit is set for a non-ASCII byte and for a probe byte.
  auto hit = [&](__m128i v) {
    const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)));
    return _mm_movemask_epi8(_mm_or_si128(eq, v)) != 0;
  };
  if (n < 16) {
    // Zero padding: a zero probe byte only lets more texts through.
    alignas(16) unsigned char buf[16] = {};
    std::memcpy(buf, p, n);
    return hit(_mm_load_si128(reinterpret_cast<const __m128i*>(buf)));
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (hit(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
  }
  // The last, overlapping block.
  return i < n && hit(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
#else
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x80) return true;
    for (size_t k = 0; k < probe_count_; ++k) {
      if (c == probe_[k][0]) return true;
    }
  }
  return false;
#endif
}

uint32_t FoldedByteClasses(const std::array<bool, 256>& used, uint8_t (&class_of)[256]) {
  uint32_t classes = kFirstAsciiClass;
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      class_of[b] = (b == kKelvinLead || b == kLongSLead || b == kDottedILead) ? kSinkClass : kWideClass;
    } else if (used[b]) {
      class_of[b] = static_cast<uint8_t>(classes++);
    } else {
      class_of[b] = 0;
    }
  }
  for (int b = 'A'; b <= 'Z'; ++b) class_of[b] = class_of[b + 32];
  return classes;
}

}  // namespace brackwin::operators
