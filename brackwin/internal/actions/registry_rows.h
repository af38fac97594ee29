// The factories behind the action registry, one per action.
#pragma once

#include <memory>

#include "brackwin/experimental/plugins/plugintypes/action.h"

namespace brackwin::actions {

using ActionPtr = std::shared_ptr<plugintypes::Action>;

// Disruptive.
ActionPtr NewAllow();
// A factory declared here is reachable by name just through its row in kRegistry, so a new one
// needs both.
ActionPtr NewBlock();
ActionPtr NewDeny();
ActionPtr NewDrop();
ActionPtr NewPass();
ActionPtr NewRedirect();
// Flow.
ActionPtr NewChain();
ActionPtr NewSkip();
ActionPtr NewSkipAfter();
// Metadata.
ActionPtr NewID();
ActionPtr NewMaturity();
ActionPtr NewMsg();
ActionPtr NewPhase();
ActionPtr NewRev();
ActionPtr NewSeverity();
ActionPtr NewTag();
ActionPtr NewVer();
// Data.
ActionPtr NewStatus();
// Non-disruptive.
ActionPtr NewAuditLog();
ActionPtr NewCapture();
ActionPtr NewCtl();
ActionPtr NewExec();
ActionPtr NewExpireVar();
ActionPtr NewInitCol();
ActionPtr NewLog();
ActionPtr NewLogData();
ActionPtr NewMultiMatch();
ActionPtr NewNoAuditLog();
ActionPtr NewNoLog();
// The returned action has no value macro yet; Init must succeed before Evaluate, which
// dereferences it.
ActionPtr NewSetEnv();
// Each call gives a separate object, since the compiled key and value are kept in it.
ActionPtr NewSetVar();
ActionPtr NewT();

}  // namespace brackwin::actions
