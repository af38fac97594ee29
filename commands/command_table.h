// The command table of the REST command service.
//
// The table is a fixed list of command names in a fixed order, each with
// its usage text; that order is the order of the routes and of "dp-help".
// A row answers once a handler is attached to it. The subsystem that owns
// a command attaches its handler, from anywhere, before or after the
// service has started:
//
//   commands::RegisterCommand("dp-exceptions", [](const http::Request& rq, http::Response& rs) {
//     commands::ReplyJson(rs, 200, DumpExceptions());
//   });
//
// Every command is a POST to "/" + its name and runs on a worker thread,
// never on an I/O thread, so a handler may take locks and do slow work.
// "dp-help" lists only rows that have a handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.h"

namespace dorrik::commands {

using CommandHandler = std::function<void(const http::Request&, http::Response&)>;

struct DPCommandType {
  std::string CommandName;
  ::dorrik::commands::CommandHandler CommandHandler;
  std::string Help;
};

// Attaches `handler` to the row `name`; `help` replaces the row's usage
// text when not empty. False (and an error line) for a name that is not in
// the table or a row that already has a handler.
bool RegisterCommand(std::string_view name, CommandHandler handler, std::string_view help = {});

// The rows that have a handler, in table order.
std::vector<DPCommandType> RegisteredCommands();

// Every row's name, in table order (83 rows).
std::vector<std::string_view> CommandTableNames();

// For the service: answers the rows registered so far and, in the same
// step, has every later registration passed to `on_late_row` (so that its
// route is added at once and none is missed).
std::vector<DPCommandType> AttachService(std::function<void(const DPCommandType&)> on_late_row);

}  // namespace dorrik::commands
