// The SQL vocabulary the injection lexer knows: each word maps to the
// token-type letter it contributes to a fingerprint.
#pragma once

#include <string_view>

namespace brackwin::injection {

// Token-type letters. They are what an operator sees in the fingerprint.
enum TokenType : char {
  kNone = 0,
  kString = 's',
  kBareword = 'n',
  kNumber = '1',
  kKeyword = 'k',
  kUnion = 'U',
  kStatement = 'E',
  kFunction = 'f',
  kOperator = 'o',
  kLogic = '&',
  kOpenParen = '(',
  kCloseParen = ')',
  kComma = ',',
  kSemicolon = ';',
  kDot = '.',
  kComment = 'c',
  kVariable = 'v',
  kGroup = 'B',  // GROUP BY, ORDER BY
  kTsql = 'T',   // WAITFOR, EXEC, DECLARE, ...
  kCollate = 'A',
  kOpenBrace = '{',
  kCloseBrace = '}',
};

// What the lexer knows about a word: its type and, for words that become
// functions only when a parenthesis follows, that they are function names.
struct WordInfo {
  TokenType type = kBareword;
  bool function = false;   // a known SQL function name when followed by '('
  bool by_prefix = false;  // ORDER / GROUP: fold with a following BY
};

// Looks `word` up case-insensitively. Unknown words are barewords.
WordInfo LookupWord(std::string_view word);

}  // namespace brackwin::injection
