/*
 * Stores distinct texts at fixed positions and finds them through a hash index of those positions.
 * Append writes the element first and then its index slot, replacing the index with a larger one
 * when it fills. Snapshot pairs the store with the current index and length, and the copy's
 * Contains runs the same Find as the writer's, bounded by that length. Appends and snapshots share
 * size_ and index_ as plain fields, so they need the caller's lock.
 */
#include "identity/controlparam/learned_values.h"

#include <bit>
#include <functional>

namespace dorrik {
namespace {

// Must be a power of two, because capacity - 1 serves as the bit mask; doubling keeps it one.
constexpr size_t kFirstIndex = 32;

uint64_t HashOf(std::string_view v) { return std::hash<std::string_view>{}(v); }

}  // namespace

std::shared_ptr<LearnedValueStore> LearnedValueStore::Create() {
  return std::shared_ptr<LearnedValueStore>(new LearnedValueStore());
}

LearnedValueStore::LearnedValueStore() : index_(std::make_shared<LearnedList::Index>(kFirstIndex)) {}
LearnedValueStore::~LearnedValueStore() = default;

// For i = 50, q is 50 / 16 + 1 = 4, so the segment is 2 and the offset 50 - 16 * 3 = 2.
void LearnedValueStore::Locate(size_t i, size_t& segment, size_t& offset) {
  // Segments 0..k-1 hold kFirstSegment * (2^k - 1) elements.
  const size_t q = i / kFirstSegment + 1;
  segment = static_cast<size_t>(std::bit_width(q)) - 1;
  offset = i - kFirstSegment * ((size_t{1} << segment) - 1);
}

const LearnedValueStore::Element& LearnedValueStore::At(size_t i) const {
  size_t s, o;
  Locate(i, s, o);
  return segments_[s][o];
}

bool LearnedValueStore::Find(const LearnedList::Index& index, std::string_view value, uint64_t hash,
                             size_t len) const {
  // Ends at an empty slot, which the half-full limit guarantees.
  for (size_t slot = hash & index.mask;; slot = (slot + 1) & index.mask) {
    const uint32_t p = index.slots[slot].load(std::memory_order_acquire);
    if (p == 0) return false;
    const size_t pos = p - 1;
    // Tested before At, so a reader never touches an element the writer may still be filling.
    if (pos >= len) continue;  // appended after the copy was taken
    const Element& e = At(pos);
    if (e.hash == hash && e.value == value) return true;
  }
}

bool LearnedValueStore::Contains(std::string_view value) const { return Find(*index_, value, HashOf(value), size_); }

void LearnedValueStore::Append(std::string_view value) {
  if (size_ >= kMaxValues) return;
  size_t s, o;
  Locate(size_, s, o);
  if (!segments_[s]) segments_[s] = std::make_unique<Element[]>(kFirstSegment << s);
  const uint64_t hash = HashOf(value);
  segments_[s][o] = Element{hash, std::string(value)};
  const size_t pos = size_++;
  // Keep the index at most half full; a larger one takes every position.
  if (size_ * 2 > index_->mask + 1) {
    // The 17th value gives 34 > 32, hence 64 slots. Only earlier positions are copied; the new one
    // is placed below.
    auto bigger = std::make_shared<LearnedList::Index>((index_->mask + 1) * 2);
    for (size_t i = 0; i < pos; ++i) {
      size_t slot = At(i).hash & bigger->mask;
      while (bigger->slots[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & bigger->mask;
      bigger->slots[slot].store(static_cast<uint32_t>(i + 1), std::memory_order_relaxed);
    }
    index_ = std::move(bigger);
  }
  size_t slot = hash & index_->mask;
  while (index_->slots[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & index_->mask;
  index_->slots[slot].store(static_cast<uint32_t>(pos + 1), std::memory_order_release);
}

LearnedList LearnedValueStore::Snapshot() const {
  LearnedList l;
  l.store_ = shared_from_this();
  l.index_ = index_;
  l.len_ = size_;
  return l;
}

const std::string& LearnedList::operator[](size_t i) const { return store_->At(i).value; }

bool LearnedList::Contains(std::string_view value) const {
  // A default-made list has no index or store to dereference.
  if (len_ == 0) return false;
  return store_->Find(*index_, value, HashOf(value), len_);
}

std::vector<std::string> LearnedList::Values() const {
  std::vector<std::string> out;
  out.reserve(len_);
  for (size_t i = 0; i < len_; ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace dorrik
