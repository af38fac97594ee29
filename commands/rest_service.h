// The REST command service: the operators' door into the running process.
//
// Every command of the table (command_table.h) is a POST to "/" + its name,
// answered with JSON; "/dp-help" lists the commands that answer. Any other
// method or path gets the router's not-found reply (404).
//
// The service listens on DP_SERVER_NAME:DP_SERVER_PORT, by default
// 127.0.0.1:9101. It has no login of its own, so it stays on the loopback
// unless an operator names another address.
#pragma once

#include <string>

#include "commands/command_executor.h"
#include "core/http/exchange.h"
#include "core/http/message.h"

namespace dorrik::commands {

struct RestServiceOptions {
  std::string port;  // DP_SERVER_PORT; 9101 when empty
  std::string host;  // DP_SERVER_NAME; 127.0.0.1 when empty
};

// The threads and queue the commands run on (default: 2 threads, 32
// waiting); a command past the queue is answered 503. Commands queued
// before the call finish on the threads they were queued for.
void ConfigureCommandExecutor(CommandExecutorOptions options);

// Runs the service until its listener fails (the failure is logged once).
void InitRestService(const RestServiceOptions& options);

// "host:port", logging each default taken.
std::string RestServiceAddress(const RestServiceOptions& options);

// The request entry of the service. InitRestService serves it; tests call
// it with exchanges of their own after RegisterBuiltinCommands.
void HandleRestRequest(const http::ExchangePtr& ex);

// Attaches the handlers of the commands built in this folder and makes the
// table's routes answer. Idempotent.
void RegisterBuiltinCommands();

// "/dp-help".
void DPHelpCommand(const http::Request& rq, http::Response& rs);
// "dpcontroller" and "dp-controller": acknowledges a JSON command body.
void ReceiveCommand(const http::Request& rq, http::Response& rs);

}  // namespace dorrik::commands
