#include "commands/control_param_commands.h"
#include "commands/model_stats_commands.h"
#include "commands/session_commands.h"
#include "commands/smart_engine_commands.h"
#include "core/log/mask.h"
#include "core/settings/env.h"
#include "identity/controlparam/control_param_policy.h"
#include "identity/session/response_code_override.h"
#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"
#include "identity/session/session_module.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "intake/workers/log_worker_pool.h"
#include "main/wiring.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/upload/api_config.h"
#include "record/trace_dump.h"

namespace dorrik {

void WireIdentity(StartupSeams&) {
  RegisterModuleSlots(ModulesID::Session, SessionModuleSlots());
  // A record's session in its trace dump: the entry as the operator's dumps
  // show it, the token snippet of the user id hidden as the record's own.
  SetTraceDumpSessionCache([](const SessionCacheType& session) {
    boost::json::object o = SessionCacheToJson(session);
    if (auto* jwt = o.if_contains("UserIDJWTEncoded"); jwt && jwt->is_string() && !jwt->get_string().empty())
      *jwt = MaskedBytes(jwt->get_string().size());
    return o;
  });
  // The upload's per-API table is the session object's.
  SetAPIConfigSource(SessionAPIConfigOf);
  // Records the Session row never saw whole get the response-code override
  // after the merge builds them, or when the merge releases a lone half.
  Seams().ApplyPostMergeOverrideResponseCodeIfNeeded = ApplyPostMergeOverrideResponseCodeIfNeeded;
  MergeHooks().ApplyMergeTimeoutOrphanResponseCodeOverride = ApplyMergeTimeoutOrphanResponseCodeOverride;
  // The two policies mark their applications for the log workers, which
  // then stop distributing those applications' records round robin. The
  // allow-list setting is read when a policy is applied: the wiring runs
  // before the environment is read.
  RegisterModuleSlots(ModulesID::ControlParam, ControlParamModuleSlots([] {
                        return ControlParamOptions{
                            .allowList = {.disableApiOnlyWhitelisting = Env.DisableApiOnlyWhitelisting},
                            .setAppBolaFlag = setAppBolaFlag,
                            .resetAppBolaFlag = resetAppBolaFlag};
                      }));
  RegisterModuleSlots(ModulesID::SmartEngine, SmartEngineModuleSlots([] {
                        return SmartEngineOptions{
                            .allowList = {.disableApiOnlyWhitelisting = Env.DisableApiOnlyWhitelisting},
                            .setAppIdentityFlag = setAppIdentityFlag,
                            .resetAppIdentityFlag = resetAppIdentityFlag};
                      }));
  commands::RegisterSessionCommands();
  commands::RegisterModelStatsCommands();
  commands::RegisterControlParamCommands();
  commands::RegisterSmartEngineCommands();
}

}  // namespace dorrik
