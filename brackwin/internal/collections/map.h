// Map: a keyed variable (ARGS, REQUEST_HEADERS, TX, ...). Keys are matched
// without regard to letter case (Unicode simple lower-casing), but every
// value remembers the key text it was added under, so match data and log
// lines show the key as the client sent it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/strings/assign.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::collections {

class Map : public collection::Map {
 public:
  explicit Map(variables::RuleVariable variable)
      : variable_(variable), copies_values_(collection::ChangesUnderRules(variable)) {
    SetRevisionCounter(&version_);
  }

  std::vector<std::string> Get(std::string_view key) const override;
  std::vector<types::MatchData> FindRegex(const re2::RE2& expression) const override;
  std::vector<types::MatchData> FindString(std::string_view key) const override;
  std::vector<types::MatchData> FindAll() const override;
  using collection::Keyed::CollectRegex;
  void CollectRegex(const re2::RE2& expression, const collection::KeyPrefilter& filter,
                    collection::ValueList& out) const override;
  void CollectString(std::string_view key, collection::ValueList& out) const override;
  void CollectLookupKey(std::string_view lookup_key, size_t hash, collection::ValueList& out) const override;
  void CollectAll(collection::ValueList& out) const override;

  void Add(std::string_view key, std::string_view value) override;
  // Replaces everything under the key; an empty list keeps the key with no
  // values.
  void Set(std::string_view key, const std::vector<std::string>& values) override;
  // Set from views.
  void SetViews(std::string_view key, std::span<const std::string_view> values);
  // SetViews and SetIndex for a writer whose texts may lie in bytes that
  // outlive them (a body a processor reads in place): a key or value lying
  // wholly inside `lasting` is kept as a view of it, anything else is
  // copied. The writer promises that `lasting` stays valid until the map
  // is reset or ReleaseLasting is called.
  void SetViewsLasting(std::string_view key, std::span<const std::string_view> values, std::string_view lasting);
  void SetIndexLasting(std::string_view key, size_t index, std::string_view value, std::string_view lasting);
  // Copies every text kept as a view of lasting bytes into the map, so
  // that those bytes may change or go.
  void ReleaseLasting();
  // `value` must not view this map's own storage.
  void SetOne(std::string_view key, std::string_view value) override;
  bool GetFirst(std::string_view key, std::string_view* value) const override;
  void SetOneLookupKey(std::string_view lookup_key, size_t hash, std::string_view value) override;
  bool GetFirstLookupKey(std::string_view lookup_key, size_t hash, std::string_view* value) const override;
  // SetIndex for a key already in lookup form (its own key text), with its
  // KeyHash.
  void SetIndexLookupKey(std::string_view lookup_key, size_t hash, size_t index, std::string_view value);
  // Stores {key, value} when the key is absent, overwrites the record at
  // `index` when there is one, and appends otherwise.
  void SetIndex(std::string_view key, size_t index, std::string_view value) override;
  void Remove(std::string_view key) override;
  // Add for a caller that already holds the lookup form of the key, in two
  // parts (a variable's name and a key, as Collect* hands the key out):
  // `lower_head` + `lower_tail` must equal what the map would make of the
  // key text `head` + `tail`. Spares lowering the key on hot paths
  // (MATCHED_VARS); the parts are joined only where stored. Returns the key
  // text as stored, valid until the map is next written. The texts must
  // not view this map's own storage.
  std::string_view AddJoined(std::string_view lower_head, std::string_view lower_tail, std::string_view head,
                             std::string_view tail, std::string_view value);

  // Empties the map. A few of the emptied entries are kept for the next
  // keys, so a map emptied after every rule (MATCHED_VARS) does not
  // allocate again for each match.
  void Reset();
  // Number of distinct keys (after lower-casing).
  size_t Len() const { return data_.size() + (pending_ ? 1 : 0); }
  std::string_view Name() const override { return variables::Name(variable_); }
  variables::RuleVariable Variable() const { return variable_; }

  // "NAME:\n" and, per key, four blanks, the lower-case key, ": ", the
  // values joined by "," and a line feed.
  void Format(std::string& out) const;
  std::string String() const;

 protected:
  // A stored text: the map's own copy, or a view of lasting bytes (see
  // SetViewsLasting).
  class Text {
   public:
    std::string_view View() const { return refers_ ? std::string_view(ref_, ref_size_) : std::string_view(own_); }
    void Assign(std::string_view s) {
      refers_ = false;
      strings::AssignView(own_, s);
    }
    void AssignJoined(std::string_view head, std::string_view tail) {
      refers_ = false;
      strings::AssignView(own_, head);
      own_.append(tail.data(), tail.size());
    }
    void Refer(std::string_view s) {
      refers_ = true;
      ref_ = s.data();
      ref_size_ = s.size();
    }
    bool Refers() const { return refers_; }
    size_t Capacity() const { return own_.capacity(); }

   private:
    std::string own_;
    const char* ref_ = nullptr;
    size_t ref_size_ = 0;
    bool refers_ = false;
  };
  struct KeyValue {
    Text key;  // as added, letter case kept
    Text value;
  };
  // A lookup key with its hash worked out beforehand.
  struct Hashed {
    std::string_view key;
    size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      if (const Hashed* h = insert_hint; h != nullptr && h->key.data() == s.data()) [[unlikely]]
        return h->hash;
      return collection::KeyHash(s);
    }
    size_t operator()(const Hashed& k) const { return k.hash; }
    // The key an insert on this thread is adding, with the hash its writer
    // worked out: the table hashes a node's key again as it inserts it.
    static inline thread_local const Hashed* insert_hint = nullptr;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Hashed& a, std::string_view b) const { return a.key == b; }
    bool operator()(std::string_view a, const Hashed& b) const { return a == b.key; }
  };
  using Data = std::unordered_map<std::string, std::vector<KeyValue>, Hash, Equal>;

  // The stored records of a key, or null.
  const std::vector<KeyValue>* Find(std::string_view key) const;
  // The lookup form of a key, in `lookup_` when it must be lowered.
  std::string_view LookupKey(std::string_view key) const { return LookupKeyInto(key, lookup_); }
  // The lookup form of a key: the key itself or `buf`, written.
  static std::string_view LookupKeyInto(std::string_view key, std::string& buf);
  // The entry of a lookup key, made when absent (`fresh`); see the writers.
  std::vector<KeyValue>& Entry(std::string_view lower_key, bool* fresh);
  // The same with the key's hash worked out beforehand: found without
  // hashing (an insert still hashes the key).
  std::vector<KeyValue>& Entry(const Hashed& lower_key, bool* fresh);
  // Entry for a writer most of whose keys are new (a body's arguments):
  // a new key is hashed once, not once to look for it and again to add it.
  std::vector<KeyValue>& EntryOfNewKey(std::string_view lower_key, bool* fresh);
  // Entry's insert of a key found absent, whose hash is `hash`.
  std::vector<KeyValue>& Insert(std::string_view lower_key, size_t hash);
  static size_t NodeBytes(const Data::node_type& node);
  // Moves the held-back key (see pending_) into the table. Everything that
  // reads or writes data_ calls this first, so the table goes through the
  // same inserts, in the same order, as if the key had gone in at once.
  void Settle() const {
    if (pending_) const_cast<Map*>(this)->SettlePending();
  }
  void SettlePending();
  // Holds {head+tail, value} back under the lookup form lower_head+lower_tail;
  // returns the key text as held.
  std::string_view HoldBack(std::string_view lower_head, std::string_view lower_tail, std::string_view head,
                            std::string_view tail, std::string_view value);
  // Stores the texts at list[i]; those inside `lasting` as views of it.
  void Assign(std::vector<KeyValue>& list, size_t i, std::string_view key, std::string_view value,
              std::string_view lasting = {});
  void Store(Text& text, std::string_view s, std::string_view lasting);
  void AppendMatches(std::vector<types::MatchData>& out, const std::vector<KeyValue>& values) const;
  void AppendValues(collection::ValueList& out, std::string_view lower_key,
                    const std::vector<KeyValue>& values) const;
  // The revision is the write count.
  bool ComputeRevision(uint64_t* revision) const override {
    *revision = version_;
    return true;
  }

  Data data_;
  variables::RuleVariable variable_;
  bool copies_values_;    // rules write this variable: values are copied out
  uint64_t version_ = 0;  // counts the writes
  bool refers_ = false;   // some text is a view of lasting bytes
  mutable std::string lookup_;        // LookupKey's buffer
  std::vector<Data::node_type> spare_;  // emptied entries kept by Reset
  size_t spare_bytes_ = 0;              // their strings' bytes, at most
  // AddJoined's key while the table is otherwise empty. Most rules that
  // match record one value in MATCHED_VARS and nothing reads it before the
  // next Reset: such a key never costs a hash-table insert. Its lookup
  // form, key text and value lie one after the other in a buffer that only
  // grows, so holding a key back is plain copies.
  bool pending_ = false;
  std::string pending_buf_;
  size_t pending_lower_ = 0;  // bytes of the lookup form
  size_t pending_key_ = 0;    // of the key text
  size_t pending_value_ = 0;  // of the value

  friend class NamedCollection;
  friend class NamedCollectionNames;
  friend class SizeCollection;
  friend std::string collection::LookupForm(std::string_view key);
};

}  // namespace brackwin::collections
