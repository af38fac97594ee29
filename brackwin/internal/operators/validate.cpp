// Encoding validators: validateByteRange, validateUrlEncoding,
// validateUtf8Encoding. Each matches when the value is NOT valid.
#include <array>

#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/regex.h"
#include "brackwin/internal/operators/text_util.h"

namespace brackwin::operators {
namespace {

// Holds one flag per byte value, so a check costs one lookup per byte. An empty value contains no
// forbidden byte and does not match.
class ByteRange final : public Operator {
 public:
  explicit ByteRange(const std::array<bool, 256>& allowed) : allowed_(allowed) {}
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    // The loop variable is unsigned because it indexes the table; as a signed char, bytes from
    // 0x80 up would become negative indexes.
    for (unsigned char c : value) {
      if (!allowed_[c]) return true;
    }
    return false;
  }

 private:
  std::array<bool, 256> allowed_;
};

bool ReadByte(std::string_view text, int64_t* out, std::string* error) {
  if (!ParseInt(TrimSpace(text), out, error)) return false;
  // ParseInt accepts numbers beyond int64 and saturates them, so this test rejects those as well.
  if (*out < 0 || *out > 255) {
    *error = "invalid byte " + std::to_string(*out);
    return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class UrlEncoding final : public Operator {
 public:
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '%') continue;
      // In "%4" the sign is at 0 and 2 >= 2 holds, so it is refused; in "ab%41" 4 >= 5 fails and
      // both digits can be read.
      if (i + 2 >= value.size()) return true;  // fewer than two bytes follow
      if (HexDigit(value[i + 1]) < 0 || HexDigit(value[i + 2]) < 0) return true;
      // Together with the loop's own increment this resumes after the escape, so "%2541" is one
      // escape followed by plain "41".
      i += 2;
    }
    return false;
  }
};

class Utf8Encoding final : public Operator {
 public:
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    return !ValidUtf8(value);
  }
};

}  // namespace

OperatorResult NewValidateByteRange(const OperatorOptions& o) {
  if (o.Arguments.empty()) return NewUnconditionalMatch(o);
  std::array<bool, 256> allowed{};
  std::string_view rest = o.Arguments;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    std::string error;
    // A dash anywhere makes the part a range, so "-5" fails on its empty lower bound and is not
    // read as a negative number.
    size_t dash = part.find('-');
    if (dash != std::string_view::npos) {
      int64_t lo, hi;
      if (!ReadByte(part.substr(0, dash), &lo, &error) ||
          !ReadByte(part.substr(dash + 1), &hi, &error)) {
        return OperatorResult::Error(error);
      }
      // Both ends are included: "32-126" sets 95 flags. The counter is wider than a byte, so it
      // can pass 255 and end the loop.
      for (int64_t b = lo; b <= hi; ++b) allowed[b] = true;
    } else {
      int64_t b;
      if (!ReadByte(part, &b, &error)) return OperatorResult::Error(error);
      allowed[b] = true;
    }
    // The test comes after the part is handled, so a trailing comma as in "1,2," leads to one
    // more, empty part, which is an error.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {std::make_shared<ByteRange>(allowed), {}};
}

OperatorResult NewValidateUrlEncoding(const OperatorOptions&) {
  return {std::make_shared<UrlEncoding>(), {}};
}

OperatorResult NewValidateUtf8Encoding(const OperatorOptions&) {
  return {std::make_shared<Utf8Encoding>(), {}};
}

}  // namespace brackwin::operators
