// The firewall module's record side: for each record, one transaction of
// the engine instance fed the request (and, with the bypass point
// "wafresponsebypass", the response), the matched rules read back, those
// the allow-lists excuse dropped, the rest kept as findings when the
// policy's blocking or logging list selects them, and a Block or Log vote.
// The engine's own disruptive actions decide nothing.
//
//   ModuleReturn r = wafDataHandlerWrapper(ctx, rec, appObj);  // any task
//   wafTransactionTimerCloseWrapper(ctx);                      // expiry
//
// A request and its response may arrive as two records; a context stored
// under the module transaction's refid carries the engine transaction from
// one to the other. Each engine transaction is closed exactly once, by
// whoever takes its context out of the map (the response side, the expiry
// clean-up, or a request that replaces it), and only while holding the
// context's mutex, which every side holds while it drives the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brackwin/waf.h"
#include "core/types/module_action.h"
#include "detection/waf/firewall_policy.h"
#include "pipeline/modules/module_types.h"
#include "record/findings.h"

namespace dorrik {
struct NormalizedMsgInfo;
struct TransactionContext;
}  // namespace dorrik

namespace dorrik::waf {

inline constexpr PRuleDecision WAF_RequestVulnerability = 19;
inline constexpr PRuleDecision WAF_ResponseVulnerability = 20;
inline constexpr uint64_t kMissingContentTypeRuleId = 920340;

// The engine's audit text of the missing-content-type finding.
extern const std::string_view kMissingContentTypeAuditLog;

enum class ModsecTxState : uint8_t {
  Stored = 1,
  RequestRunning = 2,
  RequestDone = 3,
  ResponseRunning = 4,
  ResponseDone = 5,
  Closed = 7,
};

struct WAFContext {
  std::optional<std::string> moduleTransaction;  // the engine transaction's id
  brackwin::Transaction* wafTransaction = nullptr;
};

struct ModsecTransactionContextType {
  std::chrono::system_clock::time_point requestTimeStamp;
  uint64_t policyUpdateId = 0;
  void* cTransactionPtr = nullptr;  // never set
  std::mutex mu;
  std::atomic<ModsecTxState> state{ModsecTxState::Stored};
  NormalizedMsgInfo* reqNormalizedMsg = nullptr;   // under mu
  NormalizedMsgInfo* respNormalizedMsg = nullptr;  // under mu
  WAFContext wafInfo;                              // under mu
  // Rules the engine had matched when the request side ended: the
  // response side reports only those matched after them.
  size_t requestRules = 0;  // under mu
  // The instance the kept transaction belongs to, alive until it closes.
  std::shared_ptr<const Brackwin_WAF> waf;
};
using ModsecContextPtr = std::shared_ptr<ModsecTransactionContextType>;

// The context map, refid -> context.
void ModsecContextMapInit();
size_t ModsecContextCount();
ModsecContextPtr ModsecGetInternalTransaction(std::string_view refid);
// Takes the context out of the map when it is still the one stored.
bool ModsecModuleTransactionMapDeInit(std::string_view refid, const ModsecContextPtr& ctx);

// The row's data handler. `ctx` may be null (the record's Id is the key
// then); `app` null when the application has no firewall object.
ModuleReturn wafDataHandlerWrapper(TransactionContext* ctx, NormalizedMsgInfo& rec,
                                   const WAFPerAppPolicyObjType* app);
// The row's clean-up of an expired module transaction.
void wafTransactionTimerCloseWrapper(std::string_view refid);

// What one record is judged under: the policy snapshot taken when it
// arrived and the application's allow-lists.
struct WafInspection {
  const FirewallPolicyState& policy;
  const ModsecWhitelist* wl = nullptr;
  ModsecWhitelistTestOptions testOptions;
};
WafInspection MakeInspection(const FirewallPolicyState& policy, const ModsecWhitelist* wl);

// The steps, for tests and the benchmark. The handlers answer pass.
// `refid` empty: nothing is kept for a response.
bool wafRequestHandler(const std::shared_ptr<const Brackwin_WAF>& waf, std::string_view refid, NormalizedMsgInfo& rec,
                       const WafInspection& in);
bool wafResponseHandler(std::string_view refid, NormalizedMsgInfo& rec, const WafInspection& in);
// Findings for the tagged rules matched from `firstRule` on; the number of
// findings now on the record.
int wafProcessRules(const brackwin::Transaction& tx, NormalizedMsgInfo& rec, int side, size_t firstRule,
                    const WafInspection& in);
// Adds the missing-content-type finding once per record; true when it was
// added under a global Block action.
bool ModsecFillMissingAlerts(NormalizedMsgInfo& rec, const WafInspection& in);
// Judges the findings from `firstFinding` on (earlier ones stay as they
// are): keeps those the lists select, with their action and decision.
// `weight` when one of them blocks, else 0.
int ModsecPostProcess(PRuleDecision decision, int weight, NormalizedMsgInfo& rec, size_t firstFinding,
                      const WafInspection& in);
bool IsByPassRule(const NormalizedMsgInfo& rec, uint64_t ruleId);
std::string_view getProtocolString(std::string_view l7);
std::string_view getResponseProtocolString(std::string_view l7);


}  // namespace dorrik::waf
