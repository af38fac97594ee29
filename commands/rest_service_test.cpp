/*
 * Exercises the command service end to end below the socket: the command table, the routes,
 * several replies and the bounded executor. Call registers the built-in commands and passes a
 * request to the shared test helper. The table, router, executor and counters belong to the
 * process, so handlers registered by one test stay for the next, and tests that count either clear
 * the counters or compare with an earlier reading.
 */
#include "commands/rest_service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "commands/testing/call_command.h"
#include "core/http/io.h"
#include "core/stats/debug_info.h"
#include "core/stats/stats_records.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

// Registering on each call is harmless, as it takes effect once, and it lets every test run alone
// or in any order.
http::Response Call(std::string method, std::string path, std::string body = {}) {
  RegisterBuiltinCommands();
  return CallCommandForTest(std::move(method), std::move(path), std::move(body));
}

json::value JsonOf(const http::Response& r) { return json::parse(r.body); }

// Checks the size and a few fixed positions, so adding, removing or moving a row shows up here.
TEST(CommandTable, FixedRowsInOrder) {
  auto names = CommandTableNames();
  ASSERT_EQ(names.size(), 83u);
  EXPECT_EQ(names[0], "dpcontroller");
  EXPECT_EQ(names[1], "dp-controller");
  EXPECT_EQ(names[2], "dp-debugstats");
  EXPECT_EQ(names[66], "dp-play-har");
  EXPECT_EQ(names[67], "dp-har-job-status");
  EXPECT_EQ(names[82], "dp-dumplocationcache");
}

// Three separate grounds for refusal: a name that is not in the table, a row whose handler is
// already set, and a null handler.
TEST(CommandTable, RegistrationRefusesUnknownAndDuplicateRows) {
  RegisterBuiltinCommands();
  auto ok = [](const http::Request&, http::Response&) {};
  EXPECT_FALSE(RegisterCommand("dp-no-such-command", ok));
  EXPECT_FALSE(RegisterCommand("dp-debugstats", ok));  // already has its handler
  EXPECT_FALSE(RegisterCommand("dp-app-list", nullptr));
}

TEST(RestService, HelpListsAnsweringCommandsInRowOrder) {
  auto r = Call("POST", "/dp-help");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto v = JsonOf(r).as_object();
  std::vector<std::string> keys;
  for (const auto& m : v) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Help: run using curl", "Help: run using dp-command", "AvailableCommands"}));
  EXPECT_EQ(v.at("Help: run using curl").as_string(),
            "curl --header \"Content-Type: application/json\"   --request POST localhost:9101/<command-name> e.g. "
            "curl --header \"Content-Type: application/json\"   --request POST localhost:9101/dp-status");
  EXPECT_EQ(v.at("Help: run using dp-command").as_string(), "dp-command <command-name> e.g. dp-command dp-status");

  auto table = CommandTableNames();
  // pos only moves forward through the table. A listed name that comes earlier than its
  // predecessor is therefore not found again, pos runs to the end and the assertion fails. Rows
  // without a handler are simply stepped over.
  size_t pos = 0;
  std::map<std::string, std::string> help;
  for (const auto& row : v.at("AvailableCommands").as_array()) {
    std::string name(row.at("CommandName").as_string());
    help[name] = std::string(row.at("Help").as_string());
    while (pos < table.size() && table[pos] != name) ++pos;
    ASSERT_LT(pos, table.size()) << name << " out of row order";
  }
  EXPECT_EQ(help.at("dpcontroller"), "");
  EXPECT_EQ(help.at("dp-memstatsrecord"), "Record Current stats");
  EXPECT_EQ(help.at("dp-filelogging-enable"),
            "Redirect logging to file, eg: dp-filelogging-enable \"/var/tmp/x.log\" else defaults to "
            "/var/log/tervolan/dorrik.trace");
  // Every listed command answers.
  for (const auto& [name, _] : help) {
    if (name == "dp-softrestart") continue;
    EXPECT_NE(Call("POST", "/" + name, "{}").status, 404) << name;
  }
}

// Another method, an unknown name and a trailing slash all give 404; only an exact POST path is
// answered.
TEST(RestService, OnlyPostToKnownCommands) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/dp-help", 404},       {"GET", "/dp-status", 404}, {"PUT", "/dp-debugstats", 404},
      {"POST", "/dp-nothing", 404},   {"POST", "/", 404},         {"POST", "/dp-status/", 404},
      {"POST", "/dp-status", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.path).status, c.status) << c.method << " " << c.path;
}

// Takes the first table row that has no handler yet, sees 404 for it, registers a handler and
// expects the very next request to be answered. This proves that a route can be added after the
// service has been attached to the table.
TEST(RestService, LateRegistrationAnswersAtOnce) {
  RegisterBuiltinCommands();
  std::string free_row;
  auto registered = RegisteredCommands();
  for (auto name : CommandTableNames()) {
    bool taken = false;
    for (const auto& r : registered) taken = taken || r.CommandName == name;
    if (!taken) {
      free_row = std::string(name);
      break;
    }
  }
  // With all rows taken there is nothing left to register, so the test is skipped rather than
  // failed.
  if (free_row.empty()) GTEST_SKIP() << "every row has its handler";
  EXPECT_EQ(Call("POST", "/" + free_row).status, 404);
  ASSERT_TRUE(RegisterCommand(free_row, [](const http::Request&, http::Response& rs) { ReplyString(rs, 200, "late"); }));
  auto r = Call("POST", "/" + free_row);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"late\"");
}

TEST(RestService, GenericCommand) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // Covers each way to be refused: no JSON, a body that is not an object, and a "name" or "value"
  // of the wrong type in any letter case. Unrelated members such as "other" may hold anything, and
  // an empty object is enough for success.
  const Case cases[] = {
      {"", 422, R"({"message":"Invalid request"})"},
      {"not json", 422, R"({"message":"Invalid request"})"},
      {R"({"name":1})", 422, R"({"message":"Invalid request"})"},
      {R"({"name":"x","value":[]})", 422, R"({"message":"Invalid request"})"},
      {R"({"NAME":true})", 422, R"({"message":"Invalid request"})"},
      {"[1]", 422, R"({"message":"Invalid request"})"},
      {R"({"name":"x","value":{}})", 200, R"({"message":"Success!"})"},
      {R"({"name":"x","value":{"a":[1,{"b":null}]},"other":5})", 200, R"({"message":"Success!"})"},
      {"{}", 200, R"({"message":"Success!"})"},
  };
  for (const char* path : {"/dpcontroller", "/dp-controller"}) {
    for (const auto& c : cases) {
      auto r = Call("POST", path, c.body);
      EXPECT_EQ(r.status, c.status) << path << " " << c.body;
      EXPECT_EQ(r.body, c.reply) << path << " " << c.body;
    }
  }
}

TEST(RestService, DebugStatsAndClear) {
  // The counters are shared by the whole process, so they are cleared first to make the count of
  // exactly 1 below hold.
  ClearDebugStats();
  Inc(TrafficStats.KongLogMessages);
  auto r = Call("POST", "/dp-debugstats");
  ASSERT_EQ(r.status, 200);
  auto v = JsonOf(r).as_object();
  EXPECT_EQ(v.size(), 32u);
  EXPECT_EQ(v.at("TrafficStats").at("KongLogMessages").to_number<int>(), 1);
  r = Call("POST", "/dp-debugstatsclear");
  EXPECT_EQ(r.body, R"({"message":"Debug stats cleared"})");
  // After the clear TrafficStats is an empty object, so counters at zero are left out of the
  // reply.
  EXPECT_TRUE(JsonOf(Call("POST", "/dp-debugstats")).at("TrafficStats").as_object().empty());
}

TEST(RestService, Status) {
  auto v = JsonOf(Call("POST", "/dp-status")).as_object();
  std::vector<std::string> keys;
  for (const auto& m : v) keys.emplace_back(m.key());
  // The keys are compared as a list, so their order in the reply is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"Boot", "ProcessStatus", "PolicyVersion", "PolicyUpdateTime", "BuildDetails"}));
  EXPECT_EQ(v.at("ProcessStatus").as_string(), "Active");
  EXPECT_TRUE(v.at("Boot").as_object().contains("SecondsBooted"));
  EXPECT_TRUE(v.at("BuildDetails").as_object().contains("CommitString"));
}

// Commands run on threads of their own with a bounded queue: with those
// busy, the next command is refused at once and the shared worker pool of
// the in-line checks still runs.
TEST(RestService, CommandsRunOnTheirOwnBoundedThreads) {
  // One thread and one waiting place: the first command runs, the second waits and the third must
  // be refused.
  ConfigureCommandExecutor({1, 1});
  RegisterBuiltinCommands();
  std::promise<void> released;
  // A shared future can be copied into the handler, which must be copyable to be stored as a
  // std::function.
  std::shared_future<void> release = released.get_future().share();
  // Held by shared pointer because the handler stays in the command table after this test has
  // returned, when a local counter would be gone.
  auto started = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(RegisterCommand("dp-har-job-status", [release, started](const http::Request&, http::Response& rs) {
    started->fetch_add(1);
    release.wait();
    ReplyMessage(rs, 200, "done");
  }));
  // Earlier tests may have counted refusals, so only the difference is checked.
  const uint64_t refusals = Get(TrafficStats.CommandsRefused);
  // Occupies the only command thread. The loop after it waits until the handler has really
  // started; otherwise this command could still be in the queue and a later one would be refused
  // for the wrong reason.
  auto running = std::async(std::launch::async, [] { return Call("POST", "/dp-har-job-status"); });
  while (started->load() == 0) std::this_thread::yield();
  // Two more: one waits in the queue, the other finds it full and is
  // answered at once.
  auto second = std::async(std::launch::async, [] { return Call("POST", "/dp-status"); });
  // The two requests race for the single waiting place, so either may be the refused one. The code
  // below finds out which finished first instead of assuming an order.
  auto third = std::async(std::launch::async, [] { return Call("POST", "/dp-status"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready; };
  // The polling happens in the condition: each ready() waits up to 5 ms, so the empty body does
  // not spin at full speed. The deadline of 10 seconds ends the loop if neither request is
  // answered.
  while (!ready(second) && !ready(third) && std::chrono::steady_clock::now() < deadline) {
  }
  bool second_refused = ready(second);
  ASSERT_TRUE(second_refused || ready(third));
  http::Response refused = second_refused ? second.get() : third.get();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"message":"Too many commands running, try again"})");
  EXPECT_EQ(Get(TrafficStats.CommandsRefused), refusals + 1);
  std::promise<void> ran;
  // Runs while the command thread is still blocked and its queue is full, so it shows that the
  // worker pool does not depend on them.
  http::PostToWorker([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Lets the blocked handler finish, which frees the thread for the waiting command. Both must
  // then end with 200, and a further command is accepted again.
  released.set_value();
  EXPECT_EQ(running.get().status, 200);
  EXPECT_EQ((second_refused ? third.get() : second.get()).status, 200);
  EXPECT_EQ(Call("POST", "/dp-status").status, 200);
}

}  // namespace
}  // namespace dorrik::commands
