/*
 * Copies a collection out as a plain map, and reports its key texts as a variable of their own.
 * The names view keeps a pointer to its collection and walks that collection's table on each call,
 * so later writes show through it. Every reader here calls Settle before touching the table,
 * because a held-back key is not in it yet and would be missed.
 */
#include "brackwin/internal/collections/named_collection.h"

namespace brackwin::collections {

std::unique_ptr<NamedCollectionNames> NamedCollection::Names(variables::RuleVariable variable) const {
  return std::make_unique<NamedCollectionNames>(variable, *this);
}

std::unordered_map<std::string, std::vector<std::string>> NamedCollection::Data() const {
  Settle();
  std::unordered_map<std::string, std::vector<std::string>> out;
  out.reserve(data_.size());
  for (const auto& [key, values] : data_) {
    auto& list = out[key];
    list.reserve(values.size());
    for (const auto& kv : values) list.emplace_back(kv.value.View());
  }
  return out;
}

std::vector<types::MatchData> NamedCollectionNames::FindAll() const {
  collection_->Settle();
  std::vector<types::MatchData> out;
  for (const auto& entry : collection_->data_) {
    for (const auto& kv : entry.second) {
      types::MatchData md;
      md.Variable_ = variable_;
      md.Key_ = kv.key.View();
      md.Value_ = kv.key.View();
      out.push_back(std::move(md));
    }
  }
  return out;
}

void NamedCollectionNames::CollectAll(collection::ValueList& out) const {
  const NamedCollection& c = *collection_;
  c.Settle();
  for (const auto& [lower, values] : c.data_) {
    for (const auto& kv : values) {
      // The texts live in the underlying collection, so its flag decides, not the names variable:
      // where rules may rewrite those keys mid-evaluation, a view could be left dangling.
      if (c.copies_values_) {
        out.AddCopy(variable_, kv.key.View(), lower, kv.key.View());
      } else {
        out.AddView(variable_, kv.key.View(), lower, kv.key.View(), &c, c.version_);
      }
    }
  }
}

std::string NamedCollectionNames::String() const {
  std::string out(Name());
  out.append(": ");
  bool first = true;
  collection_->Settle();
  for (const auto& entry : collection_->data_) {
    for (const auto& kv : entry.second) {
      if (!first) out.push_back(',');
      first = false;
      out.append(kv.key.View());
    }
  }
  return out;
}

}  // namespace brackwin::collections
