// The action enforcer: per-application block and allow lists of client
// networks and users, applied to every record.
//
// The client's address is looked up first; when a listed network holds it,
// the widest such network alone decides (block: vote SkipAndBlock, allow:
// vote Skip). Otherwise the record's user is looked up. A listed user who
// comes from an address outside the user's known addresses, or with a JWT
// snippet other than the last one seen for the user, is a threat actor:
// the record is blocked (vote Block) and gets a new-threat-actor alert.
//
// The lists come from four CSV files named by the application's policy
// (see actionEnforcerPolicyUpdate) and are rebuilt whole at every
// per-application policy update; entries leave earlier when their period
// runs out (the module timer).
//
// Networks are keyed by their canonical form (address with host bits
// cleared, and prefix length), IPv4 or IPv6, both at load and at lookup, so
// 10.1.2.3/8 in a file applies as 10.0.0.0/8. `Key` keeps the text as the
// file wrote it, for the dumps and the statistics.
//
// Concurrency: the data handler runs on many record tasks at once. The
// tree, the IP map and the user map each have their own reader/writer
// lock, taken shared by lookups and one at a time; a user's snippet is
// replaced under the user map's exclusive lock, so two records of one user
// never both take the same change as new. The timer (main loop) removes
// expired entries under the exclusive locks, one entry at a time. The
// module's counters are sharded; an entry's block and allow counts are
// gathered per thread shard (EntryHits) and folded into the entry's own
// counters by the readers (dump and statistics), which then read, or
// read-and-zero each in one exchange.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "core/sync/sharded_shared_mutex.h"
#include "pipeline/enforcer/entry_hits.h"
#include "pipeline/modules/module_types.h"
#include "pipeline/modules/registry.h"
#include "pipeline/rulesfilter/ip_prefix_tree.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

enum class EnforceType : int8_t {
  EnforceTypeNone = 0,   // no list entry applies
  EnforceTypeLog = 1,    // log only (no list produces it)
  EnforceTypeBlock = 2,  // entry of a block list
  EnforceTypeAllow = 3,  // entry of an allow list
};

// One list entry: a network or a user.
struct ActionRecordType {
  int64_t TimeStamp = 0;  // Unix seconds when listed; 0 or less: never expires
  uint64_t Context = 0;   // opaque, copied into the statistics
  std::string Key;        // the network or user id as the file wrote it
  EnforceType Action = EnforceType::EnforceTypeNone;
  // Since the last statistics report. Lookups count into the object's
  // EntryHits; readers fold those in first (ActionEnforcerContextsJson,
  // FillClearActionEnforcerStats).
  mutable std::atomic<uint64_t> BlockCount{0};
  mutable std::atomic<uint64_t> WhitelistCount{0};
  std::vector<std::string> UserIP;          // a user's known addresses
  std::string JWTEncodedSnippets;           // a user's last snippet, learned from traffic

  ActionRecordType() = default;
  ActionRecordType(const ActionRecordType& o);
  ActionRecordType& operator=(const ActionRecordType& o);
};

// The JSON of an entry, zero and empty members left out.
boost::json::object ActionRecordToJson(const ActionRecordType& r);

// A canonical network as a map key.
struct NetworkKey {
  std::array<uint8_t, 16> bytes{};
  uint8_t bits = 0;
  bool v6 = false;
  bool operator==(const NetworkKey&) const = default;
};
struct NetworkKeyHash {
  size_t operator()(const NetworkKey& k) const noexcept;
};
NetworkKey ToNetworkKey(const rulesfilter::IPNetwork& net);  // host bits cleared

// The module's policy object for one application.
struct ActionEnforceAppConfigType {
  rulesfilter::IPPrefixTree ipActionTrie;  // every network of both IP lists
  mutable ShardedSharedMutex ipActionLock;
  std::unordered_map<NetworkKey, ActionRecordType, NetworkKeyHash> IPContextMap;
  mutable ShardedSharedMutex ipContextLock;
  std::unordered_map<std::string, ActionRecordType> UserContextMap;
  mutable ShardedSharedMutex userContextLock;
  // Block and allow counts of the two maps' entries not yet folded in;
  // used under the matching map's lock.
  mutable EntryHits<ActionRecordType> ipHits;
  mutable EntryHits<ActionRecordType> userHits;
  int64_t BlockingTime = 3600;    // seconds; 0 or less: block entries never expire
  int64_t WhitelistingTime = 0;   // seconds; 0 or less: allow entries never expire
  uint64_t PolicyRuleID = 960000;  // on this module's alerts
};
using ActionEnforcerObj = std::shared_ptr<ActionEnforceAppConfigType>;

// The object a policy object slot holds, or null.
ActionEnforceAppConfigType* ActionEnforcerObjOf(const ModulePolicyObjType& obj);
// The object in force for an application (the registry's table), or null.
ActionEnforcerObj ActionEnforcerObjForApp(const std::string& app);

// {"IPContextMap": canonical network -> entry, "UserContextMap": user ->
// entry}, read under the maps' locks ("dp-action-enforcer-policy").
boost::json::object ActionEnforcerContextsJson(const ActionEnforceAppConfigType& obj);

// Settings read from the environment at start.
struct ActionEnforcerOptions {
  bool DisabledByEnvironment = false;  // ENFORCER_TYPE set: off for the life of the process
};

// ---- per-record enforcement ----

ModuleReturn actionEnforcerDataHandler(NormalizedMsgInfo& rec, const ModulePolicyObjType& appPolicy);
EnforceType actionGetEnforcementIP(const NormalizedMsgInfo& rec, ActionEnforceAppConfigType& obj);
struct UserEnforcement {
  EnforceType Result = EnforceType::EnforceTypeNone;
  bool NewIP = false;
  bool NewJWT = false;
  std::string Snippet;  // the record's JWT snippet
};
UserEnforcement actionGetEnforcementUser(const NormalizedMsgInfo& rec, ActionEnforceAppConfigType& obj);
// Whether the address is one of the list's: elements lose one "/32" and
// then one "/128" at the end; other prefix lengths never match; an IPv4
// address equals its IPv4-mapped IPv6 form.
bool isIPInList(std::string_view address, const std::vector<std::string>& list);
// The JWT snippet of the first token (in TokenData key order) whose claims
// text contains the user id; without one, the first value of the record's
// "user_id_jwt_encoded" metadata. Flag: the snippet is not empty.
std::pair<bool, std::string> getTokenInfoForUser(const NormalizedMsgInfo& rec, const std::string& user_id);
void raiseNewIpAlert(NormalizedMsgInfo& rec, const ActionEnforceAppConfigType& obj, const std::string& snippet);
ModuleAction actionEnforceTypeToModuleAction(EnforceType t);

// ---- lists and expiry ----

PolicyUpdateResult actionEnforcerPolicyUpdate(const SystemPolicyObject& obj, const ModulePolicyInfoType& info);
struct PolicyFileRef {
  bool found = false;
  std::string dir, filename;
};
PolicyFileRef actionEnforcerGetPolicyFile(const SystemPolicyObject& obj, std::string_view list_name);
// The file's rows as entries (Action left None), or nothing when the file
// cannot be opened or breaks the CSV quoting. `max_user_ips` caps a row's
// address list.
std::optional<std::vector<ActionRecordType>> actionLoadCSVFileContent(const std::string& path, int64_t max_user_ips);
bool actionIsExpired(int64_t time_stamp, int64_t period, int64_t now);
void actionEnforcerRemoveExpiredIP(ActionEnforceAppConfigType& obj, int64_t now);
void actionEnforcerRemoveExpiredUser(ActionEnforceAppConfigType& obj, int64_t now);
// The module timer: every ActionEnforceExpiryCheckInterval seconds of
// ticks, the expiry over every application's object.
void actionEnforcerTimer();

// ---- statistics ----

// One entry's line in the per-application statistics.
struct ActionRecordStats {
  uint64_t Context = 0;
  std::string Key;
  uint64_t BlockCount = 0;
  uint64_t WhitelistCount = 0;
};
// JSON keys are the field names, zero and empty ones left out.
boost::json::object ActionRecordStatsToJson(const ActionRecordStats& s);

// The enforcer's part of an application's statistics message: "UserStats"
// and "IPStats", each unset when its list is empty; keyed like the
// object's maps (user id; canonical network text).
struct ActionEnforcerAppStats {
  std::optional<std::map<std::string, ActionRecordStats>> UserStats;
  std::optional<std::map<std::string, ActionRecordStats>> IPStats;
};
// Fills both maps from the object, reading and zeroing every entry's two
// counters in one atomic exchange each, so that no count is lost or
// counted twice. Called once per application and report.
void FillClearActionEnforcerStats(ActionEnforcerAppStats& header, const ActionEnforceAppConfigType& obj);
// The same for the application's object in force; both maps unset when
// the application has none.
ActionEnforcerAppStats FillClearActionEnforcerStatsForApp(const std::string& app);

// The row's init: keeps the options; always succeeds.
bool actionEnforcerInit(ActionEnforcerOptions options);
// The "ActionEnforcer" row's handlers, for RegisterModuleSlots. The init
// slot is the caller's: it reads the options after the environment.
ModuleSlots ActionEnforcerModuleSlots();

}  // namespace dorrik
