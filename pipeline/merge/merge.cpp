/*
 * Pairs the two halves of a transaction through its `TransactionContext`.
 * `checkAndHoldIfResponseAwaited` finds the context and, under its mutex, stores the arriving
 * half, merges it with the stored opposite half through `TransferRequest`, or drops both on a skip
 * vote. `ReqMergeTransactionTimingOut` empties a context that is going away. Halves released alone
 * leave as an `Orphan` through `ReleaseOrphan` and the hooks. A half is stored just when the
 * opposite slot is empty, so `ctx->action` is the vote of the one held.
 */
#include "pipeline/merge/merge.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/config/global_config.h"
#include "core/holdqueue/hold_queue.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/stats/merge_stats.h"
#include "core/stats/transaction_figures.h"
#include "pipeline/entry/pipeline_entry.h"
#include "pipeline/merge/merge_order.h"

namespace dorrik {

namespace {

// The response-code override stays empty here. Calling an empty `std::function` throws, so
// `ReleaseOrphan` tests it first.
MergeReleaseHooks DefaultHooks() {
  MergeReleaseHooks h;
  h.stage2 = [](NormalizedMsgPtr rec) { prepare_stage2_processing(std::move(rec)); };
  h.hold = [](NormalizedMsgPtr rec) { holdqueue::AlertDebounceEnqueue(std::move(rec)); };
  return h;
}

// A half released without its partner: to stage 2, or to the alert hold
// queue when it carries pending alerts. A skip vote drops it.
struct Orphan {
  NormalizedMsgPtr rec;
  ModuleAction action = ModuleAction::None;
  const char* reason = "";
  const char* debounce_reason = "";
};

// A default-made `Orphan` has a null `rec` and returns at once, so callers can pass one without
// checking. The override works on the record in place and so must run before the move into a hook.
void ReleaseOrphan(Orphan o) {
  if (!o.rec || IsMergeSkipVote(o.action)) return;
  MergeReleaseHooks& hooks = MergeHooks();
  const auto& override_code = hooks.ApplyMergeTimeoutOrphanResponseCodeOverride;
  if (o.rec->AlertDebounceCollection.empty()) {
    if (override_code) override_code(o.rec.get(), o.reason);
    hooks.stage2(std::move(o.rec));
  } else {
    if (override_code) override_code(o.rec.get(), o.debounce_reason);
    hooks.hold(std::move(o.rec));
  }
}

Orphan RequestOrphan(NormalizedMsgPtr rec, ModuleAction action) {
  return {std::move(rec), action, "request_orphan_timeout", "request_orphan_timeout_debounce"};
}
Orphan ResponseOrphan(NormalizedMsgPtr rec, ModuleAction action) {
  return {std::move(rec), action, "response_orphan_timeout", "response_orphan_timeout_debounce"};
}

bool HostAttributionConfigured() {
  if (!Env.HostAttributionOrder.empty()) return true;
  return !GlobalConfigForThread().HostAttributionOrder.empty();
}

// Elements are moved, not copied: `from` keeps its size, but its elements are left moved-from and
// should not be read again.
template <class T>
void Append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Moves the request half `q` into the response half `m`.
void TransferRequest(NormalizedMsgInfo& m, NormalizedMsgInfo& q) {
  m.Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
  m.Src_info.RemoteAddress = q.Src_info.RemoteAddress;

  // For these fields the response's own value wins and the request fills gaps; method, URL and
  // body below are taken from the request whatever `m` holds.
  if (m.SensorType.empty()) m.SensorType = q.SensorType;
  if (m.SensorCap.empty()) m.SensorCap = q.SensorCap;
  if (!m.IsMCPApp) m.IsMCPApp = q.IsMCPApp;

  m.ValidHTTPReq = true;
  m.HTTPReq.LogType = q.HTTPReq.LogType;
  m.PII.ReqState = q.PII.ReqState;

  // The request slot of the personal-data state.
  m.PII.PIIBodyAnonymize[0] = q.PII.PIIBodyAnonymize[0];
  m.PII.PIITransformBody[0] = q.PII.PIITransformBody[0];
  m.PII.ValidData[0] = q.PII.ValidData[0];

  m.HTTPReq.Method = std::move(q.HTTPReq.Method);
  m.HTTPReq.Url = std::move(q.HTTPReq.Url);
  m.HTTPReq.RawUri = std::move(q.HTTPReq.RawUri);
  m.HTTPReq.Query = std::move(q.HTTPReq.Query);
  m.HTTPReq.Uri = std::move(q.HTTPReq.Uri);
  m.QueryParams = std::move(q.QueryParams);
  m.PathParams = std::move(q.PathParams);
  m.APIString = std::move(q.APIString);
  if (m.APIID == 0) m.APIID = q.APIID;
  if (!m.SendCompleteMsg) m.SendCompleteMsg = q.SendCompleteMsg;
  if (m.ModuleRunList == 0) m.ModuleRunList = q.ModuleRunList;

  // Read before Q's headers are moved away.
  auto& qh = q.HTTPReq.CannonicalHeaders;
  const bool take_host = qh.count("X-Qz-Original-Host") != 0 && HostAttributionConfigured();
  auto& mh = m.HTTPReq.CannonicalHeaders;
  // The request's Host goes in before the loop, which then finds the name present and leaves it.
  // With "a" in the request and "b" in the response, the result is "a" when `take_host` is true
  // and "b" when it is false.
  if (take_host) {
    if (auto it = qh.find("Host"); it != qh.end()) mh["Host"] = it->second;
  }
  for (auto& [name, values] : qh) {
    if (mh.count(name) == 0) mh.emplace(name, std::move(values));
  }

  m.HTTPReq.Body = std::move(q.HTTPReq.Body);
  m.HTTPReq.BodyLength = q.HTTPReq.BodyLength;
  m.HTTPReq.TransformedBody = std::move(q.HTTPReq.TransformedBody);
  m.HTTPReq.ContentType = q.HTTPReq.ContentType;

  Append(m.WAFMatchedRules, q.WAFMatchedRules);
  Append(m.API.MatchedRules, q.API.MatchedRules);
  Append(m.AlertInfo, q.AlertInfo);
  m.TervolanAction.ModuleActionBlock = m.TervolanAction.ModuleActionBlock || q.TervolanAction.ModuleActionBlock;
  // Name, id and file change as a set, so they keep describing one API. An empty or equal request
  // name leaves the response's set.
  if (!q.API.Name.empty() && q.API.Name != m.API.Name) {
    m.API.Name = std::move(q.API.Name);
    m.API.Id = q.API.Id;
    m.API.File = std::move(q.API.File);
  }
  m.HTTPReq.ErrFlags = std::move(q.HTTPReq.ErrFlags);
  for (auto& name : q.TervolanAction.DropModules) {
    auto& drops = m.TervolanAction.DropModules;
    if (std::find(drops.begin(), drops.end(), name) == drops.end()) drops.push_back(std::move(name));
  }

  mergeMetaData(m, q);

  // On a shared key the request's token replaces the response's, the reverse of the header rule
  // above.
  if (GlobalConfigForThread().ExtractTokenClaims) {
    for (auto& [key, token] : q.TokenData) m.TokenData[key] = std::move(token);
  }
  if (!q.AlertDebounceCollection.empty()) {
    if (m.AlertDebounceCollection.empty()) {
      m.AlertDebounceCollection = std::move(q.AlertDebounceCollection);
    } else {
      for (auto& [rule, pending] : q.AlertDebounceCollection) {
        // For a rule `m` does not have yet, this makes an empty list and the request's list is
        // moved in; for a rule both have, the request's alerts go after the response's.
        auto [it, inserted] = m.AlertDebounceCollection.try_emplace(rule);
        if (inserted)
          it->second = std::move(pending);
        else
          Append(it->second, pending);
      }
    }
  }
  if (!m.SessionCache) m.SessionCache = std::move(q.SessionCache);
  // An empty source address stands for the whole structure: all of it comes from the request, or
  // none of it.
  if (m.DownstreamL3L4.SourceIP.empty()) m.DownstreamL3L4 = std::move(q.DownstreamL3L4);
  m.IdentifiedApp = std::move(q.IdentifiedApp);
  m.AppAction = q.AppAction;
}

// Slot n of the hold-time bands counts pairs n whole seconds apart; pairs
// further apart than the last band are counted as too large. A pair under
// a second apart is a fast merge, not a long one, and goes to band 0.
void CountHoldTime(const NormalizedMsgInfo& a, const NormalizedMsgInfo& b) {
  auto ta = a.Msg_header.MessageTime;
  auto tb = b.Msg_header.MessageTime;
  // Either half may carry the earlier time, so the two are ordered to keep the difference from
  // being negative. The cast truncates: 2.9 s apart counts in slot 2.
  if (tb < ta) std::swap(ta, tb);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tb - ta).count();
  RRMergeStatsType& stats = RequestResponseMergeStats();
  if (secs >= 0 && static_cast<uint64_t>(secs) < kMergeHoldTimeBands)
    Inc(stats.MergeHoldTimes[static_cast<size_t>(secs)]);
  else
    Inc(stats.MergHoldTimeTooLarge);
}

}  // namespace

// One set of hooks for the process, built on first use. Assigning to it takes no lock, so it must
// not happen while another thread may be releasing halves.
MergeReleaseHooks& MergeHooks() {
  static MergeReleaseHooks hooks = DefaultHooks();
  return hooks;
}

void ResetMergeHooksForTest() { MergeHooks() = DefaultHooks(); }

bool IsMergeSkipVote(ModuleAction a) {
  return a == ModuleAction::Skip || a == ModuleAction::SkipUnconditional || a == ModuleAction::SkipAndBlock;
}

// Identity fields are filled where the response has none, but `SessionMetaData` is replaced
// outright, and a redaction key present in both takes the request's value. The two config flags
// can turn true here, not false.
void mergeMetaData(NormalizedMsgInfo& m, NormalizedMsgInfo& q) {
  if (m.UserId.empty()) m.UserId = std::move(q.UserId);
  if (m.UserRole.empty()) m.UserRole = std::move(q.UserRole);
  if (m.SessionKey.empty()) m.SessionKey = std::move(q.SessionKey);
  if (m.ParentSessionKey.empty()) m.ParentSessionKey = std::move(q.ParentSessionKey);
  if (m.AuthSessionKey.empty()) m.AuthSessionKey = std::move(q.AuthSessionKey);
  m.HTTPReq.SessionMetaData = std::move(q.HTTPReq.SessionMetaData);
  if (m.MetaDataRedactionList.empty()) {
    m.MetaDataRedactionList = std::move(q.MetaDataRedactionList);
  } else {
    for (auto& [key, info] : q.MetaDataRedactionList) m.MetaDataRedactionList[key] = std::move(info);
  }
  if (q.ModuleSuggestions.ValidSessionConfig) m.ModuleSuggestions.ValidSessionConfig = true;
  if (q.ModuleSuggestions.ValidAuthSessionConfig) m.ModuleSuggestions.ValidAuthSessionConfig = true;
}

bool checkAndHoldIfResponseAwaited(NormalizedMsgPtr& rec, ModuleAction final_action) {
  if (!rec) return false;
  RRMergeStatsType& stats = RequestResponseMergeStats();
  const PSrcInfo_PSourceType source = rec->Src_info.Source;
  if (source == PSrcInfo_PSourceType::MERGED_LOG) {
    if (IsMergeSkipVote(final_action)) {
      Inc(stats.MergedMsgSkipped);
      rec.reset();
    }
    return true;
  }
  const bool is_req = source == PSrcInfo_PSourceType::REQUEST_LOG;
  const bool is_resp = source == PSrcInfo_PSourceType::RESPONSE_LOG;
  if ((is_req || is_resp) && IsUnpairableId(rec->Id)) {
    // No id to pair on: goes on as an unmerged half.
    Inc(stats.RequestTransactionMissing);
    return false;
  }

  // A half with no stored transaction goes on alone. The shared pointer keeps the context alive
  // even if the table deletes it before the lock is taken.
  std::shared_ptr<TransactionContext> ctx = Transactions().getTrasactionNoCreate(*rec);
  if (!ctx) {
    Inc(stats.RequestTransactionMissing);
    return false;
  }
  if (!is_req && !is_resp) {
    Inc(stats.UnexpectedState);
    return false;
  }

  Orphan displaced;          // a held half of the same kind, released on its own
  NormalizedMsgPtr dropped;  // halves freed after the lock is let go
  NormalizedMsgPtr dropped2;
  {
    std::lock_guard lock(ctx->mu);
    // The scan may have deleted the context between the lookup and the
    // lock; a half held in it now would never be released.
    if (ctx->state.load(std::memory_order_acquire) == ModuleTransactionState::TransactionCleanedUp) {
      Inc(stats.RequestTransactionMissing);
      return false;
    }
    // A half of another host under the same id (a reused or guessed id) is
    // neither held in this transaction nor paired with its half: each goes
    // on as its own record, and the held one still waits for its partner.
    const NormalizedMsgInfo* held = is_req ? ctx->resp_msg.get() : ctx->req_msg.get();
    const TransactionHost host = TransactionHost::Of(*rec);
    // The record must agree with both the context and the held opposite half. A held half of the
    // same kind is not compared, as it would be displaced, not merged.
    if (!ctx->host.AgreesWith(host) || (held && !TransactionHost::Of(*held).AgreesWith(host))) {
      Inc(stats.HostMismatch);
      LDebug(rec, "request_response_merge: ", rec->Id, " names another host than its transaction; not merged");
      return false;
    }
    if (is_req && !ctx->resp_msg) {
      Inc(stats.RequestHeld);
      // A second request before any response: the newer one takes the slot. The older leaves with
      // the vote it was held with, so it must be packed up before `ctx->action` is overwritten.
      // The counter names the half that did not come, here the response.
      if (ctx->req_msg) {
        Inc(stats.ResponseTransactionTimedOut);
        displaced = RequestOrphan(std::move(ctx->req_msg), ctx->action);
      }
      ctx->req_msg = std::move(rec);
      ctx->action = final_action;
    } else if (is_resp && !ctx->req_msg) {
      Inc(stats.ResponseHeld);
      if (ctx->resp_msg) {
        Inc(stats.RequestTransactionTimedOut);
        displaced = ResponseOrphan(std::move(ctx->resp_msg), ctx->action);
      }
      ctx->resp_msg = std::move(rec);
      ctx->action = final_action;
    } else if (IsMergeSkipVote(ctx->action) || IsMergeSkipVote(final_action)) {
      // One skip vote from either side drops both halves. The arriving one is still in `rec`, the
      // other in the context; the caller gets true with a null record.
      dropped = std::move(ctx->req_msg);
      dropped2 = std::move(ctx->resp_msg);
      Inc(stats.MergedSkipped);
      rec.reset();
    } else {
      Inc(stats.Merged);
      NormalizedMsgPtr m;
      NormalizedMsgPtr q;
      // Whichever half came first, `m` is the response and `q` the request, as `TransferRequest`
      // needs.
      if (is_req) {
        m = std::move(ctx->resp_msg);
        q = std::move(rec);
        m->MergeOrder = MergeOrderType::resp_first;
      } else {
        m = std::move(rec);
        q = std::move(ctx->req_msg);
        m->MergeOrder = MergeOrderType::req_first;
      }
      CountHoldTime(*m, *q);
      TransferRequest(*m, *q);
      // Expired at the next scan.
      const int64_t timeout_ns =
          TransactionDetails.TransactionEntryTimeOut.load(std::memory_order_relaxed) * 1'000'000'000LL;
      // With a time-out of 30 s the stored time is `Now()` less 30,000,000,000 ns, so the emptied
      // context already looks idle for the full time-out.
      ctx->lastAccessed.store(Transactions().Now() - timeout_ns, std::memory_order_release);
      LTrace(m, "request_response_merge: merged ", String(m->MergeOrder));
      dropped = std::move(q);
      rec = std::move(m);
    }
  }
  // Placed after the block so that the hook does not run under the context's mutex. With nothing
  // displaced this does nothing.
  ReleaseOrphan(std::move(displaced));
  return true;
}

void ReqMergeTransactionTimingOut(TransactionContext& ctx) {
  RRMergeStatsType& stats = RequestResponseMergeStats();
  // Taken out of the context first, so that nothing the release runs can
  // see them still held.
  Orphan req;
  Orphan resp;
  // Each slot is checked on its own, though the merge fills one at a time; `action` belongs to the
  // one filled.
  if (ctx.req_msg) {
    Inc(stats.ResponseTransactionTimedOut);
    req = RequestOrphan(std::move(ctx.req_msg), ctx.action);
  }
  if (ctx.resp_msg) {
    Inc(stats.RequestTransactionTimedOut);
    resp = ResponseOrphan(std::move(ctx.resp_msg), ctx.action);
  }
  ReleaseOrphan(std::move(req));
  ReleaseOrphan(std::move(resp));
}

}  // namespace dorrik
