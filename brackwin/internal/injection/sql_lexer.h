// Reads a value as an SQL fragment and folds its first tokens into a short
// sequence of token types, the material the SQL-injection judgement works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brackwin/internal/injection/sql_words.h"

namespace brackwin::injection {

// How the value is read: as bare SQL, or as the continuation of a string
// literal opened with a single or double quote just before it.
enum class QuoteContext : char { kBare = 0, kSingle = '\'', kDouble = '"' };

// The folded token types of the start of a value. Only the first kCapacity
// folded tokens are kept: the judgement looks at the start of the value,
// which keeps the cost per value bounded and allocation-free.
struct FoldedTokens {
  static constexpr std::size_t kCapacity = 12;
  TokenType type[kCapacity] = {};
  char op[kCapacity] = {};  // for operators: their first character
  std::size_t count = 0;
  // In a quoting context: a blank or an opening bracket stood just before
  // the quote that closes the value's first string, which makes that quote
  // the opening of a quotation in text ("use '|' here", "("=")").
  bool quote_opens_text = false;

  // The type at `i`, or kNone past the end.
  TokenType At(std::size_t i) const { return i < count ? type[i] : kNone; }
  char OpAt(std::size_t i) const { return i < count ? op[i] : '\0'; }
};

// Tokenizes `input` in `context` and folds the tokens: unary signs are
// dropped, runs of operators and of logic words collapse to one, adjacent
// strings merge, UNION ALL / UNION DISTINCT become one union, ORDER BY and
// GROUP BY become a group token, and comments count only when nothing
// follows them (elsewhere they act as white space). Time is linear in the
// part of the input read; reading stops once the capacity is filled.
FoldedTokens FoldSql(std::string_view input, QuoteContext context);

}  // namespace brackwin::injection
