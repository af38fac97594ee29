// The per-transaction transformation cache: one phase's transformed texts,
// so that rules applying the same transformation chain to the same value
// run the chain once.
//
// An entry is found by the value's variable, key and text together with the
// chain id: a value that changes between two rules is transformed afresh,
// never answered with the text of what it held before. The value is stored
// once however many chains are applied to it. The rule group empties the
// cache at the start of every phase, which bounds it by the phase's values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brackwin/types/rule_variable.h"

namespace brackwin::brackwinwaf {

struct TransformationValue {
  std::vector<std::string> args;  // the transformed text (one element)
  std::vector<std::string> errs;  // the errors met on the way
};

class TransformationCache {
 public:
  // The cached result of chain `chain_id` on the value, or null.
  const TransformationValue* Find(variables::RuleVariable variable, std::string_view key,
                                  std::string_view value, int chain_id) const;
  // Stores the result and returns the stored copy.
  const TransformationValue& Store(variables::RuleVariable variable, std::string_view key,
                                   std::string_view value, int chain_id, TransformationValue result);
  void Clear() { entries_.clear(); }
  // Number of distinct values held.
  size_t Size() const { return entries_.size(); }

 private:
  struct View {
    variables::RuleVariable variable;
    std::string_view key;
    std::string_view value;
  };
  struct Datum {
    variables::RuleVariable variable;
    std::string key;
    std::string value;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const View& v) const;
    size_t operator()(const Datum& d) const { return (*this)(View{d.variable, d.key, d.value}); }
  };
  struct Equal {
    using is_transparent = void;
    static View AsView(const View& v) { return v; }
    static View AsView(const Datum& d) { return View{d.variable, d.key, d.value}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      View x = AsView(a), y = AsView(b);
      return x.variable == y.variable && x.key == y.key && x.value == y.value;
    }
  };
  // Chains applied to one value; a handful at most, so a list.
  using Chains = std::vector<std::pair<int, TransformationValue>>;

  std::unordered_map<Datum, Chains, Hash, Equal> entries_;
};

}  // namespace brackwin::brackwinwaf
