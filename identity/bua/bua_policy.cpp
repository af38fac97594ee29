/*
 * Turns an application's configuration into the record that the token checks read.
 * BrokenUserAuthPolicyUpdate starts from a record of defaults, applies the flattened switches,
 * then reads the "broken_user_auth" section and its whitelists. Each early exit hands back the
 * record as filled so far, with Enabled still false, so the caller gets a usable object in every
 * case. Small readers log a value of the wrong type and report it as absent, which leaves the
 * default in place. The same record can be written out as JSON for logs and dumps.
 */
#include "identity/bua/bua_policy.h"

#include <cmath>
#include <limits>

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#include "core/config/regex.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "identity/policy/policy_values.h"

namespace dorrik {
namespace json = boost::json;
namespace {

constexpr std::string_view kSection = "broken_user_auth";

// A value of another JSON type than the section's format names: the field
// keeps its default and the update goes on.
void WrongType(std::string_view key, std::string_view expected, const json::value& v) {
  LError(nullptr, "BrokenUserAuthPolicyUpdate: ", key, " is not ", expected, ", keeping the default: ", ValueText(v));
}

// An absent key is silent and a wrong type is logged, but both give nullopt. The view points into
// the JSON object, so copy the text if it must outlive the configuration.
std::optional<std::string_view> Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    WrongType(key, "a text", *v);
    return std::nullopt;
  }
  return std::string_view(v->get_string());
}

// "version": a number with its fraction dropped.
std::optional<int64_t> WholeNumber(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // JSON integers above the signed range are held as unsigned; they are cut to the largest
  // int64_t, since a plain cast would turn them negative.
  if (v->is_uint64()) {
    const uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    // Truncates toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    const double d = std::trunc(v->get_double());
    // Out of range saturates rather than being undefined.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    // The limits are plus and minus 2^63, which a double holds exactly. The largest int64_t, 2^63
    // - 1, has no exact double, so the upper test has to be against 2^63 itself.
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  WrongType(key, "a number", *v);
  return std::nullopt;
}

// Letter case does not matter, but only these two words switch on; "1" and "on" count as off.
bool SwitchOn(std::string_view value) {
  const std::string lower = settings::ToLower(value);
  return lower == "true" || lower == "yes";
}

// The application switches, in the table's order.
void ReadSwitches(const SystemPolicyObject& app, BrokenUserAuthConfigType& c) {
  // Ties a configuration key to the field it sets, so a new on/off switch needs only a new row.
  struct Flag {
    std::string_view key;
    bool BrokenUserAuthConfigType::*field;
    std::string_view trace;
  };
  static constexpr Flag kFirst[] = {
      {"globalconfig.bua-raise-missing-token-4xx", &BrokenUserAuthConfigType::RaiseMissing4xx,
       "BrokenUserAuthPolicyUpdate: raise missing token on failure responses enabled"},
      {"globalconfig.bua-raise-expired-token-unauth", &BrokenUserAuthConfigType::RaiseExpiryUnauth,
       "BrokenUserAuthPolicyUpdate: raise expired token on unauthenticated APIs enabled"},
      {"globalconfig.bua-raise-expired-token-4xx", &BrokenUserAuthConfigType::RaiseExpiry4xx,
       "BrokenUserAuthPolicyUpdate: raise expired token on failure responses enabled"},
      {"globalconfig.bua-raise-malformed-token-4xx", &BrokenUserAuthConfigType::RaiseMalformed4xx,
       "BrokenUserAuthPolicyUpdate: raise malformed token on failure responses enabled"},
      {"globalconfig.bua-raise-on-unmerged-req", &BrokenUserAuthConfigType::RaiseOnUnmergedReq,
       "BrokenUserAuthPolicyUpdate: raise BUA alerts on unmerged requests enabled"},
  };
  // Only ever turns a field on. An absent key or any other word leaves the field as it was, which
  // here is its default of false.
  auto flag = [&](const Flag& f) {
    auto v = app.GetAppVal(f.key);
    if (!v || !SwitchOn(*v)) return;
    c.*f.field = true;
    LTrace(nullptr, f.trace);
  };
  for (const Flag& f : kFirst) flag(f);

  if (auto v = app.GetAppVal("globalconfig.run-bua-in-saas")) {
    // Unlike the switches above, this one is assigned and traced whenever the key is present, also
    // when the value means off.
    c.RunBrokenUserAuthInSaaS = SwitchOn(*v);
    LTrace(nullptr, "BrokenUserAuthPolicyUpdate: Run BUA in SaaS set to ", c.RunBrokenUserAuthInSaaS);
  }

  if (auto v = app.GetAppVal("globalconfig.bua-expiry-grace-seconds")) {
    // Text that does not parse is passed over without a log line, and the default of 300 seconds
    // stays.
    if (auto secs = settings::ParseUnsigned(*v)) {
      // A value above the maximum is dropped, not lowered to it: 1800 is taken, while 1801 leaves
      // the grace at 300.
      if (*secs > kBuaMaxGraceSeconds) {
        LTrace(nullptr, "BrokenUserAuthPolicyUpdate: Token expiry grace seconds ", *secs, " above ",
               kBuaMaxGraceSeconds, ", ignored");
      } else {
        c.TokenExpiryGraceSeconds = *secs;
        LTrace(nullptr, "BrokenUserAuthPolicyUpdate: Token expiry grace seconds ", *secs);
      }
    }
  }

  flag({"globalconfig.bua-jwt-kid-traversal-disabled", &BrokenUserAuthConfigType::JWTKidTraversalCheckDisabled,
        "BrokenUserAuthPolicyUpdate: JWT kid traversal check disabled"});

  // An empty value counts as no expression.
  if (auto v = app.GetAppVal("globalconfig.bua-jwt-kid-skip-regex"); v && !v->empty()) {
    std::string err;
    std::shared_ptr<const RE2> re = CompileQuietRegex(*v, &err);
    if (!re) {
      // The field stays null after a bad expression, so no kid is passed over and the rest of the
      // policy still loads.
      LError(nullptr, "BrokenUserAuthPolicyUpdate: bua-jwt-kid-skip-regex invalid regex '", *v, "': ", err,
             " \u2013 skip regex ignored");
    } else {
      c.JWTKidSkipRegex = std::move(re);
      LTrace(nullptr, "BrokenUserAuthPolicyUpdate: JWT kid skip regex configured: ", *v);
    }
  }
}

// Takes the record over as a pointer to const, so nobody can change it through the published
// object while request tasks read it.
PolicyUpdateResult Result(std::shared_ptr<BrokenUserAuthConfigType> c) {
  PolicyUpdateResult r;
  r.ok = true;
  r.obj.PolicyObj = std::shared_ptr<const BrokenUserAuthConfigType>(std::move(c));
  return r;
}

}  // namespace

bool BrokenUserAuthInitFunc() { return true; }

// Returns a copy of the list. A missing section, a missing key and a wrong type all give an empty
// list, so the caller has no error to handle.
json::array GetBrokenUserAuthWhitelistAPIs(const SystemPolicyObject& app) {
  const json::value* section = app.AppConfig.if_contains(kSection);
  if (!section || !section->is_object()) {
    LInfo(nullptr, "GetBrokenUserAuthWhitelistAPIs: No BUA config found in APP Config");
    return {};
  }
  const json::value* apis = section->get_object().if_contains("whitelisted-apis");
  if (!apis) return {};
  if (!apis->is_array()) {
    WrongType("whitelisted-apis", "a list", *apis);
    return {};
  }
  return apis->get_array();
}

// The order of the steps matters: the switches come before the section, so they are on the record
// even when the section is missing or not enabled.
PolicyUpdateResult BrokenUserAuthPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType&,
                                              const BrokenUserAuthOptions& options) {
  // 1.
  auto c = std::make_shared<BrokenUserAuthConfigType>();
  // 2.
  if (options.featureDisabled) {
    // Leaves before the switches are read, so the record holds nothing but defaults.
    LTrace(nullptr, "BrokenUserAuthPolicyUpdate: feature disabled");
    return Result(std::move(c));
  }
  // 3.
  ReadSwitches(app, *c);
  // 4.
  const json::value* section_v = app.AppConfig.if_contains(kSection);
  if (!section_v) {
    LError(nullptr, "BrokenUserAuthPolicyUpdate: broken_user_auth policy not found");
    return Result(std::move(c));
  }
  const json::object* section = section_v->if_object();
  if (!section) {
    WrongType(kSection, "an object", *section_v);
    return Result(std::move(c));
  }
  // 5.
  if (Text(*section, "enabled") != "yes") {
    // The comparison is exact, unlike that of the switches: "YES" or "true" leaves the policy off.
    // An absent or non-text value also lands here, because an empty optional differs from any
    // text.
    LInfo(nullptr, "BrokenUserAuthPolicyUpdate: policy not enabled");
    return Result(std::move(c));
  }
  // 6.
  c->Enabled = true;
  if (auto a = Text(*section, "action")) c->Action = GetPolicyActionStringToAction(*a, true);
  // Copied because the view points into the application's configuration, which the record may
  // outlive.
  if (auto s = Text(*section, "severity")) c->Severity = std::string(*s);
  if (auto v = WholeNumber(*section, "version")) c->Version = *v;
  if (auto r = Text(*section, "policyruleid")) {
    // Unsigned arithmetic: a base at the top of the range wraps, as the
    // cloud side computes it.
    const uint64_t base = UnsignedOrZero(*r);
    // A base of 7000 gives 7000 for missing, 7001 for expired, 7002 for malformed and 7003 for the
    // kid check. Without "policyruleid" all four stay 0.
    c->MissingTokenPolicyRuleID = base;
    c->ExpiredTokenPolicyRuleID = base + 1;
    c->MalformedTokenPolicyRuleID = base + 2;
    c->JWTKidPathTraversalPolicyRuleID = base + 3;
  }
  // 7.
  WhiteListLoadAPICfg(c->WhiteList, json::value(GetBrokenUserAuthWhitelistAPIs(app)), options.allowList);
  // From here a wrong type costs only its own list; the policy stays enabled and the other lists
  // still load.
  if (const json::value* rules = section->if_contains("whitelisted-rules")) {
    if (rules->is_array()) WhiteListLoadRuleCfg(c->WhiteList, *rules);
    else WrongType("whitelisted-rules", "a list", *rules);
  }
  if (const json::value* by_api = section->if_contains("whitelisted-rule-api")) {
    if (by_api->is_object()) WhiteListLoadAPIRuleCfg(c->WhiteList, *by_api);
    else WrongType("whitelisted-rule-api", "an object", *by_api);
  }
  // 8.
  if (log::Enabled(log::Level::Info))
    LInfo(nullptr, "BrokenUserAuthPolicyUpdate: BUA policy: ", json::serialize(BrokenUserAuthConfigToJson(*c)));
  return Result(std::move(c));
}

std::shared_ptr<const BrokenUserAuthConfigType> BrokenUserAuthPolicyOf(std::string_view app) {
  return ModuleAppPolicyAs<BrokenUserAuthConfigType>(ModulesID::BrokenUserAuth, app);
}

json::object BrokenUserAuthConfigToJson(const BrokenUserAuthConfigType& c) {
  json::object o;
  auto flag = [&](std::string_view key, bool v) {
    if (v) o[key] = true;
  };
  // A grace of 0 is a legal setting but is left out like any other zero. A dump without
  // TokenExpiryGraceSeconds therefore means 0, not the default, which shows as 300.
  auto number = [&](std::string_view key, uint64_t v) {
    if (v) o[key] = v;
  };
  flag("Enabled", c.Enabled);
  flag("RaiseMissing4xx", c.RaiseMissing4xx);
  flag("RaiseExpiry4xx", c.RaiseExpiry4xx);
  flag("RaiseExpiryUnauth", c.RaiseExpiryUnauth);
  flag("RaiseMalformed4xx", c.RaiseMalformed4xx);
  flag("RaiseOnUnmergedReq", c.RaiseOnUnmergedReq);
  flag("RunBrokenUserAuthInSaaS", c.RunBrokenUserAuthInSaaS);
  number("TokenExpiryGraceSeconds", c.TokenExpiryGraceSeconds);
  number("MissingTokenPolicyRuleID", c.MissingTokenPolicyRuleID);
  number("ExpiredTokenPolicyRuleID", c.ExpiredTokenPolicyRuleID);
  number("MalformedTokenPolicyRuleID", c.MalformedTokenPolicyRuleID);
  number("JWTKidPathTraversalPolicyRuleID", c.JWTKidPathTraversalPolicyRuleID);
  flag("JWTKidTraversalCheckDisabled", c.JWTKidTraversalCheckDisabled);
  // Written as the enum's number. Ignore, the default, is shown; only None is left out.
  if (c.Action != ModuleAction::None) o["Action"] = static_cast<int64_t>(c.Action);
  if (!c.Severity.empty()) o["Severity"] = c.Severity;
  // Compared with zero instead of going through `number`, whose unsigned parameter would turn a
  // negative version into a huge one.
  if (c.Version != 0) o["Version"] = c.Version;
  o["WL"] = WhitelistConfigToJson(c.WhiteList);
  return o;
}

}  // namespace dorrik
