/*
 * Lets an operator look into and reset the session cache. The handlers fetch the cache through
 * Sessions(), turn what they find into JSON and answer with status 200, even when a key is missing
 * or not found. Ids pass through WithoutSidPrefix first, so both spellings reach the same session,
 * and the dump limit comes from DumpSessionCount.
 */
#include "commands/session_commands.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_cache.h"
#include "identity/session/session_key.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;
using http::Request;
using http::Response;

// Objects written from maps list their keys in ascending byte order.
using SortedMembers = std::map<std::string, json::value>;
// Boost.JSON objects keep insertion order, so copying from the sorted map fixes the key order of
// the output.
std::string SortedJson(const SortedMembers& m) {
  json::object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  return json::serialize(o);
}

// The operator may give a raw id with its "sid-" prefix.
std::string WithoutSidPrefix(std::string key) {
  // At least four characters are needed: sid stays as it is, sid-abc becomes abc, and sid- becomes
  // empty, which SessionCacheShow answers with the hint to give a key.
  if (key.size() > 3 && key.compare(0, 4, "sid-") == 0) key.erase(0, 4);
  return key;
}

void SessionCacheShow(const Request& rq, Response& rs) {
  const std::string key = WithoutSidPrefix(restAPIGetArg(rq, "api"));
  if (key.empty()) {
    ReplyJson(rs, 200, json::serialize(json::object{{"sessionCache", "Too much data to dump, use key to narrow down"}}));
    return;
  }
  // Looking without touching keeps this command from counting as use of the session.
  SessionPtr s = Sessions().Lookup(key, /*no_touch=*/true);
  if (!s) {
    ReplyJson(rs, 200, json::serialize(json::object{{"sessionCache", "Not found"}}));
    return;
  }
  const std::string* parent = s->ParentSessionKey();
  SortedMembers o;
  // The key asked for and the entry's own key are both shown because they differ when the lookup
  // came through a child key.
  o["sessionKey"] = key;
  o["parentsessionKey"] = parent && !parent->empty() ? *parent : std::string("Not found");
  o["childsessionKey"] = s->ChildSessionKey();
  o["sessionCache"] = SessionCacheToJson(*s);
  o["cachesessionKey"] = s->SessionKey;
  ReplyJson(rs, 200, SortedJson(o));
}

void SessionCacheClear(const Request&, Response& rs) {
  Sessions().Clear();
  SessionGlobalStats.Clear();
  ReplyMessage(rs, 200, "Cache Cleared");
}

void ShowSessionList(const Request&, Response& rs) {
  auto store = Sessions().Current();
  store->list->Dump();
  ReplyJson(rs, 200, json::serialize(json::object{{"session_list", store->list->ToJson()}}));
}

void ShowSessionListStats(const Request&, Response& rs) {
  auto store = Sessions().Current();
  ReplyJson(rs, 200, json::serialize(json::object{{"session_list_stats", lru::StatsJson(store->list->Stats)}}));
}

void SetMemoryStressOn(const Request&, Response& rs) {
  SetMemoryStress(true);
  // Counts calls, not changes: switching on twice adds 2.
  Inc(SessionGlobalStats.MemStressSet);
  ReplyMessage(rs, 200, "memoryStressSwitched on");
}

void SetMemoryStressOff(const Request&, Response& rs) {
  SetMemoryStress(false);
  Inc(SessionGlobalStats.MemStressReset);
  ReplyMessage(rs, 200, "memoryStressSwitched off");
}

// The walk context of the session dump.
struct sessionWalkContext {
  // Byte order puts Session-0-10 ahead of Session-0-2, so the reply is not in walk order once
  // there are ten entries.
  SortedMembers dump;
  uint64_t startIndex = 0;
  int64_t count = 10;
  int64_t currentCount = 0;
};

void DumpSession(const Request& rq, Response& rs) {
  sessionWalkContext ctx;
  ctx.count = DumpSessionCount(rq.body);
  auto store = Sessions().Current();
  SessionList& list = *store->list;
  list.ResetWalkContext();
  list.Walk(
      [&ctx](SessionList& l, const SessionList::Handle& h, bool new_bucket) {
        lru::WalkResult r;
        ++ctx.currentCount;
        const uint64_t bucket = l.BucketIndex.load(std::memory_order_relaxed);
        // The stop comes before the entry is written, so the visit that enters the start bucket
        // anew adds nothing to the dump.
        if (new_bucket && bucket == ctx.startIndex) {
          LError(nullptr, "WalkOver due to switch: ", true, " ", bucket, " ", ctx.startIndex);
          r.stop = true;
          return r;
        }
        const SessionCacheType& s = *h->Value();
        const std::string* parent = s.ParentSessionKey();
        json::object e;
        e["SessionKey"] = s.SessionKey;
        e["ParentSessionKey"] = parent ? *parent : std::string("Not Found");
        e["ChildSessionKey"] = s.ChildSessionKey();
        e["Cache"] = SessionCacheToJson(s);
        ctx.dump["Session-" + std::to_string(ctx.startIndex) + "-" + std::to_string(ctx.currentCount)] = std::move(e);
        // Tested after the entry is stored: with a limit of 2 the second entry is kept and the
        // walk ends there. The value -1 switches the limit off.
        if (ctx.count != -1 && ctx.currentCount >= ctx.count) {
          LError(nullptr, "WalkOver due to count exceeding: ", ctx.currentCount, " ", ctx.count);
          r.stop = true;
        }
        return r;
      },
      lru::kWalkContinue);
  ReplyJson(rs, 200, SortedJson(ctx.dump));
}

void CalcSessionKey(const Request& rq, Response& rs) {
  const std::string id = WithoutSidPrefix(restAPIGetArg(rq, "api"));
  std::string line = "sid: " + id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ReplyJson(rs, 200, json::serialize(json::object{{"session_key", sessionKeyHash(id)}}));
}

}  // namespace

int64_t DumpSessionCount(std::string_view body) {
  boost::system::error_code ec;
  // With the error code overload a bad or empty body is reported in ec instead of thrown, and the
  // default of 10 applies.
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return 10;
  const json::value* c = v.as_object().if_contains("count");
  if (!c) return 10;
  if (c->is_string()) {
    std::string_view text = c->get_string();
    if (text == "all") return -1;
    return settings::ParseDecimal(text).value_or(10);
  }
  if (c->is_int64()) return c->get_int64();
  // Numbers above INT64_MAX arrive as unsigned. Without the cap, 18446744073709551615 would turn
  // into -1 and mean every entry.
  if (c->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(c->get_uint64(), INT64_MAX));
  return 10;
}

void RegisterSessionCommands() {
  RegisterCommand("dp-sessioncacheshow", SessionCacheShow);
  RegisterCommand("dp-sessioncacheclear", SessionCacheClear);
  RegisterCommand("dp-sessionlist", ShowSessionList);
  RegisterCommand("dp-sessionliststats", ShowSessionListStats);
  RegisterCommand("dp-testsetmemorystress", SetMemoryStressOn);
  RegisterCommand("dp-testresetmemorystress", SetMemoryStressOff);
  RegisterCommand("dp-dumpsession", DumpSession);
  RegisterCommand("dp-calc-session-key", CalcSessionKey);
}

}  // namespace dorrik::commands
