// The interfaces through which rule targets read a transaction's variables.
// A target addresses a variable whole (ARGS), by one key (ARGS:id) or by the
// keys a regular expression selects (ARGS:/^id/); every answer is a list of
// match data with variable, key and value filled in.
//
// None of the kinds is locked: a transaction's collections are used only by
// the task working on that transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/collections/key_prefilter.h"
#include "brackwin/internal/collections/value_list.h"
#include "brackwin/types/match_data.h"

namespace re2 {
class RE2;
}

namespace brackwin::collection {

class Keyed;
class Map;

class Collection {
 public:
  virtual ~Collection() = default;
  // The collection as a keyed or a writable one, or null; cheaper than a
  // dynamic_cast on the evaluation path.
  virtual Keyed* AsKeyed() { return nullptr; }
  virtual Map* AsMap() { return nullptr; }
  virtual std::vector<types::MatchData> FindAll() const = 0;
  virtual std::string_view Name() const = 0;
  // The FindAll values appended to `out`, in the same order.
  virtual void CollectAll(ValueList& out) const = 0;
  // A number that changes whenever the collection's contents change, so
  // that values collected earlier, and the views they hold, can be known
  // to be still what collecting again would give. False when the
  // collection cannot tell (computed values): collect again. Asked several
  // times for every rule: a collection whose number is one counter is read
  // without a call.
  bool Revision(uint64_t* revision) const {
    if (counter_ != nullptr) {
      *revision = *counter_;
      return true;
    }
    if (summed_ != 0) {
      uint64_t sum = 0;
      for (uint8_t i = 0; i < summed_; ++i) sum += *summands_[i];
      *revision = sum;
      return true;
    }
    return ComputeRevision(revision);
  }
  // The counter Revision reads, or null when it computes the number.
  const uint64_t* RevisionCounter() const { return counter_; }

  Collection() = default;
  // A copy reads its own counter, which its class points it at again, or
  // computes the number.
  Collection(const Collection&) {}
  Collection& operator=(const Collection&) { return *this; }

 protected:
  // Revision's answer for a collection without a counter.
  virtual bool ComputeRevision(uint64_t* revision) const {
    (void)revision;
    return false;
  }
  // Points Revision at a counter that lives as long as the collection and
  // equals what ComputeRevision would give.
  void SetRevisionCounter(const uint64_t* counter) { counter_ = counter; }
  // Points Revision at the sum of a few counters (a combined collection's
  // members'), each living as long as the collection; the sum must equal
  // what ComputeRevision would give. False, and nothing set, for more
  // counters than it holds or a missing one.
  bool SetRevisionSum(const std::vector<const uint64_t*>& counters) {
    if (counters.size() > kMaxSummands) return false;
    for (const uint64_t* c : counters) {
      if (c == nullptr) return false;
    }
    summed_ = 0;
    for (const uint64_t* c : counters) summands_[summed_++] = c;
    return true;
  }

 private:
  static constexpr uint8_t kMaxSummands = 3;
  const uint64_t* counter_ = nullptr;
  const uint64_t* summands_[kMaxSummands] = {};
  uint8_t summed_ = 0;
};

// A collection addressable by key.
class Keyed : public Collection {
 public:
  Keyed* AsKeyed() override { return this; }
  // The values stored under the key, in insertion order.
  virtual std::vector<std::string> Get(std::string_view key) const = 0;
  // One datum per value of every key that the expression finds anywhere in
  // the key's lower-case form.
  virtual std::vector<types::MatchData> FindRegex(const re2::RE2& expression) const = 0;
  // One datum per value under the key; an empty key means FindAll.
  virtual std::vector<types::MatchData> FindString(std::string_view key) const = 0;
  // The FindRegex and FindString values appended to `out`, in the same
  // order. `filter`, made from the expression's text, passes over most
  // keys without running the expression.
  virtual void CollectRegex(const re2::RE2& expression, const KeyPrefilter& filter, ValueList& out) const = 0;
  void CollectRegex(const re2::RE2& expression, ValueList& out) const {
    CollectRegex(expression, KeyPrefilter(), out);
  }
  virtual void CollectString(std::string_view key, ValueList& out) const = 0;
  // CollectString for a key already in lookup form (LookupForm), with its
  // KeyHash: a rule's key is lowered and hashed once, when it is read.
  virtual void CollectLookupKey(std::string_view lookup_key, size_t hash, ValueList& out) const {
    (void)hash;
    CollectString(lookup_key, out);
  }
};

// The form under which keyed collections store and look up a key: its
// Unicode simple lower-case form.
std::string LookupForm(std::string_view key);
// The hash keyed collections index a lookup-form key by.
inline size_t KeyHash(std::string_view lookup_key) { return std::hash<std::string_view>{}(lookup_key); }

// A keyed collection that can be written.
class Map : public Keyed {
 public:
  Map* AsMap() override { return this; }
  virtual void Add(std::string_view key, std::string_view value) = 0;
  virtual void Set(std::string_view key, const std::vector<std::string>& values) = 0;
  // Set with the one value, without building a list.
  virtual void SetOne(std::string_view key, std::string_view value) = 0;
  // The first value stored under the key, without copying it; false when
  // there is none. The view is valid until the collection is written.
  virtual bool GetFirst(std::string_view key, std::string_view* value) const = 0;
  // GetFirst for a key already in lookup form (LookupForm), with its
  // KeyHash: a macro's key is put in that form once, when it is compiled.
  virtual bool GetFirstLookupKey(std::string_view lookup_key, size_t hash, std::string_view* value) const {
    (void)hash;
    return GetFirst(lookup_key, value);
  }
  virtual void SetIndex(std::string_view key, size_t index, std::string_view value) = 0;
  virtual void Remove(std::string_view key) = 0;
  // SetOne for a key already in lookup form, with its KeyHash (the stored
  // key text is then the lookup form): setvar's literal keys are lowered
  // and hashed once, when the rule is read.
  virtual void SetOneLookupKey(std::string_view lookup_key, size_t hash, std::string_view value) {
    (void)hash;
    SetOne(lookup_key, value);
  }
};

// A variable with exactly one value.
class Single : public Collection {
 public:
  virtual const std::string& Get() const = 0;
};

}  // namespace brackwin::collection
