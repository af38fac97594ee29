/*
 * Shows the OpenAPI configuration in force for the application named in the request, read from the
 * module registry at the time of the call.
 */
#include "commands/openapi_commands.h"

#include <boost/json/serialize.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/log/log.h"
#include "detection/openapi_module/openapi_module.h"
#include "pipeline/modules/registry.h"

namespace dorrik::commands {

void RegisterOpenAPICommands() {
  RegisterCommand("dp-openapi-policy", [](const http::Request& rq, http::Response& rs) {
    const std::string app = restAPIGetArg(rq, "app");
    LError(nullptr, "Dumping policy for app:", app);
    auto cfg = PolicyObjAs<openapi::openAPIConfig>(GetModuleAppPolicy(ModulesID::APIValidator, app).PolicyObj);
    // The check must stay ahead of the next line, which dereferences cfg. Having no configuration
    // is still answered with status 200.
    if (!cfg) return ReplyString(rs, 200, "Nothing");
    ReplyJson(rs, 200, boost::json::serialize(openapi::OpenAPIConfigToJson(*cfg)));
  });
}

}  // namespace dorrik::commands
