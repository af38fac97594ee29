/*
 * Looks up a request's client address in one prefix tree that holds both the listed bad addresses
 * and the networks of blocked countries, and turns the hit into alerts and one action. A global
 * policy update copies the state in force, fills a new tree with the countries first and the
 * address list second, freezes it and publishes the result. That order matters, because a list
 * entry takes over the country data of the network around it. The request handler reads the
 * published state and applies two switches from the application's own policy.
 * RegisterIpReputationModule hooks these functions into the module slots.
 */
#include "detection/ipreputation/ip_reputation.h"

#include <atomic>
#include <charconv>
#include <map>

#include <boost/json/object.hpp>

#include "core/config/published.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/file.h"
#include "core/settings/parse.h"
#include "core/stats/country_stats.h"
#include "core/stats/stats_records.h"
#include "core/csv/csv_reader.h"
#include "pipeline/allowlist/whitelist_config.h"
#include "pipeline/modules/registry.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "record/findings.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

namespace json = boost::json;
using rulesfilter::IPAddress;
using rulesfilter::IPNetwork;

namespace {

// The defaults stand in when "policyruleid" is missing or is not a text. A text that does not
// parse gives id 0 instead.
constexpr uint64_t kDefaultIpReputationRuleID = 910110;
constexpr uint64_t kDefaultGeoLocationRuleID = 910100;
constexpr PRuleDecision kRuleDecisionIpReputation = 19;

using StatePtr = std::shared_ptr<const IpReputationStateType>;

// Starts with a default state and not with null, so a request handled before the first global
// update can read it; actionGeoIP copes with the tree that is still missing.
Published<IpReputationStateType> g_state{std::make_shared<const IpReputationStateType>()};
void Publish(StatePtr next) { g_state.store(std::move(next)); }

// A missing key is silent, while a value of another type is logged; both come back as nullopt. The
// view points into `obj` and must not outlive it.
std::optional<std::string_view> Text(const json::object& obj, std::string_view key, std::string_view where) {
  const json::value* v = obj.if_contains(key);
  if (!v) return std::nullopt;
  if (const json::string* s = v->if_string()) return std::string_view(*s);
  LError(nullptr, where, ": \"", key, "\" is not a text, ignoring it: ", PolicyValueText(*v));
  return std::nullopt;
}

uint64_t RuleIdOrZero(std::string_view text) { return settings::ParseUnsigned(text).value_or(0); }

// The fallback serves only when GetVal finds nothing. The results are joined into paths without a
// separator, so directory values have to end in a slash.
std::string KeyOr(const SystemPolicyObject& global, std::string_view key, std::string_view fallback,
                  std::string_view missing_line) {
  if (auto v = global.GetVal(key)) return std::string(*v);
  LError(nullptr, missing_line);
  return std::string(fallback);
}

// Checks the whole text as CSV before a caller reads its first row, so a malformed file adds
// nothing to the tree. Only a failed read counts in OpenFileFailed; the caller counts the failed
// file as a whole.
bool ReadPolicyFile(const std::string& path, std::string& out, std::string_view who) {
  std::string err;
  if (!settings::ReadWholeFile(path, out, err)) {
    LError(nullptr, who, ": couldnt open file:", err);
    Inc(IPReputationStats.OpenFileFailed);
    return false;
  }
  if (std::string csv_err = ValidateCsv(out); !csv_err.empty()) {
    LError(nullptr, who, ": ", path, " error:", csv_err);
    return false;
  }
  return true;
}

// One line per file sums up the short rows, so a damaged file cannot flood the log.
void LogShortLines(std::string_view who, const std::string& path, size_t count, size_t first_line) {
  if (count == 0) return;
  LError(nullptr, who, ": ", path, ": skipped ", count, " lines with too few fields, the first on line ", first_line);
}

// Step 7 of a global update: the blocked country names, and the geo action
// and rule id into `state`.
std::vector<std::string> parseGeoLocationPolicy(const SystemPolicyObject& global, IpReputationStateType& state) {
  const json::value* geo = global.AppConfig.if_contains("geo_location");
  if (!geo) {
    LError(nullptr, "No geo location config, for getting country blocking");
    return {};
  }
  const json::object* obj = geo->if_object();
  if (!obj) {
    if (!geo->is_null()) LError(nullptr, "geo_location is not an object, ignoring it: ", PolicyValueText(*geo));
    state.geoLocationAction = ModuleAction::Ignore;
    return {};
  }
  auto action = Text(*obj, "action", "geo_location");
  state.geoLocationAction = action ? GetPolicyActionStringToAction(*action, true) : ModuleAction::Ignore;
  uint64_t rule_id = kDefaultGeoLocationRuleID;
  if (auto id = Text(*obj, "policyruleid", "geo_location")) rule_id = RuleIdOrZero(*id);
  const json::value* names = obj->if_contains("country-name");
  if (!names) {
    LError(nullptr, "No country codes in geo location policy");
    return {};
  }
  std::vector<std::string> list;
  if (const json::array* arr = names->if_array()) {
    for (const auto& n : *arr) {
      if (const json::string* s = n.if_string()) {
        // Lower case is needed because actionProcessGeoIPLocFile lowers the file's names and then
        // compares exactly: "France" here and "FRANCE" there both become "france".
        list.push_back(settings::ToLower(*s));
      } else {
        LError(nullptr, "geo_location: skipping a country-name entry that is not a text: ", PolicyValueText(n));
      }
    }
  } else {
    LError(nullptr, "geo_location: country-name is not a list, ignoring it: ", PolicyValueText(*names));
    return {};
  }
  // Reached only with a list of names. On the earlier returns the id copied from the previous
  // state stays.
  state.geoLocationRuleID = rule_id;
  LError(nullptr, "Blocked Countries are: ", list);
  return list;
}

// The locations file gives the ids by which the block files are filtered, so its failure ends the
// work. The two block files do not depend on each other: when IPv4 fails, IPv6 is still read, and
// the answer is false all the same. Networks inserted before a failure stay in the tree.
bool process_geoIP_files(const std::string& dir, const std::vector<std::string>& countries, IPReputationTree& tree) {
  std::vector<countryDataType> found;
  if (!actionProcessGeoIPLocFile(dir + "GeoLite2-Country-Locations-en.csv", countries, found)) {
    Inc(IPReputationStats.GeoLocProcessFileFailed);
    return false;
  }
  bool ok = true;
  if (!actionProcessIPBlocksFile(dir + "GeoLite2-Country-Blocks-IPv4.csv", found, tree)) {
    LError(nullptr, "failed in processing geo IPv4 addresses");
    Inc(IPReputationStats.GeoIPv4ProcessFileFailed);
    ok = false;
  }
  if (!actionProcessIPBlocksFile(dir + "GeoLite2-Country-Blocks-IPv6.csv", found, tree)) {
    LError(nullptr, "failed in processing geo IPv6 addresses");
    Inc(IPReputationStats.GeoIPv6ProcessFileFailed);
    ok = false;
  }
  return ok;
}

bool geoIPPolicyUpdate(const SystemPolicyObject& global, const std::string& local_dir, IpReputationStateType& state,
                       IPReputationTree& tree) {
  // Country hits start over with each geo update, even when its files then fail to load.
  GeoIPCountryStats.Clear();
  const std::string dir = local_dir + KeyOr(global, "global.remotepolicycomponenturls.geoip1.dirname",
                                            "ipreputation/geoip/",
                                            "GeoIP policy dir not present in policy, assuming default");
  const std::vector<std::string> countries = parseGeoLocationPolicy(global, state);
  return process_geoIP_files(dir, countries, tree);
}

bool IsBlockingAction(ModuleAction a) { return a == ModuleAction::Block || a == ModuleAction::SkipAndBlock; }

}  // namespace

// Finds the id and code of each wanted country. `countries` must already be in lower case, and the
// name stored is that lower-case one, which later labels the hit statistics. A name wanted twice
// yields two entries.
bool actionProcessGeoIPLocFile(const std::string& path, const std::vector<std::string>& countries,
                               std::vector<countryDataType>& out) {
  constexpr std::string_view kWho = "actionProcessGeoIPLocFile";
  std::string text;
  if (!ReadPolicyFile(path, text, kWho)) return false;
  CsvReader reader(text);
  std::vector<std::string> f;
  size_t short_lines = 0, first_short = 0;
  while (reader.Next(f)) {
    // Field 5 is the highest one read, so a row needs at least six fields.
    if (f.size() < 6) {
      if (short_lines++ == 0) first_short = reader.line();
      continue;
    }
    const std::string name = settings::ToLower(f[5]);
    // Rows without a country name are passed over; otherwise an empty text in the policy's list
    // would match them.
    if (name.empty()) continue;
    for (const auto& wanted : countries) {
      if (name != wanted) continue;
      const uint64_t id = settings::ParseUnsigned(f[0]).value_or(0);
      out.push_back(countryDataType{static_cast<uint32_t>(id), f[4], wanted});
    }
  }
  LogShortLines(kWho, path, short_lines, first_short);
  std::vector<std::string> shown;
  for (const auto& c : out) shown.push_back("{" + std::to_string(c.countryID) + " " + c.countryCode + " " + c.countryName + "}");
  LError(nullptr, "Blocked Countries length are: ", out.size(), " slice is: ", shown);
  return true;
}

bool actionProcessIPBlocksFile(const std::string& path, const std::vector<countryDataType>& countries,
                               IPReputationTree& tree) {
  constexpr std::string_view kWho = "actionProcessIPBlocksFile";
  std::string text;
  if (!ReadPolicyFile(path, text, kWho)) return false;
  // A multimap, since a country may appear more than once in `countries`. It stores pointers into
  // that vector, which the caller keeps unchanged during the call.
  std::multimap<uint32_t, const countryDataType*> by_id;
  for (const auto& c : countries) by_id.emplace(c.countryID, &c);
  CsvReader reader(text);
  std::vector<std::string> f;
  size_t short_lines = 0, first_short = 0;
  while (reader.Next(f)) {
    if (f.size() < 2) {
      if (short_lines++ == 0) first_short = reader.line();
      continue;
    }
    const uint64_t id = settings::ParseUnsigned(f[1]).value_or(0);
    // Without this check the cast would wrap a large id onto another country: 4294967297 would
    // become 1.
    if (id > UINT32_MAX) continue;
    auto [lo, hi] = by_id.equal_range(static_cast<uint32_t>(id));
    for (auto it = lo; it != hi; ++it) {
      // The network is parsed only for rows of a wanted country, so a bad address in some other
      // row goes unnoticed. A bad one here ends the file with false, and the rows before it remain
      // in the tree.
      auto net = rulesfilter::ParseIPNetwork(f[0]);
      if (!net) {
        LError(nullptr, "Failed in parsing: ", f[0], " network address");
        LogShortLines(kWho, path, short_lines, first_short);
        return false;
      }
      const countryDataType& c = *it->second;
      // IPv4 networks written in mapped IPv6 form are stored as IPv4, because actionGeoIP unmaps
      // the client address in the same way before its lookup.
      tree.Insert(rulesfilter::UnmapIPv4(*net), treeMetaDataType{c.countryID, c.countryCode, c.countryName, false, true});
    }
  }
  LogShortLines(kWho, path, short_lines, first_short);
  return true;
}

// Reads one address or network per line into the tree. A single invalid line fails the whole file,
// after earlier lines were already inserted, so the caller has to discard the tree on false.
// Networks of blocked countries must be in the tree before this runs.
bool readIPReputationFile(const std::string& path, IPReputationTree& tree) {
  std::string text, err;
  if (!settings::ReadWholeFile(path, text, err)) {
    LError(nullptr, "Could not open IP Reputation file, err:", err);
    Inc(IPReputationStats.OpenFileFailed);
    return false;
  }
  std::string_view rest = text;
  // Every line counts, the last one too when no line feed ends it.
  while (!rest.empty()) {
    // Without a line feed `nl` is npos: the line then takes all that remains, and `rest` becomes
    // empty, which ends the loop.
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::string_view entry = settings::TrimSpace(line);
    if (entry.empty()) continue;
    std::optional<IPNetwork> net;
    if (entry.find('/') == std::string_view::npos) {
      if (auto addr = rulesfilter::ParseIPAddress(entry)) {
        // Unmapping has to come before the choice of length: a mapped IPv4 address must get 32 and
        // not 128.
        const IPAddress a = rulesfilter::UnmapIPv4(*addr);
        net = IPNetwork{a, a.v6 ? 128 : 32};
      }
    } else {
      net = rulesfilter::ParseIPNetwork(entry);
    }
    if (!net) {
      LError(nullptr, "Invalid IP/CIDR in IP Reputation file:", entry);
      return false;
    }
    const IPNetwork n = rulesfilter::UnmapIPv4(*net);
    treeMetaDataType value;
    // A lookup returns only the longest matching prefix, so this entry will hide the country
    // network around it. Its country data is therefore copied in: if a blocked country holds a /8
    // and the list names a /24 inside it, a client in the /24 hits one entry that says both.
    if (const treeMetaDataType* holder = tree.LongestCovering(n); holder && holder->blockedCountry) {
      value.countryID = holder->countryID;
      value.countryCode = holder->countryCode;
      value.countryName = holder->countryName;
      value.blockedCountry = true;
    }
    value.badIPReputation = true;
    tree.Insert(n, std::move(value));
  }
  LError(nullptr, "Read IP Reputation file successfully");
  return true;
}

const std::shared_ptr<const IpReputationStateType>& IpReputationState() { return g_state.forThread(); }

bool ipReputationInit() { return true; }

// Works on a copy of the state in force, so requests see either the old state or the finished new
// one. Answers false only when the address list is enabled and cannot be read; a geo failure is
// logged and does not change the answer.
bool ipReputationGlobalPolicyUpdate(const SystemPolicyObject& global) {
  const StatePtr old = g_state.load();
  auto next = std::make_shared<IpReputationStateType>(*old);

  // Step 1: the reputation action and rule id.
  if (const json::value* rep = global.AppConfig.if_contains("ip_reputation"); !rep) {
    LError(nullptr, "No IP Reputation in config, for getting bad reputation blocking");
    next->ipReputationAction = ModuleAction::Ignore;
  } else if (const json::object* obj = rep->if_object()) {
    if (auto action = Text(*obj, "action", "ip_reputation")) {
      next->ipReputationAction = GetPolicyActionStringToAction(*action, true);
      // Set to the default first, so that an id from an earlier update does not live on once
      // "policyruleid" is gone from the policy.
      next->ipReputationRuleID = kDefaultIpReputationRuleID;
      if (auto id = Text(*obj, "policyruleid", "ip_reputation")) next->ipReputationRuleID = RuleIdOrZero(*id);
    } else {
      next->ipReputationAction = ModuleAction::Ignore;
    }
  } else {
    if (!rep->is_null()) LError(nullptr, "ip_reputation is not an object, ignoring it: ", PolicyValueText(*rep));
    next->ipReputationAction = ModuleAction::Ignore;
  }

  // Step 2: where the files are.
  const std::string local_dir =
      KeyOr(global, "global.localpolicydir", "/policies/active/", "Local policy dir not present in policy, assuming default");
  // With all defaults this gives /policies/active/ipreputation/ip_blacklist.data.
  const std::string list_path =
      local_dir +
      KeyOr(global, "global.remotepolicycomponenturls.ipblacklist.dirname", "ipreputation/",
            "IP Reputation policy dir not present in policy, assuming default") +
      KeyOr(global, "global.remotepolicycomponenturls.ipblacklist.filename", "ip_blacklist.data",
            "IP Reputation policy filename not present in policy, assuming default");

  // Steps 3 to 5: a new tree, the blocked countries first.
  auto tree = std::make_shared<IPReputationTree>();
  // Only the exact text "yes" enables the step. A missing key compares unequal and so means
  // disabled.
  if (global.GetVal("global.geo_location.enabled") == std::optional<std::string_view>("yes")) {
    // `ok` is left alone on failure, so the list is still read and the tree goes into force with
    // whatever country networks it received.
    if (geoIPPolicyUpdate(global, local_dir, *next, *tree)) {
      LError(nullptr, "geo IP Policy Update completed");
    } else {
      LError(nullptr, "geo IP update failed. returning");
    }
  } else {
    LInfo(nullptr, "Geo Location disabled by policy");
  }

  bool ok = true;
  // A disabled list counts as success. The new tree then holds country networks at most and
  // replaces the old one, so addresses listed earlier stop matching.
  if (global.GetVal("global.ip_reputation.enabled") != std::optional<std::string_view>("yes")) {
    LInfo(nullptr, "IP Reputation disabled by policy");
  } else if (readIPReputationFile(list_path, *tree)) {
    LError(nullptr, "IP Reputation Policy Update completed");
  } else {
    LError(nullptr, "There was an error processing IP Reputation File");
    ok = false;
  }
  if (ok) {
    // Once published, the tree is shared with the request threads, so it is frozen before it goes
    // into the state. When the list failed this is skipped, and `next` keeps the tree pointer it
    // copied from the old state.
    tree->Freeze();
    next->ipTree = std::move(tree);
  }
  // The actions and rule ids of this update hold even when the list failed
  // and the tree in force stays.
  next->ipReputationAuditText = IpReputationAuditText(next->ipReputationRuleID);
  // The rule ids are set before the state is published, so an alert raised from the new state does
  // not run ahead of them.
  SetReputationRuleIds({next->ipReputationRuleID, next->geoLocationRuleID});
  Publish(std::move(next));
  return ok;
}

// Reads the application's two switches. A section that is missing or not an object turns its check
// off, and so does any "enabled" value other than the text "yes": a JSON true does not count.
IpGeoReputationPerAppPolicyObjType ipReputationAppPolicyUpdate(const SystemPolicyObject& app) {
  IpGeoReputationPerAppPolicyObjType out;
  auto enabled = [&](std::string_view key, std::string_view disabled_line) {
    const json::value* v = app.AppConfig.if_contains(key);
    LError(nullptr, "policy.AppConfig[", key, "]:", v ? PolicyValueText(*v) : std::string("<nil>"));
    const json::object* obj = v ? v->if_object() : nullptr;
    if (!obj) return false;
    const json::value* e = obj->if_contains("enabled");
    const bool on = e && e->is_string() && e->get_string() == "yes";
    if (!on) LError(nullptr, disabled_line, app.AppName);
    return on;
  };
  out.IpReputationEnabled = enabled("ip_reputation", "IP Reputation is disabled in policy for app:");
  out.GeoLocationEnabled = enabled("geo_location", "GeoIP is disabled in policy for app:");
  return out;
}

// Answers {2, entry} for a hit and {0, nullptr} for everything else, including a missing tree and
// a source address that does not parse. The entry belongs to the tree in `state`, so the caller
// must keep that state while using it.
std::pair<int, const treeMetaDataType*> actionGeoIP(const NormalizedMsgInfo& rec, const IpReputationStateType& state) {
  if (!state.ipTree) {
    LError(&rec, "ipRadix Tree is nil");
    Inc(IPReputationStats.RadixTreeReadError);
    return {0, nullptr};
  }
  auto addr = rulesfilter::ParseIPAddress(rec.DownstreamL3L4.SourceIP);
  if (!addr) return {0, nullptr};
  const treeMetaDataType* v = state.ipTree->LongestMatch(rulesfilter::UnmapIPv4(*addr));
  if (!v) return {0, nullptr};
  LTrace(&rec, "Action taken due to country: ", v->countryName, " IP Reputation: ", v->badIPReputation,
         " Blocked country: ", v->blockedCountry);
  // Counted before the application's switches are looked at, so a client from a blocked country
  // shows up here even where the geo check is off.
  if (v->blockedCountry && !v->countryName.empty()) GeoIPCountryStats.Hit(v->countryName);
  return {2, v};
}

// Depends on the rule id alone, so the global update builds it once and each alert takes a copy.
std::string IpReputationAuditText(uint64_t ruleID) {
  return "ModSecurity: Warning. Client IP in IP Reputation Blacklist [id \"" + std::to_string(ruleID) +
         "\"] [rev \"\"] [msg \"Client IP has a Bad IP Reputation\"] [data \"\"] [severity \"1\"] [ver \"\"]";
}

// The operator's country list is fixed wording and does not follow the configured countries; only
// the client's country code and the rule id vary.
std::string GeoLocationAuditText(uint64_t ruleID, std::string_view countryCode) {
  static constexpr std::string_view kHead =
      "ModSecurity: Warning. Matched \"Operator `Within' with parameter `UA ID YU LT EG RO BG TR RU PK MY CN' "
      "against variable `GEO:COUNTRY_CODE' (Value: `";
  static constexpr std::string_view kMid = "' ) [id \"";
  static constexpr std::string_view kTail =
      "\"] [rev \"\"] [msg \"Client IP is from a HIGH Risk Country Location\"] [data \"\"] [severity \"1\"] "
      "[ver \"\"]";
  // Built per hit: one allocation.
  char id[24];
  // A 64-bit number has at most 20 digits, so the 24-byte buffer cannot run out and the error code
  // needs no check.
  const auto id_end = std::to_chars(id, id + sizeof id, ruleID).ptr;
  std::string out;
  out.reserve(kHead.size() + countryCode.size() + kMid.size() + static_cast<size_t>(id_end - id) + kTail.size());
  out.append(kHead).append(countryCode).append(kMid).append(id, id_end).append(kTail);
  return out;
}

// Appends one finding, so a request that hits both the list and a blocked country can get two.
// Each carries the action of its own check, which may differ from the module's final vote.
void ipReputationRaiseAlert(NormalizedMsgInfo& rec, ModuleAction action, uint64_t ruleID, std::string auditText) {
  WAFMatchedRuleType f;
  f.ModsecRuleID = ruleID;
  f.PolicyRuleID = ruleID;
  f.RuleDecision = kRuleDecisionIpReputation;
  f.Action = action;
  f.AuditLog = std::move(auditText);
  rec.WAFMatchedRules.push_back(std::move(f));
  LDebug(&rec, "Inserted ipReputation Rule alert #", ruleID);
  LDebug(&rec, "Action is : ", GetPolicyActionToString(action));
}

// Turns the hit for the client address into alerts and one vote. The list is judged first, then
// the country, each only if the application has it enabled, and a hit that is switched off is just
// counted. Without a valid request, an application policy or a hit, the answer is Ignore.
ModuleReturn ipReputationDataHandler(NormalizedMsgInfo& rec, const IpGeoReputationPerAppPolicyObjType* app) {
  ModuleReturn r;
  r.action = ModuleAction::Ignore;
  if (!rec.ValidHTTPReq || !app) return r;
  if (!app->IpReputationEnabled && !app->GeoLocationEnabled) {
    Inc(IPReputationStats.IpCheckAppDisabled);
    return r;
  }
  // `value` below points into the tree of this state, so neither is kept beyond the call.
  const StatePtr& state = IpReputationState();
  auto [found, value] = actionGeoIP(rec, *state);
  if (found != 2 || !value) return r;

  ModuleAction ip = ModuleAction::Ignore;
  const bool listed = value->badIPReputation && app->IpReputationEnabled;
  if (value->badIPReputation) {
    if (!app->IpReputationEnabled) {
      Inc(IPReputationStats.IpRepAlertIgnoredDisabled);
    } else {
      ip = state->ipReputationAction;
      if (ip == ModuleAction::Log) Inc(IPReputationStats.IPReputationLogCount);
      if (IsBlockingAction(ip)) Inc(IPReputationStats.IPReputationBlockCount);
      // Any other action raises no alert, but it still becomes the list's vote.
      if (ip == ModuleAction::Log || IsBlockingAction(ip)) {
        ipReputationRaiseAlert(rec, ip, state->ipReputationRuleID, state->ipReputationAuditText);
      }
    }
  }
  ModuleAction vote = ip;
  if (value->blockedCountry) {
    if (!app->GeoLocationEnabled) {
      Inc(IPReputationStats.GeoAlertIgnoredDisabled);
    } else {
      const ModuleAction g = state->geoLocationAction;
      // An address on the list votes by the list, unless the list is off
      // for the application: then the country decides alone.
      const ModuleAction rep = listed ? ip : g;
      if (g == ModuleAction::Log) Inc(IPReputationStats.GeoIPLogCount);
      if (IsBlockingAction(g)) Inc(IPReputationStats.GeoIPBlockCount);
      if (g == ModuleAction::Log || IsBlockingAction(g)) {
        ipReputationRaiseAlert(rec, g, state->geoLocationRuleID,
                               GeoLocationAuditText(state->geoLocationRuleID, value->countryCode));
      }
      // A blocking country action overrides the list only where the list says Log or SkipAndBlock.
      // List Log with country Block gives Block, and so does list SkipAndBlock with country Block.
      // List Ignore with country Block stays Ignore, though the country alert above was raised.
      // With the list off or no list hit, `rep` equals `g` and the result is the country's action.
      vote = IsBlockingAction(g) && (rep == ModuleAction::Log || rep == ModuleAction::SkipAndBlock) ? g : rep;
    }
  }
  LDebug(&rec, "IP Reputation module action is: ", vote);
  r.action = vote;
  return r;
}

void RegisterIpReputationModule() {
  ModuleSlots slots;
  slots.init = ipReputationInit;
  slots.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
                  const ModulePolicyObjType& appPolicy) {
    // The result may be null, in which case the handler answers Ignore.
    auto app = PolicyObjAs<IpGeoReputationPerAppPolicyObjType>(appPolicy.PolicyObj);
    return ipReputationDataHandler(rec, app.get());
  };
  slots.policy = [](const SystemPolicyObject& app, const ModulePolicyInfoType&) {
    // An application update cannot fail: sections that are missing or malformed simply leave their
    // switch off.
    PolicyUpdateResult r;
    r.ok = true;
    r.obj.PolicyObj = std::make_shared<const IpGeoReputationPerAppPolicyObjType>(ipReputationAppPolicyUpdate(app));
    r.obj.Info.Updated = std::chrono::system_clock::now();
    return r;
  };
  slots.globalPolicy = [](const SystemPolicyObject& global) {
    // A false here reports the failed list, although the new actions and rule ids are already in
    // force by then.
    return PolicyUpdateResult{ipReputationGlobalPolicyUpdate(global), {}};
  };
  slots.timer = [] {};
  slots.dump = [] {};
  slots.policyJson = [](const std::any& obj) -> boost::json::value {
    auto app = PolicyObjAs<IpGeoReputationPerAppPolicyObjType>(obj);
    // Without a policy of this module's type the dump is an empty object, not an error.
    if (!app) return boost::json::object();
    return boost::json::object{{"IpReputationEnabled", app->IpReputationEnabled},
                               {"GeoLocationEnabled", app->GeoLocationEnabled}};
  };
  RegisterModuleSlots(ModulesID::IPReputation, std::move(slots));
}

// The state and the rule ids are kept in separate places, so both have to be reset; otherwise the
// ids of one test would reach the next.
void ResetIpReputationForTest() {
  Publish(std::make_shared<const IpReputationStateType>());
  SetReputationRuleIds({});
}

}  // namespace dorrik
