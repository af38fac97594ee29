#include "brackwin/internal/operators/aho_corasick.h"

#include <algorithm>
#include <array>
#include <map>

namespace brackwin::operators {
namespace {

constexpr std::array<unsigned char, 256> MakeFold() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = (i >= 'A' && i <= 'Z') ? i + 32 : i;
  return t;
}
constexpr std::array<unsigned char, 256> kFold = MakeFold();

// Largest transition table built for the deterministic form (64 MiB).
constexpr size_t kMaxDeterministicCells = size_t(16) << 20;
// Full rows kept for one sparse automaton (and for a deterministic one
// beyond the limit above): with breadth-first order these are the states
// within a few bytes of the root, where benign text stays.
constexpr size_t kMaxSparseDenseCells = size_t(16) << 10;  // 64 KiB

}  // namespace

uint32_t TrieInsert(TrieChildren& children, std::string_view phrase, bool fold) {
  uint32_t s = 0;
  for (char ch : phrase) {
    const uint8_t b = fold ? kFold[static_cast<unsigned char>(ch)] : static_cast<uint8_t>(ch);
    auto it = children[s].find(b);
    if (it == children[s].end()) {
      const auto next = static_cast<uint32_t>(children.size());
      children[s].emplace(b, next);
      children.emplace_back();
      s = next;
    } else {
      s = it->second;
    }
  }
  return s;
}

AhoCorasick::AhoCorasick(const std::vector<std::string>& phrases, Form form, size_t max_dense_states) {
  // The trie with ordered child maps, then its states in breadth-first
  // order: a prefix of that order holds every failure target of its
  // members, which is what lets the states of a prefix have full rows.
  TrieChildren children(1);
  std::vector<uint32_t> len(1, 0);  // by trie state
  for (const auto& phrase : phrases) {
    if (phrase.empty()) continue;
    const uint32_t s = TrieInsert(children, phrase, true);
    len.resize(children.size(), 0);
    len[s] = static_cast<uint32_t>(phrase.size());
    max_len_ = std::max(max_len_, phrase.size());
  }
  const size_t n = children.size();
  std::vector<uint32_t> order{0};
  order.reserve(n);
  for (size_t i = 0; i < order.size(); ++i) {
    for (auto [b, to] : children[order[i]]) order.push_back(to);
  }

  // Failure and dictionary links, breadth first.
  std::vector<uint32_t> fail(n, 0), dict(n, kNone);
  std::vector<uint8_t> accepting(n, 0);
  for (uint32_t s : order) {
    if (s != 0) {
      const uint32_t f = fail[s];
      dict[s] = len[f] ? f : dict[f];
      accepting[s] = len[s] != 0 || dict[s] != kNone;
    }
    for (auto [b, child] : children[s]) {
      // Failure of the child: follow s's failure chain until an edge on b.
      uint32_t target = 0;
      if (s != 0) {
        for (uint32_t g = fail[s];; g = fail[g]) {
          auto it = children[g].find(b);
          if (it != children[g].end()) {
            target = it->second;
            break;
          }
          if (g == 0) break;
        }
      }
      fail[child] = target;
    }
  }

  // Byte classes: each byte used by a phrase gets its own class, the rest share 0.
  std::array<bool, 256> used{};
  for (const auto& map : children) {
    for (auto [b, to] : map) used[b] = true;
  }
  classes_ = 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) class_of_[b] = static_cast<uint8_t>(classes_++);
  }
  for (int b = 'A'; b <= 'Z'; ++b) class_of_[b] = class_of_[b + 32];

  // How many states, in breadth-first order, get full rows (the root always).
  size_t dense = n;
  if (form == Form::kSparse || n * classes_ > kMaxDeterministicCells) {
    dense = std::clamp<size_t>(kMaxSparseDenseCells / classes_, 1, n);
  }
  dense = std::clamp<size_t>(max_dense_states, 1, dense);
  dense_states_ = static_cast<uint32_t>(dense);
  dense_cells_ = static_cast<uint32_t>(dense * classes_);

  // Codes and indices. Dense states: the non-accepting ones first, in
  // breadth-first order (the root is never accepting: no phrase is empty).
  std::vector<uint32_t> code(n), index(n);
  uint32_t next = 0;
  for (size_t i = 0; i < dense; ++i) {
    if (!accepting[order[i]]) index[order[i]] = next++;
  }
  marked_ = next * classes_;
  for (size_t i = 0; i < dense; ++i) {
    if (accepting[order[i]]) index[order[i]] = next++;
  }
  for (size_t i = 0; i < dense; ++i) code[order[i]] = index[order[i]] * classes_;
  for (size_t i = dense; i < n; ++i) {
    index[order[i]] = static_cast<uint32_t>(i);
    code[order[i]] = dense_cells_ + static_cast<uint32_t>(i - dense);
  }

  out_len_.assign(n, 0);
  dict_.assign(n, kNone);
  for (size_t s = 0; s < n; ++s) {
    out_len_[index[s]] = len[s];
    dict_[index[s]] = dict[s] == kNone ? kNone : index[dict[s]];
  }

  // Full rows, breadth first: a state's row is its failure state's row
  // (complete already, and dense too) with its own edges over it.
  table_.assign(dense_cells_, 0);
  for (size_t i = 0; i < dense; ++i) {
    const uint32_t s = order[i];
    uint32_t* row = &table_[code[s]];
    if (s != 0) {
      const uint32_t* frow = &table_[code[fail[s]]];
      std::copy(frow, frow + classes_, row);
    }
    for (auto [b, child] : children[s]) row[class_of_[b]] = code[child];
  }

  // The remaining states keep their edges.
  const size_t sparse = n - dense;
  edge_begin_.assign(sparse + 1, 0);
  sparse_fail_.resize(sparse);
  sparse_accepting_.resize(sparse);
  for (size_t j = 0; j < sparse; ++j) {
    const uint32_t s = order[dense + j];
    edge_begin_[j + 1] = edge_begin_[j] + static_cast<uint32_t>(children[s].size());
    sparse_fail_[j] = code[fail[s]];
    sparse_accepting_[j] = accepting[s];
  }
  edge_byte_.resize(edge_begin_[sparse]);
  edge_to_.resize(edge_begin_[sparse]);
  for (size_t j = 0; j < sparse; ++j) {
    size_t k = edge_begin_[j];
    for (auto [b, to] : children[order[dense + j]]) {
      edge_byte_[k] = b;
      edge_to_[k] = code[to];
      ++k;
    }
  }
}

size_t AhoCorasick::MemoryBytes() const {
  return table_.capacity() * sizeof(uint32_t) + (out_len_.capacity() + dict_.capacity()) * sizeof(uint32_t) +
         (edge_begin_.capacity() + edge_to_.capacity() + sparse_fail_.capacity()) * sizeof(uint32_t) +
         edge_byte_.capacity() + sparse_accepting_.capacity();
}

uint32_t AhoCorasick::SparseNext(uint32_t j, unsigned char byte) const {
  const unsigned char b = kFold[byte];
  for (;;) {
    const auto* first = edge_byte_.data() + edge_begin_[j];
    const auto* last = edge_byte_.data() + edge_begin_[j + 1];
    const auto* it = std::lower_bound(first, last, b);
    if (it != last && *it == b) return edge_to_[edge_begin_[j] + (it - first)];
    const uint32_t f = sparse_fail_[j];
    if (f < dense_cells_) return table_[f + class_of_[byte]];
    j = f - dense_cells_;
  }
}

bool AhoCorasick::Contains(std::string_view text) const {
  if (max_len_ == 0) return false;
  const uint32_t* table = table_.data();
  const uint8_t* class_of = class_of_;
  const uint32_t marked = marked_;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  uint32_t code = 0;
  while (p < end) {
    // The hot loop: full rows of non-accepting states, four bytes a round
    // while that many are left.
    for (; end - p >= 4; p += 4) {
      code = table[code + class_of[p[0]]];
      if (code >= marked) {
        p += 1;
        goto found;
      }
      code = table[code + class_of[p[1]]];
      if (code >= marked) {
        p += 2;
        goto found;
      }
      code = table[code + class_of[p[2]]];
      if (code >= marked) {
        p += 3;
        goto found;
      }
      code = table[code + class_of[p[3]]];
      if (code >= marked) {
        p += 4;
        goto found;
      }
    }
    if (p == end) break;
    code = table[code + class_of[*p++]];
    if (code < marked) continue;
  found:
    // An accepting state or a sparse one; walk until back on a
    // non-accepting full row.
    for (;;) {
      if (Accepting(code)) return true;
      if (code < dense_cells_ || p == end) break;
      code = SparseNext(code - dense_cells_, *p++);
      if (code < marked) break;
    }
  }
  return false;
}

void AhoCorasick::FindAll(std::string_view text, size_t limit, std::vector<Match>* out) const {
  if (max_len_ == 0) return;
  size_t pos = 0;
  while (pos < text.size() && out->size() < limit) {
    // Scan from pos for the leftmost start, preferring the longest phrase
    // there. A phrase starting at or before best_start ends within max_len_
    // bytes of it, so the scan may stop after that window.
    uint32_t code = 0;
    size_t best_start = SIZE_MAX, best_len = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      if (best_start != SIZE_MAX && i >= best_start + max_len_) break;
      code = Next(code, static_cast<unsigned char>(text[i]));
      if (!Accepting(code)) continue;
      const uint32_t s = Index(code);
      for (uint32_t t = out_len_[s] ? s : dict_[s]; t != kNone; t = dict_[t]) {
        size_t len = out_len_[t];
        size_t start = i + 1 - len;
        if (start < best_start || (start == best_start && len > best_len)) {
          best_start = start;
          best_len = len;
        }
      }
    }
    if (best_start == SIZE_MAX) return;
    out->push_back({best_start, best_len});
    pos = best_start + best_len;
  }
}

}  // namespace brackwin::operators
