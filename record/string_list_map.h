// StringListMap: a name to its values in arrival order, names kept sorted.
//
// The record's header, note and query maps. It reads and behaves as
// std::map<std::string, std::vector<std::string>, std::less<>> does, with
// the same sorted iteration and the same rules for
// what stays valid: an entry never moves while it is in the map, so
// references and iterators to it stay good across inserts and across
// erasing other entries, and moving or swapping whole maps keeps them too.
// Look-ups are transparent: a literal or a view finds its entry without
// building a std::string, and so does operator[] on a name already there.
// A name's values are a ValueList (record/value_list.h), which reads as the
// vector it stands for but holds a lone value in place.
//
// What differs is where entries live. std::map allocates one node per
// entry; here entries are carved from a few blocks per map (the first holds
// four, each later one as many as all before it), so a record's small maps
// cost one allocation each instead of one per name. Erased entries' slots
// are reused, and clear() keeps the blocks for the next entries. Each block
// also holds the sorted table of entries used for look-ups, so the only
// other storage is the entries' own strings and, for a name with more than
// one value, its value list.
//
// The table costs a move of the entries after the new one on each insert,
// which a record's few names never notice but a log sent with a hundred
// thousand names would pay for quadratically. So a map past kIndexFrom
// entries looks its names up in a search tree of its own instead, and only
// clear() brings it back to the table.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/value_list.h"

namespace dorrik {

class StringListMap {
 public:
  using key_type = std::string;
  using mapped_type = ValueList;
  using value_type = std::pair<const std::string, ValueList>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = std::less<>;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;

 private:
  struct Node {
    Node* prev;
    Node* next;
    value_type kv;
  };
  // A block: this header, then `slots` raw slots for nodes, then a table of
  // `table` node pointers (the sorted table, used only in the newest block).
  struct Block {
    Block* older;
    size_type slots;
    size_type used;  // slots handed out from this block so far
    size_type table;
  };
  union Slot {
    Slot* free_next;
    alignas(Node) unsigned char bytes[sizeof(Node)];
  };
  static constexpr size_type kFirstBlock = 4;

  // Orders entries by name, and takes names as they are for look-ups.
  struct NameLess {
    using is_transparent = void;
    static std::string_view Name(const Node* n) { return n->kv.first; }
    static std::string_view Name(std::string_view k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Name(a) < Name(b);
    }
  };
  using Index = std::set<Node*, NameLess>;

  // Keys that look up without becoming a std::string.
  template <class K>
  static constexpr bool kViewKey =
      std::is_convertible_v<const K&, std::string_view> && !std::is_same_v<std::remove_cvref_t<K>, std::string>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = StringListMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    template <bool C = Const>
      requires C
    Iter(const Iter<false>& o) : node_(o.node_), map_(o.map_) {}

    reference operator*() const { return node_->kv; }
    pointer operator->() const { return &node_->kv; }
    Iter& operator++() {
      node_ = node_->next;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    Iter& operator--() {
      node_ = node_ ? node_->prev : map_->tail_;
      return *this;
    }
    Iter operator--(int) {
      Iter t = *this;
      --*this;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.node_ == b.node_; }

   private:
    friend class StringListMap;
    template <bool>
    friend class Iter;
    Iter(Node* n, const StringListMap* m) : node_(n), map_(m) {}
    Node* node_ = nullptr;  // nullptr is end()
    const StringListMap* map_ = nullptr;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  StringListMap() noexcept = default;
  StringListMap(std::initializer_list<value_type> il) { insert(il.begin(), il.end()); }
  template <class It>
  StringListMap(It first, It last) {
    insert(first, last);
  }
  StringListMap(const StringListMap& o) { CopyFrom(o); }
  StringListMap(StringListMap&& o) noexcept { Steal(o); }
  StringListMap& operator=(const StringListMap& o) {
    if (this != &o) {
      clear();
      CopyFrom(o);
    }
    return *this;
  }
  StringListMap& operator=(StringListMap&& o) noexcept {
    if (this != &o) {
      Release();
      Steal(o);
    }
    return *this;
  }
  StringListMap& operator=(std::initializer_list<value_type> il) {
    clear();
    insert(il.begin(), il.end());
    return *this;
  }
  ~StringListMap() { Release(); }

  iterator begin() noexcept { return {head_, this}; }
  iterator end() noexcept { return {nullptr, this}; }
  const_iterator begin() const noexcept { return {head_, this}; }
  const_iterator end() const noexcept { return {nullptr, this}; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  size_type max_size() const noexcept { return static_cast<size_type>(-1) / sizeof(Slot); }
  key_compare key_comp() const { return {}; }

  // The size past which names are looked up in a search tree rather than
  // the sorted table.
  static constexpr size_type kIndexFrom = 256;

  // Gives a map that has no block yet a first block with room for `n`
  // entries (at most kIndexFrom), so that one filled from a map of known
  // size allocates once. A map that holds a block is left as it is.
  void reserve(size_type n) {
    if (blocks_ || n <= kFirstBlock) return;
    Grow(n < kIndexFrom ? n : kIndexFrom);
  }

  // Destroys every entry; the blocks stay for the entries to come.
  void clear() noexcept {
    for (Node* n = head_; n;) {
      Node* next = n->next;
      FreeNode(n);
      n = next;
    }
    head_ = tail_ = nullptr;
    size_ = 0;
    index_.reset();
  }

  // Look-ups, by std::string, literal or view.
  iterator find(std::string_view k) { return {FindNode(k), this}; }
  const_iterator find(std::string_view k) const { return {FindNode(k), this}; }
  size_type count(std::string_view k) const { return FindNode(k) ? 1 : 0; }
  bool contains(std::string_view k) const { return FindNode(k) != nullptr; }
  iterator lower_bound(std::string_view k) { return {LowerNode(k), this}; }
  const_iterator lower_bound(std::string_view k) const { return {LowerNode(k), this}; }
  iterator upper_bound(std::string_view k) { return {UpperNode(k), this}; }
  const_iterator upper_bound(std::string_view k) const { return {UpperNode(k), this}; }
  std::pair<iterator, iterator> equal_range(std::string_view k) { return {lower_bound(k), upper_bound(k)}; }
  std::pair<const_iterator, const_iterator> equal_range(std::string_view k) const {
    return {lower_bound(k), upper_bound(k)};
  }

  mapped_type& at(std::string_view k) {
    Node* n = FindNode(k);
    if (!n) throw std::out_of_range("StringListMap::at");
    return n->kv.second;
  }
  const mapped_type& at(std::string_view k) const {
    const Node* n = FindNode(k);
    if (!n) throw std::out_of_range("StringListMap::at");
    return n->kv.second;
  }

  mapped_type& operator[](const std::string& k) { return try_emplace(k).first->second; }
  mapped_type& operator[](std::string&& k) { return try_emplace(std::move(k)).first->second; }
  template <class K>
    requires kViewKey<K>
  mapped_type& operator[](const K& k) {
    return try_emplace(k).first->second;
  }

  template <class... A>
  std::pair<iterator, bool> try_emplace(const std::string& k, A&&... a) {
    return TryEmplace(std::string_view(k), [&] { return k; }, std::forward<A>(a)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string&& k, A&&... a) {
    return TryEmplace(std::string_view(k), [&] { return std::move(k); }, std::forward<A>(a)...);
  }
  template <class K, class... A>
    requires kViewKey<K>
  std::pair<iterator, bool> try_emplace(const K& k, A&&... a) {
    std::string_view v(k);
    return TryEmplace(v, [&] { return std::string(v); }, std::forward<A>(a)...);
  }
  template <class K, class... A>
  iterator try_emplace(const_iterator, K&& k, A&&... a) {
    return try_emplace(std::forward<K>(k), std::forward<A>(a)...).first;
  }

  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& k, M&& m) {
    auto r = try_emplace(std::forward<K>(k), std::forward<M>(m));
    if (!r.second) r.first->second = std::forward<M>(m);
    return r;
  }

  // As std::map's: builds the entry, and keeps it only when its name is new.
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    Node* n = NewNode(std::forward<A>(a)...);
    Place at = Find(n->kv.first);
    if (at.found) {
      FreeNode(n);
      return {{at.found, this}, false};
    }
    Link(n, at);
    return {{n, this}, true};
  }
  template <class... A>
  iterator emplace_hint(const_iterator, A&&... a) {
    return emplace(std::forward<A>(a)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
  std::pair<iterator, bool> insert(value_type&& v) { return emplace(std::move(v)); }
  template <class P>
    requires std::is_constructible_v<value_type, P&&>
  std::pair<iterator, bool> insert(P&& p) {
    return emplace(std::forward<P>(p));
  }
  iterator insert(const_iterator, const value_type& v) { return insert(v).first; }
  iterator insert(const_iterator, value_type&& v) { return insert(std::move(v)).first; }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<value_type> il) { insert(il.begin(), il.end()); }

  iterator erase(const_iterator it) {
    Node* n = it.node_;
    Node* next = n->next;
    if (index_) {
      index_->erase(n);
    } else {
      size_type pos = LowerPos(n->kv.first);
      std::memmove(table_ + pos, table_ + pos + 1, (size_ - pos - 1) * sizeof(Node*));
    }
    Unlink(n);
    --size_;
    FreeNode(n);
    return {next, this};
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) first = erase(first);
    return {last.node_, this};
  }
  template <class K>
    requires(kViewKey<K> || std::is_same_v<std::remove_cvref_t<K>, std::string>)
  size_type erase(const K& k) {
    Node* n = FindNode(std::string_view(k));
    if (!n) return 0;
    erase(const_iterator(n, this));
    return 1;
  }

  void swap(StringListMap& o) noexcept {
    std::swap(blocks_, o.blocks_);
    std::swap(free_, o.free_);
    std::swap(table_, o.table_);
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(index_, o.index_);
  }
  friend void swap(StringListMap& a, StringListMap& b) noexcept { a.swap(b); }

  friend bool operator==(const StringListMap& a, const StringListMap& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Where a name is or would go: the entry that has it, or else the first
  // entry after it (nullptr at the end) and, in table mode, its position.
  struct Place {
    Node* found = nullptr;
    Node* next = nullptr;
    size_type pos = 0;
    typename Index::iterator hint{};
  };

  Place Find(std::string_view k) const {
    Place p;
    if (index_) {
      p.hint = index_->lower_bound(k);
      p.next = p.hint == index_->end() ? nullptr : *p.hint;
    } else {
      p.pos = LowerPos(k);
      p.next = p.pos < size_ ? table_[p.pos] : nullptr;
    }
    if (p.next && p.next->kv.first == k) p.found = p.next;
    return p;
  }

  // a < b as std::string_view orders them (bytes unsigned); a record's
  // names mostly differ in their first byte, which settles it without a
  // call to compare the rest.
  static bool Below(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

  // The first entry whose name is not below `k`, in table mode.
  size_type LowerPos(std::string_view k) const {
    size_type lo = 0, hi = size_;
    while (lo < hi) {
      size_type mid = lo + (hi - lo) / 2;
      if (Below(table_[mid]->kv.first, k)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  Node* LowerNode(std::string_view k) const { return Find(k).next; }
  Node* UpperNode(std::string_view k) const {
    Place p = Find(k);
    return p.found ? p.found->next : p.next;
  }
  Node* FindNode(std::string_view k) const { return Find(k).found; }

  // Where a name past every entry goes, at the end of the order.
  Place EndPlace() const {
    Place p;
    p.pos = size_;
    if (index_) p.hint = index_->end();
    return p;
  }

  // A name past the last entry goes at the end without a search: records'
  // maps are mostly filled in order (a log's headers, a copy's names).
  template <class MakeKey, class... A>
  std::pair<iterator, bool> TryEmplace(std::string_view k, MakeKey&& make_key, A&&... a) {
    Place at = tail_ && Below(tail_->kv.first, k) ? EndPlace() : Find(k);
    if (at.found) return {{at.found, this}, false};
    Node* n = NewNode(std::piecewise_construct, std::forward_as_tuple(make_key()),
                      std::forward_as_tuple(std::forward<A>(a)...));
    Link(n, at);
    return {{n, this}, true};
  }

  // A constructed node outside the order; a slot comes from the free list,
  // the newest block, or a new block. The sorted table always has room for
  // every slot there is, so Link never grows it (the search tree, past
  // kIndexFrom entries, does allocate).
  template <class... A>
  Node* NewNode(A&&... a) {
    Slot* s = TakeSlot();
    Node* n;
    try {
      n = ::new (static_cast<void*>(s->bytes)) Node{nullptr, nullptr, value_type(std::forward<A>(a)...)};
    } catch (...) {
      s->free_next = free_;
      free_ = s;
      throw;
    }
    return n;
  }
  void FreeNode(Node* n) noexcept {
    n->~Node();
    Slot* s = reinterpret_cast<Slot*>(n);
    s->free_next = free_;
    free_ = s;
  }
  static Slot* Slots(Block* b) { return reinterpret_cast<Slot*>(b + 1); }
  static Node** Table(Block* b) { return reinterpret_cast<Node**>(Slots(b) + b->slots); }
  Slot* TakeSlot() {
    if (free_) {
      Slot* s = free_;
      free_ = s->free_next;
      return s;
    }
    if (!blocks_ || blocks_->used == blocks_->slots) Grow();
    return Slots(blocks_) + blocks_->used++;
  }
  void Grow(size_type at_least = 0) {
    size_type total = blocks_ ? blocks_->table : 0;
    size_type slots = total < kFirstBlock ? kFirstBlock : total;
    if (slots < at_least) slots = at_least;
    size_type table = total + slots;
    static_assert(alignof(Slot) <= alignof(std::max_align_t) && sizeof(Block) % alignof(Slot) == 0);
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + slots * sizeof(Slot) + table * sizeof(Node*)));
    *b = Block{blocks_, slots, 0, table};
    Node** t = Table(b);
    if (size_ && !index_) std::memcpy(t, table_, size_ * sizeof(Node*));
    table_ = t;
    blocks_ = b;
  }
  // Puts a new node in order before at.next. Should the search tree fail
  // to grow, the node is freed and the map is as it was.
  void Link(Node* n, const Place& at) {
    if (!index_ && size_ == kIndexFrom) {
      try {
        auto index = std::make_unique<Index>();
        for (Node* m = head_; m; m = m->next) index->insert(index->end(), m);
        index_ = std::move(index);
      } catch (...) {
        FreeNode(n);
        throw;
      }
      Link(n, Find(n->kv.first));
      return;
    }
    if (index_) {
      try {
        index_->insert(at.hint, n);
      } catch (...) {
        FreeNode(n);
        throw;
      }
    } else {
      if (at.pos < size_) std::memmove(table_ + at.pos + 1, table_ + at.pos, (size_ - at.pos) * sizeof(Node*));
      table_[at.pos] = n;
    }
    Node* next = at.next;
    Node* prev = next ? next->prev : tail_;
    ++size_;
    n->prev = prev;
    n->next = next;
    if (prev) prev->next = n;
    else head_ = n;
    if (next) next->prev = n;
    else tail_ = n;
  }
  void Unlink(Node* n) noexcept {
    if (n->prev) n->prev->next = n->next;
    else head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail_ = n->prev;
  }
  // Copies `o`'s entries in order; they go in at the end of the table.
  void CopyFrom(const StringListMap& o) {
    for (Node* m = o.head_; m; m = m->next) {
      Link(NewNode(m->kv), EndPlace());
    }
  }
  void Steal(StringListMap& o) noexcept {
    blocks_ = std::exchange(o.blocks_, nullptr);
    free_ = std::exchange(o.free_, nullptr);
    table_ = std::exchange(o.table_, nullptr);
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    size_ = std::exchange(o.size_, 0);
    index_ = std::move(o.index_);
  }
  void Release() noexcept {
    clear();
    while (blocks_) {
      Block* older = blocks_->older;
      ::operator delete(blocks_);
      blocks_ = older;
    }
    free_ = nullptr;
    table_ = nullptr;
  }

  Block* blocks_ = nullptr;  // the newest block; it holds the sorted table
  Slot* free_ = nullptr;     // slots of erased entries
  Node** table_ = nullptr;   // the entries in name order, size_ of them
  Node* head_ = nullptr;     // the first entry in name order
  Node* tail_ = nullptr;     // the last
  size_type size_ = 0;
  std::unique_ptr<Index> index_;  // set past kIndexFrom entries; table_ is then unused
};

// The first value under `name`: nullptr when the name is absent or present
// without values.
//
//   if (const std::string* ct = FirstValue(req.CannonicalHeaders, "Content-Type")) ...
inline const std::string* FirstValue(const StringListMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace dorrik
