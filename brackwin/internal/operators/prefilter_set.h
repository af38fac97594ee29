// Several expressions' literal pre-filters asked about one text in one
// pass.
//
// Alike rules read the same values through the same transformations, and
// each of their expressions' pre-filters would otherwise scan every value
// on its own: with tens of rules that is tens of passes over each text.
// The set joins the clauses of all its members (the same clause in two
// members is kept once) into one automaton over all their atoms; a pass
// over the text records which clauses it satisfies, and a member passes
// when all of its own are satisfied. The answer for each member is exactly
// its own LiteralPrefilter::MayMatch: its shortest match length, its
// clauses, its escapes and the bytes >= 0x80 that let a text through.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace brackwin::operators {

class LiteralPrefilter;

class PrefilterSet {
 public:
  // At most this many members (one bit each in the answer).
  static constexpr size_t kMaxMembers = 64;

  // The set of `members` (non-null, at most kMaxMembers), or null when its
  // automaton would be too large: the members must then be asked one by
  // one.
  static std::unique_ptr<PrefilterSet> Build(const std::vector<const LiteralPrefilter*>& members);

  // Bit m set when members[m]->MayMatch(text) would be true. One pass, no
  // allocation.
  uint64_t MayMatch(std::string_view text) const;

  size_t MemberCount() const { return min_lengths_.size(); }
  size_t ClauseCount() const { return clause_count_; }
  size_t StateCount() const { return states_; }
  size_t MemoryBytes() const;
  // Whether the rows are of two-byte cells (else four-byte ones).
  bool NarrowRows() const { return !narrow_.empty(); }

  PrefilterSet() = default;

 private:
  // At most this many words in a clause bit set (kMaxMembers members of
  // LiteralPrefilter::kMaxClauses clauses each).
  static constexpr size_t kMaxWords = 8;

  // A narrow row's place is counted in units of this many cells.
  static constexpr size_t kNarrowUnit = 4;

  // MayMatch over rows of `Cell` cells with clause bit sets of `kWords`
  // words.
  template <typename Cell>
  uint64_t MatchWords(std::string_view text) const;
  template <typename Cell, uint32_t kWords>
  uint64_t Match(std::string_view text) const;

  size_t states_ = 0;
  size_t clause_count_ = 0;
  uint32_t words_ = 0;  // words of a clause bit set
  size_t min_length_ = 0;  // the shortest of the members' shortest matches
  size_t max_min_length_ = 0;  // the longest of them
  uint32_t classes_ = 0;
  uint8_t class_of_[256] = {};
  // One row a state: the successors' places by class, then from cell
  // out_at_ the clauses that the state's phrase (or one on its failure
  // chain) satisfies, words_ words (copied as they lie in memory). The
  // scan takes every state's output without a test, which costs less
  // than telling the states that have one apart when short atoms make
  // most of them so, and reads it from the row it has just loaded. The
  // rows are two-byte cells (narrow_) where every row's place, in units
  // of kNarrowUnit cells, fits in one, and four-byte cells holding row
  // offsets (table_) otherwise; the other is empty. sink_ is the place of
  // the row reached on a lead byte of a character RE2 pairs with an
  // ASCII letter (see literal_prefilter.h), which it never leaves; other
  // bytes >= 0x80 lead to a row that is the root's, with the clauses such
  // a byte meets as its output.
  uint32_t out_at_ = 0;
  uint32_t sink_ = 0;
  std::vector<uint16_t> narrow_;
  std::vector<uint32_t> table_;
  // Member m, words_ words from m * words_: the clauses it needs; and its
  // shortest match.
  std::vector<uint64_t> needs_;
  std::vector<size_t> min_lengths_;
  // Member m, words_ words from m * words_: its escape clause (a text that
  // satisfies it passes whatever the others say), if it has one.
  std::vector<uint64_t> escapes_;
  // By clause (words_ * 64 of them): the members whose key it is (the one
  // clause of its needs chosen as the least often met) or whose escape
  // clause it is. A member none of whose key and escape is met fails.
  std::vector<uint64_t> keyed_;
};

}  // namespace brackwin::operators
