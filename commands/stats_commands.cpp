/*
 * Answers operator requests about the running process: debug counters, status, memory use, log
 * level and destination, and a delayed exit. RegisterStatsCommands ties each command name to a
 * handler, which reads the request and writes its answer into the response. Requests share two
 * values, the log directory and the last memory snapshot, and each has its own mutex, held just
 * long enough to copy the value. A requested log file goes through ResolveLogFilePath before
 * anything is opened, and level or destination changes act on the logger that the whole process
 * uses.
 */
#include "commands/stats_commands.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/command_table.h"
#include "commands/memory_stats.h"
#include "commands/reply.h"
#include "core/config/json_time.h"
#include "core/config/log_config.h"
#include "core/guard/debug_samples.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/policy/parse_policy.h"
#include "core/policy/policy.h"
#include "core/startup/build_info.h"
#include "core/stats/debug_info.h"
#include "identity/controlparam/control_param_cache.h"
#include "identity/session/identity_cache.h"
#include "identity/session/session_cache.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

// Set during static initialisation, so uptime counts from program load and not from the first
// request. The steady clock doesn't jump when the wall clock is set.
const auto kProcessStart = std::chrono::steady_clock::now();

// How long "dp-softrestart" waits between its reply and the exit.
constexpr auto kSoftRestartDelay = std::chrono::seconds(3);

// Guards g_log_dir, which SetLogDirectoryForTest can replace while a request reads it.
std::mutex g_log_dir_mu;
std::string g_log_dir = "/var/log/tervolan/";

// Returns a copy made under the lock, so the caller's text stays valid if the directory is changed
// later.
std::string LogDirectory() {
  std::lock_guard g(g_log_dir_mu);
  return g_log_dir;
}

// Guards g_snapshot, which one request may store while another reads it.
std::mutex g_snapshot_mu;
AllocSizeType g_snapshot;  // zero until the first "dp-memstatsrecord"

// When encoding fails, the client gets a fixed message with status 500; the text in r.error is not
// passed on.
void DebugStats(const Request&, Response& rs) {
  auto r = EncodeDebugData();
  if (!r.error.empty()) {
    ReplyMessage(rs, 500, "EncodeError!");
    return;
  }
  ReplyJson(rs, 200, std::move(r.text));
}

void DebugStatsClear(const Request&, Response& rs) {
  ClearDebugStats();
  ReplyMessage(rs, 200, "Debug stats cleared");
}

// When the policy in force was loaded: every object of one load carries
// the load's time. The zero time before the first load.
std::chrono::system_clock::time_point PolicyUpdateTime() {
  std::chrono::system_clock::time_point t{};
  for (const auto& [name, obj] : *CurrentSystemPolicy()) {
    // Null entries are skipped and the latest time wins, so the result doesn't depend on the order
    // of the map.
    if (obj && obj->Updated > t) t = obj->Updated;
  }
  return t;
}

}  // namespace

// Each uptime member is the whole uptime in its own unit, rounded down, and not one part of a
// clock reading: after 3725 seconds they are 3725, 62 and 1.
std::string DPSystemStatusJson() {
  auto up = std::chrono::steady_clock::now() - kProcessStart;
  const auto& b = GetBuildDetails();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Boot");
  w.BeginObject();
  w.Member("SecondsBooted", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  w.Member("MinutesBooted", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(up).count()));
  w.Member("HoursBooted", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::hours>(up).count()));
  w.EndObject();
  w.Member("ProcessStatus", "Active");
  w.Member("PolicyVersion", GlobalPolicyVersion());
  w.Member("PolicyUpdateTime", JsonTime(PolicyUpdateTime()));
  w.Key("BuildDetails");
  w.BeginObject();
  w.Member("BuildDate", b.date);
  w.Member("Builder", b.builder);
  w.Member("CommitString", b.commit);
  w.Member("BuildNumber", b.build_number);
  w.EndObject();
  w.EndObject();
  return out;
}

namespace {

void Status(const Request&, Response& rs) { ReplyJson(rs, 200, DPSystemStatusJson()); }

void SoftRestart(const Request&, Response& rs) {
  LError(nullptr, "=====Tervolan dorrik exiting in 5 seconds ====");
  ReplyMessage(rs, 200, "Success");
  // The reply is sent when this handler returns; the exit comes later.
  std::thread([] {
    std::this_thread::sleep_for(kSoftRestartDelay);
    // _exit ends the process without running static destructors or atexit handlers, so threads
    // still at work don't meet globals that are being torn down. Buffered stdio output is not
    // flushed either.
    _exit(0);
  }).detach();
}

// Go's %+v of a decoded JSON value: map[k:v ...] with sorted keys.
void AppendGoValue(std::string& out, const json::value& v) {
  // The object {"b":["x",true],"a":null} becomes map[a:<nil> b:[x true]]. The recursion goes as
  // deep as the value is nested, which the JSON parser limits to 32 levels by default.
  switch (v.kind()) {
    case json::kind::object: {
      // Sorting views and pointers avoids copying the values. They stay valid because v is not
      // changed here.
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& m : v.as_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out.append("map[");
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(members[i].first).push_back(':');
        AppendGoValue(out, *members[i].second);
      }
      out.push_back(']');
      break;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoValue(out, e);
      }
      out.push_back(']');
      break;
    }
    // Strings go out without quotes or escapes, so the text is for reading and can't be parsed
    // back reliably.
    case json::kind::string: out.append(v.as_string()); break;
    case json::kind::bool_: out.append(v.as_bool() ? "true" : "false"); break;
    case json::kind::null: out.append("<nil>"); break;
    // Signed, unsigned and floating numbers all pass through double, so an integer above 2^53 may
    // lose its last digits.
    default: text::AppendText(out, v.to_number<double>()); break;
  }
}

void LogConfig(const Request& rq, Response& rs) {
  json::error_code ec;
  json::value body = json::parse(rq.body, ec);
  // A failed parse also leaves a null value, so ec has to be tested too. A body that is literally
  // null passes here and is refused further down, because it has no data member.
  if (ec || (!body.is_object() && !body.is_null())) {
    LError(nullptr, "dp-logconfig: failed to parse request body, err: ", ec ? ec.message() : "not a JSON object");
    ReplyMessage(rs, 400, "Req body error!");
    return;
  }
  // The level test saves building the text when trace output is off. A null body is shown as an
  // empty map.
  if (log::Enabled(log::Level::Trace)) {
    std::string raw;
    AppendGoValue(raw, body.is_null() ? json::value(json::object()) : body);
    LTracef(nullptr, "bodyRaw: %s", raw);
  }
  // Each lookup gives a null pointer when its parent is missing or of another type, so the single
  // test below catches {}, {"data":"debug"} and {"data":{"level":5}} alike.
  const json::value* data = body.is_object() ? body.as_object().if_contains("data") : nullptr;
  const json::value* level = data && data->is_object() ? data->as_object().if_contains("level") : nullptr;
  if (level == nullptr || !level->is_string()) {
    LError(nullptr, "dp-logconfig: the body has no text data.level");
    ReplyMessage(rs, 400, "Invalid request");
    return;
  }
  std::string word(level->as_string());
  // A returned value means failure: a word that is not a level, such as "bogus", ends here with
  // status 500, not 400.
  if (auto err = debugSetLoggerLevel(word)) {
    LError(nullptr, "Couldnt configure logging level err:", *err);
    ReplyMessage(rs, 500, "Unmarshal error!");
    return;
  }
  LInfo(nullptr, "Configured datapath logger level to:", word, " until next policy update");
  ReplyMessage(rs, 200, "Success!");
}

void FileLoggingEnable(const Request& rq, Response& rs) {
  std::string path = restAPIGetArg(rq, "api");
  // The default file goes through the same check as a given path, so it is refused while the log
  // directory points elsewhere.
  if (path.empty()) path = kDefaultLogFile;
  std::string resolved = ResolveLogFilePath(path);
  if (resolved.empty()) {
    LError(nullptr, "dp-filelogging-enable: refused log file outside ", LogDirectory(), ": ", path);
    ReplyMessage(rs, 400, "log file must be inside " + LogDirectory());
    return;
  }
  if (auto err = log::setLogToFile(resolved)) {
    ReplyString(rs, 500, *err);
    return;
  }
  ReplyString(rs, 200, "Set file logging");
}

void FileLoggingDisable(const Request&, Response& rs) {
  log::setLogToStdout();
  ReplyString(rs, 200, "Set console logging");
}

void GcKick(const Request&, Response& rs) {
  ReleaseFreeMemory();
  ReplyString(rs, 200, "All well");
}

void MemStats(const Request&, Response& rs) {
  // The figures go to the log only and the client gets a fixed text; "dp-memstatsshow" is the
  // command that returns them in its reply.
  LError(nullptr, "memoryStats: ", ReadAllocSize().ToText());
  ReplyString(rs, 200, "All well");
}

void MemStatsRecord(const Request&, Response& rs) {
  // Read before the lock is taken, so the mutex covers just the copy. Each record replaces the one
  // before, and later differences count from the newest.
  AllocSizeType now = ReadAllocSize();
  {
    std::lock_guard g(g_snapshot_mu);
    g_snapshot = now;
  }
  ReplyJson(rs, 200, "{\"CurrentMemoryStats\":" + now.ToJson() + "}");
}

void MemStatsDiff(const Request&, Response& rs) {
  AllocSizeType now = ReadAllocSize();
  AllocSizeType then;
  {
    std::lock_guard g(g_snapshot_mu);
    then = g_snapshot;
  }
  // Without a recorded snapshot this equals the current figures. The subtraction is unsigned, so a
  // figure that fell from 7 to 5 comes out as 2^64 - 2.
  ReplyJson(rs, 200, "{\"MemUtilizedSinceLastRun\":" + Difference(now, then).ToJson() + "}");
}

void MemStatsShow(const Request&, Response& rs) {
  ReplyJson(rs, 200, "{\"CurrentMemoryStats\":" + ReadAllocSize().ToJson() + "}");
}

// The in-memory sizes of the records that the daemon keeps per transaction
// and per session, without what they point to.
void DataStructuresInfo(const Request&, Response& rs) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("NormalizedMsgInfo", static_cast<uint64_t>(sizeof(NormalizedMsgInfo)));
  w.Member("transactionInfoType", static_cast<uint64_t>(sizeof(TransactionTable)));
  w.Member("SessionCacheType", static_cast<uint64_t>(sizeof(SessionCacheType)));
  w.Member("ControllingParamCacheType", static_cast<uint64_t>(sizeof(ControllingParamCacheType)));
  w.Member("IdentityParamCacheType", static_cast<uint64_t>(sizeof(IdentityParamCacheType)));
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

void DumpDebugSamples(const Request&, Response& rs) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : guard::GetDebugSamples()) w.Member(k, v);
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

// Leaves the response untouched, so the client gets whatever a fresh response holds.
void ClearDebugSamples(const Request&, Response&) { guard::ClearDebugSamples(); }

}  // namespace

// The change lasts for the rest of the process, so a test has to put the usual directory back
// itself.
void SetLogDirectoryForTest(std::string dir) {
  std::lock_guard g(g_log_dir_mu);
  g_log_dir = std::move(dir);
}

std::string ResolveLogFilePath(const std::string& path) {
  // Read as unsigned, because UTF-8 bytes from 0x80 up are negative in a signed char and would
  // count as below 0x20.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return {};
  fs::path p(path);
  // A relative path would depend on the working directory of the process.
  if (!p.is_absolute()) return {};
  std::error_code ec;
  // The base is resolved too; otherwise a log directory reached through a symbolic link would
  // never match the resolved file path.
  fs::path base = fs::weakly_canonical(fs::path(LogDirectory()), ec);
  if (ec) return {};
  // weakly_canonical accepts a file that doesn't exist yet, which a new log file usually doesn't.
  // The ".." parts are folded as text first, so links are followed on the shortened path.
  fs::path resolved = fs::weakly_canonical(p.lexically_normal(), ec);
  if (ec) return {};
  // Inside the directory, and a file of its own (not the directory itself).
  auto rel = resolved.lexically_relative(base);
  // With base /a/b, the file /a/b/x.log gives "x.log" and passes, while /a/b gives "." and
  // /a/c/x.log gives "../c/x.log". Comparing whole path elements also refuses /a/bc/x.log, which a
  // text prefix test would let through.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  // A path that ends in a slash names a directory, so there is no file to open.
  if (!resolved.has_filename()) return {};
  return resolved.string();
}

void RegisterStatsCommands() {
  RegisterCommand("dp-debugstats", DebugStats);
  RegisterCommand("dp-debugstatsclear", DebugStatsClear);
  RegisterCommand("dp-logconfig", LogConfig);
  RegisterCommand("dp-status", Status);
  RegisterCommand("dp-softrestart", SoftRestart);
  RegisterCommand("dp-gc-kick", GcKick);
  RegisterCommand("dp-memstats", MemStats);
  RegisterCommand("dp-memstatsrecord", MemStatsRecord);
  RegisterCommand("dp-memstatsdiff", MemStatsDiff);
  RegisterCommand("dp-memstatsshow", MemStatsShow);
  RegisterCommand("dp-datastructuresinfo", DataStructuresInfo);
  RegisterCommand("dp-filelogging-enable", FileLoggingEnable);
  RegisterCommand("dp-filelogging-disable", FileLoggingDisable);
  RegisterCommand("dp-dump-debug-samples", DumpDebugSamples);
  RegisterCommand("dp-clear-debug-samples", ClearDebugSamples);
}

}  // namespace dorrik::commands
