/*
 * Turns the BUAEvent word found in a request's session metadata into a broken-user-authentication
 * alert and the module's vote. BrokenUserAuthAlertsDataHandler first checks the feature option,
 * the application's policy and the kind of record, then hands over to ProcessBUAEvents. That
 * function finds the word in kFindings, drops the finding on a failed response unless the policy
 * wants it raised, and builds the alert texts from the metadata and the session's times. The
 * module slots share one options object, which init has to fill before data runs.
 */
#include "identity/bua_alerts/bua_alerts.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/bua/bua_alert.h"
#include "identity/bua/bua_data_handler.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// The vote of every early exit in the handler. Its first member is empty in the handler's other
// answer too, so the two differ in the action alone.
constexpr ModuleReturn kIgnore{std::nullopt, ModuleAction::Ignore};

// Folds "no valid request" and "no metadata" into one null result, so callers test once. The
// pointer refers into `rec` and is not owned.
const StringListMap* RequestMeta(const NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPReq || rec.HTTPReq.SessionMetaData.empty()) return nullptr;
  return &rec.HTTPReq.SessionMetaData;
}

// NoExpiry is kept apart from Expired for its texts, although both raise under the same alert name
// and rule id.
enum class Finding { Missing, Expired, NoExpiry, Malformed };

// `raise_on_failure` is a pointer to member: the table can be constant while the switch itself is
// read from the policy of the current call.
struct FindingRow {
  std::string_view word;
  Finding finding;
  std::string_view skip_trace;
  bool BrokenUserAuthConfigType::*raise_on_failure;
};

// Words are matched exactly, case included. ExpiredToken and ExpiryNotFound answer to the same
// switch, RaiseExpiry4xx.
constexpr FindingRow kFindings[] = {
    {"MissingToken", Finding::Missing, "ProcessBUAEvents: skip missing token for API ",
     &BrokenUserAuthConfigType::RaiseMissing4xx},
    {"ExpiredToken", Finding::Expired, "ProcessBUAEvents: skip expired token for API ",
     &BrokenUserAuthConfigType::RaiseExpiry4xx},
    {"ExpiryNotFound", Finding::NoExpiry, "ProcessBUAEvents: skip token expiry not found for API ",
     &BrokenUserAuthConfigType::RaiseExpiry4xx},
    {"MalformedToken", Finding::Malformed, "ProcessBUAEvents: skip malformed token for API ",
     &BrokenUserAuthConfigType::RaiseMalformed4xx},
};

// A record without a start time gives 0, which is later printed as 1970-01-01T00:00:00Z.
int64_t StartSeconds(const NormalizedMsgInfo& rec) {
  if (!rec.SessionStats.StartTime) return 0;
  return std::chrono::floor<std::chrono::seconds>(rec.SessionStats.StartTime->time_since_epoch()).count();
}

}  // namespace

std::string UTCSecondsText(int64_t unix_seconds) {
  using namespace std::chrono;
  // Years 1 to 9999 by the calendar arithmetic; anything else through the C
  // library, which prints wider years.
  constexpr int64_t kFirst = -62135596800, kLast = 253402300799;
  // Outside these years the four-digit buffer below would not fit: a year of 10000 needs five
  // digits.
  if (unix_seconds < kFirst || unix_seconds > kLast) {
    const time_t secs = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // gmtime_r returns null when the year does not fit its int field; the epoch stands in for such
    // a time.
    if (!gmtime_r(&secs, &tm)) return "1970-01-01T00:00:00Z";
    char buf[48];
    // tm_year counts from 1900 and tm_mon from 0. The year is widened before 1900 is added, so
    // that the largest one cannot overflow an int.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(tm.tm_year) + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  const sys_seconds t{seconds{unix_seconds}};
  // Floor and not truncation, so that times before 1970 keep a positive time of day: -1 falls on
  // 1969-12-31 with 23:59:59 left over, where truncation would give day 0 and minus one second.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // Twenty characters and the closing NUL. The separators are in place already, and just the
  // digits are overwritten.
  char buf[21] = "0000-00-00T00:00:00Z";
  // Fills the digits from right to left and pads with zeros: put(5, 7, 2) writes '7' at 6 and then
  // '0' at 5. Digits beyond `width` would be lost without notice, so the value has to fit.
  auto put = [&](int at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  // The cast to unsigned is sound because the range check above leaves no year below 1.
  put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  return std::string(buf, 20);
}

bool BrokenUserAuthAlertsInitFunc() { return true; }

// Joins all values under the key with points, so "A" and "B" give "A.B". When the request or the
// key is absent the result is empty, and the expired-token text then shows "<>".
std::string getAuthSessionKeySource(const NormalizedMsgInfo& rec) {
  const StringListMap* meta = RequestMeta(rec);
  if (!meta) {
    LTrace(&rec, "getAuthSessionKeySource: Request not seen or metadata not present");
    return {};
  }
  static const std::string kSource = "auth_session_key_source";
  auto it = meta->find(kSource);
  if (it == meta->end()) {
    LTrace(&rec, "getAuthSessionKeySource: Auth session key source not found");
    return {};
  }
  std::string out;
  for (size_t i = 0; i < it->second.size(); ++i) {
    if (i) out.push_back('.');
    out += it->second[i];
  }
  LTrace(&rec, "getAuthSessionKeySource: source of auth session key: ", out);
  return out;
}

void raiseBUAAlert(NormalizedMsgInfo& rec, std::string_view name, std::string_view details,
                   std::string_view summary, std::string_view severity, uint64_t rule_id, ModuleAction action) {
  const AlertInfoType& a = AppendBrokenUserAuthAlert(
      rec, {.name = name, .details = details, .summary = summary, .severity = severity}, rule_id, action);
  // AlertInfoText would be evaluated as an argument even if the trace were then discarded, hence
  // the level test before it.
  if (log::Enabled(log::Level::Trace)) LTrace(&rec, "raiseBUAAlert: alert ", AlertInfoText(a));
  Inc(BrokenUserAuthStats.AlertsRaised);
}

// Handles one finding per request, the first BUAEvent value. The policy's action is returned only
// after an alert was raised; every other way out votes Ignore.
ModuleAction ProcessBUAEvents(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, std::string_view api) {
  // 1.
  static const std::string kEvent = "BUAEvent";
  const StringListMap* meta = RequestMeta(rec);
  const std::string* event = meta ? FirstValue(*meta, kEvent) : nullptr;
  if (!event) {
    LTrace(&rec, "ProcessBUAEvents: No BUA event found");
    return ModuleAction::Ignore;
  }
  // 2.
  const uint64_t code = rec.HTTPResp.ResponseCode;
  // Codes from 301 to 599 count as a failure; 200 and 300 do not. Without a valid response this is
  // false, so the finding is raised and the switches are not consulted.
  const bool failure = rec.ValidHTTPResp && code >= 301 && code <= 599;
  // 3.
  const FindingRow* row = nullptr;
  for (const FindingRow& r : kFindings)
    if (r.word == *event) row = &r;
  if (!row) return ModuleAction::Ignore;
  // 4.
  if (failure && !(cfg.*row->raise_on_failure)) {
    // For example, a MissingToken answered with 401 while RaiseMissing4xx is off ends here: it is
    // counted as skipped, raises no alert and does not carry the policy's action.
    LTrace(&rec, row->skip_trace, api, " response code ", code);
    Inc(BrokenUserAuthStats.SkipErrorResp);
    return ModuleAction::Ignore;
  }
  // 5.
  switch (row->finding) {
    case Finding::Missing:
      raiseBUAAlert(rec, "Missing Token",
                    "Authenticated API which must always have the authentication token was called without "
                    "Authentication Token",
                    "API learned as Authenticated was called without Authentication Attribute", cfg.Severity,
                    cfg.MissingTokenPolicyRuleID, cfg.Action);
      break;
    case Finding::Expired: {
      // An expiry that cannot be read counts as 0 and is shown as 1970-01-01T00:00:00Z, so that
      // date in an alert can stand for an unknown time.
      const std::string details = "Authenticated API was called with expired Authentication Token at location <" +
                                  getAuthSessionKeySource(rec) + ">, with expiry UTC " +
                                  UTCSecondsText(getAuthTokenExpiryTime(rec).value_or(0)) + " and accessed on UTC " +
                                  UTCSecondsText(StartSeconds(rec));
      raiseBUAAlert(rec, "Expired Token", details,
                    "API learned as Authenticated was called with expired Authentication Token", cfg.Severity,
                    cfg.ExpiredTokenPolicyRuleID, cfg.Action);
      break;
    }
    case Finding::NoExpiry:
      raiseBUAAlert(rec, "Expired Token", "Authenticated API which was called with no expiry in Authentication Token",
                    "API learned as Authenticated was called with no expiry in Authentication Token", cfg.Severity,
                    cfg.ExpiredTokenPolicyRuleID, cfg.Action);
      break;
    case Finding::Malformed: {
      static const std::string kParseErr = "auth_session_parse_err";
      // Without a recorded parse error the alert is still raised, and its details simply end after
      // "error: ".
      const std::string* err = meta ? FirstValue(*meta, kParseErr) : nullptr;
      const std::string details =
          "Authenticated API was called with a malformed authentication token. The token failed validation with "
          "error: " +
          (err ? *err : std::string());
      raiseBUAAlert(rec, "Malformed Token", details, "API called with malformed Authentication Token", cfg.Severity,
                    cfg.MalformedTokenPolicyRuleID, cfg.Action);
      break;
    }
  }
  return cfg.Action;
}

ModuleReturn BrokenUserAuthAlertsDataHandler(NormalizedMsgInfo& rec, const BrokenUserAuthOptions& options) {
  // 1.
  if (options.featureDisabled) {
    LTrace(&rec, "BrokenUserAuthAlertsDataHandler: feature disabled");
    return kIgnore;
  }
  // 2.
  const ModulePolicyObjType* obj = FindModuleAppPolicy(ModulesID::BrokenUserAuth, rec.IdentifiedApp);
  // The pointer form of any_cast gives null for an object of another type, where the reference
  // form would throw.
  const auto* found = obj ? std::any_cast<std::shared_ptr<const BrokenUserAuthConfigType>>(&obj->PolicyObj) : nullptr;
  // Kept for the whole call: the table may be replaced meanwhile.
  const std::shared_ptr<const BrokenUserAuthConfigType> held = found ? *found : nullptr;
  // Covers three cases at once: no policy for the application, one of another type, and a stored
  // null pointer.
  if (!held) {
    LTrace(&rec, "BrokenUserAuthAlertsDataHandler: module policy not found");
    return kIgnore;
  }
  const BrokenUserAuthConfigType& cfg = *held;
  // 3.
  if (!cfg.Enabled || cfg.RunBrokenUserAuthInSaaS) {
    LTrace(&rec, "BrokenUserAuthAlertsDataHandler: BUA module not enabled");
    return kIgnore;
  }
  // 4.
  LTrace(&rec, "BrokenUserAuthAlertsDataHandler: entering for API: ", rec.APIString, " URI: ", rec.HTTPReq.Uri);
  // 5.
  const PSrcInfo_PSourceType source = rec.Src_info.Source;
  // Merged records pass without condition, and a lone request log needs RaiseOnUnmergedReq. Any
  // other source falls through to Ignore.
  if (source == PSrcInfo_PSourceType::MERGED_LOG ||
      (source == PSrcInfo_PSourceType::REQUEST_LOG && cfg.RaiseOnUnmergedReq))
    return ModuleReturn{std::nullopt, ProcessBUAEvents(rec, cfg, rec.APIString)};
  return kIgnore;
}

ModuleSlots BrokenUserAuthAlertsModuleSlots(std::function<BrokenUserAuthOptions()> settings) {
  // Written by init on the main thread before any record runs; only read
  // afterwards.
  auto options = std::make_shared<BrokenUserAuthOptions>();
  ModuleSlots s;
  // Both closures hold the same shared object, so what init stores is what data reads, and it
  // lives as long as either slot. An empty `settings` leaves the default options. The settings are
  // read when init runs, and a later change is not seen by records.
  s.init = [options, settings = std::move(settings)] {
    if (settings) *options = settings();
    return BrokenUserAuthAlertsInitFunc();
  };
  // The policy passed to the slot is left unnamed because the handler looks up the application's
  // policy itself.
  s.data = [options](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
                     const ModulePolicyObjType&) { return BrokenUserAuthAlertsDataHandler(rec, *options); };
  s.timer = [] {};
  s.dump = [] {};
  return s;
}

}  // namespace dorrik
