// rx: a regular expression matches somewhere in the value.
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/regex.h"

namespace brackwin::operators {
namespace {

// TX:0 (the whole match) to TX:8.
constexpr size_t kMaxRxCaptures = 9;

class Rx final : public Operator {
 public:
  explicit Rx(std::unique_ptr<Regex> re) : re_(std::move(re)) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    // Most values are turned away by the pre-filter, before anything else
    // is set up.
    if (!re_->MayMatch(value)) return false;
    if (!tx.Capturing()) return re_->Search(value);
    return EvaluateCapturing(tx, value);
  }
  const LiteralPrefilter* Prefilter() const override { return re_->Prefilter(); }
  bool EvaluatePassed(plugintypes::TransactionState& tx, std::string_view value) const override {
    if (!tx.Capturing()) return re_->Search(value);
    return EvaluateCapturing(tx, value);
  }

 private:
  [[gnu::noinline]] bool EvaluateCapturing(plugintypes::TransactionState& tx, std::string_view value) const {
    // Kept from call to call: a capturing rule runs this for every value
    // its pre-filter lets through, and a list made each time allocates.
    thread_local std::vector<std::string_view> groups;
    if (!re_->SearchGroups(value, kMaxRxCaptures, &groups)) return false;
    for (size_t i = 0; i < groups.size(); ++i) tx.CaptureField(static_cast<int>(i), groups[i]);
    return true;
  }

  std::unique_ptr<Regex> re_;
};

}  // namespace

OperatorResult NewRx(const OperatorOptions& o) {
  std::string error;
  std::unique_ptr<Regex> re;
  if (NeedsByteMode(o.Arguments)) {
    // Raw bytes: every byte is one character; the argument is taken as written.
    re = Regex::Compile(o.Arguments, Regex::Encoding::kBytes, true, &error);
  } else {
    // Dot matches line feeds; ^ and $ match at line boundaries.
    re = Regex::Compile("(?sm)" + o.Arguments, Regex::Encoding::kUtf8, true, &error);
  }
  if (!re) return OperatorResult::Error(error);
  return {std::make_shared<Rx>(std::move(re)), {}};
}

}  // namespace brackwin::operators
