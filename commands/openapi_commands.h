// Operator command of the OpenAPI validation module: the configuration in
// force for one application.
#pragma once

namespace dorrik::commands {

// "dp-openapi-policy" {"app": name}: the application's OpenAPI
// configuration as JSON, or the JSON string "Nothing" when it has none.
void RegisterOpenAPICommands();

}  // namespace dorrik::commands
