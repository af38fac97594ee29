// The per-transaction transformation cache: one phase's transformed texts,
// so that rules applying the same transformation chain to the same value
// run the chain once.
//
// An entry is found by the value's identity, not its text: the collection
// it was read from, that collection's write count, and where the text sits
// in it, together with the chain id. No text is hashed or compared, and a
// value that changes between two rules changes its collection's write
// count, so it is transformed afresh, never answered with the text of what
// it held before. Values copied out of their collections (see ValueList)
// have no identity and are not cached.
//
// The rule group empties the cache at the start of every phase, which
// bounds it by the phase's values; the entries' storage is reused phase
// after phase. Emptying touches no slot: each entry carries the
// generation it was stored in and the slot that holds it, and a slot
// counts only while it points at an entry of the current generation that
// names it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/collections/value_list.h"

namespace brackwin::brackwinwaf {

struct TransformationValue {
  // The transformed text: a view of the value itself when the chain left it
  // as it was, else of `owned`.
  std::string_view text;
  std::string owned;
  std::vector<std::string> errs;  // the errors met on the way
};

class TransformationCache {
 public:
  // The cached result of chain `chain_id` on the value, or null (always
  // null for a value without identity).
  const TransformationValue* Find(const collection::ValueRef& value, int chain_id) const;
  // A fresh entry for the value and chain, to be filled by the caller; the
  // value must have an identity and must not be cached yet.
  TransformationValue& Insert(const collection::ValueRef& value, int chain_id);
  void Clear();
  // Number of entries held.
  size_t Size() const { return used_; }

 private:
  struct Key {
    const void* source;
    uint64_t version;
    const char* data;
    size_t size;
    int chain;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    uint32_t generation = 0;  // the cache's generation when stored
    uint32_t slot = 0;        // the slot that points at it
    TransformationValue value;
  };
  static Key KeyOf(const collection::ValueRef& v, int chain_id) {
    return Key{v.Source, v.Version, v.Value.data(), v.Value.size(), chain_id};
  }
  static size_t Hash(const Key& k);
  // The slot a hash starts probing at: its top bits. Only asked while
  // there are slots.
  size_t Slot(size_t hash) const { return hash >> shift_; }
  void Grow();
  // Whether slot `i` holds a current entry.
  bool Holds(size_t i) const {
    const Entry* e = slots_[i];
    return e != nullptr && e->generation == generation_ && e->slot == i;
  }

  // Open addressing: each slot points at its entry, or at a stale one of
  // an earlier generation, or is null.
  std::vector<Entry*> slots_;
  // Entries in insertion order; a deque, so results handed out stay put
  // while later entries are added.
  std::deque<Entry> entries_;
  size_t used_ = 0;
  uint32_t generation_ = 1;  // entries of other generations are gone
  unsigned shift_ = 63;  // 64 - log2(slots_.size()) once there are slots
};

}  // namespace brackwin::brackwinwaf
