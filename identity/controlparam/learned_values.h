// The values one session learned for one controlling parameter: distinct
// lower-case texts in the order learned, with a hash index beside them so
// that a check asks "was this value learned?" in constant time whatever
// the list's length.
//
// A store only ever grows at its end; a list that starts over (learning
// that discards the old values) gets a new store. Learning appends under
// the session's write lock; a check takes a `LearnedList` (the store, its
// index and the length at that moment) under the read lock and reads it
// after letting the lock go. Whatever learning appends meanwhile lies
// beyond that length and is never seen through the copy, so the copy reads
// the same values for as long as it is kept.
//
//   // under the write lock
//   if (!store->Contains(v)) store->Append(v);
//   LearnedList copy = store->Snapshot();
//   // later, on any thread, without the lock
//   if (copy.Contains("42")) ...
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik {

class LearnedValueStore;

// A store's values up to a length, frozen by that length.
class LearnedList {
 public:
  LearnedList() = default;

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The value at `i` < size().
  const std::string& operator[](size_t i) const;
  bool Contains(std::string_view value) const;
  std::vector<std::string> Values() const;

 private:
  friend class LearnedValueStore;
  struct Index;
  std::shared_ptr<const LearnedValueStore> store_;
  std::shared_ptr<const Index> index_;
  size_t len_ = 0;
};

class LearnedValueStore : public std::enable_shared_from_this<LearnedValueStore> {
 public:
  static std::shared_ptr<LearnedValueStore> Create();
  LearnedValueStore(const LearnedValueStore&) = delete;
  LearnedValueStore& operator=(const LearnedValueStore&) = delete;
  ~LearnedValueStore();

  // Most values a store takes; Append beyond it does nothing.
  static constexpr size_t kMaxValues = UINT32_MAX - 1;

  // The writer's side, under the session's write lock only.
  size_t size() const { return size_; }
  bool Contains(std::string_view value) const;
  // Appends a value the store does not hold yet.
  void Append(std::string_view value);
  // The values up to the current size.
  LearnedList Snapshot() const;

 private:
  friend class LearnedList;
  LearnedValueStore();
  struct Element {
    uint64_t hash;
    std::string value;
  };
  // Segment k holds kFirstSegment << k elements; once made, a segment never
  // moves, so readers index it while the writer fills later slots.
  static constexpr size_t kFirstSegment = 16;
  static constexpr size_t kSegments = 48;
  static void Locate(size_t i, size_t& segment, size_t& offset);
  const Element& At(size_t i) const;
  bool Find(const LearnedList::Index& index, std::string_view value, uint64_t hash, size_t len) const;

  std::array<std::unique_ptr<Element[]>, kSegments> segments_;
  size_t size_ = 0;
  std::shared_ptr<LearnedList::Index> index_;
};

// Open addressing over positions: a slot holds position + 1, or 0 when
// empty. The writer fills empty slots only (release), readers probe
// (acquire) and skip positions beyond their length. A full-enough index is
// replaced by a larger one; copies taken before keep the old one, which
// still holds every position below their length.
struct LearnedList::Index {
  explicit Index(size_t capacity) : mask(capacity - 1), slots(new std::atomic<uint32_t>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(0, std::memory_order_relaxed);
  }
  size_t mask;
  std::unique_ptr<std::atomic<uint32_t>[]> slots;
};

}  // namespace dorrik
