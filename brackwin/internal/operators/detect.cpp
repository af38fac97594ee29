// detectSQLi and detectXSS: the injection detector judges the value.
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/injection/injection.h"
#include "brackwin/internal/operators/factories.h"

namespace brackwin::operators {
namespace {

// Matches when the detector reports an injection. Capture field 0 then receives the detector's
// fingerprint, not the matching text; without a match the transaction is left untouched.
class DetectSQLi final : public Operator {
 public:
  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    injection::SQLiResult r = injection::DetectSQLi(value);
    if (!r.injection) return false;
    tx.CaptureField(0, r.Fingerprint());
    return true;
  }
};

// Passes on the detector's yes or no. Unlike DetectSQLi it captures nothing, so the transaction is
// unused.
class DetectXSS final : public Operator {
 public:
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    return injection::DetectXSS(value);
  }
};

}  // namespace

// Both factories ignore their options, so an argument has no effect and building reports no error.
OperatorResult NewDetectSQLi(const OperatorOptions&) { return {std::make_shared<DetectSQLi>(), {}}; }
OperatorResult NewDetectXSS(const OperatorOptions&) { return {std::make_shared<DetectXSS>(), {}}; }

}  // namespace brackwin::operators
