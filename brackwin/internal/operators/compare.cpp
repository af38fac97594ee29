// String and integer comparisons against a macro-expanded argument:
// beginsWith, contains, endsWith, streq, within, eq, ge, gt, le, lt.
#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/text_util.h"

namespace brackwin::operators {
namespace {

enum class Cmp { kBeginsWith, kContains, kEndsWith, kStrEq, kWithin, kEq, kGe, kGt, kLe, kLt };

class Compare final : public Operator {
 public:
  Compare(Cmp cmp, std::unique_ptr<macro::Macro> arg) : cmp_(cmp), arg_(std::move(arg)) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    std::string buffer;
    std::string_view arg = arg_->Expand(tx, buffer);
    switch (cmp_) {
      case Cmp::kBeginsWith: return value.starts_with(arg);
      case Cmp::kContains: return value.find(arg) != std::string_view::npos;
      case Cmp::kEndsWith: return value.ends_with(arg);
      case Cmp::kStrEq: return value == arg;
      case Cmp::kWithin: return arg.find(value) != std::string_view::npos;
      default: break;
    }
    int64_t v = ParseIntOrZero(value), a = ParseIntOrZero(arg);
    switch (cmp_) {
      case Cmp::kEq: return v == a;
      case Cmp::kGe: return v >= a;
      case Cmp::kGt: return v > a;
      case Cmp::kLe: return v <= a;
      case Cmp::kLt: return v < a;
      default: return false;
    }
  }

 private:
  Cmp cmp_;
  std::unique_ptr<macro::Macro> arg_;
};

OperatorResult Make(Cmp cmp, const OperatorOptions& o) {
  auto m = macro::NewMacro(o.Arguments);  // an empty argument fails: "empty data"
  if (!m.ok()) return OperatorResult::Error(m.error);
  return {std::make_shared<Compare>(cmp, std::move(m.value)), {}};
}

}  // namespace

OperatorResult NewBeginsWith(const OperatorOptions& o) { return Make(Cmp::kBeginsWith, o); }
OperatorResult NewContains(const OperatorOptions& o) { return Make(Cmp::kContains, o); }
OperatorResult NewEndsWith(const OperatorOptions& o) { return Make(Cmp::kEndsWith, o); }
OperatorResult NewStrEq(const OperatorOptions& o) { return Make(Cmp::kStrEq, o); }
OperatorResult NewWithin(const OperatorOptions& o) { return Make(Cmp::kWithin, o); }
OperatorResult NewEq(const OperatorOptions& o) { return Make(Cmp::kEq, o); }
OperatorResult NewGe(const OperatorOptions& o) { return Make(Cmp::kGe, o); }
OperatorResult NewGt(const OperatorOptions& o) { return Make(Cmp::kGt, o); }
OperatorResult NewLe(const OperatorOptions& o) { return Make(Cmp::kLe, o); }
OperatorResult NewLt(const OperatorOptions& o) { return Make(Cmp::kLt, o); }

}  // namespace brackwin::operators
