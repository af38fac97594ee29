// Multi-phrase matcher for the pm family: an Aho-Corasick automaton over
// ASCII-case-folded bytes.
//
// Matching folds ASCII letters of the value and of the phrases; other bytes
// compare exactly. The states nearest the root, where nearly every byte of
// a benign value is read, get full transition rows over byte classes; the
// states below them keep their trie edges plus failure links, so that
// memory stays proportional to the phrase bytes for large lists. Both kinds
// of state give the same answers; they differ only in speed and memory.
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
  // How much of the automaton gets full rows. kDeterministic: all of it,
  // unless the list is huge (the short argument lists of @pm). kSparse: the
  // states closest to the root, within a small per-automaton budget (the
  // large lists of @pmFromFile).
  enum class Form { kDeterministic, kSparse };

  struct Match {
    size_t start;
    size_t length;
  };

  // Empty phrases are dropped; an automaton without phrases matches nothing.
  // At most `max_dense_states` states get full rows (the root always does);
  // the default leaves that to the form.
  AhoCorasick(const std::vector<std::string>& phrases, Form form, size_t max_dense_states = SIZE_MAX);

  // True when any phrase occurs anywhere in `text`. One pass, no allocation.
  bool Contains(std::string_view text) const;

  // The successive non-overlapping leftmost-longest matches, at most `limit`.
  void FindAll(std::string_view text, size_t limit, std::vector<Match>* out) const;

  size_t StateCount() const { return out_len_.size(); }
  // States with a full row (the rest are sparse).
  size_t DenseStateCount() const { return dense_states_; }
  // kDeterministic when every state has a full row.
  Form form() const { return dense_states_ == StateCount() ? Form::kDeterministic : Form::kSparse; }
  // Bytes of the matching tables (not counting the object itself).
  size_t MemoryBytes() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // A state is named by a code. A state with a full row has the offset of
  // its row in table_ as its code: the non-accepting ones first (codes
  // below marked_), then the accepting ones (below dense_cells_). A sparse
  // state j has code dense_cells_ + j. The root has code 0, so the hot loop
  // needs one comparison per byte to know that nothing more is to be done.
  uint32_t Next(uint32_t code, unsigned char byte) const {
    return code < dense_cells_ ? table_[code + class_of_[byte]] : SparseNext(code - dense_cells_, byte);
  }
  // The successor of sparse state j on `byte`, through its failure chain.
  uint32_t SparseNext(uint32_t j, unsigned char byte) const;
  // True when a phrase ends at the state (or on its failure chain).
  bool Accepting(uint32_t code) const {
    return code >= marked_ && (code < dense_cells_ || sparse_accepting_[code - dense_cells_]);
  }
  // The state's index into out_len_ and dict_.
  uint32_t Index(uint32_t code) const {
    return code < dense_cells_ ? code / classes_ : dense_states_ + (code - dense_cells_);
  }

  size_t max_len_ = 0;
  uint32_t classes_ = 1;
  uint8_t class_of_[256] = {};  // folded: upper-case letters share their lower-case class
  uint32_t dense_states_ = 0;
  uint32_t marked_ = 0;
  uint32_t dense_cells_ = 0;
  std::vector<uint32_t> table_;  // full rows: classes_ successor codes each
  // Per state, by index.
  std::vector<uint32_t> out_len_;  // length of the phrase ending exactly here, 0 if none
  std::vector<uint32_t> dict_;     // nearest failure-chain state with a phrase, kNone if none
  // Per sparse state j: edges edge_byte_/edge_to_[edge_begin_[j] .. edge_begin_[j+1])
  // (folded bytes, ascending; successor codes), the failure state's code,
  // and whether it accepts.
  std::vector<uint32_t> edge_begin_;
  std::vector<uint8_t> edge_byte_;
  std::vector<uint32_t> edge_to_;
  std::vector<uint32_t> sparse_fail_;
  std::vector<uint8_t> sparse_accepting_;
};

}  // namespace brackwin::operators
