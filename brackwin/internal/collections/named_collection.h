// NamedCollection: a Map that can also show its keys as a variable of their
// own (ARGS_NAMES over ARGS, REQUEST_HEADERS_NAMES over REQUEST_HEADERS).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brackwin/internal/collections/map.h"

namespace brackwin::collections {

class NamedCollectionNames;

class NamedCollection : public Map {
 public:
  explicit NamedCollection(variables::RuleVariable variable) : Map(variable) {}

  // A view of this collection's keys reporting `variable`. The view reads
  // this collection live, so it must not outlive it.
  std::unique_ptr<NamedCollectionNames> Names(variables::RuleVariable variable) const;

  // A plain copy: lower-case key to its values (stored key texts dropped).
  std::unordered_map<std::string, std::vector<std::string>> Data() const;
};

// The names view. It answers FindAll only: it is not keyed, so a key or an
// expression on a names variable selects nothing.
class NamedCollectionNames : public collection::Collection {
 public:
  NamedCollectionNames(variables::RuleVariable variable, const NamedCollection& collection)
      : variable_(variable), collection_(&collection) {
    SetRevisionCounter(collection.RevisionCounter());
  }

  // One datum per stored value, with key and value both the stored key
  // text: a key holding three values is reported three times.
  std::vector<types::MatchData> FindAll() const override;
  void CollectAll(collection::ValueList& out) const override;
  std::string_view Name() const override { return variables::Name(variable_); }
  // "NAME: " and the stored key texts (one per value) joined by ",".
  std::string String() const;

 protected:
  bool ComputeRevision(uint64_t* revision) const override { return collection_->Revision(revision); }

 private:
  variables::RuleVariable variable_;
  const NamedCollection* collection_;
};

}  // namespace brackwin::collections
