// A collection with nothing in it, for variables a transaction does not
// fill.
#pragma once

#include "brackwin/internal/collections/collection.h"

namespace brackwin::collections {

class Noop : public collection::Collection {
  using ValueList = collection::ValueList;
 public:
  std::vector<types::MatchData> FindAll() const override { return {}; }
  std::string_view Name() const override { return {}; }
  void CollectAll(ValueList&) const override {}

 protected:
  bool ComputeRevision(uint64_t* revision) const override {  // never holds anything
    *revision = 0;
    return true;
  }
};

}  // namespace brackwin::collections
