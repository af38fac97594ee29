/*
 * Runs a record's request and response through one WAF transaction and turns the matched rules
 * into findings and a verdict to log or block. wafDataHandlerWrapper applies the policy switches
 * and picks the side by the record's source. The request side creates the transaction and can
 * leave it in a process-wide map under the refid; the response side picks it up, judges only the
 * rules matched since, and takes the context out again. Whoever removes a context from the map
 * closes it. A context's lock may be held while taking the map's lock, but not the other way
 * round.
 */
#include "detection/waf/firewall_inspect.h"

#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bypass/bypass.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "pipeline/policy/policy_distribution.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik::waf {

// Audit text for the finding that ModsecFillMissingAlerts adds on its own, when no matched rule
// supplies one.
const std::string_view kMissingContentTypeAuditLog =
    "ModSecurity: Warning. Matched \"Operator `Eq' with parameter `0' against variable "
    "`REQUEST_HEADERS:Content-Type' (Value: `0' ) [id \"920340\"] [rev \"\"] [msg \"Request Containing Content, but "
    "Missing Content-Type header\"] [data \"\"] [severity \"5\"] [ver \"OWASP_CRS/3.2.0\"] [maturity \"0\"] "
    "[accuracy \"0\"] [tag \"application-multi\"] [tag \"language-multi\"] [tag \"platform-multi\"] [tag "
    "\"attack-protocol\"] [tag \"paranoia-level/1\"] [unique_id \"0\"] [ref \"v44,1\"]";

namespace {

// refid -> context.
struct ContextMap {
  // Guards the map only; what a context holds is guarded by that context's own `mu`.
  // wafRequestHandler calls Store with a context locked, so code holding this lock must not wait
  // for a context.
  std::shared_mutex mu;
  std::unordered_map<std::string, ModsecContextPtr> map;
};
ContextMap& modsecContextMap() {
  // Created on first use, which C++ makes thread-safe and independent of the order in which other
  // statics are set up.
  static ContextMap m;
  return m;
}

// The replaced context, if any.
ModsecContextPtr Store(std::string_view refid, ModsecContextPtr ctx) {
  auto& m = modsecContextMap();
  std::unique_lock g(m.mu);
  // A new refid gets an empty slot, so the swap hands back null. For a refid already present it
  // hands back the old context, which nobody can reach through the map any more and the caller has
  // to close.
  auto& slot = m.map[std::string(refid)];
  std::swap(slot, ctx);
  return ctx;
}

// Closes the kept transaction; only the one who took the context out of
// the map calls it.
void CloseKept(ModsecTransactionContextType& ctx) {
  // Waits for an engine run that still holds the context.
  std::lock_guard g(ctx.mu);
  if (ctx.wafInfo.wafTransaction) {
    ctx.wafInfo.wafTransaction->Close();
    // Cleared so that a thread which got the context earlier sees that there is no transaction
    // left to use.
    ctx.wafInfo.wafTransaction = nullptr;
  }
  // Released after the transaction is closed, because this reference keeps alive the engine that
  // made it.
  ctx.waf.reset();
  ctx.state.store(ModsecTxState::Closed, std::memory_order_relaxed);
}

std::string_view SourceName(PSrcInfo_PSourceType s) {
  switch (s) {
    case PSrcInfo_PSourceType::REQUEST_LOG:
      return "REQUEST_LOG";
    case PSrcInfo_PSourceType::RESPONSE_LOG:
      return "RESPONSE_LOG";
    case PSrcInfo_PSourceType::MERGED_LOG:
      return "MERGED_LOG";
    default:
      return "SOURCE_TYPE_NONE";
  }
}

std::string InterruptionText(const std::optional<brackwin::types::Interruption>& i) {
  if (!i) return "<nil>";
  return "&{RuleID:" + std::to_string(i->RuleID) + " Action:" + i->Action + " Status:" + std::to_string(i->Status) +
         " Data:" + MaskText(i->Data) + "}";
}

// A matched variable whose value is a secret: a cookie, a credential
// header, a token or password argument.
bool SecretMatch(const brackwin::types::MatchData& d) {
  // Both parts are tested, since the secret may be named by the collection or by the key inside
  // it.
  return IsSensitiveName(brackwin::variables::Name(d.Variable())) || IsSensitiveName(d.Key());
}

// The matched values never reach the log: a value of a secret variable is
// hidden whole, and the rule's message and data (which quote the values
// they matched) are hidden whole when any of its matches is such a value.
void wafDumpRuleDetails(const NormalizedMsgInfo& rec, const brackwin::types::MatchedRule& m) {
  const auto& r = m.Rule();
  std::string tags;
  // Puts a blank before each tag but the first.
  for (const auto& t : r.Tags()) tags += (tags.empty() ? "" : " ") + t;
  bool secret = false;
  // All matches are looked at before anything is printed, because the message printed first can
  // quote a match that comes last.
  for (const auto& d : m.MatchedDatas()) secret = secret || SecretMatch(d);
  const auto quoted = [secret](std::string_view text) { return secret ? MaskedBytes(text.size()) : MaskText(text); };
  LTrace(&rec, "===== wafDumpRuleDetails =====");
  LTrace(&rec, "wafDumpRuleDetails: Message: ", quoted(m.Message()), " Data: ", quoted(m.Data()),
         " Disruptive: ", m.Disruptive(),
         " MatchedDatas: ", m.MatchedDatas().size(), " Rule.ID: ", r.ID(), " Rule.Severity: ", r.Severity().String(),
         " Rule.Tags: [", tags, "] Rules.Raw: ", r.Raw(), " Rule.File: ", r.File(), " Rule.AuditLog ", m.AuditLog(),
         " Rule.ErrorLog ", m.ErrorLog());
  LTrace(&rec, "wafDumpRuleDetails: MatchedDatas(): ");
  for (const auto& d : m.MatchedDatas()) {
    // Decided anew for each match, so an ordinary match beside a secret one is shown through
    // MaskText and not hidden whole.
    const bool hidden = SecretMatch(d);
    const auto shown = [hidden](std::string_view text) { return hidden ? MaskedBytes(text.size()) : MaskText(text); };
    LTrace(&rec, "wafDumpRuleDetails: matchData: MatchedDatas().Variables(): ", brackwin::variables::Name(d.Variable()),
           " MatchedDatas().Key(): ", d.Key(), " MatchedDatas().Value(): ", shown(d.Value()),
           " MatchedDatas().Message(): ", shown(d.Message()), " MatchedDatas().Data(): ", shown(d.Data()),
           " MatchedDatas().ChainLevel(): ", d.ChainLevel());
  }
  LTrace(&rec, "===== wafDumpRuleDetails =====");
}

// Whether the walk over the rule's match data reports the rule.
bool ReportedAfterWalk(const NormalizedMsgInfo& rec, const brackwin::types::MatchedRule& m, const WafInspection& in) {
  // One match with a key and no excuse reports the rule at once. Otherwise a single excused match
  // with a key silences it, even if a match without key is open. With only keyless matches, one
  // open match is enough. A rule without match data is not reported.
  bool keyed_excused = false, unkeyed_open = false;
  for (const auto& d : m.MatchedDatas()) {
    const brackwinMatchData view{d.Key(), d.Value(), d.Variable()};
    const bool excused = ModsecIsMatchDataWhitelisted(rec, view, in.wl, in.testOptions);
    if (!d.Key().empty()) {
      if (!excused) return true;
      keyed_excused = true;
    } else if (!excused) {
      unkeyed_open = true;
    }
  }
  return !keyed_excused && unkeyed_open;
}

// Counts and traces only a hit. ModsecPostProcess asks this before ModsecIsRuleIDLogged, so an id
// on both lists blocks.
bool ModsecIsRuleIDBlocked(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& f, const FirewallPolicyState& p) {
  if (!RuleIdOnList(p.blockingRulesConfig, f.ModsecRuleID)) return false;
  Inc(WAFStats.RuleIdBlocked);
  LTrace(&rec, "ModsecIsRuleIDBlocked: match found:", f.ModsecRuleID);
  return true;
}

bool ModsecIsRuleIDLogged(const NormalizedMsgInfo& rec, const WAFMatchedRuleType& f, const FirewallPolicyState& p) {
  if (!RuleIdOnList(p.loggingRulesConfig, f.ModsecRuleID)) return false;
  Inc(WAFStats.RuleIdLogged);
  LTrace(&rec, "ModsecIsRuleIDLogged: match found:", f.ModsecRuleID);
  return true;
}

// Completes a finding in place; wafProcessRules adds findings with zero ids and no action.
void ModsecSetMatchRuleInfo(const NormalizedMsgInfo& rec, WAFMatchedRuleType& f, ModuleAction action,
                            uint64_t policyRuleId, PRuleDecision decision) {
  LTrace(&rec, "Setting action:", static_cast<int>(action), " Rule:", f.ModsecRuleID);
  f.Action = action;
  f.PolicyRuleID = policyRuleId;
  f.RuleDecision = decision;
}

void TraceCount(const NormalizedMsgInfo& rec, const char* what, size_t n) {
  if (log::Enabled(log::Level::Trace)) LTrace(&rec, what, n);
}

// The request's phases 1 and 2 and the vote weight.
int wafHandleRequest(brackwin::Transaction& tx, NormalizedMsgInfo& rec, const WafInspection& in) {
  const httpReq& req = rec.HTTPReq;
  // The engine wants path and query as one text: "/a" with "x=1" becomes "/a?x=1". Without a query
  // no "?" is added and no string is built.
  if (req.Query.empty()) {
    tx.ProcessURI(req.RawUri, req.Method, getProtocolString(rec.L7Protocol));
  } else {
    std::string uri;
    uri.reserve(req.RawUri.size() + 1 + req.Query.size());
    uri.append(req.RawUri).append(1, '?').append(req.Query);
    tx.ProcessURI(uri, req.Method, getProtocolString(rec.L7Protocol));
  }
  for (const auto& [name, values] : req.CannonicalHeaders) {
    // A whitelisted header is never given to the engine, so no rule can match on it. The empty
    // test comes first because front() needs a value.
    if (values.empty() || ModsecIsHeaderWhitelisted(rec, name, in.wl, in.testOptions)) continue;
    tx.AddRequestHeader(name, values.front());
  }
  tx.ProcessRequestHeaders();
  // Noted between the phases so that the trace can split the matches: 3 here and 5 at the end
  // means 3 from the headers and 2 from the body.
  const size_t header_rules = tx.MatchedRules().size();

  // A partial or missing body is replaced by an empty one so that the body phase still runs, and
  // its rules can judge the URI and headers.
  const bool dummy = rec.ModuleSuggestions.RequestBodyPartial || req.BodyLength < 1;
  auto r = tx.ProcessRequestBytes(dummy ? std::string_view() : std::string_view(req.Body));
  // An engine error does not end the inspection; rules matched up to then are judged below. The
  // interruption is only logged as well, since the vote comes from the findings.
  if (!r.error.empty()) {
    Inc(WAFStats.WAFError);
    LInfo(&rec, "msgid: ", rec.Id,
          dummy ? " ProcessRequestBody/WrapProcessRequestBody (dummy) intervention: "
                : " ProcessRequestBody/WrapProcessRequestBody intervention: ",
          InterruptionText(r.interruption), " error: ", MaskText(r.error));
  } else if (r.interruption) {
    LTrace(&rec, "msgid: ", rec.Id, " ProcessRequestBody intervention: ", InterruptionText(r.interruption));
  }
  TraceCount(rec, "headerMatchedRules: ", header_rules);
  TraceCount(rec, " requestMatchedRules: ", tx.MatchedRules().size() - header_rules);

  const int weight = wafProcessRules(tx, rec, 2, 0, in);
  // Has to follow wafProcessRules, so that a finding the engine made for the same rule is seen and
  // not doubled.
  const bool missing = ModsecFillMissingAlerts(rec, in);
  if (rec.WAFMatchedRules.empty()) return 0;
  // If the added finding is the only one, `weight` is still 0 and would cancel the block, so
  // `missing` sets it to 1. The caller tests only whether the result is above 0.
  return ModsecPostProcess(WAF_RequestVulnerability, missing ? 1 : weight, rec, 0, in);
}

// The response's phases 3 and 4 and the vote weight; judges only what
// this side adds, from the rules matched after `requestRules`.
int wafHandleResponse(brackwin::Transaction& tx, NormalizedMsgInfo& rec, size_t requestRules,
                      const WafInspection& in) {
  const httpResp& resp = rec.HTTPResp;
  for (const auto& [name, values] : resp.CannonicalHeaders) {
    if (values.empty() || ModsecIsHeaderWhitelisted(rec, name, in.wl, in.testOptions)) continue;
    tx.AddResponseHeader(name, values.front());
  }
  // Goes after the loop, because the header rules see only headers added by then.
  tx.ProcessResponseHeaders(static_cast<int>(resp.ResponseCode), getResponseProtocolString(rec.L7Protocol));
  // Without a complete, non-empty body no body phase runs here, unlike on the request side.
  // Matches on the headers are judged all the same.
  if (!rec.ModuleSuggestions.RespBodyPartial && resp.BodyLength > 0) {
    auto w = tx.WriteResponseBody(resp.Body);
    if (!w.error.empty()) {
      LError(&rec, "msgid: ", rec.Id, " Transaction: ", tx.ID(), " WriteResponseBody failed: ",
             InterruptionText(w.interruption), " error: ", MaskText(w.error));
    } else {
      auto r = tx.ProcessResponseBody();
      if (!r.error.empty()) {
        LError(&rec, "msgid: ", rec.Id, " Transaction: ", tx.ID(), " WriteResponseBody intervention: ",
               InterruptionText(r.interruption), " error: ", MaskText(r.error));
      }
    }
  }
  const size_t all = tx.MatchedRules().size();
  // The test keeps the unsigned subtraction from wrapping to a huge number.
  TraceCount(rec, " responseMatchedRules: ", all > requestRules ? all - requestRules : 0);

  // A merged record arrives with the request's findings already judged. With two of them `first`
  // is 2, and only entries from index 2 on belong to this side.
  const size_t first = rec.WAFMatchedRules.size();
  const int weight = wafProcessRules(tx, rec, 4, requestRules, in);
  const bool missing = ModsecFillMissingAlerts(rec, in);
  // `weight` counts the whole list, request findings included, so only the list's growth tells
  // whether this side found something.
  if (rec.WAFMatchedRules.size() == first) return 0;
  return ModsecPostProcess(WAF_ResponseVulnerability, missing ? 1 : weight, rec, first, in);
}

ModuleReturn wafReturnResult(const NormalizedMsgInfo& rec, bool pass, std::string_view text) {
  if (pass) return {std::nullopt, ModuleAction::Log};
  LInfo(&rec, text);
  return {std::string(text), ModuleAction::Block};
}

// True means pass, so a switched-off engine or an application without a WAF object lets the record
// through.
bool wafRequestHandlerWrapper(std::string_view refid, NormalizedMsgInfo& rec, const WafInspection& in) {
  if (!FirewallSettings().brackwinWaf) return true;
  auto waf = GetApplicationWAFObject(rec.IdentifiedApp);
  if (!waf) return true;
  return wafRequestHandler(waf, refid, rec, in);
}

bool wafResponseHandlerWrapper(std::string_view refid, NormalizedMsgInfo& rec, const WafInspection& in) {
  if (!FirewallSettings().brackwinWaf) return true;
  // Only the presence of the object matters here; the response runs on the transaction kept in the
  // context, which holds its own reference to the engine.
  if (!GetApplicationWAFObject(rec.IdentifiedApp)) return true;
  return wafResponseHandler(refid, rec, in);
}

}  // namespace

void ModsecContextMapInit() {
  // The contexts are swapped out under the lock but closed after it is released. CloseKept waits
  // for a context's lock, and its holder may be waiting for the map in Store, so closing inside
  // would deadlock.
  auto& m = modsecContextMap();
  std::unordered_map<std::string, ModsecContextPtr> old;
  {
    std::unique_lock g(m.mu);
    old.swap(m.map);
  }
  for (auto& [_, ctx] : old) {
    if (ctx) CloseKept(*ctx);
  }
}

size_t ModsecContextCount() {
  auto& m = modsecContextMap();
  std::shared_lock g(m.mu);
  return m.map.size();
}

// The shared pointer keeps the context alive even if another thread removes it from the map
// meanwhile. The caller must lock the context's `mu` before using what it holds.
ModsecContextPtr ModsecGetInternalTransaction(std::string_view refid) {
  auto& m = modsecContextMap();
  std::shared_lock g(m.mu);
  auto it = m.map.find(std::string(refid));
  return it == m.map.end() ? nullptr : it->second;
}

bool ModsecModuleTransactionMapDeInit(std::string_view refid, const ModsecContextPtr& ctx) {
  auto& m = modsecContextMap();
  std::unique_lock g(m.mu);
  auto it = m.map.find(std::string(refid));
  // The pointer is compared as well as the refid: if a newer request has taken the slot, its
  // context stays. True gives the caller alone the duty to close.
  if (it == m.map.end() || it->second != ctx) return false;
  m.map.erase(it);
  return true;
}

// The whitelist travels as a bare pointer, so the application's policy object must outlive the
// inspection.
WafInspection MakeInspection(const FirewallPolicyState& policy, const ModsecWhitelist* wl) {
  return WafInspection{policy, wl,
                       ModsecWhitelistTestOptions{FirewallSettings().disableHeaderParamWhitelisting,
                                                  policy.modsecPolicy.HideFields != 0}};
}

// Names are matched exactly, so "HTTP2" gives "2" while "HTTP2.0" gives "2.0". Everything else, an
// empty name included, counts as "1.1".
std::string_view getProtocolString(std::string_view l7) {
  if (l7 == "HTTP2") return "2";
  if (l7 == "HTTP3") return "3.0";
  if (l7 == "HTTP10") return "1.0";
  if (l7 == "HTTP2.0") return "2.0";
  return "1.1";
}

// Knows the same names as getProtocolString with "HTTP " in front; a protocol added to one belongs
// in the other too.
std::string_view getResponseProtocolString(std::string_view l7) {
  if (l7 == "HTTP2") return "HTTP 2";
  if (l7 == "HTTP3") return "HTTP 3.0";
  if (l7 == "HTTP10") return "HTTP 1.0";
  if (l7 == "HTTP2.0") return "HTTP 2.0";
  return "HTTP 1.1";
}

// These two ids are dropped before the whitelist walk, so they never become findings whatever the
// policy lists say.
bool IsByPassRule(const NormalizedMsgInfo& rec, uint64_t ruleId) {
  if (ruleId != 910100 && ruleId != 910110) return false;
  LTrace(&rec, "Bypassing rule id: ", ruleId, "from WAF");
  return true;
}

// Looks at the engine's matches from `firstRule` on: with 5 request matches and 7 in all, the
// response side sees indexes 5 and 6. The result is the length of the record's whole list of
// findings, not the number added here.
int wafProcessRules(const brackwin::Transaction& tx, NormalizedMsgInfo& rec, int side, size_t firstRule,
                    const WafInspection& in) {
  if (side != 2 && side != 4) {
    LError(&rec, "wafProcessRules, Ctx state invalid: ", side);
    return 0;
  }
  const auto& matched = tx.MatchedRules();
  // With nothing new the result is 0, even if the record already holds findings.
  if (matched.size() <= firstRule) return 0;
  const bool trace = log::Enabled(log::Level::Trace);
  size_t skipped = 0, valid = 0;
  for (size_t i = firstRule; i < matched.size(); ++i) {
    const auto& m = matched[i];
    const auto& rule = m.Rule();
    // Untagged rules, and rules that match silently (nolog: the rule
    // set's own bookkeeping, which newer rule sets tag as well), are no
    // findings.
    if (rule.Tags().empty() || !m.Log()) {
      ++skipped;
      continue;
    }
    ++valid;
    // Tested once before the loop, because the dump joins and masks many texts for each rule.
    if (trace) wafDumpRuleDetails(rec, m);
    const auto id = static_cast<uint64_t>(rule.ID());
    // Such a rule has already been counted as valid and is not added to the skipped ones, so the
    // two totals need not add up to the number of matches.
    if (IsByPassRule(rec, id)) continue;
    const bool report = ReportedAfterWalk(rec, m, in);
    LTrace(&rec, "wafProcessRules: skipping due to paramwhietlist ruleID: ", id, " skip: ", !report);
    if (!report) {
      ++skipped;
      continue;
    }
    // The action stays None until ModsecPostProcess decides whether the finding is kept.
    rec.WAFMatchedRules.push_back({id, 0, 0, ModuleAction::None, m.AuditLog()});
  }
  // Records with no tagged, logged match go to the trace level, which keeps ordinary traffic out
  // of the info log.
  if (valid > 0) {
    LInfo(&rec, "wafProcessRules, skipped_rules: ", skipped, " valid_rules: ", valid);
  } else {
    LTrace(&rec, "wafProcessRules, skipped_rules: ", skipped, " valid_rules: ", valid);
  }
  return static_cast<int>(rec.WAFMatchedRules.size());
}

// Adds the finding whatever the policy's action is, but answers true only if it was added by this
// call and the policy blocks.
bool ModsecFillMissingAlerts(NormalizedMsgInfo& rec, const WafInspection& in) {
  if (!rec.ModuleSuggestions.MissingReqContentType) return false;
  // Once per record: a merged record runs both sides.
  for (const auto& f : rec.WAFMatchedRules) {
    if (f.ModsecRuleID == kMissingContentTypeRuleId) return false;
  }
  rec.WAFMatchedRules.push_back(
      {kMissingContentTypeRuleId, 0, 0, ModuleAction::None, std::string(kMissingContentTypeAuditLog)});
  LDebug(&rec, "Inserted WAF alert #", kMissingContentTypeRuleId);
  return in.policy.modsecPolicy.Actions == ModuleAction::Block;
}

// Judges the findings from `firstFinding` on and leaves earlier ones alone. The tests run in a
// fixed order: reputation ids, API whitelist, rule whitelist, blocking list, logging list. The
// first that applies decides, so a whitelisted rule cannot block, and a rule on no list is
// dropped.
int ModsecPostProcess(PRuleDecision decision, int weight, NormalizedMsgInfo& rec, size_t firstFinding,
                      const WafInspection& in) {
  const ReputationRuleIds reputation = GetReputationRuleIds();
  auto& list = rec.WAFMatchedRules;
  bool block = false;
  // Kept findings are moved down over dropped ones. With four entries, a start at 1 and entry 1
  // dropped, entries 2 and 3 move to 1 and 2, and the list is cut to 3.
  size_t out = firstFinding;
  for (size_t i = firstFinding; i < list.size(); ++i) {
    WAFMatchedRuleType& f = list[i];
    const uint64_t id = f.ModsecRuleID;
    bool keep = false;
    // Reputation findings keep the action they came with; neither the whitelists nor the rule
    // lists are asked.
    if (id == reputation.ipReputation || id == reputation.geoLocation) {
      keep = true;
      if (f.Action == ModuleAction::Block) block = true;
    } else if (ModsecIsAPIRuleWhitelisted(rec, f, in.wl)) {
      LTrace(&rec, "ModsecPostProcess: rule hit for rule id ", id, " bypassed as API is whitelisted");
    } else if (ModsecIsRuleIDWhitelisted(rec, f, in.wl)) {
      LTrace(&rec, "ModsecPostProcess: rule hit for rule id ", id, " bypassed as rule id is whitelisted");
    } else if (ModsecIsRuleIDBlocked(rec, f, in.policy)) {
      ModsecSetMatchRuleInfo(rec, f, ModuleAction::Block, id, decision);
      keep = true;
      block = true;
    } else if (ModsecIsRuleIDLogged(rec, f, in.policy)) {
      ModsecSetMatchRuleInfo(rec, f, ModuleAction::Log, id, decision);
      keep = true;
    } else {
      LTrace(&rec, "ModsecPostProcess: RuleID:", id, " not matched, ignoring");
    }
    if (keep) {
      // Skips the move when source and target are the same, as moving an object onto itself could
      // empty its text.
      if (out != i) list[out] = std::move(f);
      ++out;
    }
  }
  list.resize(out);
  // One blocking finding is enough for the full weight; findings that are only logged give 0.
  return block ? weight : 0;
}

bool wafRequestHandler(const std::shared_ptr<const Brackwin_WAF>& waf, std::string_view refid, NormalizedMsgInfo& rec,
                       const WafInspection& in) {
  // A request with parse errors passes without a transaction or a context, so a later response
  // with this refid finds nothing stored by it.
  if (rec.HTTPReq.ErrFlags && !rec.HTTPReq.ErrFlags->empty()) {
    Inc(WAFStats.ReqSkippedErrors);
    return true;
  }
  // A bare pointer that has to be closed on each path: below in this function, or through
  // CloseKept once a context has taken it.
  brackwin::Transaction* tx = waf->brackwinWAF->NewTransactionWithID(refid);
  (void)tx->IsRuleEngineOff();
  const auto& l = rec.DownstreamL3L4;
  // An empty address is replaced by the loopback address, so the engine is not handed an empty
  // text.
  tx->ProcessConnection(l.SourceIP.empty() ? std::string_view("127.0.0.1") : std::string_view(l.SourceIP),
                        static_cast<int>(l.SourcePort),
                        l.DestIP.empty() ? std::string_view("127.0.0.1") : std::string_view(l.DestIP),
                        static_cast<int>(l.DestPort));

  // Keeping the transaction makes sense only with a refid under which the response can find it.
  const bool keep = !refid.empty() && bypass::CheckBypassPoint(bypass::kWafResponseBypass);
  int weight = 0;
  // Without a refid no response could look the context up, so none is made and the transaction
  // ends here.
  if (refid.empty()) {
    Add(WAFStats.ActiveInstances, 1);
    weight = wafHandleRequest(*tx, rec, in);
    WAFStats.ActiveInstances.fetch_sub(1, std::memory_order_relaxed);
    tx->Close();
  } else {
    auto ctx = std::make_shared<ModsecTransactionContextType>();
    ctx->requestTimeStamp = std::chrono::system_clock::now();
    // Lets the response side notice that the policy changed between request and response.
    ctx->policyUpdateId = ModulePolicyUpdateCount();
    // Held while the engine runs, so a response of the same refid waits.
    std::unique_lock g(ctx->mu);
    if (keep) {
      Inc(WAFStats.BypassResponse);
      ctx->wafInfo.moduleTransaction = std::string(tx->ID());
      ctx->wafInfo.wafTransaction = tx;
      // Keeps the engine alive for as long as its transaction waits, even if the application gets
      // a new WAF object.
      ctx->waf = waf;
    }
    // The context is locked and filled before it enters the map, because other threads can find it
    // from then on. A context replaced here, left by an earlier request with the same refid, is
    // out of the map and has to be closed now.
    if (auto replaced = Store(refid, ctx)) CloseKept(*replaced);
    ctx->state.store(ModsecTxState::RequestRunning, std::memory_order_relaxed);
    // Points at the caller's record, so it is set only for the engine run and cleared right after
    // it.
    ctx->reqNormalizedMsg = &rec;
    Add(WAFStats.ActiveInstances, 1);
    weight = wafHandleRequest(*tx, rec, in);
    WAFStats.ActiveInstances.fetch_sub(1, std::memory_order_relaxed);
    ctx->reqNormalizedMsg = nullptr;
    // Marks where the response's matches begin; wafResponseHandler passes it on as the first rule
    // to judge.
    ctx->requestRules = tx->MatchedRules().size();
    ctx->state.store(ModsecTxState::RequestDone, std::memory_order_relaxed);
    // If the transaction is not kept, the context stays in the map without one; the response then
    // finds it, inspects nothing and passes.
    if (!keep) tx->Close();
  }
  if (weight > 0) {
    LInfo(&rec, "==== Request: Modsec decided to block ====");
    return false;
  }
  return true;
}

bool wafResponseHandler(std::string_view refid, NormalizedMsgInfo& rec, const WafInspection& in) {
  ModsecContextPtr ctx = refid.empty() ? nullptr : ModsecGetInternalTransaction(refid);
  // A response without a stored request passes and is counted, since there is no transaction to
  // continue.
  if (!ctx) {
    LDebug(&rec, "msgid: ", rec.Id, " Modsec context not found during response handling, did we miss the request?");
    Inc(WAFStats.RequestMissed);
    return true;
  }
  const bool skip = (rec.HTTPResp.ErrFlags && !rec.HTTPResp.ErrFlags->empty()) ||
                    rec.ModuleSuggestions.RespBodyPartial;
  // A skipped response still goes on to the end, because its context has to leave the map.
  if (skip) Inc(WAFStats.RespSkippedErrors);
  bool pass = true;
  {
    // Blocks while the request of the same refid is still in the engine, so the response sees
    // finished request results.
    std::lock_guard g(ctx->mu);
    // Null if the request side did not keep its transaction or another thread has closed it
    // already.
    if (brackwin::Transaction* tx = ctx->wafInfo.wafTransaction) {
      // A transaction made before a policy update is not continued, so a response is never judged
      // partly by old and partly by new rules.
      const bool same_policy = ModulePolicyUpdateCount() == ctx->policyUpdateId;
      if (same_policy && !skip) {
        ctx->respNormalizedMsg = &rec;
        ctx->state.store(ModsecTxState::ResponseRunning, std::memory_order_relaxed);
        if (wafHandleResponse(*tx, rec, ctx->requestRules, in) > 0) {
          LInfo(&rec, " ==== Response: Modsec decided to block  ====");
          pass = false;
        }
        ctx->state.store(ModsecTxState::ResponseDone, std::memory_order_relaxed);
      } else if (!same_policy) {
        LInfo(&rec, "Modsec policy got updated after request sneaked past, skipping response processing");
      }
      ctx->respNormalizedMsg = nullptr;
      ctx->state.store(ModsecTxState::Closed, std::memory_order_relaxed);
    }
  }
  // Must come after the block above, because CloseKept takes the same lock again. If the removal
  // fails, another thread took the context out and closes it.
  if (ModsecModuleTransactionMapDeInit(refid, ctx)) CloseKept(*ctx);
  return pass;
}

ModuleReturn wafDataHandlerWrapper(TransactionContext* tctx, NormalizedMsgInfo& rec,
                                   const WAFPerAppPolicyObjType* app) {
  if (!app) return {std::nullopt, ModuleAction::Log};
  // Fetched once, so both sides of a merged record are judged by the same policy state.
  const auto policy = FirewallPolicy();
  if (!policy->modsecPolicy.Enabled) {
    Inc(WAFStats.DisabledinOrg);
    return {std::nullopt, ModuleAction::Log};
  }
  if (!app->Enabled) {
    Inc(WAFStats.DisabledinApp);
    return {std::nullopt, ModuleAction::Log};
  }
  const WafInspection in = MakeInspection(*policy, app->ModsecWhitelist.get());
  // Asked before any transaction is made, so a whitelisted API costs no engine run and leaves no
  // context.
  if (ModsecIsAPIWhitelisted(rec, in.wl)) return {std::nullopt, ModuleAction::Log};
  LTrace(&rec, "msgid: ", rec.Id, " wafDataHandlerWrapper, source:", SourceName(rec.Src_info.Source));
  // Without a transaction context the refid is empty: a request is then judged alone, and a
  // response counts as missed.
  const std::string_view refid = tctx ? std::string_view(tctx->refid) : std::string_view();
  switch (rec.Src_info.Source) {
    case PSrcInfo_PSourceType::REQUEST_LOG:
      return wafReturnResult(rec, wafRequestHandlerWrapper(refid, rec, in), "Waf service has flagged this: request");
    case PSrcInfo_PSourceType::RESPONSE_LOG:
      return wafReturnResult(rec, wafResponseHandlerWrapper(refid, rec, in),
                             "Waf service has flagged this: response");
    case PSrcInfo_PSourceType::MERGED_LOG:
      // The request runs first because the response needs the context it stores. A blocked request
      // decides the whole record.
      if (!wafRequestHandlerWrapper(refid, rec, in)) {
        // The response side, which would take the request's context out of
        // the map, does not run: a merged record's context is never stored,
        // so no clean-up would take it either.
        wafTransactionTimerCloseWrapper(refid);
        return wafReturnResult(rec, false, "Waf service has flagged this: request");
      }
      if (!wafResponseHandlerWrapper(refid, rec, in)) {
        return wafReturnResult(rec, false, "Waf service has flagged this: response");
      }
      return {std::nullopt, ModuleAction::Log};
    default:
      LDebug(&rec, "waf: Unknown msg source type");
      return {std::nullopt, ModuleAction::Log};
  }
}

void wafTransactionTimerCloseWrapper(std::string_view refid) {
  // The response side may be finishing the same refid at this moment. Both can get the context,
  // but only the one whose removal succeeds closes it.
  ModsecContextPtr ctx = ModsecGetInternalTransaction(refid);
  if (!ctx) return;
  LTrace(nullptr, "id=", refid, ", cleaning up modsec context");
  if (ModsecModuleTransactionMapDeInit(refid, ctx)) CloseKept(*ctx);
}

}  // namespace dorrik::waf
