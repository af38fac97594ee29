#include "pipeline/rulesfilter/rule_pattern_set.h"

#include <string>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/config/regex.h"

namespace dorrik {
namespace {

re2::RE2::Options SetOptions() {
  re2::RE2::Options opts = QuietRegexOptions();
  // The combined automaton of a few hundred unanchored patterns needs more
  // room than one pattern's default budget; RE2 fills it lazily.
  opts.set_max_mem(int64_t{64} << 20);
  return opts;
}

}  // namespace

struct RulePatternSet::Impl {
  re2::RE2::Set set{SetOptions(), re2::RE2::UNANCHORED};
};

RulePatternSet::RulePatternSet() : impl_(std::make_unique<Impl>()) {}
RulePatternSet::~RulePatternSet() = default;
RulePatternSet::RulePatternSet(RulePatternSet&&) noexcept = default;
RulePatternSet& RulePatternSet::operator=(RulePatternSet&&) noexcept = default;

bool RulePatternSet::Add(std::string_view pattern, uint32_t owner) {
  if (compiled_) return false;
  std::string err;
  if (impl_->set.Add(pattern, &err) < 0) return false;
  owner_of_.push_back(owner);
  return true;
}

bool RulePatternSet::Compile() {
  if (compiled_) return true;
  compiled_ = owner_of_.empty() || impl_->set.Compile();
  return compiled_;
}

bool RulePatternSet::Match(std::string_view text, std::vector<uint8_t>& hit) const {
  if (!compiled_) return false;
  if (text.empty() || owner_of_.empty()) return true;
  thread_local std::vector<int> matched;  // kept between calls: no allocation per text
  matched.clear();
  re2::RE2::Set::ErrorInfo info{};
  if (!impl_->set.Match(text, &matched, &info)) return info.kind == re2::RE2::Set::kNoError;
  for (int i : matched) hit[owner_of_[static_cast<size_t>(i)]] = 1;
  return true;
}

}  // namespace dorrik
