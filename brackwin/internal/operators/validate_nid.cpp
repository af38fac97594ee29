// validateNid: matches of an expression that are valid national ids.
#include "brackwin/internal/operators/validate_nid.h"

#include <string>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/regex.h"

namespace brackwin::operators {

// Keeps the digits and k, takes the last of them as the check character, and sums the others from
// the right with the factors 2 to 7 repeating. "12345678-5" gives a sum of 138; 138 % 11 is 6, and
// 11 - 6 is the expected 5.
bool ValidChileRut(std::string_view text) {
  // This counts the raw text, separators included, so the cleaned string can still be shorter or
  // even empty.
  if (text.size() < 8) return false;
  std::string clean;
  for (char c : text) {
    char l = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    if ((l >= '0' && l <= '9') || l == 'k') clean.push_back(l);
  }
  if (clean.empty()) return false;
  std::string_view body(clean.data(), clean.size() - 1);
  for (char c : body) {
    if (c < '0' || c > '9') {
      body = "0";  // a body that is not a number counts as 0
      break;
    }
  }
  int sum = 0, factor = 2;
  for (size_t i = body.size(); i-- > 0;) {
    sum += (body[i] - '0') * factor;
    factor = factor == 7 ? 2 : factor + 1;
  }
  int r = sum % 11;
  // Remainders 2 to 10 give the digits 9 to 1. Remainder 1 would need the value ten, written k,
  // and remainder 0 would need eleven, written 0.
  char expected = r == 0 ? '0' : r == 1 ? 'k' : char('0' + 11 - r);
  return clean.back() == expected;
}

// Separators are dropped, and the first nine digits are split 3-2-4. Digits beyond the ninth take
// part only in the run tests at the end.
bool ValidUsSsn(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  if (d.size() < 9) return false;
  auto num = [&](size_t from, size_t len) {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  int area = num(0, 3), group = num(3, 2), serial = num(5, 4);
  if (area == 0 || group == 0 || serial == 0 || area >= 740 || area == 666) return false;
  bool same = true, ascending = true;
  for (size_t i = 1; i < d.size(); ++i) {
    if (d[i] != d[0]) same = false;
    // One step that is not exactly +1 clears the flag, so 123456789 is refused while 123456780
    // passes this test.
    if (d[i] != d[i - 1] + 1) ascending = false;
  }
  return !same && !ascending;
}

namespace {

constexpr size_t kMaxNidMatches = 10;

class ValidateNid final : public Operator {
 public:
  ValidateNid(bool (*check)(std::string_view), std::unique_ptr<Regex> re)
      : check_(check), re_(std::move(re)) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    std::vector<std::string_view> matches;
    re_->FindAll(value, kMaxNidMatches + 1, &matches);
    bool result = false;
    for (size_t i = 0; i < matches.size() && i < kMaxNidMatches; ++i) {
      if (check_(matches[i])) {
        // The field number is the match's position among all matches, not among the valid ones: if
        // matches 0 and 2 pass, fields 0 and 2 are written and 1 is left alone.
        tx.CaptureField(static_cast<int>(i), matches[i]);
        result = true;
      }
    }
    return result;
  }

 private:
  bool (*check_)(std::string_view);
  std::unique_ptr<Regex> re_;
};

}  // namespace

OperatorResult NewValidateNid(const OperatorOptions& o) {
  // Only the first blank separates the country code from the expression, so the expression may
  // contain blanks itself.
  size_t blank = o.Arguments.find(' ');
  if (blank == std::string::npos) return OperatorResult::Error("invalid @validateNid argument");
  std::string_view code = std::string_view(o.Arguments).substr(0, blank);
  bool (*check)(std::string_view);
  if (code == "cl") {
    check = ValidChileRut;
  } else if (code == "us") {
    check = ValidUsSsn;
  } else {
    return OperatorResult::Error("invalid @validateNid argument");
  }
  std::string error;
  auto re = Regex::Compile(o.Arguments.substr(blank + 1), Regex::Encoding::kUtf8, false, &error);
  if (!re) return OperatorResult::Error(error);
  return {std::make_shared<ValidateNid>(check, std::move(re)), {}};
}

}  // namespace brackwin::operators
