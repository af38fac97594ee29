// ValueList: the values of one rule target as rule evaluation reads them,
// without copying them out of their collections.
//
// Most values sit still while the rules of a phase run: request data is
// written by the transaction between phases only. Those are handed out as
// views, together with the collection they live in and that collection's
// write count, which tells a reader (the transformation cache) whether two
// views name the same unchanged text. Values that rules themselves write
// while a rule is evaluated (TX by setvar and captures, MATCHED_* by match
// recording, ENV by setenv, ARGS_PATH by @restpath, ...) and values that
// are computed on demand are copied into the list instead, so a write
// during the rule's own evaluation cannot pull a value from under it.
//
// A list belongs to one transaction and is reused rule after rule; Clear
// keeps its storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/types/rule_variable.h"

namespace brackwin::collection {

// The key of a value that has none: empty, but like every view handed to
// operators and transformations it points somewhere.
inline constexpr std::string_view kNoKey{"", 0};

struct ValueRef {
  variables::RuleVariable Variable = variables::Unknown;
  std::string_view Key;       // as stored, letter case kept
  std::string_view LowerKey;  // the lookup form of Key
  std::string_view Value;
  // The collection the views point into and its write count when they were
  // taken; null for a value copied into the list.
  const void* Source = nullptr;
  uint64_t Version = 0;
  // What Value holds, read once by rule evaluation when a transformation
  // chain first needs it (transformations::ClassesOf); 0 until then.
  mutable uint32_t Classes = 0;
};

class ValueList {
 public:
  ValueList() = default;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

  // Forgets the values; the copies' storage is kept for the next rule,
  // unless it has grown large.
  void Clear() {
    refs_.clear();
    chunk_ = 0;
    chunk_used_ = 0;
    if (copied_bytes_ > kKeptCopyBytes) ReleaseStorage();
    copied_bytes_ = 0;
  }

  // A value that stays put until `source` is written again.
  void AddView(variables::RuleVariable variable, std::string_view key, std::string_view lower_key,
               std::string_view value, const void* source, uint64_t version) {
    refs_.push_back(ValueRef{variable, key, lower_key, value, source, version});
  }
  // A value copied into the list.
  void AddCopy(variables::RuleVariable variable, std::string_view key, std::string_view lower_key,
               std::string_view value);

  // Gives the values from `from` on the variable of a combined collection.
  void Relabel(size_t from, variables::RuleVariable variable) {
    for (size_t i = from; i < refs_.size(); ++i) refs_[i].Variable = variable;
  }
  // Keeps the first `n` values.
  void Truncate(size_t n) {
    if (n < refs_.size()) refs_.resize(n);
  }

  size_t size() const { return refs_.size(); }
  // Values the list has room for without growing.
  size_t capacity() const { return refs_.capacity(); }
  // Bytes copied into the list since it was last cleared: 0 when every
  // value is a view of its collection (or of a constant).
  size_t CopiedBytes() const { return copied_bytes_; }
  bool empty() const { return refs_.empty(); }
  ValueRef& operator[](size_t i) { return refs_[i]; }
  const ValueRef& operator[](size_t i) const { return refs_[i]; }
  std::vector<ValueRef>::const_iterator begin() const { return refs_.begin(); }
  std::vector<ValueRef>::const_iterator end() const { return refs_.end(); }

 private:
  // Above this many bytes of copies a list gives its storage back when it
  // is cleared, so one transaction with huge TX values does not pin the
  // memory.
  static constexpr size_t kKeptCopyBytes = 256 * 1024;
  // Copies go into chunks of at least this many bytes, one after the
  // other; a chunk never moves, so texts handed out stay put while more
  // are added.
  static constexpr size_t kChunkBytes = 4096;
  // The first chunk is smaller: most lists that copy at all copy a few
  // short TX values, and many are kept from rule to rule.
  static constexpr size_t kFirstChunkBytes = 256;
  void ReleaseStorage();
  // Room for `n` bytes of copies, valid until the list is cleared.
  char* Room(size_t n);

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<ValueRef> refs_;
  std::vector<Chunk> chunks_;
  size_t chunk_ = 0;       // the chunk being filled
  size_t chunk_used_ = 0;  // its bytes taken
  size_t copied_bytes_ = 0;
};

// Whether rules write the variable while a rule is being evaluated, so
// that its values must be copied rather than viewed.
bool ChangesUnderRules(variables::RuleVariable variable);

}  // namespace brackwin::collection
