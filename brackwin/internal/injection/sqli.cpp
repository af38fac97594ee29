// The SQL-injection judgement.
//
// A value is read in each quoting context it could have been pasted into.
// In a quoting context the value's first token is the string it closes;
// what follows that string is what an attacker would have added to the
// query. The judgement looks only at the start of each reading: an
// injection has to make the query valid right where the value begins, and
// anchoring there keeps ordinary text (which may well contain SQL words
// further on) out of it.
#include <cstring>

#include "brackwin/internal/injection/injection.h"
#include "brackwin/internal/injection/sql_lexer.h"

namespace brackwin::injection {
namespace {

bool In(TokenType t, std::string_view set) {
  return t != kNone && set.find(static_cast<char>(t)) != std::string_view::npos;
}

// Operators that also serve as punctuation in text ("/usr/share", "'-'
// means stdin", "a: b", "-v") or are words ('w': "so not") do not make a
// literal or a name an operand.
bool SqlOperator(char op) { return op != 0 && std::string_view("-/:?~w").find(op) == std::string_view::npos; }

// What may follow a literal for it to be a complete operand: another
// operator, a logic word, a comment, a statement end, a closing
// parenthesis or the end of the value.
bool EndsOperand(TokenType t) { return t == kNone || In(t, "o&c;)"); }

class Judge {
 public:
  // `empty_breakout`: in a quoting context, the value starts with the quote.
  Judge(const FoldedTokens& t, bool quoted, bool empty_breakout = false)
      : t_(t), quoted_(quoted), empty_breakout_(empty_breakout) {}

  bool Injection() const {
    if (quoted_) return Quoted();
    return Bare();
  }

 private:
  TokenType At(std::size_t i) const { return t_.At(i); }

  std::size_t SkipClosing(std::size_t i) const {
    while (At(i) == kCloseParen) ++i;
    return i;
  }

  // A statement where the value places one: SELECT * FROM, SELECT a FROM,
  // UPDATE t SET, SELECT 1,2, SELECT f(...), SELECT @@v, DROP TABLE t,
  // DELETE FROM t WHERE, INSERT INTO t VALUES.
  bool Statement(std::size_t i) const {
    if (At(i) != kStatement) return false;
    TokenType a = At(i + 1), b = At(i + 2);
    if (a == kOperator && b == kKeyword) return true;
    if (In(a, "1sv") && b == kKeyword) return true;
    if (a == kBareword && b == kKeyword) {
      // Prose says "delete photos from my account"; a query goes on in SQL.
      TokenType d = At(i + 4);
      return At(i + 3) == kNone || In(At(i + 3), ";c") || (At(i + 3) == kBareword && In(d, "ko;c,"));
    }
    if (a == kNumber && b == kComma) return true;
    if (a == kFunction) return true;
    if (a == kVariable) return b == kNone || In(b, ",k;co");  // not "update @ann about it"
    if (a == kOpenParen && b == kStatement) return true;
    if (a == kKeyword && b == kBareword) {
      TokenType c = At(i + 3);
      return c == kNone || In(c, ";ck(");
    }
    return false;
  }

  // Transact-SQL: WAITFOR DELAY '..', EXEC xp_cmdshell '..', DECLARE @v.
  bool Tsql(std::size_t i) const {
    if (At(i) != kTsql) return false;
    TokenType a = At(i + 1), b = At(i + 2);
    if (In(a, "kvsf(c")) return true;  // SHUTDOWN --
    return a == kBareword && In(b, "s.;,v");
  }

  // A statement stacked after a semicolon anywhere in the start, or a
  // timed wait (WAITFOR DELAY '0:0:5') anywhere in it.
  bool Stacked() const {
    for (std::size_t i = 0; i + 1 < t_.count; ++i) {
      if (At(i) == kSemicolon && (Statement(i + 1) || Tsql(i + 1))) return true;
      if (At(i) == kTsql && At(i + 1) == kKeyword && At(i + 2) == kString) return true;
    }
    return false;
  }

  // The reading ends in a comment that cuts off the rest of the query,
  // after SQL words: x' or y --, x' collate nocase --.
  bool CutOff() const {
    if (t_.count < 3 || At(t_.count - 1) != kComment) return false;
    return In(At(SkipClosing(1)), "&BUAT");
  }

  // UNION at `i`, followed by a query.
  bool Union(std::size_t i, bool strict) const {
    if (At(i) != kUnion) return false;
    TokenType a = At(i + 1), b = At(i + 2);
    if (a == kOpenParen) return In(b, "E(");
    if (a != kStatement) return false;
    return !strict || In(b, "1ofv(sk");
  }

  // A logic word at `i` joining the operand before it to a second one:
  // OR 1=1, AND 'a'='a', OR f(...), AND (SELECT ...), OR a=b.
  bool Logic(std::size_t i, bool loose_end, bool after_string = false) const {
    if (At(i) != kLogic) return false;
    TokenType y = At(i + 1), f = At(i + 2);
    if (In(y, "1sv")) {
      if (loose_end) return EndsOperand(f);
      // Quoted words joined by OR are prose ("yes" or "no") unless compared.
      if (after_string) return In(f, "oc;");
      return In(f, "oc;&)");
    }
    if (y == kFunction) return true;
    if (y == kOpenParen) return In(f, "E1sfv(");
    if (y == kBareword) return f == kOperator && SqlOperator(t_.OpAt(i + 2));
    return false;
  }

  // An operator at `i` applied to the operand before it. Calls and
  // subqueries count after any operator; literals only after operators
  // that text does not use as punctuation ("/usr/share", "'-' means stdin",
  // "a: b"); names only after the ones that chain commands or compare
  // (x" | cmd ...).
  bool Operation(std::size_t i) const {
    if (At(i) != kOperator) return false;
    TokenType y = At(i + 1), f = At(i + 2);
    if (y == kFunction) return true;
    if (y == kOpenParen) return In(f, "E1sfv");
    char op = t_.OpAt(i);
    if (In(y, "1sv")) return (EndsOperand(f) || f == kString) && SqlOperator(op);
    if (y == kBareword) {
      return (f == kOperator || f == kLogic) && std::string_view("|&^=").find(op) != std::string_view::npos;
    }
    return false;
  }

  // The value closes a string (and perhaps parentheses) and goes on.
  bool Quoted() const {
    if (CutOff()) return true;
    std::size_t i = SkipClosing(1);
    TokenType a = At(i), b = At(i + 1), c = At(i + 2);
    switch (a) {
      case kNone:
        return false;
      case kComment:
        return !empty_breakout_;  // admin'--, but not "# heading"
      case kSemicolon:
        return b == kComment || Statement(i + 1) || Tsql(i + 1);
      case kLogic:
        return Logic(i, true);
      case kOperator:
        return Operation(i);
      case kFunction:
        return true;  // x' sleep(5)
      case kUnion:
        return Union(i, false);
      case kStatement:
        return Statement(i);
      case kTsql:
        return Tsql(i);
      case kGroup:
        return b == kNumber || (b == kBareword && In(c, "c,;"));
      case kKeyword:
        // x' having 1=1, x' procedure analyse(...)
        return (In(b, "1svn") && c == kOperator) || b == kFunction;
      case kComma:
        return b == kFunction || b == kStatement || (b == kOpenParen && c == kStatement);
      case kDot:
        return b == kFunction;  // string concatenation with a call
      default:
        return Stacked();
    }
  }

  // The value read as bare SQL, as a number or name would be pasted in.
  bool Bare() const {
    std::size_t start = 0;
    while (At(start) == kOpenParen) ++start;
    TokenType first = At(start);
    if (first == kFunction) return true;  // sleep(5)
    if (Statement(start) || Tsql(start)) return true;
    if (first == kUnion) return Union(start, true);
    if (Stacked()) return true;
    if (first == kNone) return false;
    std::size_t i = SkipClosing(start + 1);
    TokenType a = At(i);
    if (In(first, "1sv")) {
      if (a == kLogic) return Logic(i, false, first == kString);
      if (a == kOpenParen) return At(i + 1) == kStatement;  // 1(select ...)
      if (a == kGroup && first == kNumber) {
        // 1 GROUP BY f(...), 1 ORDER BY 3 --
        TokenType b = At(i + 1);
        return b == kFunction || (In(b, "1n") && At(i + 2) == kComment);
      }
      if (a == kUnion) return Union(i, false);
      if (a == kOperator)
        return At(i + 1) == kFunction || (At(i + 1) == kOpenParen && At(i + 2) == kStatement);
      return false;
    }
    if (first == kBareword) {
      if (a == kLogic) return In(At(i + 1), "1sv") && At(i + 2) == kOperator;
      if (a == kUnion) return Union(i, true);
      if (a == kOperator) return At(i + 1) == kFunction;
    }
    return false;
  }

  const FoldedTokens& t_;
  bool quoted_;
  bool empty_breakout_;
};

void Fill(SQLiResult& r, const FoldedTokens& t) {
  r.injection = true;
  constexpr std::size_t kShown = 5;
  std::size_t n = t.count < kShown ? t.count : kShown;
  for (std::size_t i = 0; i < n; ++i) r.fingerprint[i] = static_cast<char>(t.type[i]);
  r.fingerprint_len = static_cast<uint8_t>(n);
}

}  // namespace

SQLiResult DetectSQLi(std::string_view input) {
  SQLiResult r;
  if (input.empty()) return r;
  FoldedTokens bare = FoldSql(input, QuoteContext::kBare);
  if (Judge(bare, false).Injection()) {
    Fill(r, bare);
    return r;
  }
  // A quoting context matters only when the value can close the quote.
  for (QuoteContext q : {QuoteContext::kSingle, QuoteContext::kDouble}) {
    if (std::memchr(input.data(), static_cast<char>(q), input.size()) == nullptr) continue;
    FoldedTokens t = FoldSql(input, q);
    // A blank or bracket before the quote marks the opening of a quotation
    // in text ("use '|' here"); a break-out follows the value it closes
    // directly.
    if (t.quote_opens_text) continue;
    if (Judge(t, true, input[0] == static_cast<char>(q)).Injection()) {
      Fill(r, t);
      return r;
    }
  }
  return r;
}

}  // namespace brackwin::injection
