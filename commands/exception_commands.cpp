#include "commands/exception_commands.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/guard/exception_handler.h"

namespace dorrik::commands {
namespace {

// The last failure text of every label: {"ENVOY": "msg:\n...", ...}.
void DumpExceptions(const http::Request&, http::Response& rs) {
  boost::json::object out;
  for (auto& [label, text] : guard::GetExceptions()) out[label] = text;
  ReplyJson(rs, 200, boost::json::serialize(out));
}

// Flips the switch and answers the new value as a JSON boolean.
void ToggleExceptionHandling(const http::Request&, http::Response& rs) {
  ReplyJson(rs, 200, guard::ToggleExceptionHandling() ? "true" : "false");
}

}  // namespace

void RegisterExceptionCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCommand("dp-exceptions", DumpExceptions);
    RegisterCommand("dp-toggle-exception-handling", ToggleExceptionHandling);
  });
}

}  // namespace dorrik::commands
