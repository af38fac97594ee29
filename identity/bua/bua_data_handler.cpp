/*
 * Judges the auth token of one request against the module policy and answers the action to vote
 * for. BrokenUserAuthDataHandler passes its gates in order, then BrokenUserAuthProcessReq chooses
 * between the path with a token and the path without one, depending on whether AuthSessionKey is
 * empty. Facts about the token come from the request's session metadata, not from the token
 * itself. Findings go through Note, and the outcomes are counted in the shared
 * BrokenUserAuthStats.
 */
#include "identity/bua/bua_data_handler.h"

#include <algorithm>
#include <limits>

#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/bua/jwt_kid.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr ModuleReturn kIgnore{std::nullopt, ModuleAction::Ignore};

// The metadata keys, made once: the map's lookups take a std::string.
const std::string kParseErr = "auth_session_parse_err";
const std::string kKeyType = "auth_session_key_type";
const std::string kKeyExpiry = "auth_session_key_expiry";

// The request's metadata; null without a request or without metadata.
const StringListMap* RequestMeta(const NormalizedMsgInfo& rec) {
  // An empty map counts as none, so callers need a single null test. The pointer leads into the
  // record and is good only while that map lives.
  if (!rec.ValidHTTPReq || rec.HTTPReq.SessionMetaData.empty()) return nullptr;
  return &rec.HTTPReq.SessionMetaData;
}

// The key's presence is the whole signal; its values are not read.
bool HasParseError(const NormalizedMsgInfo& rec) {
  const StringListMap* meta = RequestMeta(rec);
  return meta && meta->contains(kParseErr);
}

// "jwt" in any letter case.
bool ContainsJwt(std::string_view v) {
  // Setting bit 0x20 folds an ASCII capital to its small letter, so "J" (0x4a) becomes "j" (0x6a).
  // Writing the bound as i + 3 keeps values shorter than three characters out of the loop; size()
  // - 3 would wrap around, being unsigned.
  for (size_t i = 0; i + 3 <= v.size(); ++i)
    if ((v[i] | 0x20) == 'j' && (v[i + 1] | 0x20) == 'w' && (v[i + 2] | 0x20) == 't') return true;
  return false;
}

// A finding: noted unless the policy's action is Ignore, which counts it
// instead. Either way the answer is the policy's action.
ModuleAction Note(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, std::string_view word,
                  std::atomic<uint64_t>& ignore_counter) {
  // Callers have already counted the finding itself, so this counter tells how many were met under
  // an Ignore policy. No BUAEvent is written in that case.
  if (cfg.Action == ModuleAction::Ignore) Inc(ignore_counter);
  else NormalizeUpdateMetaData(rec, "BUAEvent", word);
  return cfg.Action;
}

// The instant tokens are judged at: the transaction's start when the source
// gave it (logs arrive late), else now.
std::chrono::system_clock::time_point JudgedAt(const NormalizedMsgInfo& rec) {
  if (rec.SessionStats.StartTime) return *rec.SessionStats.StartTime;
  return std::chrono::system_clock::now();
}

// Unix seconds as a local time for log lines; out-of-range values as the
// number.
std::string SecondsText(int64_t secs) {
  // The largest count of seconds that still fits in 64 bits as nanoseconds, 9223372036. Beyond it
  // the multiplication below would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kMax || secs < -kMax) return std::to_string(secs);
  return log::FormatTimeNanos(secs * 1'000'000'000);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return log::FormatTimeNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A: the request carries an auth token.
ModuleAction WithToken(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, bool is_auth,
                       std::string_view api) {
  LInfo(&rec, "BrokenUserAuthProcessReq: AuthSessionKey exists for auth API ", api);
  Inc(BrokenUserAuthStats.AuthKeyExists);
  const uint64_t rule = cfg.ExpiredTokenPolicyRuleID;
  // Both findings of this path, ExpiryNotFound and ExpiredToken, fall under this one rule id, so a
  // whitelisted rule silences both.
  if (RuleWhitelisted(cfg.WhiteList, api, rule)) {
    LTrace(&rec, "BrokenUserAuthProcessReq: rule ", rule, " whitelisted (API ", api, ")");
    Inc(BrokenUserAuthStats.WhiteListedRule);
    return ModuleAction::Ignore;
  }
  if (!is_auth && !cfg.RaiseExpiryUnauth) {
    LTrace(&rec, "BrokenUserAuthProcessReq: Token expiry check disabled for unauth APIs, skipping");
    return ModuleAction::Ignore;
  }
  // Passing this test also proves that metadata exists, so the expiry lookup below cannot fail for
  // want of it.
  if (!isJwtToken(rec)) {
    LTrace(&rec, "BrokenUserAuthProcessReq: Not a JWT token, skipping token expiry check");
    return ModuleAction::Ignore;
  }
  if (HasParseError(rec)) {
    LTrace(&rec, "BrokenUserAuthProcessReq: Token parse error present, skipping expiry check [", api, "]");
    Inc(BrokenUserAuthStats.SkipExpiryCheckParseErr);
    return ModuleAction::Ignore;
  }
  const std::optional<int64_t> expiry = getAuthTokenExpiryTime(rec);
  // Covers a missing key, an empty list and a number that does not parse. Unlike a zero expiry,
  // this is a finding.
  if (!expiry) {
    LTrace(&rec, "BrokenUserAuthProcessReq: Token expiry not available [", api, "]");
    Inc(BrokenUserAuthStats.TokenExpiryNotAvailable);
    return Note(rec, cfg, "ExpiryNotFound", BrokenUserAuthStats.TokenExpiryNotAvailableActionIgnore);
  }
  // Zero is not compared with the clock: the vote is Ignore, and the token is counted neither as
  // valid nor as expired.
  if (*expiry == 0) return ModuleAction::Ignore;
  LTrace(&rec, "BrokenUserAuthProcessReq: Token expiry time: ", *expiry);
  const auto at = JudgedAt(rec);
  if (!TokenExpiredAt(*expiry, cfg.TokenExpiryGraceSeconds, at)) {
    LTrace(&rec, "BrokenUserAuthProcessReq: Token is valid [", api, "]");
    Inc(BrokenUserAuthStats.TokenValid);
    return ModuleAction::Ignore;
  }
  // The level is tested first so that the two time texts are not built for a line nobody logs.
  if (log::Enabled(log::Level::Info))
    LInfo(&rec, "BrokenUserAuthProcessReq: Token expired for API ", api, " [exp ", SecondsText(*expiry), " curr ",
          TimeText(at), "]");
  Inc(BrokenUserAuthStats.TokenExpired);
  return Note(rec, cfg, "ExpiredToken", BrokenUserAuthStats.TokenExpiredActionIgnore);
}

// B: the request carries none.
ModuleAction WithoutToken(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, bool is_auth,
                          std::string_view api) {
  LInfo(&rec, "BrokenUserAuthProcessReq: AuthSessionKey does not exist for API ", api);
  // Tested before the missing-token rule: a token that failed to parse is reported as malformed
  // under its own rule id, and AuthKeyMissing is not counted.
  if (HasParseError(rec)) {
    LInfo(&rec, "BrokenUserAuthProcessReq: Malformed token detected for API ", api);
    Inc(BrokenUserAuthStats.MalformedTokenDetected);
    if (RuleWhitelisted(cfg.WhiteList, api, cfg.MalformedTokenPolicyRuleID)) {
      LTrace(&rec, "Malformed token rule whitelisted");
      Inc(BrokenUserAuthStats.WhiteListedRule);
      return ModuleAction::Ignore;
    }
    // The malformed token is already counted by now; an API without authentication just raises no
    // finding for it.
    if (!is_auth) return ModuleAction::Ignore;
    return Note(rec, cfg, "MalformedToken", BrokenUserAuthStats.MalformedTokenActionIgnore);
  }
  Inc(BrokenUserAuthStats.AuthKeyMissing);
  const uint64_t rule = cfg.MissingTokenPolicyRuleID;
  // The whitelist goes before the is_auth test, so a whitelisted rule on an unauthenticated API
  // counts as WhiteListedRule, not as SkipUnauthApi.
  if (RuleWhitelisted(cfg.WhiteList, api, rule)) {
    LTrace(&rec, "BrokenUserAuthProcessReq: rule ", rule, " whitelisted (API ", api, ")");
    Inc(BrokenUserAuthStats.WhiteListedRule);
    return ModuleAction::Ignore;
  }
  LTrace(&rec, "BrokenUserAuthProcessReq: rule ", rule, " not whitelisted (API ", api, ")");
  if (!is_auth) {
    LTrace(&rec, "BrokenUserAuthProcessReq: unauthenticated API: ", api);
    Inc(BrokenUserAuthStats.SkipUnauthApi);
    return ModuleAction::Ignore;
  }
  LTrace(&rec, "BrokenUserAuthProcessReq: BUA detected for authenticated API: ", api);
  return Note(rec, cfg, "MissingToken", BrokenUserAuthStats.MissingTokenActionIgnore);
}

}  // namespace

// Compares whole seconds first and the fraction only on a tie, so the limit itself is still valid.
// With expiry 1000 and grace 30 the limit is 1030: a token judged at 1030.0 passes, at 1030.5 it
// has expired.
bool TokenExpiredAt(int64_t expiry, uint64_t grace_seconds, std::chrono::system_clock::time_point at) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The last valid second, saturated: a token near the end of time never
  // expires rather than wrapping into the past.
  const int64_t limit = expiry > kMax - static_cast<int64_t>(std::min<uint64_t>(grace_seconds, kMax))
                            ? kMax
                            : expiry + static_cast<int64_t>(grace_seconds);
  const int64_t ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so instants before 1970 need moving to the second below. For -0.5
  // s, secs 0 and frac -500000000 become -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return secs > limit || (secs == limit && frac > 0);
}

// One matching value among those listed is enough, and "jwt" may stand anywhere in it.
bool isJwtToken(const NormalizedMsgInfo& rec) {
  const StringListMap* meta = RequestMeta(rec);
  if (!meta) return false;
  auto it = meta->find(kKeyType);
  if (it == meta->end()) return false;
  for (const std::string& v : it->second)
    if (ContainsJwt(v)) return true;
  return false;
}

std::optional<int64_t> getAuthTokenExpiryTime(const NormalizedMsgInfo& rec) {
  const StringListMap* meta = RequestMeta(rec);
  if (!meta) {
    LTrace(&rec, "getAuthTokenExpiryTime: Request not seen or metadata not present");
    Inc(BrokenUserAuthStats.SessionMetadataMissing);
    return std::nullopt;
  }
  auto it = meta->find(kKeyExpiry);
  if (it == meta->end() || it->second.empty()) return std::nullopt;
  std::string err;
  // Only the first value is read. A failed parse is logged and counted, then looks to the caller
  // like an absent expiry.
  if (auto v = settings::ParseDecimal(it->second.front(), &err)) return v;
  LError(&rec, "Failed to parse expiry time ", it->second.front(), " (err = ", err, ")");
  Inc(BrokenUserAuthStats.TokenExpiryParseFailed);
  return std::nullopt;
}

ModuleAction BrokenUserAuthProcessReq(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, bool is_auth,
                                      std::string_view api) {
  return rec.AuthSessionKey.empty() ? WithoutToken(rec, cfg, is_auth, api) : WithToken(rec, cfg, is_auth, api);
}

ModuleReturn BrokenUserAuthDataHandler(TransactionContext* ctx, NormalizedMsgInfo& rec,
                                       const ModulePolicyObjType& app_policy, const BrokenUserAuthOptions& options) {
  // 1.
  if (options.featureDisabled) {
    LTrace(&rec, "BrokenUserAuthDataHandler: feature disabled");
    return kIgnore;
  }
  // 2.
  const auto* held = std::any_cast<std::shared_ptr<const BrokenUserAuthConfigType>>(&app_policy.PolicyObj);
  // The pointer form of any_cast gives null on another type instead of throwing, and the shared
  // pointer it finds may itself be null; both end here.
  if (!held || !*held) {
    LTrace(&rec, "BrokenUserAuthDataHandler: module policy not found");
    return kIgnore;
  }
  const BrokenUserAuthConfigType& cfg = **held;
  // 3.
  if (!cfg.Enabled || cfg.RunBrokenUserAuthInSaaS) {
    // An enabled policy with RunBrokenUserAuthInSaaS set ends here too.
    LTrace(&rec, "BrokenUserAuthDataHandler: BUA module not enabled");
    return kIgnore;
  }
  // 4.
  const std::string& api = rec.APIString;
  // This exempts the whole API, the kid check included, while RuleWhitelisted further down
  // silences a single rule.
  if (IsAPIWhitelisted(cfg.WhiteList, api)) {
    LTrace(&rec, "BrokenUserAuthDataHandler: whitelisted API ", api);
    Inc(BrokenUserAuthStats.WhiteListedAPI);
    return kIgnore;
  }
  // 5.
  LTrace(&rec, "BrokenUserAuthDataHandler: entering for API: ", api, " URI: ", rec.HTTPReq.Uri);
  // Counted before the request test, so records without a valid request are included.
  Inc(BrokenUserAuthStats.Invoked);
  // 6.
  if (!rec.ValidHTTPReq) return kIgnore;
  // 7. The kid check runs whatever the token checks found, and never
  // changes their vote.
  const bool is_auth = ctx && ctx->config.IsAuth;
  // Without a context is_auth is false, and a missing or malformed token then raises no finding.
  const ModuleAction action = BrokenUserAuthProcessReq(rec, cfg, is_auth, api);
  BrokenUserAuthCheckJWTKidTraversal(rec, cfg);
  return ModuleReturn{std::nullopt, action};
}

}  // namespace dorrik
