// String and integer comparisons against a macro-expanded argument:
// beginsWith, contains, endsWith, streq, within, eq, ge, gt, le, lt.
//
// Most arguments are plain text ("@lt 2", "@within GET POST"); those are
// taken (and, for the integer comparisons, read as a number) once, when the
// rule is loaded. Only an argument that references variables is expanded
// per evaluation.
#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/text_util.h"

namespace brackwin::operators {
namespace {

enum class Cmp { kBeginsWith, kContains, kEndsWith, kStrEq, kWithin, kEq, kGe, kGt, kLe, kLt };

constexpr bool IsNumeric(Cmp c) { return c >= Cmp::kEq; }

template <Cmp C>
bool CompareText(std::string_view value, std::string_view arg) {
  if constexpr (C == Cmp::kBeginsWith) return value.starts_with(arg);
  if constexpr (C == Cmp::kContains) return FindText(value, arg) != std::string_view::npos;
  if constexpr (C == Cmp::kEndsWith) return value.ends_with(arg);
  if constexpr (C == Cmp::kStrEq) return value == arg;
  if constexpr (C == Cmp::kWithin) return FindText(arg, value) != std::string_view::npos;
}

template <Cmp C>
bool CompareInt(int64_t v, int64_t a) {
  if constexpr (C == Cmp::kEq) return v == a;
  if constexpr (C == Cmp::kGe) return v >= a;
  if constexpr (C == Cmp::kGt) return v > a;
  if constexpr (C == Cmp::kLe) return v <= a;
  if constexpr (C == Cmp::kLt) return v < a;
}

// The argument references variables: expanded for each value, since the
// variables may change between two values of one rule.
template <Cmp C>
class ExpandedCompare final : public Operator {
 public:
  explicit ExpandedCompare(std::unique_ptr<macro::Macro> arg) : arg_(std::move(arg)) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    std::string buffer;
    const std::string_view arg = arg_->Expand(tx, buffer);
    if constexpr (IsNumeric(C)) {
      return CompareInt<C>(ParseIntOrZero(value), ParseIntOrZero(arg));
    } else {
      return CompareText<C>(value, arg);
    }
  }

 private:
  std::unique_ptr<macro::Macro> arg_;
};

// The argument is plain text: what an expansion would give every time.
template <Cmp C>
class ConstantCompare final : public Operator {
 public:
  explicit ConstantCompare(std::string_view arg) : text_(arg), number_(ParseIntOrZero(text_)) {}

  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    if constexpr (IsNumeric(C)) {
      return CompareInt<C>(ParseIntOrZero(value), number_);
    } else {
      return CompareText<C>(value, text_);
    }
  }

 private:
  std::string text_;
  int64_t number_;
};

template <Cmp C>
OperatorResult Make(const OperatorOptions& o) {
  auto m = macro::NewMacro(o.Arguments);  // an empty argument fails: "empty data"
  if (!m.ok()) return OperatorResult::Error(m.error);
  if (auto literal = m.value->Literal()) return {std::make_shared<ConstantCompare<C>>(*literal), {}};
  return {std::make_shared<ExpandedCompare<C>>(std::move(m.value)), {}};
}

}  // namespace

OperatorResult NewBeginsWith(const OperatorOptions& o) { return Make<Cmp::kBeginsWith>(o); }
OperatorResult NewContains(const OperatorOptions& o) { return Make<Cmp::kContains>(o); }
OperatorResult NewEndsWith(const OperatorOptions& o) { return Make<Cmp::kEndsWith>(o); }
OperatorResult NewStrEq(const OperatorOptions& o) { return Make<Cmp::kStrEq>(o); }
OperatorResult NewWithin(const OperatorOptions& o) { return Make<Cmp::kWithin>(o); }
OperatorResult NewEq(const OperatorOptions& o) { return Make<Cmp::kEq>(o); }
OperatorResult NewGe(const OperatorOptions& o) { return Make<Cmp::kGe>(o); }
OperatorResult NewGt(const OperatorOptions& o) { return Make<Cmp::kGt>(o); }
OperatorResult NewLe(const OperatorOptions& o) { return Make<Cmp::kLe>(o); }
OperatorResult NewLt(const OperatorOptions& o) { return Make<Cmp::kLt>(o); }

}  // namespace brackwin::operators
