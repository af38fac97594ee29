/*
 * Carries a loaded policy map into the modules and runs their periodic work. An update works on
 * copies of the rows' policy tables: it stops the rows that may be stopped, applies the app domain
 * keys, then the global object, then one object per application, and finally installs the finished
 * tables and sets the rows running. The order matters, since the two special entries are erased
 * from the map before what remains is read as applications. The timer path walks the same rows,
 * with each risky step guarded on its own.
 */
#include "pipeline/policy/policy_distribution.h"

#include <thread>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/guard/exception_handler.h"
#include "core/holdqueue/hold_queue.h"
#include "core/queue/queue.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/stats/config_load_flags.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/transaction/transaction_table.h"

namespace dorrik {
namespace {

// Raised once per timer run. Relaxed order is enough, as the count publishes no other data.
std::atomic<uint64_t> g_ticks{0};

}  // namespace

uint64_t TimerTickCount() { return g_ticks.load(std::memory_order_relaxed); }

// Fills the entry for `app` in each row's working table; nothing reaches the rows until the caller
// installs `work`. A row without a policy handler gets a default entry.
void triggerModuleAppPolicy(const std::string& app, const SystemPolicyObject& obj, PolicyWorkingTable& work) {
  for (const auto& row : Modules().runOrder) {
    AppPolicyObjType& table = work[row->_name];
    ModulePolicyObjType current;
    // A copy, so the handler sees the app's previous Info, or a default one for a new app.
    if (auto it = table.find(app); it != table.end()) current = it->second;

    if (row->_policyUpdates) {
      LError(nullptr, "UPDATE POLICY: Triggering update for :", row->_name, " app:", app);
      PolicyUpdateResult r;
      try {
        r = row->_policyUpdates(obj, current.Info);
      } catch (...) {
        row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
        LError(nullptr, "UPDATE POLICY: policy handler of ", row->_name,
               " failed: ", guard::CurrentExceptionMessage());
        r = PolicyUpdateResult{};
      }
      if (r.ok) {
        table[app] = std::move(r.obj);
        LInfo(nullptr, "UPDATE POLICY: Updates done for :", row->_name, " app:", app);
        continue;
      }
      LError(nullptr, "UPDATE POLICY: Updates failed for :", row->_name, " app:", app);
    }
    // Reached with no handler or after a failed one: the app's previous entry is replaced by a
    // default, not kept.
    table[app] = ModulePolicyObjType{};
  }
}

// Changes the caller's map: "app_domain_config" and "global" are gone from it on return.
void updateModulesPolicy(bool at_startup, SystemPolicyMap& policy) {
  PolicyUpdateId.fetch_add(1, std::memory_order_relaxed);
  NewConfigLoadFlags();

  PolicyWorkingTable work;
  for (const auto& row : Modules().runOrder) {
    if (!row->_alwaysAvail) {
      row->setState(TargetState::ModuleStateStop);
      LInfo(nullptr, "UPDATE POLICY: module:", row->_name, " placed in Stop state");
    }
    // Starting from the table in force keeps the entries of applications that this policy doesn't
    // name.
    auto current = row->policyTable();
    work[row->_name] = current ? *current : AppPolicyObjType{};
  }

  // The wait comes after the rows are stopped and before any new policy is applied; startup skips
  // it.
  if (!at_startup) {
    const int wait = Transactions().FlushWaitSec();
    LDebug(nullptr, "UPDATE POLICY: waiting for transaction flush for ", wait, " secs");
    if (wait > 0) std::this_thread::sleep_for(std::chrono::seconds(wait));
  }

  LError(nullptr, "-------------------STARTING APP DOMAIN POLICY UPDATE ------------------");
  UpdateAppDomainPolicy(policy);
  policy.erase("app_domain_config");
  LError(nullptr, "-------------------DONE WITH APP DOMAIN POLICY UPDATE ------------------");

  LError(nullptr, "-------------------STARTING GLOBAL POLICY UPDATE ------------------");
  if (auto it = policy.find("global"); it != policy.end() && it->second) {
    // Handlers get their own reference: the map entry is dropped below.
    const std::shared_ptr<const SystemPolicyObject> global = it->second;
    UpdateGlobalPolicy(*global);
    // Must follow UpdateGlobalPolicy, so that the timeout is read from the new settings.
    Transactions().SetEntryTimeOut(static_cast<int>(TransactionTableEntryTimeOut()));
    for (const auto& row : Modules().runOrder) {
      if (!row->_globalPolicyUpdates) continue;
      LInfo(nullptr, "GLOBAL UPDATE POLICY: Triggering update for :", row->_name);
      PolicyUpdateResult r;
      try {
        r = row->_globalPolicyUpdates(*global);
      } catch (...) {
        row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
        LError(nullptr, "GLOBAL UPDATE POLICY: policy handler of ", row->_name, " failed: ",
               guard::CurrentExceptionMessage());
        r = PolicyUpdateResult{};
      }
      // Unlike a failed application update, this leaves the "global" entry copied from the old
      // table in place.
      if (!r.ok) continue;
      LInfo(nullptr, "GLOBAL UPDATE POLICY: Updates done for :", row->_name, " successfully");
      if (r.obj.PolicyObj.has_value()) {
        work[row->_name]["global"] = std::move(r.obj);
      } else {
        LInfo(nullptr, "GLOBAL UPDATE POLICY: Updates done for :", row->_name, " failed");
      }
    }
  }
  LError(nullptr, "-------------------DONE WITH GLOBAL POLICY UPDATE ------------------");
  // Otherwise the loop below would treat "global" as an application.
  policy.erase("global");

  // Applications stay known once loaded: the new option table starts as a
  // copy of the one in force.
  auto options = std::make_shared<PerAppConfigTable>(*GetPerAppConfigTable());
  for (const auto& [app, obj] : policy) {
    if (!obj) continue;
    LError(nullptr, "-------------------STARTING POLICY UPDATE FOR APP:", app, "------------------");
    options->insert_or_assign(app, std::make_shared<const PerAppGlobalConfigurablesType>(ReadGetPerAppGlobalPolicy(*obj)));
    triggerModuleAppPolicy(app, *obj, work);
    LError(nullptr, "-------------------DONE POLICY UPDATE FOR APP:", app, "------------------");
  }
  PublishPerAppConfigTable(std::move(options));

  for (const auto& row : Modules().runOrder) {
    // The table goes in before the state changes, so a row set running here already has its new
    // policy.
    row->setPolicyTable(std::make_shared<const AppPolicyObjType>(std::move(work[row->_name])));
    row->setState(TargetState::ModuleStateRunning);
    LInfo(nullptr, "UPDATE POLICY: ", row->_name, "TargetState: ", static_cast<int>(row->state()),
          "CurrentState: ", 2);
  }
}

void defaultTimerFired() {
  try {
    Transactions().handleTransactionTimeouts();
  } catch (...) {
    LError(nullptr, "MODULES_IF: transaction scan failed: ", guard::CurrentExceptionMessage());
  }
  // fetch_add returns the old value, so the first run is tick 1 and the trace comes at 120, 240
  // and so on. Row timers that read the count see their own tick.
  const uint64_t tick = g_ticks.fetch_add(1, std::memory_order_relaxed) + 1;
  if (tick % 120 == 0) LTrace(nullptr, "Timer is healthy: ", tick);
  for (const auto& row : Modules().runOrder) {
    if (!row->_defaultTimer) continue;
    // Guarded per row, so one failing timer doesn't keep the later rows or the held records from
    // their turn.
    try {
      row->_defaultTimer();
    } catch (...) {
      row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
      LError(nullptr, "MODULES_IF: timer of ", row->_name, " failed: ", guard::CurrentExceptionMessage());
    }
  }
  try {
    holdqueue::TraverseHoldQueue();
  } catch (...) {
    LError(nullptr, "MODULES_IF: releasing held records failed: ", guard::CurrentExceptionMessage());
  }
  ReportQueueCulls(false);
  log::FlushSummedLogLines(false);
}

}  // namespace dorrik
