// Multi-phrase matcher for the pm family: an Aho-Corasick automaton over
// ASCII-case-folded bytes.
//
// Matching folds ASCII letters of the value and of the phrases; other bytes
// compare exactly. Two forms give the same answers: the deterministic one
// (a full transition table over byte classes) is fastest and suits the
// short argument lists of @pm; the sparse one (trie edges plus failure
// links) keeps memory proportional to the phrase bytes and suits the large
// lists of @pmFromFile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brackwin::operators {

// A trie of byte strings with ordered child maps, state 0 the root: the
// automata of the phrase operators and of the expression pre-filter are
// flattened from it.
using TrieChildren = std::vector<std::map<uint8_t, uint32_t>>;

// Adds `phrase` to the trie, with ASCII letters lowered when `fold` is
// set, and returns the state it ends in. New states are appended, so
// per-state tables are grown to `children.size()` afterwards.
uint32_t TrieInsert(TrieChildren& children, std::string_view phrase, bool fold);

class AhoCorasick {
 public:
  enum class Form { kDeterministic, kSparse };

  struct Match {
    size_t start;
    size_t length;
  };

  // Empty phrases are dropped; an automaton without phrases matches nothing.
  // A phrase list too large for a full table gets the sparse form whatever
  // was asked.
  AhoCorasick(const std::vector<std::string>& phrases, Form form);

  // True when any phrase occurs anywhere in `text`. One pass, no allocation.
  bool Contains(std::string_view text) const;

  // The successive non-overlapping leftmost-longest matches, at most `limit`.
  void FindAll(std::string_view text, size_t limit, std::vector<Match>* out) const;

  size_t StateCount() const { return out_len_.size(); }
  Form form() const { return form_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t Step(uint32_t state, unsigned char byte) const;  // byte already folded

  Form form_;
  size_t max_len_ = 0;
  // Per state.
  std::vector<uint32_t> out_len_;   // length of the phrase ending exactly here, 0 if none
  std::vector<uint32_t> dict_;      // nearest failure-chain state with a phrase, kNone if none
  std::vector<uint8_t> accepting_;  // a phrase ends here or on the failure chain
  // Sparse form: edges of state s are edge_byte_/edge_to_[edge_begin_[s] .. edge_begin_[s+1]).
  std::vector<uint32_t> edge_begin_;
  std::vector<uint8_t> edge_byte_;
  std::vector<uint32_t> edge_to_;
  std::vector<uint32_t> fail_;
  uint32_t root_[256] = {};  // sparse form: the root's full row, where most bytes land
  // Deterministic form: delta_[state * classes_ + class_of_[byte]].
  uint8_t class_of_[256] = {};
  uint32_t classes_ = 0;
  std::vector<uint32_t> delta_;
};

}  // namespace brackwin::operators
