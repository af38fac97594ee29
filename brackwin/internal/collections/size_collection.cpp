/*
 * Adds up key and value bytes over the member collections and answers with the decimal text. The
 * sum is worked out afresh on each call, so writes to a member show at once. A key text counts
 * once per value: Id=1 and id=2 give 6.
 */
#include "brackwin/internal/collections/size_collection.h"

namespace brackwin::collections {

size_t SizeCollection::Size() const {
  size_t n = 0;
  for (const auto* member : data_) {
    member->Settle();
    for (const auto& entry : member->data_)
      for (const auto& kv : entry.second) n += kv.key.View().size() + kv.value.View().size();
  }
  return n;
}

std::vector<types::MatchData> SizeCollection::FindAll() const {
  std::vector<types::MatchData> out(1);
  out[0].Variable_ = variable_;
  out[0].Value_ = std::to_string(Size());
  return out;
}

void SizeCollection::CollectAll(collection::ValueList& out) const {
  // The string is a temporary that dies with this statement, so the list needs its own copy.
  out.AddCopy(variable_, collection::kNoKey, collection::kNoKey, std::to_string(Size()));
}

void SizeCollection::Format(std::string& out) const {
  out.append(Name());
  out.append(": ");
  out.append(std::to_string(Size()));
}

std::string SizeCollection::String() const {
  std::string out;
  Format(out);
  return out;
}

}  // namespace brackwin::collections
