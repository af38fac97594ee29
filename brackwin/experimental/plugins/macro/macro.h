// Macros: rule texts with embedded transaction values, %{VAR} or
// %{VAR.key} (msg, logdata, setvar, setenv, the comparison operators).
//
// A macro is compiled once when its rule is loaded and expanded per
// transaction. It is read-only after compilation and may be expanded by
// many transactions at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/types/result.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::plugintypes {
class TransactionState;
}

namespace brackwin::macro {

class Macro;
types::Result<std::unique_ptr<Macro>> NewMacro(std::string_view text);

class Macro {
  class Key {
    friend types::Result<std::unique_ptr<Macro>> NewMacro(std::string_view text);
    Key() = default;
  };

 public:
  // Made only by NewMacro.
  explicit Macro(Key) {}

  // Expands against `tx`. A macro of one token gives a view of that
  // token's value (its own text, or a value the transaction holds, valid
  // until the transaction changes that variable) without copying; a macro
  // of several tokens is assembled in `buffer`, which the result then
  // views. An unresolved reference expands to its own inner text
  // ("%{tx.score}" -> "tx.score").
  std::string_view Expand(plugintypes::TransactionState& tx, std::string& buffer) const;
  // Convenience form that returns a copy.
  std::string Expand(plugintypes::TransactionState& tx) const;

  // The text as it was given.
  const std::string& String() const { return original_; }
  // More than one token: the text mixes literal text and references, or
  // holds several references.
  bool IsExpandable() const { return tokens_.size() > 1; }
  // The text every expansion gives when the macro references no variable,
  // so that callers can take it once; nothing otherwise.
  std::optional<std::string_view> Literal() const {
    if (tokens_.size() != 1 || tokens_[0].variable != variables::Unknown) return std::nullopt;
    return std::string_view(tokens_[0].text);
  }

  struct Token {
    std::string text;  // literal text, or what stood between the braces
    variables::RuleVariable variable = variables::Unknown;  // Unknown: literal text
    std::string key;   // lower-cased part after the first dot
    std::string lookup_key;  // `key` as keyed collections look it up (LookupForm)
    size_t key_hash = 0;     // its KeyHash
  };
  const std::vector<Token>& Tokens() const { return tokens_; }

 private:
  friend types::Result<std::unique_ptr<Macro>> NewMacro(std::string_view text);
  std::string_view ExpandToken(const Token& t, plugintypes::TransactionState& tx,
                               std::string& scratch) const;

  std::string original_;
  std::vector<Token> tokens_;
};

// Compiles `text`. Errors: "empty data" for an empty text, "unknown variable
// \"X\"", "malformed variable: no closing braces", "malformed variable
// starting with \"%{...\"".
types::Result<std::unique_ptr<Macro>> NewMacro(std::string_view text);

}  // namespace brackwin::macro
