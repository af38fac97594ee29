// A string radix tree (compressed trie) from byte-string keys to values.
//
// What the URI router needs of it: insert (replacing the value of a key
// already present), the longest key that is a prefix of a text (a key equal
// to the text counts), and a walk over every key in ascending byte order.
// A lookup descends one edge per matched segment, whatever the number of
// keys. The tree is filled by one task and may then be read by many at
// once: lookups never change it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorrik::rulesfilter {

template <class V>
class RadixTree {
 public:
  // Inserts or replaces; true when the key was new.
  bool Insert(std::string_view key, V value) {
    Node* n = &root_;
    for (;;) {
      if (key.empty()) {
        const bool fresh = !n->value.has_value();
        n->value = std::move(value);
        if (fresh) ++size_;
        return fresh;
      }
      auto it = LowerBound(*n, static_cast<unsigned char>(key.front()));
      if (it == n->children.end() || static_cast<unsigned char>((*it)->edge.front()) !=
                                         static_cast<unsigned char>(key.front())) {
        auto leaf = std::make_unique<Node>();
        leaf->edge.assign(key);
        leaf->value = std::move(value);
        n->children.insert(it, std::move(leaf));
        ++size_;
        return true;
      }
      Node* child = it->get();
      const size_t common = CommonPrefix(child->edge, key);
      if (common < child->edge.size()) {
        // Split the edge: a new inner node takes the shared part.
        auto inner = std::make_unique<Node>();
        inner->edge = child->edge.substr(0, common);
        std::unique_ptr<Node> old = std::move(*it);
        old->edge.erase(0, common);
        inner->children.push_back(std::move(old));
        *it = std::move(inner);
        child = it->get();
      }
      key.remove_prefix(common);
      n = child;
    }
  }

  // The value of the longest key that `text` begins with, or null; `key`
  // (when given) receives that key's length.
  const V* LongestPrefix(std::string_view text, size_t* key_len = nullptr) const {
    const Node* n = &root_;
    const V* best = n->value ? &*n->value : nullptr;
    size_t depth = 0, best_depth = 0;
    while (!text.empty()) {
      auto it = LowerBound(*n, static_cast<unsigned char>(text.front()));
      if (it == n->children.end()) break;
      const Node* child = it->get();
      const std::string& edge = child->edge;
      if (static_cast<unsigned char>(edge.front()) != static_cast<unsigned char>(text.front())) break;
      if (text.size() < edge.size() || text.compare(0, edge.size(), edge) != 0) break;
      text.remove_prefix(edge.size());
      depth += edge.size();
      n = child;
      if (n->value) {
        best = &*n->value;
        best_depth = depth;
      }
    }
    if (best && key_len) *key_len = best_depth;
    return best;
  }

  // Calls fn(const std::string& key, const V& value) for every key, in
  // ascending byte order.
  template <class Fn>
  void Walk(Fn&& fn) const {
    std::string key;
    WalkNode(root_, key, fn);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Node {
    std::string edge;  // non-empty except at the root
    std::optional<V> value;
    // Sorted by the first byte of their edges, which are all different.
    std::vector<std::unique_ptr<Node>> children;
  };

  using Children = std::vector<std::unique_ptr<Node>>;

  static typename Children::iterator LowerBound(Node& n, unsigned char c) {
    return std::lower_bound(n.children.begin(), n.children.end(), c, [](const std::unique_ptr<Node>& a, unsigned char b) {
      return static_cast<unsigned char>(a->edge.front()) < b;
    });
  }
  static typename Children::const_iterator LowerBound(const Node& n, unsigned char c) {
    return std::lower_bound(n.children.begin(), n.children.end(), c, [](const std::unique_ptr<Node>& a, unsigned char b) {
      return static_cast<unsigned char>(a->edge.front()) < b;
    });
  }
  static size_t CommonPrefix(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
  }
  template <class Fn>
  static void WalkNode(const Node& n, std::string& key, Fn& fn) {
    // A key comes before every key it is a prefix of; children are in
    // ascending order of their distinct first bytes.
    if (n.value) fn(static_cast<const std::string&>(key), *n.value);
    for (const auto& c : n.children) {
      key.append(c->edge);
      WalkNode(*c, key, fn);
      key.resize(key.size() - c->edge.size());
    }
  }

  Node root_;
  size_t size_ = 0;
};

}  // namespace dorrik::rulesfilter
