// One variable made of several member collections (ARGS over ARGS_GET,
// ARGS_POST and ARGS_PATH). Answers are the members' answers in member
// order, each datum relabelled with the combined variable.
#pragma once

#include <string>
#include <vector>

#include "brackwin/internal/collections/collection.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::collections {

// The members are read live and must outlive the combined collection.
class ConcatCollection : public collection::Collection {
 public:
  ConcatCollection(variables::RuleVariable variable, std::vector<const collection::Collection*> members)
      : data_(std::move(members)), variable_(variable) {
    SumMemberCounters();
  }

  std::vector<types::MatchData> FindAll() const override;
  void CollectAll(collection::ValueList& out) const override;
  std::string_view Name() const override { return variables::Name(variable_); }

 protected:
  // The sum of the members' revisions: each only grows, so the sum changes
  // whenever one of them does.
  bool ComputeRevision(uint64_t* revision) const override;

 private:
  // Revision reads the members' counters without a call, when they all
  // have one.
  void SumMemberCounters();
  std::vector<const collection::Collection*> data_;
  variables::RuleVariable variable_;
};

class ConcatKeyed : public collection::Keyed {
 public:
  ConcatKeyed(variables::RuleVariable variable, std::vector<const collection::Keyed*> members)
      : data_(std::move(members)), variable_(variable) {
    SumMemberCounters();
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
  std::string_view Name() const override { return variables::Name(variable_); }

 protected:
  // The sum of the members' revisions: each only grows, so the sum changes
  // whenever one of them does.
  bool ComputeRevision(uint64_t* revision) const override;

 private:
  void SumMemberCounters();  // as ConcatCollection's
  std::vector<const collection::Keyed*> data_;
  variables::RuleVariable variable_;
};

}  // namespace brackwin::collections
