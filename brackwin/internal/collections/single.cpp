/*
 * Reports the one stored text as match data, as a list value or as readable text.
 */
#include "brackwin/internal/collections/single.h"

namespace brackwin::collections {

std::vector<types::MatchData> Single::FindAll() const {
  std::vector<types::MatchData> out(1);
  out[0].Variable_ = variable_;
  out[0].Value_ = data_;
  return out;
}

void Single::CollectAll(collection::ValueList& out) const {
  if (copies_value_) {
    out.AddCopy(variable_, collection::kNoKey, collection::kNoKey, data_);
  } else {
    // The view carries version_, which Set and Reset raise, so a reader can tell a rewritten value
    // from the one it saw.
    out.AddView(variable_, collection::kNoKey, collection::kNoKey, data_, this, version_);
  }
}

void Single::Format(std::string& out) const {
  out.append(Name());
  out.append(": ");
  out.append(data_);
}

std::string Single::String() const {
  std::string out;
  Format(out);
  return out;
}

}  // namespace brackwin::collections
