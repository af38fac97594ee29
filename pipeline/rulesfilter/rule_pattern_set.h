// Many rules' patterns tried against one text in one pass.
//
// The rules filter holds hundreds of patterns, and trying them one after
// another costs a pass over the text for each. A RulePatternSet compiles
// all of them into one RE2::Set when the policy is applied and answers,
// for one text, which owners (the rules, by an index the caller chooses)
// have a pattern that matches somewhere in it, as RE2::PartialMatch would
// say for each pattern alone. It answers which owners match, never which
// comes first: the caller keeps its own order over the owners.
//
//   RulePatternSet s;
//   s.Add("^api", 0);
//   s.Add("gw$", 1);
//   s.Compile();
//   std::vector<uint8_t> hit(2);
//   if (!s.Match(text, hit)) { /* RE2 gave up: try the patterns one by one */ }
//
// Thread safety: Add and Compile while the set is built, before it is
// shared; Match from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace dorrik {

class RulePatternSet {
 public:
  RulePatternSet();
  ~RulePatternSet();
  RulePatternSet(RulePatternSet&&) noexcept;
  RulePatternSet& operator=(RulePatternSet&&) noexcept;

  // Adds one pattern, compiled with RE2's default options (as the rules'
  // own patterns are). False when RE2 refuses it; the set stays usable.
  bool Add(std::string_view pattern, uint32_t owner);
  // Once, after the last Add. False when the patterns cannot be compiled
  // together; Match then answers false.
  bool Compile();

  // Number of patterns added.
  size_t size() const { return owner_of_.size(); }

  // Sets hit[owner] = 1 for every owner with a pattern found in `text`;
  // `hit` must have room for every owner. An empty text matches nothing.
  // False when the set cannot answer (not compiled, or RE2 ran out of
  // memory on this text): the caller then tries the patterns alone.
  bool Match(std::string_view text, std::vector<uint8_t>& hit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<uint32_t> owner_of_;  // by pattern index
  bool compiled_ = false;
};

}  // namespace dorrik
