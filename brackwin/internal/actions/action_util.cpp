/*
 * Parses action arguments and recovers the engine's own types from the plug-in interfaces,
 * reporting failure by return value: false with an error text, or a null pointer.
 */
#include "brackwin/internal/actions/action_util.h"

#include <limits>
#include <typeinfo>

#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/internal/brackwinwaf/transaction.h"

namespace brackwin::actions {

bool ParseInt(std::string_view s, int64_t* out, std::string* error) {
  *out = 0;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    *error = "parsing \"" + std::string(s) + "\": " + std::string(why);
    return false;
  };
  // Catches the empty text and a lone sign; the output is already 0 on this and every other
  // failure.
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate negatively so that the smallest value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Tests v * 10 - d < kMin without computing it, as division rounds towards zero. With v at
    // -922337203685477580, the digit 8 still fits and 9 does not. The loop goes on after an
    // overflow, so a later non-digit is still reported as invalid syntax.
    if (v < (kMin + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  // 9223372036854775808 fits only with a minus sign; negating kMin would overflow.
  if (overflow || (!neg && v == kMin)) return fail("value out of range");
  *out = neg ? v : -v;
  return true;
}

std::string_view Unquote(std::string_view s) {
  // The size check keeps a lone quote from matching itself.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

brackwinwaf::Rule* AsRule(plugintypes::RuleMetadata& rule) { return dynamic_cast<brackwinwaf::Rule*>(&rule); }

brackwinwaf::RuleTransaction* AsRuleTransaction(plugintypes::TransactionState& tx) {
  // Nearly always the engine's own transaction: a type comparison settles
  // it without walking the class hierarchy.
  if (typeid(tx) == typeid(brackwinwaf::Transaction)) return static_cast<brackwinwaf::Transaction*>(&tx);
  return dynamic_cast<brackwinwaf::RuleTransaction*>(&tx);
}

}  // namespace brackwin::actions
