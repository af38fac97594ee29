// ValueList: the values of one name in a StringListMap, in arrival order.
//
// It reads and behaves as the std::vector<std::string> it stands for does
// (contiguous values, the same iterators, the same comparisons), but keeps a
// lone value in place: nearly every header, note and query name of a record
// has one value, and a list of one then costs no allocation beyond the
// value's own text. A second value moves the values into a vector, which
// the list keeps from then on, as a vector keeps its room.
//
//   ValueList v;            // empty, nothing allocated
//   v.push_back("a");       // held in place
//   v.push_back("b");       // both now in a vector
//   std::vector<std::string> copy = v.ToVector();
//
// What stays valid is what a vector's rules allow, with one difference:
// moving a list of one moves the value's text rather than keeping its
// address. Not for sharing between threads without a lock, as a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dorrik {

class ValueList {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string&;
  using const_reference = const std::string&;
  using pointer = std::string*;
  using const_pointer = const std::string*;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ValueList() noexcept : one_() {}
  ValueList(std::initializer_list<std::string> il) : one_() { assign(il.begin(), il.end()); }
  template <std::input_iterator It>
  ValueList(It first, It last) : one_() {
    assign(first, last);
  }
  // From a vector: the values the callers built before they reach a map.
  ValueList(const std::vector<std::string>& v) : one_() { assign(v.begin(), v.end()); }
  ValueList(std::vector<std::string>&& v) noexcept : one_() { Adopt(std::move(v)); }
  ValueList(size_type n, const std::string& v) : one_() { assign(n, v); }
  ValueList(const ValueList& o) : one_() { assign(o.begin(), o.end()); }
  ValueList(ValueList&& o) noexcept : one_() { Steal(o); }
  ~ValueList() { Destroy(); }

  ValueList& operator=(const ValueList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  ValueList& operator=(ValueList&& o) noexcept {
    if (this != &o) {
      Reset();
      Steal(o);
    }
    return *this;
  }
  ValueList& operator=(std::initializer_list<std::string> il) {
    assign(il.begin(), il.end());
    return *this;
  }
  ValueList& operator=(const std::vector<std::string>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  ValueList& operator=(std::vector<std::string>&& v) noexcept {
    Reset();
    Adopt(std::move(v));
    return *this;
  }

  template <std::input_iterator It>
  void assign(It first, It last) {
    if (heap_) {
      many_.assign(first, last);
      return;
    }
    if (first == last) {
      clear();
      return;
    }
    std::string v(*first);
    if (++first == last) {
      one_ = std::move(v);
      used_ = true;
      return;
    }
    std::vector<std::string> all;
    all.push_back(std::move(v));
    all.insert(all.end(), first, last);
    ToHeap(std::move(all));
  }
  void assign(std::initializer_list<std::string> il) { assign(il.begin(), il.end()); }
  void assign(size_type n, const std::string& v) {
    if (!heap_ && n <= 1) {
      if (n == 0) return clear();
      one_ = v;
      used_ = true;
      return;
    }
    if (heap_) {
      many_.assign(n, v);
      return;
    }
    std::string value(v);  // `v` may be the lone value, which moves
    reserve(n);
    many_.assign(n, value);
  }

  bool empty() const noexcept { return heap_ ? many_.empty() : !used_; }
  size_type size() const noexcept { return heap_ ? many_.size() : used_ ? 1 : 0; }
  size_type max_size() const noexcept { return std::vector<std::string>().max_size(); }
  size_type capacity() const noexcept { return heap_ ? many_.capacity() : 1; }
  void reserve(size_type n) {
    if (heap_) {
      many_.reserve(n);
    } else if (n > 1) {
      std::vector<std::string> all;
      all.reserve(n);
      if (used_) all.push_back(std::move(one_));
      ToHeap(std::move(all));
    }
  }
  void shrink_to_fit() {
    if (heap_) many_.shrink_to_fit();
  }

  std::string* data() noexcept { return heap_ ? many_.data() : &one_; }
  const std::string* data() const noexcept { return heap_ ? many_.data() : &one_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  std::string& operator[](size_type i) noexcept { return data()[i]; }
  const std::string& operator[](size_type i) const noexcept { return data()[i]; }
  std::string& at(size_type i) {
    if (i >= size()) throw std::out_of_range("ValueList::at");
    return data()[i];
  }
  const std::string& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("ValueList::at");
    return data()[i];
  }
  std::string& front() noexcept { return data()[0]; }
  const std::string& front() const noexcept { return data()[0]; }
  std::string& back() noexcept { return data()[size() - 1]; }
  const std::string& back() const noexcept { return data()[size() - 1]; }

  void push_back(const std::string& v) { emplace_back(v); }
  void push_back(std::string&& v) { emplace_back(std::move(v)); }
  template <class... A>
  std::string& emplace_back(A&&... a) {
    if (heap_) return many_.emplace_back(std::forward<A>(a)...);
    if (!used_) {
      one_ = std::string(std::forward<A>(a)...);
      used_ = true;
      return one_;
    }
    // The new value is made before the lone one moves, so that a value
    // made from the list's own text reads it while it is still there.
    std::string v(std::forward<A>(a)...);
    std::vector<std::string> all;
    all.reserve(2);
    all.push_back(std::move(one_));
    all.push_back(std::move(v));
    ToHeap(std::move(all));
    return many_.back();
  }
  void pop_back() noexcept {
    if (heap_) {
      many_.pop_back();
    } else {
      one_.clear();
      used_ = false;
    }
  }
  void clear() noexcept {
    if (heap_) {
      many_.clear();
    } else {
      one_.clear();
      used_ = false;
    }
  }
  void resize(size_type n) {
    if (n == size()) return;
    if (n == 0) return clear();
    if (!heap_ && n == 1) {
      used_ = true;
      return;
    }
    reserve(n);
    many_.resize(n);
  }
  iterator insert(const_iterator pos, const std::string& v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, std::string&& v) { return emplace(pos, std::move(v)); }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const auto at = pos - begin();
    std::vector<std::string> all = ToVector();
    all.insert(all.begin() + at, first, last);
    *this = std::move(all);
    return begin() + at;
  }
  template <class... A>
  iterator emplace(const_iterator pos, A&&... a) {
    const auto at = pos - begin();
    if (at == static_cast<difference_type>(size())) {
      emplace_back(std::forward<A>(a)...);
      return begin() + at;
    }
    std::string v(std::forward<A>(a)...);
    reserve(size() + 1);
    many_.insert(many_.begin() + at, std::move(v));
    return many_.data() + at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto at = first - begin();
    if (first == last) return begin() + at;
    if (heap_) {
      many_.erase(many_.begin() + at, many_.begin() + (last - begin()));
      return many_.data() + at;
    }
    clear();  // a list of one erases its one value
    return begin();
  }

  void swap(ValueList& o) noexcept {
    ValueList t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
  }
  friend void swap(ValueList& a, ValueList& b) noexcept { a.swap(b); }

  // A copy as a vector, for the callers that keep or hand on one.
  std::vector<std::string> ToVector() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const ValueList& a, const ValueList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ValueList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const ValueList& a, const ValueList& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }
  // Log text, as a vector's (core/log/text.h): "[a b]".
  friend void AppendText(std::string& out, const ValueList& v, bool = false) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(' ');
      out.append(v[i]);
    }
    out.push_back(']');
  }

 private:
  // Ends the current member; the list is then raw storage.
  void Destroy() noexcept {
    if (heap_) many_.~vector();
    else one_.~basic_string();
  }
  // Back to an empty list with its lone value in place.
  void Reset() noexcept {
    Destroy();
    ::new (&one_) std::string();
    heap_ = false;
    used_ = false;
  }
  // From the lone value to the vector `all`.
  void ToHeap(std::vector<std::string>&& all) noexcept {
    one_.~basic_string();
    ::new (&many_) std::vector<std::string>(std::move(all));
    heap_ = true;
    used_ = false;
  }
  // Takes `v` as the list's values; the list holds an empty lone value.
  void Adopt(std::vector<std::string>&& v) noexcept {
    if (v.size() == 1) {
      one_ = std::move(v.front());
      used_ = true;
      v.clear();
      return;
    }
    if (v.empty()) return;
    ToHeap(std::move(v));
  }
  // Takes `o`'s values; this list holds an empty lone value, and `o` is
  // left empty with its own form.
  void Steal(ValueList& o) noexcept {
    if (o.heap_) {
      ToHeap(std::move(o.many_));
      o.many_.clear();
    } else if (o.used_) {
      one_ = std::move(o.one_);
      used_ = true;
      o.one_.clear();
      o.used_ = false;
    }
  }

  union {
    std::string one_;                // the lone value, while !heap_
    std::vector<std::string> many_;  // every value, once heap_
  };
  bool heap_ = false;
  bool used_ = false;  // !heap_: one_ holds a value
};

}  // namespace dorrik
