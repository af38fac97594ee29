// Regular expressions for the operators: RE2 first (linear time), in UTF-8
// or, for patterns that spell raw bytes, in byte mode; PCRE2 only for the
// few patterns RE2 cannot compile (back-references, look-around).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/operators/literal_prefilter.h"

namespace re2 {
class RE2;
}

namespace brackwin::operators {

class Regex {
 public:
  enum class Encoding { kUtf8, kBytes };

  // Compiles `pattern`. On failure returns null and sets `error` to RE2's
  // message (PCRE2 is tried only when `allow_fallback` is set).
  // `max_mem` is RE2's budget for its automata in bytes; 0 keeps the
  // default (64 MiB), ample for the large alternations of common rule sets.
  static std::unique_ptr<Regex> Compile(std::string_view pattern, Encoding encoding,
                                        bool allow_fallback, std::string* error,
                                        int64_t max_mem = 0);
  // Only Compile() can make the key.
  class Key {
    friend class Regex;
    Key() = default;
  };
  explicit Regex(Key);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the expression matches anywhere in `text`. The pre-filter
  // runs inline: most values are turned away without a call.
  bool Matches(std::string_view text) const { return MayMatch(text) && Search(text); }

  // Leftmost match with its groups: groups[0] is the whole match, then up
  // to `max_groups - 1` groups (a group that took no part is empty).
  // Returns false without a match.
  bool MatchGroups(std::string_view text, size_t max_groups,
                   std::vector<std::string_view>* groups) const {
    return MayMatch(text) && SearchGroups(text, max_groups, groups);
  }

  // The pre-filter alone: false only when the expression cannot match
  // anywhere in `text`. Matches and MatchGroups are MayMatch followed by
  // Search and SearchGroups, which a caller that ran MayMatch itself may
  // call directly.
  bool MayMatch(std::string_view text) const { return !prefilter_ || prefilter_->MayMatch(text); }
  bool Search(std::string_view text) const;
  bool SearchGroups(std::string_view text, size_t max_groups, std::vector<std::string_view>* groups) const;

  // Successive non-overlapping matches, at most `limit`.
  void FindAll(std::string_view text, size_t limit, std::vector<std::string_view>* out) const;

  // Number of capturing groups.
  int GroupCount() const;
  // Name of each group, by index (index 0 and unnamed groups are empty).
  std::vector<std::string> GroupNames() const;

  bool UsesFallback() const { return pcre_ != nullptr; }
  // True when a literal pre-filter screens texts before RE2 runs.
  bool HasPrefilter() const { return prefilter_ != nullptr; }
  const LiteralPrefilter* Prefilter() const { return prefilter_.get(); }
  Encoding encoding() const { return encoding_; }

 private:
  struct Pcre;
  bool MatchAt(std::string_view text, size_t start, size_t ngroups,
               std::vector<std::string_view>* groups) const;

  Encoding encoding_ = Encoding::kUtf8;
  // The expression is "(?sm)^.*$": on ASCII text it matches the whole
  // text, which needs no search. Other text still goes to RE2, whose dot
  // does not take every byte.
  bool whole_text_ = false;
  std::unique_ptr<re2::RE2> re2_;
  std::unique_ptr<Pcre> pcre_;
  // Rejects most texts the expression cannot match, in one cheap pass.
  std::unique_ptr<LiteralPrefilter> prefilter_;
};

// True when `pattern`, with its \xHH escapes read as the bytes they name,
// is not valid UTF-8, i.e. the pattern must be matched byte by byte.
bool NeedsByteMode(std::string_view pattern);

// True when `s` is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace brackwin::operators
