// A cheap necessary condition in front of a regular expression.
//
// Most values the rules inspect are short and benign ("42", "en", a cookie)
// and most expressions cannot match them; proving that with RE2 costs a
// full search per value. At compile time RE2's own prefilter analysis
// (FilteredRE2) yields literal substrings ("atoms") and a boolean
// condition over them that every matching text satisfies. From it we keep
// a few clauses, each a set of atoms of which at least one must occur in
// any text the expression matches, and test them in one pass of a small
// automaton, after a text shorter than any match has been turned away. When a clause fails, the expression cannot match and RE2
// need not run; in every other case it runs exactly as before.
//
// The atoms are lowercase; they are searched with ASCII case folding,
// which is what RE2's folding amounts to on ASCII text. Unicode case
// folding maps two non-ASCII characters onto ASCII letters (the Kelvin
// sign is a "k", the long s an "s"), and RE2's analysis writes the
// dotted capital I as "i", so a text with the first byte of any of them
// always passes. Atoms with a byte >= 0x80 are not searched: any byte
// >= 0x80 meets their clauses, and only those.
//
// Expressions whose literals are single letters because a few punctuation
// bytes may stand between any two (shell evasion) get their clauses from
// the expression restricted to texts without those bytes (see
// restricted_pattern.h): a text holding one of the "escape" bytes passes
// as a non-ASCII one does, every other text must meet those clauses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace brackwin::operators {

class LiteralPrefilter {
 public:
  // In Clauses(), the atom met by any byte >= 0x80.
  static constexpr std::string_view kAnyWide = "\x80";

  // At most this many clauses are kept (one bit each).
  static constexpr size_t kMaxClauses = 8;

  // The condition for `re` (a compiled UTF-8 expression), or null when no
  // useful one exists: the expression must then always run.
  static std::unique_ptr<LiteralPrefilter> Build(const re2::RE2& re);

  // Builds the automaton for explicit clauses (lowercase atoms). An atom
  // with a byte >= 0x80 stands for any such byte (kAnyWide among the
  // clauses kept); a clause with an empty atom, or with none, is dropped
  // (it says nothing). Null when none remain.
  // Every text that holds one of the ASCII bytes in `escapes` passes; the
  // atoms holding one are left out too, and a clause of such atoms only is
  // met by no other text. With escapes and no clauses at all, only texts
  // with an escape pass.
  static std::unique_ptr<LiteralPrefilter> FromClauses(
      const std::vector<std::vector<std::string>>& clauses, std::string_view escapes = {});

  // False only when the expression cannot match anywhere in `text` (nor,
  // therefore, in any part of it). One pass, no allocation.
  bool MayMatch(std::string_view text) const {
    if (text.size() < min_length_) return false;
    if (probe_count_ != 0 && !ProbeHits(text)) return false;
    return offsets_ ? Scan<true>(text) : Scan<false>(text);
  }

  size_t ClauseCount() const { return clause_count_; }
  // The clauses tested (folded ASCII atoms, each clause sorted) and the
  // shortest possible match: with them PrefilterSet asks several
  // pre-filters at once.
  const std::vector<std::vector<std::string>>& Clauses() const { return clauses_; }
  // Bytes that let a text through whatever the clauses say (sorted; most
  // pre-filters have none).
  const std::string& Escapes() const { return escapes_; }
  size_t MinLength() const { return min_length_; }
  // Bytes of the quick test that runs before the automaton (0: none).
  size_t ProbeByteCount() const { return probe_count_; }
  size_t StateCount() const { return states_; }
  size_t MemoryBytes() const {
    size_t atoms = 0;
    for (const auto& clause : clauses_) {
      for (const auto& atom : clause) atoms += sizeof(atom) + (atom.capacity() > 15 ? atom.capacity() : 0);
    }
    return table_.capacity() * sizeof(uint16_t) + sizeof(*this) + atoms;
  }

  LiteralPrefilter() = default;

 private:
  // The automaton for normalised clauses (folded ASCII atoms, at most
  // kMaxClauses); null when it would be too large.
  static std::unique_ptr<LiteralPrefilter> Assemble(const std::vector<std::vector<std::string>>& clauses,
                                                    std::string_view escapes);

  // The quick test: false when `text` is ASCII and holds none of the
  // probe bytes, the first bytes (in either case) of every atom of one
  // clause, which then cannot be satisfied. Sixteen bytes a step.
  bool ProbeHits(std::string_view text) const;

  // Out of line: the callers' quick exits above then need no frame.
  template <bool kOffsets>
  [[gnu::noinline]] bool Scan(std::string_view text) const {
    const uint16_t* table = table_.data();
    const uint32_t classes = classes_;
    const uint32_t stride = classes_ + 1;
    const uint32_t marked = marked_;
    uint32_t s = 0;  // the current state (its row offset when kOffsets)
    uint8_t seen = 0;
    // One step; true once every clause is satisfied.
    auto step = [&](unsigned char ch) {
      s = table[(kOffsets ? s : s * stride) + class_of_[ch]];
      if (s < marked) return false;
      seen |= static_cast<uint8_t>(table[(kOffsets ? s : s * stride) + classes]);
      return seen == full_;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Four bytes a round: long bodies are scanned by many expressions.
    for (; end - p >= 4; p += 4) {
      if (step(p[0]) || step(p[1]) || step(p[2]) || step(p[3])) return true;
    }
    for (; p < end; ++p) {
      if (step(*p)) return true;
    }
    return false;
  }

  size_t clause_count_ = 0;
  std::vector<std::vector<std::string>> clauses_;
  std::string escapes_;
  size_t states_ = 0;
  size_t min_length_ = 0;  // bytes of the shortest possible match
  uint8_t full_ = 0;  // every clause satisfied
  uint32_t classes_ = 0;
  uint8_t class_of_[256] = {};
  // Rows of classes_ + 1 cells per state: the successor on each byte
  // class, then the clauses satisfied on reaching the state (by its phrase
  // or one on its failure chain). Successors are row offsets when they fit
  // in 16 bits (offsets_), state numbers otherwise. States from marked_ on
  // (in the same unit) satisfy some clause; the last one is a sink,
  // reached on an escape or a lead byte of a character RE2 pairs with an
  // ASCII letter, that satisfies all. Other bytes >= 0x80 lead to the one before it,
  // which is the root but for its mask.
  bool offsets_ = false;
  uint32_t marked_ = 0;
  std::vector<uint16_t> table_;
  // The clause with the fewest distinct first bytes, when they are few,
  // gives the quick test; unused slots repeat the first byte.
  static constexpr size_t kMaxProbeBytes = 4;
  uint8_t probe_count_ = 0;
  alignas(16) uint8_t probe_[kMaxProbeBytes][16] = {};
};

// The byte classes of a folded-literal automaton: every ASCII byte that
// `used` marks gets a class of its own from kFirstAsciiClass up, capitals
// share their letter's, other ASCII bytes are class 0. Bytes above 0x7F
// are kWideClass, but for the lead bytes of the characters RE2 pairs
// with ASCII letters, which are kSinkClass (the state every text passes
// from). Returns the number of classes.
constexpr uint8_t kSinkClass = 1;
constexpr uint8_t kWideClass = 2;
constexpr uint8_t kFirstAsciiClass = 3;
uint32_t FoldedByteClasses(const std::array<bool, 256>& used, uint8_t (&class_of)[256]);

}  // namespace brackwin::operators
