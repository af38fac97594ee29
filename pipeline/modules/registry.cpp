/*
 * Builds the fixed table of modules and runs its rows over records. RegisterModuleSlots stores
 * handlers, initModulesInfra copies them into freshly built rows and sorts the rows into lists by
 * phase, and initAllModules runs their init functions. Registration has to come first, because a
 * later one does not reach rows already built. The phase entry points share RunRows, which walks
 * one list, finds a row's policy through a per-thread snapshot, calls the handler and collects
 * votes until one of them ends the phase. Lists and positions are read without a lock, while
 * registrations and timings each have their own mutex.
 */
#include "pipeline/modules/registry.h"

#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/config/log_config.h"
#include "core/guard/exception_handler.h"
#include "core/holdqueue/hold_queue.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "pipeline/decision/final_decision.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/modules/names.h"
#include "pipeline/seams.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

ModuleRegistry g_registry;
// Tells a row at position 0 from an identifier without a row, since the position array is filled
// with 0 and 0 is also the index of Decryption.
std::array<bool, kModuleIdCount> g_has_row{};

std::mutex g_slots_mu;
std::unordered_map<int32_t, ModuleSlots> g_slots;

std::mutex g_timings_mu;
std::unordered_map<int32_t, dataConsumersRunTimeDataType> g_timings;
// Relaxed order is enough for this switch: no other data is published through it, and the timings
// themselves are guarded by their mutex.
std::atomic<bool> g_timings_on{false};

// One row of the fixed table. Modules whose code is not wired answer
// `neutral`, the vote their own handler gives when it has nothing to say.
struct RowSpec {
  const char* name;
  ModulesID id;
  ModulePhaseType phase;
  RunContextType run_context;
  bool always_avail;
  bool best_effort;
  ModuleAction neutral;
};

constexpr ModulePhaseType P1A = ModulePhaseType::ModulePhase1A;
constexpr ModulePhaseType P1B = ModulePhaseType::ModulePhase1B;
constexpr ModulePhaseType P2 = ModulePhaseType::ModulePhase2;
constexpr RunContextType NoCtx = RunContextType::RunContextNone;
constexpr ModuleAction Log = ModuleAction::Log;
constexpr ModuleAction Ignore = ModuleAction::Ignore;

// Run order. Rows that are not always available are stopped while a policy
// reload is applied; rows that are not best effort run only for known
// request methods.
constexpr RowSpec kRows[] = {
    {"Decryption", ModulesID::Decryption, P1A, NoCtx, true, true, Log},
    {"IngressFilter", ModulesID::IngressFilter, P1A, NoCtx, true, true, Log},
    {"RulesFilter", ModulesID::RulesFilter, P1A, NoCtx, true, true, Log},
    {"IPReputation", ModulesID::IPReputation, P1A, NoCtx, true, true, Ignore},
    {"Session", ModulesID::Session, P1A, NoCtx, true, true, Ignore},
    {"ActionEnforcer", ModulesID::ActionEnforcer, P1A, NoCtx, false, true, Ignore},
    {"ControlParam", ModulesID::ControlParam, P1A, NoCtx, true, true, Ignore},
    {"SmartEngine", ModulesID::SmartEngine, P1A, NoCtx, true, true, Ignore},
    {"APIValidator", ModulesID::APIValidator, P1A, NoCtx, false, false, Ignore},
    {"BrokenUserAuth", ModulesID::BrokenUserAuth, P1A, NoCtx, true, true, Ignore},
    {"BrokenUserAuthAlerts", ModulesID::BrokenUserAuthAlerts, P1B, NoCtx, true, true, Ignore},
    {"WAF", ModulesID::WAF, P1A, NoCtx, false, false, Log},
    {"alertThrottling", ModulesID::alertThrottling, P1B, NoCtx, true, true, Ignore},
    {"StatsDataCollector", ModulesID::StatsDataCollector, P1A, NoCtx, false, true, Log},
    {"DebugModule", ModulesID::DebugModule, P1A, NoCtx, false, true, Log},
    {"EgressFilter", ModulesID::EgressFilter, P1A, NoCtx, true, true, Log},
    {"PII", ModulesID::PII, P1B, NoCtx, true, true, Log},
    {"loggingEgressFilter", ModulesID::loggingEgressFilter, P2, RunContextType::RunContextLogging, true, true,
     Log},
};

// Fills the row with its fixed values and placeholder handlers first and lays the registered slots
// over them last, so whatever a module registered wins over the default.
std::unique_ptr<dataConsumers> BuildRow(const RowSpec& spec) {
  auto row = std::make_unique<dataConsumers>();
  row->_name = spec.name;
  row->_id = spec.id;
  row->_alwaysAvail = spec.always_avail;
  row->_bestEffort = spec.best_effort;
  row->_phase = spec.phase;
  row->_runContext = spec.run_context;
  row->_neutralAction = spec.neutral;
  // Copied into a local so that the handlers below capture the value and hold no reference to the
  // spec.
  const ModuleAction neutral = spec.neutral;
  row->_initFunc = [] { return true; };
  row->_dataHandler1 = [neutral](TransactionContext*, std::any*, NormalizedMsgInfo&, const std::any*,
                                 const ModulePolicyObjType&) { return ModuleReturn{std::nullopt, neutral}; };
  row->_connectorDataHandler = [neutral](const NormalizedMsgInfo&, const std::any*, const ModulePolicyObjType&) {
    return ModuleReturn{std::nullopt, neutral};
  };
  row->_defaultTimer = [] {};
  if (spec.id == ModulesID::DebugModule) {
    // The debug module's global handler sets the log level from the policy
    // tree; it keeps no policy object.
    row->_globalPolicyUpdates = [](const SystemPolicyObject& global) {
      return PolicyUpdateResult{debugPolicyUpdate(global), {}};
    };
  }

  // Held while the function objects are copied, so a registration on another thread cannot change
  // the entry halfway through. Afterwards the row owns its copies and no longer needs the map.
  std::lock_guard g(g_slots_mu);
  if (auto it = g_slots.find(static_cast<int32_t>(spec.id)); it != g_slots.end()) {
    const ModuleSlots& s = it->second;
    if (s.init) row->_initFunc = s.init;
    if (s.data) row->_dataHandler1 = s.data;
    if (s.connectorData) row->_connectorDataHandler = s.connectorData;
    if (s.policy) row->_policyUpdates = s.policy;
    if (s.globalPolicy) row->_globalPolicyUpdates = s.globalPolicy;
    if (s.timer) row->_defaultTimer = s.timer;
    if (s.dump) row->_debugDump = s.dump;
    if (s.cleanup) row->_cleanup = s.cleanup;
    if (s.policyJson) row->_policyObjWriter = s.policyJson;
  }
  return row;
}

// The calling thread's snapshot of each row's policy table, per slot (see
// policyTableForThread).
thread_local std::array<std::array<Published<AppPolicyObjType>::Snapshot, kModuleIdCount>, 2> t_tables;

// What the phases last found in a row's table (slot 0) on this thread: the
// "global" entry and the entry of the last application asked for. Kept
// while the snapshot's number stays; the snapshot keeps the table, and so
// these entries, alive. A log source sends one application record after
// record, so most records find both without hashing a name.
struct RowFind {
  uint64_t seq = 0;  // the snapshot's number these were found in; 0: none
  const std::any* global = nullptr;
  std::string app;
  const ModulePolicyObjType* app_obj = nullptr;  // null: the table has no entry for `app`
  // Needed because app starts out empty: without the flag, a first record with an empty
  // application name would match it and pass for a lookup already made.
  bool app_kept = false;
};
thread_local std::array<RowFind, kModuleIdCount> t_finds;

}  // namespace

// Handlers already running keep the table their thread's snapshot holds; other calls pick up the
// new one at their next policyTableForThread. Readers treat a null table and an empty one alike.
void dataConsumers::setPolicyTable(std::shared_ptr<const AppPolicyObjType> table) { _policy.store(std::move(table)); }

// Refreshes the thread's snapshot in the chosen slot and returns a bare pointer into it, so the
// snapshot is what keeps the table alive. An identifier outside the range shares index 0; RunRows
// computes the same index to read the snapshot's number, so the two must change together.
const AppPolicyObjType* dataConsumers::policyTableForThread(int slot) const {
  const int i = static_cast<int>(_id);
  return _policy.read(t_tables[slot & 1][i >= 0 && i < kModuleIdCount ? i : 0]).get();
}

// One vote of WAF for action 5 without an error gives map[WAF:{err:<nil> action:5}]. A module
// without a log name shows as its number.
std::string FormatVotes(const ModuleVotes& votes) {
  std::string out = "map[";
  bool first = true;
  votes.ForEach([&](ModulesID id, const ModuleReturn& r) {
    if (!first) out.push_back(' ');
    first = false;
    out += ModuleIdString(static_cast<int32_t>(id));
    out += ":{err:";
    out += r.err ? *r.err : std::string("<nil>");
    out += " action:";
    out += std::to_string(static_cast<int32_t>(r.action));
    out += '}';
    return true;
  });
  out += ']';
  return out;
}

ModuleRegistry& Modules() { return g_registry; }

// Replaces the earlier entry for the identifier as a whole and does not merge: registering only a
// timer after a data handler leaves just the timer.
void RegisterModuleSlots(ModulesID id, ModuleSlots slots) {
  std::lock_guard g(g_slots_mu);
  g_slots[static_cast<int32_t>(id)] = std::move(slots);
}

// Looks only for an entry, so a registration whose slots are all empty also counts.
bool ModuleSlotsRegistered(ModulesID id) {
  std::lock_guard g(g_slots_mu);
  return g_slots.contains(static_cast<int32_t>(id));
}

// Rows already built keep the handlers copied into them; only the next initModulesInfra goes back
// to placeholders.
void ClearModuleSlotsForTest() {
  std::lock_guard g(g_slots_mu);
  g_slots.clear();
}

// The caller must pass the current size of runOrder as position, because ModuleRow uses the stored
// number as an index into it. If an identifier is added twice, the later row is the one ModuleRow
// finds, though both stay in the lists.
int _addToSequentialModuleList(ModulesID id, std::unique_ptr<dataConsumers> row, int position) {
  // Taken before the move below. The phase lists hold this bare pointer, which stays valid when
  // runOrder grows, since only the owning pointers move and not the row.
  dataConsumers* r = row.get();
  switch (r->_phase) {
    case ModulePhaseType::ModulePhase1A:
      g_registry.p1a.push_back(r);
      break;
    case ModulePhaseType::ModulePhase1B:
      g_registry.p1b.push_back(r);
      break;
    case ModulePhaseType::ModulePhase2:
      // A phase 2 row with any other run context joins neither list; it can be looked up but no
      // phase runs it.
      if (r->_runContext == RunContextType::RunContextSaas) g_registry.p2s.push_back(r);
      else if (r->_runContext == RunContextType::RunContextLogging) g_registry.p2l.push_back(r);
      break;
    default:
      LPanic(nullptr, "Invalid phase:", static_cast<int>(r->_phase));
  }
  g_registry.runOrder.push_back(std::move(row));
  const int i = static_cast<int>(id);
  if (i >= 0 && i < kModuleIdCount) {
    g_registry.position[i] = position;
    g_has_row[i] = true;
  }
  return position + 1;
}

// Destroys the rows of an earlier call, so no phase may be running and no pointer from ModuleRow
// may be kept across it. Rows come out in their default state: initAllModules and a later change
// to running are still needed before RunRows calls them.
bool initModulesInfra() {
  g_registry.runOrder.clear();
  g_registry.p1a.clear();
  g_registry.p1b.clear();
  g_registry.p2s.clear();
  g_registry.p2l.clear();
  g_registry.position.fill(0);
  g_has_row.fill(false);
  {
    // The inner scope releases the mutex before InitModuleTimingsInfo locks it again further down;
    // a std::mutex must not be locked twice by one thread.
    std::lock_guard g(g_timings_mu);
    g_timings.clear();
  }
  Transactions().Reset();
  // Records released by the alert hold queue go on to stage 2.
  holdqueue::SetHoldQueueStage2([](NormalizedMsgPtr rec) { prepare_stage2_processing(std::move(rec)); });
  Transactions().SetFlushWaitSec(static_cast<int>(Env.TransactionFlushWaitSec));

  int position = 0;
  // The returned position feeds the next call, so the order of kRows fixes the indexes: Decryption
  // gets 0 and WAF, the twelfth row, gets 11.
  for (const RowSpec& spec : kRows) position = _addToSequentialModuleList(spec.id, BuildRow(spec), position);

  // Gives each listed row a zero entry, so a snapshot also shows modules that have not run.
  InitModuleTimingsInfo(g_registry.p1a);
  InitModuleTimingsInfo(g_registry.p1b);
  InitModuleTimingsInfo(g_registry.p2s);
  InitModuleTimingsInfo(g_registry.p2l);
  return true;
}

// A row whose init returns false or throws keeps its state, and the loop goes on with the next
// one, so one failing module does not hold up the others.
void initModules(const ModuleList& list) {
  for (dataConsumers* row : list) {
    LInfo(nullptr, "Initializing module: ", row->_name);
    bool ok = false;
    try {
      // An empty function counts as a failed init and is not called.
      ok = row->_initFunc && row->_initFunc();
    } catch (...) {
      // Shares its counter with the data handlers, so a non-zero count may stem from start-up
      // alone.
      row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
      LError(nullptr, "MODULES_IF: init of ", row->_name, " failed: ", guard::CurrentExceptionMessage());
    }
    if (ok) {
      row->setState(TargetState::ModuleStateInitialized);
      LInfo(nullptr, "Initialized module: ", row->_name);
    }
  }
}

// Goes list by list and not by position: BrokenUserAuthAlerts, at position 10, is initialized only
// after EgressFilter at 15, because it belongs to the second list.
void initAllModules() {
  initModules(g_registry.p1a);
  initModules(g_registry.p1b);
  initModules(g_registry.p2s);
  initModules(g_registry.p2l);
}

dataConsumers* ModuleRow(ModulesID id) {
  const int i = static_cast<int>(id);
  if (i < 0 || i >= kModuleIdCount || !g_has_row[i]) return nullptr;
  return g_registry.runOrder[g_registry.position[i]].get();
}

// Null covers three cases: no such row, no table or an empty one, and no entry for the
// application. There is no fallback to the "global" entry.
const ModulePolicyObjType* FindModuleAppPolicy(ModulesID id, std::string_view app) {
  dataConsumers* row = ModuleRow(id);
  if (!row) return nullptr;
  // Its own slot: a data handler may look its own row up while the phase
  // holds the phase slot's table.
  const AppPolicyObjType* table = row->policyTableForThread(1);
  if (!table || table->empty()) return nullptr;
  auto it = table->find(std::string(app));
  return it == table->end() ? nullptr : &it->second;
}

// The copy outlives later table replacements. A missing entry and an entry holding the zero object
// look the same here; use FindModuleAppPolicy to tell them apart.
ModulePolicyObjType GetModuleAppPolicy(ModulesID id, const std::string& app) {
  const ModulePolicyObjType* obj = FindModuleAppPolicy(id, app);
  return obj ? *obj : ModulePolicyObjType{};
}

namespace {

// std::any_cast matches the exact stored type and converts nothing, so a version kept as a type
// not tried here, such as a character pointer, ends up as null.
boost::json::value VersionJson(const std::any& v) {
  if (!v.has_value()) return nullptr;
  if (auto p = std::any_cast<std::string>(&v)) return boost::json::value(*p);
  if (auto p = std::any_cast<bool>(&v)) return *p;
  if (auto p = std::any_cast<int32_t>(&v)) return *p;
  if (auto p = std::any_cast<uint32_t>(&v)) return *p;
  if (auto p = std::any_cast<int64_t>(&v)) return *p;
  if (auto p = std::any_cast<uint64_t>(&v)) return *p;
  if (auto p = std::any_cast<double>(&v)) return *p;
  if (auto p = std::any_cast<float>(&v)) return *p;
  return nullptr;
}

}  // namespace

boost::json::object ModulePolicyObjToJson(const dataConsumers& row, const ModulePolicyObjType& obj) {
  boost::json::object o;
  // Checked before the writer is called, because writers are promised an object that is never
  // empty.
  if (!obj.PolicyObj.has_value()) o["PolicyObj"] = nullptr;
  else if (row._policyObjWriter) o["PolicyObj"] = row._policyObjWriter(obj.PolicyObj);
  else o["PolicyObj"] = boost::json::object();
  boost::json::object info;
  info["Version"] = VersionJson(obj.Info.Version);
  info["CheckSum"] = obj.Info.CheckSum;
  info["Updated"] = JsonTime(obj.Info.Updated);
  o["Info"] = std::move(info);
  return o;
}

namespace {

// The rows of one phase over one record. `call(row, ctx, module_data, rec,
// global_obj, app_obj)` runs a row's handler of that phase; `Rec` is const
// in the connector phase.
template <class Rec, class Call>
ModuleVotes& RunRows(std::string_view phase, const ModuleList& list, Rec& rec, TransactionContext* ctx,
                     ModuleVotes& votes, const Call& call) {
  // Static because handlers get a reference to it when a record's application has no entry; being
  // const, it can be shared by all threads.
  static const ModulePolicyObjType kNoPolicy;
  static const std::string kGlobal = "global";
  const bool known_method = IsKnownMethod(rec.HTTPReq.Method);
  // Read once per record. If the switch were read again in the loop and had just been turned on,
  // start would still be the clock's zero point and the first interval would be meaningless.
  const bool timed = g_timings_on.load(std::memory_order_relaxed);
  std::chrono::steady_clock::time_point start{};
  if (timed) start = std::chrono::steady_clock::now();

  for (dataConsumers* row : list) {
    const int id = static_cast<int>(row->_id);
    // Each bit of ModuleRunList stands for one module identifier: with bits 2 and 11 set, only the
    // rows with those identifiers are visited. The test against 63 comes first because shifting a
    // 64-bit value by 64 or more is undefined.
    if (id > 63 || !(rec.ModuleRunList & (uint64_t{1} << id))) continue;

    // Initialized is not enough, the row must be running. A method such as "get" is not known, so
    // it leaves out WAF and APIValidator, the two rows that are not best effort.
    if (row->state() == TargetState::ModuleStateRunning && (known_method || row->_bestEffort)) {
      std::any* module_data = nullptr;
      if (ctx && !ctx->moduleData.empty()) {
        auto it = ctx->moduleData.find(row->_name);
        // Keyed by the row's name, so renaming a row also changes where its per-transaction data
        // is looked up. Null tells the handler that nothing is stored yet or that the phase has no
        // context.
        if (it != ctx->moduleData.end()) module_data = &it->second;
      }
      LTrace(&rec, "MODULES_IF: Invoked ", phase, " data handler for ", row->_name, " source:",
             rec.Src_info.Source);

      // One snapshot of the row's table for the whole call.
      const AppPolicyObjType* table = row->policyTableForThread(0);
      const ModulePolicyObjType* app_obj = &kNoPolicy;
      const std::any* global_obj = nullptr;
      if (table && !table->empty()) {
        // Must be the index policyTableForThread used, or the number below would belong to another
        // row's snapshot.
        const int slot = id >= 0 && id < kModuleIdCount ? id : 0;
        RowFind& found = t_finds[slot];
        const uint64_t seq = t_tables[0][slot].seq;
        // A changed number means the kept pointers lead into a table this snapshot no longer
        // holds, so both finds are dropped before either is used.
        if (found.seq != seq) {
          found = RowFind{};
          found.seq = seq;
          if (auto it = table->find(kGlobal); it != table->end()) found.global = &it->second.PolicyObj;
        }
        // For the applications app1, app1, app2, app3, app1 the table is searched four times, as
        // only the second record reuses the find. A miss is kept too, as a null app_obj.
        if (!found.app_kept || found.app != rec.IdentifiedApp) {
          auto it = table->find(rec.IdentifiedApp);
          found.app_obj = it == table->end() ? nullptr : &it->second;
          found.app = rec.IdentifiedApp;
          found.app_kept = true;
        }
        if (found.app_obj) app_obj = found.app_obj;
        else LDebug(&rec, "Couldnt find any policy for module:", row->_name, " app:", rec.IdentifiedApp);
        global_obj = found.global;
        if (!global_obj) LDebug(&rec, "Couldnt find global policy obj for module:", row->_name);
      } else {
        LDebug(&rec, "Couldnt find any policy for module:", row->_name, " app:", rec.IdentifiedApp);
        LDebug(&rec, "Couldnt find global policy obj for module:", row->_name);
      }

      ModuleReturn ret;
      try {
        ret = call(*row, ctx, module_data, rec, global_obj, *app_obj);
      } catch (...) {
        // A failing module never fails the record: it stands for its
        // neutral vote.
        row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
        std::string what = guard::CurrentExceptionMessage();
        // Has to log the message before the next line moves it into the vote.
        LError(&rec, "MODULES_IF: ", phase, " data handler of ", row->_name, " failed: ", what);
        ret = ModuleReturn{std::move(what), row->_neutralAction};
      }
      LTrace(&rec, "MODULES_IF: ", phase, " data handler done for ", row->_name, " source:", rec.Src_info.Source);

      // Read out first, because ret is moved into the votes on the next line.
      const ModuleAction action = ret.action;
      votes.Set(row->_id, std::move(ret));
      // These three votes end the phase at once, so later rows cast no vote. Others, Block and
      // SkipUnconditional among them, let the remaining rows run.
      if (action == ModuleAction::Skip || action == ModuleAction::SkipAndBlock ||
          action == ModuleAction::BypassModules) {
        if (ctx) {
          ctx->state.store(ModuleTransactionState::TransactionIdle, std::memory_order_release);
          // Kept on the transaction for its other record: invokePhase1ADataHandlerModules finds a
          // stored Skip or SkipAndBlock there and runs no module.
          ctx->action = action;
        }
        return votes;
      }
    }

    if (timed) {
      // Reached by rows that were visited but not run, such as stopped ones, so they count as an
      // invocation too. Rows outside the run list left the loop body earlier.
      UpdateRunTimeData(start, row->_id);
      start = std::chrono::steady_clock::now();
    }
  }
  return votes;
}

}  // namespace

ModuleVotes& RunPhaseModuleDataHandlers(std::string_view phase, const ModuleList& list, NormalizedMsgInfo& rec,
                                        TransactionContext* ctx, ModuleVotes& votes) {
  return RunRows(phase, list, rec, ctx, votes,
                 [](const dataConsumers& row, TransactionContext* c, std::any* data, NormalizedMsgInfo& r,
                    const std::any* global, const ModulePolicyObjType& app) {
                   return row._dataHandler1(c, data, r, global, app);
                 });
}

namespace {

// The comparison is exact: an empty path and "/" count as root, "/index" does not. A record
// without a valid request is not treated as root.
bool IsRootPath(const NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPReq || GlobalConfigForThread().LogRootPath) return false;
  return rec.HTTPReq.Uri.empty() || rec.HTTPReq.Uri == "/";
}

}  // namespace

// Ends in one of three ways: a Skip vote under ModulesID::None for the root path, the stored
// action under None when the transaction was skipped earlier or the application is unknown, or the
// votes of the modules.
ModuleVotes invokePhase1ADataHandlerModules(NormalizedMsgInfo& rec) {
  ModuleVotes votes;
  auto [ctx, created] = Transactions().getTransactionContext(rec);
  (void)created;

  // Held for the whole phase, so request and response of one transaction run one after the other.
  // The guard below is declared later and thus destroyed first, which means EndOwnTransaction is
  // called with this mutex still held.
  std::lock_guard g(ctx->mu);
  // A context of the record's own ends with its phase, however the phase
  // ends: what the modules keep under its key goes with it.
  struct EndOwn {
    TransactionContext& ctx;
    ~EndOwn() {
      if (ctx.own) Transactions().EndOwnTransaction(ctx);
    }
  } end_own{*ctx};
  ctx->state.store(ModuleTransactionState::TransactionInUse, std::memory_order_release);
  // Read under the lock, so it includes what the other half stored, and before the modules run,
  // since RunRows may overwrite it.
  const ModuleAction stored = ctx->action;
  if (IsRootPath(rec)) {
    LTrace(&rec, "MODULES_IF: Skipping root path processing");
    // Only this record's votes say Skip; the action stored on the transaction stays as it was.
    votes.Set(ModulesID::None, ModuleReturn{std::nullopt, ModuleAction::Skip});
  } else if (stored == ModuleAction::Skip || stored == ModuleAction::SkipUnconditional ||
             stored == ModuleAction::SkipAndBlock || rec.IdentifiedApp.empty()) {
    LTrace(&rec, "MODULES_IF: Skipping module processing, action: ", stored, " identified app: ",
           rec.IdentifiedApp);
    // With no application and nothing stored, this votes action None.
    votes.Set(ModulesID::None, ModuleReturn{std::nullopt, stored});
  } else {
    RunPhaseModuleDataHandlers("p1a", g_registry.p1a, rec, ctx.get(), votes);
  }
  ctx->state.store(ModuleTransactionState::TransactionIdle, std::memory_order_release);
  return votes;
}

// Takes no transaction lock, as it has no context: a vote that ends the phase stops the later rows
// but is not stored for the other half.
void invokePhase1BDataHandlerModules(NormalizedMsgInfo& rec) {
  if (IsRootPath(rec) || rec.IdentifiedApp.empty()) return;
  ModuleVotes votes;
  RunPhaseModuleDataHandlers("p1b", g_registry.p1b, rec, nullptr, votes);
}

ModuleAction invokePhase2DataHandlers(RunContextType context, const NormalizedMsgInfo& rec) {
  const bool cloud = context == RunContextType::RunContextSaas;
  ModuleVotes votes;
  // Any context other than RunContextSaas runs the logging list. The fixed table has no row for
  // the cloud side, so there the decision is made on empty votes.
  RunRows(cloud ? "p2s" : "p2l", cloud ? g_registry.p2s : g_registry.p2l, rec, nullptr, votes,
          [](const dataConsumers& row, TransactionContext*, std::any*, const NormalizedMsgInfo& r,
             const std::any* global, const ModulePolicyObjType& app) {
            return row._connectorDataHandler(r, global, app);
          });
  LTracef(&rec, "invokePhase2DataHandlers: module_return_map: %+v", FormatVotes(votes));
  return DecideFinalAction(nullptr, &votes);
}

void SetModuleTimingsEnabled(bool on) { g_timings_on.store(on, std::memory_order_relaxed); }
bool ModuleTimingsEnabled() { return g_timings_on.load(std::memory_order_relaxed); }

void InitModuleTimingsInfo(const ModuleList& list) {
  std::lock_guard g(g_timings_mu);
  for (dataConsumers* row : list) g_timings[static_cast<int32_t>(row->_id)] = {};
}

void UpdateRunTimeData(std::chrono::steady_clock::time_point start, ModulesID id) {
  // Measured before the lock is taken, so waiting for the mutex is not charged to the module.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::lock_guard g(g_timings_mu);
  auto& t = g_timings[static_cast<int32_t>(id)];
  t.TimeTaken += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  t.Invocation += 1;
}

std::unordered_map<int32_t, dataConsumersRunTimeDataType> ModuleTimingsSnapshotAndClear() {
  std::lock_guard g(g_timings_mu);
  auto copy = g_timings;
  // Zeroes the values but keeps the keys, so modules that do not run again still appear in the
  // next snapshot.
  for (auto& [id, t] : g_timings) t = {};
  return copy;
}

std::unordered_map<int32_t, dataConsumersRunTimeDataType> ModuleTimingsSnapshot() {
  std::lock_guard g(g_timings_mu);
  return g_timings;
}

}  // namespace dorrik
