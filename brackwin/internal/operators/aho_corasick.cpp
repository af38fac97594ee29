#include "brackwin/internal/operators/aho_corasick.h"

#include <algorithm>
#include <array>
#include <deque>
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

AhoCorasick::AhoCorasick(const std::vector<std::string>& phrases, Form form) : form_(form) {
  // Build the trie with ordered child maps, then flatten it.
  TrieChildren children(1);
  out_len_.assign(1, 0);
  for (const auto& phrase : phrases) {
    if (phrase.empty()) continue;
    const uint32_t s = TrieInsert(children, phrase, true);
    out_len_.resize(children.size(), 0);
    out_len_[s] = static_cast<uint32_t>(phrase.size());
    max_len_ = std::max(max_len_, phrase.size());
  }
  const size_t n = children.size();

  edge_begin_.assign(n + 1, 0);
  for (size_t s = 0; s < n; ++s) edge_begin_[s + 1] = edge_begin_[s] + children[s].size();
  edge_byte_.resize(edge_begin_[n]);
  edge_to_.resize(edge_begin_[n]);
  for (size_t s = 0; s < n; ++s) {
    size_t k = edge_begin_[s];
    for (auto [b, to] : children[s]) {
      edge_byte_[k] = b;
      edge_to_[k] = to;
      ++k;
    }
  }
  children.clear();
  children.shrink_to_fit();

  // Failure and dictionary links, breadth first.
  fail_.assign(n, 0);
  dict_.assign(n, kNone);
  accepting_.assign(n, 0);
  accepting_[0] = out_len_[0] != 0;
  std::deque<uint32_t> queue;
  for (uint32_t k = edge_begin_[0]; k < edge_begin_[1]; ++k) queue.push_back(edge_to_[k]);
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    uint32_t f = fail_[s];
    dict_[s] = out_len_[f] ? f : dict_[f];
    accepting_[s] = out_len_[s] != 0 || dict_[s] != kNone;
    for (uint32_t k = edge_begin_[s]; k < edge_begin_[s + 1]; ++k) {
      uint32_t child = edge_to_[k];
      uint8_t b = edge_byte_[k];
      // Failure of the child: follow s's failure chain until an edge on b.
      uint32_t g = f;
      uint32_t target = 0;
      for (;;) {
        uint32_t t = kNone;
        const auto* first = edge_byte_.data() + edge_begin_[g];
        const auto* last = edge_byte_.data() + edge_begin_[g + 1];
        const auto* it = std::lower_bound(first, last, b);
        if (it != last && *it == b) t = edge_to_[edge_begin_[g] + (it - first)];
        if (t != kNone && t != child) {
          target = t;
          break;
        }
        if (g == 0) break;
        g = fail_[g];
      }
      fail_[child] = target;
      queue.push_back(child);
    }
  }

  for (uint32_t k = edge_begin_[0]; k < edge_begin_[1]; ++k) root_[edge_byte_[k]] = edge_to_[k];
  for (int b = 'A'; b <= 'Z'; ++b) root_[b] = root_[b + 32];

  if (form_ == Form::kDeterministic) {
    // Byte classes: each byte used by a phrase gets its own class, the rest share 0.
    std::array<bool, 256> used{};
    for (uint8_t b : edge_byte_) used[b] = true;
    size_t distinct = 1;
    for (bool u : used) distinct += u;
    // A full table for a huge list would cost far more memory than it
    // saves time: keep the sparse form, which answers the same.
    if (n * distinct > kMaxDeterministicCells) form_ = Form::kSparse;
  }

  if (form_ == Form::kDeterministic) {
    std::array<bool, 256> used{};
    for (uint8_t b : edge_byte_) used[b] = true;
    classes_ = 1;
    for (int b = 0; b < 256; ++b) class_of_[b] = 0;
    for (int b = 0; b < 256; ++b) {
      if (used[b]) class_of_[b] = static_cast<uint8_t>(classes_++);
    }
    // Folded lookups: upper-case letters share their lower-case class.
    for (int b = 'A'; b <= 'Z'; ++b) class_of_[b] = class_of_[b + 32];
    delta_.assign(n * classes_, 0);
    // Breadth-first order guarantees fail_[s] is complete before s.
    std::vector<uint32_t> order{0};
    order.reserve(n);
    for (size_t i = 0; i < order.size(); ++i) {
      uint32_t s = order[i];
      for (uint32_t k = edge_begin_[s]; k < edge_begin_[s + 1]; ++k) order.push_back(edge_to_[k]);
    }
    for (uint32_t s : order) {
      uint32_t* row = &delta_[size_t(s) * classes_];
      if (s != 0) {
        const uint32_t* frow = &delta_[size_t(fail_[s]) * classes_];
        std::copy(frow, frow + classes_, row);
      }
      for (uint32_t k = edge_begin_[s]; k < edge_begin_[s + 1]; ++k) {
        row[class_of_[edge_byte_[k]]] = edge_to_[k];
      }
    }
    // The sparse tables are not needed any more.
    edge_byte_ = {};
    edge_to_ = {};
    edge_begin_ = {};
    fail_ = {};
  }
}

uint32_t AhoCorasick::Step(uint32_t s, unsigned char b) const {
  if (form_ == Form::kDeterministic) return delta_[size_t(s) * classes_ + class_of_[b]];
  while (s != 0) {
    const auto* first = edge_byte_.data() + edge_begin_[s];
    const auto* last = edge_byte_.data() + edge_begin_[s + 1];
    const auto* it = std::lower_bound(first, last, b);
    if (it != last && *it == b) return edge_to_[edge_begin_[s] + (it - first)];
    s = fail_[s];
  }
  return root_[b];
}

bool AhoCorasick::Contains(std::string_view text) const {
  if (max_len_ == 0) return false;
  uint32_t s = 0;
  if (form_ == Form::kDeterministic) {
    const uint32_t* delta = delta_.data();
    const uint32_t classes = classes_;
    for (char ch : text) {
      s = delta[size_t(s) * classes + class_of_[static_cast<unsigned char>(ch)]];
      if (accepting_[s]) return true;
    }
    return false;
  }
  for (char ch : text) {
    s = Step(s, kFold[static_cast<unsigned char>(ch)]);
    if (accepting_[s]) return true;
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
    uint32_t s = 0;
    size_t best_start = SIZE_MAX, best_len = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      if (best_start != SIZE_MAX && i >= best_start + max_len_) break;
      s = Step(s, kFold[static_cast<unsigned char>(text[i])]);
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
