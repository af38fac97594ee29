/*
 * Implements setenv: Init splits "key=value" and compiles the value as a macro, and Evaluate
 * expands it for the running transaction. The result goes to a process-wide map guarded by a
 * mutex, and to the transaction's own collection if there is one. EngineEnvironmentValue reads
 * that map under the same lock, so it sees the latest value stored by whichever transaction ran
 * last.
 */
#include "brackwin/internal/actions/setenv.h"

#include <map>
#include <memory>
#include <mutex>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/collections/collection.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;

// Keys come from rule texts only, so the view is bounded by the rule set.
struct Environment {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

Environment& TheEnvironment() {
  static Environment env;
  return env;
}

class SetEnvAction final : public plugintypes::Action {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    // The first '=' splits, so "A=b=c" gives key "A" and value "b=c".
    const size_t eq = data.find('=');
    if (eq == std::string_view::npos) return std::string(kErrInvalidKVArguments);
    std::string_view key = data.substr(0, eq);
    std::string_view value = data.substr(eq + 1);
    if (key.empty()) return "missing env key";
    if (value.empty()) return "missing env value";
    auto m = macro::NewMacro(value);
    if (!m.ok()) return m.error;
    // Members are set after the last check, so a failed Init leaves them as they were. The key is
    // kept as literal text and never expanded.
    key_.assign(key);
    value_ = std::move(m.value);
    return {};
  }

  void Evaluate(const RuleMetadata&, TransactionState& tx) override {
    // Expanded before the lock is taken, so the mutex is held just for the map write.
    std::string value = value_->Expand(tx);
    {
      Environment& env = TheEnvironment();
      std::lock_guard<std::mutex> lock(env.mu);
      env.values.insert_or_assign(key_, value);
    }
    if (collection::Map* col = tx.Variables().Env()) col->Set(key_, {value});
  }

  ActionType Type() const override { return ActionType::Nondisruptive; }

 private:
  std::string key_;
  std::shared_ptr<const macro::Macro> value_;
};

}  // namespace

std::optional<std::string> EngineEnvironmentValue(std::string_view name) {
  Environment& env = TheEnvironment();
  std::lock_guard<std::mutex> lock(env.mu);
  auto it = env.values.find(name);
  if (it == env.values.end()) return std::nullopt;
  // The copy is made while the lock is still held; a reference could change under the caller.
  return it->second;
}

ActionPtr NewSetEnv() { return std::make_shared<SetEnvAction>(); }

}  // namespace brackwin::actions
