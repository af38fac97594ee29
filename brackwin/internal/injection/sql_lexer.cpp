/*
 * Turns a value into a short row of token types. FoldSql pulls raw tokens one at a time from a
 * Lexer, compares each with the last token it stored, and then drops it, merges it or appends it.
 * The Lexer walks the input through a single position and asks LookupWord what each word means;
 * flags on the raw token carry what the type alone cannot tell the folding. A quoting context
 * affects only the first token, after which the rest is read as bare SQL. Everything works on
 * views of the caller's input and fixed-size arrays.
 */
#include "brackwin/internal/injection/sql_lexer.h"

#include <cstring>

namespace brackwin::injection {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes from 0x80 up count as letters, so UTF-8 text reads as words. The parameter has to be
// unsigned, as a signed char would never reach 0x80.
bool IsWordStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool IsWordChar(unsigned char c) { return IsWordStart(c) || IsDigit(c); }

// Compares `word` with the lower-case ASCII `lower`, ignoring case.
bool EqualsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// One raw token as the lexer sees it, before folding.
struct RawToken {
  TokenType type = kNone;
  bool unary = false;           // + - ~ ! NOT: may be a sign rather than an operator
  bool by_prefix = false;       // ORDER / GROUP
  bool by_word = false;         // BY
  bool union_modifier = false;  // ALL / DISTINCT
  // Stays 0 for operators spelled as words, such as LIKE, which is how FoldSql tells them apart.
  char op = 0;                  // an operator's first character
};

// Holds a view, so the input must outlive the lexer. The position moves forward only, except where
// Number steps back to reread its digits as a word.
class Lexer {
 public:
  Lexer(std::string_view in, QuoteContext context) : in_(in), context_(context) {}

  // See FoldedTokens::quote_opens_text.
  bool quote_opens_text() const { return quote_opens_text_; }

  // Produces the next raw token; false at the end of the input.
  bool Next(RawToken& tok) {
    // The caller reuses one token, so flags left from the previous one must be cleared.
    tok = RawToken{};
    if (context_ != QuoteContext::kBare) {
      // The value continues a string literal: everything up to its closing
      // quote is that string.
      char q = static_cast<char>(context_);
      // Makes this branch run on the first call only. In the single-quote context "1' or '1'='1"
      // gives a string ending at position 2, then logic, string, operator, string. An empty value
      // still yields one string token.
      context_ = QuoteContext::kBare;
      pos_ = StringEnd(0, q);
      // An unterminated string can also end in a quote, but that quote is then escaped or doubled,
      // so the byte before it is a backslash or a quote and the flag stays false.
      if (pos_ >= 2 && in_[pos_ - 1] == q) {
        char before = in_[pos_ - 2];
        quote_opens_text_ =
            IsSpace(static_cast<unsigned char>(before)) || before == '(' || before == '[' || before == '{';
      }
      tok.type = kString;
      return true;
    }
    const std::size_t n = in_.size();
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (IsSpace(c)) {
        ++pos_;
        continue;
      }
      if (c == '\'' || c == '"') {
        pos_ = StringEnd(pos_ + 1, static_cast<char>(c));
        tok.type = kString;
        return true;
      }
      if (c == '`') {
        // A quoted identifier.
        const void* end = std::memchr(in_.data() + pos_ + 1, '`', n - pos_ - 1);
        // Without a closing backtick the identifier runs to the end. Its text is not looked up, so
        // a quoted keyword stays a bareword.
        pos_ = end ? static_cast<std::size_t>(static_cast<const char*>(end) - in_.data()) + 1 : n;
        tok.type = kBareword;
        return true;
      }
      if (IsDigit(c) || (c == '.' && pos_ + 1 < n && IsDigit(static_cast<unsigned char>(in_[pos_ + 1])))) {
        return Number(tok);
      }
      if (IsWordStart(c)) return Word(tok);
      if (c == '@') {
        ++pos_;
        if (pos_ < n && in_[pos_] == '@') ++pos_;
        while (pos_ < n && (IsWordChar(static_cast<unsigned char>(in_[pos_])) || in_[pos_] == '.')) ++pos_;
        tok.type = kVariable;
        return true;
      }
      if (c == '#') {
        SkipLine();
        tok.type = kComment;
        return true;
      }
      if (c == '-' && Peek(1) == '-' && !IsWordChar(static_cast<unsigned char>(Peek(2)))) {
        // "--x" is a minus and a negative in MySQL and reads as an option
        // name in text; "--" opens a comment only when no letter, digit or
        // underscore follows it.
        SkipLine();
        tok.type = kComment;
        return true;
      }
      if (c == '/' && Peek(1) == '*') {
        if (Peek(2) == '!') {
          // MySQL runs the text of /*! ... */ (optionally after a version
          // number): read it as SQL.
          pos_ += 3;
          for (int i = 0; i < 6 && pos_ < n && IsDigit(static_cast<unsigned char>(in_[pos_])); ++i) ++pos_;
          ++open_executable_;
          continue;
        }
        std::string_view rest = in_.substr(pos_ + 2);
        std::size_t end = rest.find("*/");
        pos_ = end == std::string_view::npos ? n : pos_ + 2 + end + 2;
        tok.type = kComment;
        return true;
      }
      if (c == '*' && Peek(1) == '/' && open_executable_ > 0) {
        --open_executable_;
        pos_ += 2;
        continue;
      }
      tok.op = static_cast<char>(c);
      if (Punctuation(c, tok)) return true;
    }
    return false;
  }

 private:
  // Yields NUL past the end, so lookahead needs no bounds checks and a "--" at the very end still
  // opens a comment.
  char Peek(std::size_t ahead) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }

  // Returns the position after the string literal whose text starts at
  // `from` and that closes with `q`; backslash escapes and doubled quotes
  // stay inside. An unterminated literal runs to the end.
  std::size_t StringEnd(std::size_t from, char q) const {
    const std::size_t n = in_.size();
    std::size_t i = from;
    while (i < n) {
      char c = in_[i];
      if (c == '\\') {
        // May move i one past n when the backslash is the last byte; the function then returns n,
        // not i, which keeps pos_ within the input.
        i += 2;
      } else if (c == q) {
        if (i + 1 < n && in_[i + 1] == q) {
          i += 2;
        } else {
          return i + 1;
        }
      } else {
        ++i;
      }
    }
    return n;
  }

  void SkipLine() {
    const void* nl = std::memchr(in_.data() + pos_, '\n', in_.size() - pos_);
    pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - in_.data()) + 1 : in_.size();
  }

  // Expects a digit, or a dot followed by a digit, at pos_. A prefix without a valid digit after
  // it, as in "0x", fails both tests below and ends up as a word.
  bool Number(RawToken& tok) {
    const std::size_t n = in_.size();
    const std::size_t start = pos_;
    tok.type = kNumber;
    if (in_[pos_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X') &&
        IsHexDigit(static_cast<unsigned char>(Peek(2)))) {
      pos_ += 2;
      while (pos_ < n && IsHexDigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      return true;
    }
    if (in_[pos_] == '0' && (Peek(1) == 'b' || Peek(1) == 'B') && (Peek(2) == '0' || Peek(2) == '1')) {
      pos_ += 2;
      while (pos_ < n && (in_[pos_] == '0' || in_[pos_] == '1')) ++pos_;
      return true;
    }
    // Stays true while only digits have been read. A fraction or a complete exponent clears it, so
    // "1.5abc" is a number followed by a word, while "1e" is one word.
    bool plain = true;
    while (pos_ < n && IsDigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ < n && in_[pos_] == '.') {
      plain = false;
      ++pos_;
      while (pos_ < n && IsDigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      std::size_t e = pos_ + 1;
      if (e < n && (in_[e] == '+' || in_[e] == '-')) ++e;
      if (e < n && IsDigit(static_cast<unsigned char>(in_[e]))) {
        plain = false;
        pos_ = e;
        while (pos_ < n && IsDigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      }
    }
    if (plain && pos_ < n && IsWordStart(static_cast<unsigned char>(in_[pos_]))) {
      // Digits followed by letters name something ("2nd", "1abc").
      pos_ = start;
      return Word(tok);
    }
    return true;
  }

  bool Word(RawToken& tok) {
    const std::size_t n = in_.size();
    const std::size_t start = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (IsWordChar(c)) {
        ++pos_;
      } else if (c == '.' && pos_ + 1 < n && IsWordStart(static_cast<unsigned char>(in_[pos_ + 1]))) {
        ++pos_;  // qualified names read as one word
      } else {
        break;
      }
    }
    std::string_view word = in_.substr(start, pos_ - start);
    WordInfo info = LookupWord(word);
    tok.type = info.type;
    // The parenthesis must follow directly: "left(" is a function, while "left" and "left (" keep
    // the type from the table.
    if (info.function && pos_ < n && in_[pos_] == '(') tok.type = kFunction;
    tok.by_prefix = info.by_prefix;
    tok.unary = EqualsLower(word, "not");
    tok.union_modifier = EqualsLower(word, "all") || EqualsLower(word, "distinct");
    tok.by_word = EqualsLower(word, "by");
    return true;
  }

  // Reads an operator or punctuation token; false (having skipped the
  // byte) for a byte that makes no token.
  bool Punctuation(unsigned char c, RawToken& tok) {
    char next = Peek(1);
    switch (c) {
      case '(':
        tok.type = kOpenParen;
        break;
      case ')':
        tok.type = kCloseParen;
        break;
      case ',':
        tok.type = kComma;
        break;
      case ';':
        tok.type = kSemicolon;
        break;
      case '.':
        tok.type = kDot;
        break;
      case '{':
        tok.type = kOpenBrace;
        break;
      case '}':
        tok.type = kCloseBrace;
        break;
      case '|':
      case '&':
        // "||" and "&&" are logic like OR and AND; a single '|' or '&' is an ordinary operator.
        if (next == static_cast<char>(c)) {
          pos_ += 2;
          tok.type = kLogic;
          return true;
        }
        tok.type = kOperator;
        break;
      case '<':
        // Tested before the two-character forms, which would otherwise take "<=" and leave '>'
        // behind.
        if (next == '=' && Peek(2) == '>') {
          pos_ += 3;
          tok.type = kOperator;
          return true;
        }
        [[fallthrough]];
      case '>':
      case '!':
      case ':':
        tok.type = kOperator;
        tok.unary = c == '!';
        if (next == '=' || next == '<' || next == '>' || (c == ':' && next == ':')) {
          pos_ += 2;
          // '!' alone may be a sign, but "!=" is a comparison that must not be dropped as one.
          tok.unary = false;
          return true;
        }
        break;
      case '=':
      case '^':
      case '*':
      case '/':
      case '%':
      case '?':
        tok.type = kOperator;
        break;
      case '+':
      case '-':
      case '~':
        tok.type = kOperator;
        tok.unary = true;
        break;
      default:
        // Backslashes, brackets and control bytes carry no meaning here.
        ++pos_;
        return false;
    }
    ++pos_;
    return true;
  }

  std::string_view in_;
  QuoteContext context_;
  bool quote_opens_text_ = false;
  std::size_t pos_ = 0;
  int open_executable_ = 0;
};

}  // namespace

// "1 or -1=-1 --" folds to number, logic, number, operator, number, comment: both minus signs
// follow a logic word or an operator and are dropped.
FoldedTokens FoldSql(std::string_view input, QuoteContext context) {
  FoldedTokens out;
  Lexer lexer(input, context);
  RawToken tok;
  bool pending_comment = false;
  bool last_by_prefix = false;
  // Capacity is tested before Next, so no token is read without room to store it.
  while (out.count < FoldedTokens::kCapacity && lexer.Next(tok)) {
    if (tok.type == kComment) {
      pending_comment = true;
      continue;
    }
    pending_comment = false;
    TokenType prev = out.count ? out.type[out.count - 1] : kNone;
    if (tok.unary && (prev == kNone || prev == kOperator || prev == kLogic || prev == kOpenParen ||
                      prev == kComma || prev == kSemicolon)) {
      continue;  // a sign, not an operator
    }
    // The first operator of a run stays, and so does its character in out.op.
    if (tok.type == kOperator && prev == kOperator) continue;
    if (tok.type == kLogic && prev == kLogic) continue;
    if (tok.type == kString && prev == kString) continue;
    if (prev == kUnion && tok.union_modifier) continue;
    if (tok.by_word && last_by_prefix) {
      // Rewrites the stored ORDER or GROUP in place; last_by_prefix guarantees that there is one.
      out.type[out.count - 1] = kGroup;
      last_by_prefix = false;
      continue;
    }
    last_by_prefix = tok.by_prefix;
    out.op[out.count] = tok.type == kOperator ? (tok.op ? tok.op : 'w') : '\0';  // 'w': a word
    out.type[out.count++] = tok.type;
  }
  if (pending_comment && out.count < FoldedTokens::kCapacity) out.type[out.count++] = kComment;
  // Read after the loop because the first call to Next sets it.
  out.quote_opens_text = lexer.quote_opens_text();
  return out;
}

}  // namespace brackwin::injection
