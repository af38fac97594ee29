/*
 * Decides for each message whether its source address or user is on a block or allow list, and
 * turns that verdict into a module action. A policy update reads CSV lists into a new object with
 * a prefix tree, an IP map and a user map; the message handler asks the IP side first and the user
 * side only if that gives no verdict. A timer drops expired entries, and the statistics calls
 * report and zero the counters. Hits are gathered by entry pointer and folded into the entries
 * under the map's lock, so an entry must be forgotten there before it is erased.
 */
#include "pipeline/enforcer/action_enforcer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <chrono>
#include <fstream>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/json/serialize.hpp>

#include "core/config/global_config.h"
#include "core/csv/csv_reader.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace json = boost::json;
using rulesfilter::IPAddress;
using rulesfilter::IPNetwork;

namespace {

// Both periods are in seconds, as they are added to time stamps and compared with NowUnix. 3600
// keeps a block for an hour; 0 turns expiry off.
constexpr int64_t kDefaultBlockingTime = 3600;
constexpr int64_t kDefaultWhitelistingTime = 0;
constexpr uint64_t kDefaultPolicyRuleID = 960000;
constexpr const char* kDefaultPolicyDir = "/policies/active/";
constexpr PRuleDecision kRuleNewThreatActorIP = 27;           // INT_New_Threat_Actor_IP
constexpr PMatchedRulesType_PAlertSubCategory kSubNewThreatActorIP = 20;  // New_Threat_Actor_IP

// Set by actionEnforcerInit and read by the message handler, the policy update and the timer.
// Relaxed order is enough because no other data is published through the flag.
std::atomic<bool> g_disabled_by_env{false};
// The expiry's tick counter; main loop only.
int64_t g_ticks = 0;

// Uses the wall clock because list entries carry absolute time stamps; a steady clock has no fixed
// epoch to compare them with.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed decimal, clamped to the 64-bit range; 0 when it is not one.
int64_t ClampedSigned(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty string or a lone sign stops here, so s.front() below has a character to read.
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  // std::from_chars accepts a leading minus but not a plus, so a plus is stepped over: "+15" is
  // parsed from the 1, while "-15" is parsed with its sign.
  auto [p, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), v);
  // The digit check has already refused malformed text, so a number that is too long ends here and
  // the sign picks the limit: "-99999999999999999999" becomes the smallest int64_t.
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc{} && p == s.data() + s.size() ? v : 0;
}

// An unsigned decimal, clamped to its largest value; 0 when it is not one.
uint64_t ClampedUnsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  // A minus sign fails this test too, so "-1" gives 0 instead of a huge wrapped value.
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

// Rebuilds a network from the key's fields, so the text shows the canonical form made by
// ToNetworkKey, which may differ from the spelling in the list file.
std::string NetworkKeyText(const NetworkKey& k) {
  IPNetwork n;
  n.addr.v6 = k.v6;
  n.addr.bytes = k.bytes;
  n.bits = k.bits;
  return rulesfilter::FormatIPNetwork(n);
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += v[i];
  }
  out.push_back(']');
  return out;
}

std::string RecordText(const ActionRecordType& r) { return json::serialize(ActionRecordToJson(r)); }

// Loads one IP list into the tree and the map; `block` picks the list's
// messages and the entries' action.
void LoadIPList(const SystemPolicyObject& obj, const std::string& dir, std::string_view list, bool block,
                int64_t max_user_ips, rulesfilter::IPPrefixTree& tree,
                std::unordered_map<NetworkKey, ActionRecordType, NetworkKeyHash>& map) {
  PolicyFileRef ref = actionEnforcerGetPolicyFile(obj, list);
  if (!ref.found) return;
  // The three parts are joined as they stand, so the directories must bring their own separators,
  // as kDefaultPolicyDir does with its trailing slash.
  auto rows = actionLoadCSVFileContent(dir + ref.dir + ref.filename, max_user_ips);
  if (!rows) return;
  for (ActionRecordType& row : *rows) {
    // A key that does not parse costs only its own row; the rest of the list still loads.
    std::string err;
    auto net = rulesfilter::ParseIPNetwork(row.Key, &err);
    if (!net) {
      if (block) LError(nullptr, "Couldnt parser blocking IP key:", row.Key, " error:", err);
      else LError(nullptr, "Couldnt parse whitelisted IP key:", row.Key, " error:", err);
      continue;
    }
    // Tree and map must be filled together: the tree finds which listed network covers an address,
    // and the map holds the entry for that network. A network in only one of them gives no
    // verdict.
    tree.Insert(*net);
    // The file has no column for the action; the list a row came from decides it.
    row.Action = block ? EnforceType::EnforceTypeBlock : EnforceType::EnforceTypeAllow;
    row.UserIP.clear();
    if (block) LError(nullptr, "Inserting blocking IP key:", row.Key, " details:", RecordText(row));
    // A later row for the same network replaces the earlier entry, within one list and across
    // lists.
    map.insert_or_assign(ToNetworkKey(*net), std::move(row));
  }
}

void LoadUserList(const SystemPolicyObject& obj, const std::string& dir, std::string_view list, EnforceType action,
                  int64_t max_user_ips, std::unordered_map<std::string, ActionRecordType>& map) {
  PolicyFileRef ref = actionEnforcerGetPolicyFile(obj, list);
  if (!ref.found) return;
  auto rows = actionLoadCSVFileContent(dir + ref.dir + ref.filename, max_user_ips);
  if (!rows) return;
  for (ActionRecordType& row : *rows) {
    row.Action = action;
    // The key gets its own string because the row that holds it is handed over in the same call.
    std::string key = row.Key;
    map.insert_or_assign(std::move(key), std::move(row));
  }
}

// The map keys collected for removal: expired by the entry's own period.
template <class Map, class Key>
std::vector<Key> CollectExpired(const Map& map, const ActionEnforceAppConfigType& obj, int64_t now, bool trace_ip) {
  // Keys are copied out rather than erased here, because callers hold only a shared lock during
  // the scan. They erase afterwards under the exclusive lock.
  std::vector<Key> out;
  for (const auto& [k, r] : map) {
    // A period of zero or less switches expiry off for that action. With the default whitelisting
    // period of 0, allow entries therefore stay until a policy update replaces the object.
    if (r.Action == EnforceType::EnforceTypeBlock && obj.BlockingTime > 0 &&
        actionIsExpired(r.TimeStamp, obj.BlockingTime, now)) {
      if (trace_ip) LTrace(nullptr, "Adding blocking IP: ", r.Key, " to delete list");
      out.push_back(k);
    } else if (r.Action == EnforceType::EnforceTypeAllow && obj.WhitelistingTime > 0 &&
               actionIsExpired(r.TimeStamp, obj.WhitelistingTime, now)) {
      if (trace_ip) LTrace(nullptr, "Adding whitelisted IP: ", r.Key, " to delete list");
      out.push_back(k);
    }
  }
  return out;
}

// Adds the hits gathered per thread shard into the entries' counters;
// under the map's lock.
void FoldHits(EntryHits<ActionRecordType>& hits) {
  // Drain hands back raw entry pointers, so the entries must still be in the map. The counters are
  // atomics that can be changed through a const entry, which lets callers fold under a shared
  // lock.
  hits.Drain([](const ActionRecordType* e, const EntryHits<ActionRecordType>::Hits& h) {
    if (h.block) e->BlockCount.fetch_add(h.block, std::memory_order_relaxed);
    if (h.allow) e->WhitelistCount.fetch_add(h.allow, std::memory_order_relaxed);
  });
}

void StatsOf(const ActionRecordType& r, ActionRecordStats& s) {
  s.Context = r.Context;
  s.Key = r.Key;
  // exchange reads and zeroes in one step, so a hit folded in at the same moment lands in this
  // report or the next and is not lost between a read and a separate reset.
  s.BlockCount = r.BlockCount.exchange(0, std::memory_order_relaxed);
  s.WhitelistCount = r.WhitelistCount.exchange(0, std::memory_order_relaxed);
}

}  // namespace

// Written out by hand because std::atomic cannot be copied. A new field has to be added here and
// in the assignment operator, or copies will silently lack it. The two counters are read one after
// the other, not as a joint snapshot.
ActionRecordType::ActionRecordType(const ActionRecordType& o)
    : TimeStamp(o.TimeStamp),
      Context(o.Context),
      Key(o.Key),
      Action(o.Action),
      BlockCount(o.BlockCount.load(std::memory_order_relaxed)),
      WhitelistCount(o.WhitelistCount.load(std::memory_order_relaxed)),
      UserIP(o.UserIP),
      JWTEncodedSnippets(o.JWTEncodedSnippets) {}

ActionRecordType& ActionRecordType::operator=(const ActionRecordType& o) {
  if (this == &o) return *this;
  TimeStamp = o.TimeStamp;
  Context = o.Context;
  Key = o.Key;
  Action = o.Action;
  // Atomics have no copy assignment, so each counter is loaded and stored by hand.
  BlockCount.store(o.BlockCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  WhitelistCount.store(o.WhitelistCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  UserIP = o.UserIP;
  JWTEncodedSnippets = o.JWTEncodedSnippets;
  return *this;
}

// Fields that are zero, empty or EnforceTypeNone are left out, so a reader must take a missing key
// as that value. The counts are those already folded into the entry; hits still waiting in the
// shards do not show unless the caller folds first.
json::object ActionRecordToJson(const ActionRecordType& r) {
  json::object o;
  if (r.TimeStamp != 0) o["TimeStamp"] = r.TimeStamp;
  if (r.Context != 0) o["Context"] = r.Context;
  if (!r.Key.empty()) o["Key"] = r.Key;
  if (r.Action != EnforceType::EnforceTypeNone) o["Action"] = static_cast<int>(r.Action);
  if (uint64_t n = r.BlockCount.load(std::memory_order_relaxed)) o["BlockCount"] = n;
  if (uint64_t n = r.WhitelistCount.load(std::memory_order_relaxed)) o["WhitelistCount"] = n;
  if (!r.UserIP.empty()) {
    json::array a;
    for (const auto& ip : r.UserIP) a.emplace_back(ip);
    o["UserIP"] = std::move(a);
  }
  if (!r.JWTEncodedSnippets.empty()) o["JWTEncodedSnippets"] = r.JWTEncodedSnippets;
  return o;
}

size_t NetworkKeyHash::operator()(const NetworkKey& k) const noexcept {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the key's bytes
  const size_t n = k.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  h = (h ^ k.bits) * 1099511628211ull;
  h = (h ^ static_cast<uint64_t>(k.v6)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// Loading and lookup both build their keys here, so a network found in the tree leads to the entry
// stored for it. The prefix length is at most 128 and fits in a uint8_t.
NetworkKey ToNetworkKey(const IPNetwork& net) {
  const IPNetwork c = rulesfilter::CanonicalNetwork(net);
  NetworkKey k;
  k.bytes = c.addr.bytes;
  k.bits = static_cast<uint8_t>(c.bits);
  k.v6 = c.addr.v6;
  return k;
}

// The pointer form of any_cast yields null for an empty or differently typed value instead of
// throwing. The returned pointer is borrowed: it is good only while the policy object keeps its
// own reference.
ActionEnforceAppConfigType* ActionEnforcerObjOf(const ModulePolicyObjType& obj) {
  if (auto p = std::any_cast<ActionEnforcerObj>(&obj.PolicyObj)) return p->get();
  return nullptr;
}

// Returns a shared reference, so the object stays alive for the caller even if the module's policy
// table is replaced meanwhile. A missing module row, table or app, or a value of another type,
// gives null.
ActionEnforcerObj ActionEnforcerObjForApp(const std::string& app) {
  dataConsumers* row = ModuleRow(ModulesID::ActionEnforcer);
  if (!row) return nullptr;
  auto table = row->policyTable();
  if (!table) return nullptr;
  auto it = table->find(app);
  if (it == table->end()) return nullptr;
  if (auto p = std::any_cast<ActionEnforcerObj>(&it->second.PolicyObj)) return *p;
  return nullptr;
}

// Takes the IP map's lock and then the user map's, one after the other, so the caller must hold
// neither. The two halves may show slightly different moments.
json::object ActionEnforcerContextsJson(const ActionEnforceAppConfigType& obj) {
  json::object ips, users;
  {
    std::shared_lock g(obj.ipContextLock);
    FoldHits(obj.ipHits);
    // The hash maps have no useful order, while json::object keeps insertion order; going through
    // a sorted map makes the output stable. The pointers stay valid because the lock is held until
    // the block ends.
    std::map<std::string, const ActionRecordType*> sorted;
    for (const auto& [k, r] : obj.IPContextMap) sorted.emplace(NetworkKeyText(k), &r);
    for (const auto& [k, r] : sorted) ips[k] = ActionRecordToJson(*r);
  }
  {
    std::shared_lock g(obj.userContextLock);
    FoldHits(obj.userHits);
    std::map<std::string, const ActionRecordType*> sorted;
    for (const auto& [k, r] : obj.UserContextMap) sorted.emplace(k, &r);
    for (const auto& [k, r] : sorted) users[k] = ActionRecordToJson(*r);
  }
  json::object out;
  out["IPContextMap"] = std::move(ips);
  out["UserContextMap"] = std::move(users);
  return out;
}

// ---- per-record enforcement ----

ModuleAction actionEnforceTypeToModuleAction(EnforceType t) {
  switch (t) {
    case EnforceType::EnforceTypeLog:
      return ModuleAction::Log;
    case EnforceType::EnforceTypeBlock:
      return ModuleAction::SkipAndBlock;
    case EnforceType::EnforceTypeAllow:
      return ModuleAction::Skip;
    // EnforceTypeNone ends up here, so a message without a verdict leaves this module as Ignore.
    default:
      return ModuleAction::Ignore;
  }
}

// Works in two steps under two separate locks: the tree yields the listed network that covers the
// address, then the map yields that network's entry. An address that does not parse, or is not
// covered, gives EnforceTypeNone.
EnforceType actionGetEnforcementIP(const NormalizedMsgInfo& rec, ActionEnforceAppConfigType& obj) {
  const std::string& address = rec.DownstreamL3L4.SourceIP;
  LTrace(&rec, "IP: ", address);
  auto parsed = rulesfilter::ParseIPAddress(address);
  if (!parsed) return EnforceType::EnforceTypeNone;
  const IPAddress addr = rulesfilter::UnmapIPv4(*parsed);
  std::optional<IPNetwork> widest;
  {
    std::shared_lock g(obj.ipActionLock);
    if (!obj.ipActionTrie.Contains(addr)) return EnforceType::EnforceTypeNone;
    widest = obj.ipActionTrie.WidestContaining(addr);
  }
  if (!widest) {
    LError(&rec, "No containing network found for IP:", address);
    return EnforceType::EnforceTypeNone;
  }
  const NetworkKey key = ToNetworkKey(*widest);
  if (log::Enabled(log::Level::Trace)) LTrace(&rec, "Lookup IP prefix:", rulesfilter::FormatIPNetwork(*widest));
  std::shared_lock g(obj.ipContextLock);
  auto it = obj.IPContextMap.find(key);
  // The tree's lock is already released, and expiry erases the map entry before the tree's
  // network, so a network can be found here whose entry has just gone.
  if (it == obj.IPContextMap.end()) return EnforceType::EnforceTypeNone;
  ActionRecordType& r = it->second;
  if (r.Action == EnforceType::EnforceTypeBlock) {
    LTrace(&rec, "IP ", address, " is Blocked");
    Inc(ActionEnforcerStats.IPBlocked);
    // The hit is recorded while the shared lock is still held; expiry needs the exclusive lock to
    // erase, so the pointer is valid here.
    obj.ipHits.AddBlock(&r);
    return EnforceType::EnforceTypeBlock;
  }
  if (r.Action == EnforceType::EnforceTypeAllow) {
    LTrace(&rec, "IP ", address, " is Whitelisted");
    Inc(ActionEnforcerStats.IPWhitelisted);
    obj.ipHits.AddAllow(&r);
    return EnforceType::EnforceTypeAllow;
  }
  return EnforceType::EnforceTypeNone;
}

// Compares single addresses, not ranges. An address that does not parse or an empty list gives
// false, which actionGetEnforcementUser takes as a new address.
bool isIPInList(std::string_view address, const std::vector<std::string>& list) {
  auto a = rulesfilter::ParseIPAddress(address);
  if (!a || list.empty()) return false;
  const IPAddress want = rulesfilter::UnmapIPv4(*a);
  for (const std::string& element : list) {
    std::string_view e = element;
    if (e.ends_with("/32")) e.remove_suffix(3);
    if (e.ends_with("/128")) e.remove_suffix(4);
    auto b = rulesfilter::ParseIPAddress(e);
    if (!b) continue;
    const IPAddress got = rulesfilter::UnmapIPv4(*b);
    if (got.v6 == want.v6 && got.bytes == want.bytes) return true;
  }
  return false;
}

// Finds the JWT snippet that goes with the user: first in the message's tokens, then in the
// session metadata. The flag in the result says whether the snippet is non-empty.
std::pair<bool, std::string> getTokenInfoForUser(const NormalizedMsgInfo& rec, const std::string& user_id) {
  for (const auto& [name, token] : rec.TokenData) {
    // Matching is a substring search in the parsed token text. The first match ends the search
    // even if its snippet is empty, and the session metadata is then not consulted.
    if (!token || token->TokenParsed.find(user_id) == std::string::npos) continue;
    return {!token->JWTEncodedSnippets.empty(), token->JWTEncodedSnippets};
  }
  // The || binds tighter than the ?:, so response metadata is used only when the request is not
  // valid and the response is; otherwise the request's is used.
  const StringListMap& meta = rec.ValidHTTPReq || !rec.ValidHTTPResp ? rec.HTTPReq.SessionMetaData
                                                                      : rec.HTTPResp.SessionMetaData;
  if (auto it = meta.find("user_id_jwt_encoded"); it != meta.end() && !it->second.empty()) {
    LTrace(&rec, "SessonMetaData JWT snippet:", it->second.front());
    return {!it->second.front().empty(), it->second.front()};
  }
  return {false, {}};
}

// Looks up the user's entry, checks the address and the snippet against it, and counts the hit
// once. The usual message needs only the shared lock; the exclusive one is taken just to store a
// different snippet.
UserEnforcement actionGetEnforcementUser(const NormalizedMsgInfo& rec, ActionEnforceAppConfigType& obj) {
  UserEnforcement out;
  const std::string& user = rec.UserId;
  if (user.empty()) return out;
  LTrace(&rec, "UserId for enforcement:", user);
  const std::string& source = rec.DownstreamL3L4.SourceIP;
  EnforceType action = EnforceType::EnforceTypeNone;
  bool changed = false;  // the record brings a snippet other than the known one
  {
    // One shared lock for the usual record, whose snippet is the known
    // one (or absent): the lookup, the token search and the count.
    std::shared_lock g(obj.userContextLock);
    auto it = obj.UserContextMap.find(user);
    if (it == obj.UserContextMap.end()) return out;
    const ActionRecordType& entry = it->second;
    LTrace(&rec, "User ", user, " is using IP: ", source);
    if (log::Enabled(log::Level::Trace)) LTrace(&rec, "User ", user, " IP list: ", ListText(entry.UserIP));
    // Addresses are compared but not learned: nothing here adds to UserIP, so an unlisted address
    // counts as new on every message until a policy update lists it.
    out.NewIP = !isIPInList(source, entry.UserIP);
    if (out.NewIP) Inc(ActionEnforcerStats.NewThreatActorIP);
    bool has_snippet = false;
    std::tie(has_snippet, out.Snippet) = getTokenInfoForUser(rec, user);
    // A message without a snippet is no change; it must not wipe the known one or raise an alert.
    changed = has_snippet && out.Snippet != entry.JWTEncodedSnippets;
    // With a changed snippet the count is left to the exclusive section below, otherwise the same
    // message would be counted twice.
    if (!changed) {
      LTrace(&rec, "Existing user record JWT snippets: ", entry.JWTEncodedSnippets, " New:", out.Snippet);
      action = entry.Action;
      if (action == EnforceType::EnforceTypeBlock) obj.userHits.AddBlock(&entry);
      if (action == EnforceType::EnforceTypeAllow) obj.userHits.AddAllow(&entry);
    }
  }
  if (changed) {
    // A change: taken under the exclusive lock, so that of two records bringing the same new
    // snippet only the first sees it as new.
    std::unique_lock g(obj.userContextLock);
    // No lock was held between the two sections, so the earlier reference may be stale and expiry
    // may have erased the entry. It has to be looked up again.
    auto it = obj.UserContextMap.find(user);
    if (it == obj.UserContextMap.end()) return out;
    ActionRecordType* entry = &it->second;
    LTrace(&rec, "Existing user record JWT snippets: ", entry->JWTEncodedSnippets, " New:", out.Snippet);
    // An entry starts with an empty snippet unless the policy update carried one over, so the
    // first snippet seen for a user also counts as new.
    if (entry->JWTEncodedSnippets != out.Snippet) {
      LTrace(&rec, "User ", user, " is using new JWT, snippet: ", out.Snippet, ", assigning to UserContextMacp");
      entry->JWTEncodedSnippets = out.Snippet;
      out.NewJWT = true;
    }
    action = entry->Action;
    if (action == EnforceType::EnforceTypeBlock) obj.userHits.AddBlock(entry);
    if (action == EnforceType::EnforceTypeAllow) obj.userHits.AddAllow(entry);
  }
  if (action == EnforceType::EnforceTypeBlock) {
    Inc(ActionEnforcerStats.UserBlocked);
    LTrace(&rec, "User ", user, " is Blocked");
    out.Result = EnforceType::EnforceTypeBlock;
  } else if (action == EnforceType::EnforceTypeAllow) {
    Inc(ActionEnforcerStats.UserWhitelisted);
    LTrace(&rec, "User ", user, " is whitelisted");
    out.Result = EnforceType::EnforceTypeAllow;
  }
  return out;
}

// Appends an alert whose data nests the details under one key, giving
// {"NewThreatActorIP":{"details":...}}. The same alert serves a new address and a new JWT, and is
// raised for blocked and allowed users alike.
void raiseNewIpAlert(NormalizedMsgInfo& rec, const ActionEnforceAppConfigType& obj, const std::string& snippet) {
  const std::string& source = rec.DownstreamL3L4.SourceIP;
  const std::string& user = rec.UserId;
  std::string details;
  {
    // The members are written in sorted order by hand, so a new one must go in at its sorted
    // place. The block ends the writer's life before the string is used.
    JsonWriter w(details);  // keys in byte order
    w.BeginObject();
    w.Member("details", "New threat actor IP " + source + " seen for user " + user);
    w.Member("name", "New threat actor IP or JWT");
    w.Member("new_ip_address", source);
    w.Member("severity", "Info");
    w.Member("summary", "New threat actor IP or JWT seen");
    w.Member("user_id", user);
    w.Member("user_id_jwt_encoded", snippet);
    w.EndObject();
  }
  LTrace(&rec, "raiseNewIpAlert: alert_info ", details);
  std::string data;
  {
    JsonWriter w(data);
    w.BeginObject();
    w.Key("NewThreatActorIP");
    // details is already serialized JSON, so it goes in as it is; written as a string member it
    // would come out quoted and escaped.
    w.Raw(details);
    w.EndObject();
  }
  AlertInfoType alert;
  alert.Rule = kRuleNewThreatActorIP;
  alert.Action = ModuleAction::Block;
  alert.SubCategory = kSubNewThreatActorIP;
  alert.PolicyRuleID = obj.PolicyRuleID;
  alert.Data = std::move(data);
  // Has to run before the push_back, which moves the alert and its data away.
  LTrace(&rec, "raiseNewIpAlert: alert {Rule:", alert.Rule, " Action:", static_cast<int>(alert.Action),
         " SubCategory:", alert.SubCategory, " PolicyRuleID:", alert.PolicyRuleID, " Data:", alert.Data,
         " RelationshipId:}");
  rec.AlertInfo.push_back(std::move(alert));
  Inc(ActionEnforcerStats.NewThreatActorAlert);
}

// Checks run from cheap to costly: the environment switch, the app's object, the global setting,
// then the address and last the user. Failing one of the first three yields Ignore without
// touching a list or a counter.
ModuleReturn actionEnforcerDataHandler(NormalizedMsgInfo& rec, const ModulePolicyObjType& appPolicy) {
  if (g_disabled_by_env.load(std::memory_order_relaxed)) {
    LTrace(&rec, "User and IP blocking is disabled by environment");
    return ModuleReturn{std::nullopt, ModuleAction::Ignore};
  }
  ActionEnforceAppConfigType* obj = ActionEnforcerObjOf(appPolicy);
  if (!obj) {
    LTrace(&rec, "actionEnforcerDataHandler: no app config present");
    return ModuleReturn{std::nullopt, ModuleAction::Ignore};
  }
  if (!GlobalConfigForThread().ActionEnforceEnabled) return ModuleReturn{std::nullopt, ModuleAction::Ignore};

  const EnforceType ip = actionGetEnforcementIP(rec, *obj);
  // A verdict on the address is final: the user is neither looked up nor counted, so an allowed
  // address also passes a user who is on the block list.
  if (ip != EnforceType::EnforceTypeNone) return ModuleReturn{std::nullopt, actionEnforceTypeToModuleAction(ip)};

  UserEnforcement u = actionGetEnforcementUser(rec, *obj);
  // Only listed users can raise this alert; for others a new address or token means nothing here.
  // An allowed user is included, so the allow verdict gives way to Block when the address or
  // snippet is new.
  if ((u.Result == EnforceType::EnforceTypeBlock || u.Result == EnforceType::EnforceTypeAllow) &&
      (u.NewIP || u.NewJWT)) {
    LTrace(&rec, "Threat actor ", rec.UserId, " is using a new IP ", rec.DownstreamL3L4.SourceIP, " and is blocked");
    raiseNewIpAlert(rec, *obj, u.Snippet);
    return ModuleReturn{std::nullopt, ModuleAction::Block};
  }
  return ModuleReturn{std::nullopt, actionEnforceTypeToModuleAction(u.Result)};
}

// ---- lists and expiry ----

PolicyFileRef actionEnforcerGetPolicyFile(const SystemPolicyObject& obj, std::string_view list_name) {
  PolicyFileRef ref;
  const std::string name(list_name);
  auto dir = obj.GetAppVal(name + ".dir");
  if (!dir) {
    LInfo(nullptr, "Action enforcer policy dir not present in policy cfg:", name);
    return ref;
  }
  auto file = obj.GetAppVal(name + ".filename");
  if (!file) {
    LInfo(nullptr, "Action enforcer policy filename not present in policy cfg:", name);
    return ref;
  }
  ref.found = true;
  ref.dir = std::string(*dir);
  ref.filename = std::string(*file);
  return ref;
}

// Returns nullopt when the file cannot be opened, read or validated, and a possibly empty vector
// otherwise. Rows that are too short are skipped one by one.
std::optional<std::vector<ActionRecordType>> actionLoadCSVFileContent(const std::string& path, int64_t max_user_ips) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LError(nullptr, "actionLoadCSVFileContent: couldnt open file:", "cannot open ", path, ": ", std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  // The last read usually comes up short and fails, so the loop also goes by gcount: a 5000-byte
  // file arrives as 4096 and then 904 bytes.
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  // End of file also sets the stream's fail bits, so only bad() tells a real read error from a
  // normal finish.
  if (in.bad()) {
    LError(nullptr, "actionLoadCSVFileContent: ", path, " error:", "read error");
    return std::nullopt;
  }
  // The whole file is read first: a quoting error refuses every row.
  if (std::string err = ValidateCsv(text); !err.empty()) {
    LError(nullptr, "actionLoadCSVFileContent: ", path, " error:", err);
    return std::nullopt;
  }
  std::vector<ActionRecordType> out;
  CsvReader reader(text);
  std::vector<std::string> row;
  while (reader.Next(row)) {
    if (row.size() < 3) {
      LError(nullptr, "actionLoadCSVFileContent: ", path, " line ", reader.line(), " has ", row.size(),
             " fields, needs at least 3; skipped");
      continue;
    }
    ActionRecordType r;
    // A stamp that is no number becomes 0, and actionIsExpired treats 0 as having no end, so such
    // an entry does not expire.
    r.TimeStamp = ClampedSigned(row[0]);
    r.Context = ClampedUnsigned(row[1]);
    r.Key = row[2];
    // Only rows of exactly 4 fields carry an address list; with 3 fields, or more than 4, UserIP
    // stays empty.
    if (row.size() == 4) {
      std::string_view list = row[3];
      while (!list.empty() && (list.front() == '[' || list.front() == ']')) list.remove_prefix(1);
      while (!list.empty() && (list.back() == '[' || list.back() == ']')) list.remove_suffix(1);
      for (std::string_view piece : settings::Split(list, ';')) {
        // Tested before adding: a limit of 2 keeps the first two addresses, and a limit of 0 keeps
        // none.
        if (static_cast<int64_t>(r.UserIP.size()) >= max_user_ips) break;
        r.UserIP.emplace_back(settings::TrimSpace(piece));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Builds a complete new object and hands it over in the result; until then no other thread can see
// it, so the loaders fill it without locks. A missing list file or a bad parameter is logged and
// passed over, and the update still reports success.
PolicyUpdateResult actionEnforcerPolicyUpdate(const SystemPolicyObject& obj, const ModulePolicyInfoType&) {
  auto cfg = std::make_shared<ActionEnforceAppConfigType>();
  PolicyUpdateResult result{true, {}};
  if (g_disabled_by_env.load(std::memory_order_relaxed)) {
    LInfo(nullptr, "User and IP blocking is disabled by environment");
    // While switched off, an object with empty lists is still handed over, and no files are read.
    result.obj.PolicyObj = ActionEnforcerObj(cfg);
    return result;
  }
  std::string dir;
  if (auto d = obj.GetAppVal("localpolicydir")) {
    dir = std::string(*d);
  } else {
    LError(nullptr, "Local policy dir not present in policy, assuming default");
    dir = kDefaultPolicyDir;
  }
  const int64_t max_user_ips = GetGlobalConfig()->ActionEnforceMaxUserIPs;

  // Order matters: the whitelist is loaded second, so a network on both lists ends up allowed. The
  // user lists below follow the same order.
  LoadIPList(obj, dir, "action_enforcer.ipv4-blocklist", true, max_user_ips, cfg->ipActionTrie, cfg->IPContextMap);
  LoadIPList(obj, dir, "action_enforcer.ipv4-whitelist", false, max_user_ips, cfg->ipActionTrie, cfg->IPContextMap);
  // The level test spares the cost of turning the whole map into JSON when the message would not
  // be written.
  if (log::Enabled(log::Level::Error)) {
    LErrorf(nullptr, "IPContextMap: %+v", json::serialize(ActionEnforcerContextsJson(*cfg).at("IPContextMap")));
  }
  LTracef(nullptr, "ipActionTrie: %+v", std::to_string(cfg->ipActionTrie.size()) + " networks");

  LoadUserList(obj, dir, "action_enforcer.user-blocklist", EnforceType::EnforceTypeBlock, max_user_ips,
               cfg->UserContextMap);
  LoadUserList(obj, dir, "action_enforcer.user-whitelist", EnforceType::EnforceTypeAllow, max_user_ips,
               cfg->UserContextMap);
  if (log::Enabled(log::Level::Trace)) {
    LTracef(nullptr, "UserContextMap: %+v", json::serialize(ActionEnforcerContextsJson(*cfg).at("UserContextMap")));
  }

  // A user who stays listed keeps the snippet learned from traffic; the
  // addresses come from the new file.
  if (ActionEnforcerObj old = ActionEnforcerObjForApp(obj.AppName)) {
    // The old object may still be serving messages, which store snippets under its exclusive lock,
    // so reading it needs the shared one. The new object is still private.
    std::shared_lock g(old->userContextLock);
    for (auto& [user, entry] : cfg->UserContextMap) {
      auto it = old->UserContextMap.find(user);
      if (it == old->UserContextMap.end()) continue;
      LTrace(nullptr, "Preserving runtime-learned fields for user:", user);
      entry.JWTEncodedSnippets = it->second.JWTEncodedSnippets;
    }
  }

  std::string err;
  cfg->BlockingTime = kDefaultBlockingTime;
  // An absent setting keeps the default silently, while one that does not parse keeps it and logs
  // an error. The whitelisting period works the same way.
  if (auto v = obj.GetAppVal("action_enforcer.blocking-period")) {
    if (auto n = settings::ParseDecimal(*v, &err)) {
      cfg->BlockingTime = *n;
    } else {
      LError(nullptr, "Invalid policy param global.action_enforcer.blocking-period, defaulting to ",
             kDefaultBlockingTime);
    }
  }
  cfg->WhitelistingTime = kDefaultWhitelistingTime;
  if (auto v = obj.GetAppVal("action_enforcer.whitelisting-period")) {
    if (auto n = settings::ParseDecimal(*v, &err)) {
      cfg->WhitelistingTime = *n;
    } else {
      LError(nullptr, "Invalid policy param global.action_enforcer.whitelisting-period, defaulting to ",
             kDefaultWhitelistingTime);
    }
  }
  cfg->PolicyRuleID = kDefaultPolicyRuleID;
  if (auto v = obj.GetAppVal("action_enforcer.policyruleid")) {
    if (auto n = settings::ParseUnsigned(*v, &err)) {
      cfg->PolicyRuleID = *n;
    } else {
      LError(nullptr, "Invalid policy param action_enforcer.policyruleid, defaulting to ", kDefaultPolicyRuleID,
             " err:", err);
    }
  } else {
    LError(nullptr, "Policy param action_enforcer.policyruleid not present, defaulting to ", kDefaultPolicyRuleID);
  }
  result.obj.PolicyObj = ActionEnforcerObj(cfg);
  return result;
}

bool actionIsExpired(int64_t time_stamp, int64_t period, int64_t now) {
  // A zero or negative stamp means the entry has no end.
  if (time_stamp <= 0) return false;
  // Saturating: a stamp near the top of the range never wraps into the past.
  int64_t end = 0;
  // The stamp is positive here, so only a positive period can overflow; the result is then false
  // and the entry stays. This covers stamps that ClampedSigned cut to the largest value.
  if (__builtin_add_overflow(time_stamp, period, &end)) return period < 0;
  // The last second still counts as live: stamp 1000 with period 3600 ends at 4600, so the entry
  // stays at 4600 and is expired at 4601.
  return end < now;
}

// Collects the keys under the shared lock, then removes them one at a time under short exclusive
// locks, so message lookups can get in between. The map's lock and the tree's lock are not held
// together here or in the lookup, which rules out a deadlock between them.
void actionEnforcerRemoveExpiredIP(ActionEnforceAppConfigType& obj, int64_t now) {
  std::vector<NetworkKey> del;
  {
    std::shared_lock g(obj.ipContextLock);
    del = CollectExpired<decltype(obj.IPContextMap), NetworkKey>(obj.IPContextMap, obj, now, true);
  }
  if (del.empty()) return;
  if (log::Enabled(log::Level::Trace)) {
    std::vector<std::string> texts;
    for (const auto& k : del) texts.push_back(NetworkKeyText(k));
    LTrace(nullptr, "ipDelList:%+v", ListText(texts));
  }
  for (const NetworkKey& k : del) {
    const std::string text = NetworkKeyText(k);
    LTrace(nullptr, "Deleting:", text, " from IP list");
    {
      std::unique_lock g(obj.ipContextLock);
      if (auto it = obj.IPContextMap.find(k); it != obj.IPContextMap.end()) {
        // Must come before the erase: gathered hits hold this entry's address, and a later
        // FoldHits would otherwise write to freed memory.
        obj.ipHits.Forget(&it->second);
        obj.IPContextMap.erase(it);
      }
    }
    IPNetwork net;
    net.addr.v6 = k.v6;
    net.addr.bytes = k.bytes;
    net.bits = k.bits;
    bool removed = false;
    {
      std::unique_lock g(obj.ipActionLock);
      removed = obj.ipActionTrie.Remove(net);
    }
    if (removed) LTrace(nullptr, "Removed expired IP:", text, " from list");
    else LError(nullptr, "Couldnt remove IP:", text, " from list, err:", "network not in the tree");
  }
}

// Same two phases as for addresses, but without a tree to keep in step. The user is looked up
// again because the lock was released after the scan.
void actionEnforcerRemoveExpiredUser(ActionEnforceAppConfigType& obj, int64_t now) {
  std::vector<std::string> del;
  {
    std::shared_lock g(obj.userContextLock);
    del = CollectExpired<decltype(obj.UserContextMap), std::string>(obj.UserContextMap, obj, now, false);
  }
  for (const std::string& user : del) {
    LTrace(nullptr, "Deleting:", user, " from user list");
    std::unique_lock g(obj.userContextLock);
    if (auto it = obj.UserContextMap.find(user); it != obj.UserContextMap.end()) {
      // As with the IP entries, the gathered hits must let go of the pointer before the entry is
      // freed.
      obj.userHits.Forget(&it->second);
      obj.UserContextMap.erase(it);
    }
  }
}

void actionEnforcerTimer() {
  auto cfg = GetGlobalConfig();
  if (!cfg->ActionEnforceEnabled || g_disabled_by_env.load(std::memory_order_relaxed)) {
    // Starting again from zero means that a full interval passes after enforcement is switched
    // back on.
    g_ticks = 0;
    return;
  }
  ++g_ticks;
  // With a tick of 10 seconds and an interval of 60, say, five ticks make 50 and return, and the
  // sixth runs the check. An interval of 0 runs it on every tick.
  if (g_ticks * TimerTickSeconds < cfg->ActionEnforceExpiryCheckInterval) return;
  g_ticks = 0;
  dataConsumers* row = ModuleRow(ModulesID::ActionEnforcer);
  if (!row) return;
  auto table = row->policyTable();
  if (!table) return;
  // Taken once, so the lists of all apps are judged against the same moment.
  const int64_t now = NowUnix();
  for (const std::string& app : GetPolicyAppList()) {
    auto it = table->find(app);
    if (it == table->end()) continue;
    if (ActionEnforceAppConfigType* obj = ActionEnforcerObjOf(it->second)) {
      actionEnforcerRemoveExpiredIP(*obj, now);
      actionEnforcerRemoveExpiredUser(*obj, now);
    }
  }
}

// ---- statistics ----

json::object ActionRecordStatsToJson(const ActionRecordStats& s) {
  json::object o;
  if (s.Context) o["Context"] = s.Context;
  if (!s.Key.empty()) o["Key"] = s.Key;
  if (s.BlockCount) o["BlockCount"] = s.BlockCount;
  if (s.WhitelistCount) o["WhitelistCount"] = s.WhitelistCount;
  return o;
}

// Folds pending hits first so the report includes them, then reads and zeroes each entry's
// counters. Since reading clears, two independent callers would split the counts between them.
void FillClearActionEnforcerStats(ActionEnforcerAppStats& header, const ActionEnforceAppConfigType& obj) {
  {
    std::shared_lock g(obj.userContextLock);
    FoldHits(obj.userHits);
    // A section is created only for a non-empty map. Entries without hits are still listed, with
    // zero counts.
    if (!obj.UserContextMap.empty()) {
      auto& m = header.UserStats.emplace();
      for (const auto& [user, r] : obj.UserContextMap) StatsOf(r, m[user]);
    }
  }
  std::shared_lock g(obj.ipContextLock);
  FoldHits(obj.ipHits);
  if (!obj.IPContextMap.empty()) {
    auto& m = header.IPStats.emplace();
    for (const auto& [k, r] : obj.IPContextMap) StatsOf(r, m[NetworkKeyText(k)]);
  }
}

// An app without an object yields empty statistics rather than an error.
ActionEnforcerAppStats FillClearActionEnforcerStatsForApp(const std::string& app) {
  ActionEnforcerAppStats out;
  if (ActionEnforcerObj obj = ActionEnforcerObjForApp(app)) FillClearActionEnforcerStats(out, *obj);
  return out;
}

bool actionEnforcerInit(ActionEnforcerOptions options) {
  g_disabled_by_env.store(options.DisabledByEnvironment, std::memory_order_relaxed);
  g_ticks = 0;
  return true;
}

ModuleSlots ActionEnforcerModuleSlots() {
  ModuleSlots s;
  // Calls the init with default options, so running this slot after a direct actionEnforcerInit
  // call overwrites the environment flag stored by that call.
  s.init = [] { return actionEnforcerInit({}); };
  // Adapts the common slot signature: the handler needs only the message and the app's policy
  // object.
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
              const ModulePolicyObjType& app) { return actionEnforcerDataHandler(rec, app); };
  s.policy = actionEnforcerPolicyUpdate;
  s.timer = actionEnforcerTimer;
  s.dump = [] {};
  return s;
}

}  // namespace dorrik
