// The types every security module shares with the pipeline: its vote with
// an error, its parsed policy objects by application, its run state, its
// phase, and the votes a phase collects.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types/module_action.h"

namespace dorrik {

// Registry identifiers run from 0 to 20.
inline constexpr int kModuleIdCount = 21;

// A module's result on one record. Only `action` is acted on; `err` is
// shown when the votes are traced.
struct ModuleReturn {
  std::optional<std::string> err;
  ModuleAction action = ModuleAction::None;
};

// What a module last parsed for one application (or "global").
struct ModulePolicyInfoType {
  std::any Version;  // the module's own version value; empty when unset
  std::string CheckSum;
  std::chrono::system_clock::time_point Updated{};
};

// One parsed policy object. A module keeps its configuration record in
// `PolicyObj`, normally as std::shared_ptr<const T> (see PolicyObjAs).
// The zero value, with no object and no info, stands for no policy.
struct ModulePolicyObjType {
  std::any PolicyObj;
  ModulePolicyInfoType Info;
};

// The module's configuration record of type T, or null when the object
// holds none or holds another type.
template <class T>
std::shared_ptr<const T> PolicyObjAs(const std::any& obj) {
  if (auto p = std::any_cast<std::shared_ptr<const T>>(&obj)) return *p;
  if (auto p = std::any_cast<std::shared_ptr<T>>(&obj)) return *p;
  return nullptr;
}

// A module's policy objects: application name, or "global", to object.
using AppPolicyObjType = std::unordered_map<std::string, ModulePolicyObjType>;

enum class TargetState : uint8_t {
  ModuleStateStop = 0,         // the row does not run
  ModuleStateInitialized = 1,  // its init function succeeded
  ModuleStateRunning = 2,      // the only state in which the data handler runs
};

// The row's state, read by every record and written by the policy loader.
struct ModuleTargetState {
  std::atomic<TargetState> targetState{TargetState::ModuleStateStop};
};

enum class ModulePhaseType : uint8_t {
  ModulePhase1A = 0,  // "p1a": before the final decision
  ModulePhase1B = 1,  // "p1b": stage 2, before the record is queued
  ModulePhase2 = 2,   // run by a connector after dequeueing
};

enum class RunContextType : uint8_t {
  RunContextNone = 0,
  RunContextSaas = 1,     // the cloud connector, "p2s"
  RunContextLogging = 2,  // the logging connector, "p2l"
};

// The votes of one phase, one per module that ran, keyed by identifier.
// A fixed table rather than a node map: a phase fills it for every record,
// and iteration is always in ascending identifier order, so folding the
// same votes always visits them the same way.
class ModuleVotes {
 public:
  void Set(ModulesID id, ModuleReturn r) {
    const int i = static_cast<int>(id);
    if (i < 0 || i >= kModuleIdCount) return;
    if (!(present_ & (1u << i))) ++count_;
    present_ |= 1u << i;
    slots_[i] = std::move(r);
  }
  const ModuleReturn* Get(ModulesID id) const {
    const int i = static_cast<int>(id);
    if (i < 0 || i >= kModuleIdCount || !(present_ & (1u << i))) return nullptr;
    return &slots_[i];
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // Calls fn(ModulesID, const ModuleReturn&) in ascending identifier
  // order; stops early when fn returns false.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (int i = 0; i < kModuleIdCount; ++i) {
      if (!(present_ & (1u << i))) continue;
      if (!fn(static_cast<ModulesID>(i), slots_[i])) return;
    }
  }

 private:
  std::array<ModuleReturn, kModuleIdCount> slots_{};
  uint32_t present_ = 0;
  size_t count_ = 0;
};

// The votes as the trace line "module_return_map: %+v" prints them:
// map[WAF:{err:<nil> action:5} ...].
std::string FormatVotes(const ModuleVotes& votes);

}  // namespace dorrik
