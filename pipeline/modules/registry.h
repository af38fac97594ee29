// The module registry: every security module is one row of a fixed table,
// built once at start-up. The pipeline runs the rows of a phase over a
// record, the policy loader hands policies to the rows and starts and stops
// them, the tick calls their timers, and the transaction table calls their
// clean-up handlers.
//
// The registry's shape (rows, lists, positions) never changes after
// initModulesInfra, so phases read it without locks. What the policy
// loader changes while records run, a row's state and the policy tables,
// is replaced whole by single stores.
//
// Rows whose module lives in a higher layer (identity, personal data,
// detection) are filled through RegisterModuleSlots, called by main before
// initModulesInfra. A row nobody registered keeps its placeholder: an init
// that succeeds, a timer that does nothing and a data handler that votes
// the module's neutral action.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/config/published.h"
#include "pipeline/modules/module_types.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;
struct SystemPolicyObject;

// What a policy handler answers: whether it took the policy, and the new
// object to keep.
struct PolicyUpdateResult {
  bool ok = false;
  ModulePolicyObjType obj;
};

// One registry row. Handler slots are function values; an empty slot is
// never called.
struct dataConsumers {
  using initFunc = std::function<bool()>;
  // Older data-handler type: no row fills it and nothing calls it.
  using dataHandler = std::function<void()>;
  // (context or null in phases without one, the module's per-transaction
  // data or null, the record, the "global" PolicyObj or null, the object
  // for the record's application or the zero object).
  using dataHandler1 = std::function<ModuleReturn(TransactionContext* ctx, std::any* moduleData,
                                                  NormalizedMsgInfo& rec, const std::any* globalPolicyObj,
                                                  const ModulePolicyObjType& appPolicy)>;
  // The connector phase's handler (rows of phase 2): by then the record is
  // shared by the queue's consumers and only read, so it comes const.
  // (the record, the "global" PolicyObj or null, the object for the
  // record's application or the zero object).
  using connectorDataHandler = std::function<ModuleReturn(
      const NormalizedMsgInfo& rec, const std::any* globalPolicyObj, const ModulePolicyObjType& appPolicy)>;
  // (the application's policy object, the info of the module's current
  // object for that application, zero when it has none).
  using policyUpdates =
      std::function<PolicyUpdateResult(const SystemPolicyObject& obj, const ModulePolicyInfoType& current)>;
  using globalPolicyUpdates = std::function<PolicyUpdateResult(const SystemPolicyObject& global)>;
  using defaultTimer = std::function<void()>;
  using debugDump = std::function<void()>;
  using cleanup = std::function<void(TransactionContext& ctx, std::any* moduleData)>;
  // (a policy object the module made, never empty) -> its JSON form, for
  // the operator's dumps. Called on any task, while records run.
  using policyObjWriter = std::function<boost::json::value(const std::any& policyObj)>;

  std::string _name;
  ModulesID _id = ModulesID::None;
  ModuleTargetState _state;
  initFunc _initFunc;
  dataHandler _dataHandler;
  dataHandler1 _dataHandler1;
  connectorDataHandler _connectorDataHandler;
  policyUpdates _policyUpdates;
  defaultTimer _defaultTimer;
  debugDump _debugDump;
  cleanup _cleanup;
  policyObjWriter _policyObjWriter;
  bool _alwaysAvail = false;  // keeps running while a policy reload is applied
  bool _bestEffort = false;   // runs for any method, not only known ones
  ModulePhaseType _phase = ModulePhaseType::ModulePhase1A;
  RunContextType _runContext = RunContextType::RunContextNone;
  globalPolicyUpdates _globalPolicyUpdates;
  // Replaced whole by every policy load (setPolicyTable); empty until the
  // first.
  Published<AppPolicyObjType> _policy{nullptr};

  // The vote the row stands for when its handler throws.
  ModuleAction _neutralAction = ModuleAction::Log;
  // Handler calls of this row that ended in an exception.
  std::atomic<uint64_t> _handlerExceptions{0};

  TargetState state() const { return _state.targetState.load(std::memory_order_acquire); }
  void setState(TargetState s) { _state.targetState.store(s, std::memory_order_release); }
  // The table in force.
  std::shared_ptr<const AppPolicyObjType> policyTable() const { return _policy.load(); }
  // The calling thread's reference to the table in force, from one of two
  // per-thread slots (0: the phases, 1: lookups that copy out at once);
  // valid until this thread next asks for this row's table in that slot.
  const AppPolicyObjType* policyTableForThread(int slot) const;
  void setPolicyTable(std::shared_ptr<const AppPolicyObjType> table);
};

using ModuleList = std::vector<dataConsumers*>;

struct ModuleRegistry {
  std::vector<std::unique_ptr<dataConsumers>> runOrder;  // registration order
  std::array<int, kModuleIdCount> position{};             // ModulesID -> index in runOrder
  ModuleList p1a, p1b, p2s, p2l;
};

// The registry of the process.
ModuleRegistry& Modules();

// Handlers of one module, for rows whose module lives in a higher layer.
// Each filled slot replaces the row's slot; empty ones leave it alone.
struct ModuleSlots {
  dataConsumers::initFunc init;
  dataConsumers::dataHandler1 data;
  dataConsumers::connectorDataHandler connectorData;
  dataConsumers::policyUpdates policy;
  dataConsumers::globalPolicyUpdates globalPolicy;
  dataConsumers::defaultTimer timer;
  dataConsumers::debugDump dump;
  dataConsumers::cleanup cleanup;
  dataConsumers::policyObjWriter policyJson;
};
// Must be called before initModulesInfra.
void RegisterModuleSlots(ModulesID id, ModuleSlots slots);
// Whether a module registered its slots for row `id` (the start-up's
// wiring check).
bool ModuleSlotsRegistered(ModulesID id);
// Tests: forget every registration.
void ClearModuleSlotsForTest();

// Builds the registry: the transaction table's bookkeeping, the 18 rows in
// run order and the phase lists, and zeroed timings. Returns true.
bool initModulesInfra();

// Appends a row at `position`; returns position + 1.
int _addToSequentialModuleList(ModulesID id, std::unique_ptr<dataConsumers> row, int position);

// Runs the init function of every row of the list, in list order.
void initModules(const ModuleList& list);
// The start-up's step: initModules for "p1a", "p1b", "p2s" and "p2l".
void initAllModules();

// The row of an identifier, or null for one that has none.
dataConsumers* ModuleRow(ModulesID id);

// The row's policy object for the application, or the zero object.
ModulePolicyObjType GetModuleAppPolicy(ModulesID id, const std::string& app);
// The same without the copy: the object in the table in force, or null.
// It stays valid until this thread next looks this row's table up through
// GetModuleAppPolicy or here; copy out what you keep.
const ModulePolicyObjType* FindModuleAppPolicy(ModulesID id, std::string_view app);
// The configuration record of type T (see PolicyObjAs) of the row's
// object for the application, or null.
template <class T>
std::shared_ptr<const T> ModuleAppPolicyAs(ModulesID id, std::string_view app) {
  const ModulePolicyObjType* obj = FindModuleAppPolicy(id, app);
  return obj ? PolicyObjAs<T>(obj->PolicyObj) : nullptr;
}

// The JSON form of one of the row's policy objects, as the operator's
// dumps show it: {"PolicyObj": the object by the row's writer ({} for a row
// without one, null for no object), "Info": {"Version", "CheckSum",
// "Updated"}}. The version shows when it is a number, a text or a bool,
// else null.
boost::json::object ModulePolicyObjToJson(const dataConsumers& row, const ModulePolicyObjType& obj);

// Runs one list of the first phases over one record and returns `votes`,
// filled.
// `ctx` is null for phases that run without a transaction context.
ModuleVotes& RunPhaseModuleDataHandlers(std::string_view phase, const ModuleList& list, NormalizedMsgInfo& rec,
                                        TransactionContext* ctx, ModuleVotes& votes);

// The first phase, under the record's transaction context.
ModuleVotes invokePhase1ADataHandlerModules(NormalizedMsgInfo& rec);
// The second phase (stage 2), without a context; its votes are dropped.
void invokePhase1BDataHandlerModules(NormalizedMsgInfo& rec);
// The connector phase ("p2s" for the cloud, "p2l" for the logging side),
// answering the final decision on its votes. The record is shared by both
// connectors by then: the phase's rows only read it.
ModuleAction invokePhase2DataHandlers(RunContextType context, const NormalizedMsgInfo& rec);

// Module timings, collected only while the switch is on.
struct dataConsumersRunTimeDataType {
  std::chrono::nanoseconds TimeTaken{0};  // "TimeTaken"
  uint64_t Invocation = 0;                // "invoked"
};
void SetModuleTimingsEnabled(bool on);
bool ModuleTimingsEnabled();
void InitModuleTimingsInfo(const ModuleList& list);
void UpdateRunTimeData(std::chrono::steady_clock::time_point start, ModulesID id);
std::unordered_map<int32_t, dataConsumersRunTimeDataType> ModuleTimingsSnapshot();
// The table as it was, every entry set back to zero in the same step, so no
// run is lost between the copy and the clear.
std::unordered_map<int32_t, dataConsumersRunTimeDataType> ModuleTimingsSnapshotAndClear();

}  // namespace dorrik
