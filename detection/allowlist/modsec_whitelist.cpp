/*
 * Builds a firewall allow list from an application's "waf" policy and answers whether a finding is
 * excused by it. ModsecWhitelistConfigInit fills a new ModsecWhitelist; parameter and value
 * expressions arrive as base64 pieces and become compiled regexes kept per API, with "*" standing
 * for every API. The checks for one rule, API, header, parameter or value hold the list's Lock
 * shared during the lookup, and on a hit add to a WAFStats counter and write a trace line.
 * IsParamWhitelisted and IsValueWhitelisted take no lock, so their callers must hold it. Without a
 * list, nothing is excused.
 */
#include "detection/allowlist/modsec_whitelist.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <re2/re2.h>

#include "core/json/base64.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/policy/policy.h"
#include "core/stats/stats_records.h"
#include "record/body/urlencoded.h"
#include "record/findings.h"
#include "record/normalize/canonical.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

namespace json = boost::json;

// Returns true on every path: a value that is not a list, or an entry that is not a text, is
// logged and skipped, and the other entries still load. Names are stored as CanonicalHeaderName
// returns them, not as the policy spells them.
bool WhiteLoadWLHeader(WhitelistConfigType& wl, const json::value& value) {
  const json::array* list = value.if_array();
  if (!list) {
    LError(nullptr, "WhiteLoadWLHeader: expected a list, skipping: ", PolicyValueText(value));
    return true;
  }
  for (const auto& v : *list) {
    const json::string* s = v.if_string();
    if (!s) {
      LError(nullptr, "WhiteLoadWLHeader: skipping an entry that is not a text: ", PolicyValueText(v));
      continue;
    }
    std::string name = CanonicalHeaderName(*s);
    LError(nullptr, "WhiteLoadWLHeader: adding ", name);
    wl.Header.insert(std::move(name));
  }
  return true;
}

namespace {

// Joins the decoded pieces of each api into one regex and appends it to that api's list. Returns
// false only when a piece fails to decode; wrong JSON types and expressions that do not compile
// are skipped with the result still true. The text in who is more than a log prefix: exactly
// "WhiteLoadWLValues" switches on the extra log lines.
bool LoadExpressions(WhitelistConfigType::ExpressionLists& lists, const json::value& value, std::string_view who) {
  const bool values = who == "WhiteLoadWLValues";
  LError(nullptr, who, ": starting ");
  if (values) LError(nullptr, who, ": ", PolicyValueText(value));
  const json::object* obj = value.if_object();
  if (!obj) {
    LError(nullptr, who, ": expected an object, skipping: ", PolicyValueText(value));
    return true;
  }
  bool ok = true;
  for (const auto& kv : *obj) {
    const std::string_view api = kv.key();
    if (values) LError(nullptr, who, ": adding for api: ", api, "_paramList", PolicyValueText(kv.value()));
    const json::array* pieces = kv.value().if_array();
    if (!pieces) {
      LError(nullptr, who, ": expected a list for api: ", api, ", skipping: ", PolicyValueText(kv.value()));
      continue;
    }
    std::string pattern;
    for (const auto& p : *pieces) {
      const json::string* piece = p.if_string();
      if (!piece) {
        LError(nullptr, who, ": skipping an entry that is not a text: ", PolicyValueText(p));
        continue;
      }
      LError(nullptr, who, ": adding ", std::string_view(*piece), " for api: ", api);
      std::string decoded, err;
      if (!DecodeBase64Bounded(*piece, piece->size(), decoded, &err)) {
        LError(nullptr, who, ": Error converting from base64 ", std::string_view(*piece), " error: ", err);
        ok = false;
        continue;
      }
      LError(nullptr, who, ": converting from base64 ", std::string_view(*piece), " to: ", decoded);
      // Pieces become alternatives: "^id$" and "^page$" give "^id$|^page$". They compile as one,
      // so a single malformed piece drops all of the api's pieces in this load.
      if (!pattern.empty()) pattern.push_back('|');
      pattern += decoded;
    }
    // An empty regex would match every text, so an api with no usable piece must add nothing.
    if (pattern.empty()) continue;
    LError(nullptr, who, ": Compiling Regex: ", pattern);
    auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
    if (!re->ok()) {
      LError(nullptr, who, ": skipping an expression that does not compile: ", pattern, " error: ", re->error());
      continue;
    }
    auto it = lists.find(api);
    if (it == lists.end()) it = lists.emplace(std::string(api), std::vector<std::shared_ptr<const re2::RE2>>{}).first;
    it->second.push_back(std::move(re));
  }
  return ok;
}

bool AnyMatches(const WhitelistConfigType::ExpressionLists& lists, std::string_view api, std::string_view text) {
  // The api's own expressions are tried before those under "*", and one hit anywhere is enough.
  // PartialMatch is unanchored, so "id" also accepts "userid" unless the expression is written
  // "^id$".
  for (std::string_view key : {api, std::string_view("*")}) {
    auto it = lists.find(key);
    if (it == lists.end()) continue;
    for (const auto& re : it->second) {
      if (re2::RE2::PartialMatch(text, *re)) return true;
    }
  }
  return false;
}

}  // namespace

bool WhiteLoadWLParam(WhitelistConfigType& wl, const json::value& value) {
  return LoadExpressions(wl.Param, value, "WhiteLoadWLParam");
}

bool WhiteLoadWLValues(WhitelistConfigType& wl, const json::value& value) {
  return LoadExpressions(wl.Values, value, "WhiteLoadWLValues");
}

bool IsParamWhitelisted(const WhitelistConfigType* wl, std::string_view api, std::string_view name) {
  return wl && AnyMatches(wl->Param, api, name);
}

bool IsValueWhitelisted(const WhitelistConfigType* wl, std::string_view api, std::string_view value) {
  // A value over the limit is never excused, whatever the expressions say, and no regex runs on
  // it.
  if (!wl || value.size() > maxWhitelistValueLength) return false;
  return AnyMatches(wl->Values, api, value);
}

bool ModsecIsRuleIDWhitelisted(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& finding,
                               const ModsecWhitelist* wl) {
  if (!wl) return false;
  std::shared_lock g(wl->Lock);
  if (!IsRuleWhitelisted(wl->WL, finding.ModsecRuleID)) return false;
  Inc(WAFStats.BypassDueToRuleID);
  LTrace(&rec, "Rule id: ", finding.ModsecRuleID, " present in whitelist, bypassing by rule id");
  return true;
}

bool ModsecIsAPIRuleWhitelisted(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& finding,
                                const ModsecWhitelist* wl) {
  if (!wl) {
    LTrace(&rec, "ModsecIsAPIRuleWhitelisted: app policy not present");
    return false;
  }
  std::shared_lock g(wl->Lock);
  if (!IsAPIRuleWhitelisted(wl->WL, rec.APIString, finding.ModsecRuleID)) return false;
  Inc(WAFStats.BypassDueToAPIRule);
  LTrace(&rec, "API:", rec.APIString, "& Rule:", finding.ModsecRuleID, " present in whitelist, bypassing");
  return true;
}

bool ModsecIsAPIWhitelisted(const NormalizedMsgInfo& rec, const ModsecWhitelist* wl) {
  if (!wl) return false;
  std::shared_lock g(wl->Lock);
  if (!IsAPIWhitelisted(wl->WL, rec.APIString)) return false;
  Inc(WAFStats.BypassDueToAPI);
  LTrace(&rec, "API:", rec.APIString, " present in whitelist, bypassing");
  return true;
}

// disableHeaderParamWhitelisting turns off the header, parameter and value checks alike, and
// through the latter two ModsecIsMatchDataWhitelisted; the rule and API checks do not look at it.
bool ModsecIsHeaderWhitelisted(const NormalizedMsgInfo& rec, std::string_view name, const ModsecWhitelist* wl,
                               const ModsecWhitelistTestOptions& options) {
  if (options.disableHeaderParamWhitelisting || !wl) return false;
  std::shared_lock g(wl->Lock);
  if (!IsHeaderWhitelisted(wl->WL, name)) return false;
  Inc(WAFStats.HeaderByPass);
  LTrace(&rec, "ModsecIsHeaderWhitelisted: API:", rec.APIString, " header: ", name, " present in whitelist, bypassing");
  return true;
}

bool ModsecIsParamWhitelisted(const NormalizedMsgInfo& rec, std::string_view name, const ModsecWhitelist* wl,
                              const ModsecWhitelistTestOptions& options) {
  if (options.disableHeaderParamWhitelisting || !wl) return false;
  std::shared_lock g(wl->Lock);
  if (!IsParamWhitelisted(&wl->WL, rec.APIString, name)) {
    LTrace(&rec, "ModsecIsParamWhitelisted: API:", rec.APIString, " param: ", name, " NOT present in whitelist");
    return false;
  }
  Inc(WAFStats.ParamByPass);
  LTrace(&rec, "ModsecIsParamWhitelisted: API:", rec.APIString, " param: ", name, " present in whitelist, bypassing");
  return true;
}

namespace {

// Request values carry credentials: while the firewall hides matched
// values, trace lines show only how long a value is.
std::string ShownValue(std::string_view value, const ModsecWhitelistTestOptions& options) {
  if (!options.hideFieldValues) return MaskText(value);
  return "(hidden, " + std::to_string(value.size()) + " bytes)";
}

}  // namespace

bool ModsecIsValueWhitelisted(const NormalizedMsgInfo& rec, std::string_view value, const ModsecWhitelist* wl,
                              const ModsecWhitelistTestOptions& options) {
  if (options.disableHeaderParamWhitelisting || !wl) return false;
  std::shared_lock g(wl->Lock);
  if (!IsValueWhitelisted(&wl->WL, rec.APIString, value)) {
    LTrace(&rec, "ModsecIsValueWhitelisted: API:", rec.APIString, " value: ", ShownValue(value, options),
           " NOT present in whitelist");
    return false;
  }
  Inc(WAFStats.ValueByPass);
  LTrace(&rec, "ModsecIsValueWhitelisted: API:", rec.APIString, " value: ", ShownValue(value, options),
         " present in whitelist, bypassing");
  return true;
}

namespace {

// The distinct parameter names of a query; nothing when the query does
// not parse (a ";" or a bad escape anywhere).
std::optional<std::set<std::string>> QueryNames(std::string_view query) {
  std::string scratch;
  UrlEncodedViewPairs pairs;
  if (!ParseUrlEncodedViews(query, scratch, pairs).empty()) return std::nullopt;
  // The pairs are views, which may point into scratch, so the names are copied into strings that
  // outlive this call. The set keeps one of each: "a=1&b=2&a=3" gives a and b.
  std::set<std::string> names;
  for (const auto& [name, value] : pairs) names.emplace(name);
  return names;
}

bool IsWholeRequestVariable(brackwin::variables::RuleVariable v) {
  using namespace brackwin::variables;
  return v == QueryString || v == RequestLine || v == RequestUri || v == RequestUriRaw;
}

}  // namespace

// Excuses a match by its key or its value; a keyless match on the whole query, URI or request line
// is otherwise excused only if every parameter name in the query is whitelisted. With "a=1&b=2",
// whitelisting a alone is not enough. Holds no lock itself: each check it calls takes the lock and
// releases it.
bool ModsecIsMatchDataWhitelisted(const NormalizedMsgInfo& rec, const brackwinMatchData& datum,
                                  const ModsecWhitelist* wl, const ModsecWhitelistTestOptions& options) {
  if (ModsecIsParamWhitelisted(rec, datum.Key, wl, options) || ModsecIsValueWhitelisted(rec, datum.Value, wl, options)) {
    return true;
  }
  if (!datum.Key.empty() || !IsWholeRequestVariable(datum.Variable)) return false;
  if (rec.HTTPReq.Query.empty()) return false;
  // The URI and the request line also carry the path, which parameter names cannot vouch for, so
  // ".." anywhere in the raw URI refuses the excuse. QueryString holds no path and skips this
  // test.
  if (datum.Variable != brackwin::variables::QueryString &&
      rec.HTTPReq.RawUri.find("..") != std::string::npos) {
    return false;
  }
  auto names = QueryNames(rec.HTTPReq.Query);
  // A query that does not parse cannot be vouched for, and with no names the loop below would run
  // zero times and the answer would be true.
  if (!names || names->empty()) return false;
  for (const auto& n : *names) {
    if (!ModsecIsParamWhitelisted(rec, n, wl, options)) return false;
  }
  return true;
}

std::shared_ptr<ModsecWhitelist> ModsecWhitelistConfigInit(const SystemPolicyObject& app,
                                                           const AllowListOptions& options) {
  auto out = std::make_shared<ModsecWhitelist>();
  // g is declared after out, so it unlocks before out can release the object that owns Lock, also
  // when a loader throws.
  std::unique_lock g(out->Lock);
  WhiteListInit(out->WL);
  const json::value* waf_value = app.AppConfig.if_contains("waf");
  const json::object* waf = waf_value ? waf_value->if_object() : nullptr;
  // Without a "waf" object the caller gets an initialized list, not null.
  if (!waf) return out;
  WhitelistConfigType& wl = out->WL;
  if (const auto* v = waf->if_contains("whitelisted-rules")) WhiteListLoadRuleCfg(wl, *v);
  if (const auto* v = waf->if_contains("whitelisted-rule-api")) WhiteListLoadAPIRuleCfg(wl, *v);
  if (const auto* v = waf->if_contains("whitelisted-apis")) WhiteListLoadAPICfg(wl, *v, options);
  LError(nullptr, "ModsecWhitelistConfigInit checking for whitelisted-headers\n");
  if (const auto* v = waf->if_contains("whitelisted-headers")) WhiteLoadWLHeader(wl, *v);
  LError(nullptr, "ModsecWhitelistConfigInit checking for whitelisted-parameters\n");
  if (const auto* v = waf->if_contains("whitelisted-parameters-base64")) {
    // A false result means that some piece did not decode; it is counted, but the expressions that
    // did load stay in force.
    if (!WhiteLoadWLParam(wl, *v)) Inc(WAFStats.WhiteListPolicyFailed);
  }
  if (const auto* v = waf->if_contains("whitelisted-values-base64")) {
    if (!WhiteLoadWLValues(wl, *v)) Inc(WAFStats.WhiteListPolicyFailed);
  }
  return out;
}

}  // namespace dorrik
