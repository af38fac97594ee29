// Test helpers: a registry whose rows record what ran, for the tests of
// the pipeline's parts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/settings/test_support.h"
#include "core/policy/policy.h"
#include "pipeline/modules/registry.h"
#include "pipeline/policy/policy_distribution.h"
#include "pipeline/seams.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik::testing {

// Every module in the record's run list.
inline constexpr uint64_t kAllModules = (uint64_t{1} << kModuleIdCount) - 1;

// Collects the names of the rows whose data handler ran, and lets a test
// choose each row's vote.
class FakeRows {
 public:
  FakeRows() = default;
  FakeRows(const FakeRows&) = delete;
  FakeRows& operator=(const FakeRows&) = delete;
  // The rows hold copies of the handlers, which point at this object: they
  // are built again without them, so that a later test of the same process
  // runs no handler of a fixture that is gone.
  ~FakeRows() {
    ClearModuleSlotsForTest();
    initModulesInfra();
  }

  // Registers a data handler for every row; each votes `votes[id]`
  // (default Log) and records the row name.
  void Install() {
    ClearModuleSlotsForTest();
    for (int id = 0; id < kModuleIdCount; ++id) {
      ModuleSlots s;
      s.data = [this, id](TransactionContext* ctx, std::any*, NormalizedMsgInfo&, const std::any*,
                          const ModulePolicyObjType&) {
        std::lock_guard g(mu_);
        ran_.push_back(ModuleRow(static_cast<ModulesID>(id))->_name);
        with_context_.push_back(ctx != nullptr);
        if (throwing_[id]) throw std::runtime_error("fake failure");
        return ModuleReturn{std::nullopt, votes_[id]};
      };
      RegisterModuleSlots(static_cast<ModulesID>(id), std::move(s));
    }
  }
  void Vote(ModulesID id, ModuleAction a) { votes_[static_cast<int>(id)] = a; }
  void Throw(ModulesID id) { throwing_[static_cast<int>(id)] = true; }
  std::vector<std::string> Ran() {
    std::lock_guard g(mu_);
    return ran_;
  }
  std::vector<bool> WithContext() {
    std::lock_guard g(mu_);
    return with_context_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    ran_.clear();
    with_context_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::vector<bool> with_context_;
  std::array<ModuleAction, kModuleIdCount> votes_ = [] {
    std::array<ModuleAction, kModuleIdCount> a{};
    a.fill(ModuleAction::Log);
    return a;
  }();
  std::array<bool, kModuleIdCount> throwing_{};
};

// A policy object as the loader makes it: `keys` are flattened keys below
// the object's name.
inline std::shared_ptr<const SystemPolicyObject> PolicyObject(const std::string& name,
                                                              const std::map<std::string, std::string>& keys) {
  auto obj = std::make_shared<SystemPolicyObject>();
  obj->AppName = name;
  for (const auto& [k, v] : keys) obj->Obj[name + "." + k] = v;
  return obj;
}

// Applies global configuration keys ("globalconfig.log-root-path" ...).
inline void SetGlobalConfig(const std::map<std::string, std::string>& keys) {
  InitGlobalConfig();
  UpdateGlobalPolicy(*PolicyObject("global", keys));
}

// The connector queues, installed once per process (an installed queue
// lives until the process ends) and emptied for each test.
inline void InstallEmptyQueues() {
  if (!SaasConnectorQueue()) InstallQueue("SAAS_CONNECTOR_QUEUE", true);
  if (!LogConnectorQueue()) InstallQueue("LOG_CONNECTOR_QUEUE", true);
  SaasConnectorQueue()->dequeueFlush(0);
  LogConnectorQueue()->dequeueFlush(0);
}

// A fresh registry, every row running with empty policy tables.
inline void StartRegistry() {
  log::SetLevel(log::Level::Error);
  initModulesInfra();
  initAllModules();
  SystemPolicyMap none;
  updateModulesPolicy(true, none);
}

inline NormalizedMsgPtr MakeRecord(std::string id, PSrcInfo_PSourceType source, std::string app = "app1",
                                   std::string method = "GET") {
  auto rec = NewNormalizedMsgInfo(source);
  rec->Id = std::move(id);
  rec->IdentifiedApp = std::move(app);
  rec->ValidHTTPReq = source != PSrcInfo_PSourceType::RESPONSE_LOG;
  rec->ValidHTTPResp = source != PSrcInfo_PSourceType::REQUEST_LOG;
  rec->HTTPReq.Method = std::move(method);
  rec->HTTPReq.Uri = "/api/items";
  rec->HTTPReq.Url = "/api/items?x=1";
  rec->ModuleRunList = kAllModules;
  return rec;
}

}  // namespace dorrik::testing
