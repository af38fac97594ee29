/*
 * Writes operator views of the parameter-model statistics and of the alert hold as JSON. Two
 * commands read the same three registries: one prints them whole, the other looks up each
 * application of the policy in force. The third lists the rule ids known to the debounce registry.
 */
#include "commands/model_stats_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/holdqueue/hold_queue.h"
#include "core/json/writer.h"
#include "core/policy/policy.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik::commands {
namespace {

void ModelParamStats(const http::Request&, http::Response& rs) {
  ReplyJson(rs, 200, JsonText([](JsonWriter& w) {
              w.BeginObject();
              w.Key("ControlParam");
              AppendParamModelAppStatsJson(w, ControlParamModelStats);
              w.Key("IdentityParam");
              AppendParamModelAppStatsJson(w, IdentityParamModelStats);
              // The registry shown here under "ResponseControlling" appears as "ResponseParam" in
              // RelationshipStats; readers of the replies depend on both spellings.
              w.Key("ResponseControlling");
              AppendParamModelAppStatsJson(w, ResponseParamModelStats);
              w.EndObject();
            }));
}

void RelationshipStats(const http::Request&, http::Response& rs) {
  std::map<std::string, int> apps;  // sorted, as every map the service writes
  // The map serves as a sorted set: the value 0 is never used, and emplace ignores a name that
  // comes twice.
  for (const auto& app : GetPolicyAppList()) apps.emplace(app, 0);
  ReplyJson(rs, 200, JsonText([&](JsonWriter& w) {
              w.BeginObject();
              // Goes by the policy's applications, so statistics held for a name outside that list
              // do not show up here, though ModelParamStats prints the registries without such a
              // filter.
              for (const auto& [app, unused] : apps) {
                w.Key(app);
                w.BeginObject();
                w.Key("ControlParam");
                AppendParamModelStatsJson(w, ParamModelGetStats(ControlParamModelStats, app));
                w.Key("IdentityParam");
                AppendParamModelStatsJson(w, ParamModelGetStats(IdentityParamModelStats, app));
                w.Key("ResponseParam");
                AppendParamModelStatsJson(w, ParamModelGetStats(ResponseParamModelStats, app));
                w.EndObject();
              }
              w.EndObject();
            }));
}

void DumpAlertDebounce(const http::Request&, http::Response& rs) {
  // The ids are collected before writing starts, so the array is made from one fixed list. The
  // template argument selects the registry for holds of this record type.
  std::vector<uint64_t> ids = holdqueue::AlertDebounceRegistry<NormalizedMsgInfo>().RuleIds();
  ReplyJson(rs, 200, JsonText([&](JsonWriter& w) {
              w.BeginObject();
              w.Key("policy_rule_ids");
              w.BeginArray();
              for (uint64_t id : ids) w.Uint(id);
              w.EndArray();
              w.EndObject();
            }));
}

}  // namespace

void RegisterModelStatsCommands() {
  RegisterCommand("dp-model-param-stats", ModelParamStats);
  RegisterCommand("dp-relationship-stats", RelationshipStats);
  RegisterCommand("dp-dump-alert-debounce", DumpAlertDebounce);
}

}  // namespace dorrik::commands
