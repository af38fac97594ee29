/*
 * Holds the copying side of the list and the rule that decides which variables need it. AddCopy
 * lays key, lower key and value end to end in space taken from Room, then records views of them.
 */
#include "brackwin/internal/collections/value_list.h"

#include <cstring>

namespace brackwin::collection {

void ValueList::ReleaseStorage() {
  // Swapping with a temporary frees the chunks and the vector's own array. Clear has already set
  // the fill position back to zero, so the next Room call starts anew.
  std::vector<Chunk>().swap(chunks_);
  refs_.shrink_to_fit();
}

char* ValueList::Room(size_t n) {
  // A chunk too full for the request is passed over until the next Clear: with 200 of 256 bytes
  // taken, a request for 100 moves on and leaves 56 unused. Chunks kept by Clear are refilled here
  // before a new one is made.
  for (; chunk_ < chunks_.size(); ++chunk_, chunk_used_ = 0) {
    Chunk& c = chunks_[chunk_];
    if (c.size - chunk_used_ >= n) {
      char* at = c.bytes.get() + chunk_used_;
      chunk_used_ += n;
      return at;
    }
  }
  const size_t least = chunks_.empty() ? kFirstChunkBytes : kChunkBytes;
  const size_t size = n > least ? n : least;
  chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), size});
  chunk_ = chunks_.size() - 1;
  chunk_used_ = n;
  return chunks_.back().bytes.get();
}

[[gnu::flatten]] void ValueList::AddCopy(variables::RuleVariable variable, std::string_view key, std::string_view lower_key,
                        std::string_view value) {
  // A lower key equal to the key shares its bytes (often it is the key).
  const bool shared = (lower_key.data() == key.data() && lower_key.size() == key.size()) || lower_key == key;
  // "Big", "big" and a value of 10000 bytes need 10006; "a", "a" and "1" need only 2, as the equal
  // lower key is not stored again.
  const size_t n = key.size() + (shared ? 0 : lower_key.size()) + value.size();
  copied_bytes_ += n;
  // Empty texts still point somewhere, like every view handed out.
  char* at = n == 0 ? const_cast<char*>(kNoKey.data()) : Room(n);
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  const std::string_view k(at, key.size());
  at += key.size();
  std::string_view lk = k;
  if (!shared) {
    if (!lower_key.empty()) std::memcpy(at, lower_key.data(), lower_key.size());
    lk = std::string_view(at, lower_key.size());
    at += lower_key.size();
  }
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  refs_.push_back(ValueRef{variable, k, lk, std::string_view(at, value.size()), nullptr, 0});
}

// A variable not listed here is handed out as views, so one that rules write during evaluation
// must be added to the cases.
bool ChangesUnderRules(variables::RuleVariable variable) {
  switch (variable) {
    case variables::Tx:                    // setvar, captures
    case variables::Env:                   // setenv
    case variables::ArgsPath:              // @restpath
    case variables::MatchedVar:            // match recording
    case variables::MatchedVarName:
    case variables::MatchedVars:
    case variables::MatchedVarsNames:
    case variables::Rule:                  // rewritten for every rule
    case variables::HighestSeverity:       // matched rules
    case variables::ReqbodyProcessor:      // ctl:requestBodyProcessor
    case variables::ResBodyProcessor:      // ctl:responseBodyProcessor
    case variables::Duration:
      return true;
    default:
      return false;
  }
}

}  // namespace brackwin::collection
