#include "brackwin/internal/brackwinwaf/transformation_cache.h"

#include <algorithm>
#include <bit>

namespace brackwin::brackwinwaf {

namespace {

constexpr size_t kInitialSlots = 256;
// Above these a cleared cache gives its storage back, so one large request
// does not pin the memory of a pooled transaction.
constexpr size_t kKeptEntries = 16384;
constexpr size_t kKeptOwnedBytes = 1024 * 1024;

}  // namespace

size_t TransformationCache::Hash(const Key& k) {
  // The fields folded together and multiplied once: the table indexes by
  // the product's top bits (Slot), which depend on every bit folded in.
  const uint64_t f = reinterpret_cast<uintptr_t>(k.data) ^ (k.size << 44) ^
                     (static_cast<uint64_t>(static_cast<uint32_t>(k.chain)) << 52) ^
                     ((reinterpret_cast<uintptr_t>(k.source) << 23) | (reinterpret_cast<uintptr_t>(k.source) >> 41)) ^
                     (k.version * 0x165667b19e3779f9ULL);
  return static_cast<size_t>(f * 0x9e3779b97f4a7c15ULL);
}

const TransformationValue* TransformationCache::Find(const collection::ValueRef& value, int chain_id) const {
  if (value.Source == nullptr || used_ == 0) return nullptr;
  const Key key = KeyOf(value, chain_id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = Slot(Hash(key)); ; i = (i + 1) & mask) {
    if (!Holds(i)) return nullptr;
    const Entry* e = slots_[i];
    if (e->key == key) return &e->value;
  }
}

void TransformationCache::Grow() {
  const size_t n = slots_.empty() ? kInitialSlots : slots_.size() * 2;
  slots_.assign(n, nullptr);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  const size_t mask = n - 1;
  for (size_t idx = 0; idx < used_; ++idx) {
    size_t i = Slot(Hash(entries_[idx].key));
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = &entries_[idx];
    entries_[idx].slot = static_cast<uint32_t>(i);
  }
}

TransformationValue& TransformationCache::Insert(const collection::ValueRef& value, int chain_id) {
  // At most half full, so probes stay short and always find an empty slot.
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const Key key = KeyOf(value, chain_id);
  const size_t mask = slots_.size() - 1;
  size_t i = Slot(Hash(key));
  while (Holds(i)) i = (i + 1) & mask;
  if (used_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[used_];
  e.key = key;
  e.generation = generation_;
  e.slot = static_cast<uint32_t>(i);
  e.value.text = {};
  e.value.owned.clear();
  e.value.errs.clear();
  slots_[i] = &e;
  ++used_;
  return e.value;
}

void TransformationCache::Clear() {
  size_t owned_bytes = 0;
  for (size_t i = 0; i < used_; ++i) owned_bytes += entries_[i].value.owned.capacity();
  if (used_ > kKeptEntries || owned_bytes > kKeptOwnedBytes) {
    std::vector<Entry*>().swap(slots_);
    std::deque<Entry>().swap(entries_);
    generation_ = 1;
  } else if (used_ != 0 && ++generation_ == 0) {
    // Wrapped around: no stale entry may look current again.
    std::fill(slots_.begin(), slots_.end(), nullptr);
    for (Entry& e : entries_) e.generation = 0;
    generation_ = 1;
  }
  used_ = 0;
}

}  // namespace brackwin::brackwinwaf
