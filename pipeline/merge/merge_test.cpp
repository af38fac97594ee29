/*
 * Exercises the pairing of request and response halves by driving checkAndHoldIfResponseAwaited
 * and checking what it leaves behind. The fixture runs the global transaction table on a clock
 * moved by hand and points the merge hooks at vectors, so a test can see where a released half
 * went. A typical test makes halves with Half, passes them to Merge, then checks the returned
 * record, the counters and, after a scan, the hook vectors. Table, counters and hooks are
 * process-wide, so the fixture sets them up and clears them around a test.
 */
#include "pipeline/merge/merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/global_config.h"
#include "core/settings/env.h"
#include "core/stats/merge_stats.h"
#include "pipeline/merge/merge_order.h"
#include "pipeline/merge/test_response.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/seams.h"

namespace dorrik {
namespace {

using testing::MakeRecord;
using Src = PSrcInfo_PSourceType;
using std::chrono::milliseconds;

// One second on the test clock, which counts in nanoseconds.
constexpr int64_t kSec = 1'000'000'000;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    ClearModuleSlotsForTest();
    testing::StartRegistry();
    InitGlobalConfig();
    Transactions().SetClockForTest([this] { return now_.load(); });
    Transactions().MarkScannedNow();
    Transactions().SetEntryTimeOut(2);
    stats_detail::g_merge_stats.Replace();
    // The hooks take ownership of released records, so the vectors keep them alive for the checks.
    // The lock is there because a hook runs on whichever thread calls the merge or the scan.
    MergeHooks().stage2 = [this](NormalizedMsgPtr r) {
      std::lock_guard g(mu_);
      stage2_.push_back(std::move(r));
    };
    MergeHooks().hold = [this](NormalizedMsgPtr r) {
      std::lock_guard g(mu_);
      held_.push_back(std::move(r));
    };
    // Stored as "id:why", so a test can tell which half was treated as an orphan and for what
    // reason; a half dropped for a skip vote leaves no entry.
    MergeHooks().ApplyMergeTimeoutOrphanResponseCodeOverride = [this](NormalizedMsgInfo* r, std::string_view why) {
      std::lock_guard g(mu_);
      reasons_.push_back(r->Id + ":" + std::string(why));
    };
  }
  void TearDown() override {
    // The clock and the merge hooks capture this fixture, so they must be detached before it is
    // destroyed; otherwise the next use of the global table would call into a dead object.
    Transactions().SetClockForTest(nullptr);
    Transactions().Reset();
    ResetMergeHooksForTest();
    ClearModuleSlotsForTest();
    ResetSeamsForTest();
    InitGlobalConfig();
    // Set by one test only; left in place it would change which Host header wins in the tests that
    // follow.
    Env.HostAttributionOrder.clear();
  }

  // A half as it leaves the first phase: its transaction context exists.
  NormalizedMsgPtr Half(const std::string& id, Src src) {
    auto rec = MakeRecord(id, src);
    // The merge does not create a context by itself: a half without one comes back unhandled and
    // counts as RequestTransactionMissing.
    Transactions().getTransactionContext(*rec);
    return rec;
  }
  // Runs the merge; returns (handled, what goes on).
  std::pair<bool, NormalizedMsgPtr> Merge(NormalizedMsgPtr rec, ModuleAction final = ModuleAction::Log) {
    // The call rewrites rec in place, so it has to finish before rec is moved out. Afterwards null
    // means held or dropped, the same pointer means the record goes on as it is, and after a merge
    // rec is the response record, whichever half was passed in.
    bool handled = checkAndHoldIfResponseAwaited(rec, final);
    return {handled, std::move(rec)};
  }
  void ScanAfterTimeOut() {
    // Well past the time-out of 2 s: a half left alone for exactly 2 s is still kept by the scan.
    now_ += 4 * kSec;
    Transactions().handleTransactionTimeouts();
  }
  // Fetched on each use instead of being stored, because SetUp and several tests restart the
  // counters with Replace().
  static RRMergeStatsType& S() { return RequestResponseMergeStats(); }
  static uint64_t V(const std::atomic<uint64_t>& c) { return c.load(); }

  std::atomic<int64_t> now_{1000 * kSec};
  std::mutex mu_;
  std::vector<NormalizedMsgPtr> stage2_;
  std::vector<NormalizedMsgPtr> held_;
  std::vector<std::string> reasons_;
};


// Finds a context by id alone and gives null once the scan has removed it. Because a lookup also
// refreshes the context, calling this just before a time-out scan would postpone the expiry under
// test.
std::shared_ptr<TransactionContext> Stored(const std::string& id) {
  NormalizedMsgInfo probe;
  probe.Id = id;
  return Transactions().getTrasactionNoCreate(probe);
}

// A request half with what the response half lacks.
void FillRequest(NormalizedMsgInfo& q) {
  q.Src_info.RemoteAddress = "10.0.0.1";
  q.HTTPReq.Method = "POST";
  q.HTTPReq.Url = "/auth?u=1";
  q.HTTPReq.RawUri = "/auth";
  q.HTTPReq.Query = "u=1";
  q.HTTPReq.Uri = "/auth";
  q.HTTPReq.Body = R"({"user":"a"})";
  // The body {"user":"a"} is 12 bytes long.
  q.HTTPReq.BodyLength = 12;
  q.HTTPReq.CannonicalHeaders = {{"Host", {"req.example"}}, {"X-Only-Req", {"1"}}};
  // Rule 2 and alert 20 differ from the response's rule 1 and alert 10, so the order after the
  // merge shows whose entries come first.
  q.WAFMatchedRules.emplace_back().ModsecRuleID = 2;
  q.AlertInfo.emplace_back().PolicyRuleID = 20;
  q.IdentifiedApp = "reqapp";
}

TEST_F(MergeTest, RequestThenResponseMergesIntoTheResponse) {
  auto q = Half("t1", Src::REQUEST_LOG);
  FillRequest(*q);
  auto [held, none] = Merge(std::move(q));
  EXPECT_TRUE(held);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(V(S().RequestHeld), 1u);
  // Kept from here: a lookup refreshes the context.
  auto ctx = Stored("t1");
  ASSERT_NE(ctx->req_msg, nullptr);

  auto r = Half("t1", Src::RESPONSE_LOG);
  // The request's host, written as the response's sender writes it.
  r->HTTPReq.CannonicalHeaders = {{"Host", {"Req.Example:8443"}}};
  r->WAFMatchedRules.emplace_back().ModsecRuleID = 1;
  r->AlertInfo.emplace_back().PolicyRuleID = 10;
  r->HTTPResp.ResponseCode = 201;
  // Kept as a raw pointer because r is moved away; comparing it later proves that the merge fills
  // the response in place rather than building a third record.
  NormalizedMsgInfo* response = r.get();
  auto [handled, m] = Merge(std::move(r));
  EXPECT_TRUE(handled);
  ASSERT_EQ(m.get(), response);
  EXPECT_EQ(m->MergeOrder, MergeOrderType::req_first);
  EXPECT_EQ(m->Src_info.Source, Src::MERGED_LOG);
  EXPECT_EQ(m->Src_info.RemoteAddress, "10.0.0.1");
  EXPECT_TRUE(m->ValidHTTPReq);
  EXPECT_EQ(m->HTTPReq.Method, "POST");
  EXPECT_EQ(m->HTTPReq.Url, "/auth?u=1");
  EXPECT_EQ(m->HTTPReq.Query, "u=1");
  EXPECT_EQ(m->HTTPReq.Uri, "/auth");
  EXPECT_EQ(m->HTTPReq.Body, R"({"user":"a"})");
  EXPECT_EQ(m->HTTPResp.ResponseCode, 201u);
  // The response's own headers stay; the request's others are added.
  EXPECT_EQ(m->HTTPReq.CannonicalHeaders["Host"], std::vector<std::string>{"Req.Example:8443"});
  EXPECT_EQ(m->HTTPReq.CannonicalHeaders["X-Only-Req"], std::vector<std::string>{"1"});
  ASSERT_EQ(m->WAFMatchedRules.size(), 2u);
  EXPECT_EQ(m->WAFMatchedRules[0].ModsecRuleID, 1u);
  EXPECT_EQ(m->WAFMatchedRules[1].ModsecRuleID, 2u);
  ASSERT_EQ(m->AlertInfo.size(), 2u);
  EXPECT_EQ(m->AlertInfo[1].PolicyRuleID, 20u);
  EXPECT_EQ(m->IdentifiedApp, "reqapp");
  EXPECT_EQ(V(S().Merged), 1u);

  // Both halves are out of the context, which expires at the next scan
  // without releasing anything.
  EXPECT_EQ(ctx->req_msg, nullptr);
  EXPECT_EQ(ctx->resp_msg, nullptr);
  // The merge sets lastAccessed back by 2 s, here from 1000 s to 998 s. Two more seconds then make
  // the context 4 s old and the scan removes it, while an unmerged context survives the same wait.
  EXPECT_EQ(ctx->lastAccessed.load(), now_.load() - 2 * kSec);
  now_ += 2 * kSec;
  Transactions().handleTransactionTimeouts();
  EXPECT_EQ(Stored("t1"), nullptr);
  EXPECT_TRUE(stage2_.empty());
  EXPECT_EQ(V(S().ResponseTransactionTimedOut), 0u);
}

TEST_F(MergeTest, ResponseThenRequestMergesIntoTheHeldResponse) {
  auto r = Half("t2", Src::RESPONSE_LOG);
  NormalizedMsgInfo* response = r.get();
  EXPECT_EQ(Merge(std::move(r)).second, nullptr);
  EXPECT_EQ(V(S().ResponseHeld), 1u);

  auto q = Half("t2", Src::REQUEST_LOG);
  FillRequest(*q);
  auto [handled, m] = Merge(std::move(q));
  EXPECT_TRUE(handled);
  // The request was passed in, yet the held response comes back. A caller must therefore continue
  // with the pointer it receives and not with the one it handed over.
  ASSERT_EQ(m.get(), response);
  EXPECT_EQ(m->MergeOrder, MergeOrderType::resp_first);
  EXPECT_EQ(m->Src_info.Source, Src::MERGED_LOG);
  EXPECT_EQ(m->HTTPReq.Method, "POST");
  EXPECT_EQ(V(S().Merged), 1u);
}

TEST_F(MergeTest, TransferKeepsTheResponsesOwnValuesWhereDefined) {
  Env.HostAttributionOrder = {"X-Forwarded-Host"};
  auto q = Half("t3", Src::REQUEST_LOG);
  FillRequest(*q);
  // Attribution has replaced Host, so the name the client sent survives only in this header. The
  // response below still carries "orig.example", and the two halves pair although their Host
  // values differ.
  q->HTTPReq.CannonicalHeaders["X-Qz-Original-Host"] = {"orig.example"};
  q->HTTPReq.CannonicalHeaders["Host"] = {"attributed.example"};
  q->APIID = 7;
  q->SensorType = "nginx";
  q->SessionKey = "qkey";
  q->UserId = "alice";
  q->TervolanAction.DropModules = {"A", "B"};
  q->TervolanAction.ModuleActionBlock = true;
  q->DownstreamL3L4.SourceIP = "192.0.2.1";
  q->DownstreamL3L4.SourcePort = 5555;
  q->AlertDebounceCollection[1] = {boost::json::value(1)};
  q->AlertDebounceCollection[2] = {boost::json::value(2)};
  q->TokenData["jwt"] = std::make_shared<TokenDataType>();
  q->TokenData["jwt"]->TokenRaw = "from-req";
  q->HTTPReq.SessionMetaData["k"] = {"v"};
  q->ModuleSuggestions.ValidSessionConfig = true;
  q->API.Name = "petstore";
  q->API.Id = 3;
  q->PII.ValidData[0].isValidBody = true;
  // The result is null and ignored: the request now sits in the context until its response
  // arrives.
  Merge(std::move(q));

  auto r = Half("t3", Src::RESPONSE_LOG);
  r->APIID = 9;  // set: kept
  r->SensorType = "envoy";
  r->SessionKey = "rkey";
  r->TervolanAction.DropModules = {"B", "C"};
  r->DownstreamL3L4.SourceIP = "";  // empty: the request's whole block
  r->AlertDebounceCollection[1] = {boost::json::value(0)};
  r->TokenData["jwt"] = std::make_shared<TokenDataType>();
  r->TokenData["other"] = std::make_shared<TokenDataType>();
  r->HTTPReq.CannonicalHeaders = {{"Host", {"orig.example"}}};  // the host before attribution
  auto [handled, m] = Merge(std::move(r));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->APIID, 9u);
  EXPECT_EQ(m->SensorType, "envoy");
  EXPECT_EQ(m->SessionKey, "rkey");
  EXPECT_EQ(m->UserId, "alice");
  // The response's list comes first, then the request's entries it lacks: {"B","C"} joined with
  // {"A","B"} gives B, C, A, with B present once.
  EXPECT_EQ(m->TervolanAction.DropModules, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_TRUE(m->TervolanAction.ModuleActionBlock);
  EXPECT_EQ(m->DownstreamL3L4.SourceIP, "192.0.2.1");
  // The response never set a port; it arrives with the address because an empty SourceIP makes the
  // merge take the block as a whole.
  EXPECT_EQ(m->DownstreamL3L4.SourcePort, 5555u);
  EXPECT_EQ(m->AlertDebounceCollection[1].size(), 2u);  // appended after the response's
  EXPECT_EQ(m->AlertDebounceCollection[2].size(), 1u);
  // Both halves have a "jwt" entry and the response's has no text; the request's text stands under
  // that key afterwards, while the response's "other" entry stays.
  EXPECT_EQ(m->TokenData["jwt"]->TokenRaw, "from-req");
  EXPECT_EQ(m->TokenData.count("other"), 1u);
  EXPECT_EQ(m->HTTPReq.SessionMetaData["k"], std::vector<std::string>{"v"});
  EXPECT_TRUE(m->ModuleSuggestions.ValidSessionConfig);
  EXPECT_EQ(m->API.Name, "petstore");
  EXPECT_EQ(m->API.Id, 3u);
  EXPECT_TRUE(m->PII.ValidData[0].isValidBody);
  // With a host attribution order, the attributed request host wins.
  EXPECT_EQ(m->HTTPReq.CannonicalHeaders["Host"], std::vector<std::string>{"attributed.example"});

  // An unset APIID is taken from the request.
  Merge(Half("t4", Src::REQUEST_LOG));
  // The held request is taken out of its slot, changed and put back, which leaves the context as
  // if the request had arrived with APIID 7.
  auto q4 = std::move(Stored("t4")->req_msg);
  q4->APIID = 7;
  Stored("t4")->req_msg = std::move(q4);
  auto r4 = Half("t4", Src::RESPONSE_LOG);
  // Zero counts as unset, so the request's 7 fills it, whereas the 9 above was kept.
  r4->APIID = 0;
  EXPECT_EQ(Merge(std::move(r4)).second->APIID, 7u);
}

TEST_F(MergeTest, HoldTimeBands) {
  using namespace std::chrono;
  // A whole number of minutes after the epoch, so 58.7 s and 61.2 s lie on either side of a minute
  // boundary. Their gap must still come out as 2.5 s, which a comparison of the seconds within the
  // minute would get wrong.
  const auto base = system_clock::time_point(seconds(1'800'000'000));
  // The band is the gap in whole seconds with its sign dropped: 2.5 s gives 2, 5.9 s gives 5, and
  // a response logged 2 s before its request gives 2 as well. A gap of 6.3 s fits no band and goes
  // to the separate counter.
  struct Case {
    const char* name;
    milliseconds req;
    milliseconds resp;
    int band;  // -1: too large
  } cases[] = {
      {"2.5 s apart", milliseconds(58'700), milliseconds(61'200), 2},
      {"6.3 s apart", milliseconds(58'700), milliseconds(65'000), -1},
      {"0.4 s apart", milliseconds(100), milliseconds(500), 0},
      {"same time", milliseconds(100), milliseconds(100), 0},
      {"5.9 s apart", milliseconds(0), milliseconds(5'900), 5},
      {"response logged earlier", milliseconds(3'000), milliseconds(1'000), 2},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stats_detail::g_merge_stats.Replace();
    // A new id for each case keeps it clear of the contexts that earlier cases leave in the table.
    const std::string id = "h" + std::to_string(i++);
    auto q = Half(id, Src::REQUEST_LOG);
    // The hold time comes from the message times of the two halves; the test clock stands still
    // throughout.
    q->Msg_header.MessageTime = base + c.req;
    Merge(std::move(q));
    auto r = Half(id, Src::RESPONSE_LOG);
    r->Msg_header.MessageTime = base + c.resp;
    ASSERT_NE(Merge(std::move(r)).second, nullptr);
    // Checking all bands, and not just the expected one, also catches a gap counted twice.
    for (size_t b = 0; b < kMergeHoldTimeBands; ++b)
      EXPECT_EQ(V(S().MergeHoldTimes[b]), static_cast<int>(b) == c.band ? 1u : 0u) << "band " << b;
    EXPECT_EQ(V(S().MergHoldTimeTooLarge), c.band < 0 ? 1u : 0u);
  }
}

TEST_F(MergeTest, LoneHalvesAreReleasedWhenTheirContextExpires) {
  Merge(Half("lone-req", Src::REQUEST_LOG));
  auto r = Half("lone-resp", Src::RESPONSE_LOG);
  r->AlertDebounceCollection[2600000] = {boost::json::value("pending")};
  Merge(std::move(r));

  // Not yet expired.
  now_ += 2 * kSec;
  // The contexts are now exactly 2 s old, equal to the time-out, and stay. ScanAfterTimeOut then
  // brings them to 6 s.
  Transactions().handleTransactionTimeouts();
  EXPECT_TRUE(stage2_.empty());
  EXPECT_TRUE(held_.empty());

  ScanAfterTimeOut();
  ASSERT_EQ(stage2_.size(), 1u);
  EXPECT_EQ(stage2_[0]->Id, "lone-req");
  EXPECT_EQ(stage2_[0]->Src_info.Source, Src::REQUEST_LOG);
  ASSERT_EQ(held_.size(), 1u);  // pending alerts: to the alert hold queue
  EXPECT_EQ(held_[0]->Id, "lone-resp");
  EXPECT_EQ(held_[0]->Src_info.Source, Src::RESPONSE_LOG);
  EXPECT_EQ(reasons_, (std::vector<std::string>{"lone-req:request_orphan_timeout",
                                                "lone-resp:response_orphan_timeout_debounce"}));
  // These counters are named after the half that never came: a lone request counts as a timed-out
  // response, and a lone response as a timed-out request.
  EXPECT_EQ(V(S().ResponseTransactionTimedOut), 1u);
  EXPECT_EQ(V(S().RequestTransactionTimedOut), 1u);
  EXPECT_EQ(Stored("lone-req"), nullptr);
}

TEST_F(MergeTest, SkipVotesDropHalvesAndPairs) {
  // A blocked request held; its response drops both.
  Merge(Half("blk", Src::REQUEST_LOG), ModuleAction::SkipAndBlock);
  // The vote given with the request is kept while it waits, so the response's own Log vote cannot
  // rescue the pair.
  auto [handled, m] = Merge(Half("blk", Src::RESPONSE_LOG), ModuleAction::Log);
  EXPECT_TRUE(handled);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(V(S().MergedSkipped), 1u);
  EXPECT_EQ(Stored("blk")->req_msg, nullptr);

  // A skip vote on the second half drops both too.
  Merge(Half("skip2", Src::RESPONSE_LOG), ModuleAction::Log);
  EXPECT_EQ(Merge(Half("skip2", Src::REQUEST_LOG), ModuleAction::SkipUnconditional).second, nullptr);
  EXPECT_EQ(V(S().MergedSkipped), 2u);

  // A lone half with a skip vote is dropped at its time-out, and counted.
  Merge(Half("skip-lone", Src::REQUEST_LOG), ModuleAction::Skip);
  // The contexts of the two dropped pairs expire in this scan too, but their slots are empty, so
  // the single time-out counted below belongs to "skip-lone".
  ScanAfterTimeOut();
  EXPECT_TRUE(stage2_.empty());
  EXPECT_TRUE(reasons_.empty());
  EXPECT_EQ(V(S().ResponseTransactionTimedOut), 1u);
  EXPECT_EQ(V(S().Merged), 0u);
}

TEST_F(MergeTest, RecordsThatArriveMerged) {
  // No context is created here, and none is needed: a record that is already merged counts as
  // handled without a lookup for a partner.
  auto rec = MakeRecord("m", Src::MERGED_LOG);
  NormalizedMsgInfo* raw = rec.get();
  auto [handled, same] = Merge(std::move(rec), ModuleAction::Log);
  EXPECT_TRUE(handled);
  EXPECT_EQ(same.get(), raw);
  auto [handled2, dropped] = Merge(MakeRecord("m", Src::MERGED_LOG), ModuleAction::Skip);
  EXPECT_TRUE(handled2);
  EXPECT_EQ(dropped, nullptr);
  // A counter of its own; MergedSkipped is for pairs dropped when their halves meet.
  EXPECT_EQ(V(S().MergedMsgSkipped), 1u);
}

TEST_F(MergeTest, ASecondHalfOfTheSameKindReleasesTheFirst) {
  auto first = Half("dup", Src::REQUEST_LOG);
  first->HTTPReq.Body = "first";
  Merge(std::move(first));
  auto second = Half("dup", Src::REQUEST_LOG);
  second->HTTPReq.Body = "second";
  EXPECT_EQ(Merge(std::move(second)).second, nullptr);
  // Counts holds, not halves still waiting: the second request took over the slot of the first.
  EXPECT_EQ(V(S().RequestHeld), 2u);
  // The first half is released at once, without a scan or any movement of the clock, yet it is
  // counted like one that timed out.
  ASSERT_EQ(stage2_.size(), 1u);
  EXPECT_EQ(stage2_[0]->HTTPReq.Body, "first");
  EXPECT_EQ(V(S().ResponseTransactionTimedOut), 1u);

  auto m = Merge(Half("dup", Src::RESPONSE_LOG)).second;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->HTTPReq.Body, "second");
  EXPECT_EQ(V(S().Merged), 1u);

  // Likewise for responses.
  Merge(Half("dup-r", Src::RESPONSE_LOG));
  Merge(Half("dup-r", Src::RESPONSE_LOG));
  EXPECT_EQ(V(S().ResponseHeld), 2u);
  // The first request from above plus the first of these two responses.
  EXPECT_EQ(stage2_.size(), 2u);
  EXPECT_EQ(V(S().RequestTransactionTimedOut), 1u);
}

TEST_F(MergeTest, HalvesWithoutAPairableIdPassUnmerged) {
  for (const char* id : {"", "NOT PRESENT", "Not available"}) {
    SCOPED_TRACE(id);
    stats_detail::g_merge_stats.Replace();
    // Both halves carry the same id and would pair if it were accepted, so two unhandled results
    // show that the id itself is refused.
    for (Src src : {Src::REQUEST_LOG, Src::RESPONSE_LOG}) {
      auto rec = Half(id, src);
      NormalizedMsgInfo* raw = rec.get();
      auto [handled, same] = Merge(std::move(rec));
      EXPECT_FALSE(handled);
      EXPECT_EQ(same.get(), raw);
      EXPECT_EQ(same->Src_info.Source, src);
      EXPECT_EQ(same->Id, id);
    }
    // One for each half: a response without a usable id lands in this counter as well.
    EXPECT_EQ(V(S().RequestTransactionMissing), 2u);
    EXPECT_EQ(V(S().Merged), 0u);
    // Whether a context exists for such an id is left open; if there is one, it must hold neither
    // half.
    if (auto ctx = Stored(id)) {
      EXPECT_EQ(ctx->req_msg, nullptr);
      EXPECT_EQ(ctx->resp_msg, nullptr);
    }
  }
}

// An /auth check for one application and a response log for another with
// the same request id (reused by two sensors, or guessed by whoever reaches
// the log port) stay two records: neither rewrites the other.
TEST_F(MergeTest, HalvesOfAnotherHostAreNeverPaired) {
  // Unlike Half, this sets the host and the status before the context is created, so the context
  // is made from the finished record.
  auto half = [](Src src, const char* host, uint64_t code = 0) {
    auto rec = MakeRecord("rid", src);
    rec->HTTPReq.CannonicalHeaders["Host"] = {host};
    rec->HTTPResp.ResponseCode = code;
    Transactions().getTransactionContext(*rec);
    return rec;
  };
  for (bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "request first" : "response first");
    stats_detail::g_merge_stats.Replace();
    stage2_.clear();
    // The bank's half waits, blocked: a skip vote of its own.
    auto bank = request_first ? half(Src::REQUEST_LOG, "bank.example") : half(Src::RESPONSE_LOG, "bank.example", 200);
    ASSERT_TRUE(Merge(std::move(bank), ModuleAction::SkipAndBlock).first);
    // The shop's other half, same id, goes on alone and unchanged; the
    // bank's vote drops nothing of it.
    auto shop = request_first ? half(Src::RESPONSE_LOG, "shop.example", 500) : half(Src::REQUEST_LOG, "shop.example");
    NormalizedMsgInfo* raw = shop.get();
    auto [handled, same] = Merge(std::move(shop));
    EXPECT_FALSE(handled);
    ASSERT_EQ(same.get(), raw);
    EXPECT_EQ(same->Src_info.Source, request_first ? Src::RESPONSE_LOG : Src::REQUEST_LOG);
    EXPECT_EQ(same->HTTPReq.CannonicalHeaders.at("Host").front(), "shop.example");
    // A mismatch is neither a merge nor a skip, so the two counters after it must stay at zero.
    EXPECT_EQ(V(S().HostMismatch), 1u);
    EXPECT_EQ(V(S().Merged), 0u);
    EXPECT_EQ(V(S().MergedSkipped), 0u);
    // The bank's half still waits for its own partner, which still pairs
    // (and is dropped with it for the bank's vote).
    auto ctx = Stored("rid");
    ASSERT_TRUE(ctx);
    EXPECT_NE((request_first ? ctx->req_msg : ctx->resp_msg), nullptr);
    // Hosts are compared without regard to case or port: "Bank.Example:443" pairs with
    // "bank.example".
    auto partner =
        request_first ? half(Src::RESPONSE_LOG, "Bank.Example:443", 200) : half(Src::REQUEST_LOG, "bank.example");
    auto [handled2, gone] = Merge(std::move(partner));
    EXPECT_TRUE(handled2);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(V(S().MergedSkipped), 1u);
    // The next pass uses the id "rid" again and must not find the context of this one.
    Transactions().Reset();
  }

  // Without a vote against them, the bank's halves merge around the
  // shop's, which goes on alone.
  stats_detail::g_merge_stats.Replace();
  ASSERT_TRUE(Merge(half(Src::REQUEST_LOG, "bank.example")).first);
  // The mismatched response must not take the empty response slot or push out the waiting request;
  // otherwise the bank's own response would find nothing to merge with.
  EXPECT_FALSE(Merge(half(Src::RESPONSE_LOG, "shop.example", 500)).first);
  auto [handled, merged] = Merge(half(Src::RESPONSE_LOG, "bank.example", 200));
  EXPECT_TRUE(handled);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Src_info.Source, Src::MERGED_LOG);
  EXPECT_EQ(merged->HTTPResp.ResponseCode, 200u);
  EXPECT_EQ(V(S().Merged), 1u);
  EXPECT_EQ(V(S().HostMismatch), 1u);
}

TEST_F(MergeTest, HalvesWithoutATransactionOrOfAnotherSource) {
  auto rec = MakeRecord("never-ran", Src::RESPONSE_LOG);
  NormalizedMsgInfo* raw = rec.get();
  auto [handled, same] = Merge(std::move(rec));
  EXPECT_FALSE(handled);
  EXPECT_EQ(same.get(), raw);
  EXPECT_EQ(V(S().RequestTransactionMissing), 1u);

  // This half has a context but is neither request nor response, so it passes through and counts
  // as an unexpected state rather than a missing transaction.
  auto other = Half("other", Src::SOURCE_TYPE_NONE);
  EXPECT_FALSE(Merge(std::move(other)).first);
  EXPECT_EQ(V(S().UnexpectedState), 1u);

  // A context that the scan deleted after the lookup found it holds
  // nothing more: the half goes on unmerged instead of being lost in it.
  auto late = Half("deleted", Src::REQUEST_LOG);
  // Sets by hand the state a scan leaves behind. A thread that looked the context up earlier can
  // still own it through its shared_ptr, so the merge has to check the state before it stores a
  // half there.
  Stored("deleted")->state.store(ModuleTransactionState::TransactionCleanedUp);
  auto [handled2, kept] = Merge(std::move(late));
  EXPECT_FALSE(handled2);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Stored("deleted")->req_msg, nullptr);
  // The counters were not restarted, so this includes the record without a context at the top of
  // the test.
  EXPECT_EQ(V(S().RequestTransactionMissing), 2u);
}

TEST_F(MergeTest, RacingHalvesMergeExactlyOnce) {
  constexpr int kIds = 300;
  std::vector<NormalizedMsgPtr> reqs, resps;
  for (int i = 0; i < kIds; ++i) {
    // All contexts exist before the threads start, so the threads race only in the merge and not
    // in creating contexts.
    reqs.push_back(Half("race" + std::to_string(i), Src::REQUEST_LOG));
    resps.push_back(Half("race" + std::to_string(i), Src::RESPONSE_LOG));
  }
  std::atomic<int> ready{0};
  std::vector<NormalizedMsgPtr> out_a(kIds), out_b(kIds);
  auto run = [&](std::vector<NormalizedMsgPtr>& in, std::vector<NormalizedMsgPtr>& out) {
    ready.fetch_add(1);
    // Both threads spin until the other has arrived, which makes it likely that the two halves of
    // an id meet at nearly the same moment.
    while (ready.load() < 2) {
    }
    for (int i = 0; i < kIds; ++i) {
      // Each thread works on its own input and output vectors, sized in advance, so the merge is
      // the only place where they share data.
      checkAndHoldIfResponseAwaited(in[i], ModuleAction::Log);
      out[i] = std::move(in[i]);
    }
  };
  std::thread a(run, std::ref(reqs), std::ref(out_a));
  std::thread b(run, std::ref(resps), std::ref(out_b));
  a.join();
  b.join();
  for (int i = 0; i < kIds; ++i) {
    // Whichever half comes first is held and leaves null; the other thread receives the merged
    // record. Two nulls would mean a lost pair, two records a pair that never merged.
    const int merged = (out_a[i] != nullptr) + (out_b[i] != nullptr);
    ASSERT_EQ(merged, 1) << i;
    const auto& m = out_a[i] ? out_a[i] : out_b[i];
    EXPECT_EQ(m->Src_info.Source, Src::MERGED_LOG);
  }
  EXPECT_EQ(V(S().Merged), static_cast<uint64_t>(kIds));
  // One hold for each id, but which kind depends on the race, so only the sum of 300 is fixed.
  EXPECT_EQ(V(S().RequestHeld) + V(S().ResponseHeld), static_cast<uint64_t>(kIds));
  ScanAfterTimeOut();
  // A half left behind in a context would be released by this scan and show up here.
  EXPECT_TRUE(stage2_.empty());
}

TEST(MergeOrderNames, Values) {
  EXPECT_EQ(String(MergeOrderType::None), "None");
  EXPECT_EQ(String(MergeOrderType::req_first), "req_first");
  EXPECT_EQ(String(MergeOrderType::resp_first), "resp_first");
}

TEST(TestResponseRecord, FixedContentsFreshEachCall) {
  auto a = GetResp();
  auto b = GetResp();
  // Both records are alive at this point, so different addresses prove that nothing is shared
  // between calls.
  ASSERT_NE(a.get(), b.get());
  EXPECT_TRUE(a->ValidHTTPResp);
  EXPECT_FALSE(a->ValidHTTPReq);
  EXPECT_EQ(a->Id, "testmsgid");
  EXPECT_EQ(a->Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
  EXPECT_EQ(a->Src_info.RemoteAddress, "1.1.1.1");
  EXPECT_TRUE(a->SessionStats.StartTime.has_value());
  EXPECT_EQ(a->SessionStats.TimeToLastDownstreamTxByte, std::chrono::nanoseconds(10000));
  EXPECT_EQ(a->HTTPResp.ResponseCode, 200u);
  EXPECT_EQ(a->HTTPResp.CannonicalHeaders, (StringListMap{{"TestKey", {"testheadervalue"}}}));
  EXPECT_EQ(a->HTTPResp.Body, R"({"respkey":"value"})");
  // The body {"respkey":"value"} is 19 bytes long; this number has to follow if the body changes.
  EXPECT_EQ(a->HTTPResp.BodyLength, 19);
  EXPECT_TRUE(a->IdentifiedApp.empty());
  EXPECT_EQ(b->HTTPResp.Body, a->HTTPResp.Body);
}

}  // namespace
}  // namespace dorrik
