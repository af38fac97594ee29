// Operators whose answer does not depend on the value.
#include "brackwin/internal/operators/factories.h"

namespace brackwin::operators {
namespace {

class Always final : public Operator {
 public:
  explicit Always(bool answer) : answer_(answer) {}
  bool Evaluate(plugintypes::TransactionState&, std::string_view) const override { return answer_; }

 private:
  bool answer_;
};

}  // namespace

OperatorResult NewUnconditionalMatch(const OperatorOptions&) {
  return {std::make_shared<Always>(true), {}};
}

OperatorResult NewNoMatch(const OperatorOptions&) { return {std::make_shared<Always>(false), {}}; }

// No geographic database is consulted: the rule always proceeds and GEO
// stays empty.
OperatorResult NewGeoLookup(const OperatorOptions&) { return {std::make_shared<Always>(true), {}}; }

}  // namespace brackwin::operators
