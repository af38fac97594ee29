// SizeCollection: the combined byte size of keys and values of several
// collections (ARGS_COMBINED_SIZE over ARGS_GET and ARGS_POST). It answers
// one datum whatever it is asked.
#pragma once

#include <string>
#include <vector>

#include "brackwin/internal/collections/named_collection.h"

namespace brackwin::collections {

class SizeCollection : public collection::Collection {
 public:
  // The members are read live and must outlive this collection.
  SizeCollection(variables::RuleVariable variable, std::vector<const NamedCollection*> members)
      : data_(std::move(members)), variable_(variable) {}

  // One datum: the decimal sum of the byte lengths of every stored key
  // text and value of every member.
  std::vector<types::MatchData> FindAll() const override;
  // The sum, copied into the list.
  void CollectAll(collection::ValueList& out) const override;
  // Ignore their argument and answer as FindAll.
  std::vector<types::MatchData> FindString(std::string_view) const { return FindAll(); }
  std::vector<types::MatchData> FindRegex(const re2::RE2&) const { return FindAll(); }
  std::string_view Name() const override { return variables::Name(variable_); }

  void Format(std::string& out) const;
  std::string String() const;

 private:
  size_t Size() const;

  std::vector<const NamedCollection*> data_;
  variables::RuleVariable variable_;
};

}  // namespace brackwin::collections
