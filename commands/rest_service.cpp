/*
 * Serves the command table over HTTP and runs each command on a small executor apart from the
 * listener. RegisterBuiltinCommands fills the table and the router, and InitRestService does this
 * before it starts listening. A request then goes from HandleRestRequest through the router to a
 * wrapper that queues the handler, and the executor's thread sends the reply. The executor is
 * shared state behind a mutex: it is built on first use and dropped when its options change.
 */
#include "commands/rest_service.h"

#include <boost/json.hpp>
#include <memory>
#include <mutex>

#include "commands/command_executor.h"
#include "commands/command_table.h"
#include "commands/latency_commands.h"
#include "commands/reply.h"
#include "commands/stats_commands.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/stats/stats_records.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

http::Router& ServiceRouter() {
  static http::Router router;
  return router;
}

// Built on the first command, replaced by each configuration; a command
// keeps the executor it was queued on.
std::mutex g_executor_mu;
CommandExecutorOptions g_executor_options;
std::shared_ptr<CommandExecutor> g_executor;

// Returns a shared pointer by value, so the caller's executor stays alive even if
// ConfigureCommandExecutor replaces it right after the lock is released.
std::shared_ptr<CommandExecutor> Executor() {
  std::lock_guard g(g_executor_mu);
  if (!g_executor) g_executor = std::make_shared<CommandExecutor>(g_executor_options);
  return g_executor;
}

// Runs the command on the service's own threads, never on the worker pool
// of the in-line checks; a full queue is answered at once.
http::Handler OnCommandThreads(CommandHandler handler) {
  return [handler = std::move(handler)](const http::ExchangePtr& ex) {
    // The job holds its own copies of the exchange and the handler, because it can run after this
    // call has returned.
    bool queued = Executor()->TryPost([ex, handler] {
      try {
        handler(ex->request(), ex->response());
      } catch (const std::exception& e) {
        LError(nullptr, "REST SERVER: command ", ex->request().path, " failed: ", e.what());
        // Starts from an empty response, so nothing the handler wrote before it threw reaches the
        // client.
        ex->response() = http::Response{};
        ex->response().Set(500, "Internal Server Error");
      }
      // Reached both after a normal return and after a caught exception, so the queued command is
      // answered either way.
      ex->Send();
    });
    if (!queued) {
      // One static line serves every route, so refusals of different commands are summed together.
      static log::SummedLogLine refused(log::Level::Error, "REST SERVER: too many commands waiting, refused ");
      Inc(TrafficStats.CommandsRefused);
      refused.Note(ex->request().path);
      ReplyMessage(ex->response(), 503, "Too many commands running, try again");
    }
  };
}

// Table names have no slash: "dp-status" becomes POST "/dp-status".
void AddRoute(const std::string& name, const CommandHandler& handler) {
  ServiceRouter().Add("POST", "/" + name, OnCommandThreads(handler));
}

// Folds ASCII letters only and ignores the locale. 'N' (78) becomes 78 - 65 + 97 = 110, which is
// 'n', so "NAME" matches "name"; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void DPHelpCommand(const http::Request&, http::Response& rs) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("Help: run using curl",
           "curl --header \"Content-Type: application/json\"   --request POST localhost:9101/<command-name> "
           "e.g. curl --header \"Content-Type: application/json\"   --request POST localhost:9101/dp-status");
  w.Member("Help: run using dp-command", "dp-command <command-name> e.g. dp-command dp-status");
  w.Key("AvailableCommands");
  w.BeginArray();
  for (const auto& row : RegisteredCommands()) {
    w.BeginObject();
    w.Member("CommandName", row.CommandName);
    w.Member("Help", row.Help);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

void ReceiveCommand(const http::Request& rq, http::Response& rs) {
  // The body must decode into {"name": text, "value": {...}}; member names
  // match in any case, other members are ignored, null leaves a member unset.
  json::error_code ec;
  json::value v = json::parse(rq.body, ec);
  bool ok = !ec && (v.is_object() || v.is_null());
  if (ok && v.is_object()) {
    // ok only ever goes from true to false, so one bad member refuses the body even if another
    // spelling of the same name is fine. A null body skips the loop and is accepted.
    for (const auto& m : v.as_object()) {
      const auto& val = m.value();
      if (EqualFold(m.key(), "name") && !val.is_string() && !val.is_null()) ok = false;
      if (EqualFold(m.key(), "value") && !val.is_object() && !val.is_null()) ok = false;
    }
  }
  if (!ok) {
    ReplyMessage(rs, 422, "Invalid request");
    return;
  }
  ReplyMessage(rs, 200, "Success!");
}

void RegisterBuiltinCommands() {
  static std::once_flag once;
  // Runs once per process, however many callers there are. Handlers are registered first, then
  // AttachService hands back the rows to route and keeps the callback, which adds the route of a
  // command registered later. "/dp-help" is routed directly and not through RegisterCommand.
  std::call_once(once, [] {
    RegisterCommand("dpcontroller", ReceiveCommand);
    RegisterCommand("dp-controller", ReceiveCommand);
    RegisterStatsCommands();
    RegisterLatencyCommands();
    ServiceRouter().Add("POST", "/dp-help", OnCommandThreads(DPHelpCommand));
    for (const auto& row : AttachService([](const DPCommandType& late) { AddRoute(late.CommandName, late.CommandHandler); })) {
      AddRoute(row.CommandName, row.CommandHandler);
    }
  });
}

void HandleRestRequest(const http::ExchangePtr& ex) {
  const auto& rq = ex->request();
  auto handler = ServiceRouter().Find(rq.method, rq.path);
  if (!handler) {
    // A known command asked with another method is as unknown as any other.
    ex->response().Set(404, "404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  (*handler)(ex);
}

std::string RestServiceAddress(const RestServiceOptions& options) {
  std::string port = options.port;
  if (port.empty()) {
    port = "9101";
    LError(nullptr, "dp server port not available defaulting to :", port);
  }
  std::string host = options.host;
  if (host.empty()) {
    host = "127.0.0.1";
    LError(nullptr, "dp service name  not available defaulting to: ", host);
  }
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" becomes
  // "[::1]:9101", while "[::1]" stays as it is. front() is valid because an empty host was
  // replaced above.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + port;
}

void ConfigureCommandExecutor(CommandExecutorOptions options) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // old executor is torn down with the mutex already free, and Executor() is not blocked
  // meanwhile.
  std::shared_ptr<CommandExecutor> old;
  std::lock_guard g(g_executor_mu);
  g_executor_options = options;
  old = std::move(g_executor);  // the next command builds the new one
}

void InitRestService(const RestServiceOptions& options) {
  LInfo(nullptr, "Starting REST SERVER");
  RegisterBuiltinCommands();
  http::ListenerOptions o;
  o.address = RestServiceAddress(options);
  o.label = "REST SERVER: ";
  o.handler = HandleRestRequest;
  // Room for a HAR upload of the runner's largest file and its form.
  o.body_limit = (64u << 20) + (1u << 20);
  // Blocks while the listener runs and returns the text of its failure, so the log line below is
  // reached only at the end.
  std::string err = http::Serve(std::move(o));
  LError(nullptr, err);
}

}  // namespace dorrik::commands
