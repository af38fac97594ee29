/*
 * Builds a set of rules from the rule_filters section of a system policy and uses it to find the
 * application and action for a record. An update fills a new set, sorts its lists by priority,
 * compiles the patterns into a shared index and then publishes the result. A lookup tries
 * composites, then URI routes, then header and address rules, and stops at the first match. Where
 * the index is absent or cannot answer for a text, the rules' own regexes decide.
 */
#include "pipeline/rulesfilter/rules_filter.h"

#include <algorithm>

#include <boost/json.hpp>

#include "core/config/published.h"
#include "core/config/regex.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "pipeline/modules/registry.h"
#include "pipeline/rulesfilter/rule_pattern_set.h"
#include "record/metadata/location_readers.h"
#include "record/normalize/canonical.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// Every pattern of a set compiled into one matcher per text the rules look
// at. Owners are indices into the set's Composites (hosts, URIs) or Rules
// (headers).
struct RuleFilterMatchIndex {
  // Owner i is set.Composites[i], in the order the list had when BuildIndex ran. Hosts and URIs
  // need separate matchers because they are different texts.
  RulePatternSet composite_hosts;
  RulePatternSet composite_uris;
  struct HeaderGroup {
    std::string name;  // canonical header name
    RulePatternSet patterns;
  };
  std::vector<HeaderGroup> headers;
  std::vector<int> group_of_rule;  // by Rules index; -1 for rules that match no header
};

namespace {

namespace json = boost::json;
using SetPtr = std::shared_ptr<const ruleFilterSet>;

// The set in force.
Published<ruleFilterSet>& Active() {
  static Published<ruleFilterSet> slot(
      std::make_shared<const ruleFilterSet>(ruleFilterSet{{}, {}, NewURIRouter(), nullptr}));
  return slot;
}
// Version of the document last built. Reset returns it to 0, so a document resent with the same
// non-zero version after a reset is built again.
std::atomic<double> g_version{0};

void Publish(SetPtr set) { Active().store(std::move(set)); }

// Puts an empty set in force and forgets the version with it; every exit of the policy update that
// drops the rules goes through here.
void Reset(std::shared_ptr<URIRouter> router) {
  Publish(std::make_shared<const ruleFilterSet>(ruleFilterSet{{}, {}, std::move(router), nullptr}));
  g_version.store(0, std::memory_order_relaxed);
}

// The texts of an optional list member; non-text elements are left out.
std::vector<std::string> TextList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// Boost.JSON keeps 10 as an integer and 10.0 as a double; turning both into double lets versions
// and priorities compare whatever their spelling. A number in quotes gives nullopt.
std::optional<double> Number(const json::value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return std::nullopt;
}

// Checks the members every entry shares; false (after a log line) for an
// entry to leave out.
bool ReadCommon(const json::value& entry, std::string_view what, RuleFilterConfigType& rule, bool loc_required) {
  if (!entry.is_object()) {
    LError(nullptr, "rulesFilterPolicyUpdate: ", what, " entry is not an object, skipping:", json::serialize(entry));
    return false;
  }
  const auto& o = entry.as_object();
  auto bad = [&](std::string_view key) {
    LError(nullptr, "rulesFilterPolicyUpdate: ", what, " entry has an unusable '", key, "', skipping:",
           json::serialize(entry));
    return false;
  };
  const auto* loc = o.if_contains("loc");
  if (loc_required && (!loc || !loc->is_string())) return bad("loc");
  const auto* action = o.if_contains("action");
  if (!action || !action->is_string()) return bad("action");
  for (std::string_view key : {"application", "sub-location", "operator"}) {
    if (const auto* v = o.if_contains(key); v && !v->is_string()) return bad(key);
  }
  // Lower numbers are tried first, so a rule without a priority comes after those below 65535.
  // Fractions are kept: 1.5 sorts between 1 and 2.
  rule.Priority = 65535;
  if (const auto* p = o.if_contains("priority")) {
    auto n = Number(*p);
    if (!n) return bad("priority");
    rule.Priority = *n;
  }
  rule.ActionStr = std::string(action->as_string());
  rule.Action = GetPolicyActionStringToAction(rule.ActionStr, true);
  if (const auto* app = o.if_contains("application")) rule.IdentifiedApp = std::string(app->as_string());
  return true;
}

void BuildRule(const json::value& entry, std::vector<RuleFilterPtr>& rules, URIRouter& router) {
  LErrorf(nullptr, "Rule: %+v", json::serialize(entry));
  auto rule = std::make_shared<RuleFilterConfigType>();
  if (!ReadCommon(entry, "filters", *rule, true)) return;
  const auto& o = entry.as_object();
  rule->Location = metaDataLocationStringToType(o.at("loc").as_string());
  // Expr keeps the elements as they came, non-text ones included, for the JSON dump; the matchers
  // are built from the text-only list below.
  if (const auto* e = o.if_contains("expr"); e && e->is_array()) rule->Expr.assign(e->as_array().begin(), e->as_array().end());
  const std::vector<std::string> exprs = TextList(o, "expr");
  const json::value* sub = o.if_contains("sub-location");
  switch (rule->Location) {
    case MetaDataLocation::UpstreamIP:
      for (const auto& text : exprs) {
        std::string err = rule->IPRadixTree.Insert(text);
        if (!err.empty()) LError(nullptr, "rulesFilterPolicyUpdate: failed to insert ip prefix:", text, " err:", err);
      }
      if (sub) rule->SubLocation = std::string(sub->as_string());
      rules.push_back(std::move(rule));
      return;
    case MetaDataLocation::RequestHeader:
      for (const auto& text : exprs) {
        if (text.empty()) continue;
        // Lowered before the rewrite: "API-*" becomes "api-*" and then "^api-". A plain "gw" stays
        // as it is and is found anywhere in the value.
        const std::string lowered = settings::ToLower(text);
        std::string rewritten = RewriteRulePattern(lowered, false);
        std::string err;
        auto re = CompileQuietRegex(rewritten, &err);
        if (!re) {
          LError(nullptr, "rulesFilterPolicyUpdate: invalid expr pattern:", lowered, " err:", err);
          continue;
        }
        // Both lists must grow together: rulesFilterRegexMatch uses one index for the regex and
        // for the text it logs.
        rule->Regex.push_back(std::move(re));
        rule->DebugRegexStr.push_back(std::move(rewritten));
      }
      if (sub) rule->SubLocation = CanonicalHeaderName(sub->as_string());
      if (rule->Regex.empty()) {
        LError(nullptr, "rulesFilterPolicyUpdate: REQUEST_HEADER rule has no valid patterns, skipping app:",
               rule->IdentifiedApp);
        return;
      }
      rules.push_back(std::move(rule));
      return;
    case MetaDataLocation::RequestURI: {
      // One route per text, all given the same rule object, so hits on any of them add up in one
      // counter. The rule does not go into `rules`; only the router can find it.
      RuleFilterPtr shared = rule;
      for (const auto& text : exprs) router.AddRoute(text, shared->IdentifiedApp, shared->Action, shared);
      return;
    }
    default:
      return;
  }
}

void BuildComposite(const json::value& entry, std::vector<RuleFilterPtr>& composites) {
  if (entry.is_object()) {
    const auto* loc = entry.as_object().if_contains("loc");
    if (!loc || !loc->is_string() || settings::ToLower(loc->as_string()) != "composite") {
      LError(nullptr, "rulesFilterPolicyUpdate: composite_filters entry has unexpected loc, skipping:",
             loc ? json::serialize(*loc) : std::string("<nil>"));
      return;
    }
  }
  auto rule = std::make_shared<RuleFilterConfigType>();
  if (!ReadCommon(entry, "composite_filters", *rule, false)) return;
  const auto& o = entry.as_object();
  rule->Location = MetaDataLocation::Composite;
  if (rule->IdentifiedApp.empty()) {
    LError(nullptr, "rulesFilterPolicyUpdate: COMPOSITE rule missing 'application' field, skipping");
    return;
  }
  rule->Operator = "AND";
  if (const auto* op = o.if_contains("operator")) {
    rule->Operator = std::string(op->as_string());
    for (char& c : rule->Operator) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  rule->SubLocation = "Host";
  for (const auto& text : TextList(o, "host-expr")) {
    if (text.empty()) continue;
    const std::string lowered = settings::ToLower(text);
    std::string err;
    // Host patterns are lowered and a plain one may match anywhere: "gw" finds "api-gw". URI
    // patterns below keep their case, and a plain one must be the whole URI: "/login" becomes
    // "^/login$".
    auto re = CompileQuietRegex(RewriteRulePattern(lowered, false), &err);
    if (!re) {
      LError(nullptr, "rulesFilterPolicyUpdate: invalid host pattern:", lowered, " err:", err);
      continue;
    }
    rule->HostRegex.push_back(std::move(re));
  }
  for (const auto& text : TextList(o, "uri-expr")) {
    if (text.empty()) continue;
    std::string err;
    auto re = CompileQuietRegex(RewriteRulePattern(text, true), &err);
    if (!re) {
      LError(nullptr, "rulesFilterPolicyUpdate: invalid URI pattern:", text, " err:", err);
      continue;
    }
    rule->URIRegex.push_back(std::move(re));
  }
  if (rule->HostRegex.empty() && rule->URIRegex.empty()) {
    LError(nullptr, "rulesFilterPolicyUpdate: COMPOSITE rule has no valid patterns, skipping:", rule->IdentifiedApp);
    return;
  }
  // An empty list never matches, so an AND rule lacking one could not hit; for OR, one list is
  // enough.
  if (rule->Operator == "AND" && (rule->HostRegex.empty() || rule->URIRegex.empty())) {
    LError(nullptr, "rulesFilterPolicyUpdate: COMPOSITE AND rule requires both host-expr and uri-expr, skipping:",
           rule->IdentifiedApp);
    return;
  }
  composites.push_back(std::move(rule));
}

// The set's patterns, compiled together; the patterns are the texts the
// rules' own RE2 objects were built from, so each answers as it does alone.
std::shared_ptr<const RuleFilterMatchIndex> BuildIndex(const ruleFilterSet& set) {
  auto index = std::make_shared<RuleFilterMatchIndex>();
  // One failure anywhere drops the whole index. A pattern missing from it would read as a miss,
  // whereas without an index the lookup runs each rule's own regexes.
  bool ok = true;
  for (size_t i = 0; i < set.Composites.size(); ++i) {
    const auto owner = static_cast<uint32_t>(i);
    for (const auto& re : set.Composites[i]->HostRegex) ok = index->composite_hosts.Add(re->pattern(), owner) && ok;
    for (const auto& re : set.Composites[i]->URIRegex) ok = index->composite_uris.Add(re->pattern(), owner) && ok;
  }
  // -1 sends a rule to MatchesRule. For rules on User-Agent, an address and User-Agent again, the
  // result is {0, -1, 0} with one group.
  index->group_of_rule.assign(set.Rules.size(), -1);
  for (size_t i = 0; i < set.Rules.size(); ++i) {
    const RuleFilterConfigType& rule = *set.Rules[i];
    if (rule.Location != MetaDataLocation::RequestHeader) continue;
    size_t g = 0;
    while (g < index->headers.size() && index->headers[g].name != rule.SubLocation) ++g;
    if (g == index->headers.size()) index->headers.push_back({rule.SubLocation, RulePatternSet()});
    index->group_of_rule[i] = static_cast<int>(g);
    for (const auto& re : rule.Regex) ok = index->headers[g].patterns.Add(re->pattern(), static_cast<uint32_t>(i)) && ok;
  }
  // Compile closes a matcher to further Adds, so it comes after the loops. A matcher without
  // patterns compiles too, so a policy without composites keeps its index.
  ok = index->composite_hosts.Compile() && ok;
  ok = index->composite_uris.Compile() && ok;
  for (auto& group : index->headers) ok = group.patterns.Compile() && ok;
  if (!ok) {
    LError(nullptr, "rulesFilterPolicyUpdate: patterns could not be combined, trying them one by one");
    return nullptr;
  }
  return index;
}

// Tries one rule alone: address rules, and header rules the index did not answer. An absent header
// is a miss. URI rules do not come here, since they sit in the router.
bool MatchesRule(const RuleFilterConfigType& rule, const NormalizedMsgInfo& rec) {
  if (rule.Location == MetaDataLocation::RequestHeader) {
    const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, rule.SubLocation);
    return v && rulesFilterRegexMatch(rule, *v);
  }
  if (rule.Location == MetaDataLocation::UpstreamIP) return rule.IPRadixTree.Contains(rec.UpstreamL3L4.DestIP);
  return false;
}

}  // namespace

// Turns star notation into a regex to search for: "*gw*" gives "gw", "*gw" gives "gw$", "gw*"
// gives "^gw". Only a star at either end is special; the rest passes unescaped, so "a.b" keeps its
// regex dot. A plain text is anchored at both ends only when whole_when_plain is set.
std::string RewriteRulePattern(std::string_view p, bool whole_when_plain) {
  const bool lead = !p.empty() && p.front() == '*';
  const bool trail = !p.empty() && p.back() == '*';
  // The size check keeps a lone "*" out of this branch; it becomes "$" below, which is found in
  // any text. "**" leaves an empty pattern, with the same effect.
  if (p.size() > 1 && lead && trail) return std::string(p.substr(1, p.size() - 2));
  if (lead) return std::string(p.substr(1)) + "$";
  if (trail) return "^" + std::string(p.substr(0, p.size() - 1));
  if (whole_when_plain) return "^" + std::string(p) + "$";
  return std::string(p);
}

double RuleFilterConfigVersion() { return g_version.load(std::memory_order_relaxed); }

const std::shared_ptr<const ruleFilterSet>& ActiveRuleFilterSet() { return Active().forThread(); }

bool initRulesFilter() {
  Reset(NewURIRouter());
  return true;
}

ModuleReturn rulesFilterDataHandler(const NormalizedMsgInfo& rec) {
  ModuleReturn r;
  r.action = (!rec.IdentifiedApp.empty() && static_cast<int>(rec.AppAction) > 0) ? rec.AppAction : ModuleAction::Log;
  return r;
}

// Returns true on each path, even for an unusable document, which replaces the active rules with
// an empty set. Only an unchanged version leaves the active set alone. Routes go into a new
// router, so the one in force is not touched meanwhile.
bool rulesGlobalFilterPolicyUpdate(const SystemPolicyObject& global) {
  std::shared_ptr<URIRouter> router = NewURIRouter();
  const json::value* rf = global.AppConfig.if_contains("rule_filters");
  if (!rf) {
    LError(nullptr, "rulesFilterPolicyUpdate: rule_filters not present");
    Reset(router);
    return true;
  }
  if (!rf->is_object()) {
    LError(nullptr, "rule_filters NULL!!!!");
    Reset(router);
    return true;
  }
  const json::object& cfg = rf->as_object();
  // Only the text "no" switches the rules off; a missing member or another value leaves them on.
  if (const auto* en = cfg.if_contains("enabled"); en && en->is_string() && en->as_string() == "no") {
    LError(nullptr, "rulesFilterPolicyUpdate: disabled");
    Reset(router);
    return true;
  }
  const auto* vv = cfg.if_contains("version");
  std::optional<double> version = vv ? Number(*vv) : std::nullopt;
  if (!version) {
    LError(nullptr, "rulesFilterPolicyUpdate: Version not available");
    Reset(router);
    return true;
  }
  LErrorf(nullptr, "Version  %+v", *version);
  if (*version == g_version.load(std::memory_order_relaxed)) {
    LError(nullptr, "rulesFilterPolicyUpdate: already at latest");
    return true;
  }
  // Stored ahead of the check on filters, where Reset takes it back to 0. Version 7 without
  // filters thus leaves an empty set, and version 7 sent again with filters is still built.
  g_version.store(*version, std::memory_order_relaxed);
  const auto* filters = cfg.if_contains("filters");
  if (!filters || !filters->is_array()) {
    LError(nullptr, "rulesFilterPolicyUpdate: filters not present");
    Reset(router);
    return true;
  }
  auto set = std::make_shared<ruleFilterSet>();
  for (const auto& entry : filters->as_array()) BuildRule(entry, set->Rules, *router);
  if (const auto* comps = cfg.if_contains("composite_filters"); comps && comps->is_array()) {
    for (const auto& entry : comps->as_array()) BuildComposite(entry, set->Composites);
  }
  auto by_priority = [](const RuleFilterPtr& a, const RuleFilterPtr& b) { return a->Priority < b->Priority; };
  // Lookups stop at the first match, so order decides; equal priorities keep the document's order.
  // Priorities compare only within a list: a composite of priority 100 is still tried before a
  // header rule of priority 1.
  std::stable_sort(set->Rules.begin(), set->Rules.end(), by_priority);
  std::stable_sort(set->Composites.begin(), set->Composites.end(), by_priority);
  set->URIRouter = std::move(router);
  // Must follow the sorts, since the index numbers rules by position and a later sort would credit
  // hits to the wrong rules. It must precede Publish, after which lookups may read the set.
  set->Index = BuildIndex(*set);
  Publish(std::move(set));
  std::string blob = "{Version:";
  text::AppendFloat(blob, g_version.load(std::memory_order_relaxed));
  blob.push_back('}');
  LErrorf(nullptr, "rulesFilterPolicyUpdate: filters:%+v", blob);
  return true;
}

// An empty text never matches, even with a pattern such as "$" that would be found in it.
// RulePatternSet::Match keeps the same rule, so both ways agree.
bool rulesFilterRegexMatchSlice(const std::vector<std::unique_ptr<const re2::RE2>>& patterns, std::string_view text) {
  if (text.empty()) return false;
  for (const auto& re : patterns) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

bool rulesFilterRegexMatch(const RuleFilterConfigType& rule, std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < rule.Regex.size(); ++i) {
    if (re2::RE2::PartialMatch(text, *rule.Regex[i])) {
      LTrace(nullptr, "Matched Expr--> ", rule.DebugRegexStr[i]);
      return true;
    }
  }
  return false;
}

namespace {

// Hit flags of the combined matchers, kept per thread so that a record
// allocates nothing; cleared for each record.
struct MatchScratch {
  std::vector<uint8_t> host, uri, header;
  std::vector<uint8_t> group_state;  // per header group: 0 not looked at, 1 matched by the set, 2 try alone
};
MatchScratch& Scratch() {
  thread_local MatchScratch s;
  return s;
}
// The combined matchers only write ones, so flags left from the previous record would count as
// hits. The assign also gives the vector the room for every owner that Match requires.
void Clear(std::vector<uint8_t>& v, size_t n) { v.assign(n, 0); }

bool SliceHit(const std::vector<std::unique_ptr<const re2::RE2>>& patterns, std::string_view text,
              const std::vector<uint8_t>* hits, size_t i) {
  return hits ? (*hits)[i] != 0 : rulesFilterRegexMatchSlice(patterns, text);
}

}  // namespace

std::pair<std::string, ModuleAction> RulesFilterDetectAppAndAction(const NormalizedMsgInfo& rec) {
  const SetPtr& set = ActiveRuleFilterSet();
  if (!set) return {"", ModuleAction::Log};
  const RuleFilterMatchIndex* index = set->Index.get();
  MatchScratch& scratch = Scratch();
  if (!set->Composites.empty()) {
    static const std::string kHost = "Host";
    const std::string* host_value = FirstValue(rec.HTTPReq.CannonicalHeaders, kHost);
    // A record without a Host header gets an empty text, which matches no host pattern: an AND
    // rule then fails, while an OR rule can still hit through its URI.
    std::string_view host = host_value ? std::string_view(*host_value) : std::string_view{};
    const std::string_view uri = rec.HTTPReq.Uri;
    const std::vector<uint8_t>* host_hits = nullptr;
    const std::vector<uint8_t>* uri_hits = nullptr;
    if (index) {
      const size_t n = set->Composites.size();
      Clear(scratch.host, n);
      Clear(scratch.uri, n);
      if (index->composite_hosts.Match(host, scratch.host)) host_hits = &scratch.host;
      if (index->composite_uris.Match(uri, scratch.uri)) uri_hits = &scratch.uri;
    }
    for (size_t i = 0; i < set->Composites.size(); ++i) {
      const auto& rule = set->Composites[i];
      const bool h = SliceHit(rule->HostRegex, host, host_hits, i);
      bool match;
      if (rule->Operator == "OR") {
        match = h || SliceHit(rule->URIRegex, uri, uri_hits, i);
      } else {
        match = h && SliceHit(rule->URIRegex, uri, uri_hits, i);
      }
      if (match) {
        rule->Hit.fetch_add(1, std::memory_order_relaxed);
        LTrace(&rec, "Identified App: ", rule->IdentifiedApp);
        return {rule->IdentifiedApp, rule->Action};
      }
    }
  }
  if (!rec.HTTPReq.Uri.empty() && set->URIRouter) {
    RouteMatch m = set->URIRouter->Match(rec.HTTPReq.Uri);
    if (!m.application.empty()) {
      if (m.rule) m.rule->Hit.fetch_add(1, std::memory_order_relaxed);
      return {std::string(m.application), m.action};
    }
  }
  if (index) {
    // One flag vector serves all header groups: a rule belongs to at most one group, so the groups
    // write to different places.
    Clear(scratch.header, set->Rules.size());
    Clear(scratch.group_state, index->headers.size());
  }
  for (size_t i = 0; i < set->Rules.size(); ++i) {
    const RuleFilterConfigType& rule = *set->Rules[i];
    bool match;
    const int g = index ? index->group_of_rule[i] : -1;
    if (g < 0) {
      match = MatchesRule(rule, rec);
    } else {
      // The header's value runs through all of its rules' patterns once,
      // the first time one of its rules comes up.
      uint8_t& state = scratch.group_state[static_cast<size_t>(g)];
      // An absent header also ends in state 1: the empty text is answered without hits, and the
      // group's other rules miss without another look. If an earlier rule matches, the header is
      // not scanned at all.
      if (state == 0) {
        const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, rule.SubLocation);
        state = index->headers[static_cast<size_t>(g)].patterns.Match(v ? std::string_view(*v) : std::string_view{},
                                                                        scratch.header)
                    ? 1
                    : 2;
      }
      // In state 2 this group has written no flags, as a failing Match returns before setting
      // them, so the rule's own regexes decide.
      match = state == 1 ? scratch.header[i] != 0 : MatchesRule(rule, rec);
      // Runs the regexes again just for their trace line and ignores the result; the level check
      // spares that extra pass when tracing is off.
      if (match && state == 1 && log::Enabled(log::Level::Trace)) {
        const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, rule.SubLocation);
        if (v) rulesFilterRegexMatch(rule, *v);  // names the pattern that matched
      }
    }
    if (match) {
      rule.Hit.fetch_add(1, std::memory_order_relaxed);
      LTrace(&rec, "Identified App: ", rule.IdentifiedApp);
      return {rule.IdentifiedApp, rule.Action};
    }
  }
  return {"", ModuleAction::Log};
}

namespace {

// Expr and DebugRegexStr come out empty for composites, as BuildComposite fills neither. Hit is a
// snapshot, since lookups may be counting meanwhile.
json::object RuleFilterConfigToJson(const RuleFilterConfigType& r) {
  json::array expr(r.Expr.begin(), r.Expr.end());
  json::array debug;
  for (const auto& s : r.DebugRegexStr) debug.emplace_back(s);
  return {{"Priority", r.Priority},
          {"Location", static_cast<int>(r.Location)},
          {"SubLocation", r.SubLocation},
          {"IdentifiedApp", r.IdentifiedApp},
          {"Action", static_cast<int32_t>(r.Action)},
          {"ActionStr", r.ActionStr},
          {"Expr", std::move(expr)},
          {"DebugRegexStr", std::move(debug)},
          {"Hit", r.Hit.load(std::memory_order_relaxed)},
          {"Operator", r.Operator}};
}

json::array RuleListJson(const std::vector<RuleFilterPtr>& rules) {
  json::array a;
  for (const auto& r : rules) {
    if (r) a.emplace_back(RuleFilterConfigToJson(*r));
  }
  return a;
}

}  // namespace

json::object RuleFilterSetToJson(const ruleFilterSet& set) {
  json::object o;
  o["Rules"] = RuleListJson(set.Rules);
  o["Composites"] = RuleListJson(set.Composites);
  // The router's dump is text; parsing it nests it as JSON instead of a quoted string, and a dump
  // that does not parse leaves {}. URI rules show up only here, not under Rules.
  json::value router = json::object();
  if (set.URIRouter) {
    json::error_code ec;
    json::value parsed = json::parse(URIRouterDumpJson(*set.URIRouter), ec);
    if (!ec) router = std::move(parsed);
  }
  o["URIRouter"] = std::move(router);
  return o;
}

void RegisterRulesFilterModule() {
  ModuleSlots slots;
  slots.init = initRulesFilter;
  slots.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return rulesFilterDataHandler(rec);
  };
  // The update's result is not passed on: it is true on each path, and unusable entries are only
  // logged.
  slots.globalPolicy = [](const SystemPolicyObject& global) {
    rulesGlobalFilterPolicyUpdate(global);
    return PolicyUpdateResult{true, {}};
  };
  slots.timer = [] {};
  RegisterModuleSlots(ModulesID::RulesFilter, std::move(slots));
}

}  // namespace dorrik
