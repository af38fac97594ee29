// A minimal transaction for unit tests of operators, macros and match
// recording: real variable collections and match state, no phases.
#pragma once

#include <string>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"

namespace brackwin::brackwinwaf::testing {

class FakeTransaction final : public plugintypes::TransactionState {
 public:
  FakeTransaction() {
    for (int i = 0; i <= kMaxCaptureIndex; ++i) vars.TX()->Set(std::to_string(i), {""});
  }

  void CaptureField(int index, std::string_view value) override {
    brackwinwaf::CaptureField(vars, state, logger, index, value);
  }
  bool Capturing() const override { return state.capturing; }
  collection::Collection* Collection(variables::RuleVariable v) override { return vars.Lookup(v); }
  debuglog::Logger& DebugLogger() override { return logger; }
  std::string_view ID() const override { return id; }
  void Interrupt(const types::Interruption&) override {}
  types::RulePhase LastPhase() const override { return types::PhaseUnknown; }
  plugintypes::TransactionVariables& Variables() override { return vars; }

  // The first value of TX:<key>, or "" when there is none.
  std::string Tx(std::string_view key) {
    auto v = vars.TX()->Get(key);
    return v.empty() ? std::string() : v.front();
  }

  TransactionVariables vars;
  TransactionMatchState state;
  debuglog::Logger logger = debuglog::Logger::Noop();
  std::string id = "tx-1";
};

}  // namespace brackwin::brackwinwaf::testing
