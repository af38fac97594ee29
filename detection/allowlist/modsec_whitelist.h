// The firewall's allow-lists of one application: the shared allow-list
// record (pipeline/allowlist) filled from the application's "waf" object,
// with expression lists for parameter names and values, and the tests the
// firewall runs on its findings and on the request parts it feeds the rule
// engine. Each test that excuses something counts it in WAFStats and says
// so at trace level.
//
//   auto wl = ModsecWhitelistConfigInit(appPolicy, {.disableApiOnlyWhitelisting = ...});
//   if (ModsecIsRuleIDWhitelisted(rec, finding, wl.get())) ...      // drop the finding
//   if (ModsecIsMatchDataWhitelisted(rec, datum, wl.get(), opts)) ... // the datum is excused
//
// A built set is published with the application's firewall policy object
// and only read afterwards; the tests take its read lock all the same, so
// a caller that still changes one stays safe.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include <boost/json/value.hpp>

#include "brackwin/types/rule_variable.h"
#include "pipeline/allowlist/whitelist_config.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;
struct WAFMatchedRuleType;

// A value longer than this many bytes is never excused by the value list.
inline constexpr size_t maxWhitelistValueLength = 1023;

struct ModsecWhitelist {
  WhitelistConfigType WL;           // "WL"
  mutable std::shared_mutex Lock;  // write while building, read while testing
};

// What the header, parameter and value tests need of the settings.
struct ModsecWhitelistTestOptions {
  // DISABLE_FEATURE_WAF_HEADER_PARAM_WHITELISTING: those three tests answer no.
  bool disableHeaderParamWhitelisting = false;
  // The firewall hides matched values ("global.waf.hide-field-values"):
  // trace lines then show a value's length, not the value.
  bool hideFieldValues = true;
};

// The match datum of a rule engine match that the allow-list tests read.
struct brackwinMatchData {
  std::string_view Key;
  std::string_view Value;
  brackwin::variables::RuleVariable Variable = brackwin::variables::Unknown;
};

// Header names of a list, in canonical form, into `Header`. Answers true.
bool WhiteLoadWLHeader(WhitelistConfigType& wl, const boost::json::value& value);
// An object of API text (or "*") -> list of base64 expression pieces: the
// decoded pieces of a key become one alternation, compiled and appended to
// that key's list in `Param` (or `Values`). False when a piece is not
// base64 (the other pieces still count); an expression that does not
// compile is skipped with a log line.
bool WhiteLoadWLParam(WhitelistConfigType& wl, const boost::json::value& value);
bool WhiteLoadWLValues(WhitelistConfigType& wl, const boost::json::value& value);

// An expression of the API's list, then of "*", matches somewhere in the
// name (or value). No lock of their own.
bool IsParamWhitelisted(const WhitelistConfigType* wl, std::string_view api, std::string_view name);
bool IsValueWhitelisted(const WhitelistConfigType* wl, std::string_view api, std::string_view value);

// The firewall's tests; a null set answers no.
bool ModsecIsRuleIDWhitelisted(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& finding,
                               const ModsecWhitelist* wl);
bool ModsecIsAPIRuleWhitelisted(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& finding,
                                const ModsecWhitelist* wl);
bool ModsecIsAPIWhitelisted(const NormalizedMsgInfo& rec, const ModsecWhitelist* wl);
bool ModsecIsHeaderWhitelisted(const NormalizedMsgInfo& rec, std::string_view name, const ModsecWhitelist* wl,
                               const ModsecWhitelistTestOptions& options);
bool ModsecIsParamWhitelisted(const NormalizedMsgInfo& rec, std::string_view name, const ModsecWhitelist* wl,
                              const ModsecWhitelistTestOptions& options);
bool ModsecIsValueWhitelisted(const NormalizedMsgInfo& rec, std::string_view value, const ModsecWhitelist* wl,
                              const ModsecWhitelistTestOptions& options);

// Whether one datum of a rule match is excused: its key or value is on the
// lists; or, for a match on the whole query string, URI or request line,
// every query parameter name of the request is.
bool ModsecIsMatchDataWhitelisted(const NormalizedMsgInfo& rec, const brackwinMatchData& datum,
                                  const ModsecWhitelist* wl, const ModsecWhitelistTestOptions& options);

// The application's firewall allow-lists from its "waf" object (empty
// lists without one).
std::shared_ptr<ModsecWhitelist> ModsecWhitelistConfigInit(const SystemPolicyObject& app,
                                                           const AllowListOptions& options);

}  // namespace dorrik
