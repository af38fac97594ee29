/*
 * Presents several collections as one: a read asks the members in the order of data_ and joins
 * their answers under the concatenation's own variable. The Find functions build new MatchData
 * vectors, while the Collect functions append to a list the caller owns. Members are reached
 * through plain pointers and read anew on each call, so they must still be alive then. The
 * revision is likewise derived from the members, through their counters or by asking each one.
 */
#include "brackwin/internal/collections/concat.h"

#include "brackwin/internal/strings/unicode.h"

namespace brackwin::collections {

namespace {

// Members label data with their own variable, so it is overwritten here: id=1 from ARGS_GET comes
// out as ARGS id=1. Keys keep their stored case, and part is left moved-from.
void AppendRelabelled(std::vector<types::MatchData>& out, std::vector<types::MatchData>&& part,
                      variables::RuleVariable variable) {
  for (auto& md : part) {
    md.Variable_ = variable;
    out.push_back(std::move(md));
  }
}

}  // namespace

std::vector<types::MatchData> ConcatCollection::FindAll() const {
  std::vector<types::MatchData> out;
  for (const auto* member : data_) AppendRelabelled(out, member->FindAll(), variable_);
  return out;
}

namespace {

// Members at 3 and 4 give 7; a write taking the second to 5 gives 8. If a member cannot tell its
// revision, the result is false and *revision stays untouched.
template <typename Members>
bool SumOfRevisions(const Members& members, uint64_t* revision) {
  uint64_t sum = 0;
  for (const auto* member : members) {
    uint64_t r = 0;
    if (!member->Revision(&r)) return false;
    sum += r;
  }
  *revision = sum;
  return true;
}

template <typename Members>
std::vector<const uint64_t*> MemberCounters(const Members& members) {
  std::vector<const uint64_t*> counters;
  for (const auto* member : members) counters.push_back(member->RevisionCounter());
  return counters;
}

}  // namespace

void ConcatCollection::SumMemberCounters() { SetRevisionSum(MemberCounters(data_)); }

void ConcatKeyed::SumMemberCounters() { SetRevisionSum(MemberCounters(data_)); }

// Computes the sum by calls for cases the counters do not cover, such as a member without one.
bool ConcatCollection::ComputeRevision(uint64_t* revision) const { return SumOfRevisions(data_, revision); }

bool ConcatKeyed::ComputeRevision(uint64_t* revision) const { return SumOfRevisions(data_, revision); }

void ConcatCollection::CollectAll(collection::ValueList& out) const {
  // The list may already hold entries of other collections; with two present, relabelling starts
  // at index 2 and leaves those alone.
  const size_t from = out.size();
  for (const auto* member : data_) member->CollectAll(out);
  out.Relabel(from, variable_);
}

void ConcatKeyed::CollectRegex(const re2::RE2& expression, const collection::KeyPrefilter& filter,
                               collection::ValueList& out) const {
  const size_t from = out.size();
  for (const auto* member : data_) member->CollectRegex(expression, filter, out);
  out.Relabel(from, variable_);
}

void ConcatKeyed::CollectLookupKey(std::string_view lookup_key, size_t hash, collection::ValueList& out) const {
  const size_t from = out.size();
  // One hash serves all members, so it must be the KeyHash of this lookup_key, already in lower
  // case.
  for (const auto* member : data_) member->CollectLookupKey(lookup_key, hash, out);
  out.Relabel(from, variable_);
}

void ConcatKeyed::CollectString(std::string_view key, collection::ValueList& out) const {
  const size_t from = out.size();
  for (const auto* member : data_) member->CollectString(key, out);
  out.Relabel(from, variable_);
}

void ConcatKeyed::CollectAll(collection::ValueList& out) const {
  const size_t from = out.size();
  for (const auto* member : data_) member->CollectAll(out);
  out.Relabel(from, variable_);
}

std::vector<std::string> ConcatKeyed::Get(std::string_view key) const {
  const std::string lower = strings::ToLower(key);
  std::vector<std::string> out;
  for (const auto* member : data_) {
    auto part = member->Get(lower);
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

std::vector<types::MatchData> ConcatKeyed::FindRegex(const re2::RE2& expression) const {
  std::vector<types::MatchData> out;
  for (const auto* member : data_) AppendRelabelled(out, member->FindRegex(expression), variable_);
  return out;
}

std::vector<types::MatchData> ConcatKeyed::FindString(std::string_view key) const {
  std::vector<types::MatchData> out;
  for (const auto* member : data_) AppendRelabelled(out, member->FindString(key), variable_);
  return out;
}

std::vector<types::MatchData> ConcatKeyed::FindAll() const {
  std::vector<types::MatchData> out;
  for (const auto* member : data_) AppendRelabelled(out, member->FindAll(), variable_);
  return out;
}

}  // namespace brackwin::collections
